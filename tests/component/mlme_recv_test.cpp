// Received management frames as the receive path hands them to the MLME:
// each frame is written here byte by byte from the 802.11 formats (not with
// the driver's builders) and goes through MlmeEnqueueForRecv; the test reads
// the (machine, message) pair back from the queued slot.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "os/wdi/oids.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Checks how the receive path sorts management frames: which machine and message each is queued
// for, and which are refused. Small builders make the frames, the fixture brings up port 0 with
// its queue and can add a second port, and Feed pushes one frame through and returns its pair or
// nothing. The verdict depends on the frame and also on port and adapter state, so the tests set
// protection, SAE, timer, task or role fields before feeding. Table tests compare many frames
// against one such state, while the others change it between feeds.
constexpr uint8_t kAp[6] = {0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0x01};
constexpr uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A management frame: frame control (type 0, the subtype, flags), duration,
// addresses 1-3, sequence control, then the body.
std::vector<uint8_t> Mgmt(uint8_t subtype, std::vector<uint8_t> body, uint8_t flags = 0,
                          const uint8_t* addr1 = kOwn) {
    // The subtype fills the upper four bits of the first byte, with type and version left 0:
    // subtype 11 gives 0xB0. With two duration bytes, three addresses and sequence control, the
    // header is 24 bytes, so a body starts at offset 24.
    std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4), flags, 0x00, 0x00};
    f.insert(f.end(), addr1, addr1 + 6);
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
std::vector<uint8_t> Auth(uint16_t seq) {
    // The body is algorithm 0, the transaction number in little-endian order and status 0, six
    // bytes in all.
    return Mgmt(11, {0x00, 0x00, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0, 0});
}
std::vector<uint8_t> Deauth(uint16_t reason, uint8_t flags = 0, const uint8_t* addr1 = kOwn) {
    // Only the low byte of the reason is written, which is enough for the one-digit reasons used
    // here; a reason above 255 would lose its upper part.
    return Mgmt(12, {static_cast<uint8_t>(reason), 0x00}, flags, addr1);
}
std::vector<uint8_t> Action(uint8_t category, uint8_t action, uint8_t token = 1) {
    // For SA Query (category 8) the token and the zero after it form the two-byte transaction
    // identifier, so the frame is just long enough to be accepted.
    return Mgmt(13, {category, action, token, 0x00});
}
const std::vector<uint8_t> kBeaconBody(12, 0x00);  // timestamp, interval, capability

struct Expect {
    uint32_t machine;
    uint32_t msg;
};

