#pragma once

// Progress of a long copy on standard error. Single-threaded; used by the
// publish command only.

#include <cstdint>
#include <string>

namespace Norvale
{
namespace Publish
{

// One line of progress on standard error. A terminal gets the line rewritten
// in place at each whole percent; anything else (a log file) gets a line at
// each quarter, so that a log stays short.
class Progress
{
public:
    Progress(const std::string& what, std::uint64_t total);
    void Advance(std::uint64_t done);

private:
    std::string mWhat;
    std::uint64_t mTotal;
    bool mShown;
    bool mTerminal;
    int mLast = -1;
};

} // namespace Publish
} // namespace Norvale
