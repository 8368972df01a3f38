// The publish command: checks a release, signs it when given a key, and
// writes its static resources tree.
// Exit status 0 when the tree was written; 1 when the input was refused
// (nothing is written then) or writing failed; 2 for a malformed command line.

#include "basictools/program/ProgramInfo.h"
#include "tools/publish/KeyGen.h"
#include "tools/publish/Publish.h"
#include "tools/publish/PublishText.h"
#include "tools/publish/TreeVerify.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace Norvale::Publish;

    // Drops the program name, so every check below reads subcommands and options from this list
    // alone.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // "--version" names the release's version when it comes with a value;
    // alone it asks for this program's.
    if (arguments.size() == 1 && Norvale::ProgramInfo::AnswerStandardOption(arguments[0], "publish", kUsage))
        return 0;
    // "keygen" and "verify" are subcommands only in first place; the remaining arguments go to
    // them unparsed, and their result becomes the exit status.
    if (!arguments.empty() && arguments[0] == "keygen")
        return RunKeygen(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (!arguments.empty() && arguments[0] == "verify")
        return RunVerify(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    Release release;
    bool help = false;
    std::string problem;
    // A malformed command line exits with 2 before anything is read or written; help is honoured
    // only after a successful parse.
    if (!ParseCommandLine(arguments, release, help, problem))
    {
        std::cerr << "publish: " << problem << "\nsee publish --help\n";
        return 2;
    }
    if (help)
    {
        std::cout << kUsage;
        return 0;
    }

    Plan plan;
    // A refresh only signs the existing latest reply again: it skips CheckRelease and WriteTree
    // and reports the version RefreshReply found, not release.version.
    if (release.refresh)
    {
        std::string version;
        if (!RefreshReply(release, plan, version, problem))
        {
            std::cerr << "publish: " << problem << "\n";
            return 1;
        }
        std::cout << "Signed the reply of " << release.sku << " " << version << " again:\n  "
                  << SignatureFileOf(release.output / plan.latestInTree).string() << " (valid for "
                  << plan.expiryDays << " days)\n";
        if (plan.rollout)
            std::cout << "rollout: " << plan.rollout->Text(std::time(nullptr)) << "\n";
        return 0;
    }
    // Checking comes first so that a refused release exits with 1 and leaves the output untouched.
    if (!CheckRelease(release, plan, problem))
    {
        std::cerr << "publish: " << problem << "\n";
        return 1;
    }
    if (!WriteTree(release, plan, problem))
    {
        std::cerr << "publish: " << problem << "\n";
        return 1;
    }
    const boost::filesystem::path installer = release.output / plan.installerInTree;
    // Either a secret key or an attached signature makes the output signed, but the latest reply's
    // signature file is listed only when a secret key was given.
    const bool isSigned = !plan.secretKey.IsEmpty() || !plan.attachedSignature.empty();
    std::cout << "Published " << release.sku << " " << release.version << ":\n"
              << "  " << installer.string() << "\n";
    if (isSigned)
        std::cout << "  " << SignatureFileOf(installer).string() << "\n";
    // Each delta is listed with its signature file whether or not isSigned holds.
    for (const DeltaPlan& delta : plan.deltas)
        std::cout << "  " << (release.output / delta.inTree).string() << "\n"
                  << "  " << SignatureFileOf(release.output / delta.inTree).string() << "\n";
    const boost::filesystem::path latest = release.output / plan.latestInTree;
    std::cout << "  " << latest.string() << "\n";
    if (!plan.secretKey.IsEmpty())
        std::cout << "  " << SignatureFileOf(latest).string() << " (valid for " << plan.expiryDays
                  << " days)\n";
    std::cout << "served as " << release.url << " and " << LatestPath(release.sku) << "\n";
    if (plan.rollout)
        std::cout << "rollout: " << plan.rollout->Text(std::time(nullptr)) << "\n";
    // The key id comes from the secret key when there is one, otherwise from the public key.
    if (isSigned)
        std::cout << "signed by the key "
                  << (plan.secretKey.IsEmpty() ? plan.publicKey.KeyIdText() : plan.secretKey.KeyIdText())
                  << (release.package.empty() ? "" : " (the image and the package inside it)") << "\n";
    // What a delta saves: its size beside the full image's.
    for (const DeltaPlan& delta : plan.deltas)
    {
        // Both sizes are read from the tree just written; for example, a 12 MB delta beside a 48
        // MB image is a quarter of the full image.
        const std::uint64_t full = boost::filesystem::file_size(installer);
        const std::uint64_t size = boost::filesystem::file_size(release.output / delta.inTree);
        std::cout << "delta from " << delta.from << ": " << SizeText(size) << " (" << PercentText(size, full)
                  << " of the full image's " << SizeText(full) << ")\n";
    }
    return 0;
}
