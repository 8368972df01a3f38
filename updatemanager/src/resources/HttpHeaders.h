#pragma once

// The header fields of an HttpClient's requests and of the replies it reads:
// the GET request with its credentials and its range, and the byte counts of
// "Content-Length" and "Content-Range", read strictly enough that a reply
// whose framing is in doubt is refused. Functions of their arguments only
// (BuildRequest also writes a log line): any thread.

#include <cstdint>
#include <string>

namespace Poco
{
namespace Net
{
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Norvale
{
namespace UpdateManager
{

// A byte count or offset from a header: decimal digits only (POCO's parser
// would also take thousand separators) and no larger than a signed 64-bit
// length, so that lengths computed from it cannot overflow.
bool ParseByteCount(const std::string& text, std::int64_t& value);

// "bytes FIRST-LAST/SIZE", SIZE possibly "*" (fullSize -1).
bool ParseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last,
                       std::int64_t& fullSize);

// The body length that every "Content-Length" field of the response names
// (-1 without one). False, with the offending value, when one is not a plain
// decimal number or two disagree: such a reply cannot be framed safely.
bool ContentLengthOf(const Poco::Net::HTTPResponse& response, std::int64_t& length, std::string& bad);

// The GET request for target: basic authentication from userInfo, and the
// range from offset on when offset is above 0.
Poco::Net::HTTPRequest BuildRequest(const std::string& target, const std::string& userInfo,
                                    std::int64_t offset);

} // namespace UpdateManager
} // namespace Norvale
