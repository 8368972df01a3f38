/*
 * Chooses the proxy for one connection from the proxy environment variables. FromEnvironment
 * copies the listed variables into a map once, and For then reads only that map. For takes the
 * scheme's variable, or all_proxy when that is unset, then checks no_proxy against the target host
 * and port, and parses the chosen value into a ProxyServer. The returned choice names the variable
 * that decided: the no_proxy name when the host bypasses the proxy, and empty when no proxy
 * applies. It carries a problem text when the value cannot be used.
 */
#include "updatemanager/src/resources/ProxySettings.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

// Every variable a choice can read. "HTTP_PROXY" is left out on purpose: a
// CGI program gets the request's "Proxy:" header as HTTP_PROXY, so a client
// cannot trust it to come from the user ("httpoxy").
const char* const kVariableNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

bool IsIpAddress(const std::string& host)
{
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address);
}

// Comparing parsed addresses lets different spellings of one address match, such as "::1" and
// "0:0:0:0:0:0:0:1".
bool SameIpAddress(const std::string& a, const std::string& b)
{
    Poco::Net::IPAddress first;
    Poco::Net::IPAddress second;
    return Poco::Net::IPAddress::tryParse(a, first) && Poco::Net::IPAddress::tryParse(b, second) &&
           first == second;
}

// A host name as no_proxy compares it: lower case, without the trailing dot
// of a fully qualified name.
std::string Normalised(std::string host)
{
    Poco::toLowerInPlace(host);
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

// Five digits at most keeps the value far from overflow; 0 and values above 65535 are refused, so
// "65536" fails while "08080" gives 8080.
bool ParsePort(const std::string& text, Poco::UInt16& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > std::numeric_limits<Poco::UInt16>::max())
        return false;
    port = static_cast<Poco::UInt16>(value);
    return true;
}

// One no_proxy entry: its host part and, when it names one, its port (0
// otherwise). IPv6 addresses come bare ("::1") or in brackets, which a port
// then needs ("[::1]:8080").
bool SplitEntry(const std::string& entry, std::string& host, Poco::UInt16& port)
{
    port = 0;
    if (!entry.empty() && entry[0] == '[')
    {
        const std::size_t close = entry.find(']');
        if (close == std::string::npos)
            return false;
        host = entry.substr(1, close - 1);
        const std::string rest = entry.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && ParsePort(rest.substr(1), port));
    }
    // Two or more colons without brackets mean a bare IPv6 address with no port. A single colon
    // splits host and port, so "example.com:8443" gives port 8443, and "host:abc" fails and then
    // matches nothing.
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos)
    {
        host = entry;
        return true;
    }
    host = entry.substr(0, colon);
    return ParsePort(entry.substr(colon + 1), port);
}

bool EntryMatches(const std::string& entry, const std::string& host, Poco::UInt16 port)
{
    std::string name;
    Poco::UInt16 entryPort = 0;
    if (!SplitEntry(entry, name, entryPort))
        return false;
    // An entry port of 0 means the entry names no port and so applies to every port.
    if (entryPort != 0 && entryPort != port)
        return false;
    // An IP target matches only an equal IP entry; the domain suffix rule below never applies to
    // addresses.
    if (IsIpAddress(host))
        return SameIpAddress(name, host);
    // A leading dot only says "the domain": the domain's own name matches too.
    if (!name.empty() && name[0] == '.')
        name.erase(0, 1);
    name = Normalised(name);
    // An entry that is only "." is empty once stripped and matches nothing.
    if (name.empty())
        return false;
    if (host == name)
        return true;
    // A suffix only at a boundary between labels.
    return host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
           host[host.size() - name.size() - 1] == '.';
}

// Commas, spaces and tabs all separate entries, and runs of them yield no empty entries, so "a,
// b,,c" gives a, b, c.
std::vector<std::string> Entries(const std::string& list)
{
    std::vector<std::string> entries;
    std::string entry;
    for (const char c : list)
    {
        if (c == ',' || c == ' ' || c == '\t')
        {
            if (!entry.empty())
                entries.push_back(entry);
            entry.clear();
        }
        else
        {
            entry += c;
        }
    }
    if (!entry.empty())
        entries.push_back(entry);
    return entries;
}

} // namespace

std::string ProxyServer::ForLog() const
{
    std::string text = "http://";
    if (!user.empty())
    {
        std::string encoded;
        Poco::URI::encode(user, ":@/?#[]%", encoded);
        text += encoded + ":***@";
    }
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return text + ":" + std::to_string(port);
}