class MlmeRecv : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Port 1 is taken down before MlmeHalt: first its timers, then its slot in the adapter,
        // and last its memory, so that neither a timer nor the port table still points at it once
        // it is freed. The destructor is called by hand because the object was built with
        // placement new.
        if (port1_ != nullptr) {
            MlmePortFreeTimer(adapter_, port1_);
            adapter_->Ports[1] = nullptr;
            port1_->~PortContext();
            FreeMemoryWithMetaData(port1_, sizeof(PortContext));
        }
        MlmeHalt(adapter_, port0_);
        AdapterFixture::TearDown();
    }

    // Call it at most once per test: port1_ remembers a single port for TearDown to release. The
    // fields are filled in and the port entered in the table before its machines are initialised.
    PortContext* Port1() {
        void* mem = nullptr;
        EXPECT_EQ(ALLOC_MEM(adapter_, &mem, sizeof(PortContext), os::PoolTag("21ZQ")),
                  STATUS_SUCCESS);
        port1_ = new (mem) PortContext{};
        port1_->Adapter = adapter_;
        port1_->PortNumber = 1;
        port1_->PortType = PORT_TYPE_P2P_DEVICE;
        port1_->InUse = 1;
        adapter_->Ports[1] = port1_;
        MlmePortMachinesInit(adapter_, port1_);
        return port1_;
    }

    // The pair the frame was queued with, or none when it was not queued.
    std::optional<Expect> Feed(const std::vector<uint8_t>& frame, PortContext* port = nullptr) {
        MlmeQueue& q = adapter_->Mlme;
        const uint32_t before = q.Count;
        // The sender index 3 and the three signal values are arbitrary markers, looked for again
        // in the queued slot. A refused frame must leave the count as it was.
        if (!MlmeEnqueueForRecv(adapter_, port != nullptr ? port : port0_, 3, -40, -50, -60,
                                static_cast<uint32_t>(frame.size()), frame.data())) {
            EXPECT_EQ(q.Count, before);
            return std::nullopt;
        }
        EXPECT_EQ(q.Count, before + 1);
        // WriteIndex is the next slot to fill, so the newest frame lies one behind it. Adding the
        // size minus one before the modulo keeps the sum from going below zero: a WriteIndex of 0
        // gives the last slot.
        const MlmeQueueElement& e =
            q.Entries[(q.WriteIndex + MLME_QUEUE_SIZE - 1) % MLME_QUEUE_SIZE];
        EXPECT_EQ(e.BodyLength, frame.size());
        EXPECT_EQ(std::memcmp(e.Body, frame.data(), frame.size()), 0);
        EXPECT_EQ(e.SenderWlanIndex, 3);
        EXPECT_EQ(e.Rssi[2], -60);
        return Expect{e.MachineId, e.MsgId};
    }

    // A link with management-frame protection in force.
    void ProtectLink() {
        // Bit 0x80 of the RSN capabilities says that a side is capable of management frame
        // protection, and it is set for both ends. The pairwise key matters as well: clearing that
        // one field later turns the same frame back into an ordinary deauthentication.
        port0_->OwnRsnCapabilities = 0x80;
        port0_->ApRsnCapabilities = 0x80;
        port0_->Cipher.UnicastCipher = 4;
        adapter_->PairwiseKeyInstalled = 1;
        port0_->PortFlags = PORT_FLAG_CONNECTED;
    }

    PortContext* port1_ = nullptr;
};

struct Row {
    const char* name;
    std::vector<uint8_t> frame;
    // An empty value means that the frame must not be queued at all.
    std::optional<Expect> expected;
};

}  // namespace

// Runs with the fixture's defaults: no SAE and no protection. Authentication frames split by
// transaction number, odd ones to machine 3 and even ones to machine 2. For machine 8 the message
// equals the category in the rows for 3, 4 and 21, but category 25 becomes message 13.
TEST_F(MlmeRecv, StationFramesLandOnTheirMachineAndMessage) {
    const Row rows[] = {
        {"AssocRequest", Mgmt(0, {0, 0, 0, 0}), Expect{1, 4}},
        {"AssocResponse", Mgmt(1, {0, 0, 0, 0, 1, 0}), Expect{1, 5}},
        {"ReassocRequest", Mgmt(2, {0, 0, 0, 0}), Expect{1, 6}},
        {"ReassocResponse", Mgmt(3, {0, 0, 0, 0, 1, 0}), Expect{1, 7}},
        {"ProbeResponse", Mgmt(5, kBeaconBody), Expect{4, 4}},
        {"Beacon", Mgmt(8, kBeaconBody, 0, kBroadcast), Expect{4, 3}},
        {"Atim", Mgmt(9, {}), Expect{4, 5}},
        {"Disassociation", Mgmt(10, {0x08, 0x00}), Expect{1, 3}},
        {"AuthSeq1", Auth(1), Expect{3, 1}},
        {"AuthSeq2", Auth(2), Expect{2, 1}},
        {"AuthSeq3", Auth(3), Expect{3, 1}},
        {"AuthSeq4", Auth(4), Expect{2, 1}},
        {"AuthSeq5", Auth(5), std::nullopt},
        {"Deauthentication", Deauth(1), Expect{3, 2}},
        {"DlsRequest", Action(2, 0), Expect{7, 1}},
        {"DlsResponse", Action(2, 1), Expect{7, 2}},
        {"DlsTeardown", Action(2, 2), Expect{7, 4}},
        {"DlsOther", Action(2, 3), std::nullopt},
        {"SaQueryRequest", Action(8, 0), Expect{18, 1}},
        {"SaQueryResponse", Action(8, 1), Expect{18, 2}},
        {"SaQueryOther", Action(8, 2), std::nullopt},
        {"Vendor", Action(127, 0), std::nullopt},
        {"VendorWithErrorBit", Action(0xFF, 0), std::nullopt},
        {"PublicAction", Action(4, 9), Expect{8, 4}},
        {"Category21", Action(21, 0), Expect{8, 21}},
        {"Category25", Action(25, 0), Expect{8, 13}},
        {"ActionNoAck", Mgmt(14, {3, 0, 1}), Expect{8, 3}},
        {"Reserved6", Mgmt(6, {}), std::nullopt},
        {"Reserved15", Mgmt(15, {}), std::nullopt},
        {"DataFrame",
         {0x08, 0x00, 0, 0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0, 0},
         std::nullopt},
        // Frames too short for the fields they are classified on.
        {"ShorterThanAHeader",
         [] {
             // Cuts the bare 24-byte header to 20, which removes the end of address 3 and the
             // sequence control.
             auto f = Mgmt(8, {});
             f.resize(20);
             return f;
         }(),
         std::nullopt},
        {"AuthWithoutStatus", Mgmt(11, {0, 0, 1, 0}), std::nullopt},
        {"DeauthWithoutReason", Mgmt(12, {0x01}), std::nullopt},
        {"ActionWithoutCode", Mgmt(13, {4}), std::nullopt},
        {"SaQueryWithoutId", Mgmt(13, {8, 0, 1}), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = Feed(row.frame);
        // Stops the test at the first row whose outcome differs, so later rows are not tried; the
        // trace names the row.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(got->machine, row.expected->machine);
            EXPECT_EQ(got->msg, row.expected->msg);
        }
    }
}

