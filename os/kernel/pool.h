// Tagged non-paged pool with verifier checks and fault injection.
//
// Every block is tracked with its size and tag. Freeing a block twice, with a
// size other than its own or under another tag is a verifier error. Tests can
// make chosen allocations fail to drive failure paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace os {

// Pool tags are four characters in memory order ("17ZQ").
constexpr uint32_t PoolTag(const char (&t)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}
std::string PoolTagText(uint32_t tag);

void* PoolAllocate(size_t size, uint32_t tag);
// tag 0 and length 0 mean "not checked" (NDIS frees by address and length).
void PoolFree(void* block, uint32_t tag, size_t length = 0);

// Whether fresh blocks arrive zeroed (a platform property the driver asks
// once). When false, fresh blocks are filled with a pattern.
bool PoolZeroesAllocations();
void SetPoolZeroesAllocations(bool zeroes);

struct PoolUsage {
    size_t blocks = 0;
    size_t bytes = 0;
};
std::map<uint32_t, PoolUsage> PoolOutstanding();
size_t PoolOutstandingBlocks();
// Calls visit(block, size, tag) for every block live now, under the pool's
// lock: no block is freed while it is visited, and visit must not allocate
// or free pool memory. For checks that look through all a driver holds.
void PoolVisitLiveBlocks(const std::function<void(const void*, size_t, uint32_t)>& visit);
// Verifier check: reports every tag that still holds memory; returns true when none does.
bool PoolCheckNoLeaks(const char* when);

// Fault injection. FailNthAllocation(n, count): count allocations starting
// with the nth from now fail (1 = the next one). FailTag: every allocation
// with the tag fails until cleared. ClearPoolFaults removes all of them.
void FailNthAllocation(uint64_t n, uint64_t count = 1);
void FailTag(uint32_t tag);
// The nth allocation with the tag from now (1 = the next) fails, once.
void FailNthAllocationOfTag(uint32_t tag, uint64_t n);
void ClearPoolFaults();
// Allocations made so far (tests count the steps of a routine with it).
uint64_t PoolAllocationCount();

}  // namespace os
