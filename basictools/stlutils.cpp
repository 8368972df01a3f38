/*
 * String helpers with no shared state: replacing every occurrence of a substring, splitting text
 * into tokens in two modes, an ASCII case-insensitive prefix test, quoting, checking that a string
 * is a plain file name, and writing a time in UTC.
 */
#include "basictools/stlutils.h"

#include <algorithm>

namespace Norvale
{
namespace stlutils
{

std::string replace_all(const std::string& text, const std::string& search, const std::string& replacement)
{
    std::string result = text;
    // An empty search would match at every position, and the loop below would never end.
    if (search.empty())
        return result;
    std::string::size_type position = 0;
    while ((position = result.find(search, position)) != std::string::npos)
    {
        result.replace(position, search.size(), replacement);
        // Searching resumes after the inserted text. For example, "aaa" with "a" replaced by "aa"
        // gives "aaaaaa" and stops.
        position += replacement.size();
    }
    return result;
}

void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              bool wholeDelimiter)
{
    if (!wholeDelimiter)
    {
        std::string::size_type start = text.find_first_not_of(delimiters);
        std::string::size_type stop = text.find_first_of(delimiters, start);
        while (start != std::string::npos || stop != std::string::npos)
        {
            if (start == std::string::npos)
                break;
            tokens.push_back(
                text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
            // Once the last token ends at the end of the text, stop is npos, so this also gives
            // npos and ends the loop.
            start = text.find_first_not_of(delimiters, stop);
            stop = text.find_first_of(delimiters, start);
        }
        return;
    }

    if (delimiters.empty())
        return;
    std::string::size_type start = 0;
    // Only one leading delimiter is skipped, so "::a::b" with "::" yields "a" and "b". A trailing
    // one still yields an empty last token: "a::" gives "a" and "".
    if (text.compare(0, delimiters.size(), delimiters) == 0)
        start = delimiters.size();
    while (true)
    {
        const std::string::size_type stop = text.find(delimiters, start);
        if (stop == std::string::npos)
        {
            tokens.push_back(text.substr(start));
            return;
        }
        tokens.push_back(text.substr(start, stop - start));
        start = stop + delimiters.size();
    }
}

namespace
{

// ASCII only, whatever the process's locale.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool starts_with_nocase(const std::string& text, const std::string& prefix)
{
    // Checking the size first keeps std::equal from reading past the end of text.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

bool is_plain_name(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (const char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
        if (!plain)
            return false;
    }
    return true;
}

std::string utc_date(std::time_t when)
{
    std::tm parts{};
    char text[64] = "";
    // When gmtime_r fails or the text does not fit, the raw second count is returned instead.
    if (gmtime_r(&when, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(static_cast<long long>(when));
    return text;
}

} // namespace stlutils
} // namespace Norvale
