#pragma once

// Installed-product layouts on disk for the scanner tests: application bundles
// with their Contents/Info.plist, plain files and folders in a temporary
// folder, plus access to the update_manager log lines.

#include "basictools/logger/CLog.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace scannertest
{

inline std::string InfoPlist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.Example</string>\n" +
           dictBody + "</dict>\n</plist>\n";
}

// A fixture owning a temporary "machine" and showing the update_manager debug
// lines (restored to the default threshold afterwards).
class MachineLayout : public ::testing::Test
{
protected:
    void SetUp() override { Log()->setLogLevel(LogTag::kUpdateManager, kLogDebug); }
    void TearDown() override { Log()->setLogLevel(LogTag::kUpdateManager, kLogWarning); }

    // <root>/<name>/Contents/Info.plist with the given version string.
    std::string Bundle(const std::string& name, const std::string& version)
    {
        return BundleWithPlist(
            name, InfoPlist("\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"));
    }

    // A bundle whose Info.plist is readable but has no short version string.
    std::string BundleWithoutVersion(const std::string& name)
    {
        return BundleWithPlist(name, InfoPlist("\t<key>CFBundleVersion</key>\n\t<string>1.2.3</string>\n"));
    }

    std::string BundleWithPlist(const std::string& name, const std::string& plist)
    {
        const boost::filesystem::path bundle = mRoot / name;
        boost::filesystem::create_directories(bundle / "Contents");
        testsupport::WriteFile(bundle / "Contents" / "Info.plist", plist);
        return bundle.string();
    }

    std::string PlainFile(const std::string& name)
    {
        const boost::filesystem::path file = mRoot / name;
        boost::filesystem::create_directories(file.parent_path());
        testsupport::WriteFile(file, "not a bundle\n");
        return file.string();
    }

    std::string Missing(const std::string& name) const { return (mRoot / name).string(); }

    testsupport::TempDir mDir;
    const boost::filesystem::path mRoot = mDir.Path();
};

// Sets (or, with nullptr, unsets) HOME for one scope.
class ScopedHome
{
public:
    explicit ScopedHome(const char* value)
    {
        if (const char* old = std::getenv("HOME"))
        {
            mHad = true;
            mOld = old;
        }
        if (value != nullptr)
            setenv("HOME", value, 1);
        else
            unsetenv("HOME");
    }
    ~ScopedHome()
    {
        if (mHad)
            setenv("HOME", mOld.c_str(), 1);
        else
            unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    bool mHad = false;
    std::string mOld;
};

} // namespace scannertest
