#pragma once

// Where each request of an HttpClient goes: the target of one hop, the proxy
// the environment names for its host, whether a reply is a redirect (and
// where a redirect may lead) or a proxy's own refusal. Functions of their
// arguments and the environment only, which write the log lines of a refused
// hop: any thread.

#include "updatemanager/src/resources/ProxySettings.h"

#include <Poco/URI.h>

#include <exception>
#include <string>

namespace Poco
{
namespace Net
{
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Norvale
{
namespace UpdateManager
{

// Where one request goes: the URL as written (absolute, with its scheme), its
// parsed form for the server's address, and the credentials it still carries.
struct HttpTarget
{
    std::string url;
    Poco::URI uri;
    std::string userInfo;

    explicit HttpTarget(const std::string& absolute)
        : url(absolute), uri(absolute), userInfo(uri.getUserInfo())
    {
    }
};

bool IsRedirect(int status);

// Whether a proxy answered a plain http request itself rather than passing
// the server's reply on. Every reply a proxy forwards carries its "Via"
// header, and only a proxy asks for its own credentials (407): an error
// without one is the proxy's refusal (access denied, the server out of its
// reach), which tells nothing about the server.
bool IsProxyRefusal(const Poco::Net::HTTPResponse& response);

// The proxy for the target's host, read from the environment at each hop, so
// that a redirect to another host gets that host's choice; proxyForLog names
// it (password masked, escaped; empty: none). False, with the error logged, when the
// proxy setting is not usable: the request must then fail as for an
// unreachable server, since going around a proxy the user set would not
// reach the server either. url (password masked, escaped) is the request's, for the
// log lines.
bool ChooseProxy(const HttpTarget& target, const std::string& url, ProxyServer& proxy,
                 std::string& proxyForLog);

// Points target at the location of the redirect response, the one after
// redirects others, when it may be followed: at most maxRedirects of them,
// never from https to http nor to another scheme, and without the credentials
// once the host changes. False, with the error logged, when the request must
// fail. url (password masked, escaped) is the request's, for the log lines.
bool FollowRedirect(const Poco::Net::HTTPResponse& response, const std::string& url, int redirects,
                    int maxRedirects, HttpTarget& target);

// POCO's exceptions tell what went wrong in displayText(); their what() holds
// only the exception's name.
std::string DescribeError(const std::exception& error);

} // namespace UpdateManager
} // namespace Norvale
