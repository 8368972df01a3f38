#pragma once

// Measures a downloaded file: its size and its MD5 checksum, read in fixed
// blocks while a thread of its own hashes the blocks read before. Stateless,
// silent and non-throwing; any thread.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Norvale
{
namespace UpdateManager
{
namespace Check
{

// Size in bytes; 0 when the item is missing or cannot be measured (a folder).
std::int64_t ComputeSize(boost::filesystem::path path);

// MD5 as 32 lowercase hexadecimal digits; empty when the item is missing. A
// file that exists but cannot be read gives the digest of empty input.
std::string ComputeChecksum(boost::filesystem::path path);

} // namespace Check
} // namespace UpdateManager
} // namespace Norvale
