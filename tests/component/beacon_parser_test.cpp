// The beacon and probe-response parser, the BSS entry fill with its security
// parse, and the BSS table: malformed frames never read past the frame nor
// change it; hidden SSIDs, bands and a full table follow the table rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds id, length and body. The length is one byte, so a body may have at most 255 bytes; a
// longer one would get a wrapped length.
Bytes Elem(uint8_t id, const Bytes& body) {
    Bytes e = {id, static_cast<uint8_t>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

// Builds the MAC header and fixed fields, then appends the elements in the order given. Byte 0
// carries the subtype in its high nibble, so a beacon (8) gives 0x80. The beacon interval at
// offset 32 is 100, and the capability field at 34 is little-endian; 0x0411 instead of the default
// 0x0401 adds the privacy bit.
Bytes Frame(const std::vector<Bytes>& elements, uint8_t subtype = SUBTYPE_BEACON,
            uint8_t lastBssidByte = 0x01, uint16_t cap = 0x0401) {
    Bytes f(BEACON_FIXED_LEN, 0);
    f[0] = static_cast<uint8_t>(subtype << 4);
    for (int i = 0; i < 6; ++i) f[10 + i] = f[16 + i] = static_cast<uint8_t>(0x02 + i);
    // Changes only the last byte of the BSSID, not that of the source address, so tests can
    // produce many BSSIDs from one template.
    f[21] = lastBssidByte;
    f[32] = 100;
    f[34] = static_cast<uint8_t>(cap);
    f[35] = static_cast<uint8_t>(cap >> 8);
    for (const auto& e : elements) f.insert(f.end(), e.begin(), e.end());
    return f;
}

Bytes Ssid(const std::string& s) {
    return Elem(0, Bytes(s.begin(), s.end()));
}
// Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x82 is 1 Mb/s basic, 0x24
// is 18 Mb/s. With the header the element takes 10 bytes.
const Bytes kRates = Elem(1, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
Bytes Ds(uint8_t ch) {
    return Elem(3, {ch});
}

// Version 1, CCMP as group and only pairwise cipher, then two AKMs, PSK (2) before SAE (8). The
// capability byte 0xC0 marks management frame protection as both capable and required.
const Bytes kRsnPskSae = Elem(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1,    0,    0x00, 0x0F, 0xAC, 4,
                                   2, 0, 0x00, 0x0F, 0xAC, 2, 0x00, 0x0F, 0xAC, 8,    0xC0, 0});

// Owns an adapter, a port and the buffers of one parse result. gtest builds a new fixture for each
// test, so each starts with an empty scan table. A test normally calls Parse, which fills result_,
// and then Store, which puts that result into the table.
class BeaconParser : public ::testing::Test {
  protected:
    void SetUp() override {
        adapter_->ChipInfo.MaxBandwidth = 3;
        adapter_->Registry.FWBuildScnChList = 0;
        adapter_->Registry.Config_11AX = 2039;
        adapter_->Registry.Config_6G = 167;
        // With 3 a standard-power 6 GHz BSS without a rule record is dropped; tests that need such
        // a BSS set 0 first.
        adapter_->Registry.SP6GDefaultAction = 3;
        uint32_t n = 0;
        // Channel 14 is left out on purpose of the list: the ds_channel_unlisted case needs a 2.4
        // GHz channel that is missing. Channels 1 and 5 occur again for 6 GHz below, so a number
        // identifies a channel only together with its band.
        for (uint8_t c = 1; c <= 13; ++c) adapter_->ChannelList[n++] = {c, BAND_24G};
        for (uint8_t c : {36, 40, 44, 48, 149, 153, 157, 161})
            adapter_->ChannelList[n++] = {c, BAND_5G};
        for (uint8_t c : {1, 5, 37, 69}) adapter_->ChannelList[n++] = {c, BAND_6G};
        adapter_->ChannelListNum = static_cast<uint8_t>(n);
        port_->Adapter = adapter_.get();
        port_->PortType = PORT_TYPE_STATION;
        port_->PhyMode = PHY_11HE;
        port_->VhtEnable = port_->HtEnable = port_->HeEnable = 1;
        // The parser writes through these pointers, so they must be set before the first Parse.
        // The buffers belong to the fixture and are reused by each later parse.
        result_.Elements = elements_;
        result_.WpsBeacon = wpsBeacon_;
        result_.WpsProbeRsp = wpsProbe_;
        result_.He6gOperation = he6g_;
    }

    // Fills result_ and checks that the input bytes are unchanged. The band and channel stand for
    // the receive data: the parser falls back on that channel when it reaches no DS element.
    // result_ is not cleared between calls.
    bool Parse(const Bytes& frame, uint32_t band = BAND_24G, uint8_t channel = 6) {
        const Bytes before = frame;
        const bool ok = MlmeSyncPeerBeaconAndProbeRspSanity(adapter_.get(), port_.get(), frame,
                                                            {band, channel}, &result_);
        EXPECT_EQ(frame, before) << "the received frame was changed";
        return ok;
    }

    // Stores what the last Parse left in result_, so Parse must come first. The BSSID is taken
    // from result_ as well, and a test may edit it in between; the frame argument supplies only
    // the raw bytes and the beacon flag. Returns the slot, or BSS_NOT_FOUND when nothing was
    // stored.
    int Store(const Bytes& frame, int8_t rssi = -50, uint8_t rxChannel = 6) {
        BssRxData rx;
        rx.Rssi = rssi;
        rx.RxChannel = rxChannel;
        rx.Beacon = (frame[0] >> 4) == SUBTYPE_BEACON;
        rx.Frame = frame;
        return BssTableSetEntry(adapter_.get(), port_.get(), &adapter_->ScanTab, result_.Bssid,
                                result_, rx);
    }

    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port_ = std::make_unique<PortContext>();
    BeaconParseResult result_{};
    uint8_t elements_[BSS_FRAME_COPY_SIZE] = {};
    uint8_t wpsBeacon_[BSS_FRAME_COPY_SIZE] = {};
    uint8_t wpsProbe_[BSS_FRAME_COPY_SIZE] = {};
    uint8_t he6g_[5] = {};
};

// --------------------------------------------------------------- bounds

struct BadCase {
    // Becomes part of the gtest test name, so it must be unique and made of letters, digits and
    // underscores.
    const char* Name;
    Bytes Frame;
    // The expected return value of the parser: false when the whole frame is dropped, true when
    // only the bad element is skipped.
    bool Accepted;
};

// The first nine cases must be rejected: too few bytes, or a basic element with an impossible
// length or channel. The last four are accepted, since the damage is confined to the tail of the
// frame or to optional elements and the basic ones before it are sound.
std::vector<BadCase> BadCases() {
    Bytes truncated = Frame({Ssid("net"), kRates, Ds(6)});
    truncated.push_back(48);  // an id with no length byte
    Bytes overlong = Frame({Ssid("net"), kRates, Ds(6)});
    overlong.insert(overlong.end(), {45, 26, 1, 2});  // length past the end
    return {
        {"shorter_than_fixed_fields", Bytes(35, 0), false},
        {"only_fixed_fields", Frame({}), false},
        {"first_element_does_not_fit", Frame({{0, 40, 'x'}}), false},
        {"ssid_longer_than_32", Frame({Elem(0, Bytes(33, 'a')), kRates, Ds(6)}), false},
        {"rates_longer_than_12", Frame({Ssid("n"), Elem(1, Bytes(13, 2)), Ds(6)}), false},
        {"ds_of_two_bytes", Frame({Ssid("n"), kRates, Elem(3, {6, 6})}), false},
        {"ds_channel_unlisted", Frame({Ssid("n"), kRates, Ds(14)}), false},
        {"cf_of_five_bytes", Frame({Ssid("n"), kRates, Ds(6), Elem(4, Bytes(5, 0))}), false},
        {"ibss_of_one_byte", Frame({Ssid("n"), kRates, Ds(6), Elem(6, {1})}), false},
        {"element_id_without_length", truncated, true},
        {"last_element_overruns", overlong, true},
        {"short_tim_and_owe_and_tpe",
         Frame({Ssid("n"), kRates, Ds(6), Elem(5, {0, 1, 0}),
                Elem(221, {0x50, 0x6F, 0x9A, 0x1C, 1, 2, 3, 4, 5, 6, 30}), Elem(195, {0x0D}),
                Elem(255, {36, 0, 0, 2, 0, 0, 0, 37, 1})}),
         true},
        {"vendor_05_of_255_bytes",
         Frame({Ssid("n"), kRates, Ds(6),
                Elem(221,
                     [] {
                         // Uses the largest body an element can have, 255 bytes, behind the OUI
                         // and type 5.
                         Bytes b(255, 7);
                         b[0] = 0x00, b[1] = 0x50, b[2] = 0xF2, b[3] = 5;
                         return b;
                     }())}),
         true},
    };
}

class MalformedFrames : public BeaconParser, public ::testing::WithParamInterface<BadCase> {};

TEST_P(MalformedFrames, DroppedOrSkippedWithinTheFrame) {
    const BadCase& c = GetParam();
    // AFC is on and an envelope buffer is supplied, so the case with a one-byte element 195 can
    // reach the envelope handling.
    adapter_->Registry.AFCEnable = 1;
    uint8_t tpe[TX_POWER_ENVELOPE_SIZE] = {};
    result_.TxPowerEnvelope = tpe;
    // A copy on the heap of exactly the frame's size, so that ASan sees any
    // read past it.
    auto exact = std::make_unique<uint8_t[]>(c.Frame.size());
    std::copy(c.Frame.begin(), c.Frame.end(), exact.get());
    const bool ok = MlmeSyncPeerBeaconAndProbeRspSanity(
        adapter_.get(), port_.get(), {exact.get(), c.Frame.size()}, {BAND_24G, 6}, &result_);
    EXPECT_EQ(ok, c.Accepted);
    EXPECT_TRUE(std::equal(c.Frame.begin(), c.Frame.end(), exact.get()));
    if (ok) {
        EXPECT_EQ(result_.OweSsidLen, 0);  // the OWE element was too short for its SSID
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, MalformedFrames, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The stored vendor copy is clipped to its buffer, but the walk must still advance by the received
// 255 bytes. If it advanced by the clipped length, it would land among the filler bytes and miss
// the DS and country elements.
TEST_F(BeaconParser, VendorCopyIsBoundedAndTheWalkKeepsTheReceivedLengths) {
    Bytes v(255, 7);
    v[0] = 0x00, v[1] = 0x50, v[2] = 0xF2, v[3] = 5;
    const Bytes f =
        Frame({Ssid("n"), kRates, Elem(221, v), Ds(6), Elem(7, {'D', 'E', ' ', 1, 13, 20})});
    ASSERT_TRUE(Parse(f));
    EXPECT_EQ(result_.VendorElementCopy[0], 221);
    // The length byte in the copy is rewritten to what fits: the buffer size less the two header
    // bytes.
    EXPECT_EQ(result_.VendorElementCopy[1], VENDOR_ELEMENT_COPY_SIZE - 2);
    // The elements after the long one were still found where they are.
    EXPECT_EQ(result_.Channel, 6);
    EXPECT_EQ(result_.CountryLetters, 'D' | ('E' << 8));
    EXPECT_EQ(result_.CountryMaxTxPower, 20);
}

TEST_F(BeaconParser, SecondSsidIsCopiedNotTakenAndFullCopyStopsTheWalk) {
    ASSERT_TRUE(Parse(Frame({Ssid("first"), kRates, Ds(6), Ssid("second")})));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(result_.Ssid), result_.SsidLen), "first");
    // Elements past 1024 bytes of copy are neither copied nor parsed.
    std::vector<Bytes> els = {Ssid("n"), kRates};
    // The SSID and rates take 3 + 10 = 13 bytes and each vendor element 252. Four of them bring
    // the copy to 1021 bytes; the fifth would make it 1273, so the walk stops there and does not
    // reach the DS element.
    for (int i = 0; i < 5; ++i) els.push_back(Elem(221, Bytes(250, 0xAA)));
    els.push_back(Ds(11));
    ASSERT_TRUE(Parse(Frame(els), BAND_24G, 6));
    EXPECT_EQ(result_.Channel, 6);  // from the receive data, not the late DS element
    EXPECT_LT(result_.ElementsLen, BSS_FRAME_COPY_SIZE);
}

TEST_F(BeaconParser, WmmTimWpsAndHtFields) {
    // After the OUI, type, subtype and version comes 0x81, whose top bit announces U-APSD. Each
    // record then has four bytes: 0x27 is ACI 1 with AIFSN 7, 0xA4 is a minimum exponent of 4 and
    // a maximum of 10, and 0x5E 0x00 is a TXOP limit of 94.
    const Bytes wmm = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x81, 0x00, 0x03, 0xA4, 0x00, 0x00,
                       0x27, 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00};
    // The attribute 0x1044 is split across the two elements: its id ends this one, and its length
    // and value open the data of the next. Only the joined data can be walked correctly.
    Bytes wps1 = {0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44};
    Bytes wps2 = {0x00, 0x50, 0xF2, 0x04, 0x00, 0x01, 0x02, 0x10, 0x57, 0x00, 0x01, 0x01};
    Bytes ht(26, 0);
    ht[0] = 0x02;  // 40 MHz
    // Two full bytes of the MCS map mean two spatial streams, which the stored entry must show as
    // StreamCount 2.
    ht[3] = 0xFF, ht[4] = 0xFF;
    Bytes htop(22, 0);
    htop[0] = 13, htop[1] = 0x07;
    port_->Channel = 6;
    // AID 9 is bit 1 of the second bitmap byte, the one bit set in the TIM element of this frame.
    adapter_->AssocId = 9;
    const Bytes f =
        Frame({Ssid("n"), kRates, Ds(13), Elem(5, {0, 3, 0x01, 0x00, 0x02}), Elem(45, ht),
               Elem(61, htop), Elem(221, wmm), Elem(221, wps1), Elem(221, wps2)});
    ASSERT_TRUE(Parse(f, BAND_24G, 13));
    EXPECT_EQ(result_.Edca.Valid & 0xFF, 1u);
    EXPECT_EQ(result_.Edca.UApsd, 1);
    EXPECT_EQ(result_.Edca.Aifsn[0], 3);
    EXPECT_EQ(result_.Edca.Cwmin[1], 4);
    EXPECT_EQ(result_.Edca.Cwmax[1], 10);
    EXPECT_EQ(result_.Edca.Txop[2], 94);
    EXPECT_EQ(result_.Edca.Txop[3], 47);
    // Two WPS pieces: header and OUI once, then the data of both.
    EXPECT_EQ(result_.WpsBeaconLen, 2 + 11 + 8);
    // Index 13 follows the 2 header bytes and the 11 bytes of the first piece. It must hold the
    // first data byte of the second piece, not the start of a repeated OUI.
    EXPECT_EQ(wpsBeacon_[13], 0x00);
    EXPECT_EQ(result_.HtCapLen, 26);
    EXPECT_EQ(result_.HtOperationLen, 22);
    // Into an entry: channel 13 at 40 MHz is centred on 11 whatever the offset.
    ASSERT_EQ(Store(f, -40, 13), 0);
    const BssEntry& e = adapter_->ScanTab.Entries[0];
    EXPECT_EQ(e.CentreChannel, 11);
    EXPECT_EQ(e.BandwidthCode, 1);
    EXPECT_EQ(e.StreamCount, 2);
    EXPECT_EQ(e.HasWps, 1);
    EXPECT_EQ(e.WpsVersion, 0x10);  // no version2 subelement
    // The lock attribute lies in the second piece, behind the split attribute, so this holds only
    // if the pieces were joined without a gap.
    EXPECT_EQ(e.WpsApSetupLocked, 1);
    EXPECT_EQ(e.WpsDevicePasswordId[0], 0x00);
}

TEST(TimElement, OwnBitGroupBitAndShortElements) {
    // Starting from 9 shows that the function really writes the zeros and ones expected below.
    uint8_t count = 9, period = 9, group = 9, own = 9;
    // DTIM count 0, bitmap control 0x03 (group, offset 2 -> AIDs 16..), bit of AID 17.
    const uint8_t tim[] = {5, 5, 0, 3, 0x03, 0x02, 0x00};
    ASSERT_TRUE(ParseTimElement(tim, 17, nullptr, &group, &count, &period, &own));
    EXPECT_EQ(group, 1);
    EXPECT_EQ(own, 1);
    // AID 1 lies in byte 0 of the full map, but this partial bitmap starts at byte 2. A station
    // outside the range has no traffic waiting, and the element is still valid.
    ASSERT_TRUE(ParseTimElement(tim, 1, nullptr, &group, &count, &period, &own));
    EXPECT_EQ(own, 0);  // below the bitmap's range
    // A body of 3 bytes has count, period and control but no bitmap byte, so the element is
    // refused.
    const uint8_t shortTim[] = {5, 3, 0, 3, 0x02};
    EXPECT_FALSE(ParseTimElement(shortTim, 17, nullptr, &group, &count, &period, &own));
}

// ------------------------------------------------------------- security

struct SecurityCase {
    const char* Name;
    std::vector<Bytes> Elements;
    // Auth is the preferred algorithm and Auth2 the second, with AUTH_OPEN where there is none. A
    // zero in Unicast means that the test does not check that cipher.
    uint32_t Auth, Auth2, Pairwise, Pairwise2, Unicast;
};

// A WPA element with TKIP as group and pairwise cipher and PSK as its only AKM.
const Bytes kWpaPsk = Elem(221, {0x00, 0x50, 0xF2, 1,    1, 0, 0x00, 0x50, 0xF2, 2,    1,
                                 0,    0x00, 0x50, 0xF2, 2, 1, 0,    0x00, 0x50, 0xF2, 2});

// The first two cases list PSK and SAE in either order and expect the same result, so the
// preference does not depend on the order in the frame. In truncated_akm_list the count says 9 but
// two bytes follow: the ciphers read before it stay and no algorithm is taken. In
// wpa_count_past_end the pairwise list itself is cut, so nothing is taken.
std::vector<SecurityCase> SecurityCases() {
    return {
        {"psk_then_sae",
         {kRsnPskSae},
         AUTH_WPA3_SAE,
         AUTH_RSNA_PSK,
         CIPHER_CCMP,
         CIPHER_CCMP,
         CIPHER_CCMP},
        {"sae_then_psk",
         {Elem(48, {1, 0, 0x00, 0x0F, 0xAC, 4,    1, 0,    0x00, 0x0F, 0xAC,
                    4, 2, 0,    0x00, 0x0F, 0xAC, 8, 0x00, 0x0F, 0xAC, 2})},
         AUTH_WPA3_SAE,
         AUTH_RSNA_PSK,
         CIPHER_CCMP,
         CIPHER_CCMP,
         CIPHER_CCMP},
        {"tkip_only",
         {Elem(48,
               {1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0, 0x00, 0x0F, 0xAC, 2})},
         AUTH_RSNA_PSK,
         AUTH_OPEN,
         CIPHER_CCMP,
         CIPHER_TKIP,
         CIPHER_CCMP},
        {"wpa_then_rsn",
         {kWpaPsk, Elem(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F,
                             0xAC, 2})},
         AUTH_RSNA_PSK,
         AUTH_WPA_PSK,
         CIPHER_CCMP,
         CIPHER_CCMP,
         CIPHER_CCMP},
        {"owe",
         {Elem(48,
               {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 18})},
         AUTH_OWE,
         AUTH_OPEN,
         CIPHER_CCMP,
         CIPHER_CCMP,
         CIPHER_CCMP},
        {"truncated_akm_list",
         {Elem(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 9, 0, 0x00, 0x0F})},
         AUTH_OPEN,
         AUTH_OPEN,
         CIPHER_CCMP,
         CIPHER_CCMP,
         0},
        {"wpa_count_past_end",
         {Elem(221, {0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 9, 0})},
         AUTH_OPEN,
         AUTH_OPEN,
         0,
         0,
         0},
    };
}

