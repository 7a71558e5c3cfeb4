#include "os/kernel/pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "os/kernel/kept_memory.h"
#include "os/kernel/verifier.h"

namespace os {
namespace {

struct Block {
    size_t size;
    uint32_t tag;
};

// The live blocks by address: open addressing with linear probing in one
// array, so that recording a block allocates nothing of its own (an open
// builds tens of thousands of packets, and a node per block doubled the
// allocator's work).
class BlockTable {
public:
    size_t Size() const { return live_; }

    void Insert(void* key, Block block) {
        if ((live_ + 1) * 4 > slots_.size() * 3) Grow();
        size_t i = Home(key);
        while (slots_[i].key != nullptr) i = Next(i);
        slots_[i] = {key, block};
        ++live_;
    }

    static constexpr size_t kNone = SIZE_MAX;

    size_t Find(void* key) const {
        if (live_ == 0) return kNone;
        for (size_t i = Home(key); slots_[i].key != nullptr; i = Next(i)) {
            if (slots_[i].key == key) return i;
        }
        return kNone;
    }
    const Block& At(size_t i) const { return slots_[i].block; }

    // i must come from Find.
    void EraseAt(size_t hole) {
        // Backward shift: every entry after the hole that may move into it
        // does, so that probes never need tombstones.
        for (size_t i = Next(hole); slots_[i].key != nullptr; i = Next(i)) {
            const size_t home = Home(slots_[i].key);
            const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (stays) continue;
            slots_[hole] = slots_[i];
            hole = i;
        }
        slots_[hole] = {};
        --live_;
    }

    template <typename F>
    void ForEach(F f) const {
        for (const Slot& slot : slots_) {
            if (slot.key != nullptr) f(slot.key, slot.block);
        }
    }

private:
    struct Slot {
        void* key = nullptr;
        Block block{};
    };

    size_t Home(void* key) const {
        uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
        return static_cast<size_t>(h) & (slots_.size() - 1);
    }
    size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void Grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
        live_ = 0;
        for (const Slot& slot : old) {
            if (slot.key != nullptr) Insert(slot.key, slot.block);
        }
    }

