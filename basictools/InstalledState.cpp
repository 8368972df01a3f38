/*
 * Keeps one JSON record per SKU in a state folder. RecordFile maps a SKU to its file, and Read and
 * Write both refuse a SKU it rejects. Read checks the file's kind, size, members and SKU before
 * returning the record, and leaves a default Record on any failure. Write serialises through
 * ToTree into a temporary file beside the record, flushes it and renames it over the record.
 */
#include "basictools/InstalledState.h"

#include "basictools/stlutils.h"

#include "basictools/json_tools.h"
#include "basictools/platform/Descriptor.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Norvale
{
namespace InstalledState
{

namespace
{

// A record is a few lines per placed path; a product of a million files
// stays well below this.
constexpr std::uintmax_t kMaxRecordBytes = 512ULL * 1024 * 1024;

// Lays the record out the way Read expects it: four top-level keys, then a "paths" array. Each
// entry of that array is a child with an empty name, which write_json emits as an array element.
pt::ptree ToTree(const Record& record)
{
    pt::ptree tree;
    tree.put("sku", record.sku);
    tree.put("version", record.version);
    tree.put("keyId", record.keyId);
    tree.put("installedAt", record.installedAt);
    pt::ptree paths;
    for (const PlacedPath& placed : record.paths)
    {
        pt::ptree entry;
        entry.put("path", placed.path);
        entry.put("type", placed.type);
        entry.put("mode", placed.mode);
        entry.put("size", placed.size);
        entry.put("sha256", placed.sha256);
        paths.push_back(std::make_pair("", entry));
    }
    tree.add_child("paths", paths);
    return tree;
}

} // namespace

// An empty path signals a rejected SKU. Read and Write both test for it before touching the
// folder.
fs::path RecordFile(const fs::path& stateDir, const std::string& sku)
{
    return stlutils::is_plain_name(sku) ? stateDir / (sku + ".json") : fs::path();
}

bool Read(const fs::path& stateDir, const std::string& sku, Record& record, std::string& problem)
{
    problem.clear();
    // Reset first, so that every return, including a missing record, leaves a default Record
    // behind.
    record = Record();
    const fs::path file = RecordFile(stateDir, sku);
    if (file.empty())
    {
        problem = "\"" + sku + "\" is not a product name";
        return false;
    }
    boost::system::error_code error;
    // symlink_status does not follow a link, so a record replaced by a symbolic link is refused as
    // not a regular file.
    const fs::file_status status = fs::symlink_status(file, error);
    // A missing record is not an error: problem stays empty, which is how callers tell "no record"
    // from a broken one.
    if (status.type() == fs::file_not_found)
        return false;
    if (status.type() != fs::regular_file)
    {
        problem = file.string() + " is not a regular file";
        return false;
    }
    // An error while reading the size also counts as too large, so a file whose size cannot be
    // read is refused.
    if (fs::file_size(file, error) > kMaxRecordBytes || error)
    {
        problem = file.string() + " is too large to be a record";
        return false;
    }
    try
    {
        pt::ptree tree;
        ReadJsonFile(file.string(), tree);
        // Only sku and version are required, and a missing one throws a ptree_error that is caught
        // below. The other members fall back to defaults.
        record.sku = tree.get<std::string>("sku");
        record.version = tree.get<std::string>("version");
        record.keyId = tree.get<std::string>("keyId", "");
        record.installedAt = tree.get<std::int64_t>("installedAt", 0);
        if (const auto paths = tree.get_child_optional("paths"))
        {
            for (const auto& item : *paths)
            {
                PlacedPath placed;
                placed.path = item.second.get<std::string>("path");
                placed.type = item.second.get<std::string>("type");
                placed.mode = item.second.get<unsigned>("mode", 0);
                placed.size = item.second.get<std::uint64_t>("size", 0);
                placed.sha256 = item.second.get<std::string>("sha256", "");
                record.paths.push_back(placed);
            }
        }
    }
    catch (const pt::ptree_error& e)
    {
        problem = file.string() + " is not a record: " + e.what();
        record = Record();
        return false;
    }
    // A file whose sku differs from the one asked for (Foo.json holding "Bar") is refused, as is
    // one with an empty version.
    if (record.sku != sku || record.version.empty())
    {
        problem = file.string() + " is not the record of " + sku;
        record = Record();
        return false;
    }
    return true;
}

bool Write(const fs::path& stateDir, const Record& record, std::string& problem)
{
    const fs::path file = RecordFile(stateDir, record.sku);
    if (file.empty())
    {
        problem = "\"" + record.sku + "\" is not a product name";
        return false;
    }
    std::ostringstream text;
    pt::write_json(text, ToTree(record));

    // The temporary sits in the same folder, so the rename stays on one file system and replaces
    // the record in one step.
    const fs::path temporary = stateDir / ("." + record.sku + ".json.new");
    ::unlink(temporary.c_str());
    // A leftover temporary was unlinked just above because O_EXCL would make this open fail on it.
    // O_NOFOLLOW refuses a link at that name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        problem = "cannot write " + temporary.string() + ": " + std::strerror(errno);
        return false;
    }
    const std::string content = text.str();
    const bool written = Platform::WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // errno is saved before close can change it, so the reason names the write or fsync failure.
    const int writeError = errno;
    ::close(fd);
    // When the write failed, the rename is skipped, and only a failed rename leaves errno current.
    // The temporary is removed in both cases.
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0)
    {
        problem = "cannot write " + file.string() + ": " + std::strerror(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened does not fail the write, since the record is already in
    // place.
    if (dir >= 0)
    {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace InstalledState
} // namespace Norvale
