#pragma once

// The journal of one install's placement: a file that the installer writes as
// it changes the target (given with --journal; the helper keeps it in its
// state folder), so that an install cut short (the installer killed, the
// machine losing power) can be finished or undone from the journal alone.
//
// Before anything is changed it holds the target, a random token of the
// install and the staging folder's name; then the whole plan, every change
// the placement will make in its order (folders made, entries put in place,
// entries the package no longer holds moved away), each file entry with the
// identity (device and inode) of its unpacked file, which a move keeps. Each
// change's temporary names beside its path follow from the token and the
// change's number, so that what is on disk tells how far a change got: the
// new entry at its path, or the entry it replaced under its aside name. Of the
// steps that the disk cannot tell by itself, each is recorded, and forced to
// the disk, before it is taken: a folder made, a file copied across file
// systems (a new identity). Progress ("placed") is recorded without forcing
// it. Last comes "commit", forced to the disk once every entry is in place and
// checked and everything placed is on the disk: from there on the install goes
// forward, before it back.
//
// The format: records of fields, each field ended by a NUL byte, the first
// field of a record naming its kind. A record cut off at the end (the writer
// stopped half-way) was never forced to the disk, so its step was never taken:
// it is left out. The installer is single-threaded, and the helper reads a
// journal from one thread at a time; nothing here is shared.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

// A journal longer than this is not read back (nor written: the install
// fails first). A million entries of long paths fit.
constexpr std::uint64_t kMaxJournalBytes = 256ULL * 1024 * 1024;

// One change of the placement, in the order the placer makes them.
struct PlanItem
{
    enum class Kind
    {
        Folder,  // a folder of the package, made when there is none
        Entry,   // a file or link of the package put in its place
        Removal, // a file or link the package no longer holds moved away
    };
    Kind kind = Kind::Entry;
    std::string path; // relative to the target, in normal form
    // An entry's file as it is unpacked (or copied): what tells the new
    // entry from the one it replaces.
    dev_t device = 0;
    ino_t inode = 0;
    // A folder that the placement made (rather than one that was there).
    bool madeFolder = false;
};

// The name beside item `index`'s path under which its new entry waits, and
// then the entry it replaced is kept, until the install ends.
std::string TemporaryName(const std::string& token, std::size_t index);
// The name beside item `index`'s path under which what it replaces or
// removes is kept when it cannot be swapped with the new one in one step.
std::string AsideName(const std::string& token, std::size_t index);
// The staging folder's name in the target.
std::string StagingName(const std::string& token);

// Whether `path` is a path beneath the target as the journal may name one:
// relative, in normal form (no empty, "." or ".." components), not too long.
bool IsNormalPath(const std::string& path);

// A journal as read back. `begun` is false for a file that holds not even
// its whole first record: nothing of the install was changed then.
struct JournalContents
{
    bool begun = false;
    std::string target; // the target's absolute path
    std::string token;
    long pid = 0; // of the installer that wrote it
    std::string staging;
    std::vector<PlanItem> items;
    std::size_t placed = 0; // changes recorded as made (not forced to the disk)
    bool committed = false;
};

// Reads the journal `text`; false with the reason when it is not a journal
// or names anything that no journal the installer writes could.
bool ParseJournal(const std::string& text, JournalContents& journal, std::string& why);

// The writer. Without a file (an install run without --journal) it records
// nothing, and the install still gets its token and names.
class PlacementJournal
{
public:
    PlacementJournal();
    // A journal that was made and neither committed nor kept is removed: the
    // install ended, undone, before it went anywhere.
    ~PlacementJournal();
    PlacementJournal(const PlacementJournal&) = delete;
    PlacementJournal& operator=(const PlacementJournal&) = delete;

    const std::string& Token() const { return mToken; }
    // Whether the install keeps a journal (Open was given a file).
    bool IsOpen() const { return mFd >= 0; }

    // Makes the journal `file` (it must not exist: a journal left there is an
    // install that was cut short and not yet recovered) and records the
    // target `root` and the token. Holds a lock on it while the installer runs, so that it is not
    // recovered under a running installer. False with the reason.
    bool Open(const std::string& file, const std::string& root, std::string& why);

    // The records; false with the reason when the journal could not be
    // written (the step must then not be taken).
    bool Staging(std::string& why);
    bool Plan(const std::vector<PlanItem>& items, std::string& why);
    bool Made(std::size_t index, std::string& why);
    bool Copied(std::size_t index, dev_t device, ino_t inode, std::string& why);
    void Placed(std::size_t index);
    // The caller has forced everything placed to the disk first.
    bool Commit(std::string& why);

    // The journal stays when the installer ends: the install was committed
    // (for the helper to record) or could not be undone in full (for the
    // helper to undo).
    void Keep() { mKeep = true; }

private:
    bool Append(const std::string& record, bool force, std::string& why);

    std::string mToken;
    std::string mFile;
    int mFd = -1;
    int mRootFd = -1; // to force the target's file system to the disk
    std::uint64_t mSize = 0;
    bool mKeep = false;
};

} // namespace PackageInstaller
} // namespace Norvale
