// The privileged helper and delta packages: a delta from 1.0 to 2.0 installed
// by the real root helper for a real unprivileged user leaves the target and
// the record exactly as a full install of 2.0 does, and every delta that does
// not apply, or may not be installed, is refused with the target and the
// record left as they were. The deltas are made here with the delta library
// and tar, and signed with the test key as a vendor signs them.

#include "basictools/FileSha256.h"
#include "basictools/InstalledState.h"
#include "basictools/delta/DeltaManifest.h"
#include "basictools/delta/ZstdPatch.h"
#include "tests/helper/HelperTestFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace helpertest;
namespace Delta = Norvale::Delta;

namespace
{

std::string Sha256(const fs::path& file)
{
    std::string hex;
    std::string problem;
    EXPECT_TRUE(Norvale::FileSha256(file, hex, problem)) << problem;
    return hex;
}

unsigned ModeOf(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return static_cast<unsigned>(info.st_mode & 07777);
}

// Every path under `root` (relative to it): its type, mode and content (its
// SHA-256, or a link's text), for comparing two trees byte for byte.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::path path = it->path();
        const std::string relative = path.string().substr(root.string().size() + 1);
        const fs::file_status status = fs::symlink_status(path);
        std::string what = std::to_string(ModeOf(path)) + " ";
        if (fs::is_symlink(status))
            what = "link -> " + fs::read_symlink(path).string();
        else if (fs::is_directory(status))
            what += "directory";
        else
            what += "file " + Sha256(path);
        tree[relative] = what;
    }
    return tree;
}

// A record as a text, each path sorted, without the time it was written.
std::string Describe(const Norvale::InstalledState::Record& record)
{
    std::vector<std::string> paths;
    for (const auto& placed : record.paths)
        paths.push_back(placed.path + " " + placed.type + " " + std::to_string(placed.mode) + " " +
                        std::to_string(placed.size) + " " + placed.sha256);
    std::sort(paths.begin(), paths.end());
    std::string text = record.sku + " " + record.version + " " + record.keyId + "\n";
    for (const std::string& path : paths)
        text += path + "\n";
    return text;
}

// A delta as publish makes it, before it is packed: the manifest and the
// data members' files, which a case may change.
struct DeltaParts
{
    Delta::Manifest manifest;
    std::map<std::string, fs::path> data; // member name -> file
    // The members in the package's order; the manifest first.
    std::vector<std::string> order;
};

// Every path of the tree `stage` (its "opt" folder), relative to the stage.
std::map<std::string, fs::path> PathsOf(const fs::path& stage)
{
    std::map<std::string, fs::path> paths;
    paths["opt"] = stage / "opt";
    for (fs::recursive_directory_iterator it(stage / "opt"), end; it != end; ++it)
        paths[it->path().string().substr(stage.string().size() + 1)] = it->path();
    return paths;
}

class DeltaInstallTest : public AsAnotherUserTest
{
protected:
    void SetUp() override
    {
        AsAnotherUserTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // 1.0, and 2.0 which patches the program in place, leaves the
        // library as it is, replaces a text and a link, changes a mode,
        // removes a file and a folder's file, and adds a file and a folder.
        const fs::path one = mDir / "stage-1.0";
        const std::string program = PatternBytes(1 << 20, 7);
        Put(one, "opt/demo/bin/app", program, 0755);
        Put(one, "opt/demo/lib/a.so", PatternBytes(64 << 10, 8), 0644);
        Put(one, "opt/demo/share/notes.txt", "notes of 1.0", 0644);
        Put(one, "opt/demo/share/old.txt", "dropped in 2.0", 0644);
        Put(one, "opt/demo/share/conf", "same bytes", 0644);
        Put(one, "opt/demo/gone/x", "a folder's file, dropped", 0644);
        Link(one, "opt/demo/bin/run", "app");
        Link(one, "opt/demo/bin/help", "../share/notes.txt");

        const fs::path two = mDir / "stage-2.0";
        std::string patched = program;
        for (std::size_t at = 1000; at < patched.size(); at += 200 << 10)
            patched.replace(at, 5, "2.0.0");
        Put(two, "opt/demo/bin/app", patched, 0755);
        Put(two, "opt/demo/lib/a.so", PatternBytes(64 << 10, 8), 0644);
        Put(two, "opt/demo/share/notes.txt", "the notes of 2.0, all new", 0644);
        Put(two, "opt/demo/share/conf", "same bytes", 0600);
        Put(two, "opt/demo/share/new.txt", "new in 2.0", 0644);
        Put(two, "opt/demo/plugins/p.so", PatternBytes(4096, 9), 0644);
        Link(two, "opt/demo/bin/run", "app");
        Link(two, "opt/demo/bin/help", "../share/new.txt");
        fs::permissions(two / "opt" / "demo" / "plugins", fs::perms(0750));

        mStageOne = one;
        mStageTwo = two;
        mFullOne = PackageRelease(one, "1.0");
        mHelper = Start(Standin("installer").string(), {kNobody});
    }

