#pragma once

// A resources server for the update library's tests: nginx serving, from a
// temporary folder, the resources API reply of each published product and its
// installer, exactly as a static deployment would.

#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <string>

namespace testsupport
{

class ReleaseSite
{
public:
    ReleaseSite() : mNginx(ServeRoot(mRoot.Path())) {}

    bool Started() const { return mNginx.Started(); }
    std::string ErrorLog() const { return mNginx.ErrorLog(); }
    // What the update manager takes as its server: host and port, no scheme.
    std::string Server() const { return "127.0.0.1:" + std::to_string(mNginx.Port()); }
    std::string Url(const std::string& path) const { return mNginx.Url(path); }
    const boost::filesystem::path& Root() const { return mRoot.Path(); }

    // Writes the installer file "files/<fileName>" and the product's reply.
    // `extra` holds further JSON members of the product ("k": v, ...).
    void Publish(const std::string& sku, const std::string& version, const std::string& fileName,
                 const std::string& installer, const std::string& extra = std::string());

    // Writes the reply body for the product as it is.
    void PublishReply(const std::string& sku, const std::string& body);

    // The reply of one product in the resources envelope.
    static std::string Envelope(const std::string& productJson);

private:
    static NginxServer::Options ServeRoot(const boost::filesystem::path& root)
    {
        NginxServer::Options options;
        options.root = root;
        return options;
    }

    TempDir mRoot;
    NginxServer mNginx;
};

} // namespace testsupport
