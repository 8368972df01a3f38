#pragma once

#include "updatemanager/src/resources/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

// Fetches one JSON document from the resources server into a property tree.
// Blocks the calling thread until the reply is complete or has failed, for
// at most the deadline; after a failure GetResult() tells an
// unreachable server (kResultNoResponse) from a bad reply.
class HttpResourceClient : public HttpClient
{
public:
    // Replies are small JSON documents: a longer body is refused as a bad
    // reply before it fills the memory.
    static constexpr std::int64_t kMaxReplyBytes = 1024 * 1024;
    static constexpr int kDeadlineSeconds = 30;

    HttpResourceClient();

    // The progress callback is accepted for callers that pass one; replies are
    // small and it is never called.
    bool Get(const std::string& url, boost::property_tree::ptree& tree, std::function<void(double)> progress);

    // The whole body of a reply as it came (within the same limits); false
    // when it did not come whole.
    bool GetText(const std::string& url, std::string& text);

    // The bytes of the last reply that Get read whole, as they came: what a
    // signature of the reply covers.
    const std::string& LastBody() const { return mLastBody; }

private:
    std::string mLastBody;
};

} // namespace UpdateManager
} // namespace Norvale