    // A file of the stage with its content and mode, its folders 0755.
    static void Put(const fs::path& stage, const std::string& path, const std::string& content, unsigned mode)
    {
        const fs::path file = stage / path;
        fs::create_directories(file.parent_path());
        for (fs::path folder = file.parent_path(); folder != stage; folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
        WriteFile(file, content);
        fs::permissions(file, fs::perms(mode));
    }

    static void Link(const fs::path& stage, const std::string& path, const std::string& target)
    {
        fs::create_directories((stage / path).parent_path());
        fs::create_symlink(target, stage / path);
    }

    // The delta from the stage `from` to `to`, as publish makes it: each path
    // unchanged, added, replaced, patched (a regular file in both, when the
    // patch is smaller) or removed.
    DeltaParts MakeDelta(const fs::path& from, const fs::path& to, const std::string& fromVersion,
                         const std::string& toVersion)
    {
        DeltaParts parts;
        parts.manifest.sku = kSku;
        parts.manifest.from = fromVersion;
        parts.manifest.to = toVersion;
        parts.order.push_back(Delta::kManifestMember);
        const fs::path data = mDir / ("delta-data-" + toVersion + "-" + std::to_string(++mDeltas));
        fs::create_directories(data);
        const std::map<std::string, fs::path> olds = PathsOf(from);
        const std::map<std::string, fs::path> news = PathsOf(to);
        const auto typeOf = [](const fs::path& path)
        {
            const fs::file_status status = fs::symlink_status(path);
            return fs::is_symlink(status) ? "link" : fs::is_directory(status) ? "directory" : "file";
        };
        const auto carry = [&](Delta::Entry& entry, const fs::path& file)
        {
            entry.data = Delta::kDataPrefix + std::to_string(parts.data.size() + 1);
            parts.data[entry.data] = file;
            parts.order.push_back(entry.data);
        };
        std::set<std::string> all;
        for (const auto& path : olds)
            all.insert(path.first);
        for (const auto& path : news)
            all.insert(path.first);
        for (const std::string& path : all)
        {
            Delta::Entry entry;
            entry.path = path;
            const auto old = olds.find(path);
            const auto now = news.find(path);
            const fs::path& described = now != news.end() ? now->second : old->second;
            entry.type = typeOf(described);
            entry.mode = entry.type == "link" ? 0777 : ModeOf(described);
            if (entry.type == "link")
                entry.link = fs::read_symlink(described).string();
            if (old != olds.end() && typeOf(old->second) == std::string("file"))
                entry.sha256Before = Sha256(old->second);
            if (now != news.end() && entry.type == "file")
            {
                entry.sha256After = Sha256(now->second);
                entry.sizeAfter = fs::file_size(now->second);
            }
            if (now == news.end())
            {
                entry.action = "removed";
                entry.sha256After.clear();
            }
            else if (old == olds.end())
            {
                entry.action = "added";
                if (entry.type == "file")
                    carry(entry, now->second);
            }
            else if (typeOf(old->second) != entry.type || ModeOf(old->second) != ModeOf(now->second) ||
                     entry.type == "link")
            {
                entry.action =
                    entry.type == "link" && fs::read_symlink(old->second) == fs::read_symlink(now->second)
                        ? "unchanged"
                        : "replaced";
                if (entry.action == "replaced" && entry.type == "file")
                    carry(entry, now->second);
            }
            else if (entry.type == "directory" || entry.sha256Before == entry.sha256After)
                entry.action = "unchanged";
            else
            {
                const fs::path patch = data / ("patch-" + std::to_string(parts.data.size() + 1));
                std::string problem;
                EXPECT_TRUE(Delta::MakePatch(old->second, now->second, patch, problem)) << problem;
                const bool smaller = fs::file_size(patch) < entry.sizeAfter;
                entry.action = smaller ? "patched" : "replaced";
                carry(entry, smaller ? patch : now->second);
            }
            parts.manifest.entries.push_back(entry);
        }
        return parts;
    }

    // The delta package Product-TO.pkg under the mount base: `parts` packed
    // in their order, with `manifestText` as the manifest when it is given,
    // and signed for TO from `signedFrom` (the manifest's from when empty).
    fs::path Pack(const DeltaParts& parts, const std::string& manifestText = "",
                  const std::string& signedFrom = "", const std::function<void(const fs::path&)>& change = {})
    {
        const fs::path folder = mDir / ("delta-pack-" + std::to_string(++mDeltas));
        fs::create_directories(folder / "updater-delta" / "data");
        WriteFile(folder / Delta::kManifestMember,
                  manifestText.empty() ? Delta::WriteManifest(parts.manifest) : manifestText);
        for (const auto& data : parts.data)
            fs::copy_file(data.second, folder / data.first, fs::copy_options::overwrite_existing);
        if (change)
            change(folder);
        const fs::path package = mBase / "updatemanager" / ("Product-" + parts.manifest.to + ".pkg");
        fs::remove(package);
        std::vector<std::string> arguments = {"--create",  "--file", package.string(), "--owner=0",
                                              "--group=0", "-C",     folder.string()};
        arguments.insert(arguments.end(), parts.order.begin(), parts.order.end());
        EXPECT_EQ("", RunTar(arguments));
        MinisignSign(mKeys, package, SignatureOf(package),
                     "timestamp:1700000000\tfile:" + package.filename().string() + "\thashed\tsku:" + kSku +
                         "\tversion:" + parts.manifest.to +
                         "\tfrom:" + (signedFrom.empty() ? parts.manifest.from : signedFrom));
        return package;
    }

    // 1.0 installed from its full package, as it was first installed (or
    // repaired to that).
    void InstallOne() { ASSERT_EQ(InstallAsNobody(mFullOne), "ok") << ReadFile(mLog); }

    Norvale::InstalledState::Record Recorded()
    {
        Norvale::InstalledState::Record record;
        std::string problem;
        Norvale::InstalledState::Read(mState, kSku, record, problem);
        EXPECT_EQ(problem, "");
        return record;
    }

    // The tree and the record (Describe) that 1.0 and then 2.0, both
    // installed whole, leave; then nothing installed.
    void InstallTwoInFull(std::map<std::string, std::string>& tree, std::string& record)
    {
        Uninstall();
        InstallOne();
        ASSERT_EQ(InstallAsNobody(PackageRelease(mStageTwo, "2.0")), "ok") << ReadFile(mLog);
        tree = Snapshot(mTarget);
        record = Describe(Recorded());
        ASSERT_EQ(tree.count("opt/demo/share/new.txt"), 1u);
        ASSERT_EQ(tree.count("opt/demo/share/old.txt"), 0u);
        Uninstall();
    }

    // The target emptied and the record gone: nothing installed.
    void Uninstall()
    {
        for (fs::directory_iterator it(mTarget), end; it != end; ++it)
            fs::remove_all(it->path());
        fs::remove(mState / (kSku + ".json"));
    }

    fs::path mStageOne;
    fs::path mStageTwo;
    fs::path mFullOne;
    int mDeltas = 0;
    std::unique_ptr<ChildProcess> mHelper;
};

} // namespace

