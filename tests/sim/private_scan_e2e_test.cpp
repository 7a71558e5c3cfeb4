// The scan-table queries of the antenna test tools through qvoctl against a
// running adapter and a simulated access point: the network is found with
// its channel and its signal samples inside the query's time budget, a
// network that is not there fails within the same budget, and an OS scan
// the query stops still completes to the OS, as aborted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "os/kernel/clock.h"
#include "os/kernel/io.h"
#include "os/wdi/tlv.h"
#include "tests/support/chip_name.h"
#include "tests/support/station_air_world.h"
#include "tests/support/tool_check.h"
#include "tools/qvoctl/qvoctl.h"

namespace {

using namespace simtest;

constexpr uint32_t kScanSsidAntenna = 0xFFFCF016;
constexpr uint32_t kScanTableAntenna = 0xFFFCF023;
constexpr int8_t kApSignal = -61;
constexpr uint32_t kAborted = 0xC001000C;
// One scan's budget (all its attempts): 100 steps of 100 ms, plus what
// stopping a running scan may take.
constexpr int64_t kBudget100ns = 11LL * 10'000'000;
const sim::Mac kApBssid{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class PrivateScanQuery : public StationAirWorld<uint16_t> {
  protected:
    void SetUp() override {
        StationAirWorld<uint16_t>::SetUp();
        if (HasFatalFailure()) return;
        ap_ = std::make_unique<sim::AccessPoint>(air_, Bss(kApBssid, "lab", sim::ApSecurity::Open));
        ap_->Start();
        air_.SetSignal(ap_.get(), &slot_->Dev(), kApSignal);
        ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool_),
                  STATUS_SUCCESS);
    }
    void BeforeClose() override {
        tool_.reset();
        StationAirWorld<uint16_t>::BeforeClose();
    }
    // The record of a query for the SSID.
    static std::vector<uint8_t> Record(const std::string& ssid) {
        std::vector<uint8_t> r(SCAN_QUERY_RECORD_LENGTH, 0);
        std::memcpy(r.data() + 4, ssid.data(), ssid.size());
        return r;
    }
    os::io::Result Send(uint32_t code, std::vector<uint8_t>& buffer) {
        std::vector<uint8_t> in(4);
        std::memcpy(in.data(), &code, 4);
        return tool_->Control(IOCTL_QVO_PRIVATE, in, buffer);
    }
    void ExpectQueryEnded() {
        EXPECT_EQ(adapter_->ScanTableQuery.load(), 0);
        EXPECT_EQ(std::atomic_ref<uint8_t>(adapter_->PrivateScanActive).load(), 0);
        EXPECT_NE(port_->SyncMachine.CurrState.load(), SyncStateScan);
    }

    std::unique_ptr<os::io::Handle> tool_;
};

// Acceptance: the tool's query finds the AP, names its BSSID and channel,
// and returns ten samples of the signal the air gives it, each scan inside
// its time budget; the BSSID form takes the sample count it is given, and a count
// of 0 means ten and is written back.
TEST_P(PrivateScanQuery, FindsTheAccessPointWithItsSignalSamples) {
    const int64_t start = os::Clock::SystemTime();
    const std::string line = qvoctl::Run({"scan-query", "lab", "0"});
    // A full scan, then nine scans of the one channel, each in its budget.
    EXPECT_LE(os::Clock::SystemTime() - start, 10 * kBudget100ns);
    std::string expected = "bssid 02:11:22:33:44:55, channel 36, signal";
    EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
    ExpectQueryEnded();

    std::vector<uint8_t> record = Record("lab");
    std::memcpy(record.data() + 36, kApBssid.data(), 6);
    record[64] = 3;
    ASSERT_EQ(Send(kScanTableAntenna, record).Status, STATUS_SUCCESS);
    EXPECT_EQ(record[42], 36);
    EXPECT_EQ(std::memcmp(record.data() + 36, kApBssid.data(), 6), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<int8_t>(record[43 + i]), kApSignal) << i;
    for (int i = 3; i < 10; ++i) EXPECT_EQ(record[43 + i], 0) << i;

    record = Record("lab");
    record[64] = 11;
    ASSERT_EQ(Send(kScanTableAntenna, record).Status, STATUS_SUCCESS);
    EXPECT_EQ(record[64], 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<int8_t>(record[43 + i]), kApSignal) << i;
    ExpectQueryEnded();
}

