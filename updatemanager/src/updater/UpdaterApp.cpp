/*
 * Runs the updater as a JUCE application and turns its outcome into the end of the process.
 * RunUpdater registers the application factory and enters JUCE's main loop. initialise parses the
 * command line, checks for a display, applies the log settings and opens the window; shutdown
 * copies the window's outcome into static flags before the window is destroyed. After the loop
 * returns, those flags decide between replacing the process with the relaunch command and closing
 * the log engine to return an exit status.
 */
#include "updatemanager/src/updater/UpdaterApp.h"

#include "updatemanager/src/updater/UpdaterWindow.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace Norvale
{
namespace Updater
{

std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;
bool JUCEUpdaterApplication::sShouldRelaunch = false;
bool JUCEUpdaterApplication::sUpdateFailed = false;
bool JUCEUpdaterApplication::sHandedOver = false;

const char* const JUCEUpdaterApplication::kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Norvale/My Product.app\" myarg1 myarg2\n";

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

void ConfigureLogFromEnvironment()
{
    const char* level = std::getenv(kLogLevelVariable);
    if (level != nullptr && level[0] != '\0')
    {
        ELogLevel threshold = CLog::kDefaultThreshold;
        // A level that parses but lies above warning is refused just as unparsable text is, and
        // the default threshold stays.
        if (CLog::parseLogLevel(level, threshold) && threshold <= kLogWarning)
            Log()->setDefaultLogLevel(threshold);
        else
            std::cerr << "updater: " << kLogLevelVariable << "=" << LogText(level)
                      << " is not one of debug, info, notice, warning; keeping warning\n";
    }
    const char* file = std::getenv(kLogFileVariable);
    if (file != nullptr && file[0] != '\0')
    {
        std::string problem;
        if (!Log()->setLogFile(file, problem))
            std::cerr << "updater: cannot open the log file " << LogText(file) << " (" << LogText(problem)
                      << "); logging to standard output only\n";
    }
}

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    mLookAndFeel.reset();
    mWindow.reset();
}

// Unknown tokens are skipped, and a later "--product-sku" overrides an earlier one. For
// "--product-sku myproduct -- /opt/App a", sku is "myproduct" and relaunch is ["\"/opt/App\"",
// "\"a\""]. A trailing "--product-sku" with no value leaves expectSku set and the line invalid.
// The token after "--product-sku" is always taken as the SKU, even when it is "--".
JUCEUpdaterApplication::CommandLine JUCEUpdaterApplication::ParseCommandLine(const juce::StringArray& tokens)
{
    CommandLine result;
    bool expectSku = false;
    bool expectServer = false;
    bool afterSeparator = false;
    for (const juce::String& token : tokens)
    {
        if (afterSeparator)
            result.relaunch.push_back(token.quoted('"').toStdString());
        else if (expectSku)
        {
            result.sku = token.toStdString();
            expectSku = false;
        }
        else if (expectServer)
        {
            result.server = token.toStdString();
            expectServer = false;
        }
        else if (token == "--product-sku")
            expectSku = true;
        else if (token == "--server")
            expectServer = true;
        else if (token == "--")
            afterSeparator = true;
    }
    result.valid = !expectSku && !result.sku.empty();
    return result;
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    const CommandLine commandLine = ParseCommandLine(getCommandLineParameterArray());
    sRelaunchCommandLine = commandLine.relaunch;
    if (!commandLine.valid)
    {
        std::cout << kUsage;
        ExitProcess(1);
    }

    // Without a display JUCE would crash placing the window: say why instead.
    if (!UpdaterWindow::IsDisplayAvailable())
    {
        std::cerr << "updater: no X display available (is DISPLAY set?); cannot show the update window\n";
        ExitProcess(1);
    }

    // Runs only after both exit checks, so usage and display errors are reported before any log
    // setting applies.
    ConfigureLogFromEnvironment();

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // Made the default before the window is created, so the window and its panel are built with
    // it.
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());

    mWindow = std::make_unique<UpdaterWindow>(commandLine.sku, commandLine.server);
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow)
    {
        // RunUpdater needs these outcomes after the application object and its window are gone, so
        // they are copied into the static fields first.
        sShouldRelaunch = mWindow->ShouldRelaunch();
        sUpdateFailed = mWindow->HasUpdateFailed();
        sHandedOver = mWindow->WasHandedOver();
        mWindow.reset();
    }
    // JUCE holds the default look and feel by raw pointer; clearing it here means no pointer to
    // mLookAndFeel remains when the destructor frees it.
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&) {}

void ExitProcess(int status)
{
    // A log engine that was started ends as in any other run: its writer's
    // last pass and its closing notices. The idle workers that still exist
    // never log.
    if (CSingleton<CLog>::hasInstance())
        CSingleton<CLog>::destroyInstance();
    std::cout.flush();
    std::fflush(stdout);
    // std::_Exit runs no atexit handlers or static destructors and does not flush stdio buffers,
    // hence the flushes before it.
    std::_Exit(status);
}

void Relaunch(const std::vector<std::string>& commandLine)
{
    // The copy gives each argument writable storage, because execv takes char* rather than const
    // char*; the null pointer ends argv as execv requires.
    std::vector<std::string> arguments = commandLine;
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // ParseCommandLine stores arguments in quotation marks. Only the program path loses them here,
    // for example "\"/opt/App\"" becomes "/opt/App", while argv passes every argument as stored.
    std::string path = arguments.front();
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();

    // Lines still buffered for a pipe or a file would be lost with the old image.
    std::cout.flush();
    std::fflush(stdout);
    execv(path.c_str(), argv.data());
    // execv returns only when the new image could not be started.
    std::exit(1);
}

namespace
{
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new JUCEUpdaterApplication();
}
} // namespace

int RunUpdater(int argc, const char* argv[])
{
    // JUCE builds the application object through createInstance, so it must be set before main,
    // which returns once the message loop has ended.
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, argv);

    // Relaunch never returns, so the statuses below apply only when no relaunch is wanted or no
    // command was given.
    if (JUCEUpdaterApplication::sShouldRelaunch && !JUCEUpdaterApplication::sRelaunchCommandLine.empty())
        Relaunch(JUCEUpdaterApplication::sRelaunchCommandLine);

    // getInstance makes sure an instance exists, so destroyInstance always has one to close.
    CSingleton<CLog>::getInstance();
    CSingleton<CLog>::destroyInstance();
    // A failed update returns 2 whatever sHandedOver holds; otherwise a handover returns 3 and
    // anything else returns 0.
    if (JUCEUpdaterApplication::sUpdateFailed)
        return kExitUpdateFailed;
    return JUCEUpdaterApplication::sHandedOver ? kExitHandedOver : 0;
}

} // namespace Updater
} // namespace Norvale
