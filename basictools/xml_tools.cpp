#include "xml_tools.h"

#include <fstream>

namespace Norvale
{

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
    document->parse<0>(&text.at(0));
    return true;
}

} // namespace Norvale
