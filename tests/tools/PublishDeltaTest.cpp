// publish --delta-from between two real packages: the delta image holds the
// delta package (its manifest first, then the data) signed with "from:", each
// path's action is the right one, the manifest applied to the old tree with
// the patches and whole files gives the new tree byte for byte, the reply
// lists the deltas, and publish verify catches a tampered delta.

#include "basictools/FileSha256.h"
#include "basictools/delta/DeltaManifest.h"
#include "basictools/delta/ZstdPatch.h"

#include "tests/support/MinisignTools.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/PublishTestTools.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using testsupport::MakeMinisignKeyPair;
using testsupport::MinisignKeyPair;
using testsupport::MinisignVerify;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace publishtest;

// Creates missing parent folders with default permissions, writes the bytes, then sets the mode;
// folders whose mode the test compares are made with Folder instead.
void File(const fs::path& root, const std::string& path, const std::string& bytes, fs::perms mode)
{
    fs::create_directories((root / path).parent_path());
    WriteFile(root / path, bytes);
    fs::permissions(root / path, mode);
}

void Folder(const fs::path& root, const std::string& path, fs::perms mode)
{
    fs::create_directories(root / path);
    fs::permissions(root / path, mode);
}

// The target is stored as given, so it is relative to the link's folder: opt/demo/current pointing
// at "bin/app" means opt/demo/bin/app.
void Link(const fs::path& root, const std::string& path, const std::string& target)
{
    fs::create_directories((root / path).parent_path());
    fs::create_symlink(target, root / path);
}

// In decimal, as the manifest and Contents give modes: 0644 is 420, 0755 is 493, 0700 is 448 and
// 0750 is 488; a link reports 511, that is 0777.
const fs::perms k644 =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
const fs::perms k755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe |
                       fs::perms::others_read | fs::perms::others_exe;
const fs::perms k700 = fs::perms::owner_all;
const fs::perms k750 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe;

