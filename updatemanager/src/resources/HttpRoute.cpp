/*
 * Decides each hop of a request: which proxy the environment names for the hop's host, whether a
 * reply is a redirect that may be followed or a proxy's own refusal. FollowRedirect rewrites the
 * caller's HttpTarget in place, so the caller can loop one hop at a time, calling ChooseProxy
 * again for each new target. Refused hops are logged here, with passwords masked.
 */
#include "updatemanager/src/resources/HttpRoute.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/HttpUrl.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>

#include <memory>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kWeb;

} // namespace

bool IsRedirect(int status)
{
    // Only these statuses are followed; 300 and 304 are treated as final replies.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsProxyRefusal(const Poco::Net::HTTPResponse& response)
{
    const int status = response.getStatus();
    // 407 counts with or without "Via". A 404 without "Via" is the proxy's, a 404 with it the
    // server's. 416 never counts.
    return status == 407 || (status >= 400 && status != 416 && !response.has("Via"));
}

bool ChooseProxy(const HttpTarget& target, const std::string& url, ProxyServer& proxy,
                 std::string& proxyForLog)
{
    // The environment is read on every call, so each hop gets the choice for its own host and
    // scheme.
    const ProxyChoice choice = ProxySettings::FromEnvironment().For(
        target.uri.getScheme() == "https", target.uri.getHost(), target.uri.getPort());
    if (!choice.problem.empty())
    {
        Log()->buildLog(kTag, kLogError, "Error connecting to ", url, ": unusable proxy in ", choice.variable,
                        ": ", LogText(choice.problem));
        return false;
    }
    proxy = choice.server;
    proxyForLog = proxy.IsSet() ? LogText(proxy.ForLog()) : std::string();
    if (proxy.IsSet())
        Log()->buildLog(kTag, kLogDebug, "Proxy for ", LogText(target.uri.getHost()), ": ", proxyForLog, " (",
                        choice.variable, ")");
    else if (!choice.variable.empty())
        Log()->buildLog(kTag, kLogDebug, "No proxy for ", LogText(target.uri.getHost()), " (",
                        choice.variable, ")");
    return true;
}

// Content delivery networks answer downloads with redirects, but none needs
// more than a few hops, nor a step down from https.
bool FollowRedirect(const Poco::Net::HTTPResponse& response, const std::string& url, int redirects,
                    int maxRedirects, HttpTarget& target)
{
    const int status = response.getStatus();
    const std::string location = Poco::trim(response.get("Location", std::string()));
    if (location.empty())
    {
        Log()->buildLog(kTag, kLogError, "Redirect (", status, ") without a location from ", url);
        return false;
    }
    // Resolved before the count check so that the "too many" line can name where the chain was
    // going.
    const std::string next = ResolveReference(target.url, location);
    if (redirects >= maxRedirects)
    {
        Log()->buildLog(kTag, kLogError, "Too many redirects for ", url, ", the last to ",
                        LogText(MaskUrlPassword(next)));
        return false;
    }
    std::unique_ptr<HttpTarget> followed;
    try
    {
        // Poco::URI throws on a location it cannot parse. Building into a separate object leaves
        // target untouched when any check fails.
        followed = std::make_unique<HttpTarget>(next);
    }
    catch (const std::exception& error)
    {
        Log()->buildLog(kTag, kLogError, "Bad redirect location from ", url, ": ",
                        LogText(DescribeError(error)));
        return false;
    }
    const std::string& scheme = followed->uri.getScheme();
    // http to https is allowed; https to http, or any other scheme such as ftp, is refused.
    if ((scheme != "http" && scheme != "https") || (target.uri.getScheme() == "https" && scheme != "https"))
    {
        Log()->buildLog(kTag, kLogError, "Refused redirect from ", LogText(target.uri.getScheme()), " to ",
                        LogText(MaskUrlPassword(next)));
        return false;
    }
    // Credentials are for the host they were given with; what the location
    // itself writes as user information is never sent.
    followed->userInfo =
        Poco::icompare(followed->uri.getHost(), target.uri.getHost()) == 0 ? target.userInfo : std::string();
    Log()->buildLog(kTag, kLogDebug, "Redirect (", status, ") to ", LogText(MaskUrlPassword(next)));
    // Host names compare case-insensitively and ports are not compared, so a redirect to the same
    // host on another port keeps the credentials.
    target = *followed;
    return true;
}

std::string DescribeError(const std::exception& error)
{
    // Plain standard exceptions fall back to what().
    const auto* poco = dynamic_cast<const Poco::Exception*>(&error);
    return poco != nullptr ? poco->displayText() : std::string(error.what());
}

} // namespace UpdateManager
} // namespace Norvale
