// The command line of the publish tool: its usage text and the reading of
// the options into a Release.

#include "tools/publish/Publish.h"

#include "basictools/stlutils.h"
#include "tools/publish/PublishText.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

// Printed for --help. Every option it lists for a release or a refresh is one that TargetsIn maps.
// The keygen and verify lines name forms that ParseCommandLine does not take: given to it,
// "keygen" or "verify" is an unknown argument.
const char* const kUsage =
    "Usage: publish --sku SKU --version VERSION (--installer FILE | --package FILE)\n"
    "               --url URL --output DIR\n"
    "               [--secret-key FILE [--expires-in DAYS] | --signature FILE] [--public-key FILE]\n"
    "               [--name NAME] [--product-page URL] [--platform-min VERSION]\n"
    "               [--platform-max VERSION] [--platform-display TEXT] [--release-notes FILE]\n"
    "               [--replace] [--allow-downgrade] [--delta-from [VERSION=]OLD.pkg ...]\n"
    "               [--rollout PERCENT | --rollout-days DAYS]\n"
    "       publish --refresh --sku SKU --output DIR --secret-key FILE [--public-key FILE]\n"
    "               [--expires-in DAYS] [--rollout PERCENT | --rollout-days DAYS]\n"
    "       publish keygen --secret-key FILE --public-key FILE\n"
    "       publish verify DIR [--public-key FILE]\n"
    "\n"
    "Writes into DIR the static tree that a plain web server serves as the resources\n"
    "API: the installer, copied to the path of URL, and\n"
    "api/resources/soft/SKU/mac/latest describing it (size and MD5 computed from the\n"
    "file). Serve DIR at the root of the server named in URL.\n"
    "\n"
    "--installer is a ready disk image. --package FILE.pkg is put, with its\n"
    "signature FILE.pkg.minisig, into a squashfs disk image that publish builds\n"
    "with mksquashfs (it needs --secret-key).\n"
    "--delta-from OLD.pkg (with --package; repeatable) also writes, beside the full\n"
    "image, a delta image for the users of an older release: only what changed\n"
    "since OLD.pkg (new files whole, changed ones as zstd patches when smaller),\n"
    "served as the full image's name with -from-VERSION before its extension and\n"
    "listed in the reply's \"deltas\". The old version is the one OLD.pkg.minisig\n"
    "beside it signs (with the --public-key, else the secret key's own), or is\n"
    "given as VERSION=OLD.pkg; it must be below --version.\n"
    "--secret-key signs with a minisign secret key; a locked key's password comes\n"
    "from UPDATER_SIGNING_PASSWORD, else it is asked for on the terminal.\n"
    "--signature attaches a minisign signature of the installer made elsewhere,\n"
    "which must verify with --public-key. The signature goes into the reply\n"
    "(\"signature\") and beside the installer as INSTALLER.minisig.\n"
    "Signatures name the file, the SKU and the version in their trusted comment.\n"
    "With --secret-key the reply is signed too, as latest.minisig beside it, valid\n"
    "for --expires-in DAYS (default 90): clients that trust the key refuse it after.\n"
    "keygen makes a new key pair (publish keygen --help); verify checks a published\n"
    "tree before it is uploaded (publish verify --help).\n"
    "--refresh signs the SKU's published reply in DIR again, as it is, with a new\n"
    "expiry: run it before the old one expires.\n"
    "--rollout PERCENT offers the release to that share of machines only (0 to\n"
    "100; 0 halts it); --rollout-days DAYS grows the share from 0 % now to 100 %\n"
    "DAYS days later, without publishing again. Without either, every machine\n"
    "takes it. With --refresh they change the published release's rollout (the\n"
    "reply is signed again). Each machine's place (0 to 99) is drawn on the\n"
    "machine itself for each release; the rollout is in the signed reply.\n"
    "--public-key with --secret-key checks that the key is the one expected.\n"
    "--replace replaces an installer already in DIR whose bytes differ (refused\n"
    "while another product's latest release names that file).\n"
    "--allow-downgrade publishes a version below the SKU's published latest one,\n"
    "or the same version with different bytes.\n"
    "\"--option=value\" is the same as \"--option value\"; each option but\n"
    "--delta-from is given once.\n"
    "publish --help prints this text; publish --version, alone, prints the program's version.\n";

