#include "basictools/json_tools.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <sstream>

namespace Norvale
{

namespace jp = boost::property_tree::json_parser;

namespace
{

// Whether the text nests arrays and objects deeper than kMaxJsonDepth; if so,
// `line` is the line where it does. Brackets inside strings do not count;
// wherever this reading and the parser's could disagree, the parser stops with
// an error before it gets there.
bool NestedTooDeep(const std::string& text, unsigned long& line)
{
    std::size_t depth = 0;
    bool inString = false;
    line = 1;
    for (std::size_t index = 0; index < text.size(); ++index)
    {
        const char c = text[index];
        if (c == '\n')
            ++line;
        if (inString)
        {
            if (c == '\\')
                ++index;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > kMaxJsonDepth)
                return true;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return false;
}

} // namespace

void ReadJson(const std::string& text, const std::string& sourceName, boost::property_tree::ptree& tree)
{
    unsigned long line = 0;
    if (NestedTooDeep(text, line))
        throw jp::json_parser_error("nested too deeply", sourceName, line);
    std::istringstream stream(text);
    try
    {
        jp::read_json(stream, tree);
    }
    catch (const jp::json_parser_error& e)
    {
        // A stream has no name: give the source's, as reading a file would.
        throw jp::json_parser_error(e.message(), sourceName, e.line());
    }
}

void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree)
{
    std::ifstream file(path.c_str(), std::ios::binary);
    if (!file)
        throw jp::json_parser_error("cannot open file", path, 0);
    std::stringstream content;
    content << file.rdbuf();
    ReadJson(content.str(), path, tree);
}

} // namespace Norvale
