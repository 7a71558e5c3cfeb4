// The driver's allocator and small memory and lock helpers.
//
// Every block carries a 40-byte header naming the source file and line that
// took it, and a 5-byte trailer; driver-wide counters count blocks and spin
// locks for the bring-up and release traces.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/ndis/ndis.h"

struct AdapterContext;

inline constexpr char kAllocationMagic[4] = {'5', '1', '2', '7'};
inline constexpr uint32_t kAllocationOverhead = 45;  // header + trailer

struct AllocationHeader {
    char Magic[4];
    uint8_t MagicEnd;
    char FileTail[10];
    uint8_t FileTailEnd;
    uint32_t Line;
    uint32_t Reserved0;
    uint64_t CallerId;
    uint32_t TotalSize;
    uint32_t Reserved1;
};
static_assert(sizeof(AllocationHeader) == 40);
static_assert(offsetof(AllocationHeader, Line) == 16);
static_assert(offsetof(AllocationHeader, CallerId) == 24);
static_assert(offsetof(AllocationHeader, TotalSize) == 32);

struct AllocationCounters {
    std::atomic<uint32_t> BlocksAllocated{0};
    std::atomic<uint32_t> BlocksFreed{0};
    std::atomic<uint32_t> SpinLocksInitialised{0};
    std::atomic<uint32_t> SpinLocksFreed{0};
};
extern AllocationCounters gAllocationCounters;

// The caller's record for one read/write lock acquisition.
struct RwLockState {
    LOCK_STATE_EX State;
    uint8_t Read;
};

NTSTATUS AllocationMemoryWithMetaData(AdapterContext* adapter, void** out, uint32_t size,
                                      uint32_t poolTag, const char* sourceFile, uint32_t line);
void FreeMemoryWithMetaData(void* data, uint32_t size);
NTSTATUS ReallocationMemoryWithMetaData(AdapterContext* adapter, void** data, uint32_t oldSize,
                                        uint32_t newSize, bool copyOld, bool zeroNew,
                                        uint32_t poolTag);

// Typed convenience: the caller's file and line go into the header.
#define ALLOC_MEM(adapter, pp, size, tag)                                                   \
    AllocationMemoryWithMetaData((adapter), reinterpret_cast<void**>(pp), (size), (tag),    \
                                 __FILE__, __LINE__)

void* MemCopyGuarded(void* destination, const void* source, uint32_t length);
void MemZeroGuarded(void* pointer, uint32_t length);
void MemFillGuarded(void* pointer, uint32_t length, uint8_t value);
uint32_t MemIsEqual(const void* first, const void* second, uint32_t length);
uint32_t MemCompareOrdered(const void* first, const void* second, uint32_t length);

void MemAllocateSpinLockCounted(NDIS_SPIN_LOCK* lock);
void MemFreeSpinLockCounted(NDIS_SPIN_LOCK* lock);

void MemAcquireRwLockRead(NDIS_RW_LOCK_EX* lock, RwLockState* state);
void MemAcquireRwLockWrite(NDIS_RW_LOCK_EX* lock, RwLockState* state);
void MemReleaseRwLock(NDIS_RW_LOCK_EX* lock, RwLockState* state);
