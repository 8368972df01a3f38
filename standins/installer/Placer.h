#pragma once

// Putting an unpacked package into its target entry by entry, so that a
// failure at any entry can be undone: the staging folder tar unpacks into, and
// the placer that moves each entry from there into the target, keeps what it
// replaces aside and remembers every change. The installer is
// single-threaded; nothing here is shared.

#include "standins/installer/Beneath.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

// A fresh folder in the target that only its owner can enter, where tar
// unpacks the package: on the target's file system, so that its entries can be
// moved into place by renaming them. Removed with what is left in it when the
// object goes.
class Staging
{
public:
    Staging() = default;
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Makes it in the folder `root` (an absolute path); false with the reason.
    bool Make(const std::string& root, std::string& why);

    const std::string& Path() const { return mPath; }
    int Fd() const { return mFd.Get(); }

private:
    std::string mPath;
    Descriptor mFd;
};

// Moves the entries of the staging folder into the target one at a time,
// every path opened beneath the target. What an entry replaces is kept aside
// under a temporary name next to it; Undo puts it all back and removes what
// was added, Commit throws the replaced entries away.
class Placer
{
public:
    Placer(const Beneath& target, const Beneath& staged) : mTarget(target), mStaged(staged) {}

    // A folder at `path` with `mode`. An existing folder is kept as it is, and
    // so is a link to a folder inside the target. False with the reason.
    bool PlaceFolder(const std::string& path, mode_t mode, std::string& why);

    // The staged file, link or hard link at `path` put in its place. False
    // with the reason.
    bool PlaceEntry(const std::string& path, std::string& why);

    // The file or link at `path` moved aside, as a replaced entry is: Undo
    // puts it back, Commit removes it. Nothing there is no change; a folder
    // there is kept. False with the reason.
    bool RemoveEntry(const std::string& path, std::string& why);

    // Puts back everything replaced and removes everything added, last first.
    void Undo();

    // Everything is in place: what it replaced goes.
    void Commit();

private:
    // One change to the target. Kept by path rather than by an open folder,
    // so that a package of any size needs only a few descriptors.
    struct Change
    {
        std::string path;   // relative to the target
        std::string backup; // what was replaced, by its name in the same folder; empty when nothing was
        bool madeFolder;
        bool removed = false; // moved aside with nothing in its place
    };

    bool OpenFolder(const std::string& path, Descriptor& folder, std::string& why) const;
    // The folder of a recorded change, opened again (the last one is kept).
    int FolderOf(const std::string& path);
    std::string TemporaryName();
    bool MoveAside(int folder, const std::string& path, std::string& backup, std::string& why);
    bool MoveNear(int stagedFolder, const std::string& path, const struct stat& staged, int folder,
                  std::string& temporary, bool& copied, std::string& why);
    bool Copy(int stagedFolder, const std::string& name, const struct stat& staged, int folder,
              const std::string& temporary);

    const Beneath& mTarget;
    const Beneath& mStaged;
    std::vector<Change> mChanges;
    // Files copied across file systems that have more names, by their staged
    // identity: the path of the first copy, which the other names link to.
    std::map<std::pair<dev_t, ino_t>, std::string> mCopies;
    unsigned mCounter = 0;
    std::string mOpenFolderPath;
    Descriptor mOpenFolder;
};

} // namespace PackageInstaller
} // namespace Norvale
