#include "ProductModel.h"

#include "resources/Downloader.h"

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
