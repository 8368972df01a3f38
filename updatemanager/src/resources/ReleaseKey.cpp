#include "updatemanager/src/resources/ReleaseKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

// A public key file is two short lines; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

class ScopedFd
{
public:
    explicit ScopedFd(int fd) : mFd(fd) {}
    ~ScopedFd()
    {
        if (mFd >= 0)
            close(mFd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

// Root's own and writable by nobody else.
bool OnlyRootCanChange(const struct stat& info)
{
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Describe(const struct stat& info)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "owner uid " + std::to_string(info.st_uid) + ", mode " + mode;
}

} // namespace

ReleaseKeyLookup FindReleaseKey(const boost::filesystem::path& folder, const std::string& sku,
                                Signing::PublicKey& key, std::string& problem)
{
    // The SKU comes from the command line: it names one file in the folder
    // and nothing else.
    if (sku.empty() || sku == "." || sku == ".." || sku.find('/') != std::string::npos ||
        sku.find('\0') != std::string::npos)
    {
        problem = "the product SKU '" + sku + "' cannot name a key file";
        return ReleaseKeyLookup::kUntrusted;
    }

    const ScopedFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
    {
        if (errno == ENOENT)
            return ReleaseKeyLookup::kNoKey;
        problem = "the key folder \"" + folder.string() + "\" cannot be opened: " + std::strerror(errno);
        return ReleaseKeyLookup::kUntrusted;
    }
    struct stat info
    {
    };
    if (fstat(dir.Get(), &info) != 0 || !OnlyRootCanChange(info))
    {
        // Whoever can write the folder can also have removed a key from it.
        problem = "the key folder \"" + folder.string() + "\" can be changed by another user than root (" +
                  Describe(info) + ")";
        return ReleaseKeyLookup::kUntrusted;
    }

    const std::string name = sku + ".pub";
    const std::string path = (folder / name).string();
    const ScopedFd file(openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
    {
        if (errno == ENOENT)
            return ReleaseKeyLookup::kNoKey;
        problem = "the key file \"" + path + "\" cannot be opened" +
                  (errno == ELOOP ? std::string(": it is a symbolic link")
                                  : ": " + std::string(std::strerror(errno)));
        return ReleaseKeyLookup::kUntrusted;
    }
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        problem = "the key file \"" + path + "\" is not a regular file";
        return ReleaseKeyLookup::kUntrusted;
    }
    if (!OnlyRootCanChange(info))
    {
        problem =
            "the key file \"" + path + "\" can be changed by another user than root (" + Describe(info) + ")";
        return ReleaseKeyLookup::kUntrusted;
    }

    std::string text;
    char buffer[1024];
    while (text.size() <= kMaxKeyFileBytes)
    {
        const ssize_t got = read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            problem = "the key file \"" + path + "\" cannot be read: " + std::strerror(errno);
            return ReleaseKeyLookup::kUntrusted;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > kMaxKeyFileBytes)
    {
        problem = "the key file \"" + path + "\" is too long to be a public key";
        return ReleaseKeyLookup::kUntrusted;
    }

    std::string parseProblem;
    if (!Signing::ParsePublicKey(text, key, parseProblem))
    {
        problem = "the key file \"" + path + "\" holds no public key: " + parseProblem;
        return ReleaseKeyLookup::kUntrusted;
    }
    return ReleaseKeyLookup::kTrusted;
}

} // namespace UpdateManager
} // namespace Norvale
