#pragma once

#include <set>

namespace Norvale
{

// Receiver of events of type E. Listeners are never owned by their source.
template <class E> class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void notify(const E& event) = 0;
};

// Keeps listeners and delivers events synchronously on the firing thread, in
// listener address order. Not locked: add, remove and fire on one thread.
template <class E> class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* listener) { mListeners.insert(listener); }
    void RemoveListener(IEventListener<E>* listener) { mListeners.erase(listener); }

    void FireEvent(const E& event)
    {
        // A listener may remove itself (or another) from inside notify; walk a copy.
        const std::set<IEventListener<E>*> listeners = mListeners;
        for (IEventListener<E>* listener : listeners)
        {
            if (listener != nullptr && mListeners.count(listener) != 0)
                listener->notify(event);
        }
    }

protected:
    std::set<IEventListener<E>*> mListeners;
};

} // namespace Norvale
