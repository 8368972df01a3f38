#pragma once

// The publish tool: turns one release (SKU, version, installer file, the URL it
// will be served under) into the static tree that a plain web server serves as
// the resources API. Single-threaded; used by the publish command only.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Norvale
{
namespace Publish
{

// One release as given on the command line. Texts left empty are optional
// product properties that are then not written.
struct Release
{
    std::string sku;
    std::string version;
    boost::filesystem::path installer;
    std::string url;
    boost::filesystem::path output;
    std::string name; // the SKU when empty
    std::string productPage;
    std::string platformMin;
    std::string platformMax;
    std::string platformDisplay;
    boost::filesystem::path releaseNotes;
};

// What the checks learnt that writing needs.
struct Plan
{
    // Where the installer goes inside the output folder (the URL's path).
    boost::filesystem::path installerInTree;
    // The resources API reply of the SKU inside the output folder.
    boost::filesystem::path latestInTree;
    std::string releaseNotesHtml;
};

// The command line: "--option value" pairs. False with a message when it is
// malformed; `help` is set by --help.
bool ParseCommandLine(const std::vector<std::string>& arguments, Release& release, bool& help,
                      std::string& problem);

// Every check of the input, before anything is written. False with a message
// when the release cannot be published.
bool CheckRelease(const Release& release, Plan& plan, std::string& problem);

// Copies the installer into the tree, then writes the reply that describes
// it, so that a server never announces an installer it does not have.
bool WriteTree(const Release& release, const Plan& plan, std::string& problem);

// The reply envelope with the one product description, as JSON text.
std::string MakeReply(const Release& release, const std::string& releaseNotesHtml, std::uint64_t size,
                      const std::string& checksum);

// The request path of the SKU's latest release, as the updater asks for it.
std::string LatestPath(const std::string& sku);

extern const char* const kUsage;

} // namespace Publish
} // namespace Norvale
