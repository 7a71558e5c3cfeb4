// A Wi-Fi Direct group owner run by the driver serving two WPA2 clients at
// once, end to end on both register generations: a legacy client (a plain
// station, no P2P element) and a Wi-Fi Direct client, each keyed by the
// OS's authenticator through the owner, carry traffic both ways. The
// station link the owner shares its channel with follows its access point
// to another channel; the owner announces the move and takes both clients
// along, and both carry traffic on the new channel. Then one client leaves
// with a deauthentication: the OS hears of it once, the owner forgets it,
// and the other keeps its traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_go_assoc.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_types.h"
#include "os/wdi/tlv.h"
#include "sim/air/station.h"
#include "tests/support/os_ap_eapol_side.h"
#include "tests/support/softap_assoc_world.h"

namespace {

using simtest::Caps;

constexpr char kApSsid[] = "ownerlink";
constexpr char kApPassphrase[] = "the owner follows the link";
constexpr char kGroupPassphrase[] = "two kinds of client";
constexpr sim::Mac kApBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x61};
constexpr sim::Mac kServer = {0x02, 0x5C, 0x00, 0x00, 0x09, 0x03};
constexpr uint16_t kEtherTypeTest = 0x88B5;
constexpr uint8_t kSubDeauth = 12;

std::vector<uint8_t> Payload(uint32_t mark, size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(mark * 13 + i * 7 + (mark >> 8));
    return p;
}

struct Param {
    uint16_t chip;
    bool legacyLeaves;  // which client leaves after the switch
};

class P2pGoTwoClients : public simtest::AssocWorld<Param> {
  protected:
    // The owner follows the station link's switches only with the
    // automatic band choice on.
    void ConfigureAdapter(os::ConfigStore& config) override {
        config.Set(u"AutoWfdBandEnable", os::ConfigValue::Int(1));
        config.Set(u"WfdGOOperatingChannel", os::ConfigValue::Int(0));
    }
    void DropOsSide() override { os_.reset(); }

    struct Client {
        sim::Station* sta = nullptr;
        std::vector<uint8_t> rsn;
        uint32_t up = 0;    // frames the OS received from it so far
        size_t down = 0;    // frames it received so far
    };

    // The station link on channel 36, then the owner started without a
    // channel: it takes the link's.
    void StartOwnerBesideTheLink() {
        ap_ = MakeWpa2Ap(Bss(kApBssid, kApSsid, sim::ApSecurity::Wpa2Psk), kApPassphrase);
        ASSERT_FALSE(HasFailure());
        MakeSupplicant(kApSsid, kApPassphrase);
        ConnectRetryingOnce(kApSsid, 7);
        if (HasFatalFailure()) return;
        Handshake();
        if (HasFatalFailure()) return;
        os::wdi::ApStartSettings s;
        s.ssid = kSsid;
        s.auth = os::wdi::WDI_AUTH_RSNA_PSK;
        s.unicastCipher = s.multicastCipher = os::wdi::WDI_CIPHER_CCMP;
        ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
        ASSERT_EQ(go_->Channel, 36) << "the owner follows the station's channel";
        channel_ = sim::MakeChannel(sim::AirBand::Band5G, go_->Channel);
        rx_.Restart(simtest::kGoPort);
        std::vector<uint8_t> apRsn = {48, go_->ApRsnFirstLength};
        apRsn.insert(apRsn.end(), go_->ApRsnFirst, go_->ApRsnFirst + go_->ApRsnFirstLength);
        os_ = std::make_unique<simtest::OsApEapolSide>(host_, *tx_, simtest::kGoPort, bssid_,
                                                       kSsid, kGroupPassphrase, apRsn);
    }

