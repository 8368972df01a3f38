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

} // namespace UpdateManager
} // namespace Norvale
