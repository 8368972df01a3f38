#pragma once

// The text of the URLs an HttpClient requests: taken apart as written
// (nothing decoded), a redirect's reference resolved against the URL it came
// from, the target of the request line, and the password masked for log
// lines. Functions of their arguments only: any thread.

#include <string>

namespace Norvale
{
namespace UpdateManager
{

// The parts of a URL as written (nothing decoded), the fragment left out.
struct RawUrl
{
    std::string scheme;    // without ":"
    std::string authority; // without "//"
    std::string path;      // with its leading "/", possibly empty
    std::string query;     // with its "?", possibly empty
};

RawUrl SplitUrl(const std::string& url);

// The scheme the URL begins with, in lowercase; empty when it begins with
// none. A host name and its port ("localhost:8080/file") are no scheme.
std::string SchemeOf(const std::string& url);

// Whether the URL names a scheme that no request is sent for: any but http
// and https.
bool HasUnsupportedScheme(const std::string& url);

// The absolute URL a "Location" names, seen from base; what the reference
// writes is kept as written.
std::string ResolveReference(const std::string& base, const std::string& reference);

// What goes on the request line: the path and query exactly as the URL
// writes them, so that the server sees the file the link names ("%2F" or
// "%2e%2e" decoded would name another). Only bytes that cannot appear on a
// request line at all (controls, spaces, non-ASCII) are percent-encoded.
std::string RequestTargetOf(const std::string& url);

// The URL with the password of its user information replaced by "***",
// for log lines.
std::string MaskUrlPassword(const std::string& url);

} // namespace UpdateManager
} // namespace Norvale
