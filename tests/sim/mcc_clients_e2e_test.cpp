// Two links on one radio, each with its own traffic: a WPA2 group owner on
// channel 149 with a client that associated and ran its 4-way handshake
// with the OS, then the station port connected to a WPA2 access point on
// channel 36. The radio alternates between the channels; data flows both
// ways on both links at once, every frame arrives once, unchanged and in
// order, on its own link's channel only, and tshark decrypts each link with
// that link's passphrase alone. The station's link down ends the sharing
// and the owner's link carries on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_mcc.h"
#include "os/crypto/eapol_key.h"
#include "sim/air/station.h"
#include "sim/firmware/firmware_mcc.h"
#include "tests/support/chip_name.h"
#include "tests/support/os_ap_eapol_side.h"
#include "tests/support/softap_assoc_world.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace os::wdi;
using simtest::kEtherTypeTest;

constexpr char kStaSsid[] = "mcclab";
constexpr char kStaPassphrase[] = "two channels one radio";
constexpr char kGoPassphrase[] = "the owner keeps its own";
constexpr sim::Mac kApBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x31};
constexpr sim::Mac kServer = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x99};
constexpr uint8_t kGoChannel = 149;
constexpr uint16_t kGoFrequency = 5745;
constexpr uint16_t kStaFrequency = 5180;
constexpr uint32_t kEach = 120;  // frames each way on each link

std::vector<uint8_t> Payload(uint32_t i, size_t n) { return simtest::TestPayload(i, n); }

class MccClientsE2e : public simtest::AssocWorld<uint16_t> {
  protected:
    void SetUp() override {
        AssocWorld::SetUp();
        if (HasFatalFailure()) return;
        ap_ = MakeWpa2Ap(Bss(kApBssid, kStaSsid, sim::ApSecurity::Wpa2Psk), kStaPassphrase);
        ASSERT_FALSE(HasFailure());
        MakeSupplicant(kStaSsid, kStaPassphrase);
    }
    void DropOsSide() override { os_.reset(); }

    bool RadioOn(uint16_t mhz) {
        const auto c = air_.ChannelOf(&slot_->Dev());
        return c.has_value() && c->centerMhz == mhz;
    }
    // The test payloads the OS received on a port, in order.
    std::vector<std::vector<uint8_t>> PayloadsOn(uint16_t port) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : rx_.Frames()) {
            if (f.ExtendedTid != port || f.Bytes.size() < 32 ||
                (f.Bytes[30] << 8 | f.Bytes[31]) != kEtherTypeTest) {
                continue;
            }
            out.emplace_back(f.Bytes.begin() + 32, f.Bytes.end());
        }
        return out;
    }
    // The owner's EAPOL exchange with the client, served as the OS.
    void ServeOwner() {
        const auto frames = rx_.Frames();
        for (; served_ < frames.size(); ++served_) {
            if (frames[served_].ExtendedTid == simtest::kGoPort) os_->OnFrame(frames[served_].Bytes);
        }
    }
    // Queues the frames on their ports and runs the clock until the driver
    // completed each (the radio's stays go on meanwhile).
    bool SendOnSharedRadio(const std::vector<std::pair<uint16_t, NET_BUFFER_LIST*>>& frames) {
        for (const auto& [port, f] : frames) tx_->Queue(port, f);
        return AdvanceUntil(
            [&] {
                tx_->Notify(0);
                tx_->Notify(simtest::kGoPort);
                return std::all_of(frames.begin(), frames.end(),
                                   [&](const auto& p) { return tx_->Completions(p.second) != 0; });
            },
            20'000);
    }

    std::unique_ptr<simtest::OsApEapolSide> os_;
    size_t served_ = 0;
};

