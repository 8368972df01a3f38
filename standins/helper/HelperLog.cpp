/*
 * Escapes peer-supplied text for the log and caps how many lines per uid are logged. PeerLogLimit
 * keeps one window per uid in a map guarded by mMutex. Allow counts a line in the uid's current
 * window, first summarising and replacing a window that is at least a second old. Flush summarises
 * and drops every expired window.
 */
#include "standins/helper/HelperLog.h"

#include "basictools/logger/CLog.h"

namespace Norvale
{
namespace Helper
{

namespace
{

const char* const kTag = LogTag::kHelper;
constexpr std::chrono::seconds kWindow(1);

} // namespace

// Backslash is escaped as well, so an escape in the output always means an escaped byte. For
// example, byte 0x1b becomes \x1b. Bytes from 0x80 up pass through unchanged. Past maxLength
// bytes, "..." ends the output.
std::string Printable(const std::string& text, std::size_t maxLength)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (i == maxLength)
        {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\')
            out += "\\\\";
        else if (byte == '\n')
            out += "\\n";
        else if (byte == '\r')
            out += "\\r";
        else if (byte == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
        {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
        else
            out += static_cast<char>(byte);
    }
    return out;
}

bool PeerLogLimit::Allow(uid_t uid, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mWindows.find(uid);
    if (found != mWindows.end() && now - found->second.start >= kWindow)
    {
        Summarise(uid, found->second);
        mWindows.erase(found);
        found = mWindows.end();
    }
    if (found == mWindows.end())
        found = mWindows.emplace(uid, Window{now, 0, 0}).first;
    Window& window = found->second;
    if (window.lines < kLinesPerSecond)
    {
        ++window.lines;
        return true;
    }
    ++window.suppressed;
    return false;
}

void PeerLogLimit::Flush(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto window = mWindows.begin(); window != mWindows.end();)
    {
        if (now - window->second.start < kWindow)
        {
            ++window;
            continue;
        }
        Summarise(window->first, window->second);
        // erase returns the next iterator, which keeps the loop valid.
        window = mWindows.erase(window);
    }
}

void PeerLogLimit::Summarise(uid_t uid, const Window& window)
{
    // Called with mMutex held.
    if (window.suppressed > 0)
        Log()->buildLog(kTag, kLogWarning, "Suppressed ", window.suppressed, " log lines about uid ", uid);
}

} // namespace Helper
} // namespace Norvale
