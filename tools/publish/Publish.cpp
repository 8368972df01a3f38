#include "tools/publish/Publish.h"

#include "basictools/digest/Md5.h"
#include "basictools/platform/Process.h"
#include "tools/publish/Password.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

const char* const kUsage =
    "Usage: publish --sku SKU --version VERSION (--installer FILE | --package FILE)\n"
    "               --url URL --output DIR\n"
    "               [--secret-key FILE | --signature FILE] [--public-key FILE]\n"
    "               [--name NAME] [--product-page URL] [--platform-min VERSION]\n"
    "               [--platform-max VERSION] [--platform-display TEXT] [--release-notes FILE]\n"
    "               [--replace] [--allow-downgrade]\n"
    "\n"
    "Writes into DIR the static tree that a plain web server serves as the resources\n"
    "API: the installer, copied to the path of URL, and\n"
    "api/resources/soft/SKU/mac/latest describing it (size and MD5 computed from the\n"
    "file). Serve DIR at the root of the server named in URL.\n"
    "\n"
    "--installer is a ready disk image. --package FILE.pkg is put, with its\n"
    "signature FILE.pkg.minisig, into a squashfs disk image that publish builds\n"
    "with mksquashfs (it needs --secret-key).\n"
    "--secret-key signs with a minisign secret key; a locked key's password comes\n"
    "from UPDATER_SIGNING_PASSWORD, else it is asked for on the terminal.\n"
    "--signature attaches a minisign signature of the installer made elsewhere,\n"
    "which must verify with --public-key. The signature goes into the reply\n"
    "(\"signature\") and beside the installer as INSTALLER.minisig.\n"
    "--public-key with --secret-key checks that the key is the one expected.\n"
    "--replace replaces an installer already in DIR whose bytes differ (refused\n"
    "while another product's latest release names that file).\n"
    "--allow-downgrade publishes a version below the SKU's published latest one,\n"
    "or the same version with different bytes.\n"
    "\"--option=value\" is the same as \"--option value\"; each option is given once.\n"
    "publish --help prints this text; publish --version, alone, prints the program's version.\n";

namespace
{

// A name that stands for itself as one path component on any system: no
// separators, no parent folder, nothing the shell or a URL would read.
bool IsPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (const char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
        if (!plain)
            return false;
    }
    return true;
}

// The reply is JSON, which must be UTF-8; a name or release notes in another
// encoding would make the whole reply unreadable.
bool IsUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        std::uint32_t point = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0)
        {
            more = 1;
            point = c & 0x1F;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            more = 2;
            point = c & 0x0F;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            more = 3;
            point = c & 0x07;
        }
        else
            return false;
        if (i + more >= text.size())
            return false;
        for (std::size_t k = 1; k <= more; ++k)
        {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        static const std::uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[more] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return false;
        i += more + 1;
    }
    return true;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                static const char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[(c >> 4) & 0x0F];
                out += kHex[c & 0x0F];
            }
            else
                out += c;
        }
    }
    return out + "\"";
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