// The package of a tree, as a vendor makes one: everything under opt/,
// owned by root, sorted.
void Package(const fs::path& root, const fs::path& package)
{
    // Numeric root ownership and name order make the archive the same whoever runs the test and
    // however the file system lists entries; only opt is archived, so every member name starts
    // with opt.
    const ProcessResult made =
        RunProcess({"/usr/bin/tar", "--create", "--file", package.string(), "--directory", root.string(),
                    "--owner=0", "--group=0", "--numeric-owner", "--sort=name", "opt"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
}

void Unpack(const fs::path& archive, const fs::path& into)
{
    fs::create_directories(into);
    // --same-permissions restores the archived modes without applying the umask, so the modes
    // Contents reads are those of the package.
    const ProcessResult unpacked = RunProcess({"/usr/bin/tar", "--extract", "--same-permissions", "--file",
                                               archive.string(), "--directory", into.string()});
    ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.err;
}

// Every path under a tree with what it is: its type, mode and bytes or
// link target.
std::map<std::string, std::string> Contents(const fs::path& root)
{
    std::map<std::string, std::string> contents;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        // symlink_status describes a link itself, never its target; the iterator also does not
        // enter a linked folder by default.
        const fs::file_status status = fs::symlink_status(it->path());
        // The permission bits as a decimal number, e.g. "493" for 0755.
        const std::string mode = std::to_string(static_cast<unsigned>(status.permissions()));
        // Keys are paths relative to root, such as "opt/demo/bin/app", so trees at different
        // places compare by their own layout.
        std::string& described = contents[fs::relative(it->path(), root).string()];
        if (fs::is_symlink(status))
            described = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            described = "folder " + mode;
        else
            described = "file " + mode + " " + testsupport::Md5Hex(ReadFile(it->path()));
    }
    return contents;
}

// Applies the manifest as a delta install does, the files straight into
// `target` (which holds the old release).
void ApplyManifest(const Norvale::Delta::Manifest& manifest, const fs::path& delta, const fs::path& target)
{
    // Removals deepest first: the manifest lists a folder before what is in it.
    for (auto it = manifest.entries.rbegin(); it != manifest.entries.rend(); ++it)
        if (it->action == "removed")
            fs::remove(target / it->path);
    // Second pass, in manifest order, so a parent folder exists before anything added inside it is
    // written.
    for (const Norvale::Delta::Entry& entry : manifest.entries)
    {
        SCOPED_TRACE(entry.path);
        const fs::path path = target / entry.path;
        // Removals were done in the first pass; unchanged paths already hold the right bytes and
        // mode from the old tree.
        if (entry.action == "removed" || entry.action == "unchanged")
            continue;
        if (entry.action == "patched")
        {
            // The result goes to a new sibling file, created exclusively with mode 0600, and is
            // renamed over the old file only after the patch ran, so the old bytes stay the
            // patch's source throughout; its final mode is set below.
            const fs::path made = path.string() + ".patched";
            const int oldFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const int patchFd = ::open((delta / entry.data).c_str(), O_RDONLY | O_CLOEXEC);
            const int outFd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            std::string problem;
            // ApplyPatch is given the three descriptors and the manifest's new size,
            // entry.sizeAfter; the text it leaves in problem is printed if it returns false.
            EXPECT_TRUE(Norvale::Delta::ApplyPatch(oldFd, patchFd, outFd, entry.sizeAfter, problem))
                << problem;
            ::close(oldFd);
            ::close(patchFd);
            ::close(outFd);
            fs::rename(made, path);
        }
        else
        {
            // Anything in the way is cleared first, as create_symlink and a default copy_file fail
            // on an existing path; an existing folder is kept, so opt/demo/etc only gets its new
            // mode 0700 below, while opt/demo/swap, a file in 1.0.0, is removed before its link is
            // made.
            if (fs::is_symlink(path) || (fs::exists(path) && entry.type != "directory"))
                fs::remove(path);
            if (entry.type == "link")
                fs::create_symlink(entry.link, path);
            else if (entry.type == "directory")
                fs::create_directories(path);
            else
                fs::copy_file(delta / entry.data, path);
        }
        // Skipped for links, since fs::permissions follows a link to its target.
        if (entry.type != "link")
            fs::permissions(path, static_cast<fs::perms>(entry.mode));
        // Each file added, replaced or patched must end with the manifest's new SHA-256 and size.
        if (entry.type == "file")
        {
            std::string sha256, problem;
            EXPECT_TRUE(Norvale::FileSha256(path, sha256, problem)) << problem;
            EXPECT_EQ(sha256, entry.sha256After);
            EXPECT_EQ(fs::file_size(path), entry.sizeAfter);
        }
    }
}

class PublishDelta : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Version 1.0.0 and 2.0.0 of a product with a path of every kind of
        // change between them.
        const fs::path a = mWork / "old", b = mWork / "new";
        // 2 << 20 is 2,097,152 bytes; the loop flips 300 bytes from offset 1 << 20, that is
        // 1,048,576, by XOR with 0x21, so the two app versions differ only in that run and a
        // binary patch can stay small.
        const std::string app = testsupport::PatternBytes(2 << 20, 11);
        std::string app2 = app;
        for (std::size_t i = 0; i < 300; ++i)
            app2[(1 << 20) + i] = static_cast<char>(app2[(1 << 20) + i] ^ 0x21);
        const std::string library = testsupport::PatternBytes(100000, 12);
        // Identical in both trees, so these paths are expected as unchanged.
        for (const fs::path& root : {a, b})
        {
            Folder(root, "opt/demo", k755);
            File(root, "opt/demo/lib/same.so", library, k644);
            Link(root, "opt/demo/current", "bin/app");
        }
        // Each pair below sets up one kind of change: bin/app patched, readme replaced by
        // unrelated bytes, old.txt removed, new.txt added, bin/tool changed only in mode, latest
        // pointed elsewhere, gone removed with its file, plugins added, etc changed only in mode
        // and swap turned from a file into a link.
        File(a, "opt/demo/bin/app", app, k755);
        File(b, "opt/demo/bin/app", app2, k755);
        File(a, "opt/demo/share/readme.txt", "the old text\n", k644);
        File(b, "opt/demo/share/readme.txt", testsupport::PatternBytes(5000, 13), k644);
        File(a, "opt/demo/old.txt", "gone in 2.0.0\n", k644);
        File(b, "opt/demo/new.txt", "new in 2.0.0\n", k644);
        File(a, "opt/demo/bin/tool", "#!/bin/sh\n", k644);
        File(b, "opt/demo/bin/tool", "#!/bin/sh\n", k755);
        Link(a, "opt/demo/latest", "bin/app");
        Link(b, "opt/demo/latest", "bin/tool");
        File(a, "opt/demo/gone/file", "in a folder that goes\n", k644);
        Folder(b, "opt/demo/plugins", k750);
        Folder(a, "opt/demo/etc", k755);
        Folder(b, "opt/demo/etc", k700);
        File(a, "opt/demo/swap", "a file that becomes a link\n", k644);
        Link(b, "opt/demo/swap", "bin/app");
        // The new package has the name given in the old signature's file: field, DemoProduct.pkg,
        // while the 1.0.0 tree becomes Old.pkg.
        Package(a, mWork / "Old.pkg");
        Package(b, mWork / "DemoProduct.pkg");
        // The key pair is written into the work folder and signs both the old package here and,
        // through publish's --secret-key, everything publish makes.
        mKeys = MakeMinisignKeyPair(mWork.Path(), "vendor");
        // 1.0.0 as the vendor published it, its version in its signature.
        testsupport::MinisignSign(mKeys, mWork / "Old.pkg", mWork / "Old.pkg.minisig",
                                  "file:DemoProduct.pkg\tsku:DEMO\tversion:1.0.0");
    }

    // The same old package is given twice: bare, it takes the version 1.0.0 from its signature,
    // and as VERSION=PATH it counts as 1.5.0, so two deltas are made from one package.
    ProcessResult PublishWithDeltas()
    {
        return Publish({"--sku", "DEMO", "--version", "2.0.0", "--package",
                        (mWork / "DemoProduct.pkg").string(), "--secret-key", mKeys.secretKey.string(),
                        "--public-key", mKeys.publicKey.string(), "--url",
                        "http://127.0.0.1:8080/downloads/DemoProduct-2.0.0.dmg", "--output",
                        (mWork / "site").string(), "--delta-from", (mWork / "Old.pkg").string(),
                        "--delta-from=1.5.0=" + (mWork / "Old.pkg").string()});
    }

    // Where publish puts the images and their .minisig files, under the --output folder.
    fs::path Downloads() const { return mWork / "site/downloads"; }

    TempDir mWork;
    MinisignKeyPair mKeys;
};

