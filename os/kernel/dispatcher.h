// Waitable objects and waits. Like a kernel dispatcher, every waitable object
// shares one lock and one wake-up signal; timed waits follow os::Clock, so a
// wait on the virtual clock ends when the test advances time past its limit.
#pragma once
#include <cstdint>

#include "os/kernel/verifier.h"
#include "os/status.h"

namespace os {

void DispatcherNotifyAll();

enum class EventType : uint8_t { Notification, Synchronization };

class Waitable {
public:
    Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

protected:
    friend NTSTATUS WaitForSingleObject(Waitable*, const int64_t*);
    bool signalled_ = false;
    bool autoReset_ = false;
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

}  // namespace os

using KEVENT = os::KEvent;
inline void KeInitializeEvent(KEVENT* e, os::EventType t, bool s) { e->Initialize(t, s); }
inline bool KeSetEvent(KEVENT* e) {
    return os::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent") ? e->Set() : false;
}
inline bool KeResetEvent(KEVENT* e) { return e->Reset(); }
inline bool KeReadStateEvent(const KEVENT* e) { return e->ReadState(); }
