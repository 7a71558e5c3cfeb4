// A Wi-Fi Direct group owner over the WDI host and the simulated air: start
// AP asks for the channel, loads the BSS and the beacon at the grant and
// completes; the beacon on the air carries RSN, HT/VHT,
// WMM and the P2P element, read clean by tshark; a start
// without a channel lands on a channel the country has, and a radar channel
// the OS names is not taken; a Wi-Fi Direct client joins through the OS's
// association-response task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/p2p/p2p_go_assoc.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "os/wdi/oids.h"
#include "sim/air/station.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::SoftApWorld;

// A flag field as tshark prints it set.
bool Set(const std::string& v) { return !v.empty() && v != "0" && v != "False" && v != "false"; }

class P2pGoStart : public SoftApWorld<uint16_t> {
  protected:
    os::wdi::ApStartSettings Wpa2(std::optional<uint8_t> channel, std::optional<uint32_t> band) {
        os::wdi::ApStartSettings s;
        s.ssid = "DIRECT-qv-group";
        s.channel = channel;
        s.band = band;
        s.auth = os::wdi::WDI_AUTH_RSNA_PSK;
        s.unicastCipher = s.multicastCipher = os::wdi::WDI_CIPHER_CCMP;
        return s;
    }
};

TEST_P(P2pGoStart, BeaconCarriesRsnHtVhtWmmAndP2pElement) {
    air_.ClearCapture();
    ASSERT_EQ(StartAp(Wpa2(36, 2)), STATUS_SUCCESS);
    EXPECT_EQ(go_->Channel, 36);
    EXPECT_EQ(go_->PortSubState, 3u);
    AdvanceUntil([] { return false; }, 400, 5);
    ASSERT_FALSE(Beacons().empty());
    const auto out = tsharkcheck::OnCapture(
        air_, "p2p-go-beacon",
        "-Y 'wlan.fc.type_subtype == 0x0008' -T fields -E separator=/t -E aggregator=';'"
        " -e wlan.rsn.akms.type -e wlan.ht.capabilities -e wlan.vht.capabilities"
        " -e wlan.fixed.capabilities -e wlan.wfa.ie.wme.acp.aci_aifsn -e wifi_p2p.type"
        " -e wifi_p2p.p2p_capability.group_capability.group_owner -e _ws.malformed");
    if (out.has_value()) {
        std::istringstream in(*out);
        std::string line;
        size_t seen = 0;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            size_t start = 0;
            for (size_t i = 0; i <= line.size(); ++i) {
                if (i == line.size() || line[i] == '\t') {
                    f.push_back(line.substr(start, i - start));
                    start = i + 1;
                }
            }
            ASSERT_EQ(f.size(), 8u) << line;
            ++seen;
            EXPECT_EQ(f[0], "2") << "RSN with PSK: " << line;
            EXPECT_FALSE(f[1].empty()) << "HT capabilities: " << line;
            EXPECT_FALSE(f[2].empty()) << "VHT capabilities: " << line;
            EXPECT_EQ(std::count(f[4].begin(), f[4].end(), ';'), 3) << "four WMM categories: " << line;
            EXPECT_EQ(f[5], "2;3") << "P2P capability and device ID: " << line;
            EXPECT_TRUE(Set(f[6])) << "group owner bit: " << line;
            EXPECT_EQ(f[7], "") << "malformed: " << line;
        }
        EXPECT_GT(seen, 0u);
    }
    EXPECT_EQ(StopAp(), STATUS_SUCCESS);
}

TEST_P(P2pGoStart, StartWithoutChannelLandsOnAUsableChannel) {
    ASSERT_EQ(StartAp(Wpa2(std::nullopt, std::nullopt)), STATUS_SUCCESS);
    EXPECT_TRUE(P2pGoChannelUsable(adapter_, go_->Channel)) << int(go_->Channel);
    AdvanceUntil([] { return false; }, 300, 5);
    const auto beacons = Beacons();
    ASSERT_FALSE(beacons.empty());
    EXPECT_EQ(beacons.back().channel.number, go_->Channel);
    EXPECT_EQ(StopAp(), STATUS_SUCCESS);
    // A radar channel the OS asks for is not the group's.
    ASSERT_EQ(StartAp(Wpa2(52, 2), 0x44), STATUS_SUCCESS);
    EXPECT_NE(go_->Channel, 52);
    EXPECT_TRUE(P2pGoChannelUsable(adapter_, go_->Channel));
    EXPECT_EQ(StopAp(0x45), STATUS_SUCCESS);
}

