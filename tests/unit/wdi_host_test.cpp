// The OS-side WDI host as tests use it: indications recorded in order and
// handed to the waiter of their kind.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "os/kernel/clock.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"

namespace {

void Indicate(os::wdi::WdiHost& host, NDIS_STATUS code) {
    uint8_t buffer[os::wdi::kWdiMessageHeaderSize] = {};
    os::wdi::WriteMessageHeader(buffer, os::wdi::WdiMessageHeader{});
    NDIS_STATUS_INDICATION indication;
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.StatusCode = code;
    indication.StatusBuffer = buffer;
    indication.StatusBufferSize = sizeof(buffer);
    NdisMIndicateStatusEx(host.MiniportAdapterHandle(), &indication);
}

TEST(WdiHost, EachWaiterGetsItsOwnKindWhenSeveralWait) {
    // Two threads wait for different kinds; one arrival must never use up the
    // other's wake-up, in whichever order they come.
    constexpr NDIS_STATUS kScan = NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
    constexpr NDIS_STATUS kAssoc = NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT;
    os::wdi::WdiHost host;
    for (int round = 0; round < 20; ++round) {
        std::optional<os::wdi::RecordedIndication> scan, assoc;
        std::thread a([&] { scan = host.WaitForIndication(kScan, 10'000); });
        std::thread b([&] { assoc = host.WaitForIndication(kAssoc, 10'000); });
        while (host.IndicationWaiterCount() < 2) std::this_thread::yield();
        Indicate(host, round % 2 == 0 ? kScan : kAssoc);
        Indicate(host, round % 2 == 0 ? kAssoc : kScan);
        a.join();
        b.join();
        ASSERT_TRUE(scan.has_value()) << "round " << round;
        ASSERT_TRUE(assoc.has_value()) << "round " << round;
        EXPECT_EQ(scan->Code, kScan);
        EXPECT_EQ(assoc->Code, kAssoc);
    }
    // Nothing left to take: a zero wait only looks, a timed one ends with time.
    EXPECT_FALSE(host.WaitForIndication(kScan).has_value());
    std::optional<os::wdi::RecordedIndication> late = os::wdi::RecordedIndication{};
    std::thread c([&] { late = host.WaitForIndication(kScan, 100); });
    while (host.IndicationWaiterCount() < 1) std::this_thread::yield();
    os::Clock::AdvanceMs(100);
    c.join();
    EXPECT_FALSE(late.has_value());
}

}  // namespace
