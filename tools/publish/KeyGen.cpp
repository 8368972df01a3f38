/*
 * Runs `publish keygen`: parses the two file options, refuses before any password is asked for
 * when either file is already there, reads the new key's password, has Signing::GenerateKeyPair
 * make both key texts, and creates the files. The secret file is created first (0600), then the
 * public one (0644). If the public one cannot be created, the secret one is unlinked again, so a
 * failed run leaves no key pair half made. The password is zeroed right after generation.
 */
#include "tools/publish/KeyGen.h"

#include "basictools/Signature.h"
#include "basictools/stlutils.h"
#include "tools/publish/Password.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Norvale
{
namespace Publish
{

const char* const kKeygenUsage =
    "Usage: publish keygen --secret-key FILE --public-key FILE\n"
    "\n"
    "Makes a new Ed25519 signing key pair in minisign's formats: FILE of\n"
    "--secret-key (mode 0600) locked by a password, from UPDATER_SIGNING_PASSWORD\n"
    "or typed twice on the terminal, and FILE of --public-key, which the users'\n"
    "machines trust as SKU.pub in their key folder. Neither file may exist yet.\n";

namespace
{

// Creates `file` with `content`; an existing file is never replaced.
bool CreateNewFile(const std::string& file, const std::string& content, mode_t mode, std::string& problem)
{
    // O_EXCL makes the open fail with EEXIST when the file exists, even one that appeared after
    // RunKeygen's own check, so an existing key is never overwritten.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
    {
        problem = "cannot create " + stlutils::quoted(file) + ": " +
                  (errno == EEXIST ? std::string("it exists already") : std::string(std::strerror(errno)));
        return false;
    }
    // write may take fewer bytes than asked, so this loops: EINTR is retried, and any other
    // failure or a zero write stops with `done` short of the size.
    std::size_t done = 0;
    while (done < content.size())
    {
        const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    const bool written = done == content.size() && fsync(fd) == 0;
    // Saved before close, which may change errno, so the reason given is the one from the failed
    // write or fsync.
    const int savedErrno = errno;
    close(fd);
    if (!written)
    {
        // A partly written file is removed, so that a second run does not meet "it exists
        // already".
        unlink(file.c_str());
        problem = "cannot write " + stlutils::quoted(file) + ": " + std::strerror(savedErrno);
        return false;
    }
    return true;
}

bool ParseKeygenOptions(const std::vector<std::string>& arguments, std::string& secretFile,
                        std::string& publicFile, std::string& problem)
{
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        std::string option = arguments[i];
        std::string value;
        bool hasValue = false;
        // Split at the first '=', so a value may contain '=': "--public-key=a=b" gives the option
        // "--public-key" and the value "a=b".
        const std::size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos)
        {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            hasValue = true;
        }
        std::string* target = option == "--secret-key"   ? &secretFile
                              : option == "--public-key" ? &publicFile
                                                         : nullptr;
        if (target == nullptr)
        {
            problem = "unknown option " + stlutils::quoted(option) + " for keygen";
            return false;
        }
        // A repeated option is seen here: its target already holds the first, non-empty value.
        if (!target->empty())
        {
            problem = option + " is given twice";
            return false;
        }
        if (!hasValue)
        {
            if (i + 1 == arguments.size())
            {
                problem = option + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: "--secret-key --public-key" makes
            // "--public-key" the secret file's name.
            value = arguments[++i];
        }
        if (value.empty())
        {
            problem = option + " needs a value";
            return false;
        }
        *target = value;
    }
    if (secretFile.empty() || publicFile.empty())
    {
        problem = "keygen needs --secret-key FILE and --public-key FILE";
        return false;
    }
    // Compared as text only: "k" and "./k" pass here, and then the second exclusive create fails
    // and the secret file is unlinked.
    if (secretFile == publicFile)
    {
        problem = "--secret-key and --public-key name the same file";
        return false;
    }
    return true;
}

} // namespace

int RunKeygen(const std::vector<std::string>& arguments)
{
    // Help only when it stands alone; with other arguments "--help" is an unknown option and gives
    // 2.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))
    {
        std::cout << kKeygenUsage;
        return 0;
    }
    std::string secretFile;
    std::string publicFile;
    std::string problem;
    if (!ParseKeygenOptions(arguments, secretFile, publicFile, problem))
    {
        std::cerr << "publish: " << problem << "\nsee publish keygen --help\n";
        return 2;
    }
    // Refused before the password is asked for: nothing would be written.
    for (const std::string& file : {secretFile, publicFile})
        if (access(file.c_str(), F_OK) == 0 || errno != ENOENT)
        {
            std::cerr << "publish: cannot create " << stlutils::quoted(file) << ": it exists already\n";
            return 1;
        }

    std::string password;
    if (!ReadNewKeyPassword(password, problem))
    {
        std::cerr << "publish: " << problem << "\n";
        return 1;
    }
    std::string secretText;
    std::string publicText;
    const bool generated = Signing::GenerateKeyPair(password, secretText, publicText, problem);
    // Zeroed whether generation succeeded or not, before any file is written.
    sodium_memzero(&password[0], password.size());
    if (!generated || !CreateNewFile(secretFile, secretText, 0600, problem))
    {
        std::cerr << "publish: " << problem << "\n";
        return 1;
    }
    if (!CreateNewFile(publicFile, publicText, 0644, problem))
    {
        unlink(secretFile.c_str());
        std::cerr << "publish: " << problem << "\n";
        return 1;
    }
    // The key id printed is parsed back from the public text just written.
    Signing::PublicKey key;
    Signing::ParsePublicKey(publicText, key, problem);
    std::cout << "Made the key pair " << key.KeyIdText() << ":\n  " << secretFile
              << " (secret, keep it safe)\n  " << publicFile
              << " (public, install it as SKU.pub in the users' key folder)\n";
    return 0;
}

} // namespace Publish
} // namespace Norvale