namespace
{

// Where the value of each option goes in the release: texts, paths and flags.
struct OptionTargets
{
    // Keys are the option names with their dashes, and values point into the Release given to
    // TargetsIn, so the targets must not outlive it. Each option name is a key of one map only,
    // and the map that holds it decides how ReadOptions stores its value.
    std::map<std::string, std::string*> texts;
    std::map<std::string, fs::path*> paths;
    std::map<std::string, bool*> flags;
    // Options that may be given more than once, each value kept.
    std::map<std::string, std::vector<std::string>*> lists;
};

// Builds the map from option names to the fields of `release`. Nothing is read or cleared here, so
// a field keeps whatever it held until its option is read.
OptionTargets TargetsIn(Release& release)
{
    OptionTargets targets;
    targets.texts = {
        {"--sku", &release.sku},
        {"--version", &release.version},
        {"--url", &release.url},
        {"--name", &release.name},
        {"--product-page", &release.productPage},
        {"--platform-min", &release.platformMin},
        {"--platform-max", &release.platformMax},
        {"--platform-display", &release.platformDisplay},
        {"--expires-in", &release.expiresIn},
        {"--rollout", &release.rollout},
        {"--rollout-days", &release.rolloutDays},
    };
    targets.paths = {
        {"--installer", &release.installer},  {"--package", &release.package},
        {"--output", &release.output},        {"--release-notes", &release.releaseNotes},
        {"--secret-key", &release.secretKey}, {"--signature", &release.signature},
        {"--public-key", &release.publicKey},
    };
    // Flags take no value: their presence alone sets the field true, and nothing here sets one
    // back to false.
    targets.flags = {
        {"--replace", &release.replace},
        {"--allow-downgrade", &release.allowDowngrade},
        {"--refresh", &release.refresh},
    };
    // --delta-from is the only list option, so it is the only one exempt from the once-only rule
    // in ReadOptions.
    targets.lists = {{"--delta-from", &release.deltaFrom}};
    return targets;
}

// Reads every argument into its target; stops at --help (or -h) with `help`
// set. False with a message for an unknown or repeated option, a flag with a
// value or an option without one.
bool ReadOptions(const std::vector<std::string>& arguments, OptionTargets& targets, bool& help,
                 std::string& problem)
{
    std::map<std::string, std::string*>& texts = targets.texts;
    std::map<std::string, fs::path*>& paths = targets.paths;
    std::map<std::string, bool*>& flags = targets.flags;
    // The options read so far, kept to refuse a second one. List options are never added.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        // Help ends the reading, and nothing after it is read. Options before it have already been
        // read and checked, so an error there still returns false first. "--help=x" does not match
        // here; it is split below and refused as an unknown argument.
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
        const bool isList = targets.lists.count(option) != 0;
        // Anything that is not a known option, a stray positional word included, ends the reading
        // here.
        if (!isText && !isFlag && !isList && paths.count(option) == 0)
        {
            problem = "unknown argument " + stlutils::quoted(option);
            return false;
        }
        // A second value would silently win over the first: which one was
        // meant is the publisher's to say.
        if (!isList && !seen.insert(option).second)
        {
            problem = option + " is given more than once";
            return false;
        }
        // A flag never consumes the next argument, so in "--replace foo" the word foo is read as
        // an option and refused.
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
        // An option given as the last argument has no value to take.
        if (!joined && i + 1 >= arguments.size())
        {
            problem = option + " needs a value";
            return false;
        }
        // The separate form takes the next argument as it is, even one starting with "--": "--sku
        // --version" sets the SKU to "--version" and skips --version as an option.
        const std::string value = joined ? arguments[i].substr(equals + 1) : arguments[++i];
        if (isList)
        {
            // An empty list entry is refused here. An empty text or path is stored and later
            // counts as not given, so "--sku=" fails as "--sku is required".
            if (value.empty())
            {
                problem = option + " needs a value";
                return false;
            }
            targets.lists[option]->push_back(value);
        }
        else if (isText)
            *texts[option] = value;
        else
            *paths[option] = value;
    }
    return true;
}

