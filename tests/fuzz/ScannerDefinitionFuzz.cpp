// Arbitrary file content as a scanner definition file: loading it and scanning
// what it defines must neither crash, nor throw, nor touch memory it does not
// own.

#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/logger/CLog.h"

#include "tests/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // Every bad entry is a warning; thousands of runs a second would drown
    // the fuzzer's own report.
    Log()->setLogLevel(LogTag::kUpdateManager, kLogAssert);
    Log()->setLogLevel(LogTag::kTiming, kLogAssert);
    // Rule paths with "<user>" resolve under a folder that holds nothing.
    setenv("HOME", "/nonexistent-updater-fuzz-home", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzinput::InputFile input(".json", data, size);
    Norvale::UpdateManager::Scanner scanner(input.Path());
    const Norvale::UpdateManager::Scanner::Results all = scanner.Scan();
    for (const auto& product : all)
    {
        if (!scanner.HasDefinition(product.first.first) || product.first.second != "soft")
            std::abort();
        scanner.Scan(product.first.first);
    }
    if (!scanner.IsInitialized() && !all.empty())
        std::abort();
    return 0;
}
