// Linux stand-in of macOS's package installer, for the form the privileged
// helper runs:
//
//   installer -verboseR -target ROOT -pkg PACKAGE [--allow-setuid] [--remove-listed FILE]
//             [--journal FILE]
//   installer -verboseR -target ROOT --remove-listed FILE [--journal FILE]
//
// A "package" is a tar archive (plain, gzip, bzip2, xz or zstd) of files laid
// out relative to the target. Every member is listed and checked before
// anything is written: absolute names, names that climb with "..", device
// nodes and other special files, links that lead out of the target, members
// that would be written through a link of the package, and (without
// --allow-setuid) setuid or setgid members and members anybody may write to
// are refused; so is a package whose listed sizes do not fit in the free space
// of the target's file system.
//
// tar(1), run as an argument vector, then unpacks the archive into a staging
// folder on the target's file system, and the installer moves each entry into
// place itself. Every path in the target is resolved by the kernel beneath the
// target (openat2 with RESOLVE_BENEATH, or RESOLVE_IN_ROOT when the target is
// the system's root, whose absolute links such as /var/run -> /run are its
// own; where the kernel lacks openat2, by a walk of its own that opens one
// component at a time without following links), so that no link, of the
// package or already on disk, leads a write out of the target. What an entry
// replaces is kept aside until the end: when any entry fails, everything is
// put back and what was added is removed, so that the target is as it was.
// --remove-listed names a file of paths (relative to the target, each ended by
// a NUL byte) that an earlier version of the package placed and this one no
// longer holds: they are moved aside with the replaced entries, so that a
// failure puts them back too, and removed when everything is in place.
// Without -pkg the listed paths are all it removes, as one install with its
// journal (the privileged helper removes a product so).
// --journal makes FILE (which must not exist) the journal of the placement:
// the staging folder, the plan of every change, and the commit once every
// entry is in place, each forced to the disk before the step it allows, so
// that an install cut short (killed, or by a power loss) can be finished or
// undone from the journal alone; the privileged helper keeps it in its state
// folder and does that when it starts. It is removed when the install failed
// and was undone, and left for the caller when the install succeeded.
// (Setting INSTALLER_RESOLVE_BY_WALK in the environment picks the walk even
// where openat2 exists, to test it; INSTALLER_TEST_PAUSE stops the installer
// at a point of the install, for the tests of an install cut short: see
// installer/TestPause.h.)
//
// Exit status 0 exactly when every member is in place; 1 when the install
// failed; 2 for a wrong command line.

#include "installer/PackageInstall.h"
#include "standins/StandinMain.h"

#include <string>

namespace
{

const Norvale::Standins::StandinMain
    kMain("installer",
          "usage: installer [-verboseR] [--allow-setuid] [--remove-listed FILE] [--journal FILE] -target "
          "ROOT -pkg PACKAGE\n"
          "       installer [-verboseR] [--journal FILE] -target ROOT --remove-listed FILE\n"
          "       installer --help | --version\n");

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    std::string package;
    std::string removeListed;
    std::string journal;
    bool allowSetuid = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-verboseR" || arg == "-verbose")
            continue;
        if (arg == "--allow-setuid")
            allowSetuid = true;
        else if (arg == "-target" && i + 1 < argc)
            root = argv[++i];
        else if (arg == "-pkg" && i + 1 < argc)
            package = argv[++i];
        else if (arg == "--remove-listed" && i + 1 < argc)
            removeListed = argv[++i];
        else if (arg == "--journal" && i + 1 < argc)
            journal = argv[++i];
        else if (kMain.AnswerStandardOption(arg))
            return 0;
        else if (arg[0] == '-' && arg != "-target" && arg != "-pkg" && arg != "--remove-listed" &&
                 arg != "--journal")
            return kMain.RefuseUnknownOption(arg);
        else
            return kMain.Usage();
    }
    if (root.empty() || (package.empty() && removeListed.empty()))
        return kMain.Usage();
    return Norvale::PackageInstaller::Install(root, package, allowSetuid, removeListed, journal);
}
