// A client of the adapter's access point dozes: the OS's frames for it
// wait, the beacon's TIM shows its association id (tshark's TIM fields)
// while the DTIM count cycles; a PS-Poll brings the oldest frame with More
// Data set, waking up brings the rest in order, byte for byte; the TIM
// bit then clears. A frame for an address that is no client is refused;
// frames that waited for a client that is removed fail. Group frames sent
// while a client dozes wait for the DTIM beacon, whose TIM carries the
// group bit, and go right after it; once nobody dozes they go at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "os/wdi/oids.h"
#include "sim/air/mgmt_frames.h"
#include "sim/air/station.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::SoftApWorld;

class SoftApPowerSaveTest : public SoftApWorld<uint16_t> {
  protected:
    void DropAccessPoints() override { sta_.reset(); }

    void StartAndAssociate() {
        os::wdi::ApStartSettings s;
        s.ssid = kSsid;
        s.channel = 6;
        s.band = 1;
        s.dtimPeriod = 3;
        ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
        sta_ = std::make_unique<sim::Station>(air_, sim::Mac{0x02, 0x5C, 0, 0, 4, 1},
                                              sim::MakeChannel(sim::AirBand::Band2G4, 6));
        sta_->Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
        ASSERT_TRUE(AdvanceUntil(
            [&] { return sta_->AuthState() == sim::Station::State::Authenticated; }, 500));
        sta_->Associate(bssid_, kSsid, sim::StationCapabilities{});
        std::optional<os::wdi::RecordedIndication> ind;
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                if (!ind.has_value()) {
                    ind = host_.WaitForIndication(
                        NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED);
                }
                return ind.has_value();
            },
            300));
        const auto r = os::wdi::ReadApAssociationRequest(*ind);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(
            os::wdi::SendApAssociationResponse(host_, simtest::kGoPort, 0x57, *r, true, 0).Status,
            STATUS_SUCCESS);
        os::FlushWorkItems();
        ASSERT_TRUE(AdvanceUntil([&] { return sta_->Answer().has_value(); }, 300));
        Settle();
        ASSERT_EQ(sta_->Answer()->status, 0);
        aid_ = sta_->Answer()->aid & 0x3FFF;
        ASSERT_NE(aid_, 0);
    }
    // A null data frame with the power-management bit as asked.
    void PowerManagement(bool doze) {
        std::vector<uint8_t> f = {0x48, static_cast<uint8_t>(doze ? 0x11 : 0x01), 0, 0};
        f.insert(f.end(), bssid_.begin(), bssid_.end());
        f.insert(f.end(), sta_->Address().begin(), sta_->Address().end());
        f.insert(f.end(), bssid_.begin(), bssid_.end());
        f.insert(f.end(), {0, 0});
        sta_->SendRaw(f);
        AdvanceUntil([] { return false; }, 20, 2);
    }
    void PsPoll() {
        std::vector<uint8_t> f = {0xA4, 0x10, static_cast<uint8_t>(aid_),
                                  static_cast<uint8_t>(0xC0 | aid_ >> 8)};
        f.insert(f.end(), bssid_.begin(), bssid_.end());
        f.insert(f.end(), sta_->Address().begin(), sta_->Address().end());
        sta_->SendRaw(f);
        AdvanceUntil([] { return false; }, 20, 2);
    }
    // The OS's frame to `to`: FromDS header, LLC/SNAP, a payload marked n.
    std::vector<uint8_t> OsFrame(const sim::Mac& to, uint8_t n) const {
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x08;
        f[1] = 0x02;
        std::copy(to.begin(), to.end(), f.begin() + 4);
        std::copy(bssid_.begin(), bssid_.end(), f.begin() + 10);
        std::copy(bssid_.begin(), bssid_.end(), f.begin() + 16);
        f.insert(f.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5});
        for (int i = 0; i < 40; ++i) f.push_back(static_cast<uint8_t>(n * 7 + i));
        return f;
    }
    NET_BUFFER_LIST* Send(const std::vector<uint8_t>& bytes) {
        NET_BUFFER_LIST* f = tx_->BuildFrame(bytes, 0);
        tx_->Queue(simtest::kGoPort, f);
        for (int i = 0; i < 20 && tx_->Queued(simtest::kGoPort) != 0; ++i) {
            tx_->Notify(simtest::kGoPort);
        }
        AdvanceUntil([] { return false; }, 10, 2);
        return f;
    }
    // The data frames the client heard from the BSS.
    std::vector<std::vector<uint8_t>> Heard() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& e : sta_->Log()) {
            if (!e.sent && (e.subtype & sim::kDataLogMark) != 0 && e.peer == bssid_) {
                out.push_back(e.mpdu);
            }
        }
        return out;
    }
    // The TIM bitmap byte of the association id in the last beacon (0 when
    // the bitmap does not reach it).
    uint8_t TimBitOfAid() const {
        const auto beacons = Beacons();
        if (beacons.empty()) return 0;
        const auto m = sim::ReadMgmt(beacons.back().mpdu);
        if (!m.has_value()) return 0;
        for (size_t at = 12; at + 2 <= m->body.size(); at += 2 + m->body[at + 1]) {
            if (m->body[at] != 5 || m->body[at + 1] < 4) continue;
            const uint8_t offset = m->body[at + 4] & 0xFE;
            const size_t byte = aid_ / 8;
            if (byte < offset || byte - offset >= m->body[at + 1] - 3u) return 0;
            return (m->body[at + 5 + byte - offset] >> (aid_ % 8)) & 1;
        }
        return 0;
    }

    // Whether the capture holds a beacon of the BSS with DTIM count 0.
    bool DtimBeaconSeen() const {
        for (const auto& b : Beacons()) {
            const auto m = sim::ReadMgmt(b.mpdu);
            if (!m.has_value()) continue;
            for (size_t at = 12; at + 2 <= m->body.size(); at += 2 + m->body[at + 1]) {
                if (m->body[at] == 5 && m->body[at + 1] >= 4 && m->body[at + 2] == 0) return true;
            }
        }
        return false;
    }

    static constexpr const char* kSsid = "qvo-doze";
    std::unique_ptr<sim::Station> sta_;
    uint16_t aid_ = 0;
};

