#include "tools/publish/Progress.h"

#include <unistd.h>

#include <iostream>

namespace Norvale
{
namespace Publish
{

namespace
{

// An installer above this size reports its copy on standard error: it can
// take long enough to look stuck.
constexpr std::uint64_t kProgressFrom = 64ull * 1024 * 1024;

} // namespace

Progress::Progress(const std::string& what, std::uint64_t total)
    : mWhat(what), mTotal(total), mShown(total > kProgressFrom), mTerminal(isatty(STDERR_FILENO) == 1)
{
}

void Progress::Advance(std::uint64_t done)
{
    if (!mShown || mTotal == 0)
        return;
    const int percent = static_cast<int>(done * 100 / mTotal);
    const int step = mTerminal ? 1 : 25;
    if (percent / step == mLast / step)
        return;
    mLast = percent;
    std::cerr << (mTerminal ? "\r" : "") << "publish: " << mWhat << ": " << percent << "% ("
              << done / (1024 * 1024) << " of " << mTotal / (1024 * 1024) << " MiB)"
              << (mTerminal && percent < 100 ? "" : "\n") << std::flush;
}

} // namespace Publish
} // namespace Norvale
