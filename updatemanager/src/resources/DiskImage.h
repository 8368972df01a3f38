#pragma once

// Whether a file is a disk image, told by its content: the one kind of file the
// updater hands to the user's installer application, since that application
// (or the desktop's opener) would otherwise do with it whatever its kind says
// (a server's "Open-me.desktop" would start a program). Any thread; it reads
// only the image's header.

#include <boost/filesystem/path.hpp>

namespace Norvale
{
namespace UpdateManager
{

// True when `file` is named as a disk image (".dmg", in any case, the name
// the opener goes by) and is one: a regular file, not reached through a
// symbolic link of its own name, whose content starts with a disk image's
// header and is as long as that header says.
bool IsDiskImage(const boost::filesystem::path& file);

} // namespace UpdateManager
} // namespace Norvale
