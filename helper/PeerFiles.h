#pragma once

// Who a peer of the helper is (its credentials, as the kernel recorded them
// when it connected), and opening files for it with its own file-system
// rights, so that root never reads for somebody what they could not read
// themselves.
//
// To open the files, a short-lived child process takes the peer's uid, gid and
// supplementary groups, opens the files beneath a folder whose own path holds
// no symbolic link (no link met on the way may lead out of it), hands the
// descriptors to the helper over a socket pair (SCM_RIGHTS) and ends: the
// helper reads them with its own process, which the peer cannot signal. The
// helper's credentials never change; the child cannot be traced by the peer,
// and a peer that stops or kills it only gets its own request refused, within
// a deadline of the helper's. Any thread.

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
    kNotOpened,  // the opener ended before it came to this file
    kOpened,     // `fd` is the file, open for reading (it may be anything: a folder, a pipe...)
    kMissing,    // nothing by that name (or a part of the path is not a folder)
    kOutside,    // the path, or a link on it, leads out of the folder
    kUnreadable, // the peer may not open it (error says why)
};

struct PeerFile
{
    std::string path; // relative to the folder
    // Filled by OpenAsPeer:
    PeerFileResult result = PeerFileResult::kNotOpened;
    int error = 0;
    int fd = -1; // when opened: the caller's to check, read and close
};

// Opens each of `files` beneath `folder` (an absolute path) with the rights
// of `peer`, read-only and without blocking on a FIFO. False with a reason in
// `problem` when nothing could be opened: the folder is (or passes through) a
// symbolic link or cannot be entered by the peer, the opener could not start,
// it was not done within `deadlineSeconds` (however it was stopped and
// continued), or `stopFd` became readable (the helper stops). True otherwise,
// with each file's result filled in. At most kMaxPeerFiles files.
constexpr std::size_t kMaxPeerFiles = 4;
bool OpenAsPeer(const Peer& peer, const std::string& folder, std::vector<PeerFile>& files,
                int deadlineSeconds, int stopFd, std::string& problem);

} // namespace Helper
} // namespace Norvale
