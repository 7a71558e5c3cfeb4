// Wi-Fi Direct discovery under a flood of distinct devices, more than the
// discovery table holds: what the OS is told stays bounded by the table,
// and once the flood stops and its devices age out a real device is found.
#include <gtest/gtest.h>

#include <set>

#include "driver/Common/p2p/p2p_disco.h"
#include "driver/Common/p2p/p2p_table.h"
#include "tests/support/p2p_world.h"

namespace {

using simtest::OsP2pEntry;
using simtest::PeerAddress;

class P2pDiscoveryFloodE2e : public simtest::P2pWorld<uint16_t> {
  protected:
    sim::P2pDeviceDescription Device(uint8_t n, const char* name, uint8_t channel) {
        sim::P2pDeviceDescription d;
        d.deviceAddress = PeerAddress(n);
        d.name = name;
        d.primaryType = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
        d.channel = sim::MakeChannel(sim::AirBand::Band2G4, channel);
        return d;
    }
};

INSTANTIATE_TEST_SUITE_P(Chips, P2pDiscoveryFloodE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(P2pDiscoveryFloodE2e, FloodBeyondTheTableStaysBoundedAndARealDeviceIsFoundAfter) {
    constexpr int kFlood = 160;
    const uint8_t social[3] = {1, 6, 11};
    for (int n = 1; n <= kFlood; ++n) {
        AddPeer(Device(static_cast<uint8_t>(n), "flood", social[n % 3]),
                sim::P2pDevice::Role::Listen);
    }
    Discover d;
    ASSERT_TRUE(RunDiscovery(d, 0x71, nullptr)) << "no completion";
    std::set<sim::Mac> flooded;
    const std::vector<OsP2pEntry> first = Reported();
    for (const OsP2pEntry& e : first) flooded.insert(e.bssid);
    EXPECT_LE(flooded.size(), P2P_DISCO_TAB_SIZE);
    // Each device at most while searching and once at the end.
    EXPECT_LE(first.size(), 2 * P2P_DISCO_TAB_SIZE);

    // The flood stops; its devices age out of the table.
    peers_.clear();
    AdvanceUntil([] { return false; }, 27'000, 50);
    const sim::P2pDevice& real = AddPeer(Device(200, "real-device", 6), sim::P2pDevice::Role::Listen);
    host_.ClearIndications();
    ASSERT_TRUE(RunDiscovery(d, 0x72, nullptr)) << "no completion";
    std::set<sim::Mac> second;
    for (const OsP2pEntry& e : Reported()) second.insert(e.bssid);
    EXPECT_EQ(second, std::set<sim::Mac>{real.Transmitter()});
}

}  // namespace
