// Closing while the device is still busy on its own: the halt leaves the
// firmware running (one kept, one downloaded again at the next open), so a
// scan the firmware started goes on after the adapter is freed. Its dwell
// timer is the device's, not the driver's, and the adapter's free must not
// count it as a timer the driver left armed; a timer object the driver did
// leave armed must still be reported, by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/Common/zqcmd.h"
#include "os/kernel/timer.h"
#include "os/kernel/verifier.h"
#include "os/ndis/ndis.h"
#include "tests/support/opened_sim_fixture.h"
#include "tools/qvosim/settle.h"

namespace {

constexpr uint16_t kOlder = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

// The older chip's scan record: an active scan of two listed channels with a
// dwell far longer than any close takes.
std::vector<uint8_t> LongScanRecord() {
    std::vector<uint8_t> p(1188, 0);
    p[0] = 9;  // token
    p[2] = 1;  // active
    p[3] = 1;  // SSID type
    p[4] = 1;  // one SSID
    p[8] = 4;
    std::copy_n("home", 4, p.begin() + 12);
    for (size_t at : {152u, 154u, 156u}) {  // DFS, channel and minimum dwell: 60 s
        p[at] = 0x60;
        p[at + 1] = 0xEA;
    }
    p[158] = 4, p[159] = 2;  // two listed channels
    p[160] = 1, p[161] = 6, p[162] = 2, p[163] = 36;
    return p;
}

class CloseDuringDeviceScan : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    // Opens the chip and has its firmware start the long scan.
    AdapterContext* OpenAndStartScan() {
        AdapterContext* adapter = PlugAndOpen(GetParam());
        qvosim::SettleDriver(slot_->Dev(), adapter, std::chrono::seconds(5));
        std::vector<uint8_t> record = LongScanRecord();
        if (GetParam() == kKestrel) record.resize(1208);
        EXPECT_EQ(
            ZqCmdSendSetQueryRequest(adapter->Ports[0], 0x03, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                                     FW_CMD_OPTION_NO_WAIT, record.data(),
                                     static_cast<uint16_t>(record.size()), nullptr, nullptr, 0),
            STATUS_SUCCESS);
        EXPECT_TRUE(simtest::WaitFor([&] { return slot_->Fw().Scanning(); }));
        return adapter;
    }
};

void LeftArmedByTheDriver(void*, void*, void*, void*) {}

}  // namespace

TEST_P(CloseDuringDeviceScan, TheDevicesScanTimerIsNotTakenForOneTheDriverLeftArmed) {
    OpenAndStartScan();
    // The scan's first dwell is under way: the device's timer is armed.
    ASSERT_TRUE(simtest::WaitFor([] { return os::ArmedTimerCount() != 0; }));
    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    opened_ = false;
    {
        os::VerifierCapture capture;
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
        EXPECT_TRUE(capture.Messages().empty()) << capture.Messages().front();
    }
    // Kestrel keeps its firmware, which goes on scanning until the slot
    // goes; the close stops an older chip's firmware, and its scan with it.
    EXPECT_EQ(slot_->Fw().Scanning(), GetParam() == kKestrel);
}

TEST_P(CloseDuringDeviceScan, ATimerObjectTheDriverLeftArmedIsStillReportedByName) {
    OpenAndStartScan();
    // A timer object of the adapter's that no halt step cancels or frees.
    NDIS_TIMER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, 24};
    chars.AllocationTag = os::PoolTag("tLTA");
    chars.TimerFunction = LeftArmedByTheDriver;
    NDIS_HANDLE leftArmed = nullptr;
    ASSERT_EQ(NdisAllocateTimerObject(host_.MiniportAdapterHandle(), &chars, &leftArmed),
              STATUS_SUCCESS);
    NdisSetTimerObject(leftArmed, -3600LL * 1000 * os::Clock::kTicksPerMs, 0, nullptr);
    EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
    opened_ = false;
    std::vector<std::string> messages;
    {
        os::VerifierCapture capture;
        EXPECT_FALSE(host_.FreeAdapter());
        allocated_ = false;
        messages = capture.Messages();
    }
    NdisCancelTimerObject(leftArmed);
    NdisFreeTimerObject(leftArmed);
    const auto armed = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("timers still armed") != std::string::npos;
    });
    ASSERT_NE(armed, messages.end());
    // Only the driver's timer, by the tag of its record (every build can
    // print that) and by its function (or address where the process has no
    // name for it); the device's scan timer is not listed.
    EXPECT_NE(armed->find("adapter free: 1 timers still armed"), std::string::npos) << *armed;
    EXPECT_NE(armed->find("tag tLTA"), std::string::npos) << *armed;
    char address[32];
    std::snprintf(address, sizeof(address), "%p", reinterpret_cast<void*>(&LeftArmedByTheDriver));
    EXPECT_TRUE(armed->find("LeftArmedByTheDriver") != std::string::npos ||
                armed->find(address) != std::string::npos)
        << *armed;
}

INSTANTIATE_TEST_SUITE_P(, CloseDuringDeviceScan, ::testing::Values(kOlder, kKestrel),
                         [](const auto& info) {
                             return info.param == kOlder ? std::string("Older")
                                                         : std::string("Kestrel");
                         });
