/*
 * Reads one line of tar's verbose listing, quoted in C style, into a Member. ParseListing takes
 * the type letter, the mode and the size from the plain fields before the first quote. It then
 * hands the quoted name to Unquote, which decodes backslash escapes. For a symbolic or hard link
 * it also hands over the quoted target that follows " -> " or " link to ". A line counts only when
 * nothing trails its last quoted text.
 */
#include "installer/TarListing.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

// Reads a string in tar's "c" quoting style starting at the opening quote;
// returns the position after the closing quote, npos when malformed.
std::string::size_type Unquote(const std::string& line, std::string::size_type pos, std::string& out)
{
    if (pos >= line.size() || line[pos] != '"')
        return std::string::npos;
    out.clear();
    for (++pos; pos < line.size(); ++pos)
    {
        const char c = line[pos];
        if (c == '"')
            return pos + 1;
        if (c != '\\')
        {
            out += c;
            continue;
        }
        if (++pos >= line.size())
            return std::string::npos;
        const char e = line[pos];
        if (e >= '0' && e <= '7')
        {
            int value = 0;
            int digits = 0;
            // An octal escape takes at most three digits, so "\101x" gives 'A' followed by a plain
            // 'x'.
            while (digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7')
            {
                value = value * 8 + (line[pos] - '0');
                ++pos;
                ++digits;
            }
            // Steps back onto the last digit read, because the for loop's increment moves past it.
            --pos;
            out += static_cast<char>(value);
            continue;
        }
        switch (e)
        {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        // Any other escaped character, such as a quote or a backslash, stands for itself.
        default:
            out += e;
            break;
        }
    }
    // Reaching the end of the line without a closing quote makes the text malformed.
    return std::string::npos;
}

} // namespace

// The name is the first quoted text: nothing before it holds a quote.
bool ParseListing(const std::string& line, Member& member)
{
    const std::string::size_type quote = line.find('"');
    if (line.empty() || quote == std::string::npos)
        return false;
    member.type = line[0];
    // Only the text before the quote is split into fields: the mode (whose first character is the
    // type), the owner, then the size; the date and time are left unread.
    std::istringstream fields(line.substr(0, quote));
    std::string owner, size;
    fields >> member.mode >> owner >> size;
    // Only a regular file's size must be a number: "5" gives 5, while "5x" fails because end stops
    // at 'x'.
    if (member.type == '-')
    {
        char* end = nullptr;
        errno = 0;
        member.size = std::strtoull(size.c_str(), &end, 10);
        if (size.empty() || *end != '\0' || errno != 0)
            return false;
    }
    std::string::size_type pos = Unquote(line, quote, member.name);
    if (pos == std::string::npos)
        return false;
    const std::string rest = line.substr(pos);
    if (member.type == 'l' || member.type == 'h')
    {
        const std::string arrow = member.type == 'l' ? " -> " : " link to ";
        if (rest.compare(0, arrow.size(), arrow) != 0)
            return false;
        pos = Unquote(line, pos + arrow.size(), member.link);
        // The link target must end the line.
        return pos == line.size();
    }
    return rest.empty();
}

} // namespace PackageInstaller
} // namespace Norvale
