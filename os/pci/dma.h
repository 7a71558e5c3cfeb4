// DMA memory of one PCI function: common buffers shared by the host and the
// device. The host works through the buffer's host pointer; the device only
// ever names memory by bus address, and every device access is checked against
// the live buffers: an access that does not lie wholly inside one of them is a
// verifier failure (a real device would scribble over foreign memory).
//
// Bus addresses are handed out from their own address space, page aligned with
// an unmapped guard page between buffers, so a bus address is never a host
// pointer and a one-past-the-end access never lands in a neighbour. They
// grow from the base and stay inside the 4 GB window it lies in: once the
// addresses ahead run out, freed ranges are handed out again (lowest first).
#pragma once
#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <span>
#include <vector>

#include "os/status.h"

namespace os {

class DmaSpace {
public:
    static constexpr uint64_t kDefaultBusBase = 0x0000'0000'4000'0000ULL;
    static constexpr uint64_t kPage = 0x1000;
    // Span of a mapping slot; ranges up to a page less take one.
    static constexpr uint64_t kMapSlotSpan = 0x4000;
    static constexpr uint32_t kMapSlotsPerWindow = 256;

    DmaSpace();
    ~DmaSpace();  // verifier failure when common buffers are still allocated
    DmaSpace(const DmaSpace&) = delete;
    DmaSpace& operator=(const DmaSpace&) = delete;

    // Where the next bus addresses come from. Only while no buffer is live
    // (tests choose an address above 4 GB to exercise the high address bits).
    void SetBusAddressBase(uint64_t base);

    // Host side. The contents of a fresh buffer are not zeroed (a pattern).
    NTSTATUS AllocateCommonBuffer(uint32_t length, void** hostAddress, uint64_t* busAddress);
    // length, host and bus address must be those of a live buffer (verifier).
    void FreeCommonBuffer(uint32_t length, void* hostAddress, uint64_t busAddress);
    size_t LiveBufferCount() const;

    // Host memory the device may reach for one transfer (the platform's map
    // of a buffer for DMA): the range gets a bus address of its own, with a
    // guard page, until it is unmapped. The memory stays the caller's.
    // *handle (when asked for) names the mapping for a quick unmap: not 0
    // for a range that fits a mapping slot, 0 otherwise.
    NTSTATUS MapHostRange(void* hostAddress, uint32_t length, uint64_t* busAddress,
                          uint32_t* handle = nullptr);
    // busAddress must be that of a live mapping (verifier). With the handle
    // the map gave, a slot is freed without a search of the buffers or the
    // buffers' lock; the handle must name that bus address (verifier).
    // An unmap waits for a device transfer still inside the range.
    void UnmapHostRange(uint64_t busAddress, uint32_t handle = 0);
    size_t LiveMappingCount() const;

    // Device side. Returns false (after a verifier failure) when the range is
    // not inside one live buffer; nothing is copied then.
    bool Read(uint64_t busAddress, std::span<uint8_t> out) const;
    bool Write(uint64_t busAddress, std::span<const uint8_t> in);

    // Calls visit(host, length) for every common buffer the driver holds now,
    // under the buffers' lock (none is freed meanwhile; visit must not
    // allocate or free one). For checks that look through all a driver
    // holds.
    void VisitCommonBuffers(const std::function<void(const uint8_t*, uint32_t)>& visit) const;

    // Failure injection: the next n allocations fail.
    void FailNextAllocations(uint32_t n);

private:
    struct Buffer {
        uint8_t* host;
        uint32_t length;
        bool mapped = false;  // host memory mapped for a transfer, not owned
        int32_t window = -1;  // a window of mapping slots: its index in windows_
    };
    // Mapped and unmapped without the buffers' lock: the device publishes
    // its transfers in `users`, the unmap clears `length` first and then
    // waits for users to leave, so a range is never copied after its unmap
    // returned.
    struct Slot {
        std::atomic<uint8_t*> host{nullptr};
        std::atomic<uint32_t> length{0};  // 0: free
        std::atomic<uint32_t> users{0};   // device transfers inside the slot
    };
    static constexpr uint32_t kFreeWordsPerWindow = kMapSlotsPerWindow / 64;
    struct Window {
        uint64_t bus;
        std::unique_ptr<Slot[]> slots;
        // A set bit is a free slot. A map claims one with one atomic AND, an
        // unmap gives it back with one OR: no lock on the way of a frame.
        std::unique_ptr<std::atomic<uint64_t>[]> free;
    };
    // Caller holds mutex_: a fresh window of free slots; false when the
    // address window is full.
    bool AddWindowLocked();
    // Caller holds mutex_; the host byte at busAddress, or null when the range
    // is not inside one buffer. For a mapping slot, *pinned is the slot,
    // whose users count the caller then holds (released with Unpin).
    uint8_t* Find(uint64_t busAddress, size_t length, Slot** pinned) const;
    // Claims a free slot from the cursor on; false when every slot is taken.
    bool ClaimSlot(uint32_t* number);
    // Frees mapping slot `number` (the slot at busAddress).
    void UnmapSlot(uint32_t number, uint64_t busAddress);
    // Slots mapped now (a snapshot: maps and unmaps run beside it).
    size_t LiveSlots() const;
    // Moves length bytes between the device and host memory at busAddress.
    bool Copy(uint64_t busAddress, uint8_t* device, size_t length, bool toDevice) const;

    mutable std::shared_mutex mutex_;
    std::map<uint64_t, Buffer> buffers_;  // by bus address
    // Caller holds mutex_: where a buffer spanning span bytes goes, 0 when
    // the window is full.
    uint64_t PlaceLocked(uint64_t span) const;

    // Never reallocated (its capacity covers the whole address window), so
    // a slot is reached without mutex_; windowCount_ publishes its size.
    std::vector<Window> windows_;
    std::atomic<uint32_t> windowCount_{0};
    // Where the next claim starts looking: slots are taken round the
    // windows in turn, so a slot just unmapped is the last to be mapped
    // again and a transfer through a stale bus address finds it unmapped.
    // Only a hint (a plain load and store): two claims that race on it
    // still take different slots.
    std::atomic<uint32_t> cursor_{0};
    size_t liveWholeMappings_ = 0;  // ranges too long for a slot

    uint64_t nextBus_ = kDefaultBusBase;
    uint64_t base_ = kDefaultBusBase;
    uint32_t failAllocations_ = 0;
};

// RAII owner of one common buffer (tests and the simulator's own helpers).
class CommonBuffer {
public:
    CommonBuffer(DmaSpace& space, uint32_t length);
    ~CommonBuffer();
    CommonBuffer(const CommonBuffer&) = delete;
    CommonBuffer& operator=(const CommonBuffer&) = delete;

    bool Valid() const { return host_ != nullptr; }
    std::span<uint8_t> Bytes() { return {static_cast<uint8_t*>(host_), length_}; }
    uint64_t BusAddress() const { return bus_; }
    uint32_t Length() const { return length_; }

private:
    DmaSpace& space_;
    uint32_t length_;
    void* host_ = nullptr;
    uint64_t bus_ = 0;
};

}  // namespace os