class SecurityParse : public BeaconParser, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(SecurityParse, AlgorithmsAndCiphers) {
    const SecurityCase& c = GetParam();
    std::vector<Bytes> els = {Ssid("sec"), kRates, Ds(6)};
    els.insert(els.end(), c.Elements.begin(), c.Elements.end());
    // Capability 0x0411 has the privacy bit set, as a protected network announces. The table is
    // empty in each case, so the entry lands in slot 0.
    ASSERT_TRUE(Parse(Frame(els, SUBTYPE_BEACON, 1, 0x0411)));
    ASSERT_EQ(Store(Frame(els, SUBTYPE_BEACON, 1, 0x0411)), 0);
    const BssEntry& e = adapter_->ScanTab.Entries[0];
    EXPECT_EQ(e.AuthAlgorithm, c.Auth);
    EXPECT_EQ(e.AuthAlgorithm2, c.Auth2);
    EXPECT_EQ(e.RsnPairwiseCipher, c.Pairwise);
    EXPECT_EQ(e.RsnPairwiseCipher2, c.Pairwise2);
    if (c.Unicast != 0) {
        EXPECT_EQ(e.UnicastCipher, c.Unicast);
    }
}

INSTANTIATE_TEST_SUITE_P(Elements, SecurityParse, ::testing::ValuesIn(SecurityCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// An access point that drops WPA2 from its RSN element (PSK and SAE to SAE
// alone) sends a shorter element: the entry follows the newer beacon, not
// the longer copy of the older one.
TEST_F(BeaconParser, NewestElementsReplaceTheStoredOnes_DepartureReplacesALongerCopy) {
    // One AKM fewer makes this element four bytes shorter than kRsnPskSae, 20 bytes of body
    // against 24.
    const Bytes saeOnly = Elem(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0,
                                    0x00, 0x0F, 0xAC, 8, 0xC0, 0});
    const std::vector<Bytes> before = {Ssid("sec"), kRates, Ds(6), kRsnPskSae};
    const std::vector<Bytes> after = {Ssid("sec"), kRates, Ds(6), saeOnly};
    ASSERT_TRUE(Parse(Frame(before, SUBTYPE_BEACON, 1, 0x0411)));
    ASSERT_EQ(Store(Frame(before, SUBTYPE_BEACON, 1, 0x0411)), 0);
    // Makes sure that PSK was stored as the second algorithm; otherwise its absence at the end
    // would prove nothing.
    ASSERT_EQ(adapter_->ScanTab.Entries[0].AuthAlgorithm2, AUTH_RSNA_PSK);
    ASSERT_TRUE(Parse(Frame(after, SUBTYPE_BEACON, 1, 0x0411)));
    ASSERT_EQ(Store(Frame(after, SUBTYPE_BEACON, 1, 0x0411)), 0);
    const BssEntry& e = adapter_->ScanTab.Entries[0];
    // Length and bytes must both match the latest parse, so no tail of the longer older copy
    // counts as part of the entry.
    EXPECT_EQ(e.ElementsLen, result_.ElementsLen);
    EXPECT_TRUE(std::equal(e.Elements, e.Elements + e.ElementsLen, result_.Elements));
    EXPECT_EQ(e.AuthAlgorithm, AUTH_WPA3_SAE);
    EXPECT_NE(e.AuthAlgorithm2, AUTH_RSNA_PSK);
}

// ------------------------------------------------------------- the table

TEST_F(BeaconParser, HiddenBeaconKeepsTheSsidAndBandsKeepEntriesApart) {
    ASSERT_TRUE(Parse(Frame({Ssid("home"), kRates, Ds(6)})));
    ASSERT_EQ(Store(Frame({Ssid("home"), kRates, Ds(6)})), 0);
    // Four zero bytes are a hidden SSID that has the same length as "home". The beacon updates the
    // signal strength but must not blank the known name.
    ASSERT_TRUE(Parse(Frame({Elem(0, Bytes(4, 0)), kRates, Ds(6)})));
    ASSERT_EQ(Store(Frame({Elem(0, Bytes(4, 0)), kRates, Ds(6)}), -60), 0);
    const BssEntry& e = adapter_->ScanTab.Entries[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.Ssid), e.SsidLen), "home");
    EXPECT_EQ(e.Rssi, -60);
    // The same BSSID on 5 GHz is another entry.
    ASSERT_TRUE(Parse(Frame({Ssid("home"), kRates, Ds(36)}), BAND_5G, 36));
    EXPECT_EQ(Store(Frame({Ssid("home"), kRates, Ds(36)}), -50, 36), 1);
    EXPECT_EQ(adapter_->ScanTab.Count, 2);
    // The entry was stored on channel 36 and is found with 40, so the search goes by the band of
    // the channel rather than its exact number.
    EXPECT_EQ(BssTableSearch(adapter_.get(), port_.get(), &adapter_->ScanTab, result_.Bssid, 40),
              1);
    // Channel 6 selects the 2.4 GHz entry of the two. The 5 GHz entry then moves from slot 1 to
    // slot 0, so a slot index must not be kept across a deletion.
    BssTableDeleteEntry(&adapter_->ScanTab, result_.Bssid, 6);
    EXPECT_EQ(adapter_->ScanTab.Count, 1);
    EXPECT_EQ(BssTableSearch(adapter_.get(), port_.get(), &adapter_->ScanTab, result_.Bssid, 40),
              0);
}

