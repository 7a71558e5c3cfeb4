// The unified network, BSS, station-record and beamforming builders: the
// order and sizes of the commands they append, the elements a tag table
// writes or leaves out, the translated codes, and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/nic_uni_cmd_bss.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndiscommon/memory.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Two lowercase digits per byte, high half first, so byte k of an entry starts at character 2k.
// The substr offsets in the tests rely on this.
std::string ToHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// Build runs one builder on port 0 and leaves the resulting list of commands in `request_`. Entry,
// Hex and Tags then read that list until the next Build or the teardown frees it.
class UniBss : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        port0_->BssIndex = 0;
        // 200 differs from the 100 that a group owner's BSS is expected to carry, so the tests can
        // tell which of the two was sent.
        port0_->BeaconInterval = 200;
        port0_->DtimPeriod = 2;
        adapter_->BssSlots[0] = {1, port0_};
        MlmeSyncInitMacTabPool(adapter_);
    }
    // Entries and the station table are released first, while the adapter and port they belong to
    // still exist.
    void TearDown() override {
        FreeEntries();
        if (macTab_) MlmeSyncDeInitMacTab(adapter_, port0_);
        AdapterFixture::TearDown();
    }
    // The port's access point, found by its BSSID.
    MacTableEntry* Peer() {
        MlmeSyncInitMacTab(adapter_, port0_, 1);
        macTab_ = true;
        // The entry is picked by the port's role. The same BSSID is then written to port and
        // entry, so that a lookup by address can match them.
        MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port0_, GetWlanRoleType(port0_));
        const uint8_t bssid[6] = {0x02, 0x42, 0x42, 0x42, 0x42, 0x42};
        std::memcpy(port0_->CurrentBssid, bssid, 6);
        if (peer != nullptr) std::memcpy(peer->Addr, bssid, 6);
        return peer;
    }
    NTSTATUS Build(UniCmdBuilder builder, uint8_t id, uint8_t ext, std::vector<uint8_t> payload) {
        // The old list must go before `request_` is replaced below, or its head pointer would be
        // lost. Pointers from an earlier Entry call are invalid from here on.
        FreeEntries();
        // The payload is kept in a member so that it outlives this call together with the request
        // that refers to it.
        payload_ = std::move(payload);
        request_ = UniCmdRequest{};
        request_.LegacyId = id;
        request_.LegacyExtendedId = ext;
        request_.Set = 1;
        request_.LegacyPayload = payload_;
        return builder(port0_, &request_);
    }
    // Gives null when the list has fewer than n + 1 entries.
    UniCmdEntry* Entry(size_t n) {
        UniCmdEntry* e = request_.Head;
        for (size_t i = 0; i < n && e != nullptr; ++i) e = e->Next;
        return e;
    }
    std::string Hex(size_t n) {
        UniCmdEntry* e = Entry(n);
        // A missing entry reads as "none", so a comparison fails with a message instead of
        // following a null pointer.
        return e == nullptr ? "none" : ToHex({e->Payload, e->PayloadLength});
    }
    // The tags of the entry's elements from `from` on, in order.
    std::vector<uint16_t> Tags(size_t n, size_t from) {
        std::vector<uint16_t> tags;
        UniCmdEntry* e = Entry(n);
        if (e == nullptr) return tags;
        ByteReader r({e->Payload, e->PayloadLength});
        // `from` skips the command's fixed header: 4 bytes for the BSS and beamforming commands, 8
        // for station records.
        size_t at = from;
        while (r.Has(at, 4)) {
            const uint16_t length = r.U16(at + 2);
            // An element's length counts its own 4-byte header. A smaller value is malformed, and
            // 0 would keep the loop on the same spot forever.
            if (length < 4 || !r.Has(at, length)) break;
            tags.push_back(r.U16(at));
            at += length;
        }
        // Stopping early or leaving stray bytes at the end makes `at` differ from the payload
        // length, so a Tags call checks the element lengths too.
        EXPECT_EQ(at, e->PayloadLength) << "elements do not fill the entry";
        return tags;
    }
    void FreeEntries() {
        for (UniCmdEntry* e = request_.Head; e != nullptr;) {
            // The link is read before the entry that holds it is freed.
            UniCmdEntry* next = e->Next;
            FreeMemoryWithMetaData(e, sizeof(UniCmdEntry) + e->PayloadLength);
            e = next;
        }
        // Clearing the head makes a second call harmless, as when TearDown follows a test that has
        // already freed its entries.
        request_ = UniCmdRequest{};
    }

    std::vector<uint8_t> payload_;
    UniCmdRequest request_;
    bool macTab_ = false;
};

