#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Norvale
{
namespace UpdateManager
{

// Both ends of the resources API: the request path of a product, and the
// check of the reply envelope ("total", "resources"). Any thread.
class ProductResources
{
public:
    explicit ProductResources(const boost::property_tree::ptree& reply);

    void Init(const boost::property_tree::ptree& reply);

    // "/api/resources/" type "/" SKU "/" platform "/" selector.
    static std::string CreatePath(const std::string& sku, const std::string& type,
                                  const std::string& platform, const std::string& selector);

    bool IsValidResources() const { return mValid; }
    const boost::property_tree::ptree& GetProductProperties() const { return mProductProperties; }

private:
    bool mValid = false;
    boost::property_tree::ptree mProductProperties;
};

} // namespace UpdateManager
} // namespace Norvale
