/*
 * Asks the dynamic loader which file holds this function and returns that path with "/./"
 * collapsed to "/"; empty on failure.
 */
#include "sharedobject.h"

#include "stlutils.h"

#include <dlfcn.h>

#include <cstdio>

namespace Norvale
{

std::string GetDyLibFullPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr)
    {
        std::fputs("dladdr failed\n", stderr);
        return std::string();
    }
    return stlutils::replace_all(info.dli_fname, "/./", "/");
}

} // namespace Norvale