// Byte 3 is the own-MAC index, bytes 4 to 9 are the device address and byte 10 is the WLAN index,
// as the expected elements below show.
std::vector<uint8_t> Activation(uint8_t bss, uint8_t active) {
    return {bss, active, 1, 2, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 7, 0x0B};
}

}  // namespace

// ---------------------------------------------------------------- activation

TEST_F(UniBss, ActivationSendsTheDeviceBeforeItsBssAndDeactivationTheOtherWay) {
    ASSERT_EQ(Build(nicUniCmdBssActivateCtrl, 0x11, 0, Activation(4, 1)), STATUS_SUCCESS);
    ASSERT_EQ(request_.EntryCount, 2u);
    EXPECT_EQ(Entry(0)->CommandId, 0x01);
    EXPECT_EQ(Hex(0), "02fe0000" "00000c00" "010b0a0b" "0c0d0e0f");
    EXPECT_EQ(Entry(1)->CommandId, 0x02);
    // 4 bytes of header, 32 of basic element and 20 of element 0x1A make 56.
    EXPECT_EQ(Entry(1)->PayloadLength, 56u);
    EXPECT_EQ(Tags(1, 4), (std::vector<uint16_t>{0x00, 0x1A}));

    ASSERT_EQ(Build(nicUniCmdBssActivateCtrl, 0x11, 0, Activation(0, 0)), STATUS_SUCCESS);
    ASSERT_EQ(request_.EntryCount, 2u);
    // On deactivation the BSS command comes first and lacks element 0x1A, which leaves 4 + 32 = 36
    // bytes.
    EXPECT_EQ(Entry(0)->CommandId, 0x02);
    EXPECT_EQ(Entry(0)->PayloadLength, 36u);
    EXPECT_EQ(Tags(0, 4), (std::vector<uint16_t>{0x00}));
    EXPECT_EQ(Entry(1)->CommandId, 0x01);
    EXPECT_EQ(Hex(1).substr(0, 4), "02ff");
}

TEST_F(UniBss, ActivationBasicElementWithoutPeer) {
    const uint8_t bssid[6] = {0x02, 1, 2, 3, 4, 5};
    // The BSSID is set on the port alone. Peer() is not called, so the builder finds no station
    // entry and must use its defaults.
    std::memcpy(port0_->CurrentBssid, bssid, 6);
    port0_->BssIndexType = 1;
    ASSERT_EQ(Build(nicUniCmdBssActivateCtrl, 0x11, 0, Activation(0, 1)), STATUS_SUCCESS);
    // BSS 0; basic element: active, own-MAC index twice, 0xFF, station
    // connection, flag, network type, BSSID, WLAN index 7, beacon interval
    // 200, DTIM 2, PHY bits 0x10 without a peer, 0xFE, basic rate 3, 0, L11.
    EXPECT_EQ(Hex(1).substr(0, 72),
              "00000000" "00002000" "010202ff" "01000100" "0101" "020102030405" "0700" "c800"
              "0210" "fe00" "0300" "000b");
}

// ---------------------------------------------------------------- BSS information

TEST_F(UniBss, BssInformationElementsWithAndWithoutPeer) {
    std::vector<uint8_t> legacy(116, 0);
    // Byte 3 holds the length of the network name that starts at byte 4.
    legacy[3] = 6;
    std::memcpy(legacy.data() + 4, "qvo-ap", 6);
    ASSERT_EQ(Build(nicUniCmdSetBssInfo, 0x12, 0, legacy), STATUS_SUCCESS);
    // Without a peer the basic, HE and colour elements are left out.
    EXPECT_EQ(Tags(0, 4), (std::vector<uint16_t>{0x02, 0x03, 0x17, 0x0B, 0x10, 0x0F, 0x0D, 0x0E,
                                                  0x06, 0x0C, 0x1A, 0x18}));
    // The same legacy payload is built again, so the added elements 0x00, 0x05 and 0x04 come from
    // the peer alone.
    MacTableEntry* peer = Peer();
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(Build(nicUniCmdSetBssInfo, 0x12, 0, legacy), STATUS_SUCCESS);
    EXPECT_EQ(Tags(0, 4), (std::vector<uint16_t>{0x00, 0x02, 0x03, 0x17, 0x0B, 0x10, 0x0F, 0x0D,
                                                  0x0E, 0x05, 0x04, 0x06, 0x0C, 0x1A, 0x18}));
    EXPECT_EQ(Entry(0)->PayloadLength, 4u + 32 + 44 + 16 + 8 + 8 + 14 + 8 + 16 + 8 + 8 + 8 + 20 + 8);
}

