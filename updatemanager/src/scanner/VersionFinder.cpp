/*
 * Answers, for one product, whether it is installed and which version it has, by trying scan rules
 * in order. A file rule expands a leading location token once, at construction, then reads the
 * bundle version from the item's Contents/Info.plist; a registry rule always reports the item
 * absent. A set asks its finders in the order they were added and stops at the first that reads a
 * version.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include "basictools/PlistReader.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"

#include <boost/filesystem.hpp>

#include <cstdlib>

namespace Norvale
{
namespace UpdateManager
{

namespace
{
const char* const kLogTag = LogTag::kUpdateManager;
}

const std::string VersionFinder::kUnknownVersion = "unknown";
const std::string VersionFinder::kNotInstalled = "not_installed";

FileVersionFinder::FileVersionFinder(const std::string& path) : mPath(ReplaceKnownLocation(path)) {}

// Only a token at the very start is matched. For example, "<data>Foo.app" gives
// "/Library/Foo.app", "<pf64>Applications/Foo.app" gives "Applications/Foo.app", and
// "<user>Music/Foo" with HOME=/home/a gives "/home/a/Music/Foo"; "<other>x", or a path with no
// ">", comes back unchanged.
std::string FileVersionFinder::ReplaceKnownLocation(std::string path)
{
    if (path.empty() || path[0] != '<')
        return path;
    const std::string::size_type close = path.find('>');
    if (close == std::string::npos)
        return path;

    const std::string token = path.substr(0, close + 1);
    std::string replacement;
    if (token == "<pf86>" || token == "<pf64>")
    {
        replacement.clear();
    }
    else if (token == "<data>")
    {
        replacement = "/Library/";
    }
    else if (token == "<user>")
    {
        // Only the token's own text is expanded: a "~" written in a rule path
        // without a token is left to mean a folder named "~".
        replacement = "~/";
        if (const char* home = std::getenv("HOME"))
            replacement = home + replacement.substr(1);
    }
    else
    {
        return path;
    }
    return replacement + path.substr(close + 1);
}

bool FileVersionFinder::Get(std::string& version, bool& present) const
{
    namespace fs = boost::filesystem;

    boost::system::error_code error;
    // The error_code overload reports a failure instead of throwing.
    const fs::file_status status = fs::status(mPath, error);
    // A failed query (a path too long, a folder we may not search) counts as absent.
    if (error || !fs::exists(status))
    {
        present = false;
        return false;
    }
    // From here on the item counts as present even when no version is read, which makes a set
    // report "unknown" rather than "not_installed".
    present = true;

    const fs::path plist = fs::path(mPath) / "Contents" / "Info.plist";
    const PlistReader reader(plist.string());
    if (!reader.HasDictionary())
        return false;

    // The caller's version is only written when one was read.
    const std::string found = reader.GetBundleVersion();
    if (found.empty())
        return false;
    version = found;

    Log()->buildLog(kLogTag, kLogDebug, "FileVersion: Found version ", LogText(version), " for item ",
                    LogText(mPath));
    return true;
}

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& key, const std::wstring& value,
                                         const std::wstring& extra)
    : mKey(key), mValue(value), mExtra(extra)
{
}

bool RegKeyVersionFinder::Get(std::string& /*version*/, bool& present) const
{
    present = false;
    return false;
}

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    mFinders.push_back(std::move(finder));
}

bool VersionFinderSet::Get(std::string& version, bool& present) const
{
    present = false;
    // An empty set, or one whose finders all report absence, ends as "not_installed"; if a finder
    // saw the item but none read a version, it ends as "unknown".
    version = kUnknownVersion;
    for (const std::unique_ptr<VersionFinder>& finder : mFinders)
    {
        bool seen = false;
        const bool found = finder->Get(version, seen);
        present = present || seen;
        if (found)
            return true;
    }
    if (!present)
        version = kNotInstalled;

    Log()->buildLog(kLogTag, kLogDebug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

} // namespace UpdateManager
} // namespace Norvale