TEST_P(SoftApPowerSaveTest, DozingClientsFramesWaitForPsPollAndWake) {
    StartAndAssociate();
    if (HasFatalFailure()) return;
    air_.ClearCapture();
    PowerManagement(true);
    std::vector<std::vector<uint8_t>> sent;
    for (uint8_t n = 1; n <= 3; ++n) {
        sent.push_back(OsFrame(sta_->Address(), n));
        Send(sent.back());
    }
    AdvanceUntil([] { return false; }, 700, 5);
    EXPECT_TRUE(Heard().empty()) << "a frame reached the dozing client";
    EXPECT_EQ(TimBitOfAid(), 1) << "the beacon's TIM does not name the client";

    PsPoll();
    ASSERT_TRUE(AdvanceUntil([&] { return Heard().size() == 1; }, 200));
    auto heard = Heard();
    ASSERT_GE(heard[0].size(), 24u);
    EXPECT_NE(heard[0][1] & 0x20, 0) << "More Data not set with two frames left";
    EXPECT_TRUE(
        std::equal(heard[0].begin() + 24, heard[0].end(), sent[0].begin() + 24, sent[0].end()));

    PowerManagement(false);
    ASSERT_TRUE(AdvanceUntil([&] { return Heard().size() == 3; }, 300));
    heard = Heard();
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(heard[i].size(), sent[i].size()) << i;
        EXPECT_TRUE(std::equal(heard[i].begin() + 24, heard[i].end(), sent[i].begin() + 24)) << i;
    }
    EXPECT_EQ(heard[2][1] & 0x20, 0);
    AdvanceUntil([] { return false; }, 400, 5);
    EXPECT_EQ(TimBitOfAid(), 0) << "the TIM still names the client";

    // Awake, a frame goes at once; one for a stranger is refused.
    const auto now = OsFrame(sta_->Address(), 9);
    Send(now);
    ASSERT_TRUE(AdvanceUntil([&] { return Heard().size() == 4; }, 200));
    NET_BUFFER_LIST* stranger = Send(OsFrame(sim::Mac{0x02, 0x77, 0, 0, 0, 1}, 1));
    ASSERT_TRUE(AdvanceUntil([&] { return tx_->Completions(stranger) != 0; }, 200));
    EXPECT_NE(tx_->CompletionStatus(stranger), static_cast<NDIS_STATUS>(STATUS_SUCCESS));

    // tshark: the TIM names the AID while it dozed, DTIM counts run 2, 1, 0.
    const auto lines =
        tsharkcheck::Fields(air_, "softap-ps-" + ChipIdName(GetParam()),
                            {"wlan.fc.type_subtype", "wlan.tim.dtim_count",
                             "wlan.tim.bmapctl.offset", "wlan.tim.partial_virtual_bitmap"});
    if (lines.has_value()) {
        std::vector<int> counts;
        bool named = false;
        for (const auto& line : *lines) {
            const auto f = tsharkcheck::Split(line);
            ASSERT_EQ(f.size(), 5u) << line;
            EXPECT_EQ(f[4], "") << "malformed: " << line;
            if (f[0] != "0x0008") continue;
            counts.push_back(std::stoi(f[1]));
            named |= !f[3].empty() && f[3] != "00";
        }
        EXPECT_TRUE(named) << "no beacon's bitmap named the client";
        ASSERT_GE(counts.size(), 6u);
        for (size_t i = 1; i < counts.size(); ++i) {
            EXPECT_EQ(counts[i], counts[i - 1] == 0 ? 2 : counts[i - 1] - 1) << i;
        }
    }
}

