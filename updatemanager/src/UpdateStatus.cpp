/*
 * Gives each update status its display string and names the three product types the resources
 * server knows.
 */
#include "updatemanager/src/UpdateStatus.h"

namespace Norvale
{
namespace UpdateManager
{

// Indexed by the enum's value, so the order must follow UpdateStatus from kUnknown (0) to kError
// (11); a new status needs its string at its place and the count raised.
const char* const kUpdateStatusStrings[12] = {"unknown",
                                              "up-to-date",
                                              "update needed",
                                              "download in progress",
                                              "download paused",
                                              "download error",
                                              "installer available",
                                              "installer start",
                                              "install in progress",
                                              "install complete",
                                              "latest update doesn't support this OS",
                                              "error"};

std::string ToString(UpdateStatus status)
{
    // As unsigned, a negative status becomes a huge value, so the one test below also sends -1 to
    // the fallback text.
    const unsigned value = static_cast<unsigned>(status);
    if (value < 12)
        return kUpdateStatusStrings[value];
    return "<error state unknown>";
}

const std::string ProductType::kSoft = "soft";
const std::string ProductType::kFirmware = "firmware";
const std::string ProductType::kManual = "manual";

} // namespace UpdateManager
} // namespace Norvale
