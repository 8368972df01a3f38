#include "updatemanager/src/resources/ImageSignature.h"

#include "basictools/ReleaseKeys.h"
#include "basictools/Signature.h"
#include "basictools/VersionNumber.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Platform.h"
#include "basictools/signature/ReleaseMatch.h"

#include <vector>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kDownload;

// Whether a verified signature's fields name this release. False (with one
// error line) otherwise.
bool SignedForThisRelease(const ImageRelease& release, const boost::filesystem::path& file,
                          const std::string& trustedComment)
{
    Signing::ExpectedRelease expected;
    expected.sku = release.sku;
    expected.version = release.version;
    // The release's file name: the file itself may be written under another
    // (its partial name, or a free name beside a file of the user's).
    expected.file = release.fileName.empty() ? file.filename().string() : release.fileName;
    expected.from = release.from;
    const Signing::ReleaseMatch match = Signing::MatchRelease(trustedComment, expected);
    if (!match.readable)
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": ", LogText(match.problem));
        return false;
    }
    if (match.matches)
    {
        // The helper refuses a package whose signed version (or from:) is
        // no version number; the image is refused here already.
        for (const char* field : {"version", "from"})
        {
            const std::string value = match.Value(field);
            if ((field == std::string("version") || !value.empty()) &&
                !VersionNumber::IsReleaseVersion(value))
            {
                Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": its signature's ", field, " ",
                                LogText(value), " is not a version number");
                return false;
            }
        }
        return true;
    }
    const auto missing = [&match](Signing::ReleaseField field)
    {
        const Signing::FieldDifference* difference = match.DifferenceIn(field);
        return difference != nullptr && !difference->given;
    };
    if (missing(Signing::kSkuField) || missing(Signing::kVersionField))
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file),
                        ": its signature does not say which product and version it is for");
        return false;
    }
    // Every field side by side, whichever differs: " from:" only where a
    // delta's signature has it or a delta is expected.
    const std::string signedFrom =
        match.fields.count("from") == 0 ? std::string() : " from:" + match.Value("from");
    const std::string expectedFrom = expected.from.empty() ? std::string() : " from:" + expected.from;
    const std::string signedFor = "sku:" + match.Value("sku") + " version:" + match.Value("version") +
                                  " file:" + match.Value("file") + signedFrom;
    const std::string wanted =
        "sku:" + expected.sku + " version:" + expected.version + " file:" + expected.file + expectedFrom;
    Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": it is signed for ", LogText(signedFor),
                    ", not for ", LogText(wanted));
    return false;
}

} // namespace

bool ImageSignatureHolds(const ImageRelease& release, const boost::filesystem::path& file)
{
    const boost::filesystem::path keyDir = Platform::Get().releaseKeyDir;
    std::vector<Signing::PublicKey> keys;
    std::string problem;
    // A download that names no product has no key to look up.
    const ReleaseKeys::Lookup lookup = release.sku.empty()
                                           ? ReleaseKeys::Lookup::kNoKey
                                           : ReleaseKeys::FindProductKeys(keyDir, release.sku, keys, problem);
    switch (lookup)
    {
    case ReleaseKeys::Lookup::kNoKey:
        Log()->buildLog(kTag, kLogWarning, "No release key for ", LogText(release.sku), " in ", keyDir, ": ",
                        LogPath(file), " is not signature-checked");
        return true;
    case ReleaseKeys::Lookup::kUntrusted:
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": the release key of ",
                        LogText(release.sku), " is not trusted (", LogText(problem), ")");
        return false;
    case ReleaseKeys::Lookup::kTrusted:
        break;
    }

    if (release.signature.empty())
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": the release has no signature while ",
                        LogText(release.sku), " has a release key");
        return false;
    }
    Signing::Verified verified;
    if (!Signing::VerifyFile(file, release.signature, keys, problem, &verified))
    {
        Log()->buildLog(kTag, kLogError, "Bad signature for ", LogPath(file), ": ", LogText(problem));
        return false;
    }
    if (!SignedForThisRelease(release, file, verified.trustedComment))
        return false;
    Log()->buildLog(kTag, kLogInfo, "Signature of ", LogPath(file), " verified with the key ",
                    LogText(verified.keyId), " of ", LogText(release.sku));
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
