#include "updatemanager/src/resources/ReplySignature.h"

#include "basictools/ReleaseKeys.h"
#include "basictools/Signature.h"
#include "basictools/VersionNumber.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Descriptor.h"
#include "basictools/platform/Platform.h"
#include "basictools/signature/ReleaseMatch.h"
#include "basictools/stlutils.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kUpdateManager;

// The reply's bytes in a private file for the verifier, gone with the object.
class ReplyFile
{
public:
    explicit ReplyFile(const std::string& bytes)
    {
        std::string pattern = (fs::temp_directory_path() / "updater-reply-XXXXXX").string();
        const int fd = mkstemp(&pattern[0]);
        if (fd < 0)
            return;
        const bool whole = Platform::WriteAll(fd, bytes.data(), bytes.size());
        ::close(fd);
        mPath = pattern;
        mWhole = whole;
    }
    ~ReplyFile()
    {
        if (!mPath.empty())
            ::unlink(mPath.c_str());
    }
    ReplyFile(const ReplyFile&) = delete;
    ReplyFile& operator=(const ReplyFile&) = delete;

    bool Ready() const { return mWhole; }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
    bool mWhole = false;
};

} // namespace

bool ReplySignatureHolds(HttpResourceClient& client, const std::string& sku, const std::string& version,
                         const std::string& replyUrl, const std::string& reply, std::time_t now)
{
    const fs::path keyDir = Platform::Get().releaseKeyDir;
    std::vector<Signing::PublicKey> keys;
    std::string problem;
    switch (ReleaseKeys::FindProductKeys(keyDir, sku, keys, problem))
    {
    case ReleaseKeys::Lookup::kNoKey:
        return true;
    case ReleaseKeys::Lookup::kUntrusted:
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " cannot be checked: the release key of ", LogText(sku), " is not trusted (",
                        LogText(problem), ")");
        return false;
    case ReleaseKeys::Lookup::kTrusted:
        break;
    }

    std::string signature;
    if (!client.GetText(replyUrl + ".minisig", signature))
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " is not signed: there is no latest.minisig beside it");
        return false;
    }
    const ReplyFile file(reply);
    Signing::Verified verified;
    if (!file.Ready() || !Signing::VerifyFile(file.Path(), signature, keys, problem, &verified))
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " has a bad signature: ",
                        LogText(file.Ready() ? problem : "it could not be written for the check"));
        return false;
    }
    // The reply names its version; its file (latest) and from: say nothing here.
    Signing::ExpectedRelease expected;
    expected.sku = sku;
    expected.version = version;
    expected.compared = Signing::kSkuField | Signing::kVersionField;
    const Signing::ReleaseMatch match = Signing::MatchRelease(verified.trustedComment, expected);
    if (!match.readable)
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " has a bad signature: ", LogText(match.problem));
        return false;
    }
    if (const Signing::FieldDifference* product = match.DifferenceIn(Signing::kSkuField))
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " is signed for another product (",
                        LogText(product->value.empty() ? "none named" : product->value), ")");
        return false;
    }
    if (const Signing::FieldDifference* other = match.DifferenceIn(Signing::kVersionField))
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " is signed for version ", LogText(other->value.empty() ? "(none)" : other->value),
                        ", not for ", LogText(version));
        return false;
    }
    // The version is compared with the installed one: a text the ordering
    // reads as no version, or as another one, is no release to offer.
    if (!VersionNumber::IsReleaseVersion(version))
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " is signed for version ", LogText(version), ", which is not a version number");
        return false;
    }
    const std::string expires = match.Value("expires");
    const bool number = !expires.empty() && expires.size() <= 18 &&
                        expires.find_first_not_of("0123456789") == std::string::npos;
    if (!number)
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku),
                        " does not say when it expires");
        return false;
    }
    const std::time_t expiry = static_cast<std::time_t>(std::stoll(expires));
    if (expiry <= now)
    {
        Log()->buildLog(kTag, kLogError, "The release information of ", LogText(sku), " expired on ",
                        stlutils::utc_date(expiry));
        return false;
    }
    Log()->buildLog(kTag, kLogInfo, "The release information of ", LogText(sku), " ", LogText(version),
                    " is signed with the key ", LogText(verified.keyId), " until ",
                    stlutils::utc_date(expiry));
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
