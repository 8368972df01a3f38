/*
 * Decides what a test does when the machine lacks something it needs: with the variable named by
 * kRequireAllVariable set to exactly "1" the absence is a failure, otherwise a skip. Each call
 * reads the environment afresh.
 */
#include "tests/support/MissingFacility.h"

#include <cstdlib>
#include <cstring>

namespace testsupport
{

bool EveryFacilityRequired()
{
    const char* value = std::getenv(kRequireAllVariable);
    // Only the exact value "1" counts; an unset variable or any other value means the test is
    // skipped.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

::testing::TestPartResult::Type OutcomeOfAMissingFacility()
{
    return EveryFacilityRequired() ? ::testing::TestPartResult::kFatalFailure
                                   : ::testing::TestPartResult::kSkip;
}

const char* MissingFacilityNote()
{
    return EveryFacilityRequired() ? "This run requires every test (UPDATER_REQUIRE_ALL=1), and the machine "
                                     "lacks what this one needs"
                                   : "";
}

void LeaveOutForWantOf(const std::string& reason)
{
    // Otherwise nothing is recorded here, and the caller decides how the test ends.
    if (EveryFacilityRequired())
        ADD_FAILURE() << MissingFacilityNote() << "\n" << reason;
}

} // namespace testsupport
