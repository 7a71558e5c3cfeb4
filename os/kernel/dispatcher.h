// Waitable objects and waits. Like a kernel dispatcher, every waitable object
// keeps its own list of waiting threads under one dispatcher lock: a set
// releases exactly the threads waiting on that object at that moment (all of
// them for a notification event, one for a synchronization event), and a
// reset afterwards takes nothing back. Timed waits follow os::Clock: with the
// virtual clock every wait deadline is on the clock's time line, so the clock
// stops there and the wait ends as soon as time reaches its limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os/kernel/verifier.h"
#include "os/status.h"

namespace os {

enum class EventType : uint8_t { Notification, Synchronization };

struct WaitBlock;

class Waitable {
public:
    Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

protected:
    friend NTSTATUS WaitForSingleObject(Waitable*, const int64_t*);
    friend struct DispatcherInternals;
    friend size_t WaitingThreadCount(const Waitable*);
    bool signalled_ = false;
    bool autoReset_ = false;
    // The threads waiting on this object, oldest first (dispatcher lock).
    WaitBlock* firstWaiter_ = nullptr;
    WaitBlock* lastWaiter_ = nullptr;
};

class KEvent : public Waitable {
public:
    void Initialize(EventType type, bool state);
    // Returns the previous state.
    bool Set();
    bool Reset();
    bool ReadState() const;
};

// timeout: null waits without limit; negative is relative, positive absolute
// system time, both in 100 ns units. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
// A wait with a non-zero timeout above APC_LEVEL is a verifier error.
NTSTATUS WaitForSingleObject(Waitable* object, const int64_t* timeout);

// A thread's end is waitable like an event that never resets.
class ThreadSignal : public Waitable {
public:
    void SignalEnd();
};

// A condition variable whose timed waits follow os::Clock, for waits on a
// predicate over state kept under the caller's mutex: NotifyAll wakes every
// thread waiting at that moment and is never remembered.
class WaitCondition : public Waitable {
public:
    void NotifyAll();
    // Releases lock while waiting and takes it again before returning;
    // timeout as for WaitForSingleObject. A caller checks its predicate under
    // lock before each Wait, so a NotifyAll after the check is never lost.
    NTSTATUS Wait(std::unique_lock<std::mutex>& lock, const int64_t* timeout);
};

// Threads waiting on the object now, and the number of times so far that a
// waiting thread was woken (for tests that show who a set releases).
size_t WaitingThreadCount(const Waitable* object);
uint64_t DispatcherWakeCount();

// For os::Clock. The earliest deadline of a timed wait, if any.
bool DispatcherNextDeadline(int64_t* deadline);
// Under the dispatcher lock, runs move (which sets the virtual time to t) and
// ends every timed wait whose deadline is then reached. Returns once each of
// those waiters has run on to its next wait, lock, clock advance or end (or a
// short real-time grace has passed), so that it runs at the time it asked
// for before the clock goes on.
void DispatcherMoveVirtualClock(int64_t t, void (*move)(int64_t));
// The calling thread reached a point where the clock may go on: a wait, a
// contended lock, a clock advance, the idle wait of a system thread.
void DispatcherThreadReachedWait();
// Times the clock went on after the grace, without the waiter (diagnostics).
uint64_t DispatcherRunOnGraceExpiries();
// Timed waits start over under the new clock mode.
void DispatcherClockModeChanged();

}  // namespace os

using KEVENT = os::KEvent;
inline void KeInitializeEvent(KEVENT* e, os::EventType t, bool s) { e->Initialize(t, s); }
inline bool KeSetEvent(KEVENT* e) {
    return os::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent") ? e->Set() : false;
}
inline bool KeResetEvent(KEVENT* e) { return e->Reset(); }
inline bool KeReadStateEvent(const KEVENT* e) { return e->ReadState(); }