    // A client joins and is keyed; a Wi-Fi Direct client carries the P2P
    // element (capability, device info with the device address
    // 02:5c:00:00:0b:<last>) in its association request.
    void Join(Client& c, uint8_t last, bool wifiDirect) {
        c.sta = &NewStation(last);
        c.sta->EnableRsn(kGroupPassphrase);
        sim::StationCapabilities caps = Caps(true, true, false);
        caps.securityElement = simtest::Rsn(4, 4, 2);
        c.rsn = caps.securityElement;
        if (wifiDirect) {
            caps.extraElements = {221, 35, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00,
                                  13, 23, 0, 0x02, 0x5C, 0x00, 0x00, 0x0B, last, 0x01, 0x88,
                                  0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 0,
                                  0x10, 0x11, 0x00, 0x02, 'g', 'c'};
        }
        ASSERT_EQ(Associate(*c.sta, caps).status, 0);
        const MacTableEntry* e = EntryOf(*c.sta);
        ASSERT_NE(e, nullptr);
        const P2pGroupState* g = P2pGroupOf(adapter_, go_);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->ClientIsP2p[e->WlanIndex % P2P_GROUP_CLIENT_SLOTS], wifiDirect ? 1 : 0);
        ASSERT_TRUE(os_->Start(c.sta->Address(), c.rsn)) << "message 1 not sent";
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                Serve();
                return c.sta->HandshakeDone() && os_->PairwiseDone(c.sta->Address());
            },
            2'000))
            << "client " << c.sta->HandshakeDone() << ", OS "
            << os_->PairwiseDone(c.sta->Address());
    }

    // What the OS received on the owner's port.
    std::vector<os::wdi::ReceivedFrame> GoFrames() {
        std::vector<os::wdi::ReceivedFrame> out;
        for (auto& f : rx_.Frames()) {
            if (f.ExtendedTid == simtest::kGoPort) out.push_back(std::move(f));
        }
        return out;
    }
    void Serve() {
        const auto frames = GoFrames();
        for (; served_ < frames.size(); ++served_) os_->OnFrame(frames[served_].Bytes);
    }
    // The payloads of the test's EtherType the OS received from the client.
    std::vector<std::vector<uint8_t>> UpFrom(const sim::Station& sta) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : GoFrames()) {
            const auto& b = f.Bytes;
            if (b.size() < 32 || !std::equal(sta.Address().begin(), sta.Address().end(),
                                             b.begin() + 10)) {
                continue;
            }
            if (b[30] != (kEtherTypeTest >> 8) || b[31] != (kEtherTypeTest & 0xFF)) continue;
            out.emplace_back(b.begin() + 32, b.end());
        }
        return out;
    }

    // n frames each way between the OS and each client, every one arriving
    // once and in order.
    void Traffic(std::initializer_list<Client*> clients, uint32_t round, uint32_t n = 8) {
        for (Client* c : clients) {
            SCOPED_TRACE(c->sta->Address()[5]);
            const size_t before = UpFrom(*c->sta).size();
            std::vector<std::vector<uint8_t>> sent;
            for (uint32_t i = 0; i < n; ++i) {
                sent.push_back(Payload(round * 100 + c->sta->Address()[5] * 10 + i, 90 + i));
                c->sta->SendData(kServer, kEtherTypeTest, sent.back(), static_cast<uint8_t>(i % 4));
            }
            ASSERT_TRUE(AdvanceUntil([&] { return UpFrom(*c->sta).size() >= before + n; }, 1'000))
                << "round " << round << ": up " << UpFrom(*c->sta).size() - before << " of " << n;
            const auto up = UpFrom(*c->sta);
            EXPECT_EQ(std::vector(up.begin() + static_cast<long>(before), up.end()), sent);

            const size_t heard = c->sta->ReceivedData().size();
            std::vector<std::vector<uint8_t>> down;
            for (uint32_t i = 0; i < n; ++i) {
                down.push_back(Payload(round * 100 + 50 + i, 70 + i));
                ASSERT_TRUE(os_->SendData(c->sta->Address(), kServer, kEtherTypeTest, down.back()));
            }
            ASSERT_TRUE(
                AdvanceUntil([&] { return c->sta->ReceivedData().size() >= heard + n; }, 1'000))
                << "round " << round << ": down " << c->sta->ReceivedData().size() - heard
                << " of " << n;
            const auto got = c->sta->ReceivedData();
            for (uint32_t i = 0; i < n; ++i) {
                EXPECT_TRUE(got[heard + i].wasProtected);
                EXPECT_EQ(got[heard + i].payload, down[i]) << i;
            }
            EXPECT_EQ(c->sta->DroppedData(), 0u);
        }
    }

    // The owner's beacons on the channel captured since `from`.
    size_t OwnerBeaconsOn(uint8_t channel, size_t from) {
        const auto all = air_.Captured();
        size_t n = 0;
        for (size_t i = from; i < all.size(); ++i) {
            const auto& f = all[i].mpdu;
            n += f.size() >= 36 && f[0] == 0x80 &&
                         std::equal(bssid_.begin(), bssid_.end(), f.begin() + 16) &&
                         all[i].channel.number == channel
                     ? 1
                     : 0;
        }
        return n;
    }
    size_t DisassociationsOf(const sim::Station& sta) {
        size_t n = 0;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code != NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) continue;
            os::wdi::WdiDisassociation record{};
            if (os::wdi::TlvParse(os::wdi::kWdiMsgDisassociation, ind.Payload, nullptr, &record,
                                  sizeof record) != STATUS_SUCCESS) {
                continue;
            }
            n += std::equal(sta.Address().begin(), sta.Address().end(),
                            record.Parameters.PeerMacAddress)
                     ? 1
                     : 0;
        }
        return n;
    }

    std::unique_ptr<simtest::OsApEapolSide> os_;
    size_t served_ = 0;
};

TEST_P(P2pGoTwoClients, BothClientsFollowTheSwitchThenOneLeavesAndTheOtherKeepsItsTraffic) {
    StartOwnerBesideTheLink();
    if (HasFatalFailure()) return;
    Client legacy, direct;
    Join(legacy, 1, false);
    if (HasFatalFailure()) return;
    Join(direct, 2, true);
    if (HasFatalFailure()) return;
    Traffic({&legacy, &direct}, 1);
    if (HasFatalFailure()) return;

    // The access point moves the link to 44; the owner follows and takes
    // both clients along.
    const size_t from = air_.CapturedCount();
    ap_->AnnounceChannelSwitch(44, 5);
    ASSERT_TRUE(AdvanceUntil([&] { return OwnerBeaconsOn(44, from) >= 2; }, 3'000, 5))
        << "the owner stayed on " << int(go_->Channel);
    EXPECT_EQ(go_->Channel, 44);
    for (Client* c : {&legacy, &direct}) {
        EXPECT_EQ(air_.ChannelOf(c->sta)->number, 44) << "a client stayed behind";
        ASSERT_NE(EntryOf(*c->sta), nullptr) << "a client was dropped by the switch";
    }
    Traffic({&legacy, &direct}, 2);
    if (HasFatalFailure()) return;

    // One client leaves; the other carries on.
    Client& leaving = GetParam().legacyLeaves ? legacy : direct;
    Client& staying = GetParam().legacyLeaves ? direct : legacy;
    host_.ClearIndications();
    std::vector<uint8_t> deauth = {static_cast<uint8_t>(kSubDeauth << 4), 0, 0, 0};
    deauth.insert(deauth.end(), bssid_.begin(), bssid_.end());
    deauth.insert(deauth.end(), leaving.sta->Address().begin(), leaving.sta->Address().end());
    deauth.insert(deauth.end(), bssid_.begin(), bssid_.end());
    deauth.insert(deauth.end(), {0, 0, 3, 0});
    leaving.sta->SendRaw(deauth);
    ASSERT_TRUE(AdvanceUntil([&] { return EntryOf(*leaving.sta) == nullptr; }, 300));
    Settle();
    EXPECT_FALSE(FirmwareKnows(*leaving.sta));
    EXPECT_EQ(DisassociationsOf(*leaving.sta), 1u);
    EXPECT_EQ(DisassociationsOf(*staying.sta), 0u);
    ASSERT_NE(EntryOf(*staying.sta), nullptr);
    EXPECT_TRUE(FirmwareKnows(*staying.sta));
    Traffic({&staying}, 3);
    if (HasFatalFailure()) return;
    const P2pGroupState* g = P2pGroupOf(adapter_, go_);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->HasClients, 1);
    EXPECT_EQ(StopAp(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, P2pGoTwoClients,
    ::testing::Values(Param{0x3A42, true}, Param{0x3A42, false}, Param{0x3A45, true},
                      Param{0x3A45, false}),
    [](const auto& info) {
        return std::string(info.param.chip == 0x3A42 ? "Heron" : "Kestrel") +
               (info.param.legacyLeaves ? "_LegacyLeaves" : "_WifiDirectClientLeaves");
    });

}  // namespace
