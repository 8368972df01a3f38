#include "tools/publish/Undo.h"

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

namespace
{

// The topmost folder on the way to `folder` that does not exist yet, which
// creating `folder` would create; empty when `folder` exists.
fs::path FirstMissingFolder(const fs::path& folder)
{
    boost::system::error_code error;
    fs::path missing;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path())
        missing = at;
    return missing;
}

} // namespace

Undo::~Undo()
{
    if (mKept)
        return;
    boost::system::error_code ignored;
    for (const fs::path& file : mFiles)
        fs::remove(file, ignored);
    for (const fs::path& folder : mFolders)
        fs::remove_all(folder, ignored);
}

void Undo::CreateFolders(const fs::path& folder)
{
    const fs::path missing = FirstMissingFolder(folder);
    if (!missing.empty())
        mFolders.push_back(missing);
    fs::create_directories(folder);
}

} // namespace Publish
} // namespace Norvale
