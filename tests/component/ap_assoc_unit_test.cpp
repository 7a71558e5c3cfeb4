// The access point's security bodies and client checks, its association
// response layout and the association record, on a bare adapter and port.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_rsn.h"

namespace {

// An adapter, a port and a client entry linked by raw pointers, which hold as long as the Rig
// lives. The port is reachable both as Ports[1] and as ApPort, so code taking either way finds the
// same security state.
struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    MacTableEntry entry;
    Rig() {
        port->Adapter = adapter.get();
        port->PortType = PORT_TYPE_P2P_GO;
        port->InUse = 1;
        adapter->Ports[1] = port.get();
        adapter->ApPort = port.get();
        entry.Port = port.get();
    }
    // Stores the choice in the port as well as building the bodies from it, because the client
    // check is given neither and has only the port to go by.
    void Security(uint32_t auth, uint32_t cipher) {
        port->Cipher.AuthAlgorithm = auth;
        port->Cipher.UnicastCipher = cipher;
        ApSetupRsnIe(adapter.get(), port.get(), auth, cipher);
    }
    // A copy, cut to the recorded length: it is empty when that length is 0, and a later Security
    // call does not change it.
    std::vector<uint8_t> First() const { return {port->ApRsnFirst, port->ApRsnFirst + port->ApRsnFirstLength}; }
    std::vector<uint8_t> Second() const {
        return {port->ApRsnSecond, port->ApRsnSecond + port->ApRsnSecondLength};
    }
};

// One Rig runs through the whole test, so the order of the calls matters: the open case and the
// refused cipher are judged by what the mixed case left in the bodies.
TEST(ApRsnTest, BodiesFollowAuthenticationAndCipher) {
    Rig r;
    r.Security(AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP);
    // The element body without its id and length: version, group suite, one pairwise suite, one
    // AKM suite and the capabilities, 2+4+2+4+2+4+2 = 20 bytes with the counts low byte first.
    EXPECT_EQ(r.First(), (std::vector<uint8_t>{1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                                               1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0}));
    EXPECT_TRUE(r.Second().empty());
    r.Security(AP_AUTH_MIXED_PSK, AP_CIPHER_MIXED);
    EXPECT_EQ(r.First().size(), 28u);
    EXPECT_EQ(r.Second().size(), 24u);
    // Group frames go to every client at once, so a mixed network has to send them with the cipher
    // that its TKIP clients can read too.
    EXPECT_EQ(r.port->ApGroupCipher, AP_CIPHER_TKIP);
    // Open leaves the bodies as they were; only the group cipher follows.
    r.Security(1, AP_CIPHER_CCMP);
    EXPECT_EQ(r.First().size(), 28u);
    EXPECT_EQ(r.port->ApGroupCipher, AP_CIPHER_CCMP);
    // A cipher these modes cannot announce leaves nothing half-built.
    r.Security(AP_AUTH_RSNA_PSK, 0x101);
    // The 28 bytes of the mixed case must be gone, not merely left alone as they were for open.
    EXPECT_TRUE(r.First().empty());
}

// The suites are judged in the order group, pairwise, AKM, with reasons 18, 19 and 13, and 0
// accepts. A body that ends inside a suite gets that suite's reason: 3 bytes end in the group
// suite, 9 bytes in the pairwise one.
TEST(ApRsnTest, ClientChecksRecordTheChoiceAndRefuseWithTheirReason) {
    // With one pairwise suite the AKM suite lies at offset 14. A second pairwise suite fills
    // offsets 12 to 15 and moves the AKM suite to 18, so offset 14 then holds AC 02 01 00, which
    // matches no AKM and gives the 13 in the table.
    const auto rsn = [](uint8_t group, std::vector<uint8_t> pairwise, uint8_t akm) {
        std::vector<uint8_t> b = {1, 0, 0x00, 0x0F, 0xAC, group,
                                  static_cast<uint8_t>(pairwise.size()), 0};
        for (uint8_t p : pairwise) b.insert(b.end(), {0x00, 0x0F, 0xAC, p});
        b.insert(b.end(), {1, 0, 0x00, 0x0F, 0xAC, akm, 0, 0});
        return b;
    };
    struct Case {
        uint32_t auth, cipher;
        std::vector<uint8_t> body;
        uint16_t reason;
        uint32_t cipherOut;
    } cases[] = {
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP, rsn(4, {4}, 2), 0, AP_CIPHER_CCMP},
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP, rsn(2, {4}, 2), 18, AP_CIPHER_CCMP},
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP, rsn(4, {2}, 2), 19, AP_CIPHER_CCMP},
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP, rsn(4, {4}, 1), 13, AP_CIPHER_CCMP},
        {AP_AUTH_MIXED_PSK, AP_CIPHER_MIXED, rsn(2, {4}, 2), 0, AP_CIPHER_CCMP},
        {AP_AUTH_MIXED_PSK, AP_CIPHER_MIXED, rsn(2, {2}, 2), 0, AP_CIPHER_TKIP},
        // Two pairwise suites: the second is read where the AKM would be.
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP, rsn(4, {4, 2}, 2), 13, AP_CIPHER_CCMP},
        // Too short for the fields.
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP, {1, 0, 0x00}, 18, AP_CIPHER_CCMP},
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00}, 19,
         AP_CIPHER_CCMP},
    };
    for (const Case& c : cases) {
        Rig r;
        r.Security(c.auth, c.cipher);
        // 48 is the id of the RSN element; the body passed begins after the id and length bytes.
        EXPECT_EQ(ApWpaCheckClientElement(r.adapter.get(), r.port.get(), 48, c.body, &r.entry),
                  c.reason);
        // The cipherOut of a refused row is not compared. On a mixed port the entry takes the
        // client's own pairwise choice, and its mode becomes plain RSNA PSK rather than the port's
        // mixed one.
        if (c.reason == 0) {
            EXPECT_EQ(r.entry.Cipher, c.cipherOut);
            EXPECT_EQ(r.entry.AuthMode, AP_AUTH_RSNA_PSK);
        }
    }
}

