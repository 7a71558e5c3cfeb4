// Being found: the OS puts its Wi-Fi Direct device port into the listen
// state with its advertisement; a simulated device searching on the listen
// channel sends P2P probe requests and gets the driver's P2P probe response
// there (read back by tshark's wifi_p2p dissector); requests of an
// 802.11b-only sender or without a P2P element get none. Then the port's
// life around a discovery: a reset in the middle of one completes it once,
// and the OS's station scan is held while a Wi-Fi Direct exchange runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "os/kernel/clock.h"
#include "os/wdi/oids.h"
#include "tests/support/p2p_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::kDevicePort;
using simtest::PeerAddress;

class P2pListenE2e : public simtest::P2pWorld<uint16_t> {
  protected:
    WdiMessageHeader PortHeader(uint32_t transactionId) const {
        WdiMessageHeader h{};
        h.PortId = kDevicePort;
        h.TransactionId = transactionId;
        return h;
    }
    os::wdi::OidOptions PortOptions() const {
        os::wdi::OidOptions o;
        o.PortNumber = kDevicePort;
        return o;
    }
    void Advertise(const std::string& name) {
        os::wdi::WdiAdvertisementParameters a{};
        a.Presence = os::wdi::WDI_ADVERTISE_DEVICE_INFO | os::wdi::WDI_ADVERTISE_DEVICE_CAPABILITY |
                     os::wdi::WDI_ADVERTISE_DEVICE_NAME;
        std::copy_n(device_->MacAddress, 6, a.DeviceInfo.DeviceAddress);
        a.DeviceInfo.ConfigMethods = 0x0188;
        a.DeviceInfo.PrimaryDeviceType = {1, {0x00, 0x50, 0xF2, 0x04}, 1};
        a.DeviceCapability = {0x25, 0x2};
        std::vector<uint8_t> bytes(name.begin(), name.end());
        a.DeviceName = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ADVERTISEMENT_INFORMATION, PortHeader(0x30),
                                    os::wdi::kWdiMsgSetAdvertisementInfo, &a, PortOptions())
                      .Status,
                  STATUS_SUCCESS);
    }
    void Listen() {
        os::wdi::WdiP2pListenStateParameters p{os::wdi::WDI_P2P_LISTEN_STATE_DISCOVERABLE};
        ASSERT_EQ(host_.SendMessage(OID_WDI_SET_P2P_LISTEN_STATE, PortHeader(0x31),
                                    os::wdi::kWdiMsgSetP2pListenState, &p, PortOptions())
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        AdvanceUntil([] { return false; }, 50);
    }
    sim::P2pDeviceDescription Searcher(uint8_t n) const {
        sim::P2pDeviceDescription d;
        d.deviceAddress = PeerAddress(n);
        d.name = "phone";
        d.channel = sim::MakeChannel(sim::AirBand::Band2G4, device_->ListenChannel);
        return d;
    }
};

TEST_P(P2pListenE2e, ProbeRequestAnsweredOnTheListenChannelAndNotFor11bOrNonP2p) {
    Advertise("qvo-laptop");
    Listen();
    ASSERT_NE(device_->ListenChannel, 0);
    sim::P2pDevice& phone = AddPeer(Searcher(9), sim::P2pDevice::Role::Search);
    air_.ClearCapture();

    struct Case {
        const char* name;
        bool only11b;
        bool p2p;
        bool answered;
    };
    const Case cases[] = {{"P2P request", false, true, true},
                          {"802.11b-only sender", true, true, false},
                          {"no P2P element", false, false, false}};
    size_t heard = 0;
    for (const Case& c : cases) {
        phone.SendProbeRequest("DIRECT-", c.only11b, c.p2p);
        AdvanceUntil([&] { return phone.ProbeResponsesHeard().size() > heard; }, 200);
        const size_t now = phone.ProbeResponsesHeard().size();
        EXPECT_EQ(now > heard, c.answered) << c.name;
        heard = now;
    }
    const auto responses = phone.ProbeResponsesHeard();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].channel.number, device_->ListenChannel);
    EXPECT_TRUE(std::equal(device_->MacAddress, device_->MacAddress + 6,
                           responses[0].mpdu.begin() + 10));

    const auto lines = tsharkcheck::Fields(
        air_, "p2p-listen",
        {"wlan.fc.type_subtype", "wifi_p2p.dev_info.p2p_dev_addr",
         "wifi_p2p.p2p_capability.device_capability", "wifi_p2p.dev_info.dev_name"});
    if (lines.has_value()) {
        char address[18];
        std::snprintf(address, sizeof address, "%02x:%02x:%02x:%02x:%02x:%02x",
                      device_->MacAddress[0], device_->MacAddress[1], device_->MacAddress[2],
                      device_->MacAddress[3], device_->MacAddress[4], device_->MacAddress[5]);
        size_t seen = 0;
        for (const std::string& line : *lines) {
            const auto f = tsharkcheck::Split(line);
            ASSERT_EQ(f.size(), 5u) << line;
            EXPECT_EQ(f[4], "") << "malformed: " << line;
            if (f[0] != "0x0005") continue;
            ++seen;
            EXPECT_EQ(f[1], address) << line;
            EXPECT_EQ(f[2], "0x25") << line;
            EXPECT_EQ(f[3], "qvo-laptop") << line;
        }
        EXPECT_EQ(seen, 1u);
    }
}

