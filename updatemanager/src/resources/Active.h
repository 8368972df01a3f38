#pragma once

// The per-product download worker: an active object that runs the jobs sent to
// it one after the other, in sending order, on a thread of its own, and the
// blocking queue under it. SharedQueue may be used from any thread; Send from
// any thread; the destructor from the owner's thread, never from the worker.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

// A first-in first-out queue that many threads may fill and empty. Its lock is
// held only inside these operations, never while an item is used.
template <typename T> class SharedQueue
{
public:
    void Push(T item)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(item));
        mCondition.notify_one();
    }

    // Blocks while the queue is empty, then moves the oldest item into out.
    void WaitAndPop(T& out)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mQueue.empty(); });
        out = std::move(mQueue.front());
        mQueue.pop_front();
    }

    bool IsEmpty() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueue.empty();
    }

    // Removes and discards the oldest item; false when there was none.
    bool TryPop()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mQueue.empty())
            return false;
        mQueue.pop_front();
        return true;
    }

    // Removes and discards every waiting item; returns how many there were.
    std::size_t Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::size_t count = mQueue.size();
        mQueue.clear();
        return count;
    }

private:
    std::deque<T> mQueue;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
};

// Owns one worker thread and runs the jobs sent to it in order. Jobs must not
// let exceptions escape. The destructor runs every job already queued, then
// joins the worker.
class ActiveDownloader
{
public:
    // Starts the worker; name only labels the worker's log lines.
    static std::unique_ptr<ActiveDownloader> createActive(const std::string& name);

    virtual ~ActiveDownloader();
    ActiveDownloader(const ActiveDownloader&) = delete;
    ActiveDownloader& operator=(const ActiveDownloader&) = delete;

    // Any thread; an empty job is skipped by the worker.
    void Send(std::function<void()> job);

private:
    explicit ActiveDownloader(const std::string& name);

    // Worker only: the thread function, and the shutdown job.
    void Run();
    void DoDone();

    std::string mName;
    SharedQueue<std::function<void()>> mQueue;
    std::thread mThread;
    bool mDone = false;
};

} // namespace UpdateManager
} // namespace Norvale
