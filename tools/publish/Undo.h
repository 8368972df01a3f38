#pragma once

// Undo of a half-written tree. Single-threaded; used by the publish command
// only.

#include <boost/filesystem/path.hpp>

#include <vector>

namespace Norvale
{
namespace Publish
{

// What a publish has made so far, removed again unless the publish completes:
// a refused or failed publish leaves the output as it found it.
class Undo
{
public:
    Undo() = default;
    ~Undo();
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    // Creates `folder` with its parents, noting the first one it creates.
    void CreateFolders(const boost::filesystem::path& folder);
    void AddFile(const boost::filesystem::path& file) { mFiles.push_back(file); }
    void Keep() { mKept = true; }

private:
    std::vector<boost::filesystem::path> mFiles;
    std::vector<boost::filesystem::path> mFolders;
    bool mKept = false;
};

} // namespace Publish
} // namespace Norvale
