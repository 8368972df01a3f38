#pragma once

// The password of a locked signing key for `publish`: from the environment
// variable UPDATER_SIGNING_PASSWORD when it is set (release jobs), otherwise
// typed on the controlling terminal with echo off. Main thread only: it
// changes the terminal's modes while it reads.

#include <string>

namespace Norvale
{
namespace Publish
{

extern const char* const kPasswordVariable;

// True with the password; false with the reason when there is neither the
// variable nor a terminal to ask on.
bool ReadSigningPassword(const std::string& keyFile, std::string& password, std::string& problem);

// The password that locks a new key: the variable, or typed twice.
bool ReadNewKeyPassword(std::string& password, std::string& problem);

} // namespace Publish
} // namespace Norvale
