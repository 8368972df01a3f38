/*
 * Checks that text is well-formed UTF-8, quotes text as a JSON string, and formats byte sizes and
 * percentages as short readable figures. The functions share no state and work byte by byte, so
 * JsonString copies bytes from 0x80 up unchanged.
 */
#include "tools/publish/PublishText.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Norvale
{
namespace Publish
{

bool IsUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        std::uint32_t point = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // Lead bytes 0x80 to 0xBF (stray continuation bytes) and 0xF8 to 0xFF reach the final else
        // and fail.
        if ((c & 0xE0) == 0xC0)
        {
            more = 1;
            point = c & 0x1F;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            more = 2;
            point = c & 0x0F;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            more = 3;
            point = c & 0x07;
        }
        else
            return false;
        // The continuation bytes run up to index i + more, which must still be inside the text. A
        // lone "\xC3" at the end gives 0 + 1 >= 1 and fails.
        if (i + more >= text.size())
            return false;
        for (std::size_t k = 1; k <= more; ++k)
        {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        static const std::uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
        // For example, C0 80 decodes to 0, which is below the 0x80 that a two-byte form must
        // reach. Lead bytes 0xF5 to 0xF7 always decode past 0x10FFFF.
        if (point < kSmallest[more] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return false;
        i += more + 1;
    }
    return true;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                static const char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[(c >> 4) & 0x0F];
                out += kHex[c & 0x0F];
            }
            else
                out += c;
        }
    }
    return out + "\"";
}

namespace
{

// One decimal below 10, none from 10 on.
std::string Figure(double value, const char* unit)
{
    char text[64];
    // Rounding decides the cut: %.1f would turn 9.96 into "10.0", so from 9.95 on no decimal is
    // shown, and 9.97 gives "10".
    std::snprintf(text, sizeof text, value < 9.95 ? "%.1f%s" : "%.0f%s", value, unit);
    return text;
}

} // namespace

std::string SizeText(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    static const char* const kUnits[] = {" KiB", " MiB", " GiB", " TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // The limit 1023.95 keeps %.0f from printing "1024 KiB": 1048575 bytes is 1023.999 KiB and
    // becomes "1.0 MiB". Past TiB the value stays in TiB.
    while (value >= 1023.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0])
    {
        value /= 1024;
        ++unit;
    }
    return Figure(value, kUnits[unit]);
}

std::string PercentText(std::uint64_t part, std::uint64_t whole)
{
    // An empty whole gives 0, printed as "0.0%".
    const double percent = whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    // Below 0.095 the one-decimal form would print "0.0%" or "0.1%", so two significant digits are
    // shown instead: 1 of 2000 gives "0.05%".
    if (percent > 0 && percent < 0.095)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.2g%%", percent);
        return text;
    }
    return Figure(percent, "%");
}

} // namespace Publish
} // namespace Norvale
