// The privileged helper and the vendors' signatures: the real installer run
// for a real unprivileged user on packages with each kind of signature, and
// the packages an allowed user made and signed itself, which it refuses.

#include "tests/helper/HelperTestFixture.h"
#include "tests/support/MissingFacility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

namespace fs = boost::filesystem;
using namespace helpertest;

TEST_F(UpdaterHelperTest, StartsWithoutAKeyOnlyWhenUnsignedPackagesAreAllowed)
{
    const std::vector<std::string> all = Arguments(mRecorder.string(), {geteuid()});
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < all.size(); i += 2)
        if (all[i] != "--trusted-key")
            arguments.insert(arguments.end(), {all[i], all[i + 1]});
    arguments.push_back("--allow-unsigned-packages");
    auto helper = StartServing(arguments);
    EXPECT_TRUE(Logged("Unsigned packages are installed (--allow-unsigned-packages)")) << ReadFile(mLog);

    // Unsigned: installed, and said so.
    fs::remove(SignatureOf(mPackage));
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
    EXPECT_TRUE(Logged("The package " + mPackage.string() + " is not signed")) << ReadFile(mLog);

    // A signature that is there must verify all the same, and without a
    // trusted key none does.
    fs::remove(mRecord / "args");
    Sign(mPackage);
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("has a bad signature")) << ReadFile(mLog);
    EXPECT_FALSE(InstallerRan());
}

