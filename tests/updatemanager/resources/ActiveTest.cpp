// The worker thread and its queue: jobs in sending order on one thread,
// queued jobs run before the destructor returns, blocking pops.

#include "updatemanager/src/resources/Active.h"

#include "basictools/logger/CLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using Norvale::UpdateManager::ActiveDownloader;
using Norvale::UpdateManager::SharedQueue;

// The first job blocks on `released` until all three jobs are sent, so jobs 1 and 2 wait in the
// queue behind it. The recorded order, the thread ids and the `running` counter then show whether
// the worker ran the jobs one after another.
TEST(ActiveDownloaderTest, RunsJobsInSendingOrderOneAtATimeOnItsOwnThread)
{
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // `running` counts jobs in progress; a job that raises it above one sets `overlapped`.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> release;
    // A shared_future lets the worker's job wait() while the promise is set from the test thread.
    std::shared_future<void> released = release.get_future().share();

    // `active` is declared after the locals its jobs capture by reference, so it is destroyed
    // first and no job outlives them.
    auto active = ActiveDownloader::createActive("soft/TEST_SKU");
    for (int i = 0; i < 3; ++i)
    {
        active->Send(
            [&, i]
            {
                // Pre-increment gives the new count, so more than one means another job was still
                // inside its body.
                if (++running > 1)
                    overlapped = true;
                if (i == 0)
                    released.wait(); // the later jobs are queued behind this one
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                }
                --running;
            });
    }
    release.set_value();
    // ASSERT rather than EXPECT, so that `threads[0..2]` below are read only once three entries
    // exist.
    ASSERT_TRUE(testsupport::WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            return order.size() == 3;
        }));
    // The vectors are read under the same mutex that the jobs wrote them under.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlapped);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
}

// Job 0 still blocks while `reset()` destroys the downloader, and two jobs wait behind it. A count
// of 3 after `reset()` returns means the destructor ran the queued jobs, and that the empty
// function sent between them added nothing.
TEST(ActiveDownloaderTest, TheDestructorRunsQueuedJobsAndSkipsEmptyOnes)
{
    std::atomic<int> done{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        auto active = ActiveDownloader::createActive("soft/TEST_SKU");
        active->Send(
            [&]
            {
                released.wait();
                ++done;
            });
        active->Send(std::function<void()>());
        active->Send([&] { ++done; });
        active->Send([&] { ++done; });
        // The release comes from another thread because `reset()` waits for job 0, which waits for
        // the release. Setting it here after `reset()` would never be reached.
        std::thread releaser([&] { release.set_value(); });
        active.reset();
        releaser.join();
        EXPECT_EQ(done.load(), 3);
    }
}

TEST(ActiveDownloaderTest, LogsStartAndExitOfItsWorkerAtDebugLevel)
{
    Log()->setLogLevel(LogTag::kDownload, kLogDebug);
    testsupport::StdoutCapture capture;
    {
        auto active = ActiveDownloader::createActive("soft/EXAMPLE_SKU");
        std::promise<void> ran;
        active->Send([&] { ran.set_value(); });
        // Waiting until a job has run means the worker thread has started before the downloader is
        // destroyed.
        ran.get_future().wait();
    }
    const std::string log = capture.Stop();
    Log()->setLogLevel(LogTag::kDownload, kLogWarning);

    const std::size_t start =
        log.find("| download        | debug  | ActiveDownloader Start Threadsoft/EXAMPLE_SKU\n");
    const std::size_t exit =
        log.find("| download        | debug  | ActiveDownloader Exit Threadsoft/EXAMPLE_SKU\n");
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos) << log;
    // The start line must come before the exit line in the captured output.
    EXPECT_LT(start, exit);
}

// `TryPop` yields false on an empty queue; on a full one it removes the front item without
// returning it.
TEST(SharedQueueTest, IsFirstInFirstOutWithTryPopAndClear)
{
    SharedQueue<int> queue;
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(queue.TryPop());
    for (int i = 1; i <= 4; ++i)
        queue.Push(i);
    EXPECT_TRUE(queue.TryPop()); // drops 1
    int value = 0;
    queue.WaitAndPop(value);
    EXPECT_EQ(value, 2);
    // `Clear` returns how many items it removed; 3 and 4 remain, so 2.
    EXPECT_EQ(queue.Clear(), 2u);
    EXPECT_TRUE(queue.IsEmpty());
}

// Both threads block on the empty queue; each push must wake exactly one of them.
TEST(SharedQueueTest, WaitAndPopBlocksUntilAPushAndEachItemGoesToOneWaiter)
{
    SharedQueue<int> queue;
    std::atomic<int> received{0};
    std::atomic<int> sum{0};
    auto waiter = [&]
    {
        int value = 0;
        queue.WaitAndPop(value);
        sum += value;
        ++received;
    };
    std::thread first(waiter);
    std::thread second(waiter);

    queue.Push(5);
    ASSERT_TRUE(testsupport::WaitFor([&] { return received.load() == 1; }));
    // The item went to one waiter and left the queue; the other one still
    // waits, for the next item (a second copy of 5 would make the sum 10).
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(sum.load(), 5);

    // The second push is what lets the remaining waiter return; without it `join` would hang.
    queue.Push(7);
    first.join();
    second.join();
    EXPECT_EQ(received.load(), 2);
    // 5 + 7 = 12 shows each value reached a single waiter once.
    EXPECT_EQ(sum.load(), 12);
    EXPECT_TRUE(queue.IsEmpty());
}
