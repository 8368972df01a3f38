/*
 * Checks a package path character by character against a fixed ASCII set.
 */
#include "basictools/platform/PackagePath.h"

namespace Norvale
{
namespace Platform
{

bool IsPlainPackagePath(const std::string& path)
{
    // An empty path is refused outright.
    if (path.empty())
        return false;
    for (const char c : path)
    {
        // Any byte of a multibyte character fails these ranges, so non-ASCII paths are refused.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

} // namespace Platform
} // namespace Norvale
