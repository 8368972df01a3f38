#pragma once

// The record of what is installed, product by product, as the privileged
// helper keeps it after each install: the version, the key that signed it,
// when, and every path the package placed. The helper writes it (root's state
// folder); the updater reads it to know the installed version. One file per
// SKU, <stateDir>/<SKU>.json, replaced whole: a reader sees the record before
// an install or the one after it, never a mix. Plain functions; any thread.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Norvale
{
namespace InstalledState
{

struct PlacedPath
{
    std::string path;       // relative to the target root
    std::string type;       // "file", "directory" or "link"
    unsigned mode = 0;      // permission bits
    std::uint64_t size = 0; // regular files only
    std::string sha256;     // regular files only, lowercase hex
};

struct Record
{
    std::string sku;
    std::string version;
    std::string keyId;            // of the key that signed the package; empty when unsigned
    std::int64_t installedAt = 0; // seconds since the epoch
    std::vector<PlacedPath> paths;
};

// The record's file in the state folder; empty for a SKU that is not a plain
// name (stlutils::is_plain_name).
boost::filesystem::path RecordFile(const boost::filesystem::path& stateDir, const std::string& sku);

// False with problem empty when there is no record for the SKU; false with
// the reason when the record cannot be read or is not one.
bool Read(const boost::filesystem::path& stateDir, const std::string& sku, Record& record,
          std::string& problem);

// Written to a temporary file beside the record, flushed to the disk and
// renamed into place, so that it is never half-written. False with the reason.
bool Write(const boost::filesystem::path& stateDir, const Record& record, std::string& problem);

} // namespace InstalledState
} // namespace Norvale