// A refresh takes the SKU, the output, the key, the expiry and the rollout,
// nothing that describes a release.
bool CheckRefresh(OptionTargets& targets, std::string& problem)
{
    // --refresh is listed because it is itself a flag, and that flag is set in this mode.
    const std::set<std::string> allowed = {"--sku",        "--output",  "--secret-key", "--public-key",
                                           "--expires-in", "--refresh", "--rollout",    "--rollout-days"};
    // Each offending option overwrites `problem`, so the message names the last one met: texts,
    // paths and flags each in alphabetical order, then lists. --delta-from is refused whenever it
    // has an entry, because it is not in `allowed`.
    for (const auto& text : targets.texts)
        if (!text.second->empty() && allowed.count(text.first) == 0)
            problem = text.first;
    for (const auto& path : targets.paths)
        if (!path.second->empty() && allowed.count(path.first) == 0)
            problem = path.first;
    for (const auto& flag : targets.flags)
        if (*flag.second && allowed.count(flag.first) == 0)
            problem = flag.first;
    for (const auto& list : targets.lists)
        if (!list.second->empty())
            problem = list.first;
    if (!problem.empty())
    {
        problem = "--refresh re-signs the published reply as it is: " + problem + " does not go with it";
        return false;
    }
    // The three required options span two maps: --sku is a text, while --output and --secret-key
    // are paths. So the text map is tried first and the path map otherwise.
    for (const char* required : {"--sku", "--output", "--secret-key"})
    {
        const bool given = targets.texts.count(required) ? !targets.texts[required]->empty()
                                                         : !targets.paths[required]->empty();
        if (!given)
        {
            problem = std::string(required) + " is required with --refresh";
            return false;
        }
    }
    return true;
}

// The options every release needs.
bool CheckRequired(OptionTargets& targets, std::string& problem)
{
    std::map<std::string, std::string*>& texts = targets.texts;
    std::map<std::string, fs::path*>& paths = targets.paths;
    // --sku, --version and --url are looked up as texts, and --output as a path. An empty value,
    // as from "--url=", counts as missing.
    for (const char* required : {"--sku", "--version", "--url", "--output"})
    {
        const bool given = texts.count(required) ? !texts[required]->empty() : !paths[required]->empty();
        if (!given)
        {
            problem = std::string(required) + " is required";
            return false;
        }
    }
    return true;
}

// The options that go together: one installer source, one way of signing,
// and a package only with a key to sign it.
bool CheckCombination(const Release& release, std::string& problem)
{
    // Equal emptiness covers two cases: both empty means neither was given, and both set means
    // both were. The message tells the two apart.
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
    if (!release.deltaFrom.empty() && release.package.empty())
    {
        problem = "--delta-from needs --package: a delta is made between two packages";
        return false;
    }
    return true;
}

} // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments, Release& release, bool& help,
                      std::string& problem)
{
    help = false;
    // `help` is cleared first, so it reflects only these arguments and not a caller's earlier
    // value.
    OptionTargets targets = TargetsIn(release);
    if (!ReadOptions(arguments, targets, help, problem))
        return false;
    if (help)
        return true;
    // Checked before the mode is chosen, so this rule holds for a refresh as well as for a new
    // release.
    if (!release.rollout.empty() && !release.rolloutDays.empty())
    {
        problem = "--rollout and --rollout-days exclude each other: give a percentage or a schedule";
        return false;
    }
    // A refresh skips CheckRequired and CheckCombination. It has no version, URL or installer, and
    // CheckRefresh refuses to see them given at all.
    if (release.refresh)
        return CheckRefresh(targets, problem);
    if (!CheckRequired(targets, problem))
        return false;
    return CheckCombination(release, problem);
}

} // namespace Publish
} // namespace Norvale
