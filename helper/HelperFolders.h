#pragma once

// The folders the helper relies on (its work, state and socket folders, and
// the folders of the keys and drop-in files it reads) must be ones only root
// can change: whoever could change them could choose what root installs.
// Functions of the file system as it is now; any thread.

#include <sys/stat.h>

#include "basictools/Signature.h"

#include <cstddef>
#include <string>

namespace Norvale
{
namespace Helper
{

// Only the helper's user (or root) owns it, and nobody else may write to it
// unless the folder is sticky and `allowSticky` (then nobody can replace what
// we made in it).
bool IsSafeFolder(const struct stat& info, bool allowSticky);

// What is wrong with the first folder above `resolved` (a path without links)
// that somebody else than root or the helper's user could change, said of
// `what` (which lies below it); empty when there is none. A sticky folder such
// as /tmp is allowed above it when `allowSticky`.
std::string UnsafeFolderAbove(const std::string& resolved, const std::string& what, bool allowSticky);

// Checks that the target root is a folder that only root (or the helper's
// user) can change, and that so is every folder above it, sticky ones aside:
// whoever could rename a folder on the way could put a folder of their own in
// its place and have root install into it. False with a reason otherwise.
bool CheckTargetRoot(const std::string& targetRoot, std::string& error);

// What is wrong with where the key folder lies, or empty: it may not be a
// symbolic link, and no folder above it may be one that somebody else than
// root could change (sticky ones aside). A missing key folder is nothing
// wrong here; what is wrong with the folder itself is ReleaseKeys' to say.
std::string KeyFolderPlaceProblem(const std::string& keyDir);

// Who could have made `path` rather than root, or empty: the first folder or
// link on the way to it (itself included) that lies in a sticky folder others
// can write to and belongs to another user than root or the helper's. Such a
// folder was not root's choice; anybody may make it while it is missing.
std::string MadeByOthersInStickyFolder(const std::string& path);

// Makes the work folder when it is missing and checks that only the helper's
// user can write to it or to any folder above it (a sticky folder such as /tmp
// is allowed above it). False with a reason otherwise.
bool PrepareWorkDir(const std::string& workDir, std::string& error);

// Removes the folders that requests make in the work folder (package-XXXXXX,
// delta-XXXXXX) and an earlier run left there, killed before it could remove
// them; nothing else. Only while no other helper serves (its socket is ours).
// How many went, and what could not be removed (empty when all went).
std::size_t ClearWorkDir(const std::string& workDir, std::string& problem);

// Makes the state folder (0755) when it is missing and checks that it is a
// folder of root's (or the helper's user) that nobody else can write to, as
// the socket folder is. False with a reason otherwise.
bool PrepareStateDir(const std::string& stateDir, std::string& error);

// Checks that nobody but root (or the helper's user) can put anything in the
// socket folder: it must be theirs and closed to writing by group and others,
// sticky or not, and so must every folder above it (a sticky folder such as
// /tmp too: anyone could take the socket folder's name in it while it is
// missing). False with a reason otherwise.
bool CheckSocketDir(const std::string& socketDir, std::string& error);

// A key file that somebody else could change would let them choose what root
// installs; the file and the folder holding it are checked as the work folder
// is.
bool LoadTrustedKey(const std::string& file, Signing::PublicKey& key, std::string& error);
} // namespace Helper
} // namespace Norvale