// The attack the signatures are for: a process of the allowed user puts a
// package of its own (a setuid shell, a sudoers entry) under the mount base,
// where its own mounts are, and asks for it. Unsigned, or signed by a key of
// its own, it is refused and nothing reaches the target.
TEST_F(UpdaterHelperTest, RefusesWhatTheAllowedUserPackagedItself)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "needs root to ask as another user";
    const fs::path dir = mBase / "updatemanager";
    const fs::path stage = mDir / "evil";
    fs::create_directories(stage / "usr" / "local" / "bin");
    fs::create_directories(stage / "etc" / "sudoers.d");
    fs::copy_file("/bin/sh", stage / "usr" / "local" / "bin" / "rootshell");
    fs::permissions(stage / "usr" / "local" / "bin" / "rootshell", fs::perms(04755));
    WriteFile(stage / "etc" / "sudoers.d" / "evil", "nobody ALL=(ALL) NOPASSWD: ALL\n");
    const fs::path evil = dir / "Evil.pkg";
    ASSERT_EQ("", RunTar({"--create", "--file", evil.string(), "--owner=0", "--group=0", "-C", stage.string(),
                          "."}));
    fs::create_directories(mDir / "attacker");
    const MinisignKeyPair own = MakeMinisignKeyPair(mDir / "attacker", "own");
    for (const fs::path& path : {mBase, dir, evil})
        ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    auto helper = Start(Standin("installer").string(), {kNobody});
    const std::string message = "run " + kCommand + evil.string();

    EXPECT_EQ(AskAsUser(mSocket.string(), kNobody, message).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("Refused: the package " + evil.string() + " is not signed")) << ReadFile(mLog);

    Sign(evil, &own);
    ASSERT_EQ(lchown(SignatureOf(evil).c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(AskAsUser(mSocket.string(), kNobody, message).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("Refused: the package " + evil.string() +
                       " has a bad signature: the signature was made by the key " + own.keyId))
        << ReadFile(mLog);

    EXPECT_TRUE(fs::is_empty(mTarget));
    EXPECT_TRUE(fs::is_empty(mWork));
}

namespace
{

// What a signature case has to work with.
struct SigningScene
{
    fs::path package;
    const MinisignKeyPair& trusted;
    const MinisignKeyPair& other; // another vendor's, Other.pub in the key folder
    const MinisignKeyPair& next;  // the product's next key, Product.next.pub in the key folder
    fs::path outside;             // a folder beyond the mount base
};

// Signed as the vendor signs a release: for a product, a version and the
// package's file name unless another name is given.
void SignAs(const MinisignKeyPair& keys, const fs::path& package, const std::string& sku = kSku,
            const std::string& fileName = "")
{
    MinisignSign(keys, package, SignatureOf(package),
                 "timestamp:1700000000\tfile:" + (fileName.empty() ? package.filename().string() : fileName) +
                     "\tsku:" + sku + "\tversion:2.0");
}

// One byte of the product inside the tar, so that the package still unpacks.
void ChangeTheProduct(const fs::path& package)
{
    std::string bytes = ReadFile(package);
    const std::size_t at = bytes.find("version 2.0");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 8] = '6';
    WriteFile(package, bytes);
}

struct SignatureCase
{
    const char* name;
    std::function<void(const SigningScene&)> prepare; // puts (or not) PACKAGE.minisig beside it
    bool allowUnsigned;                               // the helper's --allow-unsigned-packages
    bool installs;
    const char* logged; // the reason in the helper's log
};

void PrintTo(const SignatureCase& c, std::ostream* out)
{
    *out << c.name;
}

const SignatureCase kSignatureCases[] = {
    {"SignedByTheTrustedKey", [](const SigningScene& s) { SignAs(s.trusted, s.package); }, false, true,
     "verified with the trusted key"},
    {"LegacySignatureByTheTrustedKey",
     [](const SigningScene& s)
     {
         MinisignSign(s.trusted, s.package, SignatureOf(s.package),
                      "file:Product-2.0.pkg\tsku:Product\tversion:2.0", true);
     },
     false, true, "verified with the trusted key"},
    {"SignedByAnotherKey", [](const SigningScene& s) { SignAs(s.other, s.package); }, false, false,
     "which is not trusted"},
    // Another vendor's key (trusted for its own product) signing for this
    // product: a key verifies only the product it belongs to.
    {"SignedByAnotherVendorForThisProduct", [](const SigningScene& s) { SignAs(s.other, s.package, kSku); },
     false, false, "(checked with the keys of Product)"},
    // The other vendor's own package, signed right, is that vendor's product.
    {"PackageOfAnotherProduct", [](const SigningScene& s) { SignAs(s.other, s.package, "Other"); }, false,
     true, "of Other for version 2.0"},
    // As publish signs a package: with its size, which it has.
    {"SignedWithItsSize",
     [](const SigningScene& s)
     {
         MinisignSign(s.trusted, s.package, SignatureOf(s.package),
                      "timestamp:1700000000\tfile:Product-2.0.pkg\tsku:Product\tversion:2.0\tsize:" +
                          std::to_string(fs::file_size(s.package)));
     },
     false, true, "verified with the trusted key"},
    {"SignedSizeThatIsNotANumber",
     [](const SigningScene& s)
     {
         MinisignSign(s.trusted, s.package, SignatureOf(s.package),
                      "timestamp:1700000000\tfile:Product-2.0.pkg\tsku:Product\tversion:2.0\tsize:0" +
                          std::to_string(fs::file_size(s.package)));
     },
     false, false, "is not a number of bytes"},
    {"SignedByTheProductsNextKey", [](const SigningScene& s) { SignAs(s.next, s.package); }, false, true,
     "of Product for version 2.0"},
    {"RenamedPackage", [](const SigningScene& s) { SignAs(s.trusted, s.package, kSku, "Product-3.0.pkg"); },
     false, false, "has a bad signature: it was made for the file Product-3.0.pkg, not for Product-2.0.pkg"},
    {"SignatureWithoutFields",
     [](const SigningScene& s) {
         MinisignSign(s.trusted, s.package, SignatureOf(s.package),
                      "timestamp:1700000000\tfile:Product-2.0.pkg");
     },
     false, false, "has a bad signature: it does not say which product and version it is for"},
    {"SignatureWithoutAVersion",
     [](const SigningScene& s)
     {
         MinisignSign(s.trusted, s.package, SignatureOf(s.package),
                      "timestamp:1700000000\tfile:Product-2.0.pkg\tsku:Product");
     },
     false, false, "has a bad signature: it does not say which product and version it is for"},
    {"SignedForAProductWithoutAKey", [](const SigningScene& s) { SignAs(s.trusted, s.package, "Nobody"); },
     false, false, "it is signed for the product Nobody, which has no key"},
    {"PackageChangedAfterSigning",
     [](const SigningScene& s)
     {
         SignAs(s.trusted, s.package);
         ChangeTheProduct(s.package);
     },
     false, false, "has a bad signature: the signature does not verify"},
    {"TrustedCommentEdited",
     [](const SigningScene& s)
     {
         SignAs(s.trusted, s.package);
         std::string text = ReadFile(SignatureOf(s.package));
         const std::size_t at = text.find("timestamp:1700000000");
         ASSERT_NE(at, std::string::npos);
         text[at + 10] = '2';
         WriteFile(SignatureOf(s.package), text);
     },
     false, false, "has a bad signature: the global signature does not verify"},
    // Another package's signature, for the same file name: only its bytes
    // tell it apart, while they are copied.
    {"SignatureOfAnotherPackage",
     [](const SigningScene& s)
     {
         const fs::path other = s.outside / s.package.filename();
         WriteFile(other, "another package");
         SignAs(s.trusted, other);
         fs::copy_file(SignatureOf(other), SignatureOf(s.package));
     },
     false, false, "has a bad signature: the signature does not verify"},
    {"NoSignature", [](const SigningScene&) {}, false, false,
     "is not signed: there is no Product-2.0.pkg.minisig"},
    {"EmptySignature", [](const SigningScene& s) { WriteFile(SignatureOf(s.package), ""); }, false, false,
     "has a bad signature"},
    {"SignatureIsAFolder", [](const SigningScene& s) { fs::create_directories(SignatureOf(s.package)); },
     false, false, ".minisig is not a regular file"},
    {"SignedPackageReplacedByAFolder",
     [](const SigningScene& s)
     {
         SignAs(s.trusted, s.package);
         fs::remove(s.package);
         fs::create_directories(s.package);
     },
     false, false, "Product-2.0.pkg is not a regular file"},
    {"SignatureLinkedFromOutsideTheMountBase",
     [](const SigningScene& s)
     {
         const fs::path copy = s.outside / s.package.filename();
         fs::copy_file(s.package, copy);
         SignAs(s.trusted, copy);
         fs::create_symlink(SignatureOf(copy), SignatureOf(s.package));
     },
     false, false, ".minisig leads out of the mount base"},
    {"UnsignedWhileUnsignedPackagesAreAllowed", [](const SigningScene&) {}, true, true,
     "is not signed (no Product-2.0.pkg.minisig); installing it"},
    {"SignedByAnotherKeyWhileUnsignedPackagesAreAllowed",
     [](const SigningScene& s) { SignAs(s.other, s.package); }, true, false, "which is not trusted"},
    {"PackageChangedWhileUnsignedPackagesAreAllowed",
     [](const SigningScene& s)
     {
         SignAs(s.trusted, s.package);
         ChangeTheProduct(s.package);
     },
     true, false, "has a bad signature: the signature does not verify"},
};

} // namespace

