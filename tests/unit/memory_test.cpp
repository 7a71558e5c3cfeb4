/*
 * Pins down the pool allocator that wraps data in a header and a trailer, and the memory and lock
 * helpers beside it. The allocator tests check the byte layout of a block, the refusal of bad
 * sizes, the retry loop and reallocation, partly by making the pool fail chosen allocations. They
 * share one tag and the pool's fault settings, and their fixture expects every block to be freed
 * by the end of a test. The helper tests run without that fixture. Counters are global, so tests
 * compare them with a value read just before the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/platform/ndiscommon/memory.h"
#include "os/kernel/pool.h"

namespace {

constexpr uint32_t kTag = os::PoolTag("21ZQ");

// Steps back from the data pointer to the start of the pool block, where the header begins. Valid
// only for pointers the metadata allocator returned; the layout test below pins the distance at 40
// bytes.
const uint8_t* BlockOf(const void* data) {
    return static_cast<const uint8_t*>(data) - sizeof(AllocationHeader);
}

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override { os::ClearPoolFaults(); }
    // Faults are cleared before the leak check, so a test that stops early at an ASSERT cannot
    // pass its injected failures on to the next one.
    void TearDown() override {
        os::ClearPoolFaults();
        EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
    }
};

}  // namespace

TEST_F(MemoryTest, OneByteBlockHasHeaderDataAndTrailerInPlace) {
    void* data = nullptr;
    ASSERT_EQ(AllocationMemoryWithMetaData(nullptr, &data, 1, kTag, "src/drv/common/common.cpp", 321),
              STATUS_SUCCESS);
    const uint8_t* block = BlockOf(data);
    // Magic, its zero, the last 10 characters of the path, their zero.
    const uint8_t golden[16] = {'5', '1', '2', '7', 0,   'c', 'o', 'm',
                                'm', 'o', 'n', '.', 'c', 'p', 'p', 0};
    EXPECT_EQ(std::memcmp(block, golden, 16), 0);
    uint32_t line, total, zero0, zero1;
    // Offsets are relative to the block: the 16 bytes of magic and path come first, then the line
    // number at 16 and the total size at 32. memcpy reads them without casting the byte pointer.
    std::memcpy(&line, block + 16, 4);
    std::memcpy(&zero0, block + 20, 4);
    std::memcpy(&total, block + 32, 4);
    std::memcpy(&zero1, block + 36, 4);
    EXPECT_EQ(line, 321u);
    // The total covers the whole block: 40 bytes of header, 1 of data and 5 of trailer make 46.
    // The pool's own usage figure below must agree.
    EXPECT_EQ(total, 46u);
    EXPECT_EQ(zero0, 0u);
    EXPECT_EQ(zero1, 0u);
    EXPECT_EQ(static_cast<const uint8_t*>(data), block + 40);
    const uint8_t trailer[5] = {'5', '1', '2', '7', 0};
    // The trailer follows the data with no padding: data at 40, one byte long, so the trailer
    // starts at 41.
    EXPECT_EQ(std::memcmp(block + 41, trailer, 5), 0);
    auto usage = os::PoolOutstanding();
    ASSERT_EQ(usage.count(kTag), 1u);
    EXPECT_EQ(usage[kTag].bytes, 46u);
    FreeMemoryWithMetaData(data, 1);
}

TEST_F(MemoryTest, ShortPathIsRecordedWholeAndZeroPadded) {
    void* data = nullptr;
    ASSERT_EQ(AllocationMemoryWithMetaData(nullptr, &data, 8, kTag, "short.cpp", 1), STATUS_SUCCESS);
    const uint8_t* block = BlockOf(data);
    // The nine characters of the path leave two bytes of the 11-byte path field, and both must be
    // zero.
    const char expected[11] = {'s', 'h', 'o', 'r', 't', '.', 'c', 'p', 'p', 0, 0};
    EXPECT_EQ(std::memcmp(block + 5, expected, 11), 0);
    FreeMemoryWithMetaData(data, 8);
}

TEST_F(MemoryTest, RefusedSizesLeaveTheOutPointerAlone) {
    struct Case {
        uint32_t size;
        NTSTATUS expected;
    };
    // Header and trailer add 45 bytes, so UINT32_MAX - 44 is the smallest size whose 32-bit total
    // wraps: 4294967251 + 45 = 2^32, which would become 0.
    const Case cases[] = {{0, STATUS_INVALID_PARAMETER},
                          {UINT32_MAX, STATUS_INVALID_PARAMETER},
                          {UINT32_MAX - 44, STATUS_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        // A made-up, non-null address shows that a refusal does not even write null to the out
        // pointer. It is compared but never dereferenced.
        void* sentinel = reinterpret_cast<void*>(0x1234);
        void* out = sentinel;
        EXPECT_EQ(AllocationMemoryWithMetaData(nullptr, &out, c.size, kTag, __FILE__, __LINE__),
                  c.expected)
            << c.size;
        EXPECT_EQ(out, sentinel);
    }
}

TEST_F(MemoryTest, RetriesUpToSixAttemptsAndTakesOneBlock) {
    void* data = nullptr;
    // Allocations 1 to 5 fail and the sixth succeeds, which is the last attempt the allocator
    // makes. With six failures, as below, it gives up.
    os::FailNthAllocation(1, 5);
    ASSERT_EQ(ALLOC_MEM(nullptr, &data, 16, kTag), STATUS_SUCCESS);
    EXPECT_EQ(os::PoolOutstandingBlocks(), 1u);
    FreeMemoryWithMetaData(data, 16);

    data = nullptr;
    os::FailNthAllocation(1, 6);
    EXPECT_EQ(ALLOC_MEM(nullptr, &data, 16, kTag), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
}

TEST_F(MemoryTest, FreeWithSizeZeroStillFreesAndCounts) {
    void* data = nullptr;
    ASSERT_EQ(ALLOC_MEM(nullptr, &data, 100, kTag), STATUS_SUCCESS);
    uint32_t freed = gAllocationCounters.BlocksFreed.load();
    // The size argument does not decide whether the block is released: 0 for a 100-byte block
    // still frees it and counts once.
    FreeMemoryWithMetaData(data, 0);
    EXPECT_EQ(gAllocationCounters.BlocksFreed.load(), freed + 1);
    FreeMemoryWithMetaData(nullptr, 10);  // ignored
    EXPECT_EQ(gAllocationCounters.BlocksFreed.load(), freed + 1);
}

TEST_F(MemoryTest, ReallocationCopiesAtMostTheNewSize) {
    uint8_t* data = nullptr;
    ASSERT_EQ(ALLOC_MEM(nullptr, &data, 64, kTag), STATUS_SUCCESS);
    for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(i);
    void* p = data;
    // Shrinking from 64 to 16 may copy only 16 bytes; copying the old 64 would run over the new
    // trailer and past the block.
    ASSERT_EQ(ReallocationMemoryWithMetaData(nullptr, &p, 64, 16, true, false, kTag),
              STATUS_SUCCESS);
    auto* fresh = static_cast<uint8_t*>(p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fresh[i], i);
    // The trailer behind the smaller block is intact.
    EXPECT_EQ(std::memcmp(fresh + 16, "5127", 5), 0);
    // Growing from 16 to 32 keeps the 16 old bytes, and with the last flag true the 16 bytes
    // behind them must read as zero.
    ASSERT_EQ(ReallocationMemoryWithMetaData(nullptr, &p, 16, 32, true, true, kTag),
              STATUS_SUCCESS);
    fresh = static_cast<uint8_t*>(p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fresh[i], i);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(fresh[i], 0);
    FreeMemoryWithMetaData(p, 32);
}

TEST_F(MemoryTest, ReallocationEdgeCases) {
    // Old size 0 with a pointer: a new block, the old pointer is not freed.
    uint8_t* keep = nullptr;
    ASSERT_EQ(ALLOC_MEM(nullptr, &keep, 8, kTag), STATUS_SUCCESS);
    void* p = keep;
    ASSERT_EQ(ReallocationMemoryWithMetaData(nullptr, &p, 0, 8, true, true, kTag), STATUS_SUCCESS);
    EXPECT_NE(p, keep);
    EXPECT_EQ(os::PoolOutstandingBlocks(), 2u);
    FreeMemoryWithMetaData(p, 8);
    FreeMemoryWithMetaData(keep, 8);

    EXPECT_EQ(ReallocationMemoryWithMetaData(nullptr, nullptr, 0, 8, false, false, kTag),
              STATUS_UNSUCCESSFUL);
    void* null = nullptr;
    EXPECT_EQ(ReallocationMemoryWithMetaData(nullptr, &null, 8, 16, false, false, kTag),
              STATUS_UNSUCCESSFUL);

    // A failed allocation leaves the old block and pointer in place.
    uint8_t* old = nullptr;
    ASSERT_EQ(ALLOC_MEM(nullptr, &old, 8, kTag), STATUS_SUCCESS);
    p = old;
    // The fault applies to the tag, not to one numbered call, so the allocator's retries cannot
    // get past it.
    os::FailTag(kTag);
    EXPECT_EQ(ReallocationMemoryWithMetaData(nullptr, &p, 8, 16, true, false, kTag),
              STATUS_UNSUCCESSFUL);
    os::ClearPoolFaults();
    EXPECT_EQ(p, old);
    FreeMemoryWithMetaData(old, 8);
}

TEST(MemoryHelpers, GuardedRoutinesIgnoreNullAndZeroLength) {
    uint8_t a[4] = {1, 2, 3, 4};
    uint8_t b[4] = {0, 0, 0, 0};
    EXPECT_EQ(MemCopyGuarded(nullptr, a, 4), nullptr);
    EXPECT_EQ(MemCopyGuarded(b, nullptr, 4), nullptr);
    EXPECT_EQ(MemCopyGuarded(b, a, 0), nullptr);
    EXPECT_EQ(MemCopyGuarded(b, a, 4), b);
    EXPECT_EQ(std::memcmp(a, b, 4), 0);
    MemZeroGuarded(nullptr, 4);
    MemFillGuarded(nullptr, 4, 0xFF);
    MemFillGuarded(b, 2, 0xEE);
    EXPECT_EQ(b[0], 0xEE);
    // The fill had length 2, so b[2] must still hold the 3 copied from a.
    EXPECT_EQ(b[2], 3);
    MemZeroGuarded(b, 4);
    EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0);
}

TEST(MemoryHelpers, OrderedCompareIsUnsignedAndStopsAtFirstDifference) {
    struct Case {
        std::vector<uint8_t> x, y;
        uint32_t ordered, equal;
    };
    // The ordered result is 0 for equal, 1 when the first buffer is greater and 2 when it is
    // smaller; the equality result is 1 or 0.
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 0, 1},
        {{1, 2, 3}, {1, 2, 4}, 2, 0},
        {{0x80, 0}, {0x7F, 0xFF}, 1, 0},  // 0x80 is greater as an unsigned byte
        {{5, 0}, {5, 9}, 2, 0},
    };
    for (const auto& c : cases) {
        auto len = static_cast<uint32_t>(c.x.size());
        EXPECT_EQ(MemCompareOrdered(c.x.data(), c.y.data(), len), c.ordered);
        EXPECT_EQ(MemIsEqual(c.x.data(), c.y.data(), len), c.equal);
    }
}

TEST(MemoryHelpers, CountedSpinLocksAndRwLockState) {
    NDIS_SPIN_LOCK lock;
    uint32_t init = gAllocationCounters.SpinLocksInitialised.load();
    uint32_t freed = gAllocationCounters.SpinLocksFreed.load();
    MemAllocateSpinLockCounted(&lock);
    MemFreeSpinLockCounted(&lock);
    EXPECT_EQ(gAllocationCounters.SpinLocksInitialised.load(), init + 1);
    EXPECT_EQ(gAllocationCounters.SpinLocksFreed.load(), freed + 1);

    NDIS_RW_LOCK_EX rw;
    RwLockState state{};
    MemAcquireRwLockRead(&rw, &state);
    EXPECT_EQ(state.Read, 1);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Release takes the same state the acquire filled in, and the level is back at PASSIVE_LEVEL
    // once the last lock is released.
    MemReleaseRwLock(&rw, &state);
    MemAcquireRwLockWrite(&rw, &state);
    EXPECT_EQ(state.Read, 0);
    MemReleaseRwLock(&rw, &state);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}
