// Clients leave the adapter's access point over the simulated air: by
// their own deauthentication or disassociation; by the firmware's idle
// reports (after the tolerance, a deauthentication with reason 4 and the
// OS told on the client's own port); by the OS's disassociate-peer for one
// client or, with the broadcast address, for all; a stranger's data gets
// one deauthentication (reason 6) per second; and a hundred connect and
// leave cycles return every entry to the pool, with stop AP leaving no
// station record.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "sim/air/station.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_world.h"
#include "tests/support/tshark_check.h"

namespace {

using simtest::SoftApWorld;

// Management frame subtypes as they stand in the first frame control byte, four bits up: 10
// becomes 0xA0 and 12 becomes 0xC0. Heard compares them unshifted with the station's log.
constexpr uint8_t kSubDisassoc = 10;
constexpr uint8_t kSubDeauth = 12;

// Runs each test once per chip ID. Start and Associate both end by clearing the host's
// indications, so a later Disassociations call counts only what came after the last client joined.
class SoftApLeaveTest : public SoftApWorld<uint16_t> {
  protected:
    void DropAccessPoints() override { stations_.clear(); }

    void Start() {
        os::wdi::ApStartSettings s;
        s.ssid = kSsid;
        s.channel = 6;
        s.band = 1;
        ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
        // Drops whatever the start itself indicated, so the tests count from zero.
        host_.ClearIndications();
    }
    // The last address byte is all that tells stations apart, so it must differ between clients
    // living in one test. Channel 6 matches the one Start uses. The reference stays good while the
    // vector grows, because the vector holds pointers, and dies when stations_ is cleared.
    sim::Station& NewStation(uint8_t last) {
        const sim::Mac address = {0x02, 0x5C, 0x00, 0x00, 0x03, last};
        stations_.push_back(std::make_unique<sim::Station>(
            air_, address, sim::MakeChannel(sim::AirBand::Band2G4, 6)));
        return *stations_.back();
    }
    // Authentication, the request, the OS's yes and the answer.
    void Associate(sim::Station& sta) {
        sta.Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
        ASSERT_TRUE(AdvanceUntil(
            [&] { return sta.AuthState() == sim::Station::State::Authenticated; }, 500));
        sta.Associate(bssid_, kSsid, sim::StationCapabilities{});
        // Kept outside the lambda, which is polled many times: once the request is found it is
        // held, and the host is not asked again.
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
        // Lets the queued work run before simulated time moves on, so the wait for the answer is
        // not spent on work still in the queue.
        os::FlushWorkItems();
        ASSERT_TRUE(AdvanceUntil([&] { return sta.Answer().has_value(); }, 300));
        Settle();
        // Both ends must agree: the station got status 0, and the adapter's entry has reached
        // AssocState 2.
        ASSERT_EQ(sta.Answer()->status, 0);
        const MacTableEntry* e = EntryOf(sta);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->AssocState, 2u);
        host_.ClearIndications();
    }
    // Null means the adapter holds no entry for the client, which is how the tests recognise that
    // it is gone. Look it up afresh after each step instead of keeping the pointer.
    const MacTableEntry* EntryOf(const sim::Station& sta) {
        return MacTableLookup(adapter_, go_, sta.Address().data());
    }
    // Searches the simulated firmware's own station records by address, apart from the driver's
    // table, so a test can tell that both sides forgot the client. A record without an address
    // blob is passed over.
    bool FirmwareKnows(const sim::Station& sta) {
        for (const auto& [wlan, rec] : slot_->Fw().Tables().staRecs) {
            const auto it = rec.blobs.find("address");
            if (it != rec.blobs.end() &&
                std::equal(it->second.begin(), it->second.end(), sta.Address().begin())) {
                return true;
            }
        }
        return false;
    }
    // The reasons of the frames of the subtype the station heard from the BSS.
    static std::vector<uint16_t> Heard(const sim::Station& sta, uint8_t subtype) {
        std::vector<uint16_t> out;
        for (const auto& e : sta.Log()) {
            // The reason code follows the 24-byte management header, so 26 bytes are the least
            // that can be read. Frames the station sent itself do not count.
            if (!e.sent && e.subtype == subtype && e.mpdu.size() >= 26) {
                // The reason is little-endian: bytes 4, 0 give 4. The shift binds tighter than the
                // OR.
                out.push_back(static_cast<uint16_t>(e.mpdu[24] | e.mpdu[25] << 8));
            }
        }
        return out;
    }
    // The OS's disassociation indications: port and status per peer.
    std::vector<std::pair<uint16_t, os::wdi::WdiDisassociationValue>> Disassociations() {
        std::vector<std::pair<uint16_t, os::wdi::WdiDisassociationValue>> out;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code != NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) continue;
            os::wdi::WdiDisassociation record{};
            // An indication whose payload does not parse is left out, so it shows up in the tests
            // as a missing entry in the count.
            if (os::wdi::TlvParse(os::wdi::kWdiMsgDisassociation, ind.Payload, nullptr, &record,
                                  sizeof record) == STATUS_SUCCESS) {
                out.emplace_back(ind.Header.PortId, record.Parameters);
            }
        }
        return out;
    }
    // The OS's disconnect task for the peer on the access point's port.
    void OsDisassociate(const sim::Mac& peer) {
        os::wdi::WdiDisconnectParameters p{};
        std::copy(peer.begin(), peer.end(), p.PeerMacAddress);
        // The OS asks with reason 1, yet the tests expect 4 in the frames on the air: the code
        // sent to the client is not taken from this task.
        p.ReasonCode = 1;
        os::wdi::WdiMessageHeader h{};
        h.PortId = simtest::kGoPort;
        h.TransactionId = 0x61;
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DISCONNECT, h, os::wdi::kWdiMsgTaskDisconnect, &p)
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        // A condition that never holds makes the simulation run the whole span instead of stopping
        // early. The result is then of no use and is ignored.
        AdvanceUntil([] { return false; }, 100, 2);
        Settle();
    }
    // A data frame to the BSS from the station, whatever its state.
    static std::vector<uint8_t> DataFrame(const sim::Station& sta, const sim::Mac& bssid) {
        // Type data with the to-DS bit set, which fixes the address order: BSSID, then the sender,
        // then the final destination.
        std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), bssid.begin(), bssid.end());
        f.insert(f.end(), sta.Address().begin(), sta.Address().end());
        const sim::Mac dest = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        f.insert(f.end(), dest.begin(), dest.end());
        // Two bytes of sequence control complete the 24-byte header. The LLC/SNAP header for IPv4
        // and the first four bytes of an IP header follow, making 36 bytes in all.
        f.insert(f.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0, 0, 20});
        return f;
    }
    // Plays one idle report from the firmware, with the station record's index in the first body
    // byte. Each call stands for one report, so a test reaches the tolerance by counting calls.
    void FireAgeout(uint8_t staRec) {
        sim::fw::Answer a;
        a.form = sim::fw::Answer::Form::Legacy;
        a.id = 0x19;
        a.body = {staRec, 0, 0, 0};
        slot_->Fw().Send(a);
        AdvanceUntil([] { return false; }, 4, 1);
        Settle();
    }

    static constexpr const char* kSsid = "qvo-leave";
    std::vector<std::unique_ptr<sim::Station>> stations_;
};

