#pragma once

// Fixtures for tests that mount real squashfs images: the check whether this
// machine can mount at all, image and archive making, and a guard that leaves
// no mount and no loop device behind. Test threads only.

#include "tests/support/TestSupport.h"

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport
{

// Empty when squashfs loop mounts work here; otherwise why not (for
// SKIP_FOR_WANT_OF). Found out once per process.
const std::string& MountUnavailableReason();

// Mount points (as the kernel lists them) inside `root`.
std::vector<std::string> MountsUnder(const boost::filesystem::path& root);

// Loop devices ("/dev/loopN") whose backing file lies inside `root`.
std::vector<std::string> LoopDevicesUnder(const boost::filesystem::path& root);

// On destruction detaches every mount inside its folder (deepest first) and
// every loop device backed by a file there, so that a failing test cleans up
// too. Declare it after the TempDir it watches, so it runs first.
class MountGuard
{
public:
    explicit MountGuard(boost::filesystem::path root) : mRoot(std::move(root)) {}
    ~MountGuard();
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

private:
    boost::filesystem::path mRoot;
};

// A squashfs image of `folder` at `image`; the error output of mksquashfs on
// failure, empty on success.
std::string MakeImage(const boost::filesystem::path& folder, const boost::filesystem::path& image);

// Runs tar with the arguments (after "tar"); its error output on failure,
// empty on success.
std::string RunTar(const std::vector<std::string>& arguments);

// The stand-in program `name` of this build (<build>/libexec/updater/name).
boost::filesystem::path Standin(const std::string& name);

// Writes an executable shell script.
void WriteScript(const boost::filesystem::path& path, const std::string& body);

// The FUSE settings of a Debian desktop, where a user mounts disk images with
// squashfuse: /dev/fuse open to everybody (0666, or the mode given) and,
// when asked for, `user_allow_other` in /etc/fuse.conf (or not). Both are machine-wide, so while the
// object lives it holds the lock kFuseSettingsLock (the demo takes it too),
// and when it goes both are put back exactly as they were (the file's bytes,
// mode and owner, or its absence; the device's mode), whatever the test did.
// Needs root. Test thread only.
extern const char* const kFuseSettingsLock;
class DesktopFuseSettings
{
public:
    explicit DesktopFuseSettings(bool allowOther = true, mode_t deviceMode = 0666);
    ~DesktopFuseSettings();
    DesktopFuseSettings(const DesktopFuseSettings&) = delete;
    DesktopFuseSettings& operator=(const DesktopFuseSettings&) = delete;

    // Empty when the settings are in place; otherwise what could not be done.
    const std::string& Problem() const { return mProblem; }

private:
    void Restore();

    int mLockFd = -1;
    bool mSaved = false;
    mode_t mDeviceMode = 0;
    bool mConfExisted = false;
    std::string mConfBytes;
    mode_t mConfMode = 0;
    uid_t mConfOwner = 0;
    gid_t mConfGroup = 0;
    std::string mProblem;
};

// An existing user without root's rights for a test run as root, and the
// command line that runs a program as that user (its uid, its gid and no
// other group, through setpriv).
struct TestUser
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // Empty when the user can be used; otherwise why not.
    std::string problem;

    std::vector<std::string> Command(const std::vector<std::string>& argv) const;
};
TestUser FindTestUser(const std::string& name = "nobody");

// Empty when this user can mount a squashfs image with squashfuse here (with
// the settings of DesktopFuseSettings in place); otherwise why not.
std::string UserFuseMountUnavailableReason(const TestUser& user);

// Copies of this build's programs where a user without root's rights can run
// them, wherever the build is (a clone in a folder closed to others, such as
// one made by mktemp -d or a home): the programs of bin/ in <folder>/bin and
// the stand-ins in <folder>/libexec/updater, so that a program finds its
// stand-ins beside itself as it does in the build. Root's and mode 0755;
// removed when the object goes. Test thread only.
class ProgramsForUser
{
public:
    ProgramsForUser(const std::vector<std::string>& programs, const std::vector<std::string>& standins);
    ProgramsForUser(const ProgramsForUser&) = delete;
    ProgramsForUser& operator=(const ProgramsForUser&) = delete;

    boost::filesystem::path Program(const std::string& name) const;
    boost::filesystem::path Standin(const std::string& name) const;
    // Empty when every copy is in place; otherwise what went wrong.
    const std::string& Problem() const { return mProblem; }

private:
    void Copy(const boost::filesystem::path& from, const boost::filesystem::path& to);

    TempDir mDir;
    std::string mProblem;
};

} // namespace testsupport
