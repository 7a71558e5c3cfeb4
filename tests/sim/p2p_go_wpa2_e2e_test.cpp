// A Wi-Fi Direct client joins the group owner with WPA2 over the WDI host
// and the simulated air: its association request carries its P2P element
// and RSN, the OS answers through its association-response task, the
// OS's authenticator runs the 4-way handshake with the client's
// supplicant through the owner's receive and transmit paths, the owner
// records a Wi-Fi Direct client that came with its key, and data both ways
// is encrypted on the air; tshark decrypts it with the passphrase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_go_assoc.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "sim/air/station.h"
#include "tests/support/chip_name.h"
#include "tests/support/os_ap_eapol_side.h"
#include "tests/support/softap_assoc_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::AssocWorld;
using simtest::Caps;

// Differs from EAPOL's 0x888E, so test data can't be mistaken for handshake messages, which are
// counted exactly at the end.
constexpr uint16_t kEtherTypeTest = 0x88B5;
const sim::Mac kServer = {0x02, 0x5C, 0x00, 0x00, 0x09, 0x02};

// Bytes step by 11 and wrap at 256: Payload(50, 90) starts 50, 61, 72 and reaches 3 at index 19
// (259 - 256). The first byte is the mark, so swapped frames show up as a mismatch.
std::vector<uint8_t> Payload(uint8_t mark, size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(mark + i * 11);
    return p;
}

class P2pGoWpa2 : public AssocWorld<uint16_t> {
  protected:
    // The receiving port is matched in ExtendedTid. Callers keep positions between calls (served,
    // before), so they depend on earlier frames coming back in the same order.
    std::vector<os::wdi::ReceivedFrame> GoFrames() {
        std::vector<os::wdi::ReceivedFrame> out;
        for (auto& f : this->rx_.Frames()) {
            if (f.ExtendedTid == simtest::kGoPort) out.push_back(std::move(f));
        }
        return out;
    }
};

