// The stand-in PCI bus: common buffers and the device's checked DMA access,
// configuration space and register window dispatch, interrupt raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/kernel/kept_memory.h"
#include "os/kernel/verifier.h"
#include "os/pci/dma.h"
#include "os/pci/pci.h"

namespace {

TEST(DmaSpace, BusAddressesArePageAlignedDistinctAndNotHostPointers) {
    os::DmaSpace dma;
    dma.SetBusAddressBase(0x12'3456'7000ULL);
    os::CommonBuffer a(dma, 100);
    os::CommonBuffer b(dma, 0x1000);
    ASSERT_TRUE(a.Valid() && b.Valid());
    EXPECT_EQ(a.BusAddress(), 0x12'3456'7000ULL);
    EXPECT_EQ(a.BusAddress() % os::DmaSpace::kPage, 0u);
    EXPECT_EQ(b.BusAddress() % os::DmaSpace::kPage, 0u);
    EXPECT_GE(b.BusAddress(), a.BusAddress() + 2 * os::DmaSpace::kPage);  // guard page between
    EXPECT_NE(a.BusAddress(), reinterpret_cast<uint64_t>(a.Bytes().data()));

    // The device reaches the host's bytes through the bus address, both ways.
    std::memcpy(a.Bytes().data(), "host->dev", 9);
    std::array<uint8_t, 9> got{};
    ASSERT_TRUE(dma.Read(a.BusAddress(), got));
    EXPECT_EQ(std::memcmp(got.data(), "host->dev", 9), 0);
    const uint8_t reply[] = {1, 2, 3};
    ASSERT_TRUE(dma.Write(a.BusAddress() + 97, reply));  // ends exactly at the buffer's end
    EXPECT_EQ(a.Bytes()[99], 3);
}

// Bus addresses stay inside the 4 GB window of the base however many buffers
// come and go: a device with 32-bit ring registers must reach every one.
// Without reuse, an adapter opened often enough got rings above 4 GB whose
// truncated address pointed at a ring freed long before.
TEST(DmaSpace, AddressesStayInTheirWindowAndFreedRangesAreTakenAgain) {
    os::DmaSpace dma;
    dma.SetBusAddressBase(0xFFFF'C000ULL);  // room for two one-page buffers and their guards
    auto a = std::make_unique<os::CommonBuffer>(dma, 0x1000);
    os::CommonBuffer b(dma, 0x1000);
    ASSERT_TRUE(a->Valid() && b.Valid());
    EXPECT_EQ(b.BusAddress(), 0xFFFF'E000ULL);
    {
        os::CommonBuffer full(dma, 16);
        EXPECT_FALSE(full.Valid());
    }
    const uint64_t first = a->BusAddress();
    a.reset();
    os::CommonBuffer again(dma, 0x800);
    ASSERT_TRUE(again.Valid());
    EXPECT_EQ(again.BusAddress(), first);
    EXPECT_LT(again.BusAddress() + 0x800, 0x1'0000'0000ULL);
}

// Large buffers (the receive pools) are mappings kept after their free for
// the next buffer of that size: the next owner still gets the fresh pattern
// in every byte, never what the last one wrote (the host or the device),
// and every size of buffer gets it (heap, small mapping, large mapping).
TEST(DmaSpace, EveryFreshBufferHoldsThePatternEvenWhenItsMemoryIsTakenAgain) {
    for (const uint32_t length : {0x100u, 0xF0000u, 0x300000u}) {
        SCOPED_TRACE(length);
        os::DmaSpace dma;
        for (int life = 0; life < 3; ++life) {
            os::CommonBuffer buffer(dma, length);
            ASSERT_TRUE(buffer.Valid());
            const auto bytes = buffer.Bytes();
            EXPECT_EQ(static_cast<uint32_t>(std::count(bytes.begin(), bytes.end(), 0xA5)), length) << "life " << life;
            // The host writes the first half, the device the second.
            std::memset(bytes.data(), 0, length / 2);
            const std::vector<uint8_t> written(length - length / 2, 0x3C);
            ASSERT_TRUE(dma.Write(buffer.BusAddress() + length / 2, written));
        }
    }
}

// A buffer that lives in a mapping of its own ends before the mapping does:
// under the address sanitizer the host reaching past the end is reported, as
// past a heap buffer's end, in the first life of the mapping and in the next
// owner's with another length.
TEST(DmaSpace, HostCannotReachPastAMappedBufferIntoTheRestOfItsMapping) {
#ifndef QVO_KEPT_POISON
    GTEST_SKIP() << "needs the address sanitizer";
#else
    os::DmaSpace dma;
    for (const uint32_t length : {0x10001u, 0x1F000u, 0x100003u}) {
        SCOPED_TRACE(length);
        os::CommonBuffer buffer(dma, length);
        ASSERT_TRUE(buffer.Valid());
        const uint8_t* host = buffer.Bytes().data();
        EXPECT_FALSE(__asan_address_is_poisoned(host + length - 1));
        EXPECT_TRUE(__asan_address_is_poisoned(host + length));
    }
    // The same mapping size as the first, taken again by a longer buffer:
    // the bytes the first one's slack covered are the new buffer's now.
    os::CommonBuffer again(dma, 0x1FFFFu);
    ASSERT_TRUE(again.Valid());
    EXPECT_EQ(__asan_region_is_poisoned(again.Bytes().data(), 0x1FFFF), nullptr);
#endif
}

TEST(DmaSpace, DeviceAccessOutsideEveryLiveBufferIsCaught) {
    os::DmaSpace dma;
    os::CommonBuffer a(dma, 64);
    os::CommonBuffer b(dma, 64);
    uint64_t freed = 0;
    {
        os::CommonBuffer c(dma, 64);
        freed = c.BusAddress();
    }
    struct Case {
        const char* what;
        uint64_t bus;
        size_t length;
    } cases[] = {
        {"one byte past the end", a.BusAddress() + 64, 1},
        {"straddles the end", a.BusAddress() + 60, 8},
        {"in the guard page", a.BusAddress() + 0x800, 4},
        {"below every buffer", a.BusAddress() - 4, 4},
        {"a freed buffer", freed, 4},
        {"address zero", 0, 4},
        {"wraps the address space", ~uint64_t{0} - 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        os::VerifierCapture capture;
        std::vector<uint8_t> buf(c.length, 0x5A);
        EXPECT_FALSE(dma.Read(c.bus, buf));
        EXPECT_FALSE(dma.Write(c.bus, buf));
        EXPECT_TRUE(capture.Contains("outside any common buffer"));
        EXPECT_EQ(capture.Messages().size(), 2u);
        EXPECT_EQ(buf, std::vector<uint8_t>(c.length, 0x5A));  // nothing copied
    }
    EXPECT_EQ(b.Bytes()[0], 0xA5);  // the neighbour is untouched (fresh pattern)
}

TEST(DmaSpace, FreeMisuseAndLeaksAreVerifierFailures) {
    os::VerifierCapture capture;
    {
        os::DmaSpace dma;
        void* host = nullptr;
        uint64_t bus = 0;
        ASSERT_EQ(dma.AllocateCommonBuffer(256, &host, &bus), STATUS_SUCCESS);
        dma.FreeCommonBuffer(128, host, bus);  // wrong length: refused, still live
        EXPECT_TRUE(capture.Contains("allocated as"));
        dma.FreeCommonBuffer(256, host, bus);
        dma.FreeCommonBuffer(256, host, bus);  // twice
        EXPECT_TRUE(capture.Contains("not allocated"));
        EXPECT_EQ(dma.LiveBufferCount(), 0u);

        dma.FailNextAllocations(1);
        EXPECT_EQ(dma.AllocateCommonBuffer(16, &host, &bus), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(host, nullptr);
        ASSERT_EQ(dma.AllocateCommonBuffer(16, &host, &bus), STATUS_SUCCESS);  // leaked on purpose
    }
    EXPECT_TRUE(capture.Contains("still allocated"));
}

// Host ranges mapped for one transfer: the device reaches exactly the
// mapped bytes through the bus address and nothing once it is unmapped; the
// slot a range leaves is the last to be handed out again, so a stale
// address stays unmapped while others are free. Ranges too long for a slot
// get a place of their own; none of it counts as a common buffer.
TEST(DmaSpace, MappedRangesAreReachedOnlyWhileMapped) {
    os::DmaSpace dma;
    os::CommonBuffer ring(dma, 64);
    std::vector<uint8_t> frame(1500, 0x3C);
    std::vector<uint8_t> big(os::DmaSpace::kMapSlotSpan, 0x5D);
    uint64_t busFrame = 0;
    uint64_t busBig = 0;
    ASSERT_EQ(dma.MapHostRange(frame.data(), 1500, &busFrame), STATUS_SUCCESS);
    ASSERT_EQ(dma.MapHostRange(big.data(), static_cast<uint32_t>(big.size()), &busBig),
              STATUS_SUCCESS);
    EXPECT_EQ(busFrame % os::DmaSpace::kPage, 0u);
    EXPECT_EQ(dma.LiveMappingCount(), 2u);
    EXPECT_EQ(dma.LiveBufferCount(), 3u);

    std::vector<uint8_t> got(1500);
    ASSERT_TRUE(dma.Read(busFrame, got));
    EXPECT_EQ(got, frame);
    std::vector<uint8_t> tail(16);
    ASSERT_TRUE(dma.Read(busBig + big.size() - 16, tail));
    EXPECT_EQ(tail, std::vector<uint8_t>(16, 0x5D));
    {
        os::VerifierCapture capture;
        std::vector<uint8_t> one(1);
        EXPECT_FALSE(dma.Read(busFrame + 1500, one));  // one past the range
        EXPECT_FALSE(dma.Read(busBig + big.size(), one));
        EXPECT_EQ(capture.Messages().size(), 2u);
    }

    dma.UnmapHostRange(busFrame);
    dma.UnmapHostRange(busBig);
    EXPECT_EQ(dma.LiveMappingCount(), 0u);
    EXPECT_EQ(dma.LiveBufferCount(), 1u);
    {
        os::VerifierCapture capture;
        std::vector<uint8_t> one(1);
        EXPECT_FALSE(dma.Read(busFrame, one));
        EXPECT_FALSE(dma.Read(busBig, one));
        dma.UnmapHostRange(busFrame);  // twice
        EXPECT_TRUE(capture.Contains("not a live mapping"));
    }

    // Every other slot of the window goes out before the stale one again.
    std::vector<uint64_t> buses;
    for (uint32_t i = 0; i + 1 < os::DmaSpace::kMapSlotsPerWindow; ++i) {
        uint64_t bus = 0;
        ASSERT_EQ(dma.MapHostRange(frame.data() + i % 64, 64, &bus), STATUS_SUCCESS);
        EXPECT_NE(bus, busFrame);
        buses.push_back(bus);
    }
    uint64_t again = 0;
    ASSERT_EQ(dma.MapHostRange(frame.data(), 8, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, busFrame);
    buses.push_back(again);
    // A full window opens the next; the addresses stay distinct and reachable.
    uint64_t next = 0;
    ASSERT_EQ(dma.MapHostRange(frame.data() + 100, 4, &next), STATUS_SUCCESS);
    buses.push_back(next);
    std::vector<uint64_t> sorted = buses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    std::array<uint8_t, 4> four{};
    ASSERT_TRUE(dma.Read(next, four));
    EXPECT_EQ(four[0], 0x3C);
    for (uint64_t bus : buses) dma.UnmapHostRange(bus);
    EXPECT_EQ(dma.LiveMappingCount(), 0u);
}

TEST(DmaSpace, MappingWindowsAreNoBuffersToFreeOrLeak) {
    os::VerifierCapture capture;
    {
        os::DmaSpace dma;
        uint8_t byte = 0;
        uint64_t bus = 0;
        ASSERT_EQ(dma.MapHostRange(&byte, 1, &bus), STATUS_SUCCESS);
        dma.FreeCommonBuffer(os::DmaSpace::kMapSlotSpan * os::DmaSpace::kMapSlotsPerWindow,
                             nullptr, bus);  // the window's own address
        EXPECT_TRUE(capture.Contains("not allocated"));
        dma.UnmapHostRange(bus + os::DmaSpace::kPage);  // inside a slot, not its start
        EXPECT_TRUE(capture.Contains("not a live mapping"));
        dma.UnmapHostRange(bus);
        const size_t before = capture.Messages().size();
        // Only empty windows are left: the base may move, and nothing leaks.
        dma.SetBusAddressBase(0x2'0000'0000ULL);
        ASSERT_EQ(dma.MapHostRange(&byte, 1, &bus), STATUS_SUCCESS);
        EXPECT_EQ(bus, 0x2'0000'0000ULL);
        dma.UnmapHostRange(bus);
        EXPECT_EQ(capture.Messages().size(), before);
    }
    EXPECT_FALSE(capture.Contains("still allocated"));
}

// The handle a slot mapping hands out frees that slot without a search;
// a handle that names another address, or a slot already free, is refused
// and leaves the live mapping alone. A long range has no handle.
TEST(DmaSpace, HandleUnmapFreesItsSlotAndIsChecked) {
    os::DmaSpace dma;
    std::vector<uint8_t> frame(1500, 0x3C);
    std::vector<uint8_t> big(os::DmaSpace::kMapSlotSpan, 0x5D);
    uint64_t a = 0, b = 0, busBig = 0;
    uint32_t ha = 0, hb = 0, hBig = 7;
    ASSERT_EQ(dma.MapHostRange(frame.data(), 1500, &a, &ha), STATUS_SUCCESS);
    ASSERT_EQ(dma.MapHostRange(frame.data(), 64, &b, &hb), STATUS_SUCCESS);
    ASSERT_EQ(dma.MapHostRange(big.data(), static_cast<uint32_t>(big.size()), &busBig, &hBig),
              STATUS_SUCCESS);
    EXPECT_NE(ha, 0u);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(hBig, 0u);
    {
        os::VerifierCapture capture;
        dma.UnmapHostRange(a, hb);  // b's handle with a's address
        EXPECT_TRUE(capture.Contains("handle of another mapping"));
        dma.UnmapHostRange(a, 0xFFFF'FFFFu);  // beyond every window
        EXPECT_EQ(capture.Messages().size(), 2u);
    }
    EXPECT_EQ(dma.LiveMappingCount(), 3u);
    std::vector<uint8_t> got(1500);
    ASSERT_TRUE(dma.Read(a, got));

    dma.UnmapHostRange(a, ha);
    dma.UnmapHostRange(busBig, hBig);
    EXPECT_EQ(dma.LiveMappingCount(), 1u);
    {
        os::VerifierCapture capture;
        std::vector<uint8_t> one(1);
        EXPECT_FALSE(dma.Read(a, one));
        dma.UnmapHostRange(a, ha);  // twice
        EXPECT_TRUE(capture.Contains("not a live mapping"));
    }
    ASSERT_TRUE(dma.Read(b, std::span<uint8_t>(got.data(), 64)));
    dma.UnmapHostRange(b, hb);
    EXPECT_EQ(dma.LiveMappingCount(), 0u);
}

// Device reads race frames being mapped and unmapped on another thread, as
// the completion path unmaps while the engine reads the next frames: a read
// either finds its frame whole or is refused, and no unmapped memory is read
// (the host buffer is poisoned once its unmap returns).
TEST(DmaSpace, UnmapWaitsForDeviceReadsInsideTheSlot) {
    os::DmaSpace dma;
    constexpr int kRounds = 2000;
    std::atomic<uint64_t> published{0};
    std::atomic<bool> done{false};
    std::thread device([&] {
        std::vector<uint8_t> got(512);
        os::VerifierCapture quiet;  // reads of a slot just unmapped are refused
        while (!done.load()) {
            const uint64_t bus = published.load();
            if (bus == 0) continue;
            if (dma.Read(bus, got)) {
                EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 512);
                EXPECT_NE(got[0], 0xEE);
            }
        }
    });
    std::vector<uint8_t> frame(512);
    for (int i = 0; i < kRounds; ++i) {
        std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(i % 200));
        uint64_t bus = 0;
        uint32_t handle = 0;
        ASSERT_EQ(dma.MapHostRange(frame.data(), 512, &bus, &handle), STATUS_SUCCESS);
        published.store(bus);
        dma.UnmapHostRange(bus, handle);
        std::fill(frame.begin(), frame.end(), uint8_t{0xEE});
    }
    done.store(true);
    device.join();
    EXPECT_EQ(dma.LiveMappingCount(), 0u);
}

// Maps claim their slots without a lock: mappers on several threads, with
// windows added under them, never get one slot twice, and each reads back
// through its bus address only what it mapped.
TEST(DmaSpace, MappersOnSeveralThreadsNeverShareASlot) {
    os::DmaSpace dma;
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    constexpr int kHeld = 80;  // per thread: four threads need a second window
    std::atomic<int> wrong{0};
    std::vector<std::thread> mappers;
    for (int t = 0; t < kThreads; ++t) {
        mappers.emplace_back([&, t] {
            std::vector<std::array<uint8_t, 64>> frames(kHeld);
            std::vector<std::pair<uint64_t, uint32_t>> held(kHeld);
            std::array<uint8_t, 64> got{};
            for (int i = 0; i < kRounds; ++i) {
                const int k = i % kHeld;
                if (i >= kHeld) {
                    if (!dma.Read(held[k].first, got) || got != frames[k]) ++wrong;
                    dma.UnmapHostRange(held[k].first, held[k].second);
                }
                frames[k].fill(static_cast<uint8_t>(t * 50 + i % 50));
                if (dma.MapHostRange(frames[k].data(), 64, &held[k].first, &held[k].second) !=
                    STATUS_SUCCESS) {
                    ++wrong;
                }
            }
            for (int k = 0; k < kHeld; ++k) dma.UnmapHostRange(held[k].first, held[k].second);
        });
    }
    for (auto& m : mappers) m.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(dma.LiveMappingCount(), 0u);
}

// A fake device that records what reaches it.
class Echo : public os::PciDevice {
public:
    void ConfigRead(uint32_t offset, std::span<uint8_t> out) override {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(offset + i);
    }
    void ConfigWrite(uint32_t offset, std::span<const uint8_t> in) override {
        lastConfigWrite = offset;
        lastConfigBytes = in.size();
    }
    uint32_t Bar0Length() const override { return 0x10000; }
    uint32_t Bar0Read32(uint32_t offset) override { return 0xC0DE0000 | offset; }
    void Bar0Write32(uint32_t offset, uint32_t value) override {
        lastWrite = offset;
        lastValue = value;
    }
    uint32_t lastConfigWrite = 0;
    size_t lastConfigBytes = 0;
    uint32_t lastWrite = 0;
    uint32_t lastValue = 0;
};

TEST(PciFunction, ConfigSpaceAndRegisterWindowReachTheDevice) {
    os::PciFunction function;
    EXPECT_EQ(function.ReadConfig32(0), 0xFFFFFFFFu);  // empty slot
    EXPECT_TRUE(function.Resources().empty());
    Echo echo;
    function.Attach(&echo);

    EXPECT_EQ(function.ReadConfig32(0x10), 0x13121110u);
    EXPECT_EQ(function.ReadConfig8(0x91), 0x91);
    function.WriteConfig8(0x90, 3);
    EXPECT_EQ(echo.lastConfigWrite, 0x90u);
    EXPECT_EQ(echo.lastConfigBytes, 1u);
    std::array<uint8_t, 64> header{};
    EXPECT_EQ(function.ReadConfig(0xFF0, header), 16u);  // end of the space
    function.SetConfigReadLimit(40);
    EXPECT_EQ(function.ReadConfig(0, header), 40u);  // injected short bus-data read

    const auto res = function.Resources();
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].type, os::PciResource::Type::Memory);
    EXPECT_EQ(res[0].length, 0x10000u);
    EXPECT_EQ(res[1].type, os::PciResource::Type::Interrupt);

    EXPECT_EQ(function.MapRegisterWindow(res[0].start + 0x1000, 0x1000), nullptr);
    EXPECT_EQ(function.MapRegisterWindow(res[0].start, 0x20000), nullptr);
    function.FailNextMap();
    EXPECT_EQ(function.MapRegisterWindow(res[0].start, res[0].length), nullptr);
    os::RegisterWindow* w = function.MapRegisterWindow(res[0].start, res[0].length);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Read32(0x208), 0xC0DE0208u);
    EXPECT_EQ(w->Read64(0x100), 0xC0DE0104'C0DE0100ULL);
    EXPECT_EQ(w->Read8(0x10A), 0xDE);  // byte 2 of 0xC0DE0108
    w->Write32(0x20C, 0xFFFFFFFF);
    EXPECT_EQ(echo.lastWrite, 0x20Cu);
    {
        os::VerifierCapture capture;
        EXPECT_EQ(w->Read32(0x10000), 0xFFFFFFFFu);
        w->Write32(0x202, 1);
        EXPECT_EQ(capture.Messages().size(), 2u);
        EXPECT_TRUE(capture.Contains("outside the 0x10000-byte register window"));
        EXPECT_TRUE(capture.Contains("unaligned"));
    }
    function.Detach();  // surprise removal: the slot answers all ones
    EXPECT_EQ(w->Read32(0x208), 0xFFFFFFFFu);
    function.UnmapRegisterWindow(w);
}

TEST(PciFunction, RaisesWithNothingConnectedAreRecordedThenDelivered) {
    os::PciFunction function;
    function.RaiseInterrupt({os::InterruptKind::Message, 3});
    function.RaiseInterrupt({os::InterruptKind::Line, 0});
    ASSERT_EQ(function.RecordedInterrupts().size(), 2u);

    std::vector<os::InterruptRaise> seen;
    function.ConnectInterrupt([&](const os::InterruptRaise& r) { seen.push_back(r); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, os::InterruptKind::Message);
    EXPECT_EQ(seen[0].message, 3u);
    EXPECT_EQ(seen[1].kind, os::InterruptKind::Line);
    EXPECT_TRUE(function.RecordedInterrupts().empty());

    function.RaiseInterrupt({os::InterruptKind::Message, 1});
    EXPECT_EQ(seen.size(), 3u);
    function.DisconnectInterrupt();
    function.RaiseInterrupt({os::InterruptKind::Line, 0});
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(function.RecordedInterrupts().size(), 1u);
    EXPECT_EQ(function.InterruptRaiseCount(), 4u);
}

// A raise that arrives while a handler connects is delivered after the
// raises recorded before, never ahead of them.
TEST(PciFunction, RaiseDuringConnectNeverOvertakesRecordedRaises) {
    for (int round = 0; round < 500; ++round) {
        os::PciFunction function;
        function.RaiseInterrupt({os::InterruptKind::Message, 1});
        std::atomic<bool> go{false};
        std::thread device([&] {
            while (!go.load()) {
            }
            function.RaiseInterrupt({os::InterruptKind::Message, 2});
        });
        std::mutex mutex;
        std::vector<uint32_t> seen;
        go = true;
        function.ConnectInterrupt([&](const os::InterruptRaise& r) {
            std::lock_guard lock(mutex);
            seen.push_back(r.message);
        });
        device.join();
        function.DisconnectInterrupt();
        ASSERT_EQ(seen, (std::vector<uint32_t>{1, 2})) << "round " << round;
    }
}

}  // namespace
