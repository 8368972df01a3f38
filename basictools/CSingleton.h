#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Base of the process-wide singletons (the log engine, the resources
// configuration). T derives from CSingleton<T>, has a default
// constructor and a virtual destructor.
// Any thread may call getInstance; destroyInstance must not race with users.
template <class T> class CSingleton
{
public:
    static T* getInstance()
    {
        T* instance = sInstance.load(std::memory_order_acquire);
        if (instance != nullptr)
            return instance;

        std::lock_guard<std::mutex> lock(mMutex);
        instance = sInstance.load(std::memory_order_relaxed);
        if (instance == nullptr)
        {
            m_pSingleton.reset(new T());
            instance = m_pSingleton.get();
            sInstance.store(instance, std::memory_order_release);
        }
        return instance;
    }

    // True while an instance exists.
    static bool hasInstance() { return sInstance.load(std::memory_order_acquire) != nullptr; }

    // Creates the instance first when there is none, so that its construction
    // and destruction side effects always happen as a pair.
    static void destroyInstance()
    {
        getInstance();
        std::lock_guard<std::mutex> lock(mMutex);
        if (!m_pSingleton)
            return;
        sInstance.store(nullptr, std::memory_order_release);
        m_pSingleton.reset();
    }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;

private:
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    static inline std::unique_ptr<T> m_pSingleton;
    static inline std::atomic<T*> sInstance{nullptr};
    static inline std::mutex mMutex;
};
