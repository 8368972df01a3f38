#pragma once

// Binary patches between two versions of a file: zstd with the old file as
// the reference prefix (its "patch-from"), so that what the new file shares
// with the old costs next to nothing. Plain functions; any thread.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Norvale
{
namespace Delta
{

// The largest old or new file a patch is made for: the window, at most zstd's
// largest (2 GiB), must cover the larger one. Larger files are carried whole.
constexpr std::uint64_t kMaxPatchFileBytes = (1ull << 31) - 1;

// The patch that turns `oldFile` into `newFile`: zstd with the old bytes as the
// reference prefix (ZSTD_CCtx_refPrefix), long-distance matching, a window
// that covers both, and a checksum of the new bytes. Both files are mapped
// read-only. False with the reason (also for files above kMaxPatchFileBytes).
bool MakePatch(const boost::filesystem::path& oldFile, const boost::filesystem::path& newFile,
               const boost::filesystem::path& patchFile, std::string& problem);

// Writes to `outFd` the bytes that the patch read from `patchFd` makes from the
// old file open at `oldFd` (mapped read-only, not read into the heap), at most
// `maxSize` bytes (more is an error). The patch must be one whole frame with
// nothing after it, and its checksum must match. A file cut short while it is
// mapped ends the process with SIGBUS: the old file must be one that nobody
// else can change meanwhile (the helper passes a copy of its own). File
// descriptors, so that the helper can pass files it opened itself. False with
// the reason.
bool ApplyPatch(int oldFd, int patchFd, int outFd, std::uint64_t maxSize, std::string& problem);

} // namespace Delta
} // namespace Norvale
