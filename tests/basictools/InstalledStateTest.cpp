// The installed-state record: what the helper writes is what the updater
// reads back, a product without a record has none, and a file that is not a
// whole record of that product is refused with its reason; the SHA-256 it
// keeps of each file.

#include "basictools/InstalledState.h"

#include "basictools/FileSha256.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace
{

namespace fs = boost::filesystem;
using Norvale::InstalledState::PlacedPath;
using Norvale::InstalledState::Record;

TEST(InstalledState, AWrittenRecordReadsBackWhole)
{
    testsupport::TempDir state;
    Record written;
    written.sku = "DEMO";
    written.version = "2.0.0";
    written.keyId = "A1B2C3D4E5F60718";
    written.installedAt = 1765700000;
    written.paths = {{"opt/demo", "directory", 0755, 0, ""},
                     {"opt/demo/bin/demo", "file", 0755, 12, std::string(64, 'a')},
                     {"opt/demo/current", "link", 0777, 0, ""}};
    std::string problem;
    ASSERT_TRUE(Norvale::InstalledState::Write(state.Path(), written, problem)) << problem;
    // Written again over itself: the temporary file of a write never stays.
    written.version = "2.0.1";
    ASSERT_TRUE(Norvale::InstalledState::Write(state.Path(), written, problem)) << problem;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(state.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"DEMO.json"});

    Record read;
    ASSERT_TRUE(Norvale::InstalledState::Read(state.Path(), "DEMO", read, problem)) << problem;
    EXPECT_EQ(read.sku, "DEMO");
    EXPECT_EQ(read.version, "2.0.1");
    EXPECT_EQ(read.keyId, written.keyId);
    EXPECT_EQ(read.installedAt, written.installedAt);
    ASSERT_EQ(read.paths.size(), written.paths.size());
    for (std::size_t i = 0; i < read.paths.size(); ++i)
    {
        SCOPED_TRACE(written.paths[i].path);
        EXPECT_EQ(read.paths[i].path, written.paths[i].path);
        EXPECT_EQ(read.paths[i].type, written.paths[i].type);
        EXPECT_EQ(read.paths[i].mode, written.paths[i].mode);
        EXPECT_EQ(read.paths[i].size, written.paths[i].size);
        EXPECT_EQ(read.paths[i].sha256, written.paths[i].sha256);
    }
}

TEST(InstalledState, WhatIsNotAWholeRecordOfTheProductIsRefused)
{
    const struct
    {
        const char* name;
        std::string sku;
        std::string content; // of <state>/DEMO.json; empty: no file
        bool link;           // DEMO.json is a link to a record elsewhere
        std::string problem; // empty: no record, and no problem either
    } cases[] = {
        {"no record", "DEMO", "", false, ""},
        {"not a product name", "../DEMO", "", false, "is not a product name"},
        {"not JSON", "DEMO", "{\"sku\": \"DEMO\", \"version\": ", false, "is not a record"},
        {"without a version", "DEMO", "{\"sku\": \"DEMO\"}", false, "is not a record"},
        {"another product's", "DEMO", "{\"sku\": \"OTHER\", \"version\": \"1.0\"}", false,
         "is not the record of DEMO"},
        {"a link", "DEMO", "{\"sku\": \"DEMO\", \"version\": \"1.0\"}", true, "is not a regular file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::TempDir state;
        if (c.link)
        {
            testsupport::WriteFile(state / "elsewhere.json", c.content);
            fs::create_symlink(state / "elsewhere.json", state / "DEMO.json");
        }
        else if (!c.content.empty())
            testsupport::WriteFile(state / "DEMO.json", c.content);
        Record record;
        std::string problem;
        EXPECT_FALSE(Norvale::InstalledState::Read(state.Path(), c.sku, record, problem));
        if (c.problem.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_EQ(record.version, "");
    }
}

// The standard's test vectors, the longest over many reads; a descriptor is
// hashed from where it stands; a link at the end is not followed.
TEST(InstalledState, FilesAreHashedWithSha256)
{
    testsupport::TempDir dir;
    const struct
    {
        std::string bytes;
        const char* sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& item : cases)
    {
        const fs::path file = dir / "file";
        testsupport::WriteFile(file, item.bytes);
        std::string hex;
        std::string problem;
        EXPECT_TRUE(Norvale::FileSha256(file, hex, problem)) << problem;
        EXPECT_EQ(hex, item.sha256) << item.bytes.size() << " bytes";
    }

    testsupport::WriteFile(dir / "tail", "xyzabc");
    const int fd = open((dir / "tail").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    std::string hex;
    std::string problem;
    EXPECT_TRUE(Norvale::DescriptorSha256(fd, "tail", hex, problem)) << problem;
    close(fd);
    EXPECT_EQ(hex, cases[1].sha256);

    fs::create_symlink(dir / "tail", dir / "link");
    EXPECT_FALSE(Norvale::FileSha256(dir / "link", hex, problem));
    EXPECT_NE(problem.find("cannot open"), std::string::npos) << problem;
}

} // namespace
