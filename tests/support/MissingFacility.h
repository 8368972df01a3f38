#pragma once

// What a test does where the machine lacks something it needs (root, a loop
// or FUSE mount, a display, a program): it skips with the reason, unless every
// test must run here, as in CI (UPDATER_REQUIRE_ALL=1): then the same want
// fails it, so that a run cannot pass without the tests that need what it
// lacked. Test threads only.
//
//   if (geteuid() != 0)
//       SKIP_FOR_WANT_OF() << "needs root to ask as another user";

#include <gtest/gtest.h>

#include <string>

namespace testsupport
{

// Set to 1, a missing facility fails a test rather than skipping it.
constexpr const char* kRequireAllVariable = "UPDATER_REQUIRE_ALL";

// Whether this run requires every facility (UPDATER_REQUIRE_ALL=1).
bool EveryFacilityRequired();

// How a test that lacks a facility ends: skipped, or failed where every
// facility is required.
::testing::TestPartResult::Type OutcomeOfAMissingFacility();

// What stands before the reason: nothing for a skip; for a failure, why a
// skip failed.
const char* MissingFacilityNote();

// One case of a table that needs what the machine lacks is left out (the
// caller goes on with the next): silently, or as a failure with the reason
// where every facility is required.
void LeaveOutForWantOf(const std::string& reason);

} // namespace testsupport

// GTEST_SKIP() where a facility may be missing, GTEST_FAIL() where every one
// is required; the reason is streamed after it in both.
#define SKIP_FOR_WANT_OF()                                                                                   \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::testsupport::MissingFacilityNote(),                       \
                             ::testsupport::OutcomeOfAMissingFacility())