bool ProxyServer::operator==(const ProxyServer& other) const
{
    return host == other.host && port == other.port && user == other.user && password == other.password;
}

// Unset variables are absent from the map, which keeps them apart from variables set to empty. For
// relies on that difference.
ProxySettings ProxySettings::FromEnvironment()
{
    Variables variables;
    for (const char* name : kVariableNames)
    {
        const char* value = std::getenv(name);
        if (value != nullptr)
            variables[name] = value;
    }
    return ProxySettings(std::move(variables));
}

ProxySettings::ProxySettings(Variables variables) : mVariables(std::move(variables)) {}

// The pointer points into mVariables and stays valid while this object lives.
const std::string* ProxySettings::Find(const std::string& name) const
{
    const auto found = mVariables.find(name);
    return found == mVariables.end() ? nullptr : &found->second;
}

ProxyChoice ProxySettings::For(bool secure, const std::string& host, Poco::UInt16 port) const
{
    ProxyChoice choice;
    // The scheme's own variable wins, even when it is set empty (which means
    // no proxy for that scheme); all_proxy counts only without it.
    std::vector<const char*> order = {"http_proxy"};
    // Secure connections try the lowercase name first; plain http reads only the lowercase name.
    if (secure)
        order = {"https_proxy", "HTTPS_PROXY"};
    const std::string* value = nullptr;
    for (const char* name : order)
    {
        if ((value = Find(name)) != nullptr)
        {
            choice.variable = name;
            break;
        }
    }
    if (value == nullptr)
    {
        for (const char* name : {"all_proxy", "ALL_PROXY"})
        {
            if ((value = Find(name)) != nullptr)
            {
                choice.variable = name;
                break;
            }
        }
    }
    // If https_proxy is set to "", the value is found but blank, so no proxy is used and all_proxy
    // is never read.
    if (value == nullptr || Poco::trim(*value).empty())
    {
        choice.variable.clear();
        return choice;
    }
    // Only the first of the two names that is set is consulted. A set no_proxy that does not match
    // ends the loop, so NO_PROXY is then ignored.
    for (const char* name : {"no_proxy", "NO_PROXY"})
    {
        const std::string* noProxy = Find(name);
        if (noProxy == nullptr)
            continue;
        if (Bypasses(*noProxy, host, port))
        {
            choice.variable = name;
            return choice;
        }
        break;
    }
    ProxyServer server;
    // On failure the server stays unset and problem says why, while variable still names the
    // source.
    if (ParseProxyUrl(*value, server, choice.problem))
        choice.server = server;
    return choice;
}

bool ProxySettings::ParseProxyUrl(const std::string& url, ProxyServer& server, std::string& problem)
{
    const std::string text = Poco::trim(url);
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string::npos && Poco::icompare(text.substr(0, schemeEnd), "http") != 0)
    {
        problem = "unsupported proxy scheme \"" + text.substr(0, schemeEnd) + "\"";
        return false;
    }
    Poco::URI uri;
    try
    {
        uri = Poco::URI(schemeEnd == std::string::npos ? "http://" + text : text);
    }
    catch (const Poco::Exception&)
    {
        // POCO's message can quote the user information: only say what it is.
        problem = "not a proxy URL";
        return false;
    }
    const std::string& host = uri.getHost();
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos)
    {
        problem = "no proxy host";
        return false;
    }
    server = ProxyServer();
    server.host = host;
    server.port = uri.getSpecifiedPort() != 0 ? uri.getSpecifiedPort() : kDefaultPort;
    const std::string& userInfo = uri.getUserInfo();
    if (!userInfo.empty())
    {
        // The user information splits at the first colon, so a password may contain colons. Both
        // halves are percent-decoded, so "me:p%40ss" gives user "me" and password "p@ss".
        const std::size_t colon = userInfo.find(':');
        Poco::URI::decode(userInfo.substr(0, colon), server.user);
        if (colon != std::string::npos)
            Poco::URI::decode(userInfo.substr(colon + 1), server.password);
    }
    return true;
}

bool ProxySettings::Bypasses(const std::string& noProxy, const std::string& host, Poco::UInt16 port)
{
    // The host is normalised once before all entries, so "Example.COM." is compared as
    // "example.com". A "*" entry bypasses every host.
    const std::string name = Normalised(host);
    for (const std::string& entry : Entries(noProxy))
    {
        if (entry == "*" || EntryMatches(entry, name, port))
            return true;
    }
    return false;
}

} // namespace UpdateManager
} // namespace Norvale
