#pragma once

// Which proxy a request goes through, chosen from the environment the way
// curl chooses: "http_proxy" (lower case only) for http, "https_proxy" or
// "HTTPS_PROXY" for https, "all_proxy" or "ALL_PROXY" for either when the
// scheme's own variable is not set, and no proxy for the hosts "no_proxy" (or
// "NO_PROXY") names. Values only; any thread (reading the environment races
// with nothing but a change of it).

#include <Poco/Types.h>

#include <map>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

// An HTTP proxy and the credentials it gets as basic authentication.
struct ProxyServer
{
    std::string host; // empty: no proxy, straight to the server
    Poco::UInt16 port = 0;
    std::string user; // decoded from the proxy URL's user information
    std::string password;

    bool IsSet() const { return !host.empty(); }
    // "http://user:***@host:port", or "http://host:port" without a user: the
    // password never goes to a log line.
    std::string ForLog() const;

    bool operator==(const ProxyServer& other) const;
    bool operator!=(const ProxyServer& other) const { return !(*this == other); }
};

struct ProxyChoice
{
    ProxyServer server; // not set: straight to the server
    // The variable that decided: the proxy variable used, "no_proxy" or
    // "NO_PROXY" when that lets the host bypass the proxy, or empty when no
    // proxy variable applies.
    std::string variable;
    // Why the variable's value is no usable proxy; empty when it is. A
    // request must then fail rather than go around the proxy.
    std::string problem;
};

class ProxySettings
{
public:
    // curl's port for a proxy URL that names none.
    static constexpr Poco::UInt16 kDefaultPort = 1080;

    // The proxy variables that are set (an empty value counts as set), by name.
    using Variables = std::map<std::string, std::string>;

    // The proxy variables of this process's environment, as they are now.
    static ProxySettings FromEnvironment();

    explicit ProxySettings(Variables variables);

    // The proxy for a request to this host (as the URL names it, IPv6
    // addresses without brackets) and port.
    ProxyChoice For(bool secure, const std::string& host, Poco::UInt16 port) const;

    // "[http://][user[:password]@]host[:port][/]", user and password
    // percent-encoded; a URL without a scheme is http. False with the reason
    // (which never repeats the credentials) when it names no HTTP proxy:
    // other kinds (https, socks) are not supported.
    static bool ParseProxyUrl(const std::string& url, ProxyServer& server, std::string& problem);

    // Whether a no_proxy list lets this host bypass the proxy: "*" matches
    // every host; other entries, separated by commas or blanks, match the host
    // itself and the names under it ("example.com" and ".example.com" both
    // match "example.com" and "www.example.com", never "myexample.com").
    // An IP address matches only itself. An entry with ":port" matches only
    // requests to that port.
    static bool Bypasses(const std::string& noProxy, const std::string& host, Poco::UInt16 port);

private:
    const std::string* Find(const std::string& name) const;

    Variables mVariables;
};

} // namespace UpdateManager
} // namespace Norvale