TEST_F(BeaconParser, SixGhzProbeResponseWithoutSsidChangesNothing) {
    // HE operation with 6 GHz information: primary 37, 80 MHz, standard power.
    const Bytes heOp = Elem(255, {36, 0, 0, 0x02, 0, 0, 0, 37, 0x0A, 39, 0, 6});
    Bytes heCap(22, 0);
    heCap[0] = 35;
    const std::vector<Bytes> base = {kRates, Elem(255, heCap), heOp};
    // Puts the given SSID element in front of the shared ones, so the frames differ in their SSID
    // alone.
    auto with = [&](const Bytes& ssid) {
        std::vector<Bytes> v = {ssid};
        v.insert(v.end(), base.begin(), base.end());
        return v;
    };
    // The standard-power default (drop) applies with no rules: allow it here.
    adapter_->Registry.SP6GDefaultAction = 0;
    ASSERT_TRUE(Parse(Frame(with(Ssid("six"))), BAND_6G, 37));
    EXPECT_EQ(result_.Band, BAND_6G);
    EXPECT_EQ(result_.HePresent, 1);
    ASSERT_EQ(Store(Frame(with(Ssid("six"))), -50, 37), 0);
    EXPECT_EQ(adapter_->ScanTab.Entries[0].BandwidthCode, 2);
    const uint64_t seen = adapter_->ScanTab.Entries[0].LastSeenTime;
    ASSERT_TRUE(Parse(Frame(with(Elem(0, {})), SUBTYPE_PROBE_RSP), BAND_6G, 37));
    // The store returns the slot of the existing entry, yet signal and time stay as they were: -50
    // remains although -70 was received. A returned index is therefore no proof of an update.
    ASSERT_EQ(Store(Frame(with(Elem(0, {})), SUBTYPE_PROBE_RSP), -70, 37), 0);
    EXPECT_EQ(adapter_->ScanTab.Entries[0].Rssi, -50);
    EXPECT_EQ(adapter_->ScanTab.Entries[0].LastSeenTime, seen);
    // By default a standard-power BSS with no rule record is dropped.
    adapter_->Registry.SP6GDefaultAction = 3;
    // The same frame passed above; only the registry value differs.
    EXPECT_FALSE(Parse(Frame(with(Ssid("six"))), BAND_6G, 37));
}