TEST_P(SoftApPowerSaveTest, FramesWaitingForARemovedClientFail) {
    StartAndAssociate();
    if (HasFatalFailure()) return;
    PowerManagement(true);
    NET_BUFFER_LIST* first = Send(OsFrame(sta_->Address(), 1));
    NET_BUFFER_LIST* second = Send(OsFrame(sta_->Address(), 2));
    AdvanceUntil([] { return false; }, 100, 5);
    ASSERT_EQ(tx_->Completions(first) + tx_->Completions(second), 0u) << "the frames did not wait";
    const MacTableEntry* e = MacTableLookup(adapter_, go_, sta_->Address().data());
    ASSERT_NE(e, nullptr);
    // The entry goes (as the access point's own deauthentication request
    // takes it): what waited for the client fails rather than staying for
    // the next client of its index.
    ASSERT_TRUE(MacTableDeleteAndResetEntry(adapter_, go_, e->WlanIndex, sta_->Address().data(), 1));
    ASSERT_TRUE(AdvanceUntil(
        [&] { return tx_->Completions(first) != 0 && tx_->Completions(second) != 0; }, 200));
    EXPECT_NE(tx_->CompletionStatus(first), static_cast<NDIS_STATUS>(STATUS_SUCCESS));
    EXPECT_NE(tx_->CompletionStatus(second), static_cast<NDIS_STATUS>(STATUS_SUCCESS));
    EXPECT_TRUE(Heard().empty());
}