TEST_P(MccClientsE2e, BothLinksCarryTheirClientsTrafficByteForByteWhileTheRadioIsShared) {
    // The owner with its client, before the station link.
    Start(2, kGoChannel, WDI_AUTH_RSNA_PSK, WDI_CIPHER_CCMP);
    rx_.Restart(simtest::kGoPort);
    ASSERT_GT(go_->ApRsnFirstLength, 0);
    std::vector<uint8_t> apRsn = {48, go_->ApRsnFirstLength};
    apRsn.insert(apRsn.end(), go_->ApRsnFirst, go_->ApRsnFirst + go_->ApRsnFirstLength);
    os_ = std::make_unique<simtest::OsApEapolSide>(host_, *tx_, simtest::kGoPort, bssid_, kSsid,
                                                   kGoPassphrase, apRsn);
    sim::Station& client = NewStation(1);
    client.EnableRsn(kGoPassphrase);
    sim::StationCapabilities caps = simtest::Caps(true, false, false);
    caps.securityElement = simtest::Rsn(4, 4, 2);
    ASSERT_EQ(Associate(client, caps).status, 0);
    ASSERT_TRUE(os_->Start(client.Address(), caps.securityElement));
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            ServeOwner();
            return client.HandshakeDone() && os_->PairwiseDone(client.Address()) &&
                   os_->KeysInstalled() >= 2;
        },
        2'000))
        << "client " << client.HandshakeDone() << ", OS 0x" << std::hex << os_->LastInstall();
    EXPECT_EQ(adapter_->MccActive.load(), 0) << "one link: nothing to share";

    // The station link beside it: the switch after its deferral, then the
    // radio alternates.
    ConnectRetryingOnce(kStaSsid, 7);
    if (HasFatalFailure()) return;
    Handshake();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AdvanceUntil([&] { return adapter_->MccActive.load() != 0; }, 1'000));
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().Mcc().Running(); }, 100));
    slot_->Fw().Mcc().ClearDwells();
    const size_t captureStart = air_.CapturedCount();
    ServeOwner();
    const size_t goBefore = PayloadsOn(simtest::kGoPort).size();

    // Down both links from the OS, interleaved.
    std::vector<std::pair<uint16_t, NET_BUFFER_LIST*>> frames;
    for (uint32_t i = 0; i < kEach; ++i) {
        frames.emplace_back(0, Msdu(kServer, kEtherTypeTest, Payload(5000 + i, 64 + (i * 7) % 1400)));
        frames.emplace_back(
            simtest::kGoPort,
            tx_->BuildFrame(simtest::ApMsdu(bssid_, client.Address(), kServer, kEtherTypeTest,
                                            Payload(7000 + i, 80 + (i * 11) % 1300)),
                            0));
    }
    ASSERT_TRUE(SendOnSharedRadio(frames)) << Diagnose();
    // Up both links: the access point and the client send while the radio
    // is on their channel (the access point as a power-save buffer would,
    // the client as one that waits for its owner's presence).
    for (uint32_t i = 0; i < kEach; ++i) {
        ASSERT_TRUE(AdvanceUntil([&] { return RadioOn(kStaFrequency); }, 500));
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(i, 64 + i % 1400), true, 0));
        ASSERT_TRUE(AdvanceUntil([&] { return RadioOn(kGoFrequency); }, 500));
        client.SendData(kServer, kEtherTypeTest, Payload(3000 + i, 70 + i % 1200),
                        static_cast<uint8_t>(i % 8));
        if (i % 20 == 19) AdvanceUntil([] { return false; }, 7);
    }
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return ap_->Rsn()->ReceivedData().size() >= kEach &&
                   client.ReceivedData().size() >= kEach && PayloadsOn(0).size() >= kEach &&
                   PayloadsOn(simtest::kGoPort).size() >= goBefore + kEach;
        },
        2'000))
        << "AP " << ap_->Rsn()->ReceivedData().size() << ", client "
        << client.ReceivedData().size() << ", station OS " << PayloadsOn(0).size()
        << ", owner OS " << PayloadsOn(simtest::kGoPort).size() - goBefore << Diagnose();

    // Every frame once, unchanged, in order, on each link.
    const auto toAp = ap_->Rsn()->ReceivedData();
    ASSERT_EQ(toAp.size(), kEach);
    const auto toClient = client.ReceivedData();
    ASSERT_EQ(toClient.size(), kEach);
    const auto atStation = PayloadsOn(0);
    ASSERT_EQ(atStation.size(), kEach);
    const auto atOwner = PayloadsOn(simtest::kGoPort);
    ASSERT_EQ(atOwner.size(), goBefore + kEach);
    for (uint32_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(toAp[i].payload, Payload(5000 + i, 64 + (i * 7) % 1400)) << i;
        EXPECT_TRUE(toClient[i].wasProtected) << i;
        EXPECT_EQ(toClient[i].payload, Payload(7000 + i, 80 + (i * 11) % 1300)) << i;
        EXPECT_EQ(atStation[i], Payload(i, 64 + i % 1400)) << i;
        EXPECT_EQ(atOwner[goBefore + i], Payload(3000 + i, 70 + i % 1200)) << i;
    }
    EXPECT_EQ(client.DroppedData(), 0u);

    // On the air: each link's data from the driver only on its own channel,
    // each sequence number once and rising.
    const auto dwells = slot_->Fw().Mcc().Dwells();
    ASSERT_GE(dwells.size(), 4u);
    int lastSta = -1, lastGo = -1;
    size_t staData = 0, goData = 0;
    for (const auto& f : air_.CapturedSince(captureStart)) {
        if (f.mpdu.size() < 24 || (f.mpdu[0] & 0x0C) != 0x08) continue;
        const bool fromSta = std::equal(sta_.begin(), sta_.end(), f.mpdu.begin() + 10);
        const bool fromGo = std::equal(bssid_.begin(), bssid_.end(), f.mpdu.begin() + 10) &&
                            std::equal(client.Address().begin(), client.Address().end(),
                                       f.mpdu.begin() + 4);
        if (!fromSta && !fromGo) continue;
        const int seq = (f.mpdu[22] | f.mpdu[23] << 8) >> 4;
        EXPECT_EQ(f.mpdu[1] & 0x08, 0) << "a retry: frame " << seq;
        EXPECT_EQ(f.channel.centerMhz, fromSta ? kStaFrequency : kGoFrequency);
        int& last = fromSta ? lastSta : lastGo;
        EXPECT_GT(seq, last) << (fromSta ? "station" : "owner");
        last = seq;
        ++(fromSta ? staData : goData);
    }
    EXPECT_EQ(staData, kEach);
    EXPECT_EQ(goData, kEach);

    // Each passphrase opens its own link's frames and only those.
    const auto sta = tsharkcheck::Decrypt(air_, "mcc-sta-" + ChipIdName(GetParam()), "wpa-pwd",
                                          std::string(kStaPassphrase) + ":" + kStaSsid);
    const auto owner = tsharkcheck::Decrypt(air_, "mcc-go-" + ChipIdName(GetParam()), "wpa-pwd",
                                            std::string(kGoPassphrase) + ":" + kSsid);
    if (sta.has_value() && owner.has_value()) {
        EXPECT_EQ(sta->malformed, 0u);
        EXPECT_EQ(owner->malformed, 0u);
        EXPECT_EQ(sta->decrypted, 2 * kEach);
        EXPECT_EQ(owner->decrypted, 2 * kEach);
        EXPECT_EQ(sta->decrypted + owner->decrypted, sta->protectedData);
    }

    // The station's link down ends the sharing; the owner's link carries on.
    ASSERT_TRUE(AdvanceUntil([&] { return RadioOn(kStaFrequency); }, 500));
    DisconnectStation(kApBssid);
    if (HasFatalFailure()) return;
    EXPECT_EQ(adapter_->MccActive.load(), 0);
    ASSERT_TRUE(AdvanceUntil([&] { return !slot_->Fw().Mcc().Running(); }, 100));
    ASSERT_TRUE(AdvanceUntil([&] { return RadioOn(kGoFrequency); }, 500));
    ASSERT_TRUE(SendOnSharedRadio({{simtest::kGoPort,
                                    tx_->BuildFrame(simtest::ApMsdu(bssid_, client.Address(),
                                                                    kServer, kEtherTypeTest,
                                                                    Payload(9999, 99)),
                                                    0)}}));
    ASSERT_TRUE(AdvanceUntil([&] { return client.ReceivedData().size() > kEach; }, 500));
    EXPECT_EQ(client.ReceivedData().back().payload, Payload(9999, 99));
    ASSERT_EQ(StopAp(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Chips, MccClientsE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
