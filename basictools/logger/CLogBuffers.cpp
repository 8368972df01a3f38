#include "basictools/logger/CLogBuffers.h"

#include "basictools/sharedobject.h"

#include <chrono>
#include <cstring>
#include <iostream>

CLogBuffers::CLogBuffers() : mName(Norvale::GetDyLibFullPath()), mBlock(new char[kBlockSize]()) {}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

void CLogBuffers::StartWorkingThread()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mWriter.valid())
        return;
    std::cout << "LOG - START THREAD " << mName << '\n' << std::flush;
    mStop.store(false);
    mWriter = std::async(std::launch::async, [this] { WriterLoop(); });
}

void CLogBuffers::StopWorkingThread()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mWriter.valid())
        return;
    std::cout << "LOG - STOP THREAD asked " << mName << '\n';
    {
        std::lock_guard<std::mutex> wakeLock(mWakeMutex);
        mStop.store(true);
    }
    mWake.notify_all();
    mWriter.get();
    std::cout << "LOG FLUSH DONE " << mName << '\n';
}

void CLogBuffers::WriterLoop()
{
    while (true)
    {
        const bool stopRequested = mStop.load();
        WritePendingSlots();
        // Lines are written straight to standard output, which a file or a
        // pipe buffers in blocks: without this the last lines before a kill,
        // the ones that explain it, would be lost.
        std::cout.flush();
        if (stopRequested)
            return;
        // A stop wakes it at once: a program that ends waits for this pass.
        std::unique_lock<std::mutex> wakeLock(mWakeMutex);
        mWake.wait_for(wakeLock, std::chrono::milliseconds(200), [this] { return mStop.load(); });
    }
}

void CLogBuffers::WritePendingSlots()
{
    char* scratch = mBlock.get() + kSlotCount * kAreaSize;
    for (std::size_t index = 0; index < kSlotCount; ++index)
    {
        Slot& slot = mSlots[index];
        const std::uint64_t readIndex = slot.readIndex.load();
        if (!slot.inUse || slot.writeIndex == readIndex)
            continue;

        const char* area = mBlock.get() + index * kAreaSize;
        std::memset(scratch, 0, kAreaSize);
        std::size_t length = 0;
        if (slot.writeIndex > readIndex)
        {
            length = slot.writeIndex - readIndex;
            std::memcpy(scratch, area + readIndex, length);
        }
        else
        {
            const std::size_t tail = kAreaSize - readIndex;
            std::memcpy(scratch, area + readIndex, tail);
            std::memcpy(scratch + tail, area, slot.writeIndex);
            length = tail + slot.writeIndex;
        }
        slot.readIndex.exchange(slot.writeIndex);
        // The scratch area holds at most one full ring; keep room for the terminator.
        scratch[length < kAreaSize ? length : kAreaSize - 1] = '\0';
        std::cout << scratch << std::flush;
    }
}
