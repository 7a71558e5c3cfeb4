/*
 * Wraps NDIS memory in blocks that carry a record of their origin, and adds null-tolerant byte
 * helpers and thin lock wrappers. Allocation hands out a pointer just behind the header and
 * freeing steps back by the same distance, so such a pointer must go back through
 * FreeMemoryWithMetaData, not straight to NDIS. Reallocation is built from those two. The shared
 * state is the global counters, changed by atomic adds.
 */
#include "driver/platform/ndiscommon/memory.h"

#include <cstring>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/thread.h"

AllocationCounters gAllocationCounters;

namespace {
constexpr int kAllocationAttempts = 6;
constexpr size_t kFileTailLength = 10;
}  // namespace

NTSTATUS AllocationMemoryWithMetaData(AdapterContext* adapter, void** out, uint32_t size,
                                      uint32_t poolTag, const char* sourceFile, uint32_t line) {
    if (size == 0) return STATUS_INVALID_PARAMETER;
    // A request so large that the header and trailer no longer fit a u32 length
    // would get a block smaller than asked; refuse it.
    if (size > UINT32_MAX - kAllocationOverhead) return STATUS_INVALID_PARAMETER;
    // For a request of 100 bytes the block is 145 long: the header at 0, the caller's data at 40,
    // the trailer at 140.
    const uint32_t total = size + kAllocationOverhead;
    NDIS_HANDLE handle = adapter != nullptr ? adapter->MiniportAdapterHandle : nullptr;

    uint8_t* block = nullptr;
    for (int attempt = 0; attempt < kAllocationAttempts && block == nullptr; ++attempt) {
        block = static_cast<uint8_t*>(
            NdisAllocateMemoryWithTagPriority(handle, total, poolTag, NormalPoolPriority));
    }
    if (block == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "AllocationMemoryWithMetaData line %d: no memory",
                 __LINE__);
        return STATUS_UNSUCCESSFUL;
    }

    // Value-initialised, so MagicEnd and FileTailEnd stay zero and end the two texts before them,
    // and a short file name is padded with zeros.
    AllocationHeader header{};
    std::memcpy(header.Magic, kAllocationMagic, sizeof(header.Magic));
    if (sourceFile != nullptr) {
        size_t len = std::strlen(sourceFile);
        // Keeps the end of the path, where the file name is: a path ending in memory.cpp leaves
        // exactly those 10 characters.
        const char* tail = len >= kFileTailLength ? sourceFile + (len - kFileTailLength) : sourceFile;
        std::memcpy(header.FileTail, tail, len >= kFileTailLength ? kFileTailLength : len);
    }
    header.Line = line;
    header.CallerId = os::CurrentThreadId();
    header.TotalSize = total;
    std::memcpy(block, &header, sizeof(header));
    uint8_t* trailer = block + sizeof(AllocationHeader) + size;
    std::memcpy(trailer, kAllocationMagic, sizeof(kAllocationMagic));
    trailer[4] = 0;

    *out = block + sizeof(AllocationHeader);
    gAllocationCounters.BlocksAllocated.fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

// The header is not read back: size must be the one given at allocation, and the overhead is added
// here to get the block's real length. A size of 0 is passed on as length 0.
void FreeMemoryWithMetaData(void* data, uint32_t size) {
    if (data == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(data) - sizeof(AllocationHeader);
    NdisFreeMemory(block, size == 0 ? 0 : size + kAllocationOverhead, 0);
    gAllocationCounters.BlocksFreed.fetch_add(1, std::memory_order_relaxed);
}

// Builds the new block before giving the old one back, so a failure leaves *data and its contents
// as they were. A newSize of 0 fails too, because the allocator refuses it. An oldSize of 0 means
// there is no old block: what *data holds is neither copied nor freed.
NTSTATUS ReallocationMemoryWithMetaData(AdapterContext* adapter, void** data, uint32_t oldSize,
                                        uint32_t newSize, bool copyOld, bool zeroNew,
                                        uint32_t poolTag) {
    if (data == nullptr || (oldSize != 0 && *data == nullptr)) return STATUS_UNSUCCESSFUL;
    void* fresh = nullptr;
    if (AllocationMemoryWithMetaData(adapter, &fresh, newSize, poolTag, __FILE__, __LINE__) !=
        STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    // Must come before the copy, which it would otherwise wipe: growing 16 bytes to 24 keeps the
    // old 16 and leaves the last 8 zero.
    if (zeroNew && newSize != 0) std::memset(fresh, 0, newSize);
    void* old = *data;
    if (copyOld && old != nullptr && oldSize != 0) {
        // Never copy past the end of a smaller new block.
        std::memcpy(fresh, old, oldSize < newSize ? oldSize : newSize);
    }
    if (old != nullptr && oldSize != 0) FreeMemoryWithMetaData(old, oldSize);
    *data = fresh;
    return STATUS_SUCCESS;
}

void* MemCopyGuarded(void* destination, const void* source, uint32_t length) {
    if (destination == nullptr || source == nullptr || length == 0) return nullptr;
    // memmove, so the two ranges may overlap.
    std::memmove(destination, source, length);
    return destination;
}

void MemZeroGuarded(void* pointer, uint32_t length) {
    if (pointer == nullptr || length == 0) return;
    std::memset(pointer, 0, length);
}

void MemFillGuarded(void* pointer, uint32_t length, uint8_t value) {
    if (pointer == nullptr || length == 0) return;
    std::memset(pointer, value, length);
}

// Returns 1 for equal, unlike memcmp. Zero length is equal whatever the pointers are, and two null
// pointers are equal at any length.
uint32_t MemIsEqual(const void* first, const void* second, uint32_t length) {
    if (length == 0) return 1;
    if (first == nullptr || second == nullptr) return first == second ? 1 : 0;
    return std::memcmp(first, second, length) == 0 ? 1 : 0;
}

// The first differing byte decides, compared unsigned: 1 if first is larger, 2 if it is smaller.
// {1,2,3} against {1,3,0} gives 2. A result of 0 means equal, but also a null pointer or zero
// length.
uint32_t MemCompareOrdered(const void* first, const void* second, uint32_t length) {
    if (length == 0 || first == nullptr || second == nullptr) return 0;
    const auto* a = static_cast<const uint8_t*>(first);
    const auto* b = static_cast<const uint8_t*>(second);
    for (uint32_t i = 0; i < length; ++i) {
        if (a[i] < b[i]) return 2;
        if (a[i] > b[i]) return 1;
    }
    return 0;
}

void MemAllocateSpinLockCounted(NDIS_SPIN_LOCK* lock) {
    NdisAllocateSpinLock(lock);
    gAllocationCounters.SpinLocksInitialised.fetch_add(1, std::memory_order_relaxed);
}

// Only counts: the lock itself is not touched.
void MemFreeSpinLockCounted(NDIS_SPIN_LOCK*) {
    gAllocationCounters.SpinLocksFreed.fetch_add(1, std::memory_order_relaxed);
}

// The state belongs to one acquisition and must reach MemReleaseRwLock unchanged, since NDIS keeps
// there what it needs for the release.
void MemAcquireRwLockRead(NDIS_RW_LOCK_EX* lock, RwLockState* state) {
    state->Read = 1;
    NdisAcquireRWLockRead(lock, &state->State);
}

void MemAcquireRwLockWrite(NDIS_RW_LOCK_EX* lock, RwLockState* state) {
    state->Read = 0;
    NdisAcquireRWLockWrite(lock, &state->State);
}

void MemReleaseRwLock(NDIS_RW_LOCK_EX* lock, RwLockState* state) {
    NdisReleaseRWLock(lock, &state->State);
}
