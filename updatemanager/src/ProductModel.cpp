/*
 * Passes the installer's status and not-applicable reason, with the product's current description,
 * to the image choice, so both fallback calls judge the same install the same way.
 */
#include "updatemanager/src/ProductModel.h"

#include "updatemanager/src/resources/Downloader.h"

namespace Norvale
{
namespace UpdateManager
{

ProductModel::ProductModel(const std::string& name)
    : downloader(std::make_shared<DownloaderBackgrounder>(name))
{
}

bool ProductModel::FallsBackToFullImage() const
{
    return imageChoice.FallsBack(installer.GetStatus(), installer.GetNotApplicableReason(), description);
}

bool ProductModel::TakeInstallOutcome()
{
    return imageChoice.TakeInstallOutcome(installer.GetStatus(), installer.GetNotApplicableReason(),
                                          description);
}

} // namespace UpdateManager
} // namespace Norvale