bool ReadWhole(const fs::path& file, std::string& content)
{
    std::ifstream in(file.string(), std::ios::in | std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return false;
    content = buffer.str();
    return true;
}

// The updater compares the running system with the bounds as version
// numbers; a bound that does not convert would be ignored (a minimum) or
// would refuse every system (a maximum), so neither is published.
bool CheckPlatformBound(const std::string& option, const std::string& value, bool maximum,
                        std::string& problem)
{
    // A maximum covers every later release within it (11 admits 11.x), which
    // is how the updater reads it: with one more piece appended.
    const std::string asCompared = maximum ? value + ".65535" : value;
    if (value.empty() || UpdateManager::ProductDescription::StringVersionToInt(asCompared) != 0)
        return true;
    problem = option + " " + Quoted(value) + " is not a version number (expected dotted numbers, such as " +
              (maximum ? "11 or 10.15" : "10.15") + ")";
    return false;
}

// The installer's place in the tree is the URL's path, so that a server that
// serves the tree at its root answers the URL with that file. Every segment
// must be a plain name, and the last one a file name: the updater names its
// download after it.
bool CheckUrl(const std::string& url, fs::path& inTree, std::string& problem)
{
    Poco::URI uri;
    try
    {
        uri = Poco::URI(url);
    }
    catch (const Poco::Exception& e)
    {
        problem = "the URL " + Quoted(url) + " cannot be read: " + e.displayText();
        return false;
    }
    if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty())
    {
        problem = "the URL " + Quoted(url) + " is not an http:// or https:// URL with a host";
        return false;
    }
    if (!uri.getRawQuery().empty() || !uri.getFragment().empty() ||
        url.find_first_of("?#") != std::string::npos)
    {
        problem = "the URL " + Quoted(url) +
                  " has a query or a fragment: it must name the installer file by its path alone";
        return false;
    }
    // The reply is public and the URL is printed: a user name or password in
    // it would be handed to everyone who asks. The URL itself is left out of
    // the message for the same reason.
    const std::string::size_type authority = url.find("//");
    if (!uri.getUserInfo().empty() ||
        (authority != std::string::npos &&
         url.substr(authority + 2, url.find_first_of("/?#", authority + 2) - authority - 2).find('@') !=
             std::string::npos))
    {
        problem = "the URL has user credentials before its host, which would be printed and written into the "
                  "public reply: give the URL without them";
        return false;
    }
    const std::string& path = uri.getPath();
    const std::string::size_type slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
    {
        problem = "the URL " + Quoted(url) + " does not end in a file name (such as Product-2.0.0.dmg)";
        return false;
    }
    if (!IsPlainName(last))
    {
        problem = "the URL " + Quoted(url) + " ends in the file name " + Quoted(last) +
                  (last.size() > 255 ? ", which is longer than 255 characters"
                                     : ", which has characters outside the allowed set: use letters, digits, "
                                       "\"_\", \"-\" and \".\" only");
        return false;
    }
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    inTree.clear();
    for (const std::string& segment : segments)
    {
        if (!IsPlainName(segment))
        {
            problem = "the URL " + Quoted(url) + " has the path segment " + Quoted(segment) +
                      ", which cannot stand in a path: use letters, digits, \"_\", \"-\" and \".\" only";
            return false;
        }
        inTree /= segment;
    }
    return true;
}

// A release version as the README gives it: two to four dot-separated
// decimal numbers, nothing before, between or after them. The updater's own
// conversion is more lenient (a sign, a fifth piece), so it alone is not enough.
bool IsReleaseVersion(const std::string& version)
{
    std::size_t pieces = 0;
    std::string::size_type start = 0;
    while (true)
    {
        const std::string::size_type dot = version.find('.', start);
        const std::string piece =
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos)
            return false;
        ++pieces;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return pieces >= 2 && pieces <= 4 && UpdateManager::ProductDescription::StringVersionToInt(version) != 0;
}

