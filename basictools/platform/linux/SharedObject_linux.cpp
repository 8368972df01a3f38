#include "basictools/sharedobject.h"

#include "basictools/stlutils.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace Norvale
{

std::string GetDyLibFullPath()
{
    Dl_info info{};
    struct link_map* module = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&GetDyLibFullPath), &info, reinterpret_cast<void**>(&module),
                RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr)
    {
        std::fputs("dladdr failed\n", stderr);
        return std::string();
    }
    std::string path = info.dli_fname;
    // For code in the main program the loader answers with argv[0], which may
    // be relative or whatever text the starter chose; the kernel knows the file.
    if (module != nullptr && module->l_name != nullptr && module->l_name[0] == '\0')
    {
        char buffer[PATH_MAX];
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
        if (length > 0 && static_cast<std::size_t>(length) < sizeof(buffer))
            path.assign(buffer, static_cast<std::size_t>(length));
    }
    return stlutils::replace_all(path, "/./", "/");
}

} // namespace Norvale
