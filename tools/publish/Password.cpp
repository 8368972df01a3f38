#include "tools/publish/Password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Norvale
{
namespace Publish
{

const char* const kPasswordVariable = "UPDATER_SIGNING_PASSWORD";

namespace
{

// A password longer than this is not something a person types.
constexpr std::size_t kMaxPasswordBytes = 1024;

void WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        done += static_cast<std::size_t>(wrote);
    }
}

// Puts the terminal's modes back however the reading ends.
class EchoOff
{
public:
    explicit EchoOff(int fd) : mFd(fd)
    {
        if (tcgetattr(mFd, &mSaved) != 0)
            return;
        termios quiet = mSaved;
        // The typed characters stay hidden; the final newline is still shown
        // so that what follows starts on a line of its own.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        mActive = tcsetattr(mFd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff()
    {
        if (mActive)
            tcsetattr(mFd, TCSAFLUSH, &mSaved);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool Active() const { return mActive; }

private:
    int mFd;
    termios mSaved{};
    bool mActive = false;
};

} // namespace

namespace
{

// Asks on the controlling terminal with echo off; true with what was typed.
bool AskOnTerminal(int terminal, const std::string& prompt, std::string& password)
{
    WriteAll(terminal, prompt);
    password.clear();
    char c = 0;
    while (password.size() <= kMaxPasswordBytes)
    {
        const ssize_t got = read(terminal, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (c == '\n' || c == '\r')
            return true;
        password += c;
    }
    std::memset(&password[0], 0, password.size());
    password.clear();
    return false;
}

// The password from the variable, or typed on the terminal: once, or twice
// for a new key (both must be the same).
bool ReadPassword(const std::string& prompt, bool twice, std::string& password, std::string& problem)
{
    if (const char* given = std::getenv(kPasswordVariable))
    {
        password = given;
        return true;
    }
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
    {
        problem = std::string("the secret key is locked by a password: set ") + kPasswordVariable +
                  " or run publish on a terminal to type it";
        return false;
    }
    bool complete = false;
    bool same = true;
    {
        EchoOff echoOff(terminal);
        if (!echoOff.Active())
        {
            close(terminal);
            problem = "cannot turn off the terminal's echo to read the password";
            return false;
        }
        complete = AskOnTerminal(terminal, prompt, password);
        if (complete && twice)
        {
            std::string again;
            complete = AskOnTerminal(terminal, "The same password again: ", again);
            same = again == password;
            std::memset(&again[0], 0, again.size());
        }
    }
    close(terminal);
    if (!complete || !same)
    {
        std::memset(&password[0], 0, password.size());
        password.clear();
        problem = !complete ? "no password was typed for the secret key" : "the two passwords differ";
        return false;
    }
    return true;
}

} // namespace

bool ReadSigningPassword(const std::string& keyFile, std::string& password, std::string& problem)
{
    return ReadPassword("Password for the secret key " + keyFile + ": ", false, password, problem);
}

bool ReadNewKeyPassword(std::string& password, std::string& problem)
{
    return ReadPassword("Password for the new secret key: ", true, password, problem);
}

} // namespace Publish
} // namespace Norvale
