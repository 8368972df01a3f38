#include "basictools/xml_tools.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Norvale
{

namespace
{

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The character classes of RapidXml's own tables.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsNameChar(char c)
{
    return c != '\0' && !IsSpace(c) && c != '/' && c != '>' && c != '?';
}

bool IsAttributeNameChar(char c)
{
    return IsNameChar(c) && c != '!' && c != '<' && c != '=';
}

void SkipSpace(const char*& p)
{
    while (IsSpace(*p))
        ++p;
}

// Moves `p` past the first `end`; false (the parser's "unexpected end of
// data") when there is none.
bool SkipPast(const char*& p, const char* end)
{
    const char* found = std::strstr(p, end);
    if (found == nullptr)
        return false;
    p = found + std::strlen(end);
    return true;
}

// After "<!DOCTYPE ": to the '>' that is outside the bracketed internal subset.
bool SkipDoctype(const char*& p)
{
    while (*p != '>')
    {
        if (*p == '\0')
            return false;
        if (*p == '[')
        {
            int brackets = 1;
            ++p;
            while (brackets > 0)
            {
                if (*p == '\0')
                    return false;
                brackets += (*p == '[') - (*p == ']');
                ++p;
            }
        }
        else
            ++p;
    }
    ++p;
    return true;
}

// A start tag after its '<': the name, then attributes as name = 'value' or
// "value", then ">" (`empty` false) or "/>" (`empty` true).
bool SkipStartTag(const char*& p, bool& empty)
{
    const char* const name = p;
    while (IsNameChar(*p))
        ++p;
    if (p == name)
        return false;
    SkipSpace(p);
    while (IsAttributeNameChar(*p))
    {
        while (IsAttributeNameChar(*p))
            ++p;
        SkipSpace(p);
        if (*p != '=')
            return false;
        ++p;
        SkipSpace(p);
        const char quote = *p;
        if (quote != '\'' && quote != '"')
            return false;
        ++p;
        while (*p != '\0' && *p != quote)
            ++p;
        if (*p != quote)
            return false;
        ++p;
        SkipSpace(p);
    }
    empty = *p == '/';
    if (empty)
        ++p;
    if (*p != '>')
        return false;
    ++p;
    return true;
}

} // namespace

std::size_t XmlElementDepth(const char* text)
{
    // This follows the parser's own steps (default flags) without building
    // anything. Wherever the parser would stop with an error, the count stops
    // too: nothing after that point is ever parsed.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    const char* p = text;
    if (StartsWith(p, "\xEF\xBB\xBF"))
        p += 3;
    while (true)
    {
        if (depth == 0)
        {
            // Between top-level nodes only white space may appear.
            SkipSpace(p);
            if (*p != '<')
                return deepest;
        }
        else
        {
            // Element content: text runs to the next '<'.
            while (*p != '\0' && *p != '<')
                ++p;
            if (*p == '\0')
                return deepest;
            if (p[1] == '/')
            {
                p += 2;
                while (IsNameChar(*p))
                    ++p;
                SkipSpace(p);
                if (*p != '>')
                    return deepest;
                ++p;
                --depth;
                continue;
            }
        }
        ++p;

        bool ok = true;
        if (*p == '?')
            ok = SkipPast(++p, "?>");
        else if (StartsWith(p, "!--"))
            ok = SkipPast(p += 3, "-->");
        else if (StartsWith(p, "![CDATA["))
            ok = SkipPast(p += 8, "]]>");
        else if (StartsWith(p, "!DOCTYPE") && IsSpace(p[8]))
            ok = SkipDoctype(p += 9);
        else if (*p == '!')
            ok = SkipPast(++p, ">");
        else
        {
            bool empty = false;
            ok = SkipStartTag(p, empty);
            if (ok)
                deepest = std::max(deepest, empty ? depth + 1 : ++depth);
        }
        if (!ok)
            return deepest;
    }
}

bool ReadXml(const std::string& path, std::unique_ptr<rapidxml::xml_document<char>>& document,
             std::string& text)
{
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    if (!file.is_open())
        return false;

    std::string line;
    while (std::getline(file, line))
        text += line;
    file.close();

    // at(0) rather than data(): an empty file must fail here instead of being
    // handed to the parser as an empty document. The parser relies on the
    // terminating zero that std::string keeps after its last character.
    char* const buffer = &text.at(0);
    if (XmlElementDepth(buffer) > kMaxXmlElementDepth)
        throw rapidxml::parse_error("elements nested too deeply", buffer);
    document->parse<0>(buffer);
    return true;
}

} // namespace Norvale
