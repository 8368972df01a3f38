/*
 * Fetches one small reply over HttpClient. The constructor caps both the body size and the total
 * time. GetText runs Setup, then Read until the client has no more bytes. Get parses that text as
 * JSON and keeps it in mLastBody.
 */
#include "updatemanager/src/resources/HttpResourceClient.h"

#include "basictools/json_tools.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Norvale
{
namespace UpdateManager
{

HttpResourceClient::HttpResourceClient()
{
    LimitTotalTo(kMaxReplyBytes);
    // The receive time-out alone cannot bound a server that sends a byte now
    // and then, and the GUI thread waits for the whole reply.
    SetDeadline(Poco::Timespan(kDeadlineSeconds, 0));
}

bool HttpResourceClient::GetText(const std::string& url, std::string& text)
{
    text.clear();
    std::stringstream body;
    Setup(url);
    if (!HasSetupSucceeded())
        return false;
    while (HasBytesToRead())
        Read(body);
    // A read stopped early by the size limit, the deadline or an error leaves a result other than
    // kResultComplete, so a partial body is never returned.
    if (GetResult() != kResultComplete)
        return false;
    text = body.str();
    return true;
}

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& tree,
                             std::function<void(double)>)
{
    // Cleared first, so that after a failed Get LastBody is empty rather than an older reply.
    mLastBody.clear();
    std::string body;
    if (!GetText(url, body))
        return false;

    CLog* log = Log();
    try
    {
        ReadJson(body, "", tree);
        // Set only after parsing succeeds, so it matches the tree just filled.
        mLastBody = body;
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        log->buildLog(LogTag::kWeb, kLogError, "Invalid json format Response: ", LogText(e.what()));
        return false;
    }
    catch (...)
    {
        log->buildLog(LogTag::kWeb, kLogError, "Fatal error reading json response.");
        return false;
    }
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
