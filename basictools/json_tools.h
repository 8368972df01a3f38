#pragma once

// JSON reading for text from outside (server replies, definition files):
// Boost.PropertyTree's reader with a limit on nesting, since the reader
// recurses once per level and a deep enough document would overflow the
// stack. Any thread.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

namespace Norvale
{

// Deeper than any document this system reads.
constexpr std::size_t kMaxJsonDepth = 512;

// Parses `text` into `tree` as boost::property_tree::read_json does, with the
// same errors and messages (naming `sourceName`), and refuses a document
// nested deeper than kMaxJsonDepth with a json_parser_error "nested too deeply".
void ReadJson(const std::string& text, const std::string& sourceName, boost::property_tree::ptree& tree);

// The same for a file; "cannot open file" when it cannot be read.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

} // namespace Norvale