TEST_F(PublishDelta, TheManifestNamesEachChangeAndAppliedToTheOldTreeMakesTheNewOne)
{
    const ProcessResult run = PublishWithDeltas();
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The full image plus one image per --delta-from, each beside its signature.
    EXPECT_EQ(FilesUnder(Downloads()),
              (std::vector<std::string>{
                  "DemoProduct-2.0.0-from-1.0.0.dmg", "DemoProduct-2.0.0-from-1.0.0.dmg.minisig",
                  "DemoProduct-2.0.0-from-1.5.0.dmg", "DemoProduct-2.0.0-from-1.5.0.dmg.minisig",
                  "DemoProduct-2.0.0.dmg", "DemoProduct-2.0.0.dmg.minisig"}));
    const fs::path image = Downloads() / "DemoProduct-2.0.0-from-1.0.0.dmg";
    // Standard output has a line per delta, each starting on a new line with its old version.
    EXPECT_NE(run.out.find("\ndelta from 1.0.0: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" of the full image's "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\ndelta from 1.5.0: "), std::string::npos) << run.out;

    // The image and the package inside it, each signed for the delta from 1.0.0.
    ProcessResult verified = MinisignVerify(mKeys, image, image.string() + ".minisig", true);
    ASSERT_EQ(verified.exitStatus, 0) << verified.err;
    // The delta's trusted comment carries from:1.0.0 after the SKU and new version, which sets it
    // apart from the full image's.
    EXPECT_NE(verified.out.find(
                  "\tfile:DemoProduct-2.0.0-from-1.0.0.dmg\thashed\tsku:DEMO\tversion:2.0.0\tfrom:1.0.0\n"),
              std::string::npos)
        << verified.out;
    // The delta image is a squashfs image; unsquashfs unpacks it into image/ to check it holds
    // only the package and its signature.
    const ProcessResult unsquashed =
        RunProcess({"/usr/bin/unsquashfs", "-no-progress", "-d", (mWork / "image").string(), image.string()});
    ASSERT_EQ(unsquashed.exitStatus, 0) << unsquashed.err;
    EXPECT_EQ(FilesUnder(mWork / "image"),
              (std::vector<std::string>{"DemoProduct.pkg", "DemoProduct.pkg.minisig"}));
    const fs::path package = mWork / "image/DemoProduct.pkg";
    verified = MinisignVerify(mKeys, package, package.string() + ".minisig", true);
    ASSERT_EQ(verified.exitStatus, 0) << verified.err;
    // The inner package's trusted comment also carries its exact size in bytes.
    EXPECT_NE(verified.out.find("\tfile:DemoProduct.pkg\thashed\tsku:DEMO\tversion:2.0.0\tfrom:1.0.0\tsize:" +
                                std::to_string(fs::file_size(package)) + "\n"),
              std::string::npos)
        << verified.out;

    // The manifest first, then the data members, each a regular file.
    const ProcessResult listed =
        RunProcess({"/usr/bin/tar", "--list", "--verbose", "--file", package.string()});
    ASSERT_EQ(listed.exitStatus, 0) << listed.err;
    const std::vector<std::string> lines = testsupport::Lines(listed.out);
    ASSERT_FALSE(lines.empty());
    // Each line of tar --list --verbose starts with the type letter, '-' for a regular file, and
    // ends with the member name: manifest.json at index 0, then data/1, data/2 and so on in order.
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i][0], '-') << lines[i];
        const std::string name =
            i == 0 ? "updater-delta/manifest.json" : "updater-delta/data/" + std::to_string(i);
        EXPECT_EQ(lines[i].substr(lines[i].size() - name.size()), name) << lines[i];
    }
    Unpack(package, mWork / "delta");
    Norvale::Delta::Manifest manifest;
    std::string problem;
    ASSERT_TRUE(Norvale::Delta::ParseManifest(ReadFile(mWork / "delta/updater-delta/manifest.json"), manifest,
                                              problem))
        << problem;
    EXPECT_EQ(manifest.sku, "DEMO");
    EXPECT_EQ(manifest.from, "1.0.0");
    EXPECT_EQ(manifest.to, "2.0.0");
    // One data member per entry with a non-empty data field, plus the manifest.
    EXPECT_EQ(lines.size(), 1 + static_cast<std::size_t>(std::count_if(
                                    manifest.entries.begin(), manifest.entries.end(),
                                    [](const Norvale::Delta::Entry& entry) { return !entry.data.empty(); })));

    // Each path once, with its action, its type and mode in the new version
    // (the old one's when it is removed).
    const std::map<std::string, std::string> expected = {
        {"opt", "unchanged directory 493"},
        {"opt/demo", "unchanged directory 493"},
        {"opt/demo/bin", "unchanged directory 493"},
        {"opt/demo/bin/app", "patched file 493"},
        {"opt/demo/bin/tool", "replaced file 493"},
        {"opt/demo/current", "unchanged link 511"},
        {"opt/demo/etc", "replaced directory 448"},
        {"opt/demo/gone", "removed directory 493"},
        {"opt/demo/gone/file", "removed file 420"},
        {"opt/demo/latest", "replaced link 511"},
        {"opt/demo/lib", "unchanged directory 493"},
        {"opt/demo/lib/same.so", "unchanged file 420"},
        {"opt/demo/new.txt", "added file 420"},
        {"opt/demo/old.txt", "removed file 420"},
        {"opt/demo/plugins", "added directory 488"},
        {"opt/demo/share", "unchanged directory 493"},
        {"opt/demo/share/readme.txt", "replaced file 420"},
        {"opt/demo/swap", "replaced link 511"},
    };
    // Each entry becomes "action type mode", e.g. opt/demo/etc gives "replaced directory 448"
    // since its mode went from 0755 to 0700; comparing the maps fails on any path missing from or
    // absent in the list.
    std::map<std::string, std::string> actions;
    std::map<std::string, Norvale::Delta::Entry> entries;
    for (const Norvale::Delta::Entry& entry : manifest.entries)
    {
        actions[entry.path] = entry.action + " " + entry.type + " " + std::to_string(entry.mode);
        entries[entry.path] = entry;
    }
    EXPECT_EQ(actions, expected);
    // The patch for bin/app, whose two versions differ in 300 of 2 MiB, must stay under 64 << 10 =
    // 65,536 bytes.
    EXPECT_LT(fs::file_size(mWork / "delta" / entries["opt/demo/bin/app"].data), 64u << 10);
    EXPECT_EQ(entries["opt/demo/latest"].link, "bin/tool");
    // Only the mode of bin/tool changed, yet it is replaced with its bytes sent as data.
    EXPECT_EQ(entries["opt/demo/bin/tool"].data.empty(), false);
    std::string sha256;
    ASSERT_TRUE(Norvale::FileSha256(mWork / "old/opt/demo/swap", sha256, problem)) << problem;
    // For a path that was a file in 1.0.0, sha256Before is the hash of the old file, both for one
    // replaced by a link and for one removed.
    EXPECT_EQ(entries["opt/demo/swap"].sha256Before, sha256);
    ASSERT_TRUE(Norvale::FileSha256(mWork / "old/opt/demo/old.txt", sha256, problem)) << problem;
    EXPECT_EQ(entries["opt/demo/old.txt"].sha256Before, sha256);

    // Applied to 1.0.0 as its package unpacks, it gives 2.0.0 as its package
    // unpacks.
    Unpack(mWork / "Old.pkg", mWork / "applied");
    Unpack(mWork / "DemoProduct.pkg", mWork / "expected");
    ApplyManifest(manifest, mWork / "delta", mWork / "applied");
    EXPECT_EQ(Contents(mWork / "applied"), Contents(mWork / "expected"));

    // The reply lists both deltas, each with its URL, size, MD5 and signature.
    boost::property_tree::ptree reply;
    boost::property_tree::read_json((mWork / "site" / kLatest).string(), reply);
    // The reply's first resource is taken as the product; its deltas array holds one object per
    // delta.
    const boost::property_tree::ptree& product = reply.get_child("resources").front().second;
    std::vector<std::string> froms;
    for (const auto& item : product.get_child("deltas"))
    {
        const std::string from = item.second.get<std::string>("from");
        froms.push_back(from);
        const fs::path file = Downloads() / ("DemoProduct-2.0.0-from-" + from + ".dmg");
        EXPECT_EQ(item.second.get<std::string>("permalink"),
                  "http://127.0.0.1:8080/downloads/DemoProduct-2.0.0-from-" + from + ".dmg");
        EXPECT_EQ(item.second.get<std::string>("size"), std::to_string(fs::file_size(file)));
        // checksum must be the image's MD5 and signature the whole text of its .minisig file.
        EXPECT_EQ(item.second.get<std::string>("checksum"), Md5Sum(file));
        EXPECT_EQ(item.second.get<std::string>("signature"), ReadFile(file.string() + ".minisig"));
    }
    EXPECT_EQ(froms, (std::vector<std::string>{"1.0.0", "1.5.0"}));
    const std::string text = ReadFile(mWork / "site" / kLatest);
    EXPECT_LT(text.find("\"signature\": "), text.find("\"deltas\": ["));
    const ProcessResult replyVerified = MinisignVerify(
        mKeys, mWork / "site" / kLatest, (mWork / "site" / kLatest).string() + ".minisig", true);
    // The reply, now listing deltas, must still verify against its own signature.
    EXPECT_EQ(replyVerified.exitStatus, 0) << replyVerified.err;
}

