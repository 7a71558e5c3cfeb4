// The NDIS services the driver calls: spin locks with their saved IRQL,
// read/write locks, tagged memory, timer objects, sleeps and stalls.
#pragma once
#include <cstdint>

#include "os/kernel/clock.h"
#include "os/kernel/delay.h"
#include "os/kernel/irql.h"
#include "os/kernel/pool.h"
#include "os/kernel/spinlock.h"
#include "os/kernel/timer.h"
#include "os/status.h"

using NDIS_HANDLE = void*;
using BOOLEAN = uint8_t;

struct NDIS_OBJECT_HEADER {
    uint8_t Type;
    uint8_t Revision;
    uint16_t Size;
};

// A kernel spin lock paired with the IRQL saved at acquisition.
struct NDIS_SPIN_LOCK {
    os::KSpinLock SpinLock;
    KIRQL OldIrql = PASSIVE_LEVEL;
};

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock);
void NdisFreeSpinLock(NDIS_SPIN_LOCK* lock);
void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock);
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock);

struct NDIS_RW_LOCK_EX {
    os::KRwLock Lock;
};
struct LOCK_STATE_EX {
    KIRQL OldIrql = PASSIVE_LEVEL;
    bool Write = false;
};
void NdisAcquireRWLockRead(NDIS_RW_LOCK_EX* lock, LOCK_STATE_EX* state);
void NdisAcquireRWLockWrite(NDIS_RW_LOCK_EX* lock, LOCK_STATE_EX* state);
void NdisReleaseRWLock(NDIS_RW_LOCK_EX* lock, LOCK_STATE_EX* state);

inline constexpr uint32_t NormalPoolPriority = 16;
void* NdisAllocateMemoryWithTagPriority(NDIS_HANDLE handle, uint32_t length, uint32_t tag,
                                        uint32_t priority);
// Frees by address; length 0 leaves the size unchecked.
void NdisFreeMemory(void* block, uint32_t length, uint32_t flags);
void NdisFreeMemoryWithTagPriority(NDIS_HANDLE handle, void* block, uint32_t tag);

// Timer objects.
using NDIS_TIMER_FUNCTION = void (*)(void* systemSpecific1, void* functionContext,
                                     void* systemSpecific2, void* systemSpecific3);
inline constexpr uint8_t NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS = 0x97;
struct NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    uint32_t AllocationTag;
    NDIS_TIMER_FUNCTION TimerFunction;
    void* FunctionContext;
};
NTSTATUS NdisAllocateTimerObject(NDIS_HANDLE handle, const NDIS_TIMER_CHARACTERISTICS* chars,
                                 NDIS_HANDLE* timerObject);
// dueTime in 100 ns units, negative relative. Returns TRUE when the timer was already set.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE timerObject, int64_t dueTime, uint32_t periodMs,
                           void* functionContext);
// Returns TRUE when the timer was set and is now cancelled.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timerObject);
void NdisFreeTimerObject(NDIS_HANDLE timerObject);

inline void NdisMSleep(uint32_t microseconds) { os::SleepMicroseconds(microseconds); }
inline void NdisStallExecution(uint32_t microseconds) { os::StallMicroseconds(microseconds); }
inline void NdisGetCurrentSystemTime(int64_t* time) { *time = os::Clock::SystemTime(); }
