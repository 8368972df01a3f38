/*
 * Parses an XML property list into a RapidXml document held in mText. It remembers the first
 * "dict" child of the first top-level "plist" element. Each lookup walks that dictionary's
 * children, taking a key's value to be the element right after its "key" element. GetBundleVersion
 * reads the short version string and rebuilds it from numbers checked by ToNumber.
 */
#include "basictools/PlistReader.h"

#include "basictools/stlutils.h"
#include "basictools/xml_tools.h"

#include <exception>
#include <vector>

namespace Norvale
{

namespace
{

// Compares by the node's stored length and bytes, so it does not rely on the name being
// terminated.
bool NameIs(const rapidxml::xml_node<char>* node, const std::string& name)
{
    return node->name_size() == name.size() &&
           name.compare(0, name.size(), node->name(), node->name_size()) == 0;
}

// std::stoul semantics (leading blanks accepted, trailing garbage ignored),
// except that the number must start with a digit: a sign would make "-1"
// wrap round to the largest unsigned value. False when the piece does not
// start with a number or overflows.
bool ToNumber(const std::string& piece, unsigned long& number)
{
    const std::string::size_type first = piece.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || piece[first] < '0' || piece[first] > '9')
        return false;
    try
    {
        // stoul stops at the first non-digit, so "3b1" gives 3. A value beyond unsigned long
        // throws out_of_range and fails here.
        number = std::stoul(piece, nullptr, 10);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

// Every failure returns with mDict null, so HasDictionary reports it and every getter answers its
// default.
PlistReader::PlistReader(const std::string& path) : mDocument(new rapidxml::xml_document<char>())
{
    try
    {
        if (!ReadXml(path, mDocument, mText))
            return;
    }
    catch (const std::exception&)
    {
        // Not XML (a binary property list, say), empty or malformed: no dictionary.
        return;
    }

    // Only top-level siblings are searched: a "plist" element nested deeper is not found.
    rapidxml::xml_node<char>* plist = mDocument->first_node();
    while (plist != nullptr && !NameIs(plist, "plist"))
        plist = plist->next_sibling();
    if (plist == nullptr)
        return;

    rapidxml::xml_node<char>* dict = plist->first_node();
    while (dict != nullptr && !NameIs(dict, "dict"))
        dict = dict->next_sibling();
    mDict = dict;
}

rapidxml::xml_node<char>* PlistReader::GetPropertyNode(const std::string& key) const
{
    if (mDict == nullptr)
        return nullptr;
    // Scans in document order and stops at the first matching key. A key that is the dictionary's
    // last child yields null.
    for (rapidxml::xml_node<char>* node = mDict->first_node(); node != nullptr; node = node->next_sibling())
    {
        if (!NameIs(node, "key"))
            continue;
        if (node->value_size() == key.size() &&
            key.compare(0, key.size(), node->value(), node->value_size()) == 0)
            return node->next_sibling();
    }
    return nullptr;
}

std::string PlistReader::GetStringProperty(const std::string& key, const std::string& defaultValue) const
{
    const rapidxml::xml_node<char>* node = GetPropertyNode(key);
    // A value of another kind, such as an integer element, gives the default rather than its text.
    if (node != nullptr && NameIs(node, "string"))
        return std::string(node->value(), node->value_size());
    return defaultValue;
}

std::string PlistReader::GetBundleVersion() const
{
    const std::string text = GetStringProperty("CFBundleShortVersionString", std::string());
    std::vector<std::string> pieces;
    stlutils::tokenize(text, pieces, ".", false);
    // Fewer than three pieces, as in "1.2", give an empty version.
    if (pieces.size() < 3)
        return std::string();

    unsigned long numbers[3] = {0, 0, 0};
    // "10.04.0" gives "10.4.0", while "2.x.1" gives empty because "x" does not start with a digit.
    for (int index = 0; index < 3; ++index)
    {
        if (!ToNumber(pieces[index], numbers[index]))
            return std::string();
    }
    std::string version =
        std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);

    unsigned long build = 0;
    // An unreadable fourth piece is dropped rather than failing the version: "1.2.3.beta" gives
    // "1.2.3".
    if (pieces.size() > 3 && ToNumber(pieces[3], build))
        version += "." + std::to_string(build);
    return version;
}

} // namespace Norvale
