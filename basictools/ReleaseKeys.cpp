/*
 * Opens the key folder once and checks, with fstat on that descriptor, that root owns it and
 * neither group nor others may write it. Each key file is then opened relative to that descriptor
 * with openat and passes the same check before it is read and parsed. Because the opened
 * descriptors are checked, not the paths, the folder and files checked are the ones read.
 * FindProductKeys tries SKU.pub, then SKU.next.pub, skipping missing files. ScopedFd closes each
 * descriptor on every return.
 */
#include "basictools/ReleaseKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Norvale
{
namespace ReleaseKeys
{

namespace
{

// A public key file is two short lines; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// Owns one descriptor and closes it when destroyed. A negative value is held without closing, so a
// failed open can be wrapped before it is checked.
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
    // Only the owner may write, and the owner must be uid 0. A root-owned file with mode 0755
    // passes; mode 0775, or any other owner, fails.
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Describe(const struct stat& info)
{
    char mode[8];
    // Keeps the permission, setuid, setgid and sticky bits and prints them as four octal digits,
    // such as 0755.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "owner uid " + std::to_string(info.st_uid) + ", mode " + mode;
}

// The key folder opened, when it is one only root can change.
Lookup OpenKeyFolder(const boost::filesystem::path& folder, int& fd, std::string& problem)
{
    // Once open succeeds, fd stays open for the caller on every return, and both callers wrap it
    // in ScopedFd.
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        // Only a missing folder means there is no key. Any other failure, such as a permission
        // error or a path that is not a folder, is untrusted.
        if (errno == ENOENT)
            return Lookup::kNoKey;
        problem = "the key folder \"" + folder.string() + "\" cannot be opened: " + std::strerror(errno);
        return Lookup::kUntrusted;
    }
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !OnlyRootCanChange(info))
    {
        // Whoever can write the folder can also have removed a key from it.
        problem = "the key folder \"" + folder.string() + "\" can be changed by another user than root (" +
                  Describe(info) + ")";
        return Lookup::kUntrusted;
    }
    return Lookup::kTrusted;
}

// The key file `name` in the open key folder `dir`.
Lookup LoadKeyFile(int dir, const boost::filesystem::path& folder, const std::string& name,
                   Signing::PublicKey& key, std::string& problem)
{
    const std::string path = (folder / name).string();
    // O_NOFOLLOW makes a link at the file's name fail with ELOOP. O_NONBLOCK keeps the open of a
    // FIFO placed there from waiting for a writer.
    const ScopedFd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
    {
        if (errno == ENOENT)
            return Lookup::kNoKey;
        problem = "the key file \"" + path + "\" cannot be opened" +
                  (errno == ELOOP ? std::string(": it is a symbolic link")
                                  : ": " + std::string(std::strerror(errno)));
        return Lookup::kUntrusted;
    }
    struct stat info
    {
    };
    // The type is checked on the opened descriptor, so a device or FIFO is refused here before any
    // read.
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        problem = "the key file \"" + path + "\" is not a regular file";
        return Lookup::kUntrusted;
    }
    if (!OnlyRootCanChange(info))
    {
        problem =
            "the key file \"" + path + "\" can be changed by another user than root (" + Describe(info) + ")";
        return Lookup::kUntrusted;
    }

    std::string text;
    char buffer[1024];
    // Reads until end of file or until the text passes the limit, possibly one buffer beyond it. A
    // file of exactly 4096 bytes is accepted; one of 4097 is refused below.
    while (text.size() <= kMaxKeyFileBytes)
    {
        const ssize_t got = read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            problem = "the key file \"" + path + "\" cannot be read: " + std::strerror(errno);
            return Lookup::kUntrusted;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > kMaxKeyFileBytes)
    {
        problem = "the key file \"" + path + "\" is too long to be a public key";
        return Lookup::kUntrusted;
    }

    std::string parseProblem;
    if (!Signing::ParsePublicKey(text, key, parseProblem))
    {
        problem = "the key file \"" + path + "\" holds no public key: " + parseProblem;
        return Lookup::kUntrusted;
    }
    return Lookup::kTrusted;
}

} // namespace

// Checks the folder the same way FindProductKeys does, then closes it at once.
Lookup CheckKeyFolder(const boost::filesystem::path& folder, std::string& problem)
{
    int fd = -1;
    const Lookup lookup = OpenKeyFolder(folder, fd, problem);
    const ScopedFd dir(fd);
    return lookup;
}

Lookup FindProductKeys(const boost::filesystem::path& folder, const std::string& sku,
                       std::vector<Signing::PublicKey>& keys, std::string& problem)
{
    // The SKU comes from the command line or a signature: it names files in
    // the folder and nothing else.
    if (sku.empty() || sku == "." || sku == ".." || sku.find('/') != std::string::npos ||
        sku.find('\0') != std::string::npos)
    {
        problem = "the product SKU '" + sku + "' cannot name a key file";
        return Lookup::kUntrusted;
    }

    int fd = -1;
    const Lookup folderLookup = OpenKeyFolder(folder, fd, problem);
    const ScopedFd dir(fd);
    // No folder gives kNoKey and an unsafe folder gives kUntrusted, before any key file is looked
    // at. In both cases keys keeps what the caller passed in.
    if (folderLookup != Lookup::kTrusted)
        return folderLookup;

    keys.clear();
    for (const std::string& name : {sku + ".pub", sku + ".next.pub"})
    {
        Signing::PublicKey key;
        switch (LoadKeyFile(dir.Get(), folder, name, key, problem))
        {
        // A missing SKU.pub does not end the search: SKU.next.pub alone still gives kTrusted with
        // one key.
        case Lookup::kNoKey:
            break;
        // An unusable file discards a key already loaded from the other, so the caller never gets
        // part of the set.
        case Lookup::kUntrusted:
            keys.clear();
            return Lookup::kUntrusted;
        case Lookup::kTrusted:
            keys.push_back(key);
            break;
        }
    }
    // With neither file present, the answer is kNoKey even though the folder is trusted.
    return keys.empty() ? Lookup::kNoKey : Lookup::kTrusted;
}

} // namespace ReleaseKeys
} // namespace Norvale
