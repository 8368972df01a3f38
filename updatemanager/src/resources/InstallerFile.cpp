#include "updatemanager/src/resources/InstallerFile.h"

#include "updatemanager/src/resources/FileDigest.h"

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
    if (mFile.is_open())
        return true;
    if (mFailed)
        return false;
    mFile.pubsetbuf(nullptr, 0);
    const std::ios::openmode mode =
        std::ios::out | std::ios::binary | (mReplace ? std::ios::trunc : std::ios::app);
    if (mFile.open(mPath, mode) == nullptr)
    {
        Failed();
        return false;
    }
    // Appending files report positions relative to where they were opened
    // until they are moved: start at the end so positions are absolute.
    mFile.pubseekoff(0, std::ios::end, std::ios::out);
    return true;
}

bool InstallerFile::Close()
{
    if (mFile.is_open() && mFile.close() == nullptr)
        Failed();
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
    const std::streamsize written = mFile.sputn(bytes, count);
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
                                               std::ios_base::openmode which)
{
    if (!Open())
        return pos_type(off_type(-1));
    return mFile.pubseekoff(offset, direction, which);
}

void InstallerFile::Failed()
{
    if (!mFailed)
        mError = errno;
    mFailed = true;
}

} // namespace UpdateManager
} // namespace Norvale
