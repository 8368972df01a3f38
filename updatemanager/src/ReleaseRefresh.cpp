/*
 * Fetches a product's latest release description from the resources server and turns it into a
 * ReleaseAnswer. AskForRelease requests it, validates it and checks its signature, logging each
 * failure, and LogBadReply adds the status line when a reply gave no release. ReleaseRefresh runs
 * AskForRelease on its own thread and publishes the answer through an atomic flag. Its destructor
 * interrupts the client before it joins the thread.
 */
#include "updatemanager/src/ReleaseRefresh.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/ProductResources.h"
#include "updatemanager/src/resources/ReplySignature.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <ctime>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kUpdateManager;

} // namespace

ReleaseAnswer AskForRelease(HttpResourceClient& client, const ReleaseQuestion& question)
{
    const std::string& sku = question.key.first;
    const std::string& type = question.key.second;
    // Asks for the "latest" resource of this SKU, type and platform on the configured server.
    const std::string url =
        question.server + ProductResources::CreatePath(sku, type, question.platform, "latest");
    ReleaseAnswer answer;
    // The reply and its signature are one answer, over within one deadline.
    client.CountDeadlineFrom(std::chrono::steady_clock::now());
    boost::property_tree::ptree reply;
    if (client.Get(url, reply, {}))
    {
        const ProductResources resources(reply);
        if (!resources.IsValidResources())
        {
            Log()->buildLog(kTag, kLogWarning, " Could not get product information for ", LogText(sku),
                            ": invalid resource data");
            // An invalid resource tree ends as kNoRelease without the LogBadReply line.
            return answer;
        }
        ProductDescription fetched;
        ProductDescriptionFactory factory;
        // The signature is checked against client.LastBody(), the raw text just received, and the
        // fetched latest version; a failed check leaves the answer as kNoRelease.
        if (factory.Create(sku, type, question.localVersion, resources.GetProductProperties(), fetched))
        {
            // A reply that a trusted key was to sign and did not is never
            // used: the product stays without a release.
            if (ReplySignatureHolds(client, sku, fetched.latestVersion, url, client.LastBody(),
                                    std::time(nullptr)))
            {
                answer.outcome = ReleaseAnswer::Outcome::kRelease;
                answer.description = std::move(fetched);
            }
        }
        else
            Log()->buildLog(kTag, kLogWarning, " Could not get product information for ", LogText(sku),
                            ": invalid description data");
    }
    else if (client.GetResult() == HttpClient::kResultNoResponse)
    {
        Log()->buildLog(kTag, kLogError, " Could not connect to resources server.");
        Log()->buildLog(
            kTag, kLogError, "No answer from the server ", LogText(HttpClient::MaskPassword(question.server)),
            " for ", LogText(HttpClient::MaskPassword(url)), ": check the server's address and the network");
        // Only an unreachable server yields kNoResponse; an HTTP error or unreadable JSON below
        // stays kNoRelease.
        answer.outcome = ReleaseAnswer::Outcome::kNoResponse;
    }
    else
    {
        Log()->buildLog(kTag, kLogError, " Could not get product information for ", LogText(sku),
                        ": invalid response (no response or invalid json format");
        LogBadReply(client.GetStatusCode(), url);
    }
    return answer;
}

void LogBadReply(int status, const std::string& url)
{
    const std::string asked = LogText(HttpClient::MaskPassword(url));
    // The order of the tests matters: 404 first, then any other 2xx meaning the body was no
    // description, any other positive status, and 0 or less as no usable reply.
    if (status == 404)
        Log()->buildLog(kTag, kLogError, "The server answered HTTP 404 (not found) for ", asked,
                        ": check the product SKU and the server's address");
    else if (status >= 200 && status < 300)
        Log()->buildLog(kTag, kLogError, "The server's reply (HTTP ", status, ") for ", asked,
                        " is not a release description");
    else if (status > 0)
        Log()->buildLog(kTag, kLogError, "The server answered HTTP ", status, " for ", asked);
    else
        Log()->buildLog(kTag, kLogError, "The server gave no usable reply for ", asked);
}

ReleaseRefresh::ReleaseRefresh(ReleaseQuestion question)
    : mQuestion(std::move(question)), mThread(
                                          [this]
                                          {
                                              // The answer is written before the flag is stored,
                                              // so a thread that sees IsDone() true also sees the
                                              // whole answer.
                                              mAnswer = AskForRelease(mClient, mQuestion);
                                              mDone.store(true);
                                          })
{
}

ReleaseRefresh::~ReleaseRefresh()
{
    // Ends a wait for a server that trickles, or for a handshake, at once.
    mClient.Interrupt();
    // Interrupting first keeps the join from waiting out a slow server; the thread still finishes
    // with whatever answer the interrupted request gives.
    mThread.join();
}

} // namespace UpdateManager
} // namespace Norvale
