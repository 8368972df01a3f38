/*
 * Builds the GET request an HTTP client sends and reads the byte counts of the reply's framing
 * headers. ParseByteCount is the one number reader under ParseContentRange and ContentLengthOf, so
 * every count they accept is plain decimal digits that fit in a signed 64-bit value. BuildRequest
 * turns URL user information into basic credentials and a resume offset into an open-ended byte
 * range.
 */
#include "updatemanager/src/resources/HttpHeaders.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/stlutils.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <limits>

namespace Norvale
{
namespace UpdateManager
{

using stlutils::starts_with_nocase;

namespace
{

const char* const kTag = LogTag::kWeb;

} // namespace

bool ParseByteCount(const std::string& text, std::int64_t& value)
{
    // Only whitespace around the number is trimmed; a sign, an inner space or a separator still
    // fails the digit test below.
    const std::string digits = Poco::trim(text);
    if (digits.empty())
        return false;
    std::int64_t result = 0;
    for (const char c : digits)
    {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // Tests result * 10 + digit > max without computing it: after 922337203685477580, digit 7
        // gives exactly the maximum and passes, while digit 8 makes the bound 922337203685477579
        // and is refused.
        if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool ParseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last,
                       std::int64_t& fullSize)
{
    std::string text = Poco::trim(value);
    if (!starts_with_nocase(text, "bytes "))
        return false;
    // The prefix "bytes " is 6 characters, in any case.
    text = Poco::trim(text.substr(6));
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash)
        return false;
    std::int64_t from = 0;
    std::int64_t to = 0;
    // For "bytes 0-99/1000": from 0, to 99, full 1000; the last byte must lie inside the size, so
    // "0-1000/1000" is refused.
    if (!ParseByteCount(text.substr(0, dash), from) ||
        !ParseByteCount(text.substr(dash + 1, slash - dash - 1), to) || to < from)
        return false;
    const std::string size = text.substr(slash + 1);
    std::int64_t full = 0;
    if (size == "*")
        fullSize = -1;
    else if (ParseByteCount(size, full) && to < full)
        fullSize = full;
    else
        return false;
    // first and last are written only once every part has parsed; a refused header leaves them as
    // they were.
    first = from;
    last = to;
    return true;
}

bool ContentLengthOf(const Poco::Net::HTTPResponse& response, std::int64_t& length, std::string& bad)
{
    length = -1;
    // Every field is read, not just the first, so repeated headers are all checked: "10" twice
    // gives 10, while "10" then "12" returns false with bad "12".
    for (const auto& field : response)
    {
        if (Poco::icompare(field.first, "Content-Length") != 0)
            continue;
        std::int64_t value = 0;
        if (!ParseByteCount(field.second, value) || (length >= 0 && value != length))
        {
            bad = field.second;
            return false;
        }
        length = value;
    }
    return true;
}

Poco::Net::HTTPRequest BuildRequest(const std::string& target, const std::string& userInfo,
                                    std::int64_t offset)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!userInfo.empty())
    {
        // Without a colon the whole text is the user name and the password stays empty.
        const std::size_t colon = userInfo.find(':');
        // User information arrives percent-encoded, as reserved characters
        // in a password must be.
        std::string user;
        std::string password;
        Poco::URI::decode(userInfo.substr(0, colon), user);
        if (colon != std::string::npos)
            Poco::URI::decode(userInfo.substr(colon + 1), password);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        Log()->buildLog(kTag, kLogDebug, "Authenticate with ", LogText(user));
    }
    // Offset 0 asks for the whole body; offset 500 sends "bytes=500-".
    if (offset > 0)
        request.set("Range", "bytes=" + std::to_string(offset) + "-");
    return request;
}

} // namespace UpdateManager
} // namespace Norvale
