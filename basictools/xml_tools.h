#pragma once

// Loading of small XML files (property lists) into RapidXml documents.
// Free functions with no shared state: any thread may call them on its own buffers.

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace Norvale
{

// RapidXml parses nested elements recursively, so a file nested some tens of
// thousands deep would overflow the stack (sooner on a secondary thread).
// Property lists nest a handful of levels; ReadXml refuses anything deeper
// than this as malformed.
constexpr std::size_t kMaxXmlElementDepth = 1024;

// The element nesting that parsing the zero-terminated `text` with RapidXml's
// default flags reaches (up to the point where the parser would stop with an
// error), found by following the parser's steps without recursion.
std::size_t XmlElementDepth(const char* text);

// Reads the file at `path` into `text` with every newline removed (a carriage
// return before a newline stays) and parses that buffer in place into
// `document`, which must already hold an empty document. The nodes of the
// document point into `text`, so the buffer must outlive the document.
// Returns false when the file cannot be opened. Parse errors (and nesting
// deeper than kMaxXmlElementDepth) propagate as rapidxml::parse_error, and an
// empty file as std::out_of_range (both derive from std::exception).
bool ReadXml(const std::string& path, std::unique_ptr<rapidxml::xml_document<char>>& document,
             std::string& text);

} // namespace Norvale