// The product properties of a reply this tool wrote earlier; false when there
// is none or it cannot be read.
bool ReadPublishedReply(const fs::path& file, boost::property_tree::ptree& properties)
{
    boost::system::error_code error;
    if (!fs::is_regular_file(file, error))
        return false;
    try
    {
        boost::property_tree::ptree reply;
        boost::property_tree::read_json(file.string(), reply);
        // Read as plain JSON: the update library's reading would start its
        // log on standard output, which is this tool's report.
        const auto resources = reply.get_child_optional("resources");
        if (!resources || resources->empty())
            return false;
        properties = resources->front().second;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Whether one relative path is the other or lies inside it.
bool Overlaps(const fs::path& a, const fs::path& b)
{
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
        if (*ia != *ib)
            return false;
    return true;
}

bool WriteFileAtomically(const fs::path& destination, const std::string& content, std::string& problem)
{
    const fs::path part = destination.string() + ".part-" + std::to_string(getpid());
    {
        std::ofstream out(part.string(), std::ios::out | std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out)
        {
            boost::system::error_code ignored;
            fs::remove(part, ignored);
            problem = "cannot write " + Quoted(part.string());
            return false;
        }
    }
    boost::system::error_code error;
    fs::rename(part, destination, error);
    if (error)
    {
        boost::system::error_code ignored;
        fs::remove(part, ignored);
        problem = "cannot write " + Quoted(destination.string()) + ": " + error.message();
        return false;
    }
    return true;
}

// The topmost folder on the way to `folder` that does not exist yet, which
// creating `folder` would create; empty when `folder` exists.
fs::path FirstMissingFolder(const fs::path& folder)
{
    boost::system::error_code error;
    fs::path missing;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path())
        missing = at;
    return missing;
}

// What a publish has made so far, removed again unless the publish completes:
// a refused or failed publish leaves the output as it found it.
class Undo
{
public:
    Undo() = default;
    ~Undo()
    {
        if (mKept)
            return;
        boost::system::error_code ignored;
        for (const fs::path& file : mFiles)
            fs::remove(file, ignored);
        for (const fs::path& folder : mFolders)
            fs::remove_all(folder, ignored);
    }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    // Creates `folder` with its parents, noting the first one it creates.
    void CreateFolders(const fs::path& folder)
    {
        const fs::path missing = FirstMissingFolder(folder);
        if (!missing.empty())
            mFolders.push_back(missing);
        fs::create_directories(folder);
    }
    void AddFile(const fs::path& file) { mFiles.push_back(file); }
    void Keep() { mKept = true; }

private:
    std::vector<fs::path> mFiles;
    std::vector<fs::path> mFolders;
    bool mKept = false;
};

// The options that go together: one installer source, one way of signing,
// and a package only with a key to sign it.
bool CheckCombination(const Release& release, std::string& problem)
{
    if (release.installer.empty() == release.package.empty())
    {
        problem = release.installer.empty()
                      ? "--installer or --package is required"
                      : "--installer and --package exclude each other: give a ready disk image or a package";
        return false;
    }
    if (!release.signature.empty() && !release.secretKey.empty())
    {
        problem = "--signature and --secret-key exclude each other: attach a signature or sign here";
        return false;
    }
    if (!release.signature.empty() && release.publicKey.empty())
    {
        problem = "--signature needs --public-key, the key it is checked with";
        return false;
    }
    if (!release.publicKey.empty() && release.signature.empty() && release.secretKey.empty())
    {
        problem = "--public-key checks --signature or --secret-key; neither was given";
        return false;
    }
    if (!release.package.empty() && release.secretKey.empty())
    {
        problem = "--package needs --secret-key: the package inside the image is signed too";
        return false;
    }
    return true;
}

// An input file must be there, be a regular file, be readable and not be empty.
bool CheckInputFile(const char* what, const fs::path& file, std::string& problem)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (!fs::exists(status))
    {
        problem = std::string("the ") + what + " file " + Quoted(file.string()) + " does not exist";
        return false;
    }
    if (!fs::is_regular_file(status))
    {
        problem = std::string("the ") + what + " " + Quoted(file.string()) + " is not a regular file";
        return false;
    }
    if (access(file.c_str(), R_OK) != 0)
    {
        problem = std::string("the ") + what + " file " + Quoted(file.string()) + " cannot be read";
        return false;
    }
    if (UpdateManager::Check::ComputeSize(file) == 0)
    {
        problem = std::string("the ") + what + " file " + Quoted(file.string()) + " is empty";
        return false;
    }
    return true;
}