// A Wi-Fi Direct client joins with WPA2: open authentication, its
// association request (RSN and P2P elements) reaches the OS, whose answer
// goes back through its task; the owner records a client that came with
// its key, in its group record and the group table.
TEST_P(P2pGoStart, WifiDirectClientJoinsThroughTheOsTask) {
    ASSERT_EQ(StartAp(Wpa2(36, 2)), STATUS_SUCCESS);
    const sim::Mac address = {0x02, 0x5C, 0x00, 0x00, 0x02, 0x01};
    sim::Station sta(air_, address, sim::MakeChannel(sim::AirBand::Band5G, 36));
    sta.Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
    ASSERT_TRUE(AdvanceUntil([&] { return sta.AuthState() == sim::Station::State::Authenticated; },
                             500));
    sim::StationCapabilities caps;
    caps.vht = true;
    caps.securityElement = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                            1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};
    // P2P element: capability, device info (device address 02:5c:00:00:02:81,
    // methods, primary type, no secondary types, name "qv").
    caps.extraElements = {221, 35, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00,
                          13, 23, 0, 0x02, 0x5C, 0x00, 0x00, 0x02, 0x81, 0x01, 0x88,
                          0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 0,
                          0x10, 0x11, 0x00, 0x02, 'q', 'v'};
    host_.ClearIndications();
    sta.Associate(bssid_, "DIRECT-qv-group", caps);
    std::optional<os::wdi::RecordedIndication> ind;
    AdvanceUntil(
        [&] {
            if (!ind.has_value()) {
                ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED);
            }
            return ind.has_value();
        },
        300);
    ASSERT_TRUE(ind.has_value()) << "the OS heard of no request";
    const auto request = os::wdi::ReadApAssociationRequest(*ind);
    ASSERT_TRUE(request.has_value());
    EXPECT_FALSE(sta.Answer().has_value()) << "answered before the OS decided";
    const auto sent = os::wdi::SendApAssociationResponse(host_, simtest::kGoPort, 0x57, *request,
                                                         true, 0, {});
    EXPECT_EQ(sent.Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_TRUE(AdvanceUntil([&] { return sta.Answer().has_value(); }, 300));
    EXPECT_EQ(sta.Answer()->status, 0);
    EXPECT_NE(sta.Answer()->aid, 0);

    const MacTableEntry* e = MacTableLookup(adapter_, go_, address.data());
    ASSERT_NE(e, nullptr);
    const P2pGroupState* g = P2pGroupOf(adapter_, go_);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->ClientIsP2p[e->WlanIndex % P2P_GROUP_CLIENT_SLOTS], 1);
    EXPECT_EQ(g->ClientState[e->WlanIndex % P2P_GROUP_CLIENT_SLOTS], P2PSTATE_CLIENT_ASSOC);
    EXPECT_EQ(g->HasClients, 1);
    const uint8_t device[6] = {0x02, 0x5C, 0x00, 0x00, 0x02, 0x81};
    const uint8_t i = P2pGroupTabSearch(adapter_, device);
    ASSERT_LT(i, P2P_GROUP_TAB_SIZE);
    const P2pGroupEntry& entry = adapter_->P2pContext->GroupTab[i];
    EXPECT_EQ(entry.State, P2PSTATE_CLIENT_ASSOC);
    EXPECT_EQ(std::memcmp(entry.InterfaceAddr, address.data(), 6), 0);
    EXPECT_EQ(entry.DevCapability, 0x25);
    EXPECT_EQ(StopAp(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Chips, P2pGoStart, ::testing::Values(uint16_t{0x3A42}),
                         [](const auto&) { return std::string("Heron"); });

}  // namespace