TEST_F(UniBss, HeAndColourElementsFromThePeersOperation) {
    MacTableEntry* peer = Peer();
    // The first three bytes read little-endian as 0x013347. The low three bits give 7, bits 4 to
    // 13 give 0x334, and bit 16 is the ER SU flag. The fourth byte is the colour and the last two
    // are the rate map, which the element repeats three times.
    const uint8_t he[6] = {0x47, 0x33, 0x01, 0x05, 0xFC, 0xFF};  // PE 7, RTS 0x334, ER SU off
    std::memcpy(peer->HeOperation, he, 6);
    ASSERT_EQ(Build(nicUniCmdSetBssInfo, 0x12, 0, std::vector<uint8_t>(116, 0)), STATUS_SUCCESS);
    const std::string hex = Hex(0);
    const size_t he0 = hex.find("05001000");
    // substr throws when given npos, so the test has to stop here if the element is absent.
    ASSERT_NE(he0, std::string::npos);
    EXPECT_EQ(hex.substr(he0, 32), "05001000" "3403" "07" "01" "fcff" "fcff" "fcff" "0000");
    EXPECT_NE(hex.find("04000800" "0105"), std::string::npos);  // colour 5, enabled
    // Bit 7 marks the colour as disabled while the low bits still say 5, so the element keeps the
    // colour and just its enable byte drops to 0.
    peer->HeOperation[3] = 0x85 | 0x80;
    ASSERT_EQ(Build(nicUniCmdSetBssInfo, 0x12, 0, std::vector<uint8_t>(116, 0)), STATUS_SUCCESS);
    EXPECT_NE(Hex(0).find("04000800" "0005"), std::string::npos);  // disabled
}

TEST_F(UniBss, GroupOwnerBssGoesWithBeaconInterval100AndWithoutPhyBitEight) {
    MacTableEntry* peer = Peer();
    peer->RateClass = MAC_RATE_CLASS_HT;
    peer->VhtPresent = 1;
    EXPECT_EQ(nicUniCmdPhyTypeBitmap(peer), 0x038);
    // The HE flag adds 0x1C0 to the 0x038 of HT with VHT, which brings in bit 8, the one that does
    // not fit in a byte.
    peer->Flags = MAC_FLAG_HE;
    EXPECT_EQ(nicUniCmdPhyTypeBitmap(peer), 0x1F8);
    EXPECT_EQ(nicUniCmdPhyTypeBitmap(nullptr), 0x010);

    std::vector<uint8_t> legacy(116, 0);
    legacy[90] = 4;
    ASSERT_EQ(Build(nicUniCmdSetBssInfo, 0x12, 0, legacy), STATUS_SUCCESS);
    // Cuts out the 32-byte basic element behind the 4-byte header. Of the bitmap 0x1F8, the low
    // byte F8 sits at element byte 25 (character 50) and bit 8 is sent apart as 01 at byte 30
    // (character 60).
    std::string basic = Hex(0).substr(8, 64);
    EXPECT_EQ(basic.substr(14, 2), "ff");        // 4 becomes 0xFF
    EXPECT_EQ(basic.substr(44, 4), "c800");      // the port's beacon interval
    EXPECT_EQ(basic.substr(50, 2), "f8");
    EXPECT_EQ(basic.substr(60, 2), "01");        // PHY bit 8

    port0_->PortType = PORT_TYPE_P2P_GO;
    // The role follows the port type, so the lookup is repeated after the change and the entry
    // found is given the same HE settings as before.
    peer = MlmeSyncMacTabMatchedRoleType(port0_, GetWlanRoleType(port0_));
    ASSERT_NE(peer, nullptr);
    peer->RateClass = MAC_RATE_CLASS_HT;
    peer->VhtPresent = 1;
    peer->Flags = MAC_FLAG_HE;
    legacy[90] = 3;
    ASSERT_EQ(Build(nicUniCmdSetBssInfo, 0x12, 0, legacy), STATUS_SUCCESS);
    basic = Hex(0).substr(8, 64);
    EXPECT_EQ(basic.substr(14, 2), "fe");
    EXPECT_EQ(basic.substr(16, 8), "02000200");  // group owner
    // 0x64 is 100, although the port's own interval is still 200.
    EXPECT_EQ(basic.substr(44, 4), "6400");
    EXPECT_EQ(basic.substr(60, 2), "00");
}

