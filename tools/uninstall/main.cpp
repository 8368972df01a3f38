// updater-uninstall: an administrator's command that removes an installed
// product through the privileged helper, which alone may change the target:
//
//   updater-uninstall SKU
//
// The helper serves root and the users it is configured to serve; it removes
// the files the product's record says it placed (those still as they were
// placed), its folders left empty and its record, or nothing when anything
// fails. UPDATER_HELPER_SOCKET_DIR names another folder of the helper's
// socket, as for the updater.
// Exit status 0 when the product was removed; 1 when the helper refused or
// failed (its reason on standard error) or could not be reached; 2 for a
// malformed command line.

#include "basictools/program/ProgramInfo.h"
#include "interprocess/src/HelperProtocol.h"
#include "interprocess/src/IPCClient.h"

#include <iostream>
#include <string>

namespace
{

namespace Protocol = Norvale::IPC::HelperProtocol;

const char* const kProgram = "updater-uninstall";
const char* const kUsage = "usage: updater-uninstall SKU\n"
                           "       updater-uninstall --help | --version\n"
                           "Removes the installed product SKU through the privileged helper.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << kUsage;
        return Norvale::ProgramInfo::kUsageStatus;
    }
    const std::string sku = argv[1];
    if (Norvale::ProgramInfo::AnswerStandardOption(sku, kProgram, kUsage))
        return 0;
    if (!sku.empty() && sku[0] == '-')
        return Norvale::ProgramInfo::RefuseUnknownOption(kProgram, sku, kUsage);
    if (!Protocol::IsProductName(sku))
    {
        std::cerr << kProgram << ": " << sku << " is not a product's name\n";
        return Norvale::ProgramInfo::kUsageStatus;
    }
    // No time limit: removing a large product takes as long as it takes,
    // and the helper answers or closes the connection.
    Norvale::IPC::IPCClient client(kProgram, Protocol::kServiceName, 0, true, true);
    std::string text;
    const Norvale::IPC::IPCErrorCode result =
        client.SyncSendWithReply(Protocol::UninstallRequest(sku), text, true);
    if (result)
    {
        std::cerr << kProgram << ": the helper could not be reached: " << result.GetErrorMessage() << "\n";
        return 1;
    }
    const Protocol::Reply reply = Protocol::ParseReply(text);
    if (reply.kind == Protocol::ReplyKind::kOk)
    {
        std::cout << "Uninstalled " << sku << "\n";
        return 0;
    }
    if (reply.kind == Protocol::ReplyKind::kUnknown)
        std::cerr << kProgram << ": the helper gave no reply it knows\n";
    else
        std::cerr << kProgram << ": "
                  << (reply.kind == Protocol::ReplyKind::kFailed ? "failed: " : "refused: ") << reply.detail
                  << "\n";
    return 1;
}
