// Wi-Fi Direct discovery end to end: the OS's discovery task over the WDI
// host on a device port, the search on the social channels through the
// simulated firmware's scan, simulated Wi-Fi Direct devices that listen
// and answer (one with its P2P attributes split over two elements), a group
// owner that beacons, a device of a type the OS did not ask for and a
// legacy "DIRECT-" access point. The OS hears of each match while the
// search runs, once more at the end, and gets one completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "driver/Common/p2p/p2p_disco.h"
#include "driver/Common/p2p/p2p_table.h"
#include "sim/air/access_point.h"
#include "tests/support/p2p_world.h"

namespace {

using simtest::OsP2pEntry;
using simtest::PeerAddress;

constexpr sim::DeviceType kDisplay{0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
constexpr sim::DeviceType kComputer{0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
constexpr sim::DeviceType kPrinter{0x00, 0x03, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
// The OS asks for displays of any vendor and sub-category.
constexpr sim::DeviceType kAnyDisplay{0x00, 0x07, 0, 0, 0, 0, 0, 0};

sim::P2pDeviceDescription Peer(uint8_t n, const char* name, sim::DeviceType type, uint8_t channel) {
    sim::P2pDeviceDescription d;
    d.deviceAddress = PeerAddress(n);
    d.name = name;
    d.primaryType = type;
    d.channel = sim::MakeChannel(sim::AirBand::Band2G4, channel);
    return d;
}

bool HasBytes(const std::vector<uint8_t>& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class P2pDiscoveryE2e : public simtest::P2pWorld<uint16_t> {};

TEST_P(P2pDiscoveryE2e, FilteredDevicesReportedWhileSearchingThenOneCompletion_DepartureEndKeepsFilter) {
    // A display listening on 1 whose attributes come in two P2P elements,
    // a computer on 6 that is also a display (secondary type), a display
    // that owns a group on 11, a printer on 6 (outside the filter) and a
    // legacy network calling itself "DIRECT-" on 1.
    auto split = Peer(1, "living-room-tv", kDisplay, 1);
    split.splitP2pElement = true;
    sim::P2pDevice& tv = AddPeer(split, sim::P2pDevice::Role::Listen);
    auto laptop = Peer(2, "laptop", kComputer, 6);
    laptop.secondaryTypes = {kDisplay};
    sim::P2pDevice& pc = AddPeer(laptop, sim::P2pDevice::Role::Listen);
    auto owner = Peer(3, "projector", kDisplay, 11);
    owner.groupCapability = 0x01;
    owner.groupSsid = "DIRECT-pj-projector";
    sim::P2pDevice& go = AddPeer(owner, sim::P2pDevice::Role::GroupOwner);
    sim::P2pDevice& printer = AddPeer(Peer(4, "printer", kPrinter, 6), sim::P2pDevice::Role::Listen);
    sim::BssDescription legacy;
    legacy.bssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    legacy.ssid = "DIRECT-legacy-ap";
    legacy.channel = sim::MakeChannel(sim::AirBand::Band2G4, 1);
    sim::AccessPoint legacyAp(air_, legacy);
    legacyAp.Start();

    Discover d;
    d.ies = sim::WscRequestedTypeElement(kAnyDisplay);
    size_t before = 0;
    ASSERT_TRUE(RunDiscovery(d, 0x60, &before)) << "no completion";
    AdvanceUntil([] { return false; }, 300);
    EXPECT_EQ(Completions(), 1u);

    const std::vector<OsP2pEntry> reported = Reported();
    std::set<sim::Mac> during, all;
    for (size_t i = 0; i < reported.size(); ++i) {
        all.insert(reported[i].bssid);
        if (i < before) during.insert(reported[i].bssid);
    }
    EXPECT_LT(reported.back().sequence, CompletionSequence()) << "the end reports, then completes";
    const std::set<sim::Mac> wanted = {tv.Transmitter(), pc.Transmitter(), go.Transmitter()};
    EXPECT_EQ(all, wanted);
    EXPECT_EQ(during, wanted) << "each match is reported while the search runs";
    EXPECT_EQ(all.count(printer.Transmitter()), 0u);
    EXPECT_EQ(all.count(legacy.bssid), 0u);

    // The split element was read whole: the device's name (in the second
    // element) is known, and both elements reached the OS.
    for (const OsP2pEntry& e : reported) {
        if (e.bssid != tv.Transmitter()) continue;
        EXPECT_TRUE(e.probe);
        EXPECT_TRUE(HasBytes(e.elements, "living-room-tv"));
        EXPECT_EQ(e.channel, 1u);
    }
    const P2pContext* ctx = adapter_->P2pContext;
    for (const sim::P2pDevice* peer : {&tv, &pc, &go}) {
        const uint8_t i = P2pDiscoTabSearch(adapter_, peer->Description().deviceAddress.data(),
                                            nullptr, nullptr);
        ASSERT_LT(i, P2P_DISCO_TAB_SIZE) << peer->Description().name;
        EXPECT_EQ(ctx->DiscoTab[i].Valid, 1);
    }
    const uint8_t t = P2pDiscoTabSearch(adapter_, tv.Description().deviceAddress.data(), nullptr,
                                        nullptr);
    ASSERT_LT(t, P2P_DISCO_TAB_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx->DiscoTab[t].DeviceName),
                          ctx->DiscoTab[t].DeviceNameLength),
              "living-room-tv");
    EXPECT_EQ(device_->DiscoverFilterFlags, 0) << "the filter ends with the task";
}

// A hundred devices listening on the three social channels: each one
// reaches the OS while the search runs, none twice before the end; the
// table then ages: entries not heard for 250 ticks (25 s) leave it, the
// others stay.
TEST_P(P2pDiscoveryE2e, HundredDevicesEachReportedOnceThenAgedOut) {
    constexpr uint8_t kDevices = 100;
    const uint8_t social[3] = {1, 6, 11};
    for (uint8_t n = 1; n <= kDevices; ++n) {
        AddPeer(Peer(n, "crowd", kComputer, social[n % 3]), sim::P2pDevice::Role::Listen);
    }
    Discover d;
    size_t before = 0;
    ASSERT_TRUE(RunDiscovery(d, 0x61, &before)) << "no completion";
    std::map<sim::Mac, int> during;
    std::set<sim::Mac> all;
    const std::vector<OsP2pEntry> reported = Reported();
    for (size_t i = 0; i < reported.size(); ++i) {
        all.insert(reported[i].bssid);
        if (i < before) during[reported[i].bssid]++;
    }
    EXPECT_EQ(all.size(), kDevices);
    EXPECT_EQ(during.size(), kDevices) << "each device while the search runs";
    for (const auto& [address, count] : during) EXPECT_EQ(count, 1) << "reported twice";

    // Silence: the devices leave the air; the table keeps them for 25 s.
    peers_.clear();
    auto valid = [&] {
        // The Wi-Fi Direct thread ages the table under its lock.
        size_t n = 0;
        if (!P2pDiscoLock(adapter_)) return n;
        for (const P2pDiscoEntry& e : adapter_->P2pContext->DiscoTab) n += e.Valid != 0 ? 1 : 0;
        P2pDiscoUnlock(adapter_);
        return n;
    };
    AdvanceUntil([] { return false; }, 20'000, 50);
    EXPECT_EQ(valid(), kDevices);
    EXPECT_TRUE(AdvanceUntil([&] { return valid() == 0; }, 7'000, 50)) << valid() << " left";
}

INSTANTIATE_TEST_SUITE_P(Chips, P2pDiscoveryE2e, ::testing::Values(0x3A42, 0x3A45),
                         [](const auto& info) { return info.param == 0x3A45 ? "Kestrel" : "Heron"; });

}  // namespace