TEST_P(SoftApLeaveTest, ClientDeauthenticationAndDisassociationRemoveIt) {
    Start();
    // The OS hears each, with the way the client left and its reason.
    for (const auto& [subtype, status] : {std::pair<uint8_t, uint32_t>{kSubDeauth, 0x00010003},
                                          std::pair<uint8_t, uint32_t>{kSubDisassoc, 0x00020003}}) {
        // The subtype doubles as the last address byte, so the two passes use different clients.
        sim::Station& sta = NewStation(subtype);
        Associate(sta);
        std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4), 0, 0, 0};
        f.insert(f.end(), bssid_.begin(), bssid_.end());
        f.insert(f.end(), sta.Address().begin(), sta.Address().end());
        f.insert(f.end(), bssid_.begin(), bssid_.end());
        // Sequence control, then reason 3 in little-endian order.
        f.insert(f.end(), {0, 0, 3, 0});
        sta.SendRaw(f);
        ASSERT_TRUE(AdvanceUntil([&] { return EntryOf(sta) == nullptr; }, 300)) << int(subtype);
        Settle();
        EXPECT_FALSE(FirmwareKnows(sta)) << int(subtype);
        const auto d = Disassociations();
        // Holds in the second pass too, because Associate cleared the first client's indication.
        ASSERT_EQ(d.size(), 1u) << int(subtype);
        EXPECT_EQ(d[0].second.Reason, status);
        EXPECT_EQ(d[0].first, simtest::kGoPort);
    }
}