TEST_F(BeaconParser, FullTableKeepsTheConnectTargetAndDropsEqualSignals) {
    // Fills the 256 slots with distinct BSSIDs, since the last byte runs from 0 to 255. The
    // signals cycle from -40 down to -59, so -59 is the weakest in the table.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(Parse(Frame({Ssid("n" + std::to_string(i)), kRates, Ds(6)}, SUBTYPE_BEACON,
                                static_cast<uint8_t>(i))));
        // This is 0 for each i in the loop, which leaves 0x77 and 0x78 free for the BSSIDs that
        // come later.
        result_.Bssid[4] = static_cast<uint8_t>(i >> 8);
        ASSERT_EQ(Store(Frame({Ssid("x"), kRates, Ds(6)}), static_cast<int8_t>(-40 - (i % 20))), i);
    }
    // A stranger as weak as the weakest entry is not stored.
    ASSERT_TRUE(Parse(Frame({Ssid("stranger"), kRates, Ds(6)})));
    result_.Bssid[4] = 0x77;
    // A signal equal to the weakest is not enough to displace an entry from a full table.
    EXPECT_EQ(Store(Frame({Ssid("s"), kRates, Ds(6)}), -59), BSS_NOT_FOUND);
    // The connect target goes to slot 1, then 2.
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, result_.Bssid, 6);
    // At -90 this is weaker than every stored entry, so it is the match with TargetBssid that gets
    // it stored.
    EXPECT_EQ(Store(Frame({Ssid("s"), kRates, Ds(6)}), -90), 1);
    result_.Bssid[4] = 0x78;
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, result_.Bssid, 6);
    EXPECT_EQ(Store(Frame({Ssid("s"), kRates, Ds(6)}), -90), 2);
    // Confirms that the second target really occupies slot 2 and can be found without a channel.
    EXPECT_EQ(BssTableSearchByBssidOnly(&adapter_->ScanTab, result_.Bssid), 2);
}

}  // namespace

