#pragma once

// Loading of small XML files (property lists) into RapidXml documents.
// Free function with no shared state: any thread may call it on its own buffers.

#include <rapidxml/rapidxml.hpp>

#include <memory>
#include <string>

namespace Norvale
{

// Reads the file at `path` into `text` with every newline removed (a carriage
// return before a newline stays) and parses that buffer in place into
// `document`, which must already hold an empty document. The nodes of the
// document point into `text`, so the buffer must outlive the document.
// Returns false when the file cannot be opened. Parse errors propagate as
// rapidxml::parse_error, and an empty file as std::out_of_range (both derive
// from std::exception).
bool ReadXml(const std::string& path, std::unique_ptr<rapidxml::xml_document<char>>& document,
             std::string& text);

} // namespace Norvale
