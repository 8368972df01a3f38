#pragma once

// Opening paths beneath one folder (the installer's target, or its staging
// folder) so that no link, however it got there, leads out of it: by the
// kernel (openat2 with RESOLVE_BENEATH), or where the kernel has no openat2 by
// a walk of our own that opens one component at a time without following it.
// The installer is single-threaded; nothing here is shared.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

// Holds a file descriptor and closes it when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : mFd(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            mFd = other.Release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return mFd; }
    bool Valid() const { return mFd >= 0; }
    int Release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    void Reset()
    {
        if (mFd >= 0)
            close(mFd);
        mFd = -1;
    }

private:
    int mFd;
};

// "a/b/c" as {"a/b", "c"}; "c" as {"", "c"}.
std::pair<std::string, std::string> SplitParent(const std::string& path);

// Opens paths beneath one folder, following links only as long as they stay
// beneath it: a link that leads out fails with EXDEV, a link of the kernel's
// own (such as /proc/self/fd/N) with ELOOP. When the folder is the system's
// root, an absolute link means the system's own file, which is inside it.
class Beneath
{
public:
    // `folderFd` must stay open as long as this object is used.
    Beneath(int folderFd, bool systemRoot, bool walk);

    // Whether paths are walked one component at a time (no openat2 here).
    bool Walks() const { return mWalk; }
    void UseWalk() { mWalk = true; }
    // Walks where the kernel has no openat2. Some container sandboxes
    // answer a system call they do not know with EPERM rather than ENOSYS.
    void UseWalkWithoutOpenat2();

    // `path`, relative to the folder ("" for the folder itself), as an O_PATH
    // descriptor of what it leads to; an invalid one with errno set otherwise.
    Descriptor Open(const std::string& path) const;

    // The folder `path` (relative to the folder) leads to, as the path from
    // the folder to it that passes through no link and holds no "..", in
    // `resolved`; each link followed on the way named as such a path too, in
    // `links`. Components that do not exist are taken as they are named: the
    // folder a placement would make there. Walked one component at a time,
    // as Open walks. False with errno set when `path` cannot be a folder
    // beneath it (EXDEV, ELOOP and ENOTDIR among others).
    bool ResolveFolder(const std::string& path, std::string& resolved, std::vector<std::string>& links) const;

private:
    Descriptor Walk(const std::string& path) const;

    int mFolderFd;
    bool mSystemRoot;
    bool mWalk;
};

// Why `path` could not be opened beneath the target, for a message.
std::string DescribeOpenError(const std::string& path, int error);

} // namespace PackageInstaller
} // namespace Norvale
