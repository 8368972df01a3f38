#include "helper/HelperSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Norvale
{
namespace Helper
{

namespace
{

// Whether a helper listens on the socket: it takes the connection (or has
// too many waiting already).
bool AnswersOn(const sockaddr_un& address)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const bool answers =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN;
    close(fd);
    return answers;
}

SocketFile FileOf(const struct stat& info)
{
    return SocketFile{info.st_dev, info.st_ino, info.st_ctim};
}

bool IsFile(const struct stat& info, const SocketFile& file)
{
    return S_ISSOCK(info.st_mode) && info.st_dev == file.device && info.st_ino == file.inode &&
           info.st_ctim.tv_sec == file.changed.tv_sec && info.st_ctim.tv_nsec == file.changed.tv_nsec;
}

} // namespace

int Listen(const std::string& socketPath, SocketFile& made)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path))
    {
        std::cerr << "UpdaterHelper: the socket path " << socketPath << " is too long\n";
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // A socket left by an earlier run is replaced; anything else is not ours,
    // and neither is the socket of a helper that still answers there.
    struct stat info
    {
    };
    if (lstat(socketPath.c_str(), &info) == 0)
    {
        if (!S_ISSOCK(info.st_mode))
        {
            std::cerr << "UpdaterHelper: " << socketPath << " exists and is not a socket\n";
            return -1;
        }
        if (AnswersOn(address))
        {
            std::cerr << "UpdaterHelper: another helper already answers on " << socketPath << "\n";
            return -1;
        }
        struct stat again
        {
        };
        if (lstat(socketPath.c_str(), &again) != 0 || !IsFile(again, FileOf(info)) ||
            unlink(socketPath.c_str()) != 0)
        {
            std::cerr << "UpdaterHelper: " << socketPath << " changed while it was checked\n";
            return -1;
        }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Anybody may connect: who is served is decided by the peer's uid. The
    // mode comes with the socket file as bind makes it, rather than being set
    // through its path afterwards, where something else may stand by then.
    const mode_t savedMask = umask(0111);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    umask(savedMask);
    if (!bound || lstat(socketPath.c_str(), &info) != 0 || listen(fd, 16) != 0)
    {
        std::cerr << "UpdaterHelper: cannot listen on " << socketPath << ": " << std::strerror(errno) << "\n";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    made = FileOf(info);
    return fd;
}

void RemoveIfStill(const std::string& socketPath, const SocketFile& made)
{
    struct stat info
    {
    };
    if (lstat(socketPath.c_str(), &info) == 0 && IsFile(info, made))
        unlink(socketPath.c_str());
}

} // namespace Helper
} // namespace Norvale
