// Management frames from the simulated air to the MLME machines, end to end
// on an opened adapter of both register generations: an access point's
// beacons and probe responses and a peer's frames are heard by the device's
// radio, travel its engine, the interrupt and the receive pass, are
// classified, and reach the machine and message their kind names on the
// MLME thread. The test swaps port 0's machine tables for a recording one
// (and puts the originals back before the close), so that it sees each
// message exactly as the MLME thread dispatches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/crypto/frame_crypto.h"
#include "tests/support/air_sender.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

constexpr airtest::Mac kAp = {0x02, 0xAB, 0x00, 0x00, 0x00, 0x24};

struct Seen {
    uint32_t machine;
    uint32_t msg;
    uint8_t subtype;
    bool operator==(const Seen&) const = default;
};

std::mutex gSeenMutex;
std::vector<Seen> gSeen;

void Record(AdapterContext*, MlmeQueueElement* e) {
    std::lock_guard lock(gSeenMutex);
    gSeen.push_back({e->MachineId, e->MsgId, static_cast<uint8_t>(e->Body[0] >> 4)});
}

std::vector<Seen> SeenSoFar() {
    std::lock_guard lock(gSeenMutex);
    return gSeen;
}

using simtest::WaitFor;

class MgmtFramesE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
        port0_ = adapter_->Ports[0];
        ASSERT_NE(port0_, nullptr);
        std::memcpy(sta_.data(), port0_->MacAddress, 6);
        {
            std::lock_guard lock(gSeenMutex);
            gSeen.clear();
        }
        for (StateMachine* m : Machines()) {
            saved_.push_back(m->TransFunc);
            tables_.emplace_back(m->NrState * m->NrMsg, &Record);
            m->TransFunc = tables_.back().data();
        }
        air_.Tune(&slot_->Dev(), channel_);
    }
    void BeforeClose() override {
        aps_.clear();
        air_.Detach(&slot_->Dev());
        const auto machines = Machines();
        for (size_t i = 0; i < saved_.size(); ++i) machines[i]->TransFunc = saved_[i];
    }

    std::vector<StateMachine*> Machines() {
        return {&port0_->AssocStateMachine, &port0_->AuthMachine,    &port0_->AuthRspMachine,
                &port0_->SyncMachine,  &port0_->SaQueryMachine, &port0_->SaeMachine};
    }
    void Send(const std::vector<uint8_t>& mpdu) {
        sim::AirFrame f;
        f.channel = channel_;
        f.rate = sim::ManagementRate(channel_.band);
        f.mpdu = mpdu;
        air_.Send(std::move(f), &air_);
    }
    std::vector<uint8_t> FromAp(uint8_t subtype, const std::vector<uint8_t>& body,
                                bool isProtected = false) {
        return airtest::MgmtFrame(subtype, sta_, kAp, kAp, body, isProtected);
    }
    // Waits until n messages were dispatched, then a little longer for
    // anything that should not have come: a marker frame sent last must be
    // the last one seen.
    std::vector<Seen> Dispatched(size_t n) {
        Send(FromAp(11, {0, 0, 2, 0, 0, 0}));  // marker: authentication, sequence 2
        EXPECT_TRUE(WaitFor([&] { return SeenSoFar().size() >= n + 1; }))
            << SeenSoFar().size() << " of " << n + 1;
        auto seen = SeenSoFar();
        EXPECT_EQ(seen.size(), n + 1);
        if (!seen.empty()) {
            EXPECT_EQ(seen.back(), (Seen{AUTH_STATE_MACHINE, 1, 11}));
            seen.pop_back();
        }
        return seen;
    }

    AdapterContext* adapter_ = nullptr;
    PortContext* port0_ = nullptr;
    airtest::Mac sta_{};
    sim::Air air_;
    sim::AirChannel channel_ = sim::MakeChannel(sim::AirBand::Band5G, 36, 80);
    std::vector<std::unique_ptr<sim::AccessPoint>> aps_;
    std::vector<StateMachineFunc*> saved_;
    std::vector<std::vector<StateMachineFunc>> tables_;
};

INSTANTIATE_TEST_SUITE_P(, MgmtFramesE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

}  // namespace

// An access point's beacon and its answer to a probe land on the
// synchronisation machine as beacon and probe response; the probe request
// itself is not the station's business.
TEST_P(MgmtFramesE2e, AccessPointFramesReachTheSyncMachine) {
    sim::BssDescription bss;
    bss.bssid = kAp;
    bss.ssid = "lab";
    bss.channel = channel_;
    bss.ht = bss.vht = bss.he = true;
    aps_.push_back(std::make_unique<sim::AccessPoint>(air_, bss));
    aps_.back()->Start();
    sim::AirFrame probe;
    probe.channel = channel_;
    probe.rate = sim::ManagementRate(channel_.band);
    probe.mpdu = sim::ProbeRequestFrame(sta_, sim::kBroadcastMac, {}, channel_.band, {}, 1);
    air_.Send(std::move(probe), &slot_->Dev());  // the station's own probe
    // Another station's probe request, heard by the radio: dropped on port 0.
    Send(sim::ProbeRequestFrame({0x02, 0xCC, 0, 0, 0, 1}, sim::kBroadcastMac, {}, channel_.band, {},
                                1));
    EXPECT_EQ(Dispatched(2),
              (std::vector<Seen>{{SYNC_STATE_MACHINE, 3, 8}, {SYNC_STATE_MACHINE, 4, 5}}));
}

