/*
 * Lays out a folder that nginx serves as a static resources server. Publish stores the installer
 * under files/ and builds a one-product JSON reply carrying its URL, size and MD5 checksum. It
 * hands that reply to PublishReply, which writes it as api/resources/soft/<sku>/mac/latest.
 * Envelope wraps one product object in the list reply with a total of 1.
 */
#include "tests/updatemanager/core/ReleaseSite.h"

namespace testsupport
{

void ReleaseSite::Publish(const std::string& sku, const std::string& version, const std::string& fileName,
                          const std::string& installer, const std::string& extra)
{
    boost::filesystem::create_directories(mRoot / "files");
    WriteFile(mRoot / "files" / fileName, installer);
    std::string product = "{\"product_sku\": \"" + sku + "\", \"name\": \"Product " + sku +
                          "\", \"permalink\": \"" + Url("/files/" + fileName) + "\", \"version\": \"" +
                          version + "\", \"resources_site_link\": \"http://example.invalid/" + sku +
                          "\", \"size\": " + std::to_string(installer.size()) + ", \"checksum\": \"" +
                          Md5Hex(installer) + "\"";
    // extra is spliced in raw before the closing brace, so it must already be valid JSON members
    // separated by commas.
    if (!extra.empty())
        product += ", " + extra;
    product += "}";
    PublishReply(sku, Envelope(product));
}

void ReleaseSite::PublishReply(const std::string& sku, const std::string& body)
{
    const boost::filesystem::path folder = mRoot / "api" / "resources" / "soft" / sku / "mac";
    boost::filesystem::create_directories(folder);
    WriteFile(folder / "latest", body);
}

std::string ReleaseSite::Envelope(const std::string& productJson)
{
    return "{\"total\": 1, \"resources\": [" + productJson + "]}";
}

} // namespace testsupport
