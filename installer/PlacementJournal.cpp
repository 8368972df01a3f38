/*
 * Writes and reads the placement journal, a run of records whose fields each end in a NUL byte,
 * the first field naming the record's kind. The writer makes the file exclusively, holds an flock
 * on it, opens with the kMagic record (version, target, token, pid), then appends records in the
 * order the installer calls it, forcing each one except "placed" to the disk. Its destructor
 * removes the file unless Commit or Keep asked for it to stay. ParseJournal checks a journal's
 * text against the same layout and rebuilds the plan and its progress. The token made in the
 * constructor also names the temporary, aside and staging entries.
 */
#include "installer/PlacementJournal.h"

#include "basictools/platform/Descriptor.h"
#include "installer/MemberChecks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

const char* const kMagic = "updater-placement-journal";
const char* const kVersion = "1";
// 32 hex digits, made from 16 random bytes.
constexpr std::size_t kTokenLength = 32;

// Every field ends in exactly one NUL byte, the separator Fields splits on.
std::string Field(const std::string& text)
{
    return text + '\0';
}

std::string Number(unsigned long long value)
{
    return Field(std::to_string(value));
}

// Removal falls through to "remove", the name ParseJournal maps back to Kind::Removal.
const char* KindName(PlanItem::Kind kind)
{
    switch (kind)
    {
    case PlanItem::Kind::Folder:
        return "folder";
    case PlanItem::Kind::Entry:
        return "entry";
    case PlanItem::Kind::Removal:
        break;
    }
    return "remove";
}