// The real installer run by the root helper for a real unprivileged user, on a
// real package with each kind of signature.
class SignedPackageTest : public AsAnotherUserTest, public ::testing::WithParamInterface<SignatureCase>
{
protected:
    void SetUp() override
    {
        AsAnotherUserTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        mOtherKeys = MakeMinisignKeyPair(mKeyDir, "other");
        mNextKeys = MakeMinisignKeyPair(mKeyDir, "next");
        // The key folder holds another vendor's key and this product's next
        // one; the product's own key is given with --trusted-key.
        fs::create_directories(mKeyFolder);
        fs::permissions(mKeyFolder, fs::perms(0755));
        fs::copy_file(mOtherKeys.publicKey, mKeyFolder / "Other.pub");
        fs::copy_file(mNextKeys.publicKey, mKeyFolder / (kSku + ".next.pub"));
        for (const fs::path& key : {mKeyFolder / "Other.pub", mKeyFolder / (kSku + ".next.pub")})
            fs::permissions(key, fs::perms(0644));
    }

    MinisignKeyPair mOtherKeys;
    MinisignKeyPair mNextKeys;
};

TEST_P(SignedPackageTest, InstallsOnlyWhatATrustedKeySigned)
{
    const SignatureCase& c = GetParam();
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "version", "version 2.0");
    const fs::path package = mBase / "updatemanager" / "Product-2.0.pkg";
    ASSERT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                          stage.string(), "opt"}));
    c.prepare({package, mKeys, mOtherKeys, mNextKeys, mOutside});
    mAllowUnsigned = c.allowUnsigned;
    auto helper = Start(Standin("installer").string(), {kNobody});

    const std::string reply = AskAsUser(mSocket.string(), kNobody, "run " + kCommand + package.string());
    EXPECT_EQ(reply == "ok", c.installs) << reply << "\n" << ReadFile(mLog);
    EXPECT_TRUE(Logged(c.logged)) << ReadFile(mLog);
    if (c.installs)
    {
        EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "version"), "version 2.0");
    }
    else
    {
        EXPECT_TRUE(fs::is_empty(mTarget));
    }
    EXPECT_TRUE(fs::is_empty(mWork));
}

