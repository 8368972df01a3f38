// Arbitrary file content as a bundle's Info.plist: the reader must neither
// crash, nor throw, nor touch memory it does not own. The nesting count that
// keeps the parser's recursion in check must agree with what the parser builds.

#include "basictools/PlistReader.h"
#include "basictools/xml_tools.h"

#include "tests/fuzz/FuzzInput.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace
{

std::size_t ParsedDepth(const rapidxml::xml_document<char>& document)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const rapidxml::xml_node<char>*, std::size_t>> pending;
    for (const rapidxml::xml_node<char>* node = document.first_node(); node != nullptr;
         node = node->next_sibling())
        pending.emplace_back(node, 1);
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->type() != rapidxml::node_element)
            continue;
        deepest = std::max(deepest, depth);
        for (const rapidxml::xml_node<char>* child = node->first_node(); child != nullptr;
             child = child->next_sibling())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

void CheckDepth(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t depth = Norvale::XmlElementDepth(text.c_str());
    if (depth > Norvale::kMaxXmlElementDepth)
        return;
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    try
    {
        document->parse<0>(&text[0]);
    }
    catch (const rapidxml::parse_error&)
    {
        return;
    }
    if (ParsedDepth(*document) != depth)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzinput::InputFile input(".plist", data, size);
    const Norvale::PlistReader reader(input.Path());

    const std::string version = reader.GetBundleVersion();
    if (!reader.HasDictionary() && !version.empty())
        std::abort();
    // The answers read the nodes' text, which lives in the reader's buffer.
    const std::string identifier = reader.GetStringProperty("CFBundleIdentifier", "none");
    if (const rapidxml::xml_node<char>* node = reader.GetPropertyNode("CFBundleShortVersionString"))
    {
        const std::string name(node->name(), node->name_size());
        const std::string value(node->value(), node->value_size());
        if (name == "string" && value != reader.GetStringProperty("CFBundleShortVersionString", ""))
            std::abort();
    }
    (void)identifier;

    CheckDepth(data, size);
    return 0;
}
