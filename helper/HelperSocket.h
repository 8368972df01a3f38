#pragma once

// The helper's listening socket file: made in place of one an earlier run
// left (never in place of anything else, nor of the socket of a helper that
// still answers there), open to anybody (who is served is decided by the
// peer's uid), and removed at exit only while it is still the file this
// process made. Main thread only, at start and at exit.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace Norvale
{
namespace Helper
{

// The socket file as this process made it. The change time tells a new file
// apart that was given the number of ours after ours had gone.
struct SocketFile
{
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
};

// Listens on `socketPath`: the listening descriptor, with the file made in
// `made`; -1 with the reason on stderr when it cannot.
int Listen(const std::string& socketPath, SocketFile& made);

// Removes the socket file when it is still the one `made` describes.
void RemoveIfStill(const std::string& socketPath, const SocketFile& made);

} // namespace Helper
} // namespace Norvale
