#pragma once

#include "updatemanager/src/ImageChoice.h"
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

    // Whether the product's install failed on a delta that the helper found
    // not applicable, which the update manager follows with the full image
    // once it collects the install: not a failure to show. Owner's thread;
    // true also while the install is not collected yet.
    bool FallsBackToFullImage() const;
    // Moves the image choice on by the outcome of the product's last install,
    // the helper's not-applicable reason included: true when the full image
    // is to follow. Owner's thread, once the install is collected.
    bool TakeInstallOutcome();

    ProductDescription description;
    Installer installer;
    std::shared_ptr<DownloaderBackgrounder> downloader;
    // Why the last download or install failed, one short sentence for the
    // user; empty while none failed.
    std::string lastError;
    // The full image or the delta from the version on the helper's record.
    ImageChoice imageChoice;
};

} // namespace UpdateManager
} // namespace Norvale
