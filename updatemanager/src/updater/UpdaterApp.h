#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

namespace Norvale
{
namespace Updater
{

class UpdaterWindow;
class UpdaterLookAndFeel;

// The updater's application object: parses the command line, installs the
// look and feel and creates the one window. Message thread only.
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication();
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override { return "Updater"; }
    const juce::String getApplicationVersion() override { return "1.2.1.215"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    // What the command line asks for.
    struct CommandLine
    {
        std::string sku;
        std::string server;
        std::vector<std::string> relaunch; // every argument after "--", quoted
        bool valid = false;                // a non-empty SKU was given
    };
    static CommandLine ParseCommandLine(const juce::StringArray& tokens);

    // The usage text, two lines.
    static const char* const kUsage;

    // Carried from the application object to main() after it is gone.
    static std::vector<std::string> sRelaunchCommandLine;
    static bool sShouldRelaunch;
    static bool sUpdateFailed;
    static bool sHandedOver;

private:
    std::unique_ptr<UpdaterWindow> mWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

// The exit status of a run whose update ended in failure (the window showed
// "Update failed." or "Install failed."); 1 is for failures at start, 0 for
// a complete install or a window the user closed before the end.
constexpr int kExitUpdateFailed = 2;
// The exit status of a run without a relaunch command whose installer was
// handed on to the user's installer application, the outcome unknown.
constexpr int kExitHandedOver = 3;

// The environment variables that choose the log's detail and a file that
// gets the same lines: UPDATER_LOG_LEVEL=debug|info|notice|warning (the least
// level printed, for every subsystem) and UPDATER_LOG_FILE=PATH.
constexpr const char* kLogLevelVariable = "UPDATER_LOG_LEVEL";
constexpr const char* kLogFileVariable = "UPDATER_LOG_FILE";

// Applies UPDATER_LOG_LEVEL and UPDATER_LOG_FILE to the log engine; a value
// that cannot be used is named once on standard error and the run goes on.
void ConfigureLogFromEnvironment();

// Closes the log engine, flushes standard output and ends the process at
// once with `status`.
[[noreturn]] void ExitProcess(int status);

// Runs the application, then relaunches the product or shuts the log engine
// down; the body of main().
int RunUpdater(int argc, const char* argv[]);

// Replaces the process with the relaunch command; returns only by exiting
// with status 1 when the command cannot be run.
[[noreturn]] void Relaunch(const std::vector<std::string>& commandLine);

} // namespace Updater
} // namespace Norvale
