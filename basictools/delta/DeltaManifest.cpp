/*
 * Turns a delta Manifest into JSON text and reads such text back under strict rules. WriteManifest
 * builds the text by hand, field by field in a fixed order, and leaves out empty values.
 * ParseManifest reads the text into a property tree, checks the top-level fields, then hands each
 * element of "paths" to ParseEntry. ParseEntry checks one entry's fields against the Shape that
 * ShapeOf picks for its type and action, and checks the value formats with ParseNumber,
 * IsSha256Hex, IsDataName and IsPlainRelativePath. Parsing stops at the first problem found and
 * reports it as one line of text.
 */
#include "basictools/delta/DeltaManifest.h"

#include "basictools/json_tools.h"
#include "basictools/stlutils.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <set>

namespace pt = boost::property_tree;

namespace Norvale
{
namespace Delta
{

namespace
{

// A JSON string as the JSON library's writer escapes it, slashes left as they
// are: every '/' comes out as "\/", so each "\/" is one.
std::string Json(const std::string& text)
{
    // Dropping the escape keeps paths readable, and the result is still valid JSON, because JSON
    // lets '/' stand unescaped.
    return "\"" + stlutils::replace_all(pt::json_parser::create_escapes(text), "\\/", "/") + "\"";
}

// Only lowercase digits count, so a hash has one spelling and two hashes can be compared as
// strings, as the unchanged check in ParseEntry does.
bool IsSha256Hex(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A decimal number without sign, spaces or leading zeros, that fits.
bool ParseNumber(const std::string& text, std::uint64_t limit, std::uint64_t& value)
{
    // Twenty digits is the length of UINT64_MAX, so a longer text cannot fit and is refused before
    // the loop. A leading zero is refused, except in "0" itself, so each value has one spelling.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Refuses the digit when value * 10 + digit would pass limit, and tests this without
        // overflow. With limit 4095 (07777), "4095" passes because (4095 - 5) / 10 = 409 is not
        // below 409. "4096" fails at its last digit because (4095 - 6) / 10 = 408, which is below
        // 409.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// "updater-delta/data/7" passes. "updater-delta/data/0", "updater-delta/data/07" and the bare
// prefix all fail, because the number must be positive and have no leading zero.
bool IsDataName(const std::string& name)
{
    const std::string prefix = kDataPrefix;
    std::uint64_t number = 0;
    return name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size() &&
           ParseNumber(name.substr(prefix.size()), UINT64_MAX, number) && number > 0;
}

// Which fields an entry of a given type and action carries: 'r' required,
// 'o' optional, absent ones not allowed.
struct Shape
{
    char sha256Before, sha256After, sizeAfter, link, data;
};

// Only files carry hashes, size and data, and only files can be "patched". Directories and links
// carry at most sha256Before, and only on "replaced", where the old path was a file. A link always
// needs its target, even when "removed". An unknown type or action, or an action that does not fit
// the type, gives false.
bool ShapeOf(const std::string& type, const std::string& action, Shape& shape)
{
    if (type == "file")
    {
        if (action == "unchanged")
            shape = {'r', 'r', 'r', 0, 0};
        else if (action == "added")
            shape = {0, 'r', 'r', 0, 'r'};
        else if (action == "replaced")
            shape = {'o', 'r', 'r', 0, 'r'};
        else if (action == "patched")
            shape = {'r', 'r', 'r', 0, 'r'};
        else if (action == "removed")
            shape = {'r', 0, 0, 0, 0};
        else
            return false;
        return true;
    }
    if (type != "directory" && type != "link")
        return false;
    const char link = type == "link" ? 'r' : 0;
    if (action == "unchanged" || action == "added" || action == "removed")
        shape = {0, 0, 0, link, 0};
    else if (action == "replaced")
        shape = {'o', 0, 0, link, 0};
    else
        return false;
    return true;
}

// The value of a leaf; false when the item is an object or an array.
bool Leaf(const pt::ptree& item, std::string& value)
{
    // A JSON string or number has no children and returns its text here. An empty array or an
    // empty object also has no children, so it too reads as a plain value.
    if (!item.empty())
        return false;
    value = item.data();
    return true;
}

bool ParseEntry(const pt::ptree& item, std::size_t index, Entry& entry, std::string& problem)
{
    const std::string where = "path entry " + std::to_string(index + 1);
    // An empty node is a plain value or an empty object. Children with empty names are the
    // elements of an array. Either way the item is refused.
    if (item.empty() || item.front().first.empty())
    {
        problem = where + " is not an object";
        return false;
    }
    // The property tree keeps repeated keys, so this set is what catches a field named twice.
    std::set<std::string> seen;
    std::string mode, size;
    bool hasBefore = false, hasAfter = false, hasSize = false, hasLink = false, hasData = false;
    for (const auto& field : item)
    {
        const std::string& key = field.first;
        std::string value;
        if (!seen.insert(key).second)
        {
            problem = where + " names " + stlutils::quoted(key) + " twice";
            return false;
        }
        if (!Leaf(field.second, value))
        {
            problem = where + ": " + stlutils::quoted(key) + " is not a plain value";
            return false;
        }
        // JSON numbers reach this point as their text, so mode and size_after are kept as text and
        // converted further down. The has* flags record that a field is present, because a present
        // field may still hold an empty value.
        if (key == "path")
            entry.path = value;
        else if (key == "action")
            entry.action = value;
        else if (key == "type")
            entry.type = value;
        else if (key == "mode")
            mode = value;
        else if (key == "sha256_before")
            entry.sha256Before = value, hasBefore = true;
        else if (key == "sha256_after")
            entry.sha256After = value, hasAfter = true;
        else if (key == "size_after")
            size = value, hasSize = true;
        else if (key == "link")
            entry.link = value, hasLink = true;
        else if (key == "data")
            entry.data = value, hasData = true;
        else
        {
            problem = where + " has an unknown field " + stlutils::quoted(key);
            return false;
        }
    }
    // Every entry needs these four fields, whatever its shape. The other fields are checked
    // against the shape further down.
    for (const char* required : {"path", "action", "type", "mode"})
        if (seen.count(required) == 0)
        {
            problem = where + " has no " + stlutils::quoted(required);
            return false;
        }
    // The path is checked before the shape so that the later messages can name the entry by its
    // path.
    if (!IsPlainRelativePath(entry.path))
    {
        problem = where + ": " + stlutils::quoted(entry.path) + " is not a plain relative path";
        return false;
    }
    const std::string named = where + " (" + entry.path + ")";
    Shape shape{};
    if (!ShapeOf(entry.type, entry.action, shape))
    {
        problem =
            named + ": no " + stlutils::quoted(entry.type) + " can be " + stlutils::quoted(entry.action);
        return false;
    }
    std::uint64_t number = 0;
    // The mode is written as a decimal number of at most 4095, which is 07777. For example,
    // rwxr-xr-x (0755) appears in the text as 493.
    if (!ParseNumber(mode, 07777, number))
    {
        problem = named + ": the mode " + stlutils::quoted(mode) + " is not permission bits";
        return false;
    }
    entry.mode = static_cast<unsigned>(number);
    const struct
    {
        const char* name;
        char rule;
        bool present;
    } fields[] = {{"sha256_before", shape.sha256Before, hasBefore},
                  {"sha256_after", shape.sha256After, hasAfter},
                  {"size_after", shape.sizeAfter, hasSize},
                  {"link", shape.link, hasLink},
                  {"data", shape.data, hasData}};
    // 'o' lets a field be present or absent. For example, an "added" file that names sha256_before
    // is refused here, and so is a "patched" file without data.
    for (const auto& field : fields)
    {
        if (field.present && field.rule == 0)
        {
            problem = named + ": a " + entry.action + " " + entry.type + " has no " + field.name;
            return false;
        }
        if (!field.present && field.rule == 'r')
        {
            problem = named + ": a " + entry.action + " " + entry.type + " needs " + field.name;
            return false;
        }
    }
    // Formats are checked only for fields that are present. Absent fields stay empty strings in
    // the entry, and WriteManifest treats an empty string as a field that does not apply.
    if ((hasBefore && !IsSha256Hex(entry.sha256Before)) || (hasAfter && !IsSha256Hex(entry.sha256After)))
    {
        problem = named + ": a SHA-256 is not 64 lowercase hex digits";
        return false;
    }
    if (hasSize && !ParseNumber(size, UINT64_MAX, entry.sizeAfter))
    {
        problem = named + ": the size " + stlutils::quoted(size) + " is not a number";
        return false;
    }
    // The target text is not checked as a path: unlike the entry's own path, it may be absolute or
    // hold "..".
    if (hasLink && (entry.link.empty() || entry.link.find('\0') != std::string::npos))
    {
        problem = named + ": the link's target is empty or holds a NUL";
        return false;
    }
    if (hasData && !IsDataName(entry.data))
    {
        problem = named + ": " + stlutils::quoted(entry.data) + " is not a data member's name";
        return false;
    }
    // An unchanged file requires both hashes, so they must match. An unchanged directory or link
    // has neither hash, so both are empty and equal, and the test can run without checking the
    // type.
    if (entry.action == "unchanged" && entry.sha256Before != entry.sha256After)
    {
        problem = named + ": an unchanged file has other bytes after";
        return false;
    }
    return true;
}

} // namespace

bool IsPlainRelativePath(const std::string& path)
{
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos)
        return false;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type slash = path.find('/', start);
        const std::string piece = path.substr(start, slash == std::string::npos ? slash : slash - start);
        // The path is split at each '/'. "a//b", "a/" and "./a" each hold an empty or "." piece
        // and are refused, while "a/b.c" passes.
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

std::string WriteManifest(const Manifest& manifest)
{
    // The property tree's writer would quote every value. Building the text by hand keeps format
    // and mode as JSON numbers and puts the fields in a fixed order.
    std::string text = "{\n  \"format\": " + std::to_string(manifest.format) +
                       ",\n  \"sku\": " + Json(manifest.sku) + ",\n  \"from\": " + Json(manifest.from) +
                       ",\n  \"to\": " + Json(manifest.to) + ",\n  \"paths\": [";
    bool first = true;
    for (const Entry& entry : manifest.entries)
    {
        text += first ? "\n    { " : ",\n    { ";
        first = false;
        text += "\"path\": " + Json(entry.path) + ", \"action\": " + Json(entry.action) +
                ", \"type\": " + Json(entry.type) + ", \"mode\": " + std::to_string(entry.mode);
        // Only non-empty fields are written, matching ParseEntry's rule for absent fields.
        // size_after is written together with sha256_after. The text parses back only if each
        // entry's non-empty fields fit its type and action.
        if (!entry.sha256Before.empty())
            text += ", \"sha256_before\": " + Json(entry.sha256Before);
        if (!entry.sha256After.empty())
            text += ", \"sha256_after\": " + Json(entry.sha256After) +
                    ", \"size_after\": " + std::to_string(entry.sizeAfter);
        // A link's target is written for every link entry, because ShapeOf requires it for each
        // action a link can have.
        if (entry.type == "link")
            text += ", \"link\": " + Json(entry.link);
        if (!entry.data.empty())
            text += ", \"data\": " + Json(entry.data);
        text += " }";
    }
    return text + "\n  ]\n}\n";
}

bool ParseManifest(const std::string& text, Manifest& manifest, std::string& problem)
{
    manifest = Manifest();
    problem.clear();
    // The size limit is applied before parsing, so no tree is built from oversized text.
    if (text.size() > kMaxManifestBytes)
    {
        problem = "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes";
        return false;
    }
    pt::ptree tree;
    try
    {
        ReadJson(text, kManifestMember, tree);
    }
    catch (const pt::json_parser_error& e)
    {
        problem = std::string("the manifest is not JSON: ") + e.what();
        return false;
    }
    // This is the same test as for an entry: a plain value, an empty object or an array at the top
    // level is refused.
    if (tree.empty() || tree.front().first.empty())
    {
        problem = "the manifest is not a JSON object";
        return false;
    }
    std::set<std::string> seen;
    std::string format;
    const pt::ptree* paths = nullptr;
    for (const auto& field : tree)
    {
        const std::string& key = field.first;
        if (!seen.insert(key).second)
        {
            problem = "the manifest names " + stlutils::quoted(key) + " twice";
            return false;
        }
        std::string value;
        // The "paths" value is kept as a pointer into tree, which lives until the function
        // returns. Every other known key must hold a plain value.
        if (key == "paths")
            paths = &field.second;
        else if (key != "format" && key != "sku" && key != "from" && key != "to")
        {
            problem = "the manifest has an unknown field " + stlutils::quoted(key);
            return false;
        }
        else if (!Leaf(field.second, value))
        {
            problem = "the manifest's " + stlutils::quoted(key) + " is not a plain value";
            return false;
        }
        else if (key == "format")
            format = value;
        else if (key == "sku")
            manifest.sku = value;
        else if (key == "from")
            manifest.from = value;
        else
            manifest.to = value;
    }
    // Once this check passes, paths is known to be set, so the dereference further down has
    // something to point to.
    for (const char* required : {"format", "sku", "from", "to", "paths"})
        if (seen.count(required) == 0)
        {
            problem = "the manifest has no " + stlutils::quoted(required);
            return false;
        }
    // format arrives as text. The JSON number 1 reads as "1", and so would the string "1", while
    // "1.0" and "01" are refused.
    if (format != "1")
    {
        problem = "the manifest's format " + stlutils::quoted(format) + " is not 1";
        return false;
    }
    // Only the product name is checked for form, by stlutils::is_plain_name. The two versions only
    // have to be present and differ; they are not parsed here.
    if (!stlutils::is_plain_name(manifest.sku) || manifest.from.empty() || manifest.to.empty() ||
        manifest.from == manifest.to)
    {
        problem = "the manifest does not name a product and two versions of it";
        return false;
    }
    // An array reads as children without names; an empty one as an empty
    // value, which no delta is (its new version has at least one path).
    if (paths->empty() || !paths->front().first.empty())
    {
        problem = "the manifest's paths are not a list of paths";
        return false;
    }
    std::set<std::string> pathsSeen, dataSeen;
    for (const auto& item : *paths)
    {
        // An object whose first key is empty passes the test above but has named children after
        // it, as in {"": 1, "b": 2}. Each element is therefore checked again here.
        if (!item.first.empty())
        {
            problem = "the manifest's paths are not a list of paths";
            return false;
        }
        Entry entry;
        // The number of entries kept so far equals this element's index, and ParseEntry reports it
        // one-based, as in "path entry 3".
        if (!ParseEntry(item.second, manifest.entries.size(), entry, problem))
        {
            // When an entry fails, the entries already read are discarded as well.
            manifest = Manifest();
            return false;
        }
        if (!pathsSeen.insert(entry.path).second)
        {
            problem = "the manifest names " + stlutils::quoted(entry.path) + " twice";
            manifest = Manifest();
            return false;
        }
        // Directories, links, and removed and unchanged files have no data member. Each member
        // that is named may back only one path.
        if (!entry.data.empty() && !dataSeen.insert(entry.data).second)
        {
            problem = "the manifest names the member " + stlutils::quoted(entry.data) + " twice";
            manifest = Manifest();
            return false;
        }
        manifest.entries.push_back(entry);
    }
    return true;
}

} // namespace Delta
} // namespace Norvale