// The keys and the signature: a secret key is unlocked now, so that a wrong
// password stops publishing before anything is written; an attached
// signature must verify the installer as it is given.
bool CheckSigning(const Release& release, Plan& plan, std::string& problem)
{
    if (!release.publicKey.empty() && !Signing::LoadPublicKeyFile(release.publicKey, plan.publicKey, problem))
        return false;
    if (!release.signature.empty())
    {
        std::string text;
        if (!Signing::LoadSignatureFile(release.signature, text, problem))
            return false;
        std::string reason;
        if (!Signing::VerifyFile(release.installer, text, {plan.publicKey}, reason))
        {
            problem = "the signature " + Quoted(release.signature.string()) +
                      " does not verify the installer " + Quoted(release.installer.string()) + ": " + reason;
            return false;
        }
        plan.attachedSignature = text;
    }
    if (!release.secretKey.empty())
    {
        const std::string keyFile = release.secretKey.string();
        const Signing::PasswordSource password = [&keyFile](std::string& text, std::string& why)
        { return ReadSigningPassword(keyFile, text, why); };
        if (!Signing::LoadSecretKeyFile(release.secretKey, password, plan.secretKey, problem))
            return false;
        const Signing::PublicKey own = plan.secretKey.GetPublicKey();
        if (!release.publicKey.empty() &&
            (own.keyId != plan.publicKey.keyId || own.key != plan.publicKey.key))
        {
            problem = "the secret key " + Quoted(keyFile) + " (key id " + own.KeyIdText() +
                      ") is not the one of the public key " + Quoted(release.publicKey.string()) +
                      " (key id " + plan.publicKey.KeyIdText() + ")";
            return false;
        }
    }
    return true;
}

