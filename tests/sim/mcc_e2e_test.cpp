// Two links on one radio: a group owner beacons on channel 149 when the OS
// connects the station port to a WPA2 access point on channel 36. Once the
// link is up the driver sends the stay times, holds the connection's channel
// for the deferred switch (500 ms), then lets it go and turns multi-channel
// operation on; the simulated firmware alternates the radio between the two
// channels with the stay times it was given and reports each link absent and
// present. The driver pauses and resumes the station's transmit ring with
// those reports and keeps its frames while the radio is away, so that data
// both ways arrives once and in order, only on the station's channel and
// only while the radio is there (the access point holds its frames while
// the station is away, as a power-save buffer would); the owner's beacons
// go out only on its own channel. tshark decrypts the station's traffic.
// Link down ends it all. (Here the owner's side is checked by its beacons;
// mcc_clients_e2e_test.cpp runs a client's traffic on it.)
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_mcc.h"
#include "os/crypto/eapol_key.h"
#include "os/wdi/softap.h"
#include "sim/device/chip_models.h"
#include "sim/firmware/firmware_mcc.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace os::wdi;
using simtest::kEtherTypeTest;
using simtest::WaitFor;

constexpr char kSsid[] = "mcclab";
constexpr char kPassphrase[] = "two channels one radio";
constexpr sim::Mac kApBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x31};
constexpr sim::Mac kServer = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x99};
constexpr uint8_t kGoChannel = 149;
constexpr uint16_t kGoFrequency = 5745;
constexpr uint16_t kStaFrequency = 5180;
constexpr uint32_t kPauseRegister = 0x4224;
constexpr uint32_t kStaPauseBit = 1u << 16;

std::vector<uint8_t> Payload(uint32_t i, size_t n) { return simtest::TestPayload(i, n); }