namespace {

// A WPS 2.0 access point names its version in the Wi-Fi Alliance vendor
// extension; an attribute that overruns the element ends the walk.
TEST_F(BeaconParser, WpsAccessPointAndItsVersion) {
    // Attribute 0x1049 has 6 bytes: the three-byte vendor id, then subelement 0 of length 1 with
    // the value 0x20. The attribute 0x1057 after it claims 9 bytes with one left, so the walk ends
    // there, but the version already read must survive.
    const Bytes wps = {0x00, 0x50, 0xF2, 0x04, 0x10, 0x49, 0x00, 0x06, 0x00, 0x37,
                       0x2A, 0x00, 0x01, 0x20, 0x10, 0x57, 0x00, 0x09, 0x01};
    ASSERT_TRUE(Parse(Frame({Ssid("n"), kRates, Ds(6), Elem(221, wps)})));
    ASSERT_EQ(Store(Frame({Ssid("n"), kRates, Ds(6), Elem(221, wps)})), 0);
    const BssEntry& e = adapter_->ScanTab.Entries[0];
    EXPECT_EQ(e.HasWps, 1);
    EXPECT_EQ(e.WpsVersion, 0x20);

    // An entry with no elements must lose a stale WPS flag and fall back to version 0x10.
    BssEntry plain{};
    plain.HasWps = 1;
    WscCheckWPSAP(&plain);
    EXPECT_EQ(plain.HasWps, 0);
    EXPECT_EQ(plain.WpsVersion, 0x10);
}

// The non-transmitted profiles of a multiple-BSSID element mark the entries
// of their BSSIDs (transmitted BSSID ...:01, MaxBSSID indicator 2: index 2
// names ...:03); a profile that overruns the element ends the walk.
TEST_F(BeaconParser, MultipleBssidProfilesMarkTheirEntries) {
    // This entry has to be in the table first, because the parse marks existing entries only.
    ASSERT_TRUE(Parse(Frame({Ssid("hidden"), kRates, Ds(6)}, SUBTYPE_BEACON, 0x03)));
    ASSERT_EQ(Store(Frame({Ssid("hidden"), kRates, Ds(6)}, SUBTYPE_BEACON, 0x03)), 0);
    // A nine-byte profile: an SSID element of 5 bytes, the index element 85 of 3 bytes with index
    // 2, and one stray byte.
    const Bytes profile = {0, 9, 0, 3, 'a', 'b', 'c', 85, 1, 2, 0};
    const Bytes unknown = {0, 3, 85, 1, 1};    // names ...:02, not in the table
    const Bytes overrun = {0, 40, 85, 1, 3};   // would name ...:00
    // Indicator 2 means that the low two bits of the BSSID vary. From 1, index 1 gives 2, index 2
    // gives 3, and index 3 wraps to 0.
    Bytes mbssid = {2};
    // The unknown profile comes first to show that a BSSID without an entry does not end the walk
    // before the matching one is reached.
    for (const Bytes* b : {&unknown, &profile, &overrun}) mbssid.insert(mbssid.end(), b->begin(), b->end());
    ASSERT_TRUE(Parse(Frame({Ssid("tx"), kRates, Ds(6), Elem(71, mbssid)})));
    const BssEntry& e = adapter_->ScanTab.Entries[0];
    EXPECT_EQ(e.MbssidInfo[0], 2);
    EXPECT_EQ(e.MbssidInfo[1], 2);
    // Only Parse ran for the transmitting BSSID, so marking must not have added an entry for it or
    // for the unknown index.
    EXPECT_EQ(adapter_->ScanTab.Count, 1);
}

// The AFC table: every rate group at the envelope's base power plus its
// offset.
TEST_F(BeaconParser, TransmitPowerEnvelopeSetsTheAfcGroups) {
    adapter_->Registry.AFCEnable = 1;
    uint8_t tpe[TX_POWER_ENVELOPE_SIZE] = {};
    result_.TxPowerEnvelope = tpe;
    // One PSD value (count 1, interpretation 1): 14 + 26 = base 40.
    ASSERT_TRUE(Parse(Frame({Ssid("n"), kRates, Ds(6), Elem(195, {0x09, 14})})));
    EXPECT_EQ(adapter_->AfcBasePower, 40);
    // Points into the adapter's own table, so the reads after AFCArrayInit see the reset values.
    const AfcPowerGroup* t = adapter_->AfcPowerTable;
    EXPECT_STREQ(t[0].Name, "ofdm");
    // The power is the base plus the group's offset: 0 here gives 40, +9 for ofdm160 gives 49, and
    // -10 for ru26 gives 30.
    EXPECT_EQ(t[0].Power, 40);
    EXPECT_STREQ(t[3].Name, "ofdm160");
    EXPECT_EQ(t[3].Power, 49);
    EXPECT_STREQ(t[4].Name, "ru26");
    EXPECT_EQ(t[4].Power, 30);
    EXPECT_STREQ(t[23].Name, "eht996_484_242");
    // Pins the order of the table, which is read by index. The entry at 27 has an empty name and
    // no offset, so it holds the plain base power.
    EXPECT_STREQ(t[27].Name, "");
    EXPECT_EQ(t[27].Power, 40);
    // The reset puts 255 in the power fields and leaves the offsets usable for the next envelope.
    AFCArrayInit(adapter_.get());
    EXPECT_EQ(t[0].Power, 255);
    EXPECT_EQ(t[4].Offset, -10);
}

}  // namespace
