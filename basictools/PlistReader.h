#pragma once

// Reads an XML property list (a bundle's Info.plist) and answers string
// properties of its top-level dictionary. Built, asked and destroyed within one
// lookup on one thread; it logs nothing and never throws.

#include <rapidxml/rapidxml.hpp>

#include <memory>
#include <string>

namespace Norvale
{

class PlistReader
{
public:
    explicit PlistReader(const std::string& path);
    PlistReader(const PlistReader&) = delete;
    PlistReader& operator=(const PlistReader&) = delete;

    // True when the file was parsed and holds a "plist" element with a "dict".
    // A reader without a dictionary answers every question with its default.
    bool HasDictionary() const { return mDict != nullptr; }

    // "CFBundleShortVersionString" rewritten as three or four decimal numbers
    // (1.02.3b1 gives 1.2.3), or empty when it has fewer than three numbers.
    std::string GetBundleVersion() const;

    // The text of the "string" element that follows the key, or `defaultValue`.
    std::string GetStringProperty(const std::string& key, const std::string& defaultValue) const;

    // The element that follows the first "key" element whose text is `key`
    // (whatever its kind), or null.
    rapidxml::xml_node<char>* GetPropertyNode(const std::string& key) const;

private:
    // Declared before the document: the document's nodes point into this
    // buffer, which is parsed in place.
    std::string mText;
    // On the heap because a RapidXml document embeds a 64 KiB memory pool.
    std::unique_ptr<rapidxml::xml_document<char>> mDocument;
    rapidxml::xml_node<char>* mDict = nullptr;
};

} // namespace Norvale