TEST_P(P2pGoWpa2, WifiDirectClientHandshakesAndDataFlowsEncryptedBothWays) {
    constexpr const char* kPassphrase = "wi-fi direct group";
    Start(2, 36, os::wdi::WDI_AUTH_RSNA_PSK, os::wdi::WDI_CIPHER_CCMP);
    this->rx_.Restart(simtest::kGoPort);
    ASSERT_EQ(go_->PortSubState, 3u) << "the port runs as group owner";
    // ApRsnFirst holds the element's body only; id 48 and the length are put in front to make a
    // whole RSN element.
    std::vector<uint8_t> apRsn = {48, go_->ApRsnFirstLength};
    apRsn.insert(apRsn.end(), go_->ApRsnFirst, go_->ApRsnFirst + go_->ApRsnFirstLength);
    simtest::OsApEapolSide os(host_, *this->tx_, simtest::kGoPort, bssid_, kSsid, kPassphrase,
                              apRsn);
    sim::Station& sta = NewStation(7);
    sta.EnableRsn(kPassphrase);
    sim::StationCapabilities caps = Caps(true, true, false);
    // os.Start gets these same bytes later: in WPA2, message 2 repeats the association request's
    // RSN element for the authenticator to compare. In the vendor element below, length 35 is 4
    // bytes of OUI and type, 5 of capability and 26 of device info (3 + 23), so a longer name
    // changes three lengths.
    caps.securityElement = simtest::Rsn(4, 4, 2);
    // P2P element: capability, device info (device address
    // 02:5c:00:00:07:81, methods, primary type, no secondary types, "gc").
    caps.extraElements = {221, 35, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00,
                          13, 23, 0, 0x02, 0x5C, 0x00, 0x00, 0x07, 0x81, 0x01, 0x88,
                          0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 0,
                          0x10, 0x11, 0x00, 0x02, 'g', 'c'};
    ASSERT_EQ(Associate(sta, caps).status, 0);
    const MacTableEntry* e = EntryOf(sta);
    ASSERT_NE(e, nullptr);
    const P2pGroupState* g = P2pGroupOf(adapter_, go_);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->ClientIsP2p[e->WlanIndex % P2P_GROUP_CLIENT_SLOTS], 1);
    EXPECT_EQ(g->ClientState[e->WlanIndex % P2P_GROUP_CLIENT_SLOTS], P2PSTATE_CLIENT_ASSOC);
    const uint8_t device[6] = {0x02, 0x5C, 0x00, 0x00, 0x07, 0x81};
    // The lookup uses the device address from the P2P element, not the station's own address; an
    // index below the table size means found.
    EXPECT_LT(P2pGroupTabSearch(adapter_, device), P2P_GROUP_TAB_SIZE);

    ASSERT_TRUE(os.Start(sta.Address(), caps.securityElement)) << "message 1 not sent";
    // Lives outside the lambda because the wait condition runs repeatedly: each received frame
    // must reach the authenticator once.
    size_t served = 0;
    const auto serve = [&] {
        const auto frames = GoFrames();
        for (; served < frames.size(); ++served) os.OnFrame(frames[served].Bytes);
    };
    // The condition also does work: the handshake moves on only because serve() hands over new
    // frames at each poll.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            serve();
            return sta.HandshakeDone() && os.PairwiseDone(sta.Address()) && os.KeysInstalled() >= 2;
        },
        2'000))
        << "client done " << sta.HandshakeDone() << ", OS done " << os.PairwiseDone(sta.Address());
    EXPECT_EQ(sta.TemporalKey(), os.TemporalKey(sta.Address()));

    constexpr uint8_t kEach = 12;
    // Taken after the handshake, so its frames are not compared as data.
    const size_t before = GoFrames().size();
    for (uint8_t i = 0; i < kEach; ++i) {
        sta.SendData(kServer, kEtherTypeTest, Payload(i, 80 + i * 9), static_cast<uint8_t>(i % 4));
    }
    ASSERT_TRUE(AdvanceUntil([&] { return GoFrames().size() >= before + kEach; }, 500));
    const auto up = GoFrames();
    for (uint8_t i = 0; i < kEach; ++i) {
        const auto& b = up[before + i].Bytes;
        // Must stop the test on failure: the payload is read from byte 32, and a shorter frame
        // would put begin() + 32 past the end.
        ASSERT_GE(b.size(), 32u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.end()), Payload(i, 80 + i * 9));
    }
    for (uint8_t i = 0; i < kEach; ++i) {
        // Marks 50 to 61 don't overlap the uplink's 0 to 11, so an uplink frame sent back would
        // not pass.
        ASSERT_TRUE(os.SendData(sta.Address(), kServer, kEtherTypeTest, Payload(50 + i, 90 + i)));
    }
    ASSERT_TRUE(AdvanceUntil([&] { return sta.ReceivedData().size() >= kEach; }, 500));
    const auto down = sta.ReceivedData();
    for (uint8_t i = 0; i < kEach; ++i) {
        // A matching payload alone would not show that the frame was encrypted on the air.
        EXPECT_TRUE(down[i].wasProtected);
        EXPECT_EQ(down[i].payload, Payload(50 + i, 90 + i));
    }
    // The key is given as passphrase:SSID, since WPA2 derives the master key from both. The
    // capture must still hold the handshake, whose nonces the session keys need.
    const auto r = tsharkcheck::Decrypt(air_, "p2p-go-wpa2", "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kSsid);
    // Skipping only here lets the checks above run without tshark too.
    if (!r.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(r->malformed, 0u);
    EXPECT_EQ(r->undecryptable, 0u);
    EXPECT_EQ(r->eapol, 4u);
    // 12 frames each way, 24 in all.
    EXPECT_EQ(r->decrypted, 2u * kEach);
}

INSTANTIATE_TEST_SUITE_P(Chips, P2pGoWpa2, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