INSTANTIATE_TEST_SUITE_P(Signatures, SignedPackageTest, ::testing::ValuesIn(kSignatureCases),
                         [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// A vendor is added by dropping its key in the key folder: the helper reads
// the folder at each request, without a restart, and checks it anew each time.
TEST_F(AsAnotherUserTest, ReadsTheKeyFolderAtEachRequest)
{
    const MinisignKeyPair vendor = MakeMinisignKeyPair(mKeyDir, "vendor");
    fs::create_directories(mKeyFolder);
    fs::permissions(mKeyFolder, fs::perms(0755));
    auto helper = Start();
    Sign(mPackage, &vendor, "Vendor");

    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("it is signed for the product Vendor, which has no key")) << ReadFile(mLog);
    EXPECT_FALSE(InstallerRan());

    fs::copy_file(vendor.publicKey, mKeyFolder / "Vendor.pub");
    fs::permissions(mKeyFolder / "Vendor.pub", fs::perms(0644));
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
    EXPECT_TRUE(Logged("verified with the trusted key " + vendor.keyId + " of Vendor for version 1.0"))
        << ReadFile(mLog);
    EXPECT_TRUE(InstallerRan());

    // A key folder that became a link since the start is not read, whatever
    // the link leads to.
    fs::remove(mRecord / "args");
    fs::rename(mKeyFolder, mDir / "moved key folder");
    fs::create_symlink(mDir / "moved key folder", mKeyFolder);
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("the key folder " + mKeyFolder.string() + " is a symbolic link")) << ReadFile(mLog);
    EXPECT_FALSE(InstallerRan());
}

