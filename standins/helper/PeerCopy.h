#pragma once

// Reading files for a peer of the helper with that peer's own file-system
// rights, so that root never reads for somebody what they could not read
// themselves. A short-lived child process takes the peer's uid, gid and
// supplementary groups, opens the files beneath a folder whose own path holds
// no symbolic link (no link met on the way may lead out of it), and copies
// them into descriptors that the helper opened beforehand in its own folder.
// The helper's credentials never change; the child cannot be traced by the
// peer, and a peer that stops or kills it only gets its own request refused.
// Any thread; one call per set of descriptors at a time.

#include <sys/types.h>

#include <string>
#include <vector>

namespace Norvale
{
namespace Helper
{

// Who is at the other end of a connection, as the kernel recorded it when the
// peer connected.
struct Peer
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups
};

// The credentials of the peer of a connected Unix socket (SO_PEERCRED and
// SO_PEERGROUPS). False when the kernel cannot tell.
bool GetPeer(int connection, Peer& peer);

// What became of one file.
enum class PeerFileResult
{
    kNotRead,    // the reader ended before it came to this file
    kCopied,     // all of it, as large as it was when opened
    kMissing,    // nothing by that name (or a part of the path is not a folder)
    kOutside,    // the path, or a link on it, leads out of the folder
    kNotRegular, // a folder, a pipe, a device...
    kTooBig,     // larger than its limit
    kUnreadable, // the peer may not open or read it (error says why)
    kChanged,    // its size changed while it was copied
    kNotWritten, // writing the copy failed (error says why)
};

struct PeerFile
{
    std::string path;   // relative to the folder
    int out = -1;       // the helper's descriptor the bytes are written to
    off_t maxBytes = 0; // 0: any size
    // Filled by CopyAsPeer:
    PeerFileResult result = PeerFileResult::kNotRead;
    int error = 0;
};

// Copies each of `files` from beneath `folder` (an absolute path) with the
// rights of `peer`, one after the other. False with a reason in `problem`
// when nothing could be read: the folder is (or passes through) a symbolic
// link or cannot be opened by the peer, the reader could not start, or it
// made no progress for `stallSeconds`. True otherwise, with each file's
// result filled in. At most kMaxPeerFiles files.
constexpr std::size_t kMaxPeerFiles = 4;
bool CopyAsPeer(const Peer& peer, const std::string& folder, std::vector<PeerFile>& files, int stallSeconds,
                std::string& problem);

} // namespace Helper
} // namespace Norvale