TEST(ApAssocFrameTest, FiveGigahertzHtResponseInOrderWithAid) {
    Rig r;
    r.port->Band = BAND_5G;
    r.port->Channel = 36;
    r.port->PhyMode = 10;
    r.port->Cfg.WmmEnable = 1;
    r.entry.TxWlanIndex = 3;
    r.entry.ReqHtPresent = 1;
    r.entry.ReqWmmPresent = 1;
    uint8_t frame[AP_ASSOC_RSP_MAX];
    const uint32_t n = MgntPktConstructAPPeerAssocActionFrame(r.adapter.get(), r.port.get(),
                                                             &r.entry, 0, 0, frame);
    // The header takes 24 bytes, and capability, status and AID two each, so the elements begin at
    // offset 30.
    ASSERT_GT(n, 30u);
    EXPECT_EQ(frame[0], 0x10);  // association response
    EXPECT_EQ(frame[28], 3);    // AID 3, bits 14-15 clear
    EXPECT_EQ(frame[29], 0);
    std::vector<std::pair<uint8_t, uint8_t>> ids;
    // Each step skips the id, the length and the body, so even an empty element moves the walk on.
    // Vendor elements share id 221 and are told apart by the byte after their three-byte OUI, at
    // offset 5 from the id; the OUI itself is not compared.
    for (uint32_t at = 30; at + 2 <= n; at += 2u + frame[at + 1]) {
        ids.emplace_back(frame[at], frame[at] == 221 ? frame[at + 5] : 0);
    }
    const std::vector<std::pair<uint8_t, uint8_t>> want = {
        {1, 0}, {45, 0}, {61, 0}, {221, 0x33}, {221, 0x34}, {221, 0x00}, {221, 0x02}};
    EXPECT_EQ(ids, want);
    EXPECT_EQ(frame[31], 8) << "eight OFDM rates, no extended rates";
}

TEST(ApAssocRecordTest, RecordIsSizedForTheBeaconAndRefusesASmallerOne_DepartureCountsTheBeacon) {
    Rig r;
    r.port->BeaconLength = 24 + 100;
    const std::vector<uint8_t> request(40, 0x11), response(30, 0x22);
    const uint32_t size = APAssocCompleteParaSize(40, 30, r.port->BeaconLength);
    // The beacon goes in without its 24-byte header, so 124 counts as 100 and the total is 238.
    // The smaller record below has 138 bytes, short by exactly that beacon.
    EXPECT_EQ(size, 64u + 40 + 30 + 4 + 100);
    // The first reading's size (request + response + 68) has no room for
    // the beacon: the builder refuses it rather than writing past it.
    std::vector<uint8_t> small(40 + 30 + 68);
    // Starts at 1 so that the 0 afterwards shows the refusal itself cleared it.
    uint32_t written = 1;
    EXPECT_FALSE(APBuildAssocCompleteParams(r.adapter.get(), &r.entry, r.entry.Addr, 0, 0, 0,
                                            request, response, small, &written));
    EXPECT_EQ(written, 0u);
    // The builder is handed all 246 bytes, so it must report the 238 it used and not the room it
    // was given.
    std::vector<uint8_t> record(size + 8, 0xEE);
    ASSERT_TRUE(APBuildAssocCompleteParams(r.adapter.get(), &r.entry, r.entry.Addr, 0, 0, 0,
                                           request, response, record, &written));
    EXPECT_EQ(written, size);
    // The request follows the 64-byte head and the response follows the request, at offset 104.
    EXPECT_EQ(record[64], 0x11);
    EXPECT_EQ(record[64 + 40], 0x22);
    EXPECT_EQ(record[size], 0xEE) << "nothing past the record";

    // The start and disassociation records: peer, reason, their sizes.
    const uint8_t peer[6] = {2, 0x5C, 0, 0, 1, 9};
    std::vector<uint8_t> start(AP_ASSOC_START_RECORD - 1);
    EXPECT_FALSE(APBuildAssocStartParams(peer, start));
    start.resize(AP_ASSOC_START_RECORD);
    ASSERT_TRUE(APBuildAssocStartParams(peer, start));
    // The last byte of the peer, whose address begins at offset 4.
    EXPECT_EQ(start[9], 9);
    std::vector<uint8_t> gone(AP_DISASSOC_RECORD);
    ASSERT_TRUE(APBuildDisassocParams(r.adapter.get(), peer, 0x00020008, gone));
    EXPECT_EQ(gone[2], AP_DISASSOC_RECORD);
    // The reason is stored low byte first from offset 12, so 0x00020008 puts 0x08 at 12 and 0x02
    // at 14.
    EXPECT_EQ(gone[14], 0x02);
    EXPECT_EQ(gone[12], 0x08);
}

}  // namespace