// Removes a folder and everything in it when it goes.
class ScratchFolder
{
public:
    ScratchFolder() = default;
    ~ScratchFolder()
    {
        if (!mPath.empty())
        {
            boost::system::error_code ignored;
            fs::remove_all(mPath, ignored);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Create(std::string& problem)
    {
        std::string pattern = (fs::temp_directory_path() / "publish-image-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr)
        {
            problem =
                "cannot make a temporary folder for the disk image: " + std::string(std::strerror(errno));
            return false;
        }
        mPath = pattern;
        return true;
    }
    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

// The disk image a vendor need not know about: a squashfs image holding at
// its top level the package and its signature, owned by root, built by
// mksquashfs as an argument vector with a clean environment into `part`,
// which the caller puts in place as `image`.
bool BuildImage(const Release& release, const Plan& plan, const fs::path& image, const fs::path& part,
                std::string& problem)
{
    ScratchFolder scratch;
    if (!scratch.Create(problem))
        return false;
    const fs::path content = scratch.Path() / "content";
    fs::create_directory(content);
    // Readable by the user who mounts the image, whatever this umask is.
    fs::permissions(content, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe |
                                 fs::perms::others_read | fs::perms::others_exe);
    const fs::path package = content / release.package.filename();
    fs::copy_file(release.package, package);
    fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    std::string signature;
    if (!Signing::SignFile(package, plan.secretKey, Signing::SignOptions(), signature, problem) ||
        !WriteFileAtomically(SignatureFileOf(package), signature, problem))
        return false;

    boost::system::error_code ignored;
    fs::remove(part, ignored);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.stdinFd = devNull;
    options.stdoutFd = devNull;
    const int status = Platform::Run({plan.imageTool, content.string(), part.string(), "-noappend",
                                      "-all-root", "-no-xattrs", "-quiet", "-no-progress"},
                                     options);
    if (devNull >= 0)
        close(devNull);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        fs::remove(part, ignored);
        problem = "mksquashfs could not build the disk image " + Quoted(image.string()) + " (" +
                  Platform::DescribeWaitStatus(status) + ")";
        return false;
    }
    return true;
}

} // namespace

fs::path SignatureFileOf(const fs::path& file)
{
    return file.string() + ".minisig";
}

std::string LatestPath(const std::string& sku)
{
    return UpdateManager::ProductResources::CreatePath(
        sku, UpdateManager::ProductType::kSoft, UpdateManager::UpdateManager::kNativePlatform, "latest");
}

bool ParseCommandLine(const std::vector<std::string>& arguments, Release& release, bool& help,
                      std::string& problem)
{
    help = false;
    std::map<std::string, std::string*> texts = {
        {"--sku", &release.sku},
        {"--version", &release.version},
        {"--url", &release.url},
        {"--name", &release.name},
        {"--product-page", &release.productPage},
        {"--platform-min", &release.platformMin},
        {"--platform-max", &release.platformMax},
        {"--platform-display", &release.platformDisplay},
    };
    std::map<std::string, fs::path*> paths = {
        {"--installer", &release.installer},  {"--package", &release.package},
        {"--output", &release.output},        {"--release-notes", &release.releaseNotes},
        {"--secret-key", &release.secretKey}, {"--signature", &release.signature},
        {"--public-key", &release.publicKey},
    };
    std::map<std::string, bool*> flags = {
        {"--replace", &release.replace},
        {"--allow-downgrade", &release.allowDowngrade},
    };
    std::set<std::string> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        if (arguments[i] == "--help" || arguments[i] == "-h")
        {
            help = true;
            return true;
        }
        // "--option=value" is the same as "--option value".
        const std::string::size_type equals = arguments[i].find('=');
        const bool joined = arguments[i].rfind("--", 0) == 0 && equals != std::string::npos;
        const std::string option = joined ? arguments[i].substr(0, equals) : arguments[i];
        const bool isText = texts.count(option) != 0;
        const bool isFlag = flags.count(option) != 0;
        if (!isText && !isFlag && paths.count(option) == 0)
        {
            problem = "unknown argument " + Quoted(option);
            return false;
        }
        // A second value would silently win over the first: which one was
        // meant is the publisher's to say.
        if (!seen.insert(option).second)
        {
            problem = option + " is given more than once";
            return false;
        }
        if (isFlag)
        {
            if (joined)
            {
                problem = option + " takes no value";
                return false;
            }
            *flags[option] = true;
            continue;
        }
        if (!joined && i + 1 >= arguments.size())
        {
            problem = option + " needs a value";
            return false;
        }
        const std::string value = joined ? arguments[i].substr(equals + 1) : arguments[++i];
        if (isText)
            *texts[option] = value;
        else
            *paths[option] = value;
    }
    for (const char* required : {"--sku", "--version", "--url", "--output"})
    {
        const bool given = texts.count(required) ? !texts[required]->empty() : !paths[required]->empty();
        if (!given)
        {
            problem = std::string(required) + " is required";
            return false;
        }
    }
    return CheckCombination(release, problem);
}

bool CheckRelease(const Release& release, Plan& plan, std::string& problem)
{
    if (!IsPlainName(release.sku))
    {
        problem = "the SKU " + Quoted(release.sku) +
                  " cannot stand in a path: use letters, digits, \"_\", \"-\" and \".\" only (not \".\" or "
                  "\"..\")";
        return false;
    }
    if (!IsReleaseVersion(release.version))
    {
        problem = "the version " + Quoted(release.version) +
                  " is not a version number (expected two to four dotted numbers, such as 2.0.0)";
        return false;
    }
    if (!CheckPlatformBound("--platform-min", release.platformMin, false, problem) ||
        !CheckPlatformBound("--platform-max", release.platformMax, true, problem))
        return false;

    boost::system::error_code error;
    if (release.package.empty())
    {
        if (!CheckInputFile("installer", release.installer, problem))
            return false;
    }
    else
    {
        if (!CheckInputFile("package", release.package, problem))
            return false;
        // The updater looks for the one .pkg file at the image's top level.
        const std::string name = release.package.filename().string();
        if (!IsPlainName(name) || name.size() <= 4 || name.compare(name.size() - 4, 4, ".pkg") != 0)
        {
            problem = "the package " + Quoted(release.package.string()) +
                      " must be named NAME.pkg (letters, digits, \"_\", \"-\" and \".\"): the updater looks "
                      "for a .pkg file in the disk image";
            return false;
        }
        plan.imageTool = Platform::FindProgram(
            {"/usr/bin/mksquashfs", "/usr/sbin/mksquashfs", "/bin/mksquashfs", "/sbin/mksquashfs"});
        if (plan.imageTool.empty())
        {
            problem = "mksquashfs, which builds the disk image for --package, is not installed (package "
                      "squashfs-tools)";
            return false;
        }
    }

    if (!CheckUrl(release.url, plan.installerInTree, problem))
        return false;
    plan.latestInTree = fs::path(LatestPath(release.sku)).relative_path();
    if (Overlaps(plan.installerInTree, plan.latestInTree))
    {
        problem = "the URL " + Quoted(release.url) + " would place the installer on the resources API path " +
                  Quoted("/" + plan.latestInTree.string());
        return false;
    }

    const std::string name = release.name.empty() ? release.sku : release.name;
    if (!IsUtf8(name) || !IsUtf8(release.platformDisplay) || !IsUtf8(release.productPage))
    {
        problem = "the name, product page and platform display text must be UTF-8 text";
        return false;
    }

    plan.releaseNotesHtml.clear();
    if (!release.releaseNotes.empty())
    {
        if (!fs::is_regular_file(release.releaseNotes, error) ||
            !ReadWhole(release.releaseNotes, plan.releaseNotesHtml))
        {
            problem = "the release notes file " + Quoted(release.releaseNotes.string()) +
                      " does not exist or cannot be read";
            return false;
        }
        if (!IsUtf8(plan.releaseNotesHtml))
        {
            problem =
                "the release notes file " + Quoted(release.releaseNotes.string()) + " is not UTF-8 text";
            return false;
        }
    }

    if (fs::exists(release.output, error) && !fs::is_directory(release.output, error))
    {
        problem = "the output " + Quoted(release.output.string()) + " exists and is not a folder";
        return false;
    }

    // Clients install whatever the reply names, so going back is a choice.
    boost::property_tree::ptree current;
    plan.currentVersion.clear();
    plan.currentChecksum.clear();
    if (ReadPublishedReply(release.output / plan.latestInTree, current))
    {
        plan.currentVersion = current.get<std::string>("version", "");
        plan.currentChecksum = current.get<std::string>("checksum", "");
        const std::uint64_t published =
            UpdateManager::ProductDescription::StringVersionToInt(plan.currentVersion);
        if (!release.allowDowngrade && published != 0 &&
            UpdateManager::ProductDescription::StringVersionToInt(release.version) < published)
        {
            problem = "the version " + Quoted(release.version) + " is below the published latest version " +
                      Quoted(plan.currentVersion) + " of " + release.sku +
                      ", which every client would then install: give --allow-downgrade to publish it anyway";
            return false;
        }
    }
    return CheckSigning(release, plan, problem);
}

std::string MakeReply(const Release& release, const std::string& releaseNotesHtml, std::uint64_t size,
                      const std::string& checksum, const std::string& signature)
{
    const std::string name = release.name.empty() ? release.sku : release.name;
    const std::string indent = "            ";
    std::string properties;
    const auto add = [&](const std::string& key, const std::string& jsonValue)
    {
        if (!properties.empty())
            properties += ",\n";
        properties += indent + JsonString(key) + ": " + jsonValue;
    };
    add("product_sku", JsonString(release.sku));
    add("name", JsonString(name));
    add("permalink", JsonString(release.url));
    add("version", JsonString(release.version));
    // The updater reads the page from links.product_page.href and falls back
    // on resources_site_link, which it requires when the first is empty.
    add("resources_site_link", JsonString(release.productPage));
    if (!release.productPage.empty())
        add("links", "{\"product_page\": {\"href\": " + JsonString(release.productPage) + "}}");
    if (!release.platformMin.empty())
        add("platform_min_version", JsonString(release.platformMin));
    if (!release.platformMax.empty())
        add("platform_max_version", JsonString(release.platformMax));
    if (!release.platformDisplay.empty())
        add("platform_display_version", JsonString(release.platformDisplay));
    add("size", std::to_string(size));
    add("checksum", JsonString(checksum));
    if (!signature.empty())
        add("signature", JsonString(signature));
    if (!releaseNotesHtml.empty())
        add("release_notes_html", JsonString(releaseNotesHtml));

    return "{\n"
           "    \"total\": 1,\n"
           "    \"resources\": [\n"
           "        {\n" +
           properties +
           "\n"
           "        }\n"
           "    ]\n"
           "}\n";
}

namespace
{

// An installer above this size reports its copy on standard error: it can
// take long enough to look stuck.
constexpr std::uint64_t kProgressFrom = 64ull * 1024 * 1024;

// One line of progress on standard error. A terminal gets the line rewritten
// in place at each whole percent; anything else (a log file) gets a line at
// each quarter, so that a log stays short.
class Progress
{
public:
    Progress(const std::string& what, std::uint64_t total)
        : mWhat(what), mTotal(total), mShown(total > kProgressFrom), mTerminal(isatty(STDERR_FILENO) == 1)
    {
    }
    void Advance(std::uint64_t done)
    {
        if (!mShown || mTotal == 0)
            return;
        const int percent = static_cast<int>(done * 100 / mTotal);
        const int step = mTerminal ? 1 : 25;
        if (percent / step == mLast / step)
            return;
        mLast = percent;
        std::cerr << (mTerminal ? "\r" : "") << "publish: " << mWhat << ": " << percent << "% ("
                  << done / (1024 * 1024) << " of " << mTotal / (1024 * 1024) << " MiB)"
                  << (mTerminal && percent < 100 ? "" : "\n") << std::flush;
    }

private:
    std::string mWhat;
    std::uint64_t mTotal;
    bool mShown;
    bool mTerminal;
    int mLast = -1;
};

// Copies `from` to `to` and digests the bytes on the way, in one pass over
// the file: the MD5 in hex, as the reply carries it.
std::string CopyAndDigest(const fs::path& from, const fs::path& to, std::string& problem)
{
    std::ifstream in(from.string(), std::ios::in | std::ios::binary);
    std::ofstream out(to.string(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!in || !out)
    {
        problem = "cannot copy " + Quoted(from.string()) + " to " + Quoted(to.string());
        return std::string();
    }
    boost::system::error_code error;
    const std::uint64_t total = fs::file_size(from, error);
    Progress progress("copying and digesting " + from.filename().string(), error ? 0 : total);
    Md5 md5;
    std::vector<char> buffer(1024 * 1024);
    std::uint64_t done = 0;
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        md5.Update(buffer.data(), static_cast<std::size_t>(got));
        out.write(buffer.data(), got);
        if (!out)
            break;
        done += static_cast<std::uint64_t>(got);
        progress.Advance(done);
    }
    out.close();
    if (in.bad() || !out)
    {
        problem = "cannot copy " + Quoted(from.string()) + " to " + Quoted(to.string());
        return std::string();
    }
    return md5.Hex();
}

// The checks that need the bytes about to be published: the same version
// again must be the same bytes, and an installer already in the output with
// other bytes may be live for another product.
bool CheckReplacement(const Release& release, const Plan& plan, const fs::path& installer, bool replacing,
                      const std::string& checksum, std::string& problem)
{
    using UpdateManager::ProductDescription;
    if (!release.allowDowngrade && !plan.currentVersion.empty() &&
        ProductDescription::StringVersionToInt(plan.currentVersion) ==
            ProductDescription::StringVersionToInt(release.version) &&
        plan.currentChecksum != checksum)
    {
        problem = "the version " + Quoted(release.version) + " of " + release.sku +
                  " is already published with other bytes (checksum " + plan.currentChecksum +
                  "; clients that have it would not update): give --allow-downgrade to publish it anyway";
        return false;
    }
    if (!replacing || UpdateManager::Check::ComputeChecksum(installer) == checksum)
        return true;
    if (!release.replace)
    {
        problem = "the output already has " + Quoted(installer.string()) +
                  " with other bytes: give --replace to replace it";
        return false;
    }
    // Every product's reply sits at the same depth under the API folder.
    const fs::path products = (release.output / plan.latestInTree).parent_path().parent_path().parent_path();
    boost::system::error_code error;
    for (fs::directory_iterator entry(products, error), end; !error && entry != end; entry.increment(error))
    {
        const std::string sku = entry->path().filename().string();
        boost::property_tree::ptree other;
        if (sku == release.sku ||
            !ReadPublishedReply(release.output / fs::path(LatestPath(sku)).relative_path(), other))
            continue;
        fs::path otherInTree;
        std::string ignored;
        if (CheckUrl(other.get<std::string>("permalink", ""), otherInTree, ignored) &&
            otherInTree == plan.installerInTree)
        {
            problem = "the installer " + Quoted(installer.string()) + " is the latest release of " + sku +
                      ", whose clients would fail to verify it: give the installer a URL of its own";
            return false;
        }
    }
    return true;
}

} // namespace

bool WriteTree(const Release& release, const Plan& plan, std::string& problem)
{
    Undo undo;
    try
    {
        const fs::path installer = release.output / plan.installerInTree;
        const fs::path latest = release.output / plan.latestInTree;
        undo.CreateFolders(installer.parent_path());
        undo.CreateFolders(latest.parent_path());

        // The installer is made complete, measured and signed under a
        // temporary name, and only then put in place: a failure on the way
        // leaves no half-written or unsigned installer under its served name.
        boost::system::error_code error;
        const bool existed = fs::exists(installer, error);
        const fs::path part = installer.string() + ".part-" + std::to_string(getpid());
        fs::path measured = part;
        std::string checksum;
        if (!release.package.empty())
        {
            undo.AddFile(part);
            if (!BuildImage(release, plan, installer, part, problem))
                return false;
        }
        else if (existed && fs::equivalent(release.installer, installer, error))
        {
            // Publishing an installer that already sits at its place in the
            // tree needs no copy (and copying it onto itself would empty it).
            measured = installer;
        }
        else
        {
            undo.AddFile(part);
            checksum = CopyAndDigest(release.installer, part, problem);
            if (checksum.empty())
                return false;
        }

        // Measured on the copy: the reply describes the bytes that are served.
        const std::int64_t size = UpdateManager::Check::ComputeSize(measured);
        if (checksum.empty())
            checksum = UpdateManager::Check::ComputeChecksum(measured);
        if (size <= 0 || checksum.empty())
        {
            problem = "cannot measure the copied installer " + Quoted(installer.string());
            return false;
        }

        if (!CheckReplacement(release, plan, installer, measured != installer && existed, checksum, problem))
            return false;

        // Signed (or checked once more) on the copy too: the signature must
        // describe the bytes that are served.
        std::string signature;
        if (!plan.secretKey.IsEmpty())
        {
            // Signed under its temporary name, so the trusted comment names
            // the file as it is served, as minisign's own would.
            Signing::SignOptions options;
            options.trustedComment = Signing::DefaultTrustedComment(installer.filename().string(),
                                                                    options.prehashed, std::time(nullptr));
            if (!Signing::SignFile(measured, plan.secretKey, options, signature, problem))
                return false;
        }
        else if (!plan.attachedSignature.empty())
        {
            std::string reason;
            if (!Signing::VerifyFile(measured, plan.attachedSignature, {plan.publicKey}, reason))
            {
                problem = "the copied installer " + Quoted(installer.string()) +
                          " does not match its signature: " + reason;
                return false;
            }
            signature = plan.attachedSignature;
        }

        if (measured == part)
        {
            fs::rename(part, installer);
            if (!existed)
                undo.AddFile(installer);
        }
        const fs::path signatureFile = SignatureFileOf(installer);
        if (!signature.empty())
        {
            if (!WriteFileAtomically(signatureFile, signature, problem))
                return false;
        }
        else
        {
            // An unsigned release leaves no signature of an earlier one beside it.
            boost::system::error_code ignored;
            fs::remove(signatureFile, ignored);
        }
        if (!WriteFileAtomically(latest, MakeReply(release, plan.releaseNotesHtml, size, checksum, signature),
                                 problem))
            return false;
        undo.Keep();
        return true;
    }
    catch (const fs::filesystem_error& e)
    {
        problem = e.what();
        return false;
    }
}

} // namespace Publish
} // namespace Norvale