// A network that is not on the air fails after its four attempts, within
// the budget; a BSSID that is not the network's fails the same way; the
// record's rules hold (length, operation).
TEST_P(PrivateScanQuery, MissingNetworkFailsWithinTheBudget) {
    std::vector<uint8_t> record = Record("elsewhere");
    const int64_t start = os::Clock::SystemTime();
    EXPECT_EQ(Send(kScanSsidAntenna, record).Status, STATUS_UNSUCCESSFUL);
    EXPECT_LE(os::Clock::SystemTime() - start, kBudget100ns);
    ExpectQueryEnded();

    record = Record("lab");
    const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    std::memcpy(record.data() + 36, other, 6);
    EXPECT_EQ(Send(kScanTableAntenna, record).Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(std::memcmp(record.data() + 36, other, 6), 0);  // nothing copied back

    record = Record("lab");
    record[0] = 1;
    EXPECT_EQ(Send(kScanSsidAntenna, record).Status, STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> shorter(SCAN_QUERY_RECORD_LENGTH - 1, 0);
    const os::io::Result r = Send(kScanTableAntenna, shorter);
    EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.Information, SCAN_QUERY_RECORD_LENGTH);
}

// Acceptance: the OS's scan is running when the tool's query arrives; the
// query stops it and the OS still gets its completion, once, as aborted.
TEST_P(PrivateScanQuery, OsScanStoppedByTheToolCompletesAsAborted) {
    // One OS scan, one firmware scan: the two-part first scan after start
    // would post its second part on its own.
    adapter_->Registry.RebootScanEnhancement = 0;
    os::wdi::WdiScanParameters scan{};
    scan.ScanMode = {1, 1};
    scan.DwellTime = {100, 100, 0};
    WdiMessageHeader h{};
    h.TransactionId = 0x61;
    host_.ClearIndications();
    ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_SCAN, h, os::wdi::kWdiMsgTaskScan, &scan).Status,
              STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().Scanning(); }, 1000));
    std::vector<uint8_t> record = Record("lab");
    ASSERT_EQ(Send(kScanSsidAntenna, record).Status, STATUS_SUCCESS);
    EXPECT_EQ(record[42], 36);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, kAborted);
    EXPECT_EQ(done->Header.TransactionId, 0x61u);
    AdvanceUntil([] { return false; }, 5'000);  // the firmware's late end adds nothing
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
    ExpectQueryEnded();
}

// Monitor mode through the tool, with the AP beaconing on the channel.
class PrivateSniffer : public PrivateScanQuery {};

bool ToolInstalled(const std::string& tool) {
    return toolrun::Run("command -v " + tool).status == 0;
}

// Acceptance: sniffer start puts the radio in monitor mode on the channel,
// the AP's beacons are counted and written to the capture, and the stop
// writes the capture to NAME.pcap in the tool's capture directory, where
// capinfos reads it as radiotap and tshark dissects every frame without a
// malformed one; the stop gives the radio back to the station port, whose
// scans find the AP again. A capture name that would leave the directory
// is refused before anything is sent.
TEST_P(PrivateSniffer, CaptureOpensInTheToolsAndStopRestoresTheMode) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("qvo_private_sniffer_" + std::to_string(::getpid()));
    qvoctl::SetCaptureDirectory(dir);
    EXPECT_EQ(qvoctl::Run({"sniffer-stop", "../escape"}).substr(0, 6), "error:");
    EXPECT_EQ(qvoctl::Run({"sniffer-stop", "a/b"}).substr(0, 6), "error:");

    ASSERT_EQ(qvoctl::Run({"sniffer-start", "1", "36", "0"}), "success (0x00000000)");
    EXPECT_EQ(adapter_->SnifferModeOn.load(), 1);
    EXPECT_TRUE(slot_->Dev().Radio().Options().monitor);
    ASSERT_TRUE(AdvanceUntil([&] { return adapter_->SnifferMgmtCount.load() >= 4; }, 3'000));
    const std::string status = qvoctl::Run({"sniffer-status"});
    EXPECT_EQ(status.substr(0, 13), "sniffer data ") << status;

    const std::string stopped = qvoctl::Run({"sniffer-stop", "lab-capture"});
    const std::filesystem::path file = dir / "lab-capture.pcap";
    EXPECT_NE(stopped.find("capture " + file.string()), std::string::npos) << stopped;
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(adapter_->SnifferModeOn.load(), 0);
    EXPECT_EQ(adapter_->MonitorMode, 0);
    EXPECT_FALSE(slot_->Dev().Radio().Options().monitor);

    if (ToolInstalled("capinfos") && ToolInstalled("tshark")) {
        const std::string info = toolrun::Output("capinfos -E -c '" + file.string() + "'");
        EXPECT_NE(info.find("radiotap"), std::string::npos) << info;
        const std::string frames = toolrun::Output(
            "tshark -n -r '" + file.string() + "' -T fields -e wlan.bssid -e _ws.malformed");
        size_t beacons = 0;
        std::istringstream lines(frames);
        for (std::string l; std::getline(lines, l);) {
            EXPECT_EQ(l.find('\t') == std::string::npos ? "" : l.substr(l.find('\t') + 1), "")
                << l;
            if (l.starts_with("02:11:22:33:44:55")) ++beacons;
        }
        EXPECT_GE(beacons, 4u) << frames;
    }
    std::filesystem::remove_all(dir);

    // The station's own mode again: its scan finds the AP.
    const std::string line = qvoctl::Run({"scan-query", "lab", "0"});
    EXPECT_EQ(line.substr(0, 17), "bssid 02:11:22:33") << line;
}

INSTANTIATE_TEST_SUITE_P(Chips, PrivateSniffer, ::testing::Values(uint16_t{0x3A42}, uint16_t{0x3A45}),
                         [](const auto& info) { return ChipIdName(info.param); });

INSTANTIATE_TEST_SUITE_P(Chips, PrivateScanQuery, ::testing::Values(uint16_t{0x3A42}, uint16_t{0x3A45}),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