namespace
{

// The disk space the files under `folder` take (their blocks, not their
// sizes), as far as it can be seen while they come and go.
std::uintmax_t BytesOnDiskUnder(const fs::path& folder)
{
    std::uintmax_t total = 0;
    boost::system::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
    {
        struct stat info
        {
        };
        if (lstat(entry->path().c_str(), &info) == 0)
            total += std::uintmax_t(info.st_blocks) * 512;
    }
    return total;
}

// The most the work folder took while something ran, sampled on a thread of
// its own for as long as the object lives.
class WorkFolderWatch
{
public:
    explicit WorkFolderWatch(const fs::path& folder)
        : mThread(
              [this, folder]
              {
                  while (!mDone.load())
                  {
                      mMost.store(std::max(mMost.load(), BytesOnDiskUnder(folder)));
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
              })
    {
    }
    ~WorkFolderWatch() { Most(); }
    std::uintmax_t Most()
    {
        mDone.store(true);
        if (mThread.joinable())
            mThread.join();
        return mMost.load();
    }

private:
    std::atomic<bool> mDone{false};
    std::atomic<std::uintmax_t> mMost{0};
    std::thread mThread;
};

struct CopyCase
{
    const char* name;
    std::uintmax_t megabytes;
    bool sparse; // a file of holes but for its first bytes
    // 0: none, 1: the trusted key, 2: another key, 3: the trusted key as
    // publish signs a package (with its size), while the file held only its
    // first bytes
    int signer;
    bool changed; // a byte changed after signing
    bool allowUnsigned;
    bool copied; // whether the package may reach the work folder at all
    const char* logged;
};

void PrintTo(const CopyCase& c, std::ostream* out)
{
    *out << c.name;
}

const CopyCase kCopyCases[] = {
    {"UnsignedSparse", 256, true, 0, false, false, false, "is not signed: there is no Big.pkg.minisig"},
    {"UnsignedSparseWhileUnsignedPackagesAreAllowed", 256, true, 0, false, true, false,
     "has holes (a sparse file)"},
    {"SignedSparse", 256, true, 1, false, false, false, "has holes (a sparse file)"},
    {"SignedByAnUntrustedKey", 64, false, 2, false, false, false, "which is not trusted"},
    {"ChangedAfterSigning", 64, false, 1, true, false, true,
     "has a bad signature: the signature does not verify"},
    // A genuine signature of a small package beside a large file of the
    // same name: refused by its size, before a byte is copied.
    {"LargerThanItsSignatureSays", 64, false, 3, false, false, false,
     "Big.pkg is 67108886 bytes, and its signature says 22"},
};

} // namespace

// Root checks the signature before it copies a byte of the package, refuses
// a package with holes before copying it, and verifies the rest while it
// copies: what it refuses never fills the work folder, and a copy that does
// not verify is removed.
class PackageCopyTest : public AsAnotherUserTest, public ::testing::WithParamInterface<CopyCase>
{
};

TEST_P(PackageCopyTest, ChecksTheSignatureBeforeAndWhileCopying)
{
    const CopyCase& c = GetParam();
    const fs::path big = mBase / "updatemanager" / "Big.pkg";
    {
        std::ofstream out(big.string(), std::ios::binary);
        out << "the start of a package";
        if (c.signer == 3)
        {
            out.flush();
            MinisignSign(mKeys, big, SignatureOf(big),
                         "timestamp:1700000000\tfile:Big.pkg\tsku:" + kSku +
                             "\tversion:1.0\tsize:" + std::to_string(fs::file_size(big)));
        }
        if (!c.sparse)
        {
            const std::string block(1 << 20, 'x');
            for (std::uintmax_t i = 0; i < c.megabytes; ++i)
                out << block;
        }
    }
    if (c.sparse)
        fs::resize_file(big, c.megabytes << 20);
    if (c.signer == 1)
        Sign(big);
    if (c.signer == 2)
    {
        const MinisignKeyPair other = MakeMinisignKeyPair(mKeyDir, "other");
        Sign(big, &other);
    }
    if (c.changed)
    {
        std::fstream file(big.string(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4);
        file << 'X';
    }
    mAllowUnsigned = c.allowUnsigned;
    auto helper = Start("", {kNobody});

    WorkFolderWatch watch(mWork);
    const std::string reply = AskAsUser(mSocket.string(), kNobody, "run " + kCommand + big.string());
    const std::uintmax_t most = watch.Most();
    std::cout << "the work folder took at most " << most << " bytes\n";
    EXPECT_EQ(reply.rfind("refused: ", 0), 0u) << reply << "\n" << ReadFile(mLog);
    EXPECT_TRUE(Logged(c.logged)) << ReadFile(mLog);
    if (!c.copied)
    {
        EXPECT_LT(most, 1u << 20);
    }
    EXPECT_FALSE(InstallerRan());
    EXPECT_TRUE(fs::is_empty(mWork));
}

INSTANTIATE_TEST_SUITE_P(Copies, PackageCopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });
