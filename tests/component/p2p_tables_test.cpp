// The Wi-Fi Direct tables (discovery, group, credential, persistent), the
// operating classes of channels, the WPS provisioning state of a port and
// the trace names of states, methods and password ids.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/Common/p2p/p2p_config.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_wps.h"
#include "os/kernel/clock.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Tests reach the tables through ctx_ and check or preset entries directly. The base SetUp has to
// run first because adapter_ comes from it, and a null context fails fatally in SetUp, so the test
// body never dereferences it.
class P2pTables : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        ctx_ = adapter_->P2pContext;
        ASSERT_NE(ctx_, nullptr);
    }
    // Builds addresses that differ only in their last byte. The first byte 0x02 has the group bit
    // clear, so even a last byte of 0 gives a usable key.
    static void Addr(uint8_t out[6], uint8_t last) {
        const uint8_t a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
        std::memcpy(out, a, 6);
    }
    P2pContext* ctx_ = nullptr;
};

}  // namespace

// The three bad keys are all zeros, a multicast address (bit 0 of the first byte set) and
// broadcast. The searches must refuse them just as the inserts do.
TEST_F(P2pTables, KeyAddressesRefusedByEveryTable) {
    const uint8_t zero[6] = {};
    const uint8_t group[6] = {0x01, 0, 0x5E, 0, 0, 1};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const uint8_t* bad : {zero, group, broadcast}) {
        EXPECT_EQ(P2pDiscoTabInsert(adapter_, bad, nullptr, nullptr, 0), P2P_NO_ENTRY);
        EXPECT_EQ(P2pDiscoTabSearch(adapter_, bad, nullptr, nullptr), P2P_NO_ENTRY);
        EXPECT_EQ(P2pGroupTabInsert(adapter_, bad, 1, nullptr, 0), P2P_NO_ENTRY);
        EXPECT_EQ(P2pGroupTabSearch(adapter_, bad), P2P_NO_ENTRY);
        // 7 is a marker: a failed credential search returns false and must leave the caller's
        // index untouched.
        uint8_t index = 7;
        EXPECT_FALSE(P2pCrednEntrySearch(adapter_, bad, &index));
        EXPECT_EQ(index, 7);
    }
    EXPECT_EQ(ctx_->DiscoTabCount, 0);
    EXPECT_EQ(ctx_->GroupTabCount, 0);
}

TEST_F(P2pTables, DiscoveryTableKeepsOneRecordPerDeviceAndRefusesOnePastItsSize_DepartureRoomForAHundred) {
    uint8_t dev[6], if1[6], if2[6];
    Addr(dev, 1);
    Addr(if1, 0x81);
    Addr(if2, 0x82);
    const uint8_t ssid[] = "DIRECT-ab";
    const uint8_t i = P2pDiscoTabInsert(adapter_, dev, if1, ssid, 9);
    ASSERT_EQ(i, 0);
    ctx_->DiscoTab[i].Valid = 1;  // the caller marks it once filled
    // The same device address with another interface lands in the same slot. The interface is
    // replaced, the null SSID clears the stored length from 9 to 0, and the count stays at 1.
    EXPECT_EQ(P2pDiscoTabInsert(adapter_, dev, if2, nullptr, 0), i);
    EXPECT_EQ(std::memcmp(ctx_->DiscoTab[i].InterfaceAddr, if2, 6), 0);
    EXPECT_EQ(ctx_->DiscoTab[i].SsidLength, 0);
    EXPECT_EQ(ctx_->DiscoTabCount, 1);
    // With a null device address the search goes by interface address alone.
    EXPECT_EQ(P2pDiscoTabSearch(adapter_, nullptr, if2, nullptr), i);

    // Starts at 2 because device 1 already holds slot 0, so the last round fills the table
    // exactly. Device n ends up in slot n - 1.
    for (uint32_t n = 2; n <= P2P_DISCO_TAB_SIZE; ++n) {
        uint8_t d[6];
        Addr(d, static_cast<uint8_t>(n));
        const uint8_t k = P2pDiscoTabInsert(adapter_, d, nullptr, nullptr, 0);
        // Must stop the test before k is used as an index, since a refused insert returns
        // P2P_NO_ENTRY instead of a slot.
        ASSERT_LT(k, P2P_DISCO_TAB_SIZE);
        ctx_->DiscoTab[k].Valid = 1;
    }
    EXPECT_EQ(ctx_->DiscoTabCount, P2P_DISCO_TAB_SIZE);
    uint8_t extra[6];
    Addr(extra, static_cast<uint8_t>(P2P_DISCO_TAB_SIZE + 1));
    EXPECT_EQ(P2pDiscoTabInsert(adapter_, extra, nullptr, nullptr, 0), P2P_NO_ENTRY);
    EXPECT_EQ(ctx_->DiscoTabCount, P2P_DISCO_TAB_SIZE);

    // Delete keeps the name; flush empties the table and the count.
    std::memcpy(ctx_->DiscoTab[3].DeviceName, "peer", 4);
    ctx_->DiscoTab[3].DeviceNameLength = 4;
    uint8_t d4[6];
    Addr(d4, 4);
    // P2P_NO_ENTRY as the index makes the delete look the entry up by address; device 4 sits in
    // slot 3.
    EXPECT_EQ(P2pDiscoTabDelete(adapter_, P2P_NO_ENTRY, d4), 3);
    EXPECT_EQ(ctx_->DiscoTab[3].Valid, 0);
    EXPECT_EQ(ctx_->DiscoTab[3].DeviceNameLength, 4);
    EXPECT_EQ(ctx_->DiscoTabCount, P2P_DISCO_TAB_SIZE - 1);
    P2pDiscoTabFlush(adapter_);
    EXPECT_EQ(ctx_->DiscoTabCount, 0);
    EXPECT_EQ(P2pDiscoTabSearch(adapter_, dev, nullptr, nullptr), P2P_NO_ENTRY);
}

TEST_F(P2pTables, GroupTableInsertSearchDeleteFlush) {
    uint8_t a[6], b[6], go[6];
    Addr(a, 1);
    Addr(b, 2);
    Addr(go, 9);
    // The initial state decides the role: P2PSTATE_DISCOVERY_GO gives role 1, P2PSTATE_DISCOVERY
    // gives role 2 below.
    const uint8_t i = P2pGroupTabInsert(adapter_, a, P2PSTATE_DISCOVERY_GO, nullptr, 0);
    ASSERT_EQ(i, 0);
    // A reference, so the later checks on e see what the second insert does to the same slot.
    const P2pGroupEntry& e = ctx_->GroupTab[i];
    EXPECT_EQ(e.Role, 1);
    EXPECT_EQ(e.OwningGoEntry, P2P_NO_ENTRY);
    EXPECT_EQ(e.Reserved, 0xFFFF);
    EXPECT_GE(e.DialogToken, 1);
    EXPECT_LE(e.DialogToken, 245);
    // The same device again: one record, state replaced unless 0.
    EXPECT_EQ(P2pGroupTabInsert(adapter_, a, 0, nullptr, 0), i);
    EXPECT_EQ(e.State, P2PSTATE_DISCOVERY_GO);
    const uint8_t j = P2pGroupTabInsert(adapter_, b, P2PSTATE_DISCOVERY, nullptr, 0);
    EXPECT_EQ(ctx_->GroupTab[j].Role, 2);
    // The insert takes no group-owner address, so the test writes it. No entry has this address as
    // its device address, so the search below can only match through this field.
    std::memcpy(ctx_->GroupTab[j].GoDeviceAddr, go, 6);
    // Found by device, interface or group-owner address.
    EXPECT_EQ(P2pGroupTabSearch(adapter_, go), j);
    EXPECT_EQ(ctx_->GroupTabCount, 2);
    EXPECT_EQ(P2pGroupTabDelete(adapter_, P2P_NO_ENTRY, go), j);
    EXPECT_EQ(ctx_->GroupTab[j].State, 0u);
    EXPECT_EQ(ctx_->GroupTabCount, 1);
    uint8_t nobody[6];
    Addr(nobody, 0x77);
    EXPECT_EQ(P2pGroupTabDelete(adapter_, P2P_NO_ENTRY, nobody), P2P_NO_ENTRY);
    // Set by hand to show that the flush resets state and role (1 becomes 2) but passes over the
    // flags.
    ctx_->GroupTab[i].Flags = 0x0A;
    P2pGroupTabFlush(adapter_);
    EXPECT_EQ(ctx_->GroupTabCount, 0);
    EXPECT_EQ(ctx_->GroupTab[i].State, 0u);
    EXPECT_EQ(ctx_->GroupTab[i].Role, 2);
    EXPECT_EQ(ctx_->GroupTab[i].Flags, 0x0A);  // kept until the next insert
}

// A full group table lets the oldest idle entry (state 1, no flag) past
// its lifetime make room; younger, flagged or busy entries stay.
TEST_F(P2pTables, FullGroupTableAgesOutTheOldestIdleEntry) {
    uint8_t a[6];
    for (uint8_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        Addr(a, i);
        ASSERT_EQ(P2pGroupTabInsert(adapter_, a, P2PSTATE_DISCOVERY, nullptr, 0), i);
        // Only entry 0 gets a head start: it is stamped at 0 ms, the others at 1000 ms.
        if (i == 0) os::Clock::AdvanceMs(1000);
    }
    ctx_->GroupTab[1].Flags = P2P_ENTRY_LOCKED;
    ctx_->GroupTab[2].State = P2PSTATE_DISCOVERY_GO;
    uint8_t late[6];
    Addr(late, 0xA0);
    EXPECT_EQ(P2pGroupTabInsert(adapter_, late, P2PSTATE_DISCOVERY, nullptr, 0), P2P_NO_ENTRY);
    // The lifetime L is held in clock ticks, hence the division. The time is now L + 500 ms: entry
    // 0 is L + 500 old, the others L - 500.
    os::Clock::AdvanceMs(P2P_IDLE_ENTRY_LIFETIME / os::Clock::kTicksPerMs - 500);
    // Entry 0 is past its lifetime, the others (a second younger) are not.
    EXPECT_EQ(P2pGroupTabInsert(adapter_, late, P2PSTATE_DISCOVERY, nullptr, 0), 0);
    Addr(a, 0);
    EXPECT_EQ(P2pGroupTabSearch(adapter_, a), P2P_NO_ENTRY);
    Addr(late, 0xA1);
    EXPECT_EQ(P2pGroupTabInsert(adapter_, late, P2PSTATE_DISCOVERY, nullptr, 0), P2P_NO_ENTRY);
    // The entries from the first fill are now L + 500 ms old, while slot 0, reused a second ago,
    // is only 1000 ms old and no candidate.
    os::Clock::AdvanceMs(1000);
    // Entries 1 (flagged) and 2 (a group owner) stay; 3 is the oldest idle.
    EXPECT_EQ(P2pGroupTabInsert(adapter_, late, P2PSTATE_DISCOVERY, nullptr, 0), 3);
    EXPECT_EQ(ctx_->GroupTabCount, P2P_GROUP_TAB_SIZE);
}

TEST_F(P2pTables, CredentialAndPersistentTables) {
    uint8_t a[6];
    Addr(a, 5);
    // Slot 1 is used, not 0, so that the index found differs from the initial value of index.
    ctx_->CrednTab[1].Valid = 1;
    std::memcpy(ctx_->CrednTab[1].MacAddr, a, 6);
    uint8_t index = 0;
    EXPECT_TRUE(P2pCrednEntrySearch(adapter_, a, &index));
    EXPECT_EQ(index, 1);
    P2pCrednTabClear(adapter_);
    EXPECT_FALSE(P2pCrednEntrySearch(adapter_, a, &index));
    // A persistent lookup that finds nothing answers 0, not P2P_NO_ENTRY.
    EXPECT_EQ(P2pPerstLookup(adapter_, a), 0);
}

TEST(P2pOpClass, ChannelsToClasses) {
    // The band is needed because channel numbers repeat: channel 1 is class 81 in band 1 but 131
    // in band 3.
    struct Case {
        uint8_t channel, band, kind, bw, expected;
    };
    // Lies outside the widths used in the table (0 to 3) and sends a row to the function without a
    // width. So {6, 1, 4, 1, 83} goes to P2pOpClassOfChannelBw.
    constexpr uint8_t kNoBw = 0xFF;
    const Case cases[] = {
        {1, 1, 4, kNoBw, 81},    {13, 1, 4, kNoBw, 81},  {14, 1, 4, kNoBw, 82},
        {36, 2, 4, kNoBw, 115},  {52, 2, 4, kNoBw, 118}, {100, 2, 4, kNoBw, 121},
        {149, 2, 4, kNoBw, 124}, {165, 2, 4, kNoBw, 125}, {1, 3, 4, kNoBw, 131},
        {3, 3, 4, kNoBw, 132},   {7, 3, 4, kNoBw, 133},  {15, 3, 4, kNoBw, 134},
        {11, 1, 1, kNoBw, 81},   {12, 1, 1, kNoBw, 115}, {144, 2, 1, kNoBw, 124},
        {6, 1, 2, kNoBw, 1},     {6, 1, 4, 1, 83},       {10, 1, 4, 1, 84},
        {40, 2, 4, 1, 117},      {157, 2, 4, 1, 126},    {161, 2, 4, 1, 127},
        {173, 2, 4, 0, 125},     {42, 2, 4, 2, 128},     {50, 2, 4, 3, 129},
        {36, 2, 1, 0, 1},
    };
    for (const Case& c : cases) {
        const uint8_t got = c.bw == kNoBw ? P2pOpClassOfChannel(c.channel, c.band, c.kind)
                                          : P2pOpClassOfChannelBw(c.channel, c.band, c.kind, c.bw);
        // The casts to int make the message print numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(got, c.expected) << "channel " << int(c.channel) << " band " << int(c.band)
                                   << " kind " << int(c.kind) << " bw " << int(c.bw);
    }
}

TEST(P2pNames, StatesMethodsAndPasswordIds) {
    EXPECT_STREQ(decodeP2pState(14), "***UNKNOWN state***");
    EXPECT_STREQ(decodeP2pState(0x129), "P2pMs_STATE_IDLE");
    EXPECT_STREQ(decodeP2pState(17), "GroupForming as Client");
    EXPECT_STREQ(decodeP2pClientState(37), "***UNKNOWN state***");
    EXPECT_STREQ(decodeP2pClientState(34), "P2PSTATE_GO_OPERATING");
    // 0x0108 is 0x0100 and 0x0008 together, which gets the general text for several methods.
    // 0x10080 also has two bits set but has a name of its own.
    EXPECT_STREQ(decodeP2pConfigMethod(0x0108), "***Multiple ConfigMethod***");
    EXPECT_STREQ(decodeP2pConfigMethod(0x10080), "PBC   PBC");
    EXPECT_STREQ(decodeP2pDevPassId(4), "DEV_PASS_ID_PBC");
    EXPECT_STREQ(decodeP2pDevPassId(0xFFFF), "***UNKNOWN dpid***");
}

TEST_F(P2pTables, WpsProvisioningState) {
    CreatePort0();
    PortContext* p = port0_;
    // Bits 12 to 14 of the control word pick the default method.
    const struct {
        // Fields 0 and 7 both fall back to 0x0188, which is the methods of fields 2, 3 and 4
        // combined: 0x0008, 0x0100 and 0x0080.
        uint32_t bits;
        uint16_t method;
    } methods[] = {{0, 0x0188}, {1, 0x0004}, {2, 0x0008}, {3, 0x0100}, {4, 0x0080}, {7, 0x0188}};
    for (const auto& m : methods) {
        p->WifiDirectControl = m.bits << 12;
        EXPECT_EQ(P2pDefaultConfigMethod(adapter_, p), m.method) << m.bits;
    }
    // A full control word: bits 12 to 15 are 8, so only bit 15 is set there and the three-bit
    // field is 0. The other bits must not influence the method.
    p->WifiDirectControl = 0x663B8B78;
    EXPECT_EQ(P2pDefaultConfigMethod(adapter_, p), 0x0188);

    // An autonomous group owner keeps what follows the session, its second
    // flag included.
    p->GoIntent = P2P_GO_INTENT_AUTONOMOUS;
    // Non-zero values first, so that each cleared field shows the reset's work.
    p->WpsSession.Kind = 2;
    p->WpsSessionTail.DevPassId = 4;
    p->WpsSessionTail.Flag0 = 1;
    p->WpsSessionTail.Flag1 = 1;
    P2pWpsReset(adapter_, p);
    EXPECT_EQ(p->WpsSession.Kind, 0);
    EXPECT_EQ(p->WpsSessionTail.DevPassId, P2P_DEV_PASS_ID_NONE);
    EXPECT_EQ(p->WpsSessionTail.Flag0, 0);
    EXPECT_EQ(p->WpsSessionTail.Flag1, 1);
    // Flag1 is still 1 from the reset above, so with an ordinary intent this second reset must be
    // what clears it.
    p->GoIntent = 7;
    P2pWpsReset(adapter_, p);
    EXPECT_EQ(p->WpsSessionTail.Flag1, 0);

    // A 4-digit PIN of zero bytes leaves the working PIN as it was and
    // still starts the walk; push button uses eight ASCII zeros.
    p->P2pConnectState = P2P_DO_WPS_ENROLLEE;
    p->WpsRequestWord = WPS_METHOD_PIN_A | 0x1234;
    p->PinLengthCode = WPS_PIN_CODE_4;
    std::memset(p->Pin, 0, sizeof(p->Pin));
    // A recognisable working PIN, so that the check after the call can tell "left alone" from
    // "overwritten with zeros".
    std::memcpy(p->WorkPin, "12345670", 8);
    P2pSetWps(adapter_, p);
    EXPECT_EQ(std::memcmp(p->WorkPin, "12345670", 8), 0);
    EXPECT_EQ(p->WpsWalkState, 2u);
    EXPECT_EQ(p->WpsProgress, 4u);
    EXPECT_EQ(p->WpsRunningKind, 1u);
    // Only non-zero is checked: the walk has been given a deadline, whose value depends on the
    // clock.
    EXPECT_NE(p->WpsWalkDeadline, 0u);
    EXPECT_EQ(p->P2pAuthMode, 7);
    // Same port without a reset in between: PinLengthCode still says 4 digits and WorkPin still
    // holds 12345670. Push button must therefore set both the working PIN and its length code
    // itself. The running kind changes from 1 for the enrollee to 2 for the registrar.
    p->P2pConnectState = P2P_WPS_REGISTRA;
    p->WpsRequestWord = WPS_METHOD_PBC;
    P2pSetWps(adapter_, p);
    EXPECT_EQ(std::memcmp(p->WorkPin, "00000000", 8), 0);
    EXPECT_EQ(p->WorkPinLengthCode, WPS_PIN_CODE_8);
    EXPECT_EQ(p->WpsRunningKind, 2u);
    EXPECT_EQ(adapter_->P2pContext->WpsState, 3u);
}
