#pragma once

// Small text helpers of the publish tool: names that can stand in a path,
// UTF-8, JSON strings and quoting for messages. Plain functions without state;
// used by the publish command only.

#include <string>

namespace Norvale
{
namespace Publish
{

// The reply is JSON, which must be UTF-8; a name or release notes in another
// encoding would make the whole reply unreadable.
bool IsUtf8(const std::string& text);

// `text` as a JSON string, in double quotes, with what JSON escapes escaped.
std::string JsonString(const std::string& text);

} // namespace Publish
} // namespace Norvale
