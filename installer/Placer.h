#pragma once

// Putting an unpacked package into its target entry by entry, so that a
// failure at any entry can be undone: the staging folder tar unpacks into, and
// the placer that moves each entry from there into the target and keeps what
// it replaces aside (its undo and its end are in PlacementUndo.h). The
// installer is single-threaded, and the helper recovers from one thread at a
// time; nothing here is shared.

#include "installer/Beneath.h"
#include "installer/PlacementJournal.h"
#include "installer/PlacementUndo.h"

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
// moved into place by renaming them. Its name follows from the install's token
// and is in the journal before it is made. Removed with what is left in it
// when the object goes.
class Staging
{
public:
    Staging() = default;
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Makes it in the folder `root` (an absolute path), recorded in `journal`
    // first; false with the reason.
    bool Make(const std::string& root, PlacementJournal& journal, std::string& why);

    const std::string& Path() const { return mPath; }
    int Fd() const { return mFd.Get(); }

private:
    std::string mPath;
    Descriptor mFd;
};

// Moves the entries of the staging folder into the target one at a time,
// every path opened beneath the target, as the plan says: the plan is in the
// journal before anything is changed. What an entry replaces is kept aside
// under a temporary name next to it; Undo puts it all back and removes what
// was added, Commit throws the replaced entries away.
class Placer
{
public:
    Placer(const Beneath& target, const Beneath& staged, PlacementJournal& journal)
        : mTarget(target), mStaged(staged), mJournal(journal)
    {
    }

    // The changes to make, in their order (each entry's identity read from
    // the staging folder), recorded in the journal. False with the reason.
    bool Plan(std::vector<PlanItem> items, std::string& why);
    const std::vector<PlanItem>& Items() const { return mItems; }

    // Item `index`, a folder, with `mode`. An existing folder is kept as it
    // is, and so is a link to a folder inside the target. False with the
    // reason.
    bool PlaceFolder(std::size_t index, mode_t mode, std::string& why);

    // Item `index`: the staged file, link or hard link put in its place.
    // False with the reason.
    bool PlaceEntry(std::size_t index, std::string& why);

    // Item `index`: the file or link at its path moved aside, as a replaced
    // entry is: Undo puts it back, Commit removes it. Nothing there is no
    // change; a folder there is kept. False with the reason.
    bool RemoveEntry(std::size_t index, std::string& why);

    // Puts back everything replaced and removes everything added, last
    // first; false when something could not be put back (the journal then
    // stays, for another try).
    bool Undo();

    // Everything is in place: committed in the journal, then what it
    // replaced goes. False with the reason when the commit could not be
    // recorded (nothing is committed then: Undo).
    bool Commit(std::string& why);

private:
    bool OpenFolder(const std::string& path, Descriptor& folder, std::string& why) const;
    bool ForcePlacedToDisk(std::string& why) const;
    void Started(std::size_t index);
    void Finished(std::size_t index);
    bool MoveAside(int folder, std::size_t index, std::string& why);
    bool MoveNear(int stagedFolder, std::size_t index, const struct stat& staged, int folder, bool& copied,
                  std::string& why);
    bool Copy(int stagedFolder, const std::string& name, const struct stat& staged, int folder,
              const std::string& temporary);

    const Beneath& mTarget;
    const Beneath& mStaged;
    PlacementJournal& mJournal;
    std::vector<PlanItem> mItems;
    // How many items have been begun: Undo looks at those.
    std::size_t mStarted = 0;
    // Files copied across file systems that have more names, by their staged
    // identity: the path of the first copy, which the other names link to.
    std::map<std::pair<dev_t, ino_t>, std::string> mCopies;
};

} // namespace PackageInstaller
} // namespace Norvale
