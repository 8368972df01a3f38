#pragma once

// The published tree as publish reads it back: the installer's place for its
// URL, the reply already published, and the check of a release that needs
// the bytes about to be published (every other check comes before writing,
// in CheckRelease, Publish.h). Single-threaded; used by the publish command
// only.

#include "tools/publish/Publish.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Norvale
{
namespace Publish
{

// The installer's place in the tree for its URL (the URL's path, every
// segment a plain name, the last a file name); false with a message.
bool CheckUrl(const std::string& url, boost::filesystem::path& inTree, std::string& problem);

// The product properties of a reply in a tree; false when there is none or it
// cannot be read.
bool ReadPublishedReply(const boost::filesystem::path& file, boost::property_tree::ptree& properties);

// The checks that need the bytes about to be published (`checksum`, the MD5
// of `installer`): the same version again must be the same bytes, and an
// installer already in the output with other bytes (`replacing`) may be live
// for another product; false with a message.
bool CheckReplacement(const Release& release, const Plan& plan, const boost::filesystem::path& installer,
                      bool replacing, const std::string& checksum, std::string& problem);

} // namespace Publish
} // namespace Norvale