// The classification table over the air: each kind of frame a peer sends
// reaches its machine and message; kinds with no machine go nowhere.
TEST_P(MgmtFramesE2e, PeerFramesLandOnTheirMachineAndMessage) {
    struct Row {
        std::vector<uint8_t> frame;
        std::optional<Seen> expected;
    };
    const Row rows[] = {
        {FromAp(1, {0x11, 0x00, 0x00, 0x00, 0x01, 0xC0}), Seen{ASSOC_STATE_MACHINE, 5, 1}},
        {FromAp(3, {0x11, 0x00, 0x00, 0x00, 0x01, 0xC0}), Seen{ASSOC_STATE_MACHINE, 7, 3}},
        {FromAp(10, {0x08, 0x00}), Seen{ASSOC_STATE_MACHINE, 3, 10}},
        {FromAp(11, {0x00, 0x00, 0x04, 0x00, 0x00, 0x00}), Seen{AUTH_STATE_MACHINE, 1, 11}},
        {FromAp(11, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), Seen{AUTH_RSP_STATE_MACHINE, 1, 11}},
        {FromAp(12, {0x01, 0x00}), Seen{AUTH_RSP_STATE_MACHINE, 2, 12}},
        {FromAp(13, {8, 0, 0x12, 0x34}), Seen{SA_QUERY_STATE_MACHINE, 1, 13}},
        {FromAp(13, {8, 1, 0x12, 0x34}), Seen{SA_QUERY_STATE_MACHINE, 2, 13}},
        {FromAp(11, {0x00, 0x00, 0x05, 0x00, 0x00, 0x00}), std::nullopt},  // no such sequence
        {FromAp(6, {}), std::nullopt},                                     // reserved subtype
        {FromAp(12, {0x01}), std::nullopt},                                // reason cut short
        {FromAp(10, {0x08}), std::nullopt},                                // reason cut short
    };
    std::vector<Seen> expected;
    for (const Row& row : rows) {
        Send(row.frame);
        if (row.expected.has_value()) expected.push_back(*row.expected);
    }
    EXPECT_EQ(Dispatched(expected.size()), expected);
}

// On a link with management-frame protection in force, an unprotected
// deauthentication of reason 7 only starts an SA Query, one of reason 1 is
// dropped, and a protected one, which the device decrypts with the link's
// key, goes to its machine. One marked protected that never was (its CCMP
// header and MIC all zero) is a key miss to a device that holds no key for
// the sender, a MIC failure to one that does, and reaches nothing.
TEST_P(MgmtFramesE2e, UnprotectedTeardownOnAProtectedLinkStartsAnSaQuery) {
    port0_->OwnRsnCapabilities = 0x80;
    port0_->ApRsnCapabilities = 0x80;
    port0_->Cipher.UnicastCipher = 4;
    adapter_->PairwiseKeyInstalled = 1;
    port0_->PortFlags = PORT_FLAG_CONNECTED;
    Send(FromAp(12, {0x07, 0x00}));
    Send(FromAp(12, {0x01, 0x00}));
    std::vector<uint8_t> forged = FromAp(12, {}, true);
    forged.resize(forged.size() + 8 + 2 + 8, 0);  // CCMP header, body, MIC
    Send(forged);
    constexpr uint8_t kApWlanIndex = 7;
    const std::vector<uint8_t> tk(16, 0x2E);
    slot_->Dev().Radio().SetPeer(kAp, kApWlanIndex);
    ASSERT_TRUE(slot_->Dev().LinkKeys().SetPairwise(kApWlanIndex, sim::LinkCipher::Ccmp128, tk));
    Send(forged);
    const auto protectedDeauth =
        sim::EncryptMpdu(sim::FrameCipher::Ccmp128, tk, 0, 1, FromAp(12, {0x01, 0x00}));
    ASSERT_TRUE(protectedDeauth.has_value());
    Send(*protectedDeauth);
    const auto seen = Dispatched(2);
    port0_->PortFlags = 0;
    adapter_->PairwiseKeyInstalled = 0;
    EXPECT_EQ(seen, (std::vector<Seen>{{SA_QUERY_STATE_MACHINE, 0, 12},
                                       {AUTH_RSP_STATE_MACHINE, 2, 12}}));
}
