#include "os/kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "os/kernel/verifier.h"

namespace os {
namespace {

struct Block {
    size_t size;
    uint32_t tag;
};

struct PoolState {
    std::mutex mutex;
    std::unordered_map<void*, Block> blocks;
    std::set<uint32_t> failTags;
    uint64_t allocations = 0;
    uint64_t failFrom = 0;  // first allocation number that fails, 0 = none
    uint64_t failUntil = 0; // first allocation number after the failing run
    bool zeroes = false;
};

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
        zeroes = s.zeroes;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    if (zeroes) {
        std::memset(p, 0, size);
    } else {
        std::memset(p, 0xA5, size);
    }
    std::lock_guard lock(s.mutex);
    s.blocks[p] = Block{size, tag};
    return p;
}

void PoolFree(void* block, uint32_t tag, size_t length) {
    if (block == nullptr) {
        VerifierFail("pool free of a null block (tag %s)", PoolTagText(tag).c_str());
        return;
    }
    auto& s = State();
    {
        std::lock_guard lock(s.mutex);
        auto it = s.blocks.find(block);
        if (it == s.blocks.end()) {
            VerifierFail("pool block %p freed twice or never allocated (tag %s)", block,
                         PoolTagText(tag).c_str());
            return;
        }
        if (tag != 0 && it->second.tag != tag) {
            VerifierFail("pool block %p of tag %s freed under tag %s", block,
                         PoolTagText(it->second.tag).c_str(), PoolTagText(tag).c_str());
            return;
        }
        if (length != 0 && it->second.size != length) {
            VerifierFail("pool block %p of %zu bytes (tag %s) freed with length %zu", block,
                         it->second.size, PoolTagText(tag).c_str(), length);
            return;
        }
        s.blocks.erase(it);
    }
    std::free(block);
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
    for (const auto& [ptr, b] : State().blocks) {
        auto& u = out[b.tag];
        u.blocks += 1;
        u.bytes += b.size;
    }
    return out;
}

size_t PoolOutstandingBlocks() {
    std::lock_guard lock(State().mutex);
    return State().blocks.size();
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

void ClearPoolFaults() {
    std::lock_guard lock(State().mutex);
    State().failFrom = 0;
    State().failUntil = 0;
    State().failTags.clear();
}

uint64_t PoolAllocationCount() {
    std::lock_guard lock(State().mutex);
    return State().allocations;
}

}  // namespace os
