/*
 * Handles URL text without decoding it. SplitUrl cuts a URL into scheme, authority, path and
 * query. ResolveReference builds a redirect's absolute URL from those parts, merging relative
 * paths and removing dot segments. RequestTargetOf makes the request line from the same parts.
 * SchemeOf and MaskUrlPassword scan the text directly.
 */
#include "updatemanager/src/resources/HttpUrl.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

// Takes out the "." and ".." segments of an absolute path, which a relative
// reference merged with its base's folder can bring.
std::string RemoveDotSegments(const std::string& path)
{
    std::vector<std::string> segments;
    bool endsInFolder = false;
    // Starts past the leading "/": the path must be absolute.
    std::size_t start = 1;
    while (true)
    {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string segment = path.substr(start, last ? std::string::npos : slash - start);
        // "/a/b/.." gives segments [a] and a trailing folder, so "/a/"; "/a/./c" gives "/a/c";
        // ".." at the top is dropped, so "/../x" gives "/x".
        endsInFolder = last && (segment == "." || segment == "..");
        if (segment == "..")
        {
            if (!segments.empty())
                segments.pop_back();
        }
        else if (segment != ".")
        {
            segments.push_back(segment);
        }
        if (last)
            break;
        start = slash + 1;
    }
    std::string result;
    for (const std::string& segment : segments)
        result += "/" + segment;
    // A path that reduces to nothing, such as "/..", becomes "/".
    if (endsInFolder || result.empty())
        result += "/";
    return result;
}

} // namespace

RawUrl SplitUrl(const std::string& url)
{
    RawUrl parts;
    // The fragment is cut first, so nothing after "#" reaches the other parts.
    std::string rest = url.substr(0, url.find('#'));
    const std::size_t colon = rest.find(':');
    // A colon counts as the scheme's end only before any "/" or "?", so in "a/b:c" there is no
    // scheme.
    if (colon != std::string::npos && rest.find_first_of("/?") > colon)
    {
        parts.scheme = rest.substr(0, colon);
        rest.erase(0, colon + 1);
    }
    if (rest.compare(0, 2, "//") == 0)
    {
        const std::size_t end = rest.find_first_of("/?", 2);
        parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest.erase(0, end == std::string::npos ? rest.size() : end);
    }
    const std::size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != std::string::npos)
        parts.query = rest.substr(question);
    return parts;
}

std::string SchemeOf(const std::string& url)
{
    const std::size_t colon = url.find(':');
    if (colon == 0 || colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::string();
    std::string scheme;
    for (std::size_t at = 0; at < colon; ++at)
    {
        const unsigned char c = static_cast<unsigned char>(url[at]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return std::string();
        scheme += static_cast<char>(std::tolower(c));
    }
    // When no "//" follows and only digits come after the colon, the text is a host and port:
    // "localhost:8080/file" gives an empty scheme, while "mailto:x" gives "mailto".
    if (url.compare(colon + 1, 2, "//") != 0)
    {
        const std::size_t end = url.find_first_of("/?#", colon + 1);
        const std::string port =
            url.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos)
            return std::string();
    }
    return scheme;
}

bool HasUnsupportedScheme(const std::string& url)
{
    const std::string scheme = SchemeOf(url);
    return !scheme.empty() && scheme != "http" && scheme != "https";
}

std::string ResolveReference(const std::string& base, const std::string& reference)
{
    const RawUrl from = SplitUrl(base);
    const RawUrl to = SplitUrl(reference);
    // A reference with its own scheme is taken whole, without its fragment.
    if (!to.scheme.empty())
        return reference.substr(0, reference.find('#'));
    const std::string origin = from.scheme + "://";
    // A reference starting with "//" names a new authority and keeps the base's scheme.
    if (reference.compare(0, 2, "//") == 0)
        return from.scheme + ":" + reference.substr(0, reference.find('#'));
    if (to.path.empty())
        return origin + from.authority + from.path + (to.query.empty() ? from.query : to.query);
    if (to.path[0] == '/')
        return origin + from.authority + to.path + to.query;
    const std::string folder = from.path.substr(0, from.path.rfind('/') + 1);
    return origin + from.authority + RemoveDotSegments((folder.empty() ? "/" : folder) + to.path) + to.query;
}

std::string RequestTargetOf(const std::string& url)
{
    const RawUrl parts = SplitUrl(url);
    // An empty path becomes "/", since a request line needs a target.
    const std::string written = (parts.path.empty() ? "/" : parts.path) + parts.query;
    std::string target;
    for (const char c : written)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        // "%" and every other visible ASCII byte pass unchanged, so escapes already written reach
        // the server as they are; a space becomes "%20", byte 0xC3 becomes "%C3". Four characters
        // hold "%XX" and the terminator.
        if (byte <= 0x20 || byte >= 0x7f)
        {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
            target += escaped;
        }
        else
        {
            target += c;
        }
    }
    return target;
}

std::string MaskUrlPassword(const std::string& url)
{
    // Without "://" the authority is read from the start of the text.
    const std::size_t schemeEnd = url.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string authority =
        url.substr(authorityStart,
                   authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    const std::size_t at = authority.rfind('@');
    if (at == std::string::npos)
        return url;
    const std::size_t colon = authority.find(':');
    // A colon after the "@" is the port's; with no password the URL comes back unchanged.
    if (colon == std::string::npos || colon > at)
        return url;
    std::string masked = url;
    masked.replace(authorityStart + colon + 1, at - colon - 1, "***");
    return masked;
}

} // namespace UpdateManager
} // namespace Norvale
