#pragma once

// The steps of one delta package's preparation (PrepareDelta, DeltaInstall.h),
// one job to a file: the package read and its manifest checked
// (DeltaUnpack.cpp), the version it applies to checked on record and in the
// target (DeltaOldVersion.cpp), the new version's files built and packed for
// the installer (DeltaBuild.cpp). Each step returns false with the outcome and
// its reason set, and the steps after a failed one are not taken. Only the
// delta's own files include this; one run belongs to one request, on the
// helper's install worker.

#include "basictools/InstalledState.h"
#include "basictools/delta/DeltaManifest.h"
#include "helper/DeltaInstall.h"
#include "helper/HelperConfig.h"
#include "helper/PackageSignature.h"
#include "installer/Beneath.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Norvale
{
namespace Helper
{
namespace DeltaSteps
{

inline bool IsFile(const Delta::Entry& entry)
{
    return entry.type == "file";
}

// Whether the entry's bytes come with the package: a new file whole, or a
// patch against the old one.
inline bool CarriesData(const Delta::Entry& entry)
{
    return IsFile(entry) &&
           (entry.action == "added" || entry.action == "replaced" || entry.action == "patched");
}

// Whether the old version held the entry as a regular file, whose bytes the
// delta was made from.
inline bool HadFile(const Delta::Entry& entry)
{
    if (entry.action == "added")
        return false;
    if (entry.action == "replaced")
        return !entry.sha256Before.empty();
    return IsFile(entry);
}

// One old file to check, and what its check found.
struct OldFile
{
    const Delta::Entry* entry = nullptr;
    const InstalledState::PlacedPath* recorded = nullptr;
    bool gone = false;    // not in the target (allowed for a removed one)
    bool changed = false; // not what the record and the delta say
    std::string problem;  // why it could not be read
};

class DeltaRun
{
public:
    // `installed`: the product's record as the request read it, null when
    // none of its versions is on record.
    DeltaRun(const HelperConfig& config, const SignedRelease& release,
             const InstalledState::Record* installed, const std::string& path, const std::string& copy,
             const std::string& folder, const std::function<bool()>& stopping)
        : mConfig(config), mRelease(release), mInstalled(installed), mPath(path), mCopy(copy),
          mFolder(folder), mStopping(stopping)
    {
    }

    // The package's members: the manifest first, then data files alone.
    bool ListMembers();
    // The members unpacked into the request's folder and the manifest read.
    bool Unpack();
    // The manifest's sense: its release, its data, the new version it makes.
    bool CheckManifest();
    // The version on record, and the old files as the record has them.
    bool CheckRecord();
    // The old files as they are in the target.
    bool CheckTarget();
    // Every folder, link and new or changed file of the new version built in
    // the request's folder and checked.
    bool Build();
    // The partial package, the removals and the record to write.
    bool Finish(DeltaInstall& install);

    DeltaResult Result() const { return mResult; }
    const std::string& Why() const { return mWhy; }

private:
    bool Refused(const std::string& why) { return Set(DeltaResult::kRefused, why); }
    bool NotApplicable(const std::string& why) { return Set(DeltaResult::kNotApplicable, why); }
    bool Failed(const std::string& why) { return Set(DeltaResult::kFailed, why); }
    bool Set(DeltaResult result, const std::string& why)
    {
        mResult = result;
        mWhy = why;
        return false;
    }
    bool Mismatch(const Delta::Entry& entry)
    {
        return Refused("the delta's result for " + entry.path + " does not match its checksum");
    }
    bool OpenTarget();
    void CheckOldFile(OldFile& old) const;
    bool CheckRoom();
    bool CopyOldFile(const Delta::Entry& entry, PackageInstaller::Descriptor& old);
    bool BuildFile(const Delta::Entry& entry, int folderFd, const std::string& name);
    bool MakePartialPackage(const std::vector<const Delta::Entry*>& members);

    const HelperConfig& mConfig;
    const SignedRelease& mRelease;
    const InstalledState::Record* const mInstalled;
    const std::string mPath;
    const std::string mCopy;
    const std::string mFolder;
    const std::function<bool()>& mStopping;
    DeltaResult mResult = DeltaResult::kReady;
    std::string mWhy;

    std::string mTar;
    std::uint64_t mManifestSize = 0;
    std::map<std::string, std::uint64_t> mDataSizes;
    Delta::Manifest mManifest;
    // The size on record of each old file that a patch applies to.
    std::map<std::string, std::uint64_t> mPatchedSizes;
    std::vector<std::string> mRemove;
    PackageInstaller::Descriptor mTargetFd;
    std::unique_ptr<PackageInstaller::Beneath> mTarget;
    std::string mTree;
    std::string mPackage;
};

} // namespace DeltaSteps
} // namespace Helper
} // namespace Norvale