TEST_F(MlmeRecv, SaeAuthenticationGoesToTheSaeMachine) {
    // The frames still carry algorithm number 0, so it is this port flag that redirects them. Both
    // directions now share one machine, and the message tells them apart: transaction 1 gives 1
    // and transaction 2 gives 3.
    port0_->SaeAuth = 1;
    EXPECT_EQ(Feed(Auth(1))->machine, SAE_STATE_MACHINE);
    EXPECT_EQ(Feed(Auth(1))->msg, 1u);
    EXPECT_EQ(Feed(Auth(2))->msg, 3u);
    EXPECT_EQ(Feed(Auth(4))->machine, SAE_STATE_MACHINE);
}

// With protected management frames in force an unprotected teardown, which
// anyone can forge, never ends the link: reasons 6 and 7 sent to us start an
// SA Query, everything else unprotected is dropped.
TEST_F(MlmeRecv, UnprotectedTeardownOnAProtectedLink) {
    ProtectLink();
    // The flag 0x40 is the Protected Frame bit of the frame control's second byte. With it, reason
    // 7 is delivered as a normal deauthentication; without it, the same reason yields message 0 of
    // machine 18.
    const Row rows[] = {
        {"Deauth7StartsSaQuery", Deauth(7), Expect{18, 0}},
        {"Deauth6StartsSaQuery", Deauth(6), Expect{18, 0}},
        {"Disassoc7StartsSaQuery", Mgmt(10, {7, 0}), Expect{18, 0}},
        {"ProtectedDeauth", Deauth(7, 0x40), Expect{3, 2}},
        {"ProtectedDisassoc", Mgmt(10, {1, 0}, 0x40), Expect{1, 3}},
        {"UnprotectedDeauthReason1", Deauth(1), std::nullopt},
        {"UnprotectedDisassocReason8", Mgmt(10, {8, 0}), std::nullopt},
        {"GroupAddressedDeauth7", Deauth(7, 0, kBroadcast), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = Feed(row.frame);
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(got->machine, row.expected->machine);
            EXPECT_EQ(got->msg, row.expected->msg);
        }
    }
}