// A published delta damaged by `damage`, then checked by publish verify.
struct DeltaDamage
{
    const char* what;
    // Called with the downloads folder after publishing and before verify runs.
    std::function<void(const fs::path& downloads)> damage;
    std::string message; // part of the line on standard error; empty: the tree holds
};

void PrintTo(const DeltaDamage& damage, std::ostream* out)
{
    *out << damage.what;
}

// Reuses PublishDelta's trees and keys, so each case publishes the same release and only the
// damage differs.
class PublishDeltaVerify : public PublishDelta, public ::testing::WithParamInterface<DeltaDamage>
{
};

TEST_P(PublishDeltaVerify, CatchesATamperedDelta)
{
    const ProcessResult run = PublishWithDeltas();
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    GetParam().damage(Downloads());
    const ProcessResult verified =
        Publish({"verify", (mWork / "site").string(), "--public-key", mKeys.publicKey.string()});
    // Intact case: verify must pass and its summary must list both deltas and the signing key's
    // ID.
    if (GetParam().message.empty())
    {
        EXPECT_EQ(verified.exitStatus, 0) << verified.err;
        EXPECT_NE(verified.out.find("), deltas from 1.0.0, 1.5.0, signed by " + mKeys.keyId),
                  std::string::npos)
            << verified.out;
        return;
    }
    // A damaged tree gives status 1 and a standard error line with the SKU first, e.g. "DEMO: the
    // delta from "1.0.0" is missing (".
    EXPECT_EQ(verified.exitStatus, 1) << verified.out;
    EXPECT_NE(verified.err.find("DEMO: " + GetParam().message), std::string::npos) << verified.err;
}

