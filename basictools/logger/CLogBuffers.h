#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

// The log engine's writer thread and its buffer slots. The writer makes one
// pass over the 20 ring areas every 200 ms and writes what a slot holds to
// standard output; a stop request wakes it for exactly one more pass.
// Start and stop may be called from any thread and are safe to repeat.
class CLogBuffers
{
public:
    static constexpr std::size_t kSlotCount = 20;
    static constexpr std::size_t kAreaSize = 10000;
    static constexpr std::size_t kBlockSize = (kSlotCount + 1) * kAreaSize;

    CLogBuffers();
    virtual ~CLogBuffers();

    void StartWorkingThread();
    void StopWorkingThread();

protected:
    struct Slot
    {
        bool inUse = false;
        std::atomic<std::uint64_t> readIndex{0};
        std::uint64_t writeIndex = 0;
    };

    std::string mName;

private:
    void WriterLoop();
    void WritePendingSlots();

    std::mutex mMutex;
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    std::atomic<bool> mStop{true};
    std::future<void> mWriter;
    std::unique_ptr<char[]> mBlock;
    std::array<Slot, kSlotCount> mSlots;
};
