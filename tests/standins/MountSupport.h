#pragma once

// Fixtures for tests that mount real squashfs images: the check whether this
// machine can mount at all, image and archive making, and a guard that leaves
// no mount and no loop device behind. Test threads only.

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace testsupport
{

// Empty when squashfs loop mounts work here; otherwise why not (for
// GTEST_SKIP). Found out once per process.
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

} // namespace testsupport