TEST_P(SoftApPowerSaveTest, GroupFramesWaitForTheDtimBeaconWhileAClientDozes) {
    StartAndAssociate();
    if (HasFatalFailure()) return;
    const sim::Mac group = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    PowerManagement(true);
    air_.ClearCapture();
    // Just after a DTIM beacon, so that the frames wait for the next one.
    ASSERT_TRUE(AdvanceUntil([&] { return DtimBeaconSeen(); }, 400));
    AdvanceUntil([] { return false; }, 5);
    air_.ClearCapture();
    std::vector<std::vector<uint8_t>> sent;
    std::vector<NET_BUFFER_LIST*> frames;
    for (uint8_t n = 1; n <= 3; ++n) {
        sent.push_back(OsFrame(group, n));
        frames.push_back(tx_->BuildFrame(sent.back(), 0));
        tx_->Queue(simtest::kGoPort, frames.back());
    }
    for (int i = 0; i < 20 && tx_->Queued(simtest::kGoPort) != 0; ++i) {
        tx_->Notify(simtest::kGoPort);
    }
    // Two DTIM periods (3 beacons of 102.4 ms each).
    AdvanceUntil([] { return false; }, 700, 5);
    struct Seen {
        std::vector<uint8_t> mpdu;
        int dtimCount;       // of the last beacon before it
        bool groupBit;       // that beacon's TIM announced group traffic
        uint64_t afterUs;    // how long after that beacon
    };
    std::vector<Seen> heard;
    int dtimCount = -1;
    bool groupBit = false;
    uint64_t beaconUs = 0;
    bool announced = false;
    for (const auto& f : air_.Captured()) {
        if (f.mpdu.size() < 24) continue;
        const bool fromBss = std::equal(bssid_.begin(), bssid_.end(), f.mpdu.begin() + 10);
        if (!fromBss) continue;
        if (f.mpdu[0] == 0x80) {
            const auto m = sim::ReadMgmt(f.mpdu);
            if (!m.has_value()) continue;
            for (size_t at = 12; at + 2 <= m->body.size(); at += 2 + m->body[at + 1]) {
                if (m->body[at] != 5 || m->body[at + 1] < 4) continue;
                dtimCount = m->body[at + 2];
                groupBit = (m->body[at + 4] & 0x01) != 0;
                announced |= groupBit;
                beaconUs = f.timeUs;
            }
        } else if ((f.mpdu[0] & 0x0C) == 0x08 &&
                   std::equal(group.begin(), group.end(), f.mpdu.begin() + 4)) {
            heard.push_back({f.mpdu, dtimCount, groupBit, f.timeUs - beaconUs});
        }
    }
    EXPECT_TRUE(announced) << "no DTIM beacon announced the group frames";
    ASSERT_EQ(heard.size(), sent.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heard[i].dtimCount, 0) << "a group frame left outside a DTIM";
        EXPECT_TRUE(heard[i].groupBit);
        EXPECT_LT(heard[i].afterUs, 20'000u) << "not right after the DTIM beacon";
        ASSERT_EQ(heard[i].mpdu.size(), sent[i].size());
        EXPECT_TRUE(std::equal(heard[i].mpdu.begin() + 24, heard[i].mpdu.end(),
                               sent[i].begin() + 24));
        EXPECT_EQ((heard[i].mpdu[1] & 0x20) != 0, i + 1 < heard.size()) << "More Data";
    }

    // Awake, nobody dozes: a group frame goes at once.
    PowerManagement(false);
    air_.ClearCapture();
    Send(OsFrame(group, 9));
    bool atOnce = false;
    for (const auto& f : air_.Captured()) {
        atOnce |= f.mpdu.size() >= 24 && (f.mpdu[0] & 0x0C) == 0x08 &&
                  std::equal(group.begin(), group.end(), f.mpdu.begin() + 4);
    }
    EXPECT_TRUE(atOnce) << "a group frame waited with no client dozing";
}