    std::vector<Slot> slots_;  // a power of two in size
    size_t live_ = 0;
};

struct PoolState {
    std::mutex mutex;
    BlockTable blocks;
    std::set<uint32_t> failTags;
    std::map<uint32_t, uint64_t> failTagCountdown;  // tag -> allocations of it until one fails
    uint64_t allocations = 0;
    uint64_t failFrom = 0;  // first allocation number that fails, 0 = none
    uint64_t failUntil = 0; // first allocation number after the failing run
    bool zeroes = false;
};

// Large blocks (packet arrays and tables of megabytes, allocated again on
// every open) are mappings of their own, kept resident after their free for
// the next block of the same size: a fresh page costs a fault, and faults
// cost more than everything else an open does. The block ends at most 15
// bytes before an inaccessible guard page, and a kept mapping is
// inaccessible until taken again, so a write past the end and a use after
// the free still fault as they would under the sanitizer. "Large" starts
// where the sanitizer's heap would map fresh pages for every block (past
// 128 kB); below that its own heap keeps them.
constexpr size_t kLargeBlock = size_t{128} << 10;
constexpr size_t kLargeGranule = size_t{64} << 10;
constexpr size_t kGuard = 4096;
constexpr size_t kKeptLimit = size_t{256} << 20;

size_t UsableLength(size_t size) { return (size + kLargeGranule - 1) & ~(kLargeGranule - 1); }
size_t BlockOffset(size_t size) { return UsableLength(size) - ((size + 15) & ~size_t{15}); }

// Under the sanitizer the rest of the mapping around the block is poisoned,
// as the heap's redzones would be: the host reaching before the block or
// past its end short of the guard page is reported.
void HideSlack(uint8_t* base, size_t size) {
#ifdef QVO_KEPT_POISON
    const size_t offset = BlockOffset(size);
    ASAN_POISON_MEMORY_REGION(base, offset);
    ASAN_POISON_MEMORY_REGION(base + offset + size, UsableLength(size) - offset - size);
#else
    (void)base;
    (void)size;
#endif
}

struct KeptMappings {
    std::mutex mutex;
    std::vector<std::pair<uint8_t*, size_t>> kept;  // base and usable length
    size_t bytes = 0;
};

KeptMappings& Kept() {
    static auto* kept = new KeptMappings;  // outlives every thread still freeing at exit
    return *kept;
}

void* AllocateLarge(size_t size) {
    const size_t usable = UsableLength(size);
    KeptMappings& k = Kept();
    uint8_t* base = nullptr;
    {
        std::lock_guard lock(k.mutex);
        for (auto it = k.kept.begin(); it != k.kept.end(); ++it) {
            if (it->second != usable) continue;
            base = it->first;
            k.kept.erase(it);
            k.bytes -= usable;
            break;
        }
    }
    if (base != nullptr && !ShowKeptMapping(base, usable)) {
        munmap(base, usable + kGuard);
        base = nullptr;
    }
    if (base == nullptr) {
        void* at = mmap(nullptr, usable + kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return nullptr;
        base = static_cast<uint8_t*>(at);
        if (mprotect(base, usable, PROT_READ | PROT_WRITE) != 0) {
            munmap(base, usable + kGuard);
            return nullptr;
        }
        madvise(base, usable, MADV_HUGEPAGE);
    }
    HideSlack(base, size);
    return base + BlockOffset(size);
}

void FreeLarge(void* block, size_t size) {
    const size_t usable = UsableLength(size);
    uint8_t* base = static_cast<uint8_t*>(block) - BlockOffset(size);
    KeptMappings& k = Kept();
    std::lock_guard lock(k.mutex);
    if (k.bytes + usable <= kKeptLimit && HideKeptMapping(base, usable)) {
        k.kept.emplace_back(base, usable);
        k.bytes += usable;
        return;
    }
#ifdef QVO_KEPT_POISON
    // The slack's poison must not outlive the mapping.
    ASAN_UNPOISON_MEMORY_REGION(base, usable);
#endif
    munmap(base, usable + kGuard);
}

PoolState& State() {
    static auto* s = new PoolState;
    return *s;
}

}  // namespace

std::string PoolTagText(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

void* PoolAllocate(size_t size, uint32_t tag) {
    auto& s = State();
    bool zeroes;
    {
        std::lock_guard lock(s.mutex);
        uint64_t n = ++s.allocations;
        if (s.failFrom != 0 && n >= s.failFrom && n < s.failUntil) return nullptr;
        if (s.failTags.count(tag) != 0) return nullptr;
        if (auto it = s.failTagCountdown.find(tag); it != s.failTagCountdown.end()) {
            if (--it->second == 0) {
                s.failTagCountdown.erase(it);
                return nullptr;
            }
        }
        zeroes = s.zeroes;
    }
    void* p = size >= kLargeBlock ? AllocateLarge(size) : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    if (zeroes) {
        std::memset(p, 0, size);
    } else {
        std::memset(p, 0xA5, size);
    }
    std::lock_guard lock(s.mutex);
    s.blocks.Insert(p, Block{size, tag});
    return p;
}

void PoolFree(void* block, uint32_t tag, size_t length) {
    if (block == nullptr) {
        VerifierFail("pool free of a null block (tag %s)", PoolTagText(tag).c_str());
        return;
    }
    auto& s = State();
    size_t size = 0;
    {
        std::lock_guard lock(s.mutex);
        const size_t at = s.blocks.Find(block);
        if (at == BlockTable::kNone) {
            VerifierFail("pool block %p freed twice or never allocated (tag %s)", block,
                         PoolTagText(tag).c_str());
            return;
        }
        const Block& it = s.blocks.At(at);
        if (tag != 0 && it.tag != tag) {
            VerifierFail("pool block %p of tag %s freed under tag %s", block,
                         PoolTagText(it.tag).c_str(), PoolTagText(tag).c_str());
            return;
        }
        if (length != 0 && it.size != length) {
            VerifierFail("pool block %p of %zu bytes (tag %s) freed with length %zu", block,
                         it.size, PoolTagText(tag).c_str(), length);
            return;
        }
        size = it.size;
        s.blocks.EraseAt(at);
    }
    if (size >= kLargeBlock) {
        FreeLarge(block, size);
    } else {
        std::free(block);
    }
}

bool PoolZeroesAllocations() {
    std::lock_guard lock(State().mutex);
    return State().zeroes;
}

void SetPoolZeroesAllocations(bool zeroes) {
    std::lock_guard lock(State().mutex);
    State().zeroes = zeroes;
}

std::map<uint32_t, PoolUsage> PoolOutstanding() {
    std::lock_guard lock(State().mutex);
    std::map<uint32_t, PoolUsage> out;
    State().blocks.ForEach([&out](void*, const Block& b) {
        auto& u = out[b.tag];
        u.blocks += 1;
        u.bytes += b.size;
    });
    return out;
}

void PoolVisitLiveBlocks(const std::function<void(const void*, size_t, uint32_t)>& visit) {
    std::lock_guard lock(State().mutex);
    State().blocks.ForEach([&visit](void* block, const Block& b) { visit(block, b.size, b.tag); });
}

size_t PoolOutstandingBlocks() {
    std::lock_guard lock(State().mutex);
    return State().blocks.Size();
}

bool PoolCheckNoLeaks(const char* when) {
    auto outstanding = PoolOutstanding();
    for (const auto& [tag, u] : outstanding) {
        VerifierFail("%s: pool tag %s still holds %zu blocks (%zu bytes)", when,
                     PoolTagText(tag).c_str(), u.blocks, u.bytes);
    }
    return outstanding.empty();
}

void FailNthAllocation(uint64_t n, uint64_t count) {
    std::lock_guard lock(State().mutex);
    State().failFrom = n == 0 ? 0 : State().allocations + n;
    State().failUntil = State().failFrom + count;
}

void FailTag(uint32_t tag) {
    std::lock_guard lock(State().mutex);
    State().failTags.insert(tag);
}

void FailNthAllocationOfTag(uint32_t tag, uint64_t n) {
    std::lock_guard lock(State().mutex);
    if (n == 0) {
        State().failTagCountdown.erase(tag);
    } else {
        State().failTagCountdown[tag] = n;
    }
}

void ClearPoolFaults() {
    std::lock_guard lock(State().mutex);
    State().failTagCountdown.clear();
    State().failFrom = 0;
    State().failUntil = 0;
    State().failTags.clear();
}

uint64_t PoolAllocationCount() {
    std::lock_guard lock(State().mutex);
    return State().allocations;
}

}  // namespace os
