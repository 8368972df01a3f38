#include "updatemanager/src/resources/InstallerFile.h"

#include "updatemanager/src/resources/FileDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

InstallerFile::InstallerFile(std::string path) : mPath(std::move(path)) {}

InstallerFile::~InstallerFile()
{
    Close();
}

bool InstallerFile::Open()
{
    if (mFd >= 0)
        return true;
    if (mFailed)
        return false;
    // Not blocking: a pipe under the name fails instead of waiting for a reader.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mNew || mReplace)
        flags |= O_EXCL;
    else
        flags |= O_APPEND;
    // What is replaced goes by its name, so that whatever else it is (a link,
    // a name of another file) keeps its content.
    if (mReplace && ::unlink(mPath.c_str()) != 0 && errno != ENOENT)
    {
        Failed();
        return false;
    }
    const int fd = ::open(mPath.c_str(), flags, 0666);
    if (fd < 0)
    {
        Failed();
        return false;
    }
    // Appending goes on with a file of the updater's only: a plain file that
    // has no other name.
    struct stat info = {};
    int refusal = 0;
    if (::fstat(fd, &info) != 0)
        refusal = errno;
    else if (!S_ISREG(info.st_mode))
        refusal = EINVAL;
    else if (info.st_nlink != 1)
        refusal = EMLINK;
    if (refusal != 0)
    {
        ::close(fd);
        Failed(refusal);
        return false;
    }
    // Start at the end, so that positions are absolute.
    if (::lseek(fd, 0, SEEK_END) < 0)
    {
        Failed();
        ::close(fd);
        return false;
    }
    mFd = fd;
    return true;
}

bool InstallerFile::Close()
{
    if (mFd >= 0)
    {
        if (::close(mFd) != 0)
            Failed();
        mFd = -1;
    }
    return !mFailed;
}

std::string InstallerFile::Error() const
{
    return std::strerror(mError);
}

std::streamsize InstallerFile::xsputn(const char* bytes, std::streamsize count)
{
    if (!Open())
        return 0;
    std::streamsize written = 0;
    while (written < count)
    {
        const ssize_t n = ::write(mFd, bytes + written, static_cast<std::size_t>(count - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    if (written > 0 && mDigest != nullptr)
        mDigest->Written(bytes, static_cast<std::size_t>(written));
    if (written < count)
        Failed();
    return written;
}

InstallerFile::int_type InstallerFile::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

InstallerFile::pos_type InstallerFile::seekoff(off_type offset, std::ios_base::seekdir direction,
                                               std::ios_base::openmode)
{
    if (!Open())
        return pos_type(off_type(-1));
    const int whence = direction == std::ios_base::beg   ? SEEK_SET
                       : direction == std::ios_base::cur ? SEEK_CUR
                                                         : SEEK_END;
    return pos_type(off_type(::lseek(mFd, offset, whence)));
}

void InstallerFile::Failed()
{
    Failed(errno);
}

void InstallerFile::Failed(int error)
{
    if (!mFailed)
        mError = error;
    mFailed = true;
}

} // namespace UpdateManager
} // namespace Norvale