// The only dozing client leaves while group frames wait for the DTIM: they
// leave at once, ahead of a newer group frame and in their order.
TEST_P(SoftApPowerSaveTest, HeldGroupFramesLeaveFirstInOrderWhenTheLastDozerLeaves) {
    StartAndAssociate();
    if (HasFatalFailure()) return;
    const sim::Mac group = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    PowerManagement(true);
    ASSERT_TRUE(AdvanceUntil([&] { return DtimBeaconSeen(); }, 400));
    AdvanceUntil([] { return false; }, 5);
    air_.ClearCapture();
    for (uint8_t n = 1; n <= 3; ++n) tx_->Queue(simtest::kGoPort, tx_->BuildFrame(OsFrame(group, n), 0));
    for (int i = 0; i < 20 && tx_->Queued(simtest::kGoPort) != 0; ++i) {
        tx_->Notify(simtest::kGoPort);
    }
    AdvanceUntil([] { return false; }, 10, 2);
    std::vector<uint8_t> deauth = {0xC0, 0, 0, 0};
    deauth.insert(deauth.end(), bssid_.begin(), bssid_.end());
    deauth.insert(deauth.end(), sta_->Address().begin(), sta_->Address().end());
    deauth.insert(deauth.end(), bssid_.begin(), bssid_.end());
    deauth.insert(deauth.end(), {0, 0, 3, 0});
    sta_->SendRaw(deauth);
    ASSERT_TRUE(AdvanceUntil(
        [&] { return MacTableLookup(adapter_, go_, sta_->Address().data()) == nullptr; }, 100));
    Send(OsFrame(group, 9));
    const auto groupPayloads = [&] {
        std::vector<uint8_t> marks;
        for (const auto& f : air_.Captured()) {
            if (f.mpdu.size() > 32 && (f.mpdu[0] & 0x0C) == 0x08 &&
                std::equal(group.begin(), group.end(), f.mpdu.begin() + 4)) {
                marks.push_back(static_cast<uint8_t>(f.mpdu[32] / 7));
            }
        }
        return marks;
    };
    // Well before the next DTIM beacon (three beacons of 102.4 ms away).
    ASSERT_TRUE(AdvanceUntil([&] { return groupPayloads().size() >= 4; }, 60, 2))
        << groupPayloads().size() << " group frames left";
    EXPECT_EQ(groupPayloads(), (std::vector<uint8_t>{1, 2, 3, 9}));
}

// An associated client that dozes authenticates again: the OS hears its
// association ended, once, and nobody is left dozing, so group frames no
// longer wait for the DTIM.
TEST_P(SoftApPowerSaveTest, ReauthenticationEndsTheAssociationOnceAndItsDoze) {
    StartAndAssociate();
    if (HasFatalFailure()) return;
    PowerManagement(true);
    ASSERT_EQ(go_->DozingClients.load(), 1u);
    host_.ClearIndications();
    sta_->Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
    ASSERT_TRUE(AdvanceUntil(
        [&] { return sta_->AuthState() == sim::Station::State::Authenticated; }, 500));
    Settle();
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
    EXPECT_EQ(go_->DozingClients.load(), 0u);
    air_.ClearCapture();
    const sim::Mac group = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Send(OsFrame(group, 9));
    bool atOnce = false;
    for (const auto& f : air_.Captured()) {
        atOnce |= f.mpdu.size() >= 24 && (f.mpdu[0] & 0x0C) == 0x08 &&
                  std::equal(group.begin(), group.end(), f.mpdu.begin() + 4);
    }
    EXPECT_TRUE(atOnce) << "a group frame waited for a client that is gone";
    AdvanceUntil([] { return false; }, 400, 5);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
}

// The group queue holds 32 frames; the 33rd is refused while they wait.
TEST_P(SoftApPowerSaveTest, ThirtyThirdHeldGroupFrameIsRefused) {
    StartAndAssociate();
    if (HasFatalFailure()) return;
    PowerManagement(true);
    const sim::Mac group = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<NET_BUFFER_LIST*> frames;
    for (uint8_t n = 0; n < 33; ++n) {
        frames.push_back(tx_->BuildFrame(OsFrame(group, n), 0));
        tx_->Queue(simtest::kGoPort, frames.back());
    }
    for (int i = 0; i < 200 && tx_->Queued(simtest::kGoPort) != 0; ++i) {
        tx_->Notify(simtest::kGoPort);
    }
    ASSERT_TRUE(AdvanceUntil([&] { return tx_->Completions(frames.back()) != 0; }, 5, 1));
    EXPECT_NE(tx_->CompletionStatus(frames.back()), static_cast<NDIS_STATUS>(STATUS_SUCCESS));
    // The 32 go with the next DTIM.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return std::all_of(frames.begin(), frames.end() - 1,
                               [&](auto* f) { return tx_->Completions(f) != 0; });
        },
        700, 5));
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(tx_->CompletionStatus(frames[i]), static_cast<NDIS_STATUS>(STATUS_SUCCESS)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, SoftApPowerSaveTest, ::testing::Values(0x3A41, 0x3A42),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