// Reads a whole before writing it, so the two files exchange contents.
void Swap(const fs::path& a, const fs::path& b)
{
    const std::string bytes = ReadFile(a);
    WriteFile(a, ReadFile(b));
    WriteFile(b, bytes);
}

// The ImagesSwapped message stops after "the reply gives the ", so a size or a checksum mismatch
// both satisfy it; SignatureOfTheFullImage leaves a signature of another file in place, found by
// comparing it with the reply.
INSTANTIATE_TEST_SUITE_P(
    Trees, PublishDeltaVerify,
    ::testing::Values(
        DeltaDamage{"Intact", [](const fs::path&) {}, ""},
        DeltaDamage{"ImageGrown",
                    [](const fs::path& d)
                    {
                        // One extra byte makes the file's size differ from the size in the reply.
                        const fs::path image = d / "DemoProduct-2.0.0-from-1.0.0.dmg";
                        WriteFile(image, ReadFile(image) + "x");
                    },
                    "the delta from \"1.0.0\": the reply gives the size \""},
        DeltaDamage{"ImagesSwapped",
                    [](const fs::path& d)
                    { Swap(d / "DemoProduct-2.0.0-from-1.0.0.dmg", d / "DemoProduct-2.0.0-from-1.5.0.dmg"); },
                    "the delta from \"1.0.0\": the reply gives the "},
        DeltaDamage{"ImageMissing",
                    [](const fs::path& d) { fs::remove(d / "DemoProduct-2.0.0-from-1.0.0.dmg"); },
                    "the delta from \"1.0.0\" is missing ("},
        DeltaDamage{"SignatureOfTheFullImage",
                    [](const fs::path& d)
                    {
                        // Overwrites the delta's signature with the full image's, whose text
                        // differs from the one the reply lists.
                        fs::copy_file(d / "DemoProduct-2.0.0.dmg.minisig",
                                      d / "DemoProduct-2.0.0-from-1.0.0.dmg.minisig",
                                      fs::copy_options::overwrite_existing);
                    },
                    "the delta from \"1.0.0\"'s signature: the reply's \"signature\" is not the one in"}),
    [](const ::testing::TestParamInfo<DeltaDamage>& info) { return std::string(info.param.what); });

} // namespace