int64_t NowUs() { return (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10; }

class MccE2e : public simtest::SoftApWorld<uint16_t> {
  protected:
    void SetUp() override {
        SoftApWorld::SetUp();
        if (HasFatalFailure()) return;
        ap_ = MakeWpa2Ap(Bss(kApBssid, kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
        ASSERT_FALSE(HasFailure());
        MakeSupplicant(kSsid, kPassphrase);
        // The driver writes the register at its place in the register
        // window; the device sees it at the chip address that place decodes to.
        pauseAddress_ =
            sim::DecodeBarOffset(*sim::FindChipModel(GetParam()), sim::RemapState{}, kPauseRegister)
                .address;
        slot_->Dev().SetRegisterWriteHook(pauseAddress_, [this](uint32_t v) {
            std::lock_guard lock(pauseMutex_);
            pauseWrites_.push_back(v);
        });
    }
    void BeforeClose() override {
        if (slot_ != nullptr) slot_->Dev().SetRegisterWriteHook(pauseAddress_, nullptr);
        SoftApWorld::BeforeClose();
    }

    std::vector<uint32_t> PauseWrites() {
        std::lock_guard lock(pauseMutex_);
        return pauseWrites_;
    }
    bool RadioOnStationChannel() {
        const auto c = air_.ChannelOf(&slot_->Dev());
        return c.has_value() && c->centerMhz == kStaFrequency;
    }
    // The station port's absence mark, read under its channel-wait lock.
    uint8_t StationAbsent() {
        NdisAcquireSpinLock(&port_->DataLocks[0]);
        const uint8_t absent = port_->BssAbsent;
        NdisReleaseSpinLock(&port_->DataLocks[0]);
        return absent;
    }
    std::vector<std::string> Texts() {
        return slot_->Fw().WithStartup([](sim::fw::StartupModel& s) { return s.TextSettings(); });
    }
    // Queues the frames and runs the clock until the driver completed each
    // (the radio's stays go on meanwhile).
    bool SendOnSharedRadio(const std::vector<NET_BUFFER_LIST*>& frames) {
        for (NET_BUFFER_LIST* f : frames) tx_->Queue(0, f);
        return AdvanceUntil(
            [&] {
                tx_->Notify(0);
                return std::all_of(frames.begin(), frames.end(),
                                   [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
            },
            20'000);
    }

    uint32_t pauseAddress_ = 0;
    std::mutex pauseMutex_;
    std::vector<uint32_t> pauseWrites_;
};

TEST_P(MccE2e, StationBesideGroupOwnerSharesTheRadioWithoutLosingOrReorderingAFrame) {
    ApStartSettings s;
    s.ssid = "qvo-direct";
    s.beaconPeriodTu = 100;
    s.channel = kGoChannel;
    s.band = 2;
    ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->MccActive.load(), 0) << "one link: nothing to share";

    ConnectRetryingOnce(kSsid, 7);
    if (HasFatalFailure()) return;
    Handshake();
    if (HasFatalFailure()) return;

    // Link up sent the fixed quotas: the owner's, its brake time and the
    // station's beside an owner that is not a hotspot.
    const auto texts = Texts();
    auto sent = [&](const std::string& line) {
        return std::find(texts.begin(), texts.end(), line) != texts.end();
    };
    EXPECT_TRUE(sent("MccP2pGoQuotaTimeInUs 120000"));
    EXPECT_TRUE(sent("CnmAbsenceMarginInUs 5000"));
    EXPECT_TRUE(sent("MccStaQuotaTimeInUs 90000"));
    EXPECT_EQ(adapter_->MccCurrGOStayTime, 120u);
    EXPECT_EQ(adapter_->MccCurrSTAStayTime, 90u);

    // The switch is deferred: the connection keeps its channel for 500 ms.
    EXPECT_EQ(adapter_->MccActive.load(), 0);
    EXPECT_EQ(port_->MccSwitchDeferred.load(), 1);
    const int64_t before = NowUs();
    ASSERT_TRUE(AdvanceUntil([&] { return adapter_->MccActive.load() != 0; }, 1'000));
    EXPECT_LE(NowUs() - before, 510'000);
    EXPECT_EQ(port_->MccSwitchDeferred.load(), 0);
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().Mcc().Running(); }, 100));

    // The radio alternates: 90 ms on 36, 120 ms on 149.
    slot_->Fw().Mcc().ClearDwells();
    const size_t captureStart = air_.CapturedCount();
    const int64_t start = NowUs();
    AdvanceUntil([] { return false; }, 1'000);
    const auto dwells = slot_->Fw().Mcc().Dwells();
    ASSERT_GE(dwells.size(), 8u);
    for (size_t i = 1; i + 1 < dwells.size(); ++i) {
        EXPECT_NE(dwells[i].channel, dwells[i - 1].channel) << i;
        const int64_t stay = dwells[i + 1].startUs - dwells[i].startUs;
        EXPECT_NEAR(stay, dwells[i].channel == kGoChannel ? 120'000 : 90'000, 1'500) << i;
    }
    // The channel the radio was on at a time; a frame at the very instant
    // of a switch belongs to either side of it.
    auto radioOn = [](const std::vector<sim::fw::MccDwell>& stays, uint64_t timeUs, uint8_t want) {
        uint8_t at = 0, before = 0;
        for (const auto& d : stays) {
            if (static_cast<uint64_t>(d.startUs) <= timeUs) at = d.channel;
            if (static_cast<uint64_t>(d.startUs) < timeUs) before = d.channel;
        }
        return at == want || before == want;
    };
    auto onGoChannel = [&](uint64_t timeUs) { return radioOn(dwells, timeUs, kGoChannel); };
    // The owner beacons only on its channel, while the radio is there.
    const auto beacons = Beacons();
    EXPECT_GE(beacons.size(), 8u);
    for (const auto& b : beacons) {
        EXPECT_EQ(b.channel.centerMhz, kGoFrequency);
        if (static_cast<int64_t>(b.timeUs) >= start) {
            EXPECT_TRUE(onGoChannel(b.timeUs)) << b.timeUs;
        }
    }
    // The driver followed the reports: the station's ring paused and resumed.
    const auto writes = PauseWrites();
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                            [](uint32_t v) { return (v & kStaPauseBit) != 0; }));
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                            [](uint32_t v) { return (v & kStaPauseBit) == 0; }));
    EXPECT_GE(slot_->Fw().Mcc().Reports(), 8u);

    // Data both ways while the radio is shared.
    constexpr uint32_t kEach = 300;
    std::vector<NET_BUFFER_LIST*> frames;
    for (uint32_t i = 0; i < kEach; ++i) {
        frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(5000 + i, 64 + (i * 7) % 1400), 0));
    }
    ASSERT_TRUE(SendOnSharedRadio(frames)) << Diagnose();
    ASSERT_TRUE(AdvanceUntil([&] { return ap_->Rsn()->ReceivedData().size() >= kEach; }, 2'000))
        << ap_->Rsn()->ReceivedData().size() << " of " << kEach << Diagnose();
    for (uint32_t i = 0; i < kEach; ++i) {
        // The access point sends only while the station is on its channel.
        ASSERT_TRUE(AdvanceUntil([&] { return RadioOnStationChannel(); }, 500));
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(i, 64 + i % 1400), true, 0));
        if (i % 20 == 19) AdvanceUntil([] { return false; }, 7);
    }
    ASSERT_TRUE(AdvanceUntil([&] { return TestPayloads().size() >= kEach; }, 2'000))
        << TestPayloads().size() << Diagnose();

    // Every frame once, in order.
    const auto up = ap_->Rsn()->ReceivedData();
    ASSERT_EQ(up.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(up[i].payload, Payload(5000 + i, 64 + (i * 7) % 1400)) << i;
    }
    const auto down = TestPayloads();
    ASSERT_EQ(down.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(down[i], Payload(i, 64 + i % 1400)) << i;
    // On the air: the station's data frames only on its channel, while the
    // radio was there, each sequence number once and rising.
    const auto moved = slot_->Fw().Mcc().Dwells();
    int last = -1;
    size_t stationData = 0;
    for (const auto& f : air_.CapturedSince(captureStart)) {
        if (f.mpdu.size() < 24 || (f.mpdu[0] & 0x0C) != 0x08) continue;
        if (!std::equal(sta_.begin(), sta_.end(), f.mpdu.begin() + 10)) continue;
        ++stationData;
        EXPECT_EQ(f.channel.centerMhz, kStaFrequency);
        EXPECT_TRUE(radioOn(moved, f.timeUs, 36)) << f.timeUs;
        const int seq = (f.mpdu[22] | f.mpdu[23] << 8) >> 4;
        EXPECT_EQ(f.mpdu[1] & 0x08, 0) << "a retry: frame " << seq;
        EXPECT_GT(seq, last);
        last = seq;
    }
    EXPECT_EQ(stationData, kEach);

    const auto r = tsharkcheck::Decrypt(air_, "mcc-" + ChipIdName(GetParam()), "wpa-pwd",
                                        std::string(kPassphrase) + ":" + kSsid);
    if (r.has_value()) {
        EXPECT_EQ(r->malformed, 0u);
        EXPECT_EQ(r->undecryptable, 0u);
        EXPECT_EQ(r->decrypted, 2 * kEach);
    }

    // Link down (asked while the radio is on the station's channel) ends
    // multi-channel operation: the ring runs again, the firmware stays on
    // the owner's channel and the owner beacons on.
    ASSERT_TRUE(AdvanceUntil([&] { return RadioOnStationChannel(); }, 500));
    DisconnectStation(kApBssid);
    if (HasFatalFailure()) return;
    EXPECT_EQ(adapter_->MccActive.load(), 0);
    EXPECT_EQ(adapter_->TxPathContext->MultiChannel.load(), 0);
    EXPECT_EQ(PauseWrites().back() & kStaPauseBit, 0u);
    ASSERT_TRUE(AdvanceUntil([&] { return !slot_->Fw().Mcc().Running(); }, 100));
    // A switch the firmware made before it forgot the link is followed by
    // the link's return: no absence outlives the link.
    EXPECT_TRUE(AdvanceUntil([&] { return StationAbsent() == 0; }, 50));
    AdvanceUntil([] { return false; }, 20);
    EXPECT_EQ(StationAbsent(), 0);
    const size_t beaconsBefore = Beacons().size();
    AdvanceUntil([] { return false; }, 500);
    EXPECT_GE(Beacons().size(), beaconsBefore + 4);
    ASSERT_EQ(StopAp(), STATUS_SUCCESS);
}

// The other order: an owner started beside a connected station lets go of
// the channel its start asked for once its group is in the firmware, turns
// multi-channel operation on at once and sends the stay times, so that the
// radio alternates; the owner's stop ends it and the station's ring runs.
TEST_P(MccE2e, OwnerStartedBesideAConnectedStationAlternatesTheRadio) {
    ConnectRetryingOnce(kSsid, 7);
    if (HasFatalFailure()) return;
    Handshake();
    if (HasFatalFailure()) return;
    EXPECT_EQ(adapter_->MccActive.load(), 0);

    ApStartSettings s;
    s.ssid = "qvo-direct";
    s.beaconPeriodTu = 100;
    s.channel = kGoChannel;
    s.band = 2;
    ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->MccActive.load(), 1);
    EXPECT_EQ(adapter_->ChPrivilegeHeld.load(), 0) << "the owner's start kept its channel";
    EXPECT_EQ(adapter_->MccCurrGOStayTime, 120u);
    EXPECT_EQ(adapter_->MccCurrSTAStayTime, 90u);
    ASSERT_TRUE(AdvanceUntil([&] { return slot_->Fw().Mcc().Running(); }, 100));

    slot_->Fw().Mcc().ClearDwells();
    AdvanceUntil([] { return false; }, 1'000);
    const auto dwells = slot_->Fw().Mcc().Dwells();
    ASSERT_GE(dwells.size(), 8u);
    for (size_t i = 1; i + 1 < dwells.size(); ++i) {
        EXPECT_NE(dwells[i].channel, dwells[i - 1].channel) << i;
        const int64_t stay = dwells[i + 1].startUs - dwells[i].startUs;
        EXPECT_NEAR(stay, dwells[i].channel == kGoChannel ? 120'000 : 90'000, 1'500) << i;
    }
    const auto writes = PauseWrites();
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                            [](uint32_t v) { return (v & kStaPauseBit) != 0; }));

    ASSERT_EQ(StopAp(), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->MccActive.load(), 0);
    EXPECT_EQ(PauseWrites().back() & kStaPauseBit, 0u);
    ASSERT_TRUE(AdvanceUntil([&] { return !slot_->Fw().Mcc().Running(); }, 100));
    EXPECT_TRUE(AdvanceUntil([&] { return StationAbsent() == 0; }, 100));
    EXPECT_TRUE(RadioOnStationChannel());
}

INSTANTIATE_TEST_SUITE_P(Chips, MccE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
