#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace Norvale
{
namespace stlutils
{

// Replaces every occurrence of `search` (which must not be empty); the search
// resumes after each inserted replacement, so inserted text is never rescanned.
std::string replace_all(const std::string& text, const std::string& search, const std::string& replacement);

// Appends the tokens of `text` to `tokens`.
// wholeDelimiter == false: every character of `delimiters` separates tokens and
// empty tokens are dropped. wholeDelimiter == true: `delimiters` as a whole
// separates tokens and empty pieces between adjacent delimiters are kept.
void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              bool wholeDelimiter);

// Whether `text` begins with `prefix`, letters compared without regard to
// case (ASCII only, as in schemes and header values).
bool starts_with_nocase(const std::string& text, const std::string& prefix);

// Whether `name` can be one file name and nothing else: ASCII letters, digits,
// '_', '-' and '.', at most 255 of them, and neither "." nor "..".
bool is_plain_name(const std::string& name);

// `text` in double quotes, as messages show a name or a value they were given
// (nothing inside is escaped).
std::string quoted(const std::string& text);

// A time as people read it, in UTC: "2026-12-14 17:10:40 UTC" (the number of
// seconds when it cannot be written so).
std::string utc_date(std::time_t when);

} // namespace stlutils
} // namespace Norvale
