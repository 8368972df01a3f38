#pragma once

// The helper's own copy of a package, so that nobody can change the package
// between its check and its install: the file the peer's opener handed over
// checked to be one that may be copied, then read by the helper's own process
// into a file in the root-only work folder, each piece through the
// signature's verifier as it is read and written by a second thread meanwhile
// (PieceQueue). Called by the helper's install worker, one request at a time;
// the copy's writer thread is its own and ends before CopyPackage returns.

#include "basictools/Signature.h"
#include "helper/HelperConfig.h"

#include <sys/types.h>

#include <functional>
#include <string>

namespace Norvale
{
namespace Helper
{

enum class CopyResult
{
    kDone,
    kRefused, // the package may not be installed
    kFailed,  // the helper could not do its part, or it stops
};

// Whether the package opened as `fd` (asked for as `path`) may be copied: a
// regular file, larger neither than --max-package-size nor than the work
// folder's free space, without holes; `size` is then its size and `fd` is
// back at its start. Anything but kDone comes with `why`, the whole reason
// ("the package PATH has holes (a sparse file)").
CopyResult CheckCopyable(const HelperConfig& config, const std::string& path, int fd, off_t& size,
                         std::string& why);

// Copies the package (asked for as `path`, `size` bytes when it was opened)
// from `in` to `out`, each piece handed to `verifier`, within five minutes in
// all; the package must stay `size` bytes. It ends with kFailed once
// `stopping` says the helper stops. Anything but kDone comes with `why`, the
// whole reason ("the package PATH changed while it was copied"). `out` stays
// open for the caller to close, whose close tells whether the write-back
// succeeded.
CopyResult CopyPackage(const std::string& path, int in, off_t size, int out,
                       const std::function<bool()>& stopping, Signing::FileVerifier& verifier,
                       std::string& why);

} // namespace Helper
} // namespace Norvale
