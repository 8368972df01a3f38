#include "tools/publish/PublishText.h"

#include <cstddef>
#include <cstdint>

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

} // namespace Publish
} // namespace Norvale