TEST_P(P2pListenE2e, ResetInTheMiddleOfADiscoveryCompletesItOnce) {
    for (uint8_t n = 1; n <= 3; ++n) {
        sim::P2pDeviceDescription d;
        d.deviceAddress = PeerAddress(n);
        d.name = "peer";
        d.channel = sim::MakeChannel(sim::AirBand::Band2G4, n == 1 ? 1 : n == 2 ? 6 : 11);
        AddPeer(d, sim::P2pDevice::Role::Listen);
    }
    Discover d;
    ASSERT_EQ(SendDiscover(d, 0x70).Status, STATUS_SUCCESS);
    AdvanceUntil([] { return false; }, 60);
    ASSERT_EQ(Completions(), 0u) << "the search ended before the reset";

    os::wdi::WdiDot11ResetParameters reset{};
    reset.ResetType = 0;
    ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DOT11_RESET, PortHeader(0x71),
                                os::wdi::kWdiMsgTaskDot11Reset, &reset, PortOptions())
                  .Status,
              STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_TRUE(AdvanceUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE) != 0;
    }, 2'000));
    // The search's own end (scan-done or time-out) comes later: still one.
    AdvanceUntil([] { return false; }, 4'000, 5);
    EXPECT_EQ(Completions(), 1u);
    EXPECT_EQ(device_->P2pDiscoveryState, 2u) << "the device port is idle again";
    EXPECT_EQ(adapter_->P2pContext->DiscoverPending.load(), 0);
}

// The OS's station scan while the Wi-Fi Direct device is in an exchange
// (group formation) is answered at once without a search; once the
// exchange is over it scans again.
TEST_P(P2pListenE2e, StationScanHeldWhileAnExchangeRuns) {
    device_->P2pTaskState = 43;  // formation
    EXPECT_FALSE(P2PIsScanAllowed(adapter_, port_));
    device_->P2pTaskState = P2PMS_STATE_IDLE;
    EXPECT_TRUE(P2PIsScanAllowed(adapter_, port_));
    device_->P2pDiscoveryState = P2P_DISABLE;
    device_->P2pTaskState = 43;
    EXPECT_TRUE(P2PIsScanAllowed(adapter_, port_)) << "a disabled device holds nothing";
    device_->P2pTaskState = P2PMS_STATE_IDLE;
    device_->P2pDiscoveryState = 2;

    device_->P2pTaskState = 43;
    const size_t scanCommandsBefore = slot_->Fw().Scans().size();
    os::wdi::WdiScanParameters scan{};
    scan.ScanMode.ScanType = 1;
    scan.DwellTime = {20, 110, 2000};
    WdiMessageHeader h{};
    h.TransactionId = 0x80;
    host_.ClearIndications();
    ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_SCAN, h, os::wdi::kWdiMsgTaskScan, &scan).Status,
              STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_TRUE(AdvanceUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) != 0;
    }, 200));
    EXPECT_EQ(slot_->Fw().Scans().size(), scanCommandsBefore) << "no search while held";
    device_->P2pTaskState = P2PMS_STATE_IDLE;
}

// Two devices that both discover find each other: a simulated device that
// listens on 6 and then searches 1, 6 and 11, over and over, and the OS's
// discovery on the adapter, whose search runs in parts with listen phases
// on its listen channel between them. The adapter answers probe requests
// only while it listens: none of its probe responses falls inside one of
// the firmware's search parts, and each is on its listen channel.
TEST_P(P2pListenE2e, DiscoveringDevicesFindEachOtherAndAnswersComeOnlyFromListenPhases) {
    sim::P2pDeviceDescription d = Searcher(7);
    d.channel = sim::MakeChannel(sim::AirBand::Band2G4, 6);
    sim::P2pDevice& phone = AddPeer(d, sim::P2pDevice::Role::Discover);
    ASSERT_NE(device_->ListenChannel, 0);
    sim::Mac own{};
    std::copy_n(device_->MacAddress, 6, own.begin());
    slot_->Fw().ClearScans();
    air_.ClearCapture();

    bool adapterFound = false;
    bool phoneFound = false;
    for (uint32_t round = 0; round < 3 && !(adapterFound && phoneFound); ++round) {
        host_.ClearIndications();
        Discover discover;
        ASSERT_TRUE(RunDiscovery(discover, 0x90 + round, nullptr)) << "round " << round;
        for (const auto& e : Reported()) adapterFound |= e.bssid == phone.Transmitter();
        for (const auto& f : phone.ProbeResponsesHeard()) {
            phoneFound |= std::equal(own.begin(), own.end(), f.mpdu.begin() + 10);
        }
    }
    EXPECT_TRUE(adapterFound) << "the adapter's search never heard the device";
    EXPECT_TRUE(phoneFound) << "the device's search never heard the adapter";
    EXPECT_EQ(device_->P2pDiscoveryState, P2P_IDLE);

    const auto scans = slot_->Fw().Scans();
    ASSERT_GT(scans.size(), 1u) << "the search runs in parts";
    size_t answers = 0;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (!m.has_value() || m->subtype != sim::kSubtypeProbeRsp || m->a2 != own) continue;
        ++answers;
        EXPECT_EQ(f.channel.number, device_->ListenChannel);
        const int64_t at = static_cast<int64_t>(f.timeUs) * 10 + os::Clock::kVirtualEpoch;
        for (const auto& s : scans) {
            const bool inside = at >= s.startedAt && (s.endedAt == 0 || at <= s.endedAt);
            EXPECT_FALSE(inside) << "answer at " << f.timeUs << " us inside a search part";
        }
    }
    EXPECT_GT(answers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, P2pListenE2e, ::testing::Values(0x3A42, 0x3A45),
                         [](const auto& info) { return info.param == 0x3A45 ? "Kestrel" : "Heron"; });

}  // namespace