// ---------------------------------------------------------------- radio link

struct WidthCode {
    // The request's bytes 15 and 3, and the width code expected from the pair.
    uint8_t r15, r3, code;
};

TEST_F(UniBss, RadioLinkWidthCodesProtectionAndSlot) {
    // With byte 15 at 0, byte 3 chooses between codes 0 and 1. The last case sets byte 3 as well,
    // yet the unknown value 5 gives 0.
    const WidthCode codes[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {2, 0, 3},
                               {3, 0, 6}, {4, 0, 7}, {5, 1, 0}};
    for (const WidthCode& c : codes) {
        std::vector<uint8_t> r(22, 0);
        r[15] = c.r15;
        r[3] = c.r3;
        ASSERT_EQ(Build(nicUniCmdSetBssRlm, 0x19, 0, r), STATUS_SUCCESS);
        EXPECT_EQ(Entry(0)->PayloadLength, 48u);
        // Byte 7 of the first element, behind the 4-byte header. The unary plus prints the byte
        // values as numbers, not characters.
        EXPECT_EQ(Entry(0)->Payload[4 + 7], c.code) << +c.r15 << "/" << +c.r3;
    }
    std::vector<uint8_t> r = {3, 2, 36, 1, 1, 3, 1, 0, 0, 0, 0, 0, 5, 0, 1, 1, 42, 0, 0, 0, 2, 1};
    ASSERT_EQ(Build(nicUniCmdSetBssRlm, 0x19, 0, r), STATUS_SUCCESS);
    // Three elements of 16, 8 and 20 bytes behind the header make the 48. Channel 36 appears as
    // 24, and byte 16 of the request, 42, as 2a beside it; byte 15 at 1 becomes width code 2.
    EXPECT_EQ(Hex(0), "03000000" "02001000" "242a0002" "02010501" "02000000"
                      "03000800" "a8000000"
                      "17001400" "01000000" "09000000" "00000000" "00000000");
    // One byte less than the 22 the request needs is refused.
    EXPECT_EQ(Build(nicUniCmdSetBssRlm, 0x19, 0, std::vector<uint8_t>(21, 0)),
              UNI_CMD_BUILDER_MISMATCH);
}

// ---------------------------------------------------------------- station records

TEST_F(UniBss, StationRecordWithoutHtVhtHeCarriesFiveElements) {
    std::vector<uint8_t> s(200, 0);
    s[12] = 1;
    s[54] = 9;
    s[1] = 0x42;
    ASSERT_EQ(Build(nicUniCmdUpdateStaRec, 0x13, 0, s), STATUS_SUCCESS);
    EXPECT_EQ(Entry(0)->CommandId, 0x03);
    EXPECT_EQ(Entry(0)->PayloadLength, 80u);
    EXPECT_EQ(Tags(0, 8), (std::vector<uint16_t>{0x00, 0x07, 0x15, 0x16, 0x24}));
    // The 9 from byte 54 lands in the header's second byte. Connection type 0x42 becomes 0x20002,
    // written little-endian as 02000200.
    EXPECT_EQ(Hex(0).substr(0, 32), "01090000" "00000000" "00001400" "02000200");

    // These five non-zero fields bring in the five further elements 0x01, 0x09, 0x0A, 0x17 and
    // 0x19, which add 76 bytes to the earlier 80.
    s[24] = 0xFF;   // HT rates
    s[40] = 0x6E;   // HT capabilities
    s[56] = 0x01;   // VHT capabilities
    s[168] = 0x03;  // 6 GHz capabilities
    s[140] = 0x01;  // HE MAC capabilities
    ASSERT_EQ(Build(nicUniCmdUpdateStaRec, 0x13, 0, s), STATUS_SUCCESS);
    EXPECT_EQ(Tags(0, 8), (std::vector<uint16_t>{0x00, 0x01, 0x07, 0x09, 0x0A, 0x15, 0x16, 0x17,
                                                  0x19, 0x24}));
    EXPECT_EQ(Entry(0)->PayloadLength, 156u);
}