TEST_F(MlmeRecv, NoSecondSaQueryAndNoneWhileTheLinkGoes) {
    ProtectLink();
    PlatformArmTimer(port0_, &port0_->PmfReqTimer, 200);  // an SA Query is running
    // The running timer is what blocks a second query: once it is cancelled, the identical frame
    // is accepted. Each later condition is likewise lifted before the next is set, so that a
    // refusal has a single cause.
    EXPECT_FALSE(Feed(Deauth(7)).has_value());
    PlatformCancelTimer(&port0_->PmfReqTimer, nullptr);
    EXPECT_TRUE(Feed(Deauth(7)).has_value());

    port0_->LinkEventBits = LINK_EVENT_DISCONNECT_REQUESTED;
    EXPECT_FALSE(Feed(Deauth(7)).has_value());
    port0_->LinkEventBits = 0;
    adapter_->TaskCb.CurrentTaskOid = OID_WDI_TASK_DISCONNECT;
    adapter_->TaskCb.Pending = 1;
    EXPECT_FALSE(Feed(Deauth(7)).has_value());
    adapter_->TaskCb.Pending = 0;
    // Without protection the same frame is an ordinary deauthentication.
    adapter_->PairwiseKeyInstalled = 0;
    EXPECT_EQ(Feed(Deauth(7))->machine, AUTH_RSP_STATE_MACHINE);
}

TEST_F(MlmeRecv, PortFiltersOfTheStationSide) {
    PortContext* device = Port1();
    // The two body bytes are an SSID element of length zero, the wildcard form.
    const auto probe = Mgmt(4, {0x00, 0x00}, 0, kBroadcast);
    EXPECT_FALSE(Feed(probe).has_value());  // port 0 has no use for probe requests
    EXPECT_EQ(Feed(probe, device)->msg, 9u);

    // A public action frame that is not the awaited answer.
    device->ActionMachine.CurrState = 1;
    // With token 5 awaited, action 9 carrying 5 gives message 4 and carrying 6 gives 19. Action 34
    // gives message 4 in spite of its token 6, so the mismatch does not divert every public
    // action.
    device->ExpectedActionDialogToken = 5;
    EXPECT_EQ(Feed(Action(4, 9, 5), device)->msg, 4u);
    EXPECT_EQ(Feed(Action(4, 9, 6), device)->msg, 19u);
    EXPECT_EQ(Feed(Action(4, 34, 6), device)->msg, 4u);

    // Group-addressed beacons heard on 6 GHz stay with port 0.
    adapter_->RecvBand = 3;
    adapter_->RecvChannel = 37;
    const auto beacon = Mgmt(8, kBeaconBody, 0, kBroadcast);
    EXPECT_FALSE(Feed(beacon, device).has_value());
    EXPECT_TRUE(Feed(beacon).has_value());
    const MlmeQueue& q = adapter_->Mlme;
    // The newest slot holds port 0's beacon, as port 1's copy was refused. It must carry the band
    // and channel that the adapter held on reception.
    const MlmeQueueElement& last =
        q.Entries[(q.WriteIndex + MLME_QUEUE_SIZE - 1) % MLME_QUEUE_SIZE];
    EXPECT_EQ(last.RecvBand, 3);
    EXPECT_EQ(last.RecvChannel, 37);
    EXPECT_EQ(last.PortIndex, 0u);
}

TEST_F(MlmeRecv, AccessPointPortsTakeClientFramesButNotBeacons) {
    PortContext* go = Port1();
    // The port type stays that of a P2P device; these two fields are what make the port act as an
    // access point here. An association request then reaches the access point's machine as message
    // 2, where port 0 would queue it as message 4 of machine 1.
    go->PortSubState = 3;
    go->GoStarted = 1;
    EXPECT_FALSE(Feed(Mgmt(8, kBeaconBody, 0, kBroadcast), go).has_value());
    const auto assoc = Feed(Mgmt(0, {0, 0, 0, 0}), go);
    ASSERT_TRUE(assoc.has_value());
    EXPECT_EQ(assoc->machine, AP_ASSOC_STATE_MACHINE);
    EXPECT_EQ(assoc->msg, 2u);
}
