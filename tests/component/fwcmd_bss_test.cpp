// The legacy network and peer commands byte by byte: the radio-link record,
// the BSS information record, the station record and the small BSS
// commands, built from a station port and its access point's MAC-table
// entry, with the rules that choose widths, streams, waits and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_bss.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/chip_doubles.h"

namespace {

// The access point's address. SetUp puts it in the port as the current BSSID and in the peer's
// table entry; the golden maps spell the same six bytes out as literals, so they have to change
// together with it.
const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

using Golden = std::map<size_t, std::vector<uint8_t>>;

// Every byte the golden map names has its value; every other byte is 0.
void ExpectGolden(const std::vector<uint8_t>& payload, size_t length, const Golden& golden) {
    // A failed ASSERT here leaves this helper but not the calling test, which runs on. The size
    // check comes first because the loop below indexes the payload up to length.
    ASSERT_EQ(payload.size(), length);
    std::vector<uint8_t> want(length, 0);
    for (const auto& [at, bytes] : golden) {
        // Keeps a mistyped golden entry from writing past want: six bytes at offset 96 need a
        // length of at least 102.
        ASSERT_LE(at + bytes.size(), length);
        std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Comparing byte by byte instead of as whole vectors makes a failure name each wrong offset.
    for (size_t i = 0; i < length; ++i) {
        EXPECT_EQ(payload[i], want[i]) << "byte " << i;
    }
}

// Port 0 is a 5 GHz station on channel 36 and its access point a MAC-table entry. A test changes
// fields of the port, the entry or the adapter, calls a command function and reads what fw_
// recorded, so its expected bytes depend on the values set here as well as on its own.
class FwCmdBss : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        port0_->BssIndex = 0;
        port0_->OwnMacIndex = 0;
        port0_->BssIndexType = 1;
        port0_->Band = BAND_5G;
        port0_->Channel = 36;
        port0_->PortFlags = PORT_FLAG_EDCA_VALID;
        port0_->Cfg.WmmEnable = 1;
        std::memcpy(port0_->CurrentBssid, kBssid, 6);
        // Has to agree with BssIndex 0 above. With InUse cleared, the BSS information command
        // returns STATUS_UNSUCCESSFUL.
        adapter_->BssSlots[0] = {1, port0_};
        adapter_->ChipInfo.MaxBandwidth = 3;
        adapter_->Registry.Config_11AX = 2039;
        // One nibble for each direction, transmit high and receive low: two streams both ways.
        // RlmStreams replaces it to test the caps.
        adapter_->StreamConfig = 0x22;
        PortOpState& op = adapter_->PortOp[0];
        std::memcpy(op.AttemptSsid, "qvo-ap", 6);
        op.AttemptSsidLength = 6;
        // The primary channel matches the port's 36. The low two bits of 0x05 are 1, secondary
        // channel above, which is the offset 1 that the golden radio-link record expects.
        const uint8_t ht[6] = {36, 0x05, 0x04, 0x00, 0x00, 0x00};
        std::memcpy(adapter_->TargetBssCaps.ApHtOperation, ht, sizeof(ht));

        // The order counts: the pool, then this port's table, then the lookup, which finds the
        // peer entry only once the table exists.
        MlmeSyncInitMacTabPool(adapter_);
        MlmeSyncInitMacTab(adapter_, port0_, 1);
        ap_ = MlmeSyncMacTabMatchedRoleType(port0_, GetWlanRoleType(port0_));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing entry is
        // reported here instead of being dereferenced below or in a test. TearDown still runs.
        ASSERT_NE(ap_, nullptr);
        std::memcpy(ap_->Addr, kBssid, 6);
        ap_->StaRecIndex = 3;
        ap_->WlanIndex = 2;
        ap_->TypeWord = 0x21;
        // Words with two different bytes show the byte order in the payload: 0x0431 has to come
        // out as 0x31, 0x04 and the rate bitmap 0x0FF0 as 0xF0, 0x0F.
        ap_->CapabilityInfo = 0x0431;
        ap_->RateBitmap = 0x0FF0;
        ap_->BasicRateBitmap = 0x0150;
        ap_->MaxLegacyRateIndex = 4;
        ap_->Flags = MAC_FLAG_WMM;
        ap_->RtsFlag = 1;
        ap_->HtProtection = 2;
        ap_->Rifs = 1;
        ap_->RateClass = MAC_RATE_CLASS_OFDM | MAC_RATE_CLASS_HT;
        ap_->HtMcs[0] = ap_->HtMcs[1] = 0xFF;
        ap_->VhtChannelWidth = 1;
        ap_->VhtCentreSeg0 = 42;
    }
    void TearDown() override {
        // The table goes while the adapter still exists. Tests that drop the table themselves
        // build it again at their end, so this call finds one.
        MlmeSyncDeInitMacTab(adapter_, port0_);
        AdapterFixture::TearDown();
    }
    BssRlmParam Rlm() {
        // Zeroed first because FillBssRlmParam writes nothing when the port has no peer entry; the
        // caller then reads zeros instead of stack contents.
        BssRlmParam r{};
        FillBssRlmParam(adapter_, port0_, &r, 0);
        return r;
    }

    FwCommandRecorder fw_;
    // Belongs to the MAC table, not to the fixture. It must not be used after
    // MlmeSyncDeInitMacTab, and building the table again does not refresh it.
    MacTableEntry* ap_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- records

TEST_F(FwCmdBss, BssInformationRecordGoldenBytes) {
    const uint8_t he[6] = {0x44, 0x33, 0x01, 0x85, 0xFC, 0xFF};
    std::memcpy(ap_->HeOperation, he, 6);
    // An HE map has two bits for each number of streams, and 3 means not supported. 0xFFFA ends in
    // 10 10, so two streams work; 0xFFFE ends in 11 10, so one does.
    ap_->HePeerMaps[0] = 0xFFFA;  // receive: two streams
    ap_->HePeerMaps[1] = 0xFFFE;  // transmit: one
    ap_->AuthMode = 4;
    ASSERT_EQ(ZqCmdSetBssInfo(adapter_, port0_, 0), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 1u);
    const auto& c = fw_.Commands[0];
    EXPECT_EQ(c.CommandId, 0x12);
    EXPECT_EQ(c.Class, 0xED);
    EXPECT_EQ(c.Option, 16);
    // The 22 bytes from offset 68 are as long as the payload ZqCmdSetBssRlmParam sends on its own.
    // If that record changed its size, the fields from byte 90 on would move.
    ExpectGolden(c.Payload, 116,
                 {{0, {0, 1, 0, 6, 'q', 'v', 'o', '-', 'a', 'p'}},
                  {36, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 1}},
                  {44, {0x31, 0x04, 0xF0, 0x0F, 3, 0, 0x50, 0x01, 4,
                        AuthModeToBssInfoAuthType(4), 1, 1}},
                  {58, {2}},
                  // radio-link record: BSS 0, 5 GHz, channel 36, offset 1,
                  // ERP 1, HT protection 2, 0, RIFS 1, HT fields, 80 MHz on
                  // 42, the rate set, one transmit and two receive streams
                  {68, {0, 2, 36, 1, 1, 2, 0, 1, 0, 0, 0x04, 0, 0x05, 0, 1, 1, 42, 0, 0xF0, 0x0F,
                        1, 2}},
                  {90, {4, 1, 0, 1}},
                  {96, {0x44, 0x33, 0x01, 0x85, 0xFC, 0xFF}}});
    // Receive has two streams and transmit one in this setup, so 1 shows that the port does not
    // keep the receive count.
    EXPECT_EQ(port0_->BssInfoNss, 1);
}

TEST_F(FwCmdBss, StationRecordGoldenBytes) {
    ap_->EntryNumber = 5;
    ap_->ListenInterval = 10;
    ap_->PeerState = 3;
    ap_->HtCapabilities[0] = 0xEF;
    ap_->HtCapabilities[1] = 0x01;
    ap_->HtCapabilities[2] = 0x17;
    ap_->MinMpduStartSpacing = 5;
    ap_->SpatialStreams = 2;
    port0_->Cfg.APSDCapable = 1;
    // Each access category sets the bit of its index: 0 and 3 give 1 + 8 = 9, which the record
    // repeats in both nibbles of byte 52 as 0x99.
    port0_->Cfg.APSDAC[0] = 1;  // best effort
    port0_->Cfg.APSDAC[3] = 1;  // voice
    port0_->UapsdMaxSp = 2;
    adapter_->StaRecAmpduTx = adapter_->StaRecAmpduRx = 1;
    adapter_->StaRecAmsduTx = adapter_->StaRecAmsduRx = 1;
    const uint8_t options[4] = {1, 0, 1, 1};  // HT peers: transmit only
    std::memcpy(adapter_->StaRecOptionFlags, options, 4);
    adapter_->StaRecLenCap = 8192;
    uint8_t block[32];
    // Rising values expose a shifted or shortened copy. The block has to arrive unchanged at bytes
    // 96 to 127.
    for (uint8_t i = 0; i < 32; ++i) block[i] = static_cast<uint8_t>(0xA0 + i);

    // With no peer given, the command finds the port's own entry: byte 0 is 3, the StaRecIndex set
    // on ap_.
    ASSERT_EQ(ZqCmdSendStaRecUpdate(adapter_, port0_, nullptr, block), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 1u);
    const auto& c = fw_.Commands[0];
    EXPECT_EQ(c.CommandId, 0x13);
    EXPECT_EQ(c.Option, 8);  // not the first generation: no wait
    // Byte 20 is the peer state less one, 3 giving 2. The length cap 8192 is 0x2000 and so reads
    // 0x00, 0x20 from byte 132. The pair at 128 is 1, 0 although both A-MSDU switches are on,
    // because the option flags allow transmit only.
    Golden golden = {{0, {3, 0x21, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 5, 0, 10, 0, 0, 0x16,
                          0x00, 0x00, 0xF0, 0x0F, 1, 1, 2, 1}},
                     {24, {0xFF, 0xFF}},
                     {34, {0x31, 0x04}},
                     {40, {0xEF, 0x01}},
                     {48, {0x17, 0, 5, 0, 0x99, 2, 2, 0xFF}},
                     {68, {3, 0, 2}},
                     {76, {1, 1}},
                     {128, {1, 0, 0, 0, 0x00, 0x20, 0, 0}}};
    std::vector<uint8_t> caller(block, block + 32);
    golden[96] = caller;
    ExpectGolden(c.Payload, 200, golden);
}

