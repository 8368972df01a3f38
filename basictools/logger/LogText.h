#pragma once

// Texts from outside (URLs, header values, server and peer texts, file names,
// another program's output) go into a log line only through LogText(), so that
// none of them can end a line, start a forged one, drive a terminal or fill
// the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace boost
{
namespace filesystem
{
class path;
} // namespace filesystem
} // namespace boost

// The longest piece of outside text a log line carries by default.
inline constexpr std::size_t kLogTextMaxBytes = 512;

// The text as one harmless piece of a log line:
// - a backslash becomes "\\"; "\n", "\r", "\t" their escapes;
// - every other C0 control and DEL becomes "\xNN";
// - the C1 controls in their UTF-8 form (U+0080..U+009F, e.g. U+009B, which
//   terminals read as CSI), the line and paragraph separators (U+2028,
//   U+2029) and the bidirectional controls (U+061C, U+200E, U+200F,
//   U+202A..U+202E, U+2066..U+2069, e.g. the right-to-left override U+202E)
//   become "\u0080".."\u009f", "\u2028", "\u202e", ...;
// - a byte that does not start a well-formed UTF-8 sequence becomes "\xNN";
// - everything else (printable ASCII and well-formed UTF-8) is kept.
// Past `maxBytes` bytes of input the text is cut, at a character boundary,
// and "…(N bytes)" added, N being the whole input's length.
// Pure function; any thread.
std::string LogText(std::string_view text, std::size_t maxBytes = kLogTextMaxBytes);

// Whether the text holds a control character: a C0 control, DEL, or one of
// the characters above that LogText escapes as "\uNNNN" (C1 controls, line
// and paragraph separators, bidirectional controls). A name from outside that
// holds one is refused rather than shown or used as a file's name, where it
// would cut the name short or make it read as another. Bytes that are not
// well-formed UTF-8 are not controls. Pure function; any thread.
bool HoldsControlCharacter(std::string_view text);

// A path as the log writes paths (in double quotes, as boost::filesystem's
// output operator writes it), through LogText.
std::string LogPath(const boost::filesystem::path& path, std::size_t maxBytes = kLogTextMaxBytes);
