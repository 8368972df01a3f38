// The thread checker with its checks compiled in (this program is built with
// UPDATER_CHECK_THREADS whatever the build type): a call on the bound thread
// passes, a call on any other thread aborts with the expected role and the
// caller's place.

#include "basictools/ThreadChecker.h"

#include <gtest/gtest.h>

#include <thread>

using Norvale::ThreadChecker;

static_assert(UPDATER_THREAD_CHECKS_ON, "this program tests the checks compiled in");

namespace
{

// Runs the check on a thread of its own and waits for it.
void CheckOnAnotherThread(const ThreadChecker& checker)
{
    std::thread other([&] { UPDATER_CHECK_THREAD(checker); });
    other.join();
}

class ThreadCheckerDeathTest : public ::testing::Test
{
protected:
    // The child re-runs the program up to the death test, so that the
    // threads the statements start are its own.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(ThreadChecker, TheBoundThreadPasses)
{
    const ThreadChecker constructed("GUI thread", ThreadChecker::kBindToConstructingThread);
    UPDATER_CHECK_THREAD(constructed);
    UPDATER_CHECK_THREAD(constructed);
    EXPECT_TRUE(constructed.CalledOnBoundThread());

    const ThreadChecker firstCheck("install thread");
    std::thread other(
        [&]
        {
            UPDATER_CHECK_THREAD(firstCheck);
            UPDATER_CHECK_THREAD(firstCheck);
        });
    other.join();
    EXPECT_FALSE(firstCheck.CalledOnBoundThread()) << "bound to the thread of the first check";
}

TEST(ThreadChecker, ADetachedCheckerBindsToTheNextThreadThatChecks)
{
    ThreadChecker checker("GUI thread", ThreadChecker::kBindToConstructingThread);
    checker.Detach();
    CheckOnAnotherThread(checker);
    EXPECT_FALSE(checker.CalledOnBoundThread());
}

TEST(ThreadChecker, ACopyBindsAfresh)
{
    const ThreadChecker checker("GUI thread", ThreadChecker::kBindToConstructingThread);
    const ThreadChecker copy(checker);
    CheckOnAnotherThread(copy);
    EXPECT_TRUE(checker.CalledOnBoundThread());
}

TEST_F(ThreadCheckerDeathTest, ACallOnAnotherThreadAborts)
{
    EXPECT_DEATH(
        {
            const ThreadChecker checker("GUI thread", ThreadChecker::kBindToConstructingThread);
            CheckOnAnotherThread(checker);
        },
        "Thread check failed: operator\\(\\) \\(.*tests/basictools/ThreadCheckerTest\\.cpp:[0-9]+\\) must be "
        "called on the GUI thread \\(thread [0-9]+\\), called on thread [0-9]+");
}

TEST_F(ThreadCheckerDeathTest, TheFirstCheckBindsAndAnotherThreadAborts)
{
    EXPECT_DEATH(
        {
            const ThreadChecker checker("install thread");
            CheckOnAnotherThread(checker);
            UPDATER_CHECK_THREAD(checker);
        },
        "must be called on the install thread");
}

TEST_F(ThreadCheckerDeathTest, TheOldThreadAbortsAfterOwnershipMoved)
{
    EXPECT_DEATH(
        {
            ThreadChecker checker("GUI thread", ThreadChecker::kBindToConstructingThread);
            checker.Detach();
            CheckOnAnotherThread(checker);
            UPDATER_CHECK_THREAD(checker);
        },
        "must be called on the GUI thread");
}

} // namespace