TEST_F(FwCmdBss, StationRecordWaitsOnTheFirstGenerationForAnAssociatedPeerOnly) {
    // Three sends change one condition at a time: first generation with state 3, the same device
    // with state 2, then a newer device with state 3. Only the first meets both conditions and
    // gets option 13 with byte 51 set.
    adapter_->PciDeviceId = 0x3A43;
    ap_->PeerState = 3;
    ASSERT_EQ(ZqCmdSendStaRecUpdate(adapter_, port0_, ap_, nullptr), STATUS_SUCCESS);
    ap_->PeerState = 2;
    ASSERT_EQ(ZqCmdSendStaRecUpdate(adapter_, port0_, ap_, nullptr), STATUS_SUCCESS);
    adapter_->PciDeviceId = 0x3A45;
    ap_->PeerState = 3;
    ASSERT_EQ(ZqCmdSendStaRecUpdate(adapter_, port0_, ap_, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 3u);
    EXPECT_EQ(fw_.Commands[0].Option, 13);
    EXPECT_EQ(fw_.Commands[0].Payload[51], 1);
    EXPECT_EQ(fw_.Commands[0].Payload[20], 2);
    EXPECT_EQ(fw_.Commands[1].Option, 8);
    EXPECT_EQ(fw_.Commands[1].Payload[51], 0);
    EXPECT_EQ(fw_.Commands[1].Payload[20], 1);
    EXPECT_EQ(fw_.Commands[2].Option, 8);
}

TEST_F(FwCmdBss, StationRecordOfTheListedTvGoesWithoutItsTwoCapabilityBytes) {
    adapter_->StaRecAmsduTx = adapter_->StaRecAmsduRx = 1;
    const uint8_t options[4] = {1, 1, 1, 1};
    std::memcpy(adapter_->StaRecOptionFlags, options, 4);
    // The first send is the control: with the same switches and no device name both bytes are 1,
    // so the zeros in the second come from the name alone.
    ASSERT_EQ(ZqCmdSendStaRecUpdate(adapter_, port0_, ap_, nullptr), STATUS_SUCCESS);
    const std::string name = STA_REC_IOT_TV_NAME;
    // No terminator is copied; DeviceNameLen, set next, tells how much of the buffer is the name.
    std::memcpy(ap_->DeviceName, name.data(), name.size());
    ap_->DeviceNameLen = static_cast<uint8_t>(name.size());
    ASSERT_EQ(ZqCmdSendStaRecUpdate(adapter_, port0_, ap_, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 2u);
    EXPECT_EQ(fw_.Commands[0].Payload[128], 1);
    EXPECT_EQ(fw_.Commands[0].Payload[129], 1);
    EXPECT_EQ(fw_.Commands[1].Payload[128], 0);
    EXPECT_EQ(fw_.Commands[1].Payload[129], 0);
}

// ---------------------------------------------------------------- radio-link rules

struct WidthCase {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores and
    // has to be unique in its suite.
    const char* name;
    uint32_t band;
    // Operation fields as the peer announces them. The test writes them to both the VHT and the 6
    // GHz HE fields of the entry.
    uint8_t vhtWidth, seg0, seg1;
    bool peer160;  // the peer's VHT capabilities allow 160 MHz
    uint8_t width, centre0, centre1;
};
// Makes GoogleTest print the case name instead of the raw bytes of the struct. It is found by
// argument lookup, so it has to stay in the struct's namespace.
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class RlmWidth : public FwCmdBss, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(RlmWidth, WidthAndCentresFollowBandPeerAndAdapter) {
    const WidthCase& c = GetParam();
    port0_->Band = c.band;
    // The channels lie inside the blocks the cases name: 36 in the 80 MHz block around 42 and the
    // 160 MHz block around 50, 5 in the 6 GHz block around 15.
    port0_->Channel = c.band == BAND_24G ? 6 : c.band == BAND_6G ? 5 : 36;
    ap_->VhtPresent = c.peer160 ? 1 : 0;
    // Bits 2 and 3 of the VHT capabilities are the supported channel width set; 0x08 gives 2,
    // which includes 160 MHz.
    ap_->VhtCapBody[0] = c.peer160 ? 0x08 : 0;
    ap_->VhtChannelWidth = c.vhtWidth;
    ap_->VhtCentreSeg0 = c.seg0;
    ap_->VhtCentreSeg1 = c.seg1;
    ap_->He6gPresent = c.band == BAND_6G ? 1 : 0;
    ap_->He6gOpWidth = c.vhtWidth;
    ap_->He6gSegment0 = c.seg0;
    ap_->He6gSegment1 = c.seg1;
    const BssRlmParam r = Rlm();
    EXPECT_EQ(r.WideWidth, c.width);
    EXPECT_EQ(r.CentreSeg0, c.centre0);
    EXPECT_EQ(r.CentreSeg1, c.centre1);
}

// Width 1 with centres 42 and 50 is the VHT way to announce 160 MHz, the centres being 8 apart. If
// the peer supports it, the result is width 2 centred on 50 with the second centre 0; otherwise it
// stays width 1 on 42 and the 50 is dropped. On 2.4 GHz the same input gives three zeros.
INSTANTIATE_TEST_SUITE_P(
    , RlmWidth,
    ::testing::Values(WidthCase{"TwoFourGhzHasNoWideChannel", BAND_24G, 1, 42, 50, true, 0, 0, 0},
                      WidthCase{"Vht80", BAND_5G, 1, 42, 0, false, 1, 42, 0},
                      WidthCase{"Vht80PeerWithout160", BAND_5G, 1, 42, 50, false, 1, 42, 0},
                      WidthCase{"PeerAllows160OnAn160Adapter", BAND_5G, 1, 42, 50, true, 2, 50, 0},
                      WidthCase{"Vht160KeepsItsSecondSegment", BAND_5G, 2, 50, 58, false, 2, 50, 58},
                      WidthCase{"SixGhzFromTheHeOperation", BAND_6G, 2, 15, 0, false, 2, 15, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One peer and one adapter setting with the stream counts expected in the radio-link record; each
// count is the smaller of what the peer offers and what the adapter's nibble allows.
struct StreamCase {
    const char* name;
    bool he;
    uint16_t rxMap, txMap;
    bool ht2;  // the peer's second HT stream
    uint16_t config;
    uint8_t tx, rx;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RlmStreams : public FwCmdBss, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(RlmStreams, PeerStreamsCappedByTheAdapter) {
    const StreamCase& c = GetParam();
    // A non-zero HE operation makes the HE maps count. In the HT cases it stays zero and the maps
    // are 0, which would stand for eight streams, yet HtOneStream expects 1: there the HT MCS
    // bytes decide.
    if (c.he) ap_->HeOperation[0] = 0x04;
    ap_->HePeerMaps[0] = c.rxMap;
    ap_->HePeerMaps[1] = c.txMap;
    // HtMcs[0] keeps its 0xFF from SetUp, so an HT peer has at least one stream.
    ap_->HtMcs[1] = c.ht2 ? 0xFF : 0;
    adapter_->StreamConfig = c.config;
    const BssRlmParam r = Rlm();
    EXPECT_EQ(r.TxStreams, c.tx);
    EXPECT_EQ(r.RxStreams, c.rx);
}

// With 0x12 a two-stream peer gives min(2, 1) = 1 for transmit and min(2, 2) = 2 for receive. A
// map of 0xFFFF supports nothing and gives 0; the count is not raised to 1.
INSTANTIATE_TEST_SUITE_P(
    , RlmStreams,
    ::testing::Values(StreamCase{"HeOneStreamOnTwoStreamAdapter", true, 0xFFFE, 0xFFFE, true,
                                 0x22, 1, 1},
                      StreamCase{"HeTwoStreamsCappedByOneStreamAdapter", true, 0xFFFA, 0xFFFA,
                                 true, 0x11, 1, 1},
                      StreamCase{"HeNoStream", true, 0xFFFF, 0xFFFF, true, 0x22, 0, 0},
                      StreamCase{"TransmitCapIsTheHighNibble", true, 0xFFFA, 0xFFFA, true, 0x12,
                                 1, 2},
                      StreamCase{"HtSecondStream", false, 0, 0, true, 0x22, 2, 2},
                      StreamCase{"HtOneStream", false, 0, 0, false, 0x22, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FwCmdBss, RadioLinkRecordWithoutPeerIsLeftAlone) {
    MlmeSyncDeInitMacTab(adapter_, port0_);
    BssRlmParam r;
    // The pattern makes any write visible, even one of zero. The function returns no error for a
    // missing peer, so a caller has to initialise the record itself.
    std::memset(&r, 0x5A, sizeof(r));
    FillBssRlmParam(adapter_, port0_, &r, 0);
    for (size_t i = 0; i < sizeof(r); ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[i], 0x5A);
    // Gives TearDown a table to release.
    MlmeSyncInitMacTab(adapter_, port0_, 1);
}

// ---------------------------------------------------------------- small commands and refusals

TEST_F(FwCmdBss, RadioLinkCommandForBssIndexFourOrMoreSendsNothing) {
    // The send with index 0 shows that the command works in this setup. Index 4 also returns
    // STATUS_SUCCESS, so the status does not tell a caller that nothing went out.
    ASSERT_EQ(ZqCmdSetBssRlmParam(adapter_, port0_, 0), STATUS_SUCCESS);
    port0_->BssIndex = 4;
    EXPECT_EQ(ZqCmdSetBssRlmParam(adapter_, port0_, 0), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 1u);
    EXPECT_EQ(fw_.Commands[0].CommandId, 0x19);
    EXPECT_EQ(fw_.Commands[0].Payload.size(), 22u);
}

TEST_F(FwCmdBss, BssInformationNeedsTheSlotAndThePeer) {
    adapter_->BssSlots[0].InUse = 0;
    EXPECT_EQ(ZqCmdSetBssInfo(adapter_, port0_, 0), STATUS_UNSUCCESSFUL);
    // The slot is restored first, so that the next refusal can come only from the missing peer.
    adapter_->BssSlots[0].InUse = 1;
    MlmeSyncDeInitMacTab(adapter_, port0_);
    EXPECT_EQ(ZqCmdSetBssInfo(adapter_, port0_, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZqCmdSendStaRecUpdate(adapter_, port0_, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(fw_.Commands.empty());
    MlmeSyncInitMacTab(adapter_, port0_, 1);
}

TEST_F(FwCmdBss, BeaconTemplateUpToSixHundredBytes) {
    // One byte more than the template holds; the same buffer then serves for the longest accepted
    // length, 600.
    std::vector<uint8_t> beacon(601, 0xBE);
    EXPECT_EQ(ZqCmdUpdateBeacon(adapter_, port0_, beacon.data(), 601, 0x1234, 2),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(fw_.Commands.empty());
    ASSERT_EQ(ZqCmdUpdateBeacon(adapter_, port0_, beacon.data(), 600, 0x1234, 2), STATUS_SUCCESS);
    // A null template is accepted with length 0 and still sends the full 608 bytes, an 8-byte head
    // and 600 bytes of zeros.
    ASSERT_EQ(ZqCmdUpdateBeacon(adapter_, port0_, nullptr, 0, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 2u);
    // The length 600 is 0x0258 and stands as 0x58, 0x02 in bytes 6 and 7, after 0x1234 as 0x34,
    // 0x12.
    Golden golden = {{0, {2, 0, 0, 0, 0x34, 0x12, 0x58, 0x02}}};
    golden[8] = std::vector<uint8_t>(600, 0xBE);
    ExpectGolden(fw_.Commands[0].Payload, 608, golden);
    ExpectGolden(fw_.Commands[1].Payload, 608, {{0, {1}}});
}

TEST_F(FwCmdBss, ActivationCarriesTheOwnAddressAndDeactivationRemovesEveryStationRecord) {
    const uint8_t own[6] = {0x00, 0x0C, 0x43, 0x01, 0x02, 0x03};
    std::memcpy(port0_->MacAddress, own, 6);
    ASSERT_EQ(ZqCmdActivateDeactivateNetwork(adapter_, port0_, 1), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PortNetworkActive[0], 1);
    ASSERT_EQ(ZqCmdActivateDeactivateNetwork(adapter_, port0_, 0), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PortNetworkActive[0], 0);
    // Activation sends one command, deactivation two: its own record, without the address, and
    // then the removal of the station records.
    ASSERT_EQ(fw_.Commands.size(), 3u);
    EXPECT_EQ(fw_.Commands[0].CommandId, 0x11);
    EXPECT_EQ(fw_.Commands[0].Option, 16);
    ExpectGolden(fw_.Commands[0].Payload, 12,
                 {{0, {0, 1, 1, 0, 0x00, 0x0C, 0x43, 0x01, 0x02, 0x03, 2}}});
    ExpectGolden(fw_.Commands[1].Payload, 12, {{0, {0, 0, 1, 0}}});
    EXPECT_EQ(fw_.Commands[2].CommandId, 0x14);
    ExpectGolden(fw_.Commands[2].Payload, 4, {{0, {1, 20, 0, 0}}});
}

TEST_F(FwCmdBss, ActivationRefusedWhileTheOsScanIsPendingOrWithoutBssSlot) {
    adapter_->AdapterFlags.fetch_or(AF_OS_SCAN_PENDING);
    adapter_->ScanCompletionOwed = 1;
    EXPECT_EQ(ZqCmdActivateDeactivateNetwork(adapter_, port0_, 1), STATUS_UNSUCCESSFUL);
    // A pending scan holds back activation only; the network can still be taken down.
    EXPECT_EQ(ZqCmdActivateDeactivateNetwork(adapter_, port0_, 0), STATUS_SUCCESS);
    // The scan state is cleared before the slot is emptied, so that the refusals below come from
    // the slot.
    adapter_->AdapterFlags.fetch_and(~AF_OS_SCAN_PENDING);
    adapter_->ScanCompletionOwed = 0;
    adapter_->BssSlots[0] = {};
    EXPECT_EQ(ZqCmdActivateDeactivateNetwork(adapter_, port0_, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZqCmdSendStaRecRemove(adapter_, 1, 20, 0), STATUS_UNSUCCESSFUL);
    // Byte 1 of the activation record is 1 for on and 0 for off. The deactivation above did send
    // commands, so the list is searched rather than expected to be empty.
    for (const auto& c : fw_.Commands) EXPECT_NE(c.Payload[1], 1) << "an activation went out";
}

TEST_F(FwCmdBss, PowerManagementAndHeParameterRecords) {
    port0_->DtimPeriod = 3;
    port0_->BeaconInterval = 200;
    adapter_->ListenInterval = 5;
    adapter_->AssocId = 0x0011;
    port0_->Cfg.APSDCapable = 1;
    // Index 2 sets bit 2, so the connected record ends in 4, 4.
    port0_->Cfg.APSDAC[2] = 1;  // video
    port0_->MuEdcaQosInfo = 7;
    port0_->MuEdca[1] = {0x42, 0x43, 0x44, 0x45, 0x46};
    port0_->SrControl = 1;
    port0_->SrgBssColorBitmap = 0x0102030405060708ull;
    ASSERT_EQ(ZqCmdPmIndicateBssCreated(adapter_, port0_), STATUS_SUCCESS);
    ASSERT_EQ(ZqCmdSetPmIndicateBssConnected(adapter_, port0_), STATUS_SUCCESS);
    ASSERT_EQ(ZqCmdPmDisableBss(adapter_, port0_), STATUS_SUCCESS);
    ASSERT_EQ(ZQcmdnicQmUpdateMUEdcaParams(port0_), STATUS_SUCCESS);
    ASSERT_EQ(ZQcmdnicRlmUpdateSRParams(port0_), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 5u);
    const auto& c = fw_.Commands;
    EXPECT_EQ(c[0].CommandId, 0x15);
    // The created record carries 100 although the port's beacon interval is 200; the connected
    // record below carries the 200.
    ExpectGolden(c[0].Payload, 8, {{0, {0, 3, 100, 0}}});
    EXPECT_EQ(c[1].CommandId, 0x16);
    ExpectGolden(c[1].Payload, 12, {{0, {0, 3, 5, 0, 200, 0, 0x11, 0, 1, 4, 4}}});
    EXPECT_EQ(c[2].CommandId, 0x17);
    // An empty golden map expects four zero bytes, which fits BSS index 0.
    ExpectGolden(c[2].Payload, 4, {});
    EXPECT_EQ(c[3].CommandId, 0xB0);
    ExpectGolden(c[3].Payload, 72, {{4, {0, 1, 7}}, {16, {0x42, 0x43, 0x44, 0x45, 0x46}}});
    EXPECT_EQ(c[4].CommandId, 0xB1);
    EXPECT_EQ(c[4].ExtendedId, 168);
    ExpectGolden(c[4].Payload, 60,
                 {{4, {0, 1}}, {12, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}}});
}
