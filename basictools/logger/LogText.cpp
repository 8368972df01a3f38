#include "basictools/logger/LogText.h"

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <sstream>

namespace
{

void AppendHexByte(std::string& out, unsigned char byte)
{
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence starting at `at`, or 0 when
// the bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at, char32_t& codePoint)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
    {
        length = 2;
        codePoint = lead & 0x1f;
        min = 0x80;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        codePoint = lead & 0x0f;
        min = 0x800;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        codePoint = lead & 0x07;
        min = 0x10000;
    }
    else
        return 0;
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3f);
    }
    if (codePoint < min || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
        return 0;
    return length;
}

// The characters that are escaped rather than kept although they are well
// formed: the C1 controls (U+009B reads as CSI to a terminal), the line and
// paragraph separators, which end a line for some readers, and the
// bidirectional controls, which make a text read otherwise than its bytes
// go ("Invoice\u202efdp.dmg" shows as "Invoicegmd.pdf").
bool IsEscapedCharacter(char32_t codePoint)
{
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029 ||
           codePoint == 0x061c || codePoint == 0x200e || codePoint == 0x200f ||
           (codePoint >= 0x202a && codePoint <= 0x202e) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

} // namespace

std::string LogText(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    std::size_t at = 0;
    while (at < text.size())
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        char32_t codePoint = byte;
        if (byte >= 0x80)
            length = Utf8SequenceLength(text, at, codePoint);
        if (at + (length == 0 ? 1 : length) > maxBytes)
            break;
        if (length == 0)
        {
            AppendHexByte(out, byte);
            ++at;
            continue;
        }
        if (byte == '\\')
            out += "\\\\";
        else if (byte == '\n')
            out += "\\n";
        else if (byte == '\r')
            out += "\\r";
        else if (byte == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            AppendHexByte(out, byte);
        else if (IsEscapedCharacter(codePoint))
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(codePoint));
            out += escaped;
        }
        else
            out.append(text.substr(at, length));
        at += length;
    }
    if (at < text.size())
        out += "\xe2\x80\xa6(" + std::to_string(text.size()) + " bytes)";
    return out;
}

bool HoldsControlCharacter(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size())
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        char32_t codePoint = byte;
        const std::size_t length = byte < 0x80 ? 1 : Utf8SequenceLength(text, at, codePoint);
        if (length != 0 && IsEscapedCharacter(codePoint))
            return true;
        at += length == 0 ? 1 : length;
    }
    return false;
}

std::string LogPath(const boost::filesystem::path& path, std::size_t maxBytes)
{
    std::ostringstream quoted;
    quoted << path;
    return LogText(quoted.str(), maxBytes);
}