TEST_P(SoftApLeaveTest, AgeoutAfterToleranceSendsReason4_DepartureTellsTheClientsOwnPort) {
    Start();
    sim::Station& sta = NewStation(1);
    Associate(sta);
    // Read while the entry exists: the reports need the index, and the entry is gone by the end.
    const uint8_t staRec = EntryOf(sta)->StaRecIndex;
    const uint8_t tolerance = adapter_->Registry.P2PAgeout;
    ASSERT_GT(tolerance, 0);
    // Reports up to the tolerance are only counted. With a tolerance of 3, three reports leave the
    // client in place with a count of 3, and the fourth sends it away.
    for (uint8_t i = 0; i < tolerance; ++i) FireAgeout(staRec);
    ASSERT_NE(EntryOf(sta), nullptr) << "gone before the tolerance ran out";
    EXPECT_EQ(EntryOf(sta)->AgeoutCount, tolerance);
    EXPECT_TRUE(Heard(sta, kSubDeauth).empty());
    FireAgeout(staRec);
    ASSERT_TRUE(AdvanceUntil([&] { return !Heard(sta, kSubDeauth).empty(); }, 200));
    EXPECT_EQ(Heard(sta, kSubDeauth), std::vector<uint16_t>{4});
    EXPECT_EQ(EntryOf(sta), nullptr);
    EXPECT_FALSE(FirmwareKnows(sta));
    const auto d = Disassociations();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].first, simtest::kGoPort) << "told on the client's own port (departure)";
    EXPECT_TRUE(std::equal(sta.Address().begin(), sta.Address().end(), d[0].second.PeerMacAddress));
    // The lower half is reason 4. The upper half is 2 although the station heard a
    // deauthentication, so here it does not mirror the frame's subtype.
    EXPECT_EQ(d[0].second.Reason, 0x00020004u);
}

TEST_P(SoftApLeaveTest, OsDisassociatesOneThenAll) {
    Start();
    sim::Station& a = NewStation(1);
    sim::Station& b = NewStation(2);
    sim::Station& c = NewStation(3);
    Associate(a);
    Associate(b);
    Associate(c);
    OsDisassociate(a.Address());
    EXPECT_EQ(EntryOf(a), nullptr);
    EXPECT_FALSE(FirmwareKnows(a));
    // One named client gets a deauthentication, whereas the broadcast request further down gives
    // each client a disassociation. Both carry reason 4, but the OS is told different values.
    EXPECT_EQ(Heard(a, kSubDeauth), std::vector<uint16_t>{4});
    EXPECT_NE(EntryOf(b), nullptr);
    EXPECT_TRUE(FirmwareKnows(b));
    auto d = Disassociations();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].second.Reason, 7u) << "the OS is told reason 7 for what it asked";

    host_.ClearIndications();
    OsDisassociate(sim::kBroadcastMac);
    for (sim::Station* s : {&b, &c}) {
        EXPECT_EQ(EntryOf(*s), nullptr);
        EXPECT_FALSE(FirmwareKnows(*s));
        EXPECT_EQ(Heard(*s, kSubDisassoc), std::vector<uint16_t>{4});
    }
    d = Disassociations();
    EXPECT_EQ(d.size(), 2u);
    for (const auto& [port, v] : d) EXPECT_EQ(v.Reason, 0x00020004u);

    // The chip ID keeps the two runs' names apart: 14913 and 14914.
    const auto lines = tsharkcheck::Fields(air_, "softap-leave-" + std::to_string(GetParam()),
                                           {"wlan.fc.type_subtype", "wlan.fixed.reason_code"});
    if (lines.has_value()) {
        size_t goodbyes = 0;
        for (const auto& line : *lines) {
            const auto f = tsharkcheck::Split(line);
            // Two fields are asked for and three come back; the last one is the malformed mark,
            // empty for a well-formed frame.
            ASSERT_EQ(f.size(), 3u) << line;
            EXPECT_EQ(f[2], "") << "malformed: " << line;
            if (f[0] == "0x000a" || f[0] == "0x000c") {
                ++goodbyes;
                EXPECT_EQ(f[1], "0x0004") << line;
            }
        }
        // One frame for the first client and one each for the other two: the broadcast request
        // does not become a single broadcast frame.
        EXPECT_EQ(goodbyes, 3u);
    }
}