bool ParseNumber(const std::string& text, unsigned long long& value)
{
    // At most 20 decimal digits with no sign or space; strtoull sets ERANGE for a 20-digit value
    // above 18446744073709551615, which is then refused.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool IsToken(const std::string& text)
{
    // Only the form the constructor makes: exactly 32 lowercase hex digits.
    return text.size() == kTokenLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The directory of `file`, forced to the disk: a file made or removed there
// is then made or removed for good.
void SyncFolderOf(const std::string& file)
{
    // journal gives ".", /journal gives "/", /var/lib/x/journal gives /var/lib/x; a folder that
    // cannot be opened or synced is not reported.
    const std::string::size_type slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// The fields of `text`, each ended by a NUL byte; an unended last one is
// left out.
std::vector<std::string> Fields(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // For "a\0b\0c" the fields are "a" and "b"; everything after the last NUL is dropped.
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start))
    {
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

} // namespace

std::string TemporaryName(const std::string& token, std::size_t index)
{
    // With index 3 this is ".installer-" + token + "-3", and AsideName appends "-aside".
    return ".installer-" + token + "-" + std::to_string(index);
}

std::string AsideName(const std::string& token, std::size_t index)
{
    return TemporaryName(token, index) + "-aside";
}

std::string StagingName(const std::string& token)
{
    return ".installer-staging-" + token;
}

bool IsNormalPath(const std::string& path)
{
    // Refuses empty, absolute and over-long paths and any holding a NUL; then no component may be
    // ".." or longer than NAME_MAX, and joining the components back must give the path unchanged,
    // so any form that Components does not keep verbatim is refused.
    if (path.empty() || path.size() >= PATH_MAX || path[0] == '/' || path.find('\0') != std::string::npos)
        return false;
    const std::vector<std::string> parts = Components(path);
    for (const std::string& part : parts)
        if (part == ".." || part.size() > NAME_MAX)
            return false;
    return Join(parts, parts.size()) == path;
}

bool ParseJournal(const std::string& text, JournalContents& journal, std::string& why)
{
    journal = JournalContents();
    const std::vector<std::string> fields = Fields(text);
    // Each record's kind and how many fields follow it.
    const auto arity = [](const std::string& kind) -> int
    {
        if (kind == kMagic)
            return 4;
        if (kind == "entry" || kind == "copied")
            return 3;
        if (kind == "staging" || kind == "folder" || kind == "remove" || kind == "made" || kind == "placed")
            return 1;
        if (kind == "commit")
            return 0;
        return -1;
    };
    std::size_t at = 0;
    while (at < fields.size())
    {
        const std::string& kind = fields[at];
        const int count = arity(kind);
        // The magic kind must be the very first field and appears nowhere else: a later magic
        // record is refused like an unknown kind.
        if (count < 0 || (at == 0) != (kind == kMagic))
        {
            why = at == 0 ? "it is not a placement journal" : "it holds a record of an unknown kind";
            return false;
        }
        // A trailing record with too few fields ends reading without error; every record before it
        // still counts.
        if (at + 1 + static_cast<std::size_t>(count) > fields.size())
            break; // cut off while it was written: never forced to the disk
        const std::vector<std::string> f(fields.begin() + static_cast<long>(at) + 1,
                                         fields.begin() + static_cast<long>(at) + 1 + count);
        at += 1 + static_cast<std::size_t>(count);
        unsigned long long a = 0;
        unsigned long long b = 0;
        unsigned long long c = 0;
        // Any record after commit is refused, another commit included.
        if (journal.committed)
        {
            why = "it goes on after its commit";
            return false;
        }
        if (kind == kMagic)
        {
            // The target must be absolute and the token of the generated form.
            if (f[0] != kVersion || f[1].empty() || f[1][0] != '/' || !IsToken(f[2]) || !ParseNumber(f[3], a))
            {
                why = "its first record is not one this installer writes";
                return false;
            }
            journal.begun = true;
            journal.target = f[1];
            journal.token = f[2];
            journal.pid = static_cast<long>(a);
        }
        else if (kind == "staging")
        {
            // Staging is accepted once, before any plan item, and only under the name the token
            // gives.
            if (!journal.staging.empty() || !journal.items.empty() || f[0] != StagingName(journal.token))
            {
                why = "it names a staging folder that is not the install's";
                return false;
            }
            journal.staging = f[0];
        }
        else if (kind == "entry" || kind == "folder" || kind == "remove")
        {
            PlanItem item;
            item.kind = kind == "entry"    ? PlanItem::Kind::Entry
                        : kind == "folder" ? PlanItem::Kind::Folder
                                           : PlanItem::Kind::Removal;
            item.path = f[0];
            // Only entries carry device and inode; folder and remove records keep 0 for both.
            if (!IsNormalPath(item.path) ||
                (item.kind == PlanItem::Kind::Entry && (!ParseNumber(f[1], b) || !ParseNumber(f[2], c))))
            {
                why = "it names a path that is not beneath the target, or an entry without its identity";
                return false;
            }
            item.device = static_cast<dev_t>(b);
            item.inode = static_cast<ino_t>(c);
            journal.items.push_back(item);
        }
        else if (kind == "commit")
        {
            journal.committed = true;
        }
        else
        {
            // made, copied and placed: a step of one item of the plan.
            if (!ParseNumber(f[0], a) || a >= journal.items.size() ||
                (kind == "made" && journal.items[a].kind != PlanItem::Kind::Folder) ||
                (kind == "copied" && (journal.items[a].kind != PlanItem::Kind::Entry ||
                                      !ParseNumber(f[1], b) || !ParseNumber(f[2], c))))
            {
                why = "it records a step of a change that is not in its plan";
                return false;
            }
            // copied replaces the planned identity with the copy's; placed records may come in any
            // order, and placed ends one above the highest index seen: after placed 0, 2, 1 it is
            // 3.
            PlanItem& item = journal.items[a];
            if (kind == "made")
                item.madeFolder = true;
            else if (kind == "copied")
            {
                item.device = static_cast<dev_t>(b);
                item.inode = static_cast<ino_t>(c);
            }
            else if (a + 1 > journal.placed)
                journal.placed = static_cast<std::size_t>(a + 1);
        }
    }
    return true;
}

PlacementJournal::PlacementJournal()
{
    // Short reads and EINTR are retried until all 16 bytes are filled; any other failure aborts,
    // since every temporary name depends on the token.
    unsigned char bytes[kTokenLength / 2] = {};
    std::size_t got = 0;
    while (got < sizeof bytes)
    {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            std::abort(); // the kernel has no randomness to give: nothing to install with
    }
    static const char kHex[] = "0123456789abcdef";
    // Each byte becomes two lowercase hex digits, high nibble first: 0xa7 gives "a7".
    for (const unsigned char byte : bytes)
    {
        mToken += kHex[byte >> 4];
        mToken += kHex[byte & 0x0f];
    }
}

PlacementJournal::~PlacementJournal()
{
    if (mFd < 0)
        return;
    // Without Commit or Keep the install ended undone; the target's file system is synced first,
    // then the journal is unlinked and its folder synced so the removal persists.
    if (!mKeep)
    {
        // What the undo put back reaches the disk before the journal goes.
        if (mRootFd >= 0)
            syncfs(mRootFd);
        unlink(mFile.c_str());
        SyncFolderOf(mFile);
    }
    close(mFd);
    if (mRootFd >= 0)
        close(mRootFd);
}

bool PlacementJournal::Open(const std::string& file, const std::string& root, std::string& why)
{
    if (file.empty())
        return true;
    // O_EXCL turns a leftover journal into an error instead of truncating it; O_NOFOLLOW refuses a
    // link at that path.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        why = errno == EEXIST ? "the journal " + file +
                                    " is there already: an install cut short before has not been recovered"
                              : "cannot make the journal " + file + ": " + std::strerror(errno);
        return false;
    }
    mFd = fd;
    mFile = file;
    // When this fails mRootFd stays -1 and the destructor skips syncfs.
    mRootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock is tried without waiting; on failure the file is already made and held in mFd, so
    // the destructor removes it.
    if (flock(mFd, LOCK_EX | LOCK_NB) != 0)
    {
        why = "cannot lock the journal " + file + ": " + std::strerror(errno);
        return false;
    }
    // The first record is forced with fdatasync and the folder synced after it, so the file's name
    // also survives a crash.
    if (!Append(Field(kMagic) + Field(kVersion) + Field(root) + Field(mToken) + Number(getpid()), true, why))
        return false;
    SyncFolderOf(mFile);
    return true;
}

bool PlacementJournal::Append(const std::string& record, bool force, std::string& why)
{
    if (mFd < 0)
        return true;
    // The cap counts every byte written so far; a record that would cross it is refused whole,
    // before anything is written.
    if (mSize + record.size() > kMaxJournalBytes)
    {
        why = "the journal " + mFile + " would grow beyond " + std::to_string(kMaxJournalBytes) + " bytes";
        return false;
    }
    // mSize counts only records that were written in full.
    if (!Platform::WriteAll(mFd, record.data(), record.size()) || (force && fdatasync(mFd) != 0))
    {
        why = "cannot write the journal " + mFile + ": " + std::strerror(errno);
        return false;
    }
    mSize += record.size();
    return true;
}

bool PlacementJournal::Staging(std::string& why)
{
    return Append(Field("staging") + Field(StagingName(mToken)), true, why);
}

bool PlacementJournal::Plan(const std::vector<PlanItem>& items, std::string& why)
{
    // All plan records go out in one Append, forced to the disk once.
    std::string records;
    for (const PlanItem& item : items)
    {
        records += Field(KindName(item.kind)) + Field(item.path);
        if (item.kind == PlanItem::Kind::Entry)
            records += Number(item.device) + Number(item.inode);
    }
    return Append(records, true, why);
}

bool PlacementJournal::Made(std::size_t index, std::string& why)
{
    return Append(Field("made") + Number(index), true, why);
}

bool PlacementJournal::Copied(std::size_t index, dev_t device, ino_t inode, std::string& why)
{
    return Append(Field("copied") + Number(index) + Number(device) + Number(inode), true, why);
}

// Neither forced nor checked: a failure here does not stop the install.
void PlacementJournal::Placed(std::size_t index)
{
    std::string ignored;
    Append(Field("placed") + Number(index), false, ignored);
}

bool PlacementJournal::Commit(std::string& why)
{
    if (mFd < 0)
        return true;
    // Once commit is on the disk mKeep is set, so the destructor leaves the journal for the
    // caller.
    if (!Append(Field("commit"), true, why))
        return false;
    mKeep = true;
    return true;
}

} // namespace PackageInstaller
} // namespace Norvale
