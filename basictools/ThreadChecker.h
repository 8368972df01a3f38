#pragma once

// Checks at run time the threading rules that headers state ("GUI thread
// only", "worker only", "install thread"). A ThreadChecker belongs to the
// object whose rule it checks and binds to one thread: the first one that
// checks it, or the constructing one when asked. UPDATER_CHECK_THREAD aborts
// the program, with the expected role and the caller's file and line on
// stderr, when it is called on any other thread.
//
// Checks are compiled in when NDEBUG is not defined or UPDATER_CHECK_THREADS
// is; otherwise the checker is empty and the macro expands to nothing. The
// setting must be the same for all the code that shares a class holding a
// checker (the build sets it for the whole project).
//
// A checker is used like the object that holds it: Check and Detach on the
// thread allowed to call that object at the time; Detach when the object moves
// on to another thread, which then binds it by its first check.

#if !defined(NDEBUG) || defined(UPDATER_CHECK_THREADS)
#define UPDATER_THREAD_CHECKS_ON 1
#else
#define UPDATER_THREAD_CHECKS_ON 0
#endif

#if UPDATER_THREAD_CHECKS_ON
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#endif

namespace Norvale
{

#if UPDATER_THREAD_CHECKS_ON

class ThreadChecker
{
public:
    enum Binding
    {
        kBindOnFirstCheck,
        kBindToConstructingThread
    };

    // role names the thread the checker stands for in the failure message
    // ("GUI thread", "install thread"); it must outlive the checker.
    explicit ThreadChecker(const char* role, Binding binding = kBindOnFirstCheck) : mRole(role)
    {
        if (binding == kBindToConstructingThread)
            mThread.store(std::this_thread::get_id());
    }
    // A copy is a checker of its own for a new object: it binds afresh.
    ThreadChecker(const ThreadChecker& other) : mRole(other.mRole) {}
    ThreadChecker& operator=(const ThreadChecker&) { return *this; }

    // True when called on the bound thread; binds an unbound checker to the
    // calling thread first.
    bool CalledOnBoundThread() const
    {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected;
        if (mThread.compare_exchange_strong(expected, self))
            return true;
        return expected == self;
    }

    // Unbinds: the next check binds the checker to its thread.
    void Detach() { mThread.store(std::thread::id()); }

    // Use UPDATER_CHECK_THREAD, which names the caller.
    void Check(const char* function, const char* file, int line) const
    {
        if (CalledOnBoundThread())
            return;
        std::fprintf(stderr,
                     "Thread check failed: %s (%s:%d) must be called on the %s (thread %zu), "
                     "called on thread %zu\n",
                     function, file, line, mRole, std::hash<std::thread::id>()(mThread.load()),
                     std::hash<std::thread::id>()(std::this_thread::get_id()));
        std::fflush(stderr);
        std::abort();
    }

private:
    const char* mRole;
    // Binding on the first check is no change of the checked object, which
    // may check in its const operations.
    mutable std::atomic<std::thread::id> mThread{};
};

#define UPDATER_CHECK_THREAD(checker) (checker).Check(__func__, __FILE__, __LINE__)

#else

// Checks compiled out: an empty class whose calls do nothing.
class ThreadChecker
{
public:
    enum Binding
    {
        kBindOnFirstCheck,
        kBindToConstructingThread
    };

    explicit ThreadChecker(const char*, Binding = kBindOnFirstCheck) {}
    bool CalledOnBoundThread() const { return true; }
    void Detach() {}
};

#define UPDATER_CHECK_THREAD(checker) static_cast<void>(0)

#endif

} // namespace Norvale