TEST_P(SoftApLeaveTest, StrangersDataGetsOneDeauthenticationPerSecond) {
    Start();
    sim::Station& x = NewStation(7);
    sim::Station& y = NewStation(8);
    // Ten frames, 20 ms apart, all fall within one second, so only the first is answered.
    for (int i = 0; i < 10; ++i) {
        x.SendRaw(DataFrame(x, bssid_));
        AdvanceUntil([] { return false; }, 20, 2);
    }
    y.SendRaw(DataFrame(y, bssid_));
    AdvanceUntil([] { return false; }, 20, 2);
    Settle();
    EXPECT_EQ(Heard(x, kSubDeauth), std::vector<uint16_t>{6});
    EXPECT_TRUE(Heard(y, kSubDeauth).empty()) << "the limit is the port's, not the sender's";
    // Brings the time to about 1120 ms after the first frame, past the one-second limit, so the
    // next frame is answered again.
    AdvanceUntil([] { return false; }, 900, 5);
    x.SendRaw(DataFrame(x, bssid_));
    AdvanceUntil([] { return false; }, 20, 2);
    Settle();
    EXPECT_EQ(Heard(x, kSubDeauth), (std::vector<uint16_t>{6, 6}));
}

TEST_P(SoftApLeaveTest, AuthenticatedOnlySenderIsSentAway_DepartureOnTheReceivingPort) {
    Start();
    sim::Station& sta = NewStation(9);
    sta.Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
    ASSERT_TRUE(
        AdvanceUntil([&] { return sta.AuthState() == sim::Station::State::Authenticated; }, 500));
    Settle();
    // Authentication alone already makes an entry, so there is something to remove although the
    // client never associated.
    ASSERT_NE(EntryOf(sta), nullptr);
    sta.SendRaw(DataFrame(sta, bssid_));
    ASSERT_TRUE(AdvanceUntil([&] { return EntryOf(sta) == nullptr; }, 200));
    Settle();
    EXPECT_EQ(Heard(sta, kSubDisassoc), std::vector<uint16_t>{7});
    EXPECT_EQ(Heard(sta, kSubDeauth), std::vector<uint16_t>{7});
    EXPECT_FALSE(FirmwareKnows(sta));
    EXPECT_TRUE(Disassociations().empty()) << "the OS never knew the client";
}

TEST_P(SoftApLeaveTest, HundredCyclesReturnEveryEntryAndStopLeavesNoRecord) {
    Start();
    // Taken after the start, so entries the access point itself may hold are not mistaken for
    // leaks.
    const uint32_t freeAtStart = adapter_->MacTab.FreeCount;
    for (int cycle = 0; cycle < 100; ++cycle) {
        sim::Station& sta = NewStation(static_cast<uint8_t>(cycle));
        Associate(sta);
        // A fatal assertion inside Associate returns only from that helper; without this check the
        // cycle would go on with a client that never joined.
        if (HasFatalFailure()) return;
        // Even cycles leave at the OS's request and odd ones by the client's own frame, 50 of
        // each, so both ways must give the entry back.
        if (cycle % 2 == 0) {
            OsDisassociate(sta.Address());
        } else {
            std::vector<uint8_t> f = {kSubDeauth << 4, 0, 0, 0};
            f.insert(f.end(), bssid_.begin(), bssid_.end());
            f.insert(f.end(), sta.Address().begin(), sta.Address().end());
            f.insert(f.end(), bssid_.begin(), bssid_.end());
            f.insert(f.end(), {0, 0, 3, 0});
            sta.SendRaw(f);
            ASSERT_TRUE(AdvanceUntil([&] { return EntryOf(sta) == nullptr; }, 300));
            Settle();
        }
        ASSERT_EQ(EntryOf(sta), nullptr) << "cycle " << cycle;
        // Destroys this cycle's station, so its reference must not be used past here.
        stations_.clear();
    }
    EXPECT_EQ(adapter_->MacTab.FreeCount, freeAtStart);
    // Address byte 200 lies outside the 0 to 99 used by the cycles. This client is still
    // associated when the access point stops, so the stop has to remove it.
    sim::Station& last = NewStation(200);
    Associate(last);
    ASSERT_EQ(StopAp(), STATUS_SUCCESS);
    EXPECT_EQ(EntryOf(last), nullptr);
    EXPECT_EQ(adapter_->MacTab.FreeCount, freeAtStart);
    for (const auto& [wlan, rec] : slot_->Fw().Tables().staRecs) {
        // Only records tied to this access point's BSS count as left over; one without a "bss"
        // value passes.
        const auto it = rec.values.find("bss");
        EXPECT_FALSE(it != rec.values.end() && it->second == go_->BssIndex)
            << "station record " << int(wlan);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, SoftApLeaveTest, ::testing::Values(0x3A41, 0x3A42),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
