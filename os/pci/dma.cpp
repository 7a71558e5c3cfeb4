#include "os/pci/dma.h"

#include <sys/mman.h>

#include <bit>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "os/kernel/kept_memory.h"
#include "os/kernel/verifier.h"

namespace os {
namespace {
constexpr uint8_t kFreshPattern = 0xA5;
constexpr std::align_val_t kAlign{64};

// Host memory of the common buffers. Small ones come from the heap, where
// the sanitizers watch them. Large ones (the receive pools run to tens of
// megabytes, allocated again on every open) are mappings of their own:
// touching fresh pages one fault at a time cost more than the rest of an
// open. A freed large mapping is kept, inaccessible, for the next buffer of
// the same size, so that the host still faults on a use after the free.
// "Large" starts at 64 kB, below the size (past 128 kB) from which the
// sanitizer's heap maps fresh pages for every block; smaller ones its own
// heap keeps resident.
constexpr size_t kLargeBuffer = size_t{64} << 10;
constexpr size_t kSmallGranule = size_t{64} << 10;
constexpr size_t kHugeBuffer = size_t{1} << 20;
constexpr size_t kLargeGranule = size_t{2} << 20;
constexpr size_t kKeptLimit = size_t{512} << 20;

size_t MappedLength(uint32_t length) {
    const size_t granule = length >= kHugeBuffer ? kLargeGranule : kSmallGranule;
    return (length + granule - 1) & ~(granule - 1);
}

// The host must not reach past the buffer's end into the rest of its
// mapping: under the sanitizer that slack is poisoned, as the heap's
// redzone after a small buffer would be.
void HideSlack(uint8_t* host, uint32_t length) {
#ifdef QVO_KEPT_POISON
    ASAN_POISON_MEMORY_REGION(host + length, MappedLength(length) - length);
#else
    (void)host;
    (void)length;
#endif
}

struct KeptMappings {
    std::mutex mutex;
    std::vector<std::pair<void*, size_t>> kept;  // inaccessible until taken again
    size_t bytes = 0;
};

KeptMappings& Kept() {
    static auto* kept = new KeptMappings;  // outlives every function going away at exit
    return *kept;
}

uint8_t* AllocateHost(uint32_t length) {
    if (length < kLargeBuffer) {
        return static_cast<uint8_t*>(operator new[](length, kAlign, std::nothrow));
    }
    const size_t mapped = MappedLength(length);
    {
        KeptMappings& k = Kept();
        std::lock_guard lock(k.mutex);
        for (auto it = k.kept.begin(); it != k.kept.end(); ++it) {
            if (it->second != mapped) continue;
            void* at = it->first;
            k.kept.erase(it);
            k.bytes -= mapped;
            if (ShowKeptMapping(at, mapped)) {
                HideSlack(static_cast<uint8_t*>(at), length);
                return static_cast<uint8_t*>(at);
            }
            munmap(at, mapped);
            break;
        }
    }
    void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    if (mapped >= kLargeGranule) madvise(at, mapped, MADV_HUGEPAGE);
    HideSlack(static_cast<uint8_t*>(at), length);
    return static_cast<uint8_t*>(at);
}

void FreeHost(uint8_t* host, uint32_t length) {
    if (length < kLargeBuffer) {
        operator delete[](host, kAlign);
        return;
    }
    const size_t mapped = MappedLength(length);
    KeptMappings& k = Kept();
    std::lock_guard lock(k.mutex);
    if (k.bytes + mapped <= kKeptLimit && HideKeptMapping(host, mapped)) {
        k.kept.emplace_back(host, mapped);
        k.bytes += mapped;
        return;
    }
#ifdef QVO_KEPT_POISON
    // The slack's poison must not outlive the mapping: the next mapping there
    // may be anybody's.
    ASAN_UNPOISON_MEMORY_REGION(host, mapped);
#endif
    munmap(host, mapped);
}
}  // namespace

// Mapping windows that fit the 4 GB address window.
constexpr size_t kMaxWindows =
    (size_t{1} << 32) / (DmaSpace::kMapSlotsPerWindow * DmaSpace::kMapSlotSpan + DmaSpace::kPage) + 1;

DmaSpace::DmaSpace() { windows_.reserve(kMaxWindows); }

DmaSpace::~DmaSpace() {
    const size_t live = buffers_.size() - windows_.size() + LiveSlots();
    if (live != 0) {
        VerifierFail("%zu DMA common buffer(s) still allocated when the function went away",
                     live);
        for (auto& [bus, b] : buffers_) {
            if (!b.mapped && b.window < 0) FreeHost(b.host, b.length);
        }
    }
}

void DmaSpace::VisitCommonBuffers(
    const std::function<void(const uint8_t*, uint32_t)>& visit) const {
    std::shared_lock lock(mutex_);
    for (const auto& [bus, b] : buffers_) {
        if (!b.mapped && b.window < 0) visit(b.host, b.length);
    }
}

void DmaSpace::SetBusAddressBase(uint64_t base) {
    std::unique_lock lock(mutex_);
    if (buffers_.size() != windows_.size() || LiveSlots() != 0) {
        VerifierFail("bus address base changed while common buffers are live");
        return;
    }
    buffers_.clear();  // empty mapping windows only
    windows_.clear();
    windowCount_.store(0, std::memory_order_release);
    cursor_.store(0, std::memory_order_relaxed);
    nextBus_ = (base + kPage - 1) & ~(kPage - 1);
    base_ = nextBus_;
}

uint64_t DmaSpace::PlaceLocked(uint64_t span) const {
    // Buffers stay inside the 4 GB window the base lies in, so that a
    // device with 32-bit address registers (or a fixed high part) reaches
    // every one; freed ranges are taken again once the addresses ahead run
    // out, as a platform's allocator would.
    const uint64_t limit = (base_ | 0xFFFF'FFFFull) + 1;
    auto fits = [&](uint64_t at) {
        if (at + span > limit) return false;
        auto next = buffers_.lower_bound(at);
        if (next != buffers_.end() && next->first < at + span) return false;
        if (next != buffers_.begin()) {
            auto prev = std::prev(next);
            const uint64_t pages = (uint64_t{prev->second.length} + kPage - 1) / kPage;
            if (prev->first + (pages + 1) * kPage > at) return false;
        }
        return true;
    };
    if (fits(nextBus_)) return nextBus_;
    uint64_t at = base_;
    for (const auto& [bus, b] : buffers_) {
        if (bus >= at + span) break;
        const uint64_t pages = (uint64_t{b.length} + kPage - 1) / kPage;
        at = bus + (pages + 1) * kPage;
    }
    return at + span <= limit ? at : 0;
}

NTSTATUS DmaSpace::AllocateCommonBuffer(uint32_t length, void** hostAddress,
                                        uint64_t* busAddress) {
    *hostAddress = nullptr;
    *busAddress = 0;
    if (length == 0) return STATUS_INVALID_PARAMETER;
    std::unique_lock lock(mutex_);
    if (failAllocations_ > 0) {
        --failAllocations_;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const uint64_t pages = (uint64_t{length} + kPage - 1) / kPage;
    const uint64_t span = (pages + 1) * kPage;  // one unmapped guard page after each buffer
    const uint64_t bus = PlaceLocked(span);
    if (bus == 0) return STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* host = AllocateHost(length);
    if (host == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    memset(host, kFreshPattern, length);
    nextBus_ = bus + span;
    buffers_.emplace(bus, Buffer{host, length});
    *hostAddress = host;
    *busAddress = bus;
    return STATUS_SUCCESS;
}

void DmaSpace::FreeCommonBuffer(uint32_t length, void* hostAddress, uint64_t busAddress) {
    std::unique_lock lock(mutex_);
    auto it = buffers_.find(busAddress);
    if (it == buffers_.end() || it->second.mapped || it->second.window >= 0) {
        VerifierFail("free of common buffer at bus address 0x%" PRIx64 " that is not allocated",
                     busAddress);
        return;
    }
    if (it->second.host != hostAddress || it->second.length != length) {
        VerifierFail("free of common buffer 0x%" PRIx64
                     " with host address %p / length %u, allocated as %p / %u",
                     busAddress, hostAddress, length, static_cast<void*>(it->second.host),
                     it->second.length);
        return;
    }
    FreeHost(it->second.host, it->second.length);
    buffers_.erase(it);
}

bool DmaSpace::AddWindowLocked() {
    constexpr uint32_t length = kMapSlotsPerWindow * kMapSlotSpan;
    const uint64_t bus = PlaceLocked(length + kPage);
    if (bus == 0 || windows_.size() == windows_.capacity()) return false;
    nextBus_ = bus + length + kPage;
    const auto index = static_cast<uint32_t>(windows_.size());
    Window w{bus, std::make_unique<Slot[]>(kMapSlotsPerWindow),
             std::make_unique<std::atomic<uint64_t>[]>(kFreeWordsPerWindow)};
    for (uint32_t i = 0; i < kFreeWordsPerWindow; ++i) w.free[i].store(~uint64_t{0});
    windows_.push_back(std::move(w));
    buffers_.emplace(bus, Buffer{nullptr, length, true, static_cast<int32_t>(index)});
    // Claims go on in the new window: the old ones have no slot free.
    cursor_.store(index * kMapSlotsPerWindow, std::memory_order_relaxed);
    windowCount_.store(index + 1, std::memory_order_release);
    return true;
}

bool DmaSpace::ClaimSlot(uint32_t* number) {
    const uint32_t words = windowCount_.load(std::memory_order_acquire) * kFreeWordsPerWindow;
    if (words == 0) return false;
    uint32_t start = cursor_.load(std::memory_order_relaxed);
    if (start >= words * 64) start = 0;
    // From the cursor's word to the end and round again to the bits of
    // that word below the cursor.
    for (uint32_t k = 0; k <= words; ++k) {
        const uint32_t word = (start / 64 + k) % words;
        uint64_t mask = ~uint64_t{0};
        if (k == 0) {
            mask <<= start % 64;
        } else if (k == words) {
            mask = ~(mask << start % 64);
        }
        std::atomic<uint64_t>& bits = windows_[word / kFreeWordsPerWindow].free[word % kFreeWordsPerWindow];
        uint64_t candidates = bits.load(std::memory_order_relaxed) & mask;
        while (candidates != 0) {
            const uint64_t bit = candidates & (~candidates + 1);
            const uint64_t before = bits.fetch_and(~bit, std::memory_order_acquire);
            if ((before & bit) != 0) {
                *number = word * 64 + static_cast<uint32_t>(std::countr_zero(bit));
                cursor_.store(*number + 1, std::memory_order_relaxed);
                return true;
            }
            // Another claim took it first: the word as it is now.
            candidates = before & ~bit & mask;
        }
    }
    return false;
}

size_t DmaSpace::LiveSlots() const {
    const uint32_t windows = windowCount_.load(std::memory_order_acquire);
    size_t free = 0;
    for (uint32_t w = 0; w < windows; ++w) {
        for (uint32_t i = 0; i < kFreeWordsPerWindow; ++i) {
            free += static_cast<size_t>(std::popcount(windows_[w].free[i].load()));
        }
    }
    return size_t{windows} * kMapSlotsPerWindow - free;
}

NTSTATUS DmaSpace::MapHostRange(void* hostAddress, uint32_t length, uint64_t* busAddress,
                                uint32_t* handle) {
    *busAddress = 0;
    if (handle != nullptr) *handle = 0;
    if (hostAddress == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
    if (length <= kMapSlotSpan - kPage) {
        // A frame's mapping claims a free slot without a lock; the buffers'
        // lock only when every slot is taken and a window is added.
        uint32_t number = 0;
        for (;;) {
            const uint32_t windows = windowCount_.load(std::memory_order_acquire);
            if (ClaimSlot(&number)) break;
            std::unique_lock lock(mutex_);
            // Another map may have added one meanwhile.
            if (windowCount_.load(std::memory_order_relaxed) == windows && !AddWindowLocked()) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        Window& w = windows_[number / kMapSlotsPerWindow];
        const uint32_t slot = number % kMapSlotsPerWindow;
        Slot& s = w.slots[slot];
        s.host.store(static_cast<uint8_t*>(hostAddress), std::memory_order_relaxed);
        s.length.store(length, std::memory_order_release);
        *busAddress = w.bus + uint64_t{slot} * kMapSlotSpan;
        if (handle != nullptr) *handle = number + 1;
        return STATUS_SUCCESS;
    }
    std::unique_lock lock(mutex_);
    const uint64_t pages = (uint64_t{length} + kPage - 1) / kPage;
    const uint64_t span = (pages + 1) * kPage;
    const uint64_t bus = PlaceLocked(span);
    if (bus == 0) return STATUS_INSUFFICIENT_RESOURCES;
    nextBus_ = bus + span;
    buffers_.emplace(bus, Buffer{static_cast<uint8_t*>(hostAddress), length, true});
    ++liveWholeMappings_;
    *busAddress = bus;
    return STATUS_SUCCESS;
}

void DmaSpace::UnmapSlot(uint32_t number, uint64_t busAddress) {
    Slot& s = windows_[number / kMapSlotsPerWindow].slots[number % kMapSlotsPerWindow];
    // Closed to new transfers first; one already inside finishes before the
    // caller may reuse the memory.
    if (s.length.exchange(0, std::memory_order_seq_cst) == 0) {
        VerifierFail("unmap of bus address 0x%" PRIx64 " that is not a live mapping", busAddress);
        return;
    }
    while (s.users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    s.host.store(nullptr, std::memory_order_relaxed);
    windows_[number / kMapSlotsPerWindow]
        .free[number % kMapSlotsPerWindow / 64]
        .fetch_or(uint64_t{1} << (number % 64), std::memory_order_release);
}

void DmaSpace::UnmapHostRange(uint64_t busAddress, uint32_t handle) {
    if (handle != 0) {
        const uint32_t number = handle - 1;
        const uint32_t window = number / kMapSlotsPerWindow;
        if (window < windowCount_.load(std::memory_order_acquire) &&
            windows_[window].bus + uint64_t{number % kMapSlotsPerWindow} * kMapSlotSpan ==
                busAddress) {
            UnmapSlot(number, busAddress);
            return;
        }
        VerifierFail("unmap of bus address 0x%" PRIx64 " with a handle of another mapping",
                     busAddress);
        return;
    }
    std::unique_lock lock(mutex_);
    auto it = buffers_.upper_bound(busAddress);
    if (it != buffers_.begin()) {
        --it;
        const Buffer& b = it->second;
        const uint64_t offset = busAddress - it->first;
        if (b.window >= 0 && offset < b.length && offset % kMapSlotSpan == 0) {
            const auto number = static_cast<uint32_t>(b.window) * kMapSlotsPerWindow +
                                static_cast<uint32_t>(offset / kMapSlotSpan);
            lock.unlock();
            UnmapSlot(number, busAddress);
            return;
        }
        if (b.window < 0 && b.mapped && offset == 0) {
            buffers_.erase(it);
            --liveWholeMappings_;
            return;
        }
    }
    VerifierFail("unmap of bus address 0x%" PRIx64 " that is not a live mapping", busAddress);
}

size_t DmaSpace::LiveMappingCount() const {
    std::shared_lock lock(mutex_);
    return LiveSlots() + liveWholeMappings_;
}

size_t DmaSpace::LiveBufferCount() const {
    std::shared_lock lock(mutex_);
    return buffers_.size() - windows_.size() + LiveSlots();
}

uint8_t* DmaSpace::Find(uint64_t busAddress, size_t length, Slot** pinned) const {
    *pinned = nullptr;
    auto it = buffers_.upper_bound(busAddress);
    if (it == buffers_.begin()) return nullptr;
    --it;
    uint64_t offset = busAddress - it->first;
    const Buffer* b = &it->second;
    if (b->window >= 0) {
        if (offset >= b->length) return nullptr;
        Slot& slot = windows_[static_cast<size_t>(b->window)].slots[offset / kMapSlotSpan];
        offset %= kMapSlotSpan;
        slot.users.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t mapped = slot.length.load(std::memory_order_seq_cst);
        // A free slot has length 0: nothing inside it is reachable.
        if (offset > mapped || length > mapped - offset || mapped == 0) {
            slot.users.fetch_sub(1, std::memory_order_release);
            return nullptr;
        }
        *pinned = &slot;
        return slot.host.load(std::memory_order_relaxed) + offset;
    }
    if (offset > b->length || length > b->length - offset) return nullptr;
    return b->host + offset;
}

bool DmaSpace::Copy(uint64_t busAddress, uint8_t* device, size_t length, bool toDevice) const {
    std::shared_lock lock(mutex_);
    Slot* pinned = nullptr;
    uint8_t* host = Find(busAddress, length, &pinned);
    if (host == nullptr) {
        lock.unlock();
        VerifierFail("device DMA %s of %zu bytes at bus address 0x%" PRIx64
                     " outside any common buffer",
                     toDevice ? "read" : "write", length, busAddress);
        return false;
    }
    // The buffer cannot be freed while the shared lock is held, nor a
    // mapping slot unmapped while this transfer is among its users.
    if (length != 0) {
        if (toDevice) {
            memcpy(device, host, length);
        } else {
            memcpy(host, device, length);
        }
    }
    if (pinned != nullptr) pinned->users.fetch_sub(1, std::memory_order_release);
    return true;
}

bool DmaSpace::Read(uint64_t busAddress, std::span<uint8_t> out) const {
    return Copy(busAddress, out.data(), out.size(), true);
}

bool DmaSpace::Write(uint64_t busAddress, std::span<const uint8_t> in) {
    return Copy(busAddress, const_cast<uint8_t*>(in.data()), in.size(), false);
}

void DmaSpace::FailNextAllocations(uint32_t n) {
    std::unique_lock lock(mutex_);
    failAllocations_ = n;
}

CommonBuffer::CommonBuffer(DmaSpace& space, uint32_t length) : space_(space), length_(length) {
    if (space_.AllocateCommonBuffer(length, &host_, &bus_) != STATUS_SUCCESS) host_ = nullptr;
}

CommonBuffer::~CommonBuffer() {
    if (host_ != nullptr) space_.FreeCommonBuffer(length_, host_, bus_);
}

}  // namespace os