TEST_F(UniBss, StationRecordConnectionTypes) {
    // The high digit of the legacy type selects the low half of the result (2 gives 1, 4 gives 2)
    // and the low digit becomes the upper half. An unknown type such as 0x99 falls back to the
    // value for 0x21.
    EXPECT_EQ(nicUniCmdStaRecConnType(0x21), 0x10001u);
    EXPECT_EQ(nicUniCmdStaRecConnType(0x22), 0x20001u);
    EXPECT_EQ(nicUniCmdStaRecConnType(0x41), 0x10002u);
    EXPECT_EQ(nicUniCmdStaRecConnType(0x42), 0x20002u);
    EXPECT_EQ(nicUniCmdStaRecConnType(0x99), 0x10001u);
}

TEST_F(UniBss, StationRecordRemovalByIndexNeedsAKnownPeer) {
    EXPECT_EQ(Build(nicUniCmdRemoveStaRec, 0x14, 0, {0, 20, 0, 0}), UNI_CMD_NO_SUCH_PEER);
    EXPECT_EQ(Build(nicUniCmdRemoveStaRec, 0x14, 0, {2, 200, 0, 0}), UNI_CMD_NO_SUCH_PEER);
    EXPECT_EQ(request_.EntryCount, 0u);
    // With 1 in the first byte no peer is needed, and the request succeeds although no station
    // table exists yet. Byte 2 supplies the BSS index in the header.
    ASSERT_EQ(Build(nicUniCmdRemoveStaRec, 0x14, 0, {1, 20, 3, 0}), STATUS_SUCCESS);
    EXPECT_EQ(Hex(0), "03000000" "00000000" "25000800" "01000000");
    MacTableEntry* peer = Peer();
    // The request names station record 5, but the header carries WLAN index 6, so the builder has
    // to translate one into the other through the peer.
    peer->StaRecIndex = 5;
    peer->WlanIndex = 6;
    ASSERT_EQ(Build(nicUniCmdRemoveStaRec, 0x14, 0, {0, 5, 1, 0}), STATUS_SUCCESS);
    EXPECT_EQ(Hex(0), "01060000" "00000000" "25000800" "00000000");
}

// ---------------------------------------------------------------- beamforming

TEST_F(UniBss, BeamformingActionsAndRefusals) {
    std::vector<uint8_t> b(60);
    // Each byte holds its own offset, so the output shows where in the request it was taken from.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    // Element length by action, without the 4-byte command header that is added in the check.
    const uint32_t lengths[8] = {8, 20, 12, 12, 8, 68, 68, 12};
    for (uint8_t action = 0; action < 8; ++action) {
        b[0] = action;
        ASSERT_EQ(Build(nicUniCmdBFAction, 0xED, 0x1E, b), STATUS_SUCCESS) << +action;
        EXPECT_EQ(Entry(0)->CommandId, 0x33);
        EXPECT_EQ(Entry(0)->PayloadLength, lengths[action] + 4);
        EXPECT_EQ(Entry(0)->QueryTag, action);
        EXPECT_EQ(Tags(0, 4), std::vector<uint16_t>{action});
    }
    b[0] = 1;
    ASSERT_EQ(Build(nicUniCmdBFAction, 0xED, 0x1E, b), STATUS_SUCCESS);
    // Bytes 1 and 2 are copied, bytes 4 to 7 are widened to 16 bits each, and bytes 8 to 11 are
    // copied as they are. Byte 3 does not appear.
    EXPECT_EQ(Hex(0), "00000000" "01001400" "01020000" "04000500" "06000700" "08090a0b");
    // 8 is the first action past the table. Below, action 6, accepted earlier with 60 bytes, is
    // refused with 59.
    b[0] = 8;
    EXPECT_EQ(Build(nicUniCmdBFAction, 0xED, 0x1E, b), UNI_CMD_BUILDER_MISMATCH);
    b[0] = 6;
    b.resize(59);
    EXPECT_EQ(Build(nicUniCmdBFAction, 0xED, 0x1E, b), UNI_CMD_BUILDER_MISMATCH);
    // Build empties the list before calling the builder, so a count of 0 shows that the refused
    // call appended nothing.
    EXPECT_EQ(request_.EntryCount, 0u);
}
