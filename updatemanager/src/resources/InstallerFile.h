#pragma once

// The file a download writes its installer to, as a stream buffer: opened by
// the first byte written to it, so that a try that brings nothing leaves no
// file behind, not even an empty one. Bytes go straight to the file, without
// a buffer in between, so that a full disk shows at the block that meets it
// and every byte before stays; the bytes written go on to the digest, when
// there is one. The file is never opened through a link, nor appended to when
// it is not a plain file of one name: whatever lies under its name, nothing
// else is written. One thread (the download's worker, or the one confirming a
// download) uses it.

#include <ios>
#include <streambuf>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

class FileDigest;

class InstallerFile : public std::streambuf
{
public:
    explicit InstallerFile(std::string path);
    ~InstallerFile() override;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // The file, once opened, starts empty instead of keeping what it holds:
    // it is made anew in place of the one there.
    void ReplaceContent() { mReplace = true; }
    // The file is made where nothing is; anything under its name fails the opening.
    void MustBeNew() { mNew = true; }

    // Hands every byte written from now on to digest, which must outlive the writes.
    void DigestInto(FileDigest* digest) { mDigest = digest; }

    // Opens the file, unless it is open already; false when it cannot be.
    bool Open();
    // False when a write or the opening failed.
    bool Close();

    bool IsOpen() const { return mFd >= 0; }
    // The system's reason for the first failure.
    std::string Error() const;

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;

private:
    void Failed();
    void Failed(int error);

    std::string mPath;
    FileDigest* mDigest = nullptr;
    bool mReplace = false;
    bool mNew = false;
    bool mFailed = false;
    int mError = 0;
    int mFd = -1;
};

} // namespace UpdateManager
} // namespace Norvale