// The delta installs, and the target and the record are those a full install
// of 2.0 leaves, to the byte; the file the delta leaves unchanged is not
// written again.
TEST_F(DeltaInstallTest, InstallsTheSameTreeAndRecordAsAFullInstall)
{
    std::map<std::string, std::string> full;
    std::string fullRecord;
    InstallTwoInFull(full, fullRecord);
    InstallOne();
    ASSERT_NE(Snapshot(mTarget), full);
    const fs::path unchanged = mTarget / "opt" / "demo" / "lib" / "a.so";
    struct stat before
    {
    };
    ASSERT_EQ(stat(unchanged.c_str(), &before), 0);
    const DeltaParts delta = MakeDelta(mStageOne, mStageTwo, "1.0", "2.0");
    const auto patched = std::find_if(delta.manifest.entries.begin(), delta.manifest.entries.end(),
                                      [](const Delta::Entry& entry) { return entry.action == "patched"; });
    ASSERT_NE(patched, delta.manifest.entries.end());
    EXPECT_EQ(patched->path, "opt/demo/bin/app");
    const fs::path package = Pack(delta);
    EXPECT_LT(fs::file_size(package), 200u << 10);

    EXPECT_EQ(InstallAsNobody(package), "ok") << ReadFile(mLog);
    EXPECT_EQ(Snapshot(mTarget), full);
    EXPECT_EQ(Describe(Recorded()), fullRecord);
    struct stat after
    {
    };
    ASSERT_EQ(stat(unchanged.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(Logged("Recorded " + kSku + " 2.0 in " + mState.string())) << ReadFile(mLog);
    EXPECT_TRUE(fs::is_empty(mWork));
}

// An installed file that its user may write (an administrator made it 0666),
// cut short by that user while the helper patches it: the helper patches a
// copy of its own, installs 2.0 as a full install does and goes on serving.
// The moment is not left to chance: the work folder is a file system of its
// own whose reads the test holds with fanotify, and the user cuts the file
// while the helper's first read of the patch is held, when the old bytes are
// about to be used.
TEST_F(DeltaInstallTest, AnInstalledFileCutShortWhileItIsPatchedLeavesTheHelperServing)
{
    std::map<std::string, std::string> full;
    std::string fullRecord;
    InstallTwoInFull(full, fullRecord);
    const DeltaParts delta = MakeDelta(mStageOne, mStageTwo, "1.0", "2.0");
    const auto patched = std::find_if(delta.manifest.entries.begin(), delta.manifest.entries.end(),
                                      [](const Delta::Entry& entry) { return entry.action == "patched"; });
    ASSERT_NE(patched, delta.manifest.entries.end());
    const fs::path package = Pack(delta);

    EXPECT_EQ(mHelper->Stop(), 0);
    MountGuard guard(mDir.Path());
    ASSERT_EQ(mount("tmpfs", mWork.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=256m"), 0)
        << std::strerror(errno);
    mHelper = Start(Standin("installer").string(), {kNobody});
    InstallOne();
    const fs::path installed = mTarget / patched->path;
    fs::permissions(installed, fs::perms(0666));
    // From here on, every read in the work folder waits for the test's answer.
    const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (watch < 0 ||
        fanotify_mark(watch, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_ACCESS_PERM, AT_FDCWD, mWork.c_str()) != 0)
    {
        const int error = errno;
        if (watch >= 0)
            close(watch);
        SKIP_FOR_WANT_OF() << "needs fanotify's permission events: " << std::strerror(error);
    }

    // The user's own process cuts the file; its exit status, -1 until then.
    const auto cutAsNobody = [&]
    {
        const pid_t child = fork();
        if (child == 0)
        {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(2);
            _exit(truncate(installed.c_str(), 0) == 0 ? 0 : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                                     : 3;
    };
    int cut = -1;
    std::atomic<bool> answered{false};
    std::string reply;
    std::thread asking(
        [&]
        {
            reply = InstallAsNobody(package);
            answered = true;
        });
    const std::string patch = "/" + patched->data;
    const Clock::time_point start = Clock::now();
    while (!answered && Clock::now() - start < std::chrono::minutes(3))
    {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t left = read(watch, buffer, sizeof buffer);
        for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
             FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left))
        {
            if (event->fd < 0)
                continue;
            boost::system::error_code error;
            const std::string path =
                fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), error).string();
            if (cut < 0 && path.size() > patch.size() &&
                path.compare(path.size() - patch.size(), patch.size(), patch) == 0)
                cut = cutAsNobody();
            const fanotify_response allow{event->fd, FAN_ALLOW};
            EXPECT_EQ(write(watch, &allow, sizeof allow), ssize_t(sizeof allow));
            close(event->fd);
        }
    }
    close(watch);
    asking.join();

    EXPECT_EQ(cut, 0) << "the user could not cut the file while the patch was read";
    EXPECT_EQ(reply, "ok") << ReadFile(mLog);
    EXPECT_TRUE(mHelper->Running()) << "the helper ended with signal " << mHelper->Signal();
    EXPECT_EQ(Snapshot(mTarget), full);
    EXPECT_EQ(Describe(Recorded()), fullRecord);
    EXPECT_TRUE(fs::is_empty(mWork));
}

// A folder of a delta costs room as a file does, though its manifest entry is
// a line: with the package limit at 2 MiB, the delta of 1.0 to 2.0 installs
// (its partial package holds a 1 MiB file), and the same delta with 4,000
// more folders (a package of less than 1 MiB, with 2 MiB of tar headers more
// in its partial package) is refused before
// a folder is made, with the target, the record and the work folder as they
// were.
TEST_F(DeltaInstallTest, FoldersCountAgainstThePackageLimitAsFilesDo)
{
    EXPECT_EQ(mHelper->Stop(), 0);
    mHelper = Start(Standin("installer").string(), {kNobody}, {"--max-package-size", "2M"});
    struct Case
    {
        const char* name;
        int folders; // added beneath opt/demo/many
        std::string reply;
    };
    const Case cases[] = {
        {"the delta as it is", 0, "ok"},
        {"with 4,000 more folders", 4000,
         "refused: the files that the delta package PKG makes are larger than the limit of 2097152 bytes "
         "(--max-package-size)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Uninstall();
        InstallOne();
        DeltaParts parts = MakeDelta(mStageOne, mStageTwo, "1.0", "2.0");
        for (int count = 0; count <= c.folders && c.folders > 0; ++count)
        {
            Delta::Entry folder;
            folder.path = "opt/demo/many" + (count == 0 ? std::string() : "/" + std::to_string(count));
            folder.action = "added";
            folder.type = "directory";
            folder.mode = 0755;
            parts.manifest.entries.push_back(folder);
        }
        const fs::path package = Pack(parts);
        EXPECT_LT(fs::file_size(package), 1u << 20);
        const std::map<std::string, std::string> target = Snapshot(mTarget);
        const std::string record = Describe(Recorded());
        std::string expected = c.reply;
        const std::size_t at = expected.find("PKG");
        if (at != std::string::npos)
            expected.replace(at, 3, package.string());
        EXPECT_EQ(InstallAsNobody(package), expected) << ReadFile(mLog);
        if (c.folders > 0)
        {
            EXPECT_EQ(Snapshot(mTarget), target);
            EXPECT_EQ(Describe(Recorded()), record);
        }
        EXPECT_TRUE(fs::is_empty(mWork));
    }
}

// Each delta that does not apply to what is installed is refused as not
// applicable, with what differs named, for the updater to fall back to the
// full release; each that may not be installed at all is refused as any bad
// package is. Either way nothing changes: not the target, not the record.
TEST_F(DeltaInstallTest, RefusesWhatDoesNotApplyOrMayNotBeInstalled)
{
    const fs::path product = mTarget / "opt" / "demo";
    const auto entry = [](DeltaParts& parts, const std::string& path) -> Delta::Entry&
    {
        for (Delta::Entry& entry : parts.manifest.entries)
            if (entry.path == path)
                return entry;
        ADD_FAILURE() << path << " is not in the delta";
        return parts.manifest.entries.front();
    };
    const auto delta = [&] { return MakeDelta(mStageOne, mStageTwo, "1.0", "2.0"); };
    // The delta with the member of `path`'s data replaced by `bytes`.
    const auto withData = [&](const std::string& path, const std::string& bytes)
    {
        DeltaParts parts = delta();
        const fs::path file = mDir / ("data-" + std::to_string(++mDeltas));
        WriteFile(file, bytes);
        parts.data[entry(parts, path).data] = file;
        return Pack(parts);
    };
    // The delta with one more entry.
    const auto withEntry = [&](const Delta::Entry& added)
    {
        DeltaParts parts = delta();
        parts.manifest.entries.push_back(added);
        return Pack(parts);
    };
    const auto link = [](const std::string& path, const std::string& target)
    {
        Delta::Entry entry;
        entry.path = path;
        entry.action = "added";
        entry.type = "link";
        entry.mode = 0777;
        entry.link = target;
        return entry;
    };

    struct Case
    {
        const char* name;
        std::function<fs::path()> make; // changes the target if it must; the package
        std::string reply;              // "PKG" for the package's path
        bool exact;                     // else the reply's start
    };
    const std::string notApplicable = "refused: not applicable: ";
    const std::string manifestOf = "refused: the manifest of the delta package PKG ";
    const Case cases[] = {
        {"a file changed since it was installed",
         [&]
         {
             WriteFile(product / "lib" / "a.so", "changed here");
             return Pack(delta());
         },
         notApplicable + "opt/demo/lib/a.so changed since it was installed", true},
        {"a removed file changed since it was installed",
         [&]
         {
             WriteFile(product / "share" / "old.txt", "kept by its user");
             return Pack(delta());
         },
         notApplicable + "opt/demo/share/old.txt changed since it was installed", true},
        {"an unchanged file's mode changed",
         [&]
         {
             fs::permissions(product / "lib" / "a.so", fs::perms(0600));
             return Pack(delta());
         },
         notApplicable + "opt/demo/lib/a.so changed since it was installed", true},
        {"a patched file is a link now",
         [&]
         {
             fs::remove(product / "bin" / "app");
             fs::create_symlink("../lib/a.so", product / "bin" / "app");
             return Pack(delta());
         },
         notApplicable + "opt/demo/bin/app changed since it was installed", true},
        {"a removed link that is not on record",
         [&]
         {
             fs::create_symlink("app", product / "bin" / "other");
             Delta::Entry removed = link("opt/demo/bin/other", "app");
             removed.action = "removed";
             return withEntry(removed);
         },
         notApplicable + "opt/demo/bin/other is not the link the delta was made from", true},
        {"a delta made from another build of 1.0",
         [&]
         {
             DeltaParts parts = delta();
             entry(parts, "opt/demo/lib/a.so").sha256Before = std::string(64, 'a');
             entry(parts, "opt/demo/lib/a.so").sha256After = std::string(64, 'a');
             return Pack(parts);
         },
         notApplicable + "opt/demo/lib/a.so is not the file the delta was made from", true},
        {"a delta that does not know a file 1.0 placed",
         [&]
         {
             DeltaParts parts = delta();
             auto& entries = parts.manifest.entries;
             entries.erase(std::remove_if(entries.begin(), entries.end(),
                                          [](const Delta::Entry& e)
                                          { return e.path == "opt/demo/lib/a.so"; }),
                           entries.end());
             return Pack(parts);
         },
         notApplicable + "opt/demo/lib/a.so, which " + kSku + " 1.0 placed, is not in the delta", true},
        {"a delta for another version", [&] { return Pack(MakeDelta(mStageOne, mStageTwo, "1.5", "2.0")); },
         notApplicable + "the delta applies to 1.5 and 1.0 is installed", true},
        {"nothing on record",
         [&]
         {
             fs::remove(mState / (kSku + ".json"));
             return Pack(delta());
         },
         notApplicable + "no version of " + kSku + " is on record", true},
        {"a patch whose result does not match",
         [&]
         {
             DeltaParts parts = delta();
             const fs::path wrong = mDir / "wrong-app";
             const fs::path patch = mDir / "wrong-patch";
             WriteFile(wrong, ReadFile(mStageTwo / "opt" / "demo" / "bin" / "app").replace(5000, 3, "bad"));
             std::string problem;
             EXPECT_TRUE(Delta::MakePatch(mStageOne / "opt" / "demo" / "bin" / "app", wrong, patch, problem))
                 << problem;
             parts.data[entry(parts, "opt/demo/bin/app").data] = patch;
             return Pack(parts);
         },
         "refused: the delta's result for opt/demo/bin/app does not match its checksum", true},
        {"a whole file that does not match",
         [&] { return withData("opt/demo/share/notes.txt", "the notes of 2.0, all bad"); },
         "refused: the delta's result for opt/demo/share/notes.txt does not match its checksum", true},
        {"a patch that makes more than a package may hold",
         [&]
         {
             DeltaParts parts = delta();
             entry(parts, "opt/demo/bin/app").sizeAfter = 1ull << 50;
             return Pack(parts);
         },
         "refused: the files that the delta package PKG makes are larger than the limit of 4294967296 bytes "
         "(--max-package-size)",
         true},
        {"a patch that is not one", [&] { return withData("opt/demo/bin/app", PatternBytes(3000, 5)); },
         "refused: the delta's patch for opt/demo/bin/app cannot be applied: ", false},
        {"a tampered manifest",
         [&]
         {
             DeltaParts parts = delta();
             const fs::path package = Pack(parts);
             const std::string signature = ReadFile(SignatureOf(package));
             entry(parts, "opt/demo/lib/a.so").sha256Before = std::string(64, 'b');
             Pack(parts);
             WriteFile(SignatureOf(package), signature);
             return package;
         },
         "refused: the package PKG has a bad signature", false},
        {"signed as a delta from another version than its manifest", [&] { return Pack(delta(), "", "1.5"); },
         manifestOf + "is for " + kSku + " 1.0 to 2.0, its signature for " + kSku + " 1.5 to 2.0", true},
        {"a member that is not a data file",
         [&]
         {
             DeltaParts parts = delta();
             parts.order.push_back("updater-delta/extra");
             return Pack(parts, "", "",
                         [](const fs::path& folder) { WriteFile(folder / "updater-delta" / "extra", "x"); });
         },
         "refused: the delta package PKG holds \"updater-delta/extra\", which is not a data file "
         "(updater-delta/data/N)",
         true},
        {"a misnamed data member",
         [&]
         {
             DeltaParts parts = delta();
             std::replace(parts.order.begin(), parts.order.end(), std::string("updater-delta/data/1"),
                          std::string("updater-delta/data/01"));
             return Pack(parts, "", "",
                         [](const fs::path& folder) {
                             fs::rename(folder / "updater-delta" / "data" / "1",
                                        folder / "updater-delta" / "data" / "01");
                         });
         },
         "refused: the delta package PKG holds \"updater-delta/data/01\", which is not a data file "
         "(updater-delta/data/N)",
         true},
        {"a data member the manifest does not name",
         [&]
         {
             DeltaParts parts = delta();
             parts.order.push_back("updater-delta/data/99");
             return Pack(parts, "", "",
                         [](const fs::path& folder)
                         { WriteFile(folder / "updater-delta" / "data" / "99", "x"); });
         },
         "refused: the delta package PKG holds updater-delta/data/99, which its manifest does not name",
         true},
        {"the manifest not first",
         [&]
         {
             DeltaParts parts = delta();
             std::swap(parts.order[0], parts.order[1]);
             return Pack(parts);
         },
         "refused: the delta package PKG does not begin with its manifest updater-delta/manifest.json", true},
        {"a full package signed as a delta",
         [&]
         {
             const fs::path package = PackageRelease(mStageTwo, "2.0");
             MinisignSign(mKeys, package, SignatureOf(package),
                          "timestamp:1700000000\tfile:Product-2.0.pkg\thashed\tsku:" + kSku +
                              "\tversion:2.0\tfrom:1.0");
             return package;
         },
         "refused: the delta package PKG does not begin with its manifest updater-delta/manifest.json", true},
        {"a path that climbs out",
         [&]
         {
             Delta::Entry climbing = link("opt/../../etc/evil", "x");
             return withEntry(climbing);
         },
         manifestOf + "is not valid: ", false},
        {"a link that leads out of the target",
         [&] { return withEntry(link("opt/demo/bin/evil", "../../../../etc")); },
         manifestOf +
             "describes a version that may not be installed: link \"opt/demo/bin/evil\" points out of "
             "the target (\"../../../../etc\")",
         true},
        {"a file behind a link of the new version",
         [&]
         {
             DeltaParts parts = delta();
             entry(parts, "opt/demo/plugins").type = "link";
             entry(parts, "opt/demo/plugins").mode = 0777;
             entry(parts, "opt/demo/plugins").link = "share";
             return Pack(parts);
         },
         manifestOf + "describes a version that may not be installed: member \"opt/demo/plugins/p.so\" lies "
                      "behind a link of the package",
         true},
        {"a file beneath a file of the new version",
         [&]
         {
             Delta::Entry beneath;
             beneath.path = "opt/demo/lib/a.so/x";
             beneath.action = "added";
             beneath.type = "directory";
             beneath.mode = 0755;
             return withEntry(beneath);
         },
         manifestOf + "names opt/demo/lib/a.so/x, beneath the file opt/demo/lib/a.so", true},
        {"a setuid file",
         [&]
         {
             DeltaParts parts = delta();
             entry(parts, "opt/demo/bin/app").mode = 04755;
             return Pack(parts);
         },
         manifestOf + "describes a version that may not be installed: \"opt/demo/bin/app\" is setuid "
                      "(-rwsr-xr-x), which this installer takes only when started with --allow-setuid",
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Uninstall();
        InstallOne();
        const fs::path package = c.make();
        const std::map<std::string, std::string> target = Snapshot(mTarget);
        const std::string record = ReadFile(mState / (kSku + ".json"));
        std::string expected = c.reply;
        const std::size_t at = expected.find("PKG");
        if (at != std::string::npos)
            expected.replace(at, 3, package.string());
        const std::string reply = InstallAsNobody(package);
        if (c.exact)
            EXPECT_EQ(reply, expected) << ReadFile(mLog);
        else
            EXPECT_EQ(reply.substr(0, expected.size()), expected) << reply << "\n" << ReadFile(mLog);
        EXPECT_EQ(Snapshot(mTarget), target);
        EXPECT_EQ(ReadFile(mState / (kSku + ".json")), record);
        EXPECT_TRUE(fs::is_empty(mWork));
    }
}

// A delta install cut short (the helper and its installer killed, as by a
// power loss) is finished or undone from the journal when the helper starts
// again, as a full install is: after the commit the target and the record
// are those of 2.0 installed whole; before it, those of 1.0, and the delta
// then installs. The folders the killed request left in the work folder go
// at the start.
TEST_F(DeltaInstallTest, ADeltaCutShortIsFinishedOrUndoneAsAFullInstallIs)
{
    std::map<std::string, std::string> full;
    std::string fullRecord;
    InstallTwoInFull(full, fullRecord);
    const fs::path package = Pack(MakeDelta(mStageOne, mStageTwo, "1.0", "2.0"));
    const std::string installer = Standin("installer").string();
    struct KillPoint
    {
        const char* pause;
        bool finished;
    };
    for (const KillPoint point : {KillPoint{"placed:3", false}, KillPoint{"committed", true}})
    {
        SCOPED_TRACE(point.pause);
        Uninstall();
        InstallOne();
        const std::map<std::string, std::string> before = Snapshot(mTarget);
        const std::string beforeRecord = Describe(Recorded());
        EXPECT_EQ(mHelper->Stop(), 0);
        const fs::path pidFile = mDir / "installer.pid";
        const fs::path pausing = mDir / "pausing-installer";
        fs::remove(pidFile);
        WriteScript(pausing, "echo $$ > '" + pidFile.string() + "'\nexport INSTALLER_TEST_PAUSE='" +
                                 point.pause + "'\nexec '" + installer + "' \"$@\"\n");
        mHelper = Start(pausing.string(), {kNobody});
        std::string reply;
        std::thread asking([&] { reply = InstallAsNobody(package); });
        pid_t pid = 0;
        const bool paused = WaitFor(
            [&]
            {
                std::istringstream(ReadFile(pidFile)) >> pid;
                return pid > 0 && ProcessState(pid) == 'T';
            },
            std::chrono::minutes(3));
        mHelper->Kill();
        if (pid > 0)
            kill(pid, SIGKILL);
        asking.join();
        ASSERT_TRUE(paused) << ReadFile(mLog);
        EXPECT_EQ(reply.rfind("<", 0), 0u) << reply;
        EXPECT_TRUE(WaitFor([&] { return ProcessState(pid) == 0 || ProcessState(pid) == 'Z'; }));
        // The request's copy of the package and the delta's folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(mWork), fs::directory_iterator()), 2);

        mHelper = Start(installer, {kNobody});
        EXPECT_TRUE(Logged("Recovered the install of " + kSku + " 2.0 that was cut short")) << ReadFile(mLog);
        EXPECT_TRUE(Logged("Removed 2 folders that an earlier run left in " + mWork.string()))
            << ReadFile(mLog);
        EXPECT_TRUE(fs::is_empty(mWork));
        EXPECT_EQ(Snapshot(mTarget), point.finished ? full : before);
        EXPECT_EQ(Describe(Recorded()), point.finished ? fullRecord : beforeRecord);
        EXPECT_TRUE(fs::is_empty(mState / "journal"));
        if (!point.finished)
        {
            EXPECT_EQ(InstallAsNobody(package), "ok") << ReadFile(mLog);
            EXPECT_EQ(Snapshot(mTarget), full);
            EXPECT_EQ(Describe(Recorded()), fullRecord);
        }
    }
}
