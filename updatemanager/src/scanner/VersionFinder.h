#pragma once

// Version finders: each answers, for one scan rule, whether a product's item is
// on this machine and which version it has. Built once by the scanner and then
// only read; all calls come from the thread that owns the scanner.

#include <memory>
#include <string>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

class VersionFinder
{
public:
    static const std::string kUnknownVersion; // the item is there, its version is not
    static const std::string kNotInstalled;   // no finder saw the item

    virtual ~VersionFinder() = default;

    // True when a version was found; `version` then holds it. `present` is set
    // on every call and tells whether the item was seen at all. A finder may
    // write `version` even when it returns false, so callers pass in the text
    // they want kept when nothing is written.
    virtual bool Get(std::string& version, bool& present) const = 0;
};

// Reads the version of a bundle from its Contents/Info.plist.
class FileVersionFinder : public VersionFinder
{
public:
    explicit FileVersionFinder(const std::string& path);

    // Expands a leading "<pf86>", "<pf64>", "<data>" or "<user>" token; any
    // other text is returned as it is.
    static std::string ReplaceKnownLocation(std::string path);

    bool Get(std::string& version, bool& present) const override;

    const std::string& GetPath() const { return mPath; }

private:
    std::string mPath;
};

// A registry-key rule. There is no registry on this platform: the strings are
// kept for the rule's sake and the finder never sees anything.
class RegKeyVersionFinder : public VersionFinder
{
public:
    RegKeyVersionFinder(const std::wstring& key, const std::wstring& value, const std::wstring& extra);

    bool Get(std::string& version, bool& present) const override;

private:
    std::wstring mKey;
    std::wstring mValue;
    std::wstring mExtra;
};

// A product's finders in rule order, asked one after the other until one finds
// a version. Leaves "not_installed" when no finder saw the item, "unknown" when
// one saw it but none could read a version.
class VersionFinderSet : public VersionFinder
{
public:
    void Add(std::unique_ptr<VersionFinder> finder);
    std::size_t Size() const { return mFinders.size(); }

    bool Get(std::string& version, bool& present) const override;

private:
    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};

} // namespace UpdateManager
} // namespace Norvale
