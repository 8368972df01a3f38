#pragma once

#include <string>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

// The status of one product, held by its installer. Written by the GUI thread
// (state machine) and, while an install runs, by the install thread.
enum UpdateStatus : int
{
    kUnknown = 0,
    kUpToDate = 1,
    kUpdateNeeded = 2,
    kDownloadInProgress = 3,
    kDownloadPaused = 4,
    kDownloadError = 5,
    kInstallerAvailable = 6,
    kInstallerStart = 7,
    kInstallInProgress = 8,
    kInstallComplete = 9,
    kOsNotSupported = 10,
    kError = 11
};

// A download or an install is running for the product: the download folder
// must not change under it.
constexpr bool IsRunning(UpdateStatus status)
{
    return status == kDownloadInProgress || status == kInstallerStart || status == kInstallInProgress;
}

// A running or paused download or install owns the installer's URL and file:
// a new description must not move them.
constexpr bool IsBusy(UpdateStatus status)
{
    return IsRunning(status) || status == kDownloadPaused;
}

extern const char* const kUpdateStatusStrings[12];

// The display string of a status; "<error state unknown>" outside 0..11.
std::string ToString(UpdateStatus status);

// (SKU, product type): the address of products, aliases and events.
using ProductKey = std::pair<std::string, std::string>;

// The product types that the resources server knows.
struct ProductType
{
    static const std::string kSoft;
    static const std::string kFirmware;
    static const std::string kManual;
};

// The events the update manager fires, synchronously on the calling thread.
struct ProductListChangedEvent
{
};

struct ProductChangedEvent
{
    std::string sku;
    std::string type;
};

struct DownloadProgressEvent
{
    std::string sku;
    std::string type;
    double progress;
    bool finished;
};

struct InstallFinishedEvent
{
    std::string sku;
    std::string type;
    bool succeeded;
};

} // namespace UpdateManager
} // namespace Norvale
