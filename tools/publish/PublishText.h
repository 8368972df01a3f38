#pragma once

// Small text helpers of the publish tool: names that can stand in a path,
// UTF-8, JSON strings and quoting for messages. Plain functions without state;
// used by the publish command only.

#include <cstdint>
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

// A size as people read it: "812 bytes", "41 KiB", "5.1 MiB", "2.3 GiB" (one
// decimal below 10 of the unit).
std::string SizeText(std::uint64_t bytes);

// `part` as a percentage of `whole`: "0.8%", "0.05%" below a tenth, "12%"
// from 10 on.
std::string PercentText(std::uint64_t part, std::uint64_t whole);

} // namespace Publish
} // namespace Norvale
