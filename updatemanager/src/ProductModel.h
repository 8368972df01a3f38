#pragma once

#include "updatemanager/src/resources/Installer.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <memory>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

class DownloaderBackgrounder;

// Everything the update manager keeps about one product. Copies share one
// download worker, which lives as long as the longest-lived copy.
struct ProductModel
{
    explicit ProductModel(const std::string& name);

    ProductDescription description;
    Installer installer;
    std::shared_ptr<DownloaderBackgrounder> downloader;
    // Why the last download or install failed, one short sentence for the
    // user; empty while none failed.
    std::string lastError;
    // The installed version on the helper's record, from which a delta of
    // the release may update the product; empty: the full image only.
    std::string recordedVersion;
    // Set once the helper found the delta not applicable: the full image
    // from then on.
    bool fullImageOnly = false;
};

} // namespace UpdateManager
} // namespace Norvale
