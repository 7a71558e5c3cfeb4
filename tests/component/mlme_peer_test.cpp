// What the station negotiates with its access point and keeps in the peer's
// MAC-table entry: rate words, rate flags, the HT/VHT/HE checks, the HT
// protection, the WMM parameters and their command, spatial reuse, and the
// rate of the last received frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/phycfg.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/chip_doubles.h"

namespace {

const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class MlmePeer : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        adapter_->ChipInfo.PhyCfgLayout = 2;
        adapter_->ChipInfo.MaxBandwidth = 3;
        adapter_->StreamConfig = 0x22;
        adapter_->Registry.Config_11AX = 2039;
        adapter_->Registry.Config_11AC = 63;
        adapter_->Registry.Config_6G = 167;
        MlmeSyncInitMacTabPool(adapter_);
        MlmeSyncInitMacTab(adapter_, port0_, 1);  // own entry (role 0), the AP's (role 1)
        own_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_DEFAULT0);
        ap_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_DEFAULT1);
        std::memcpy(ap_->Addr, kBssid, 6);
    }
    void TearDown() override {
        MlmeSyncDeInitMacTab(adapter_, port0_);
        AdapterFixture::TearDown();
    }
    uint32_t Mode(uint32_t word) { return READ_PHY_CFG_MODE(adapter_, &word); }
    uint32_t Mcs(uint32_t word) { return READ_PHY_CFG_MCS(adapter_, &word); }
    uint32_t Bw(uint32_t word) { return READ_PHY_CFG_BW(adapter_, &word); }
    uint32_t Nss(uint32_t word) { return READ_PHY_CFG_NSS(adapter_, &word); }
    void ApRates(std::vector<uint8_t> sup, std::vector<uint8_t> ext = {}) {
        TargetBssCaps& c = adapter_->TargetBssCaps;
        std::copy(sup.begin(), sup.end(), c.SupRate);
        c.SupRateLen = static_cast<uint8_t>(sup.size());
        std::copy(ext.begin(), ext.end(), c.ExtRate);
        c.ExtRateLen = static_cast<uint8_t>(ext.size());
    }

    MacTableEntry* own_ = nullptr;
    MacTableEntry* ap_ = nullptr;
};

// ---------------------------------------------------------------- legacy rates

struct MgmtCase {
    const char* name;
    uint8_t mode, channel;
    std::vector<uint8_t> sup, ext;
    uint8_t index;  // management LegacyRateIndex chosen
};

class MgmtRate : public MlmePeer, public ::testing::WithParamInterface<MgmtCase> {};

// The AP's lowest listed rate unless it lists the mode's preferred one; the
// own entry's word follows (OFDM words carry 6 Mbit/s).
TEST_P(MgmtRate, PreferredOrLowestListedRate) {
    const MgmtCase& c = GetParam();
    port0_->PhyMode = c.mode;
    ApRates(c.sup, c.ext);
    KVDXUpdateMlmeRate(adapter_, c.channel);
    EXPECT_EQ(port0_->MgmtLegacyIdx, c.index);
    const bool ofdm = c.index >= 4;
    EXPECT_EQ(Mode(port0_->MgmtTxRateWord), ofdm ? PHY_CFG_MODE_OFDM : PHY_CFG_MODE_CCK);
    EXPECT_EQ(Mcs(port0_->MgmtTxRateWord), ofdm ? LegacyRateCode[c.index] : c.index);
    EXPECT_EQ(Mcs(own_->TxRateCurrent), ofdm ? LegacyRateCode[4] : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MgmtRate,
    ::testing::Values(MgmtCase{"OnlyCckRatesOn24", 9, 6, {0x84, 0x8B, 0x96}, {}, 1},
                      MgmtCase{"PreferredOneMbps", 9, 6, {0x82, 0x84, 0x0C}, {}, 0},
                      MgmtCase{"SixMbpsAbove14", 5, 36, {0x8C, 0x12, 0x98}, {}, 4},
                      MgmtCase{"LowestWhenPreferredMissing", 8, 36, {0x98, 0x30}, {0x24}, 6},
                      MgmtCase{"NothingListed", 2, 36, {}, {}, 11}),
    [](const auto& info) { return std::string(info.param.name); });

struct FilterCase {
    const char* name;
    uint8_t mode, bssType, adapterMode, joinChannel;
    std::vector<uint8_t> kept;
};

class RateFilter : public MlmePeer, public ::testing::WithParamInterface<FilterCase> {};

// Only the CCK rates survive for a B-only port 0, and for an ad hoc network
// on 2.4 GHz that no mode was recorded for; basic bits stay, bytes that are
// no legacy rate (the HT membership selector here) go.
TEST_P(RateFilter, KeepsWhatPortZerosModeAllows) {
    const FilterCase& c = GetParam();
    ASSERT_EQ(adapter_->Ports[0], port0_);
    port0_->PhyMode = c.mode;
    adapter_->DesiredBssType = c.bssType;
    adapter_->PhyModeCopy = c.adapterMode;
    port0_->JoinChannel = c.joinChannel;
    uint8_t rates[12] = {0x82, 0x84, 0x8B, 0x96, 0xFF, 0x0C, 0x12, 0x98};
    uint8_t count = 8;
    KVDXFilterSupportedRates(adapter_, rates, &count);
    EXPECT_EQ(std::vector<uint8_t>(rates, rates + count), c.kept);
}

const std::vector<uint8_t> kCck = {0x82, 0x84, 0x8B, 0x96};
const std::vector<uint8_t> kAll = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x98};

INSTANTIATE_TEST_SUITE_P(
    Modes, RateFilter,
    ::testing::Values(FilterCase{"BOnly", PHY_11B, 1, 0, 6, kCck},
                      FilterCase{"Mixed", PHY_11BG_MIXED, 1, 0, 6, kAll},
                      FilterCase{"AdhocOn24WithoutMode", PHY_11BG_MIXED, 2, 0, 6, kCck},
                      FilterCase{"AdhocOn5", PHY_11BG_MIXED, 2, 0, 36, kAll},
                      FilterCase{"AdhocWithARecordedMode", PHY_11BG_MIXED, 2, 9, 6, kAll}),
    [](const auto& info) { return std::string(info.param.name); });

// The AP's legacy words follow the port's; with the apply flag a station's
// AP takes all three with its own bandwidth kept, and the management rate is
// left alone.
TEST_F(MlmePeer, LegacyRatesReachTheAccessPointsEntry) {
    MlmeInfoSetPhyMode(adapter_, port0_, PHY_11BG_MIXED, 1);
    port0_->Channel = 6;
    port0_->Band = BAND_24G;
    ap_->TxRateCurrent = 0;
    WRITE_PHY_CFG_BW(adapter_, &ap_->TxRateCurrent, 1);  // CCK word, 40 MHz
    MlmeUpdateTxRates(adapter_, port0_, 0);
    EXPECT_EQ(ap_->TxRateCurrent, port0_->TxRateWord);
    EXPECT_EQ(Mode(own_->TxRateCurrent), PHY_CFG_MODE_CCK);  // 1 Mbit/s management
    EXPECT_EQ(Mcs(own_->TxRateCurrent), 0u);

    WRITE_PHY_CFG_BW(adapter_, &ap_->TxRateCurrent, 1);
    port0_->MgmtTxRateWord = 0xABCD;
    MlmeUpdateTxRates(adapter_, port0_, 1);
    EXPECT_EQ(Bw(ap_->TxRateCurrent), 1u);
    EXPECT_EQ(Mcs(ap_->TxRateMax), Mcs(port0_->MaxTxRateWord));
    EXPECT_EQ(Mcs(ap_->TxRateMin), Mcs(port0_->MinTxRateWord));
    EXPECT_EQ(port0_->MgmtTxRateWord, 0xABCDu);
}

// A peer's rates: more than twelve supported rates give the fixed set, the
// extended ones fill up to twelve, and HT MCS flags are those both sides have.
TEST_F(MlmePeer, PeerRateFlagsAndCommonMcs) {
    std::vector<uint8_t> many(14, 0x82);
    const uint8_t ext[] = {0x0C, 0x18, 0x30, 0x60, 0x6C, 0x48};
    MlmeInfoSetSupportMCS(adapter_, port0_, 0, ap_, many, ext, nullptr, 0);
    ASSERT_EQ(ap_->SupRateLen, 12);
    EXPECT_EQ(ap_->SupRate[0], 0x82);
    EXPECT_EQ(ap_->SupRate[8], 0x0C);
    EXPECT_EQ(ap_->SupRate[11], 0x60);
    EXPECT_EQ(ap_->RateClass, MAC_RATE_CLASS_CCK | MAC_RATE_CLASS_OFDM);
    EXPECT_EQ(ap_->CckRate[3], 1);
    EXPECT_EQ(ap_->OfdmRate[0], 1);  // 6 Mbit/s

    uint8_t htCap[26] = {};
    htCap[3] = 0xFF;  // MCS 0-7
    htCap[4] = 0x01;  // MCS 8
    port0_->HtMcsSet[0] = 0x0F;
    port0_->HtMcsSet[1] = 0xFF;
    const uint8_t sup[] = {0x85};  // a basic rate no list names
    MlmeInfoSetSupportMCS(adapter_, port0_, 0, ap_, sup, {}, htCap, 1);
    EXPECT_EQ(ap_->UnlistedBasicRate, 1);
    EXPECT_EQ(ap_->RateClass, MAC_RATE_CLASS_HT);
    EXPECT_EQ(ap_->HtMcs[3], 1);
    EXPECT_EQ(ap_->HtMcs[4], 0);
    EXPECT_EQ(ap_->HtMcs[8], 1);
    MlmeInfoSetSupportMCS(adapter_, port0_, 1, ap_, sup, {}, htCap, 1);
    EXPECT_EQ(ap_->RateClass, 0);
}

// ---------------------------------------------------------------- HT, VHT, HE

// A peer MCS 0-23 against an own set of MCS 0-15 gives MCS 15 with two
// streams; the connected AP's entry takes the words; a station with a fixed
// MCS sends at it.
TEST_F(MlmePeer, HtRateWordsReachTheConnectedPeer) {
    port0_->HtEnable = 1;
    std::memset(port0_->HtMcsSet, 0, 16);
    port0_->HtMcsSet[0] = port0_->HtMcsSet[1] = 0xFF;
    TargetBssCaps& caps = adapter_->TargetBssCaps;
    caps.HtPresent = 1;
    caps.HtMcsSet[0] = caps.HtMcsSet[1] = caps.HtMcsSet[2] = 0xFF;
    port0_->PortFlags = PORT_FLAG_CONNECTED;
    MlmeUpdateHtVhtTxRates(adapter_, port0_, ap_->WlanIndex);
    EXPECT_EQ(Mcs(port0_->MaxTxRateWord), 15u);
    EXPECT_EQ(Nss(port0_->MaxTxRateWord), 1u);
    EXPECT_EQ(ap_->TxRateMax, port0_->MaxTxRateWord);
    EXPECT_EQ(ap_->TxRateCurrent, port0_->TxRateWord);
    EXPECT_EQ(ap_->TxRateMin, port0_->MinTxRateWord);

    // Fixed MCS 5.
    std::memset(port0_->HtMcsSet, 0, 16);
    port0_->HtMcsSet[0] = 0x20;
    MlmeUpdateHtVhtTxRates(adapter_, port0_, MAC_NO_WLAN_INDEX);
    EXPECT_EQ(Mcs(port0_->MaxTxRateWord), 5u);
    EXPECT_EQ(Mcs(port0_->MinTxRateWord), 5u);
    EXPECT_EQ(Nss(port0_->MaxTxRateWord), 0u);
}

// The peer's HT elements: its flags and A-MPDU limits land in its entry; 40
// MHz on 2.4 GHz needs both halves in the channel list; no entry, no check.
TEST_F(MlmePeer, HtCheckOfTheAccessPoint) {
    uint8_t cap[26] = {}, op[22] = {};
    cap[0] = 0x60;         // short GI 20 and 40
    cap[1] = 0x01;         // receive STBC
    cap[2] = 0x03 | (2 << 2);  // 64 KB, density 2
    op[1] = 0x04;          // 40 MHz
    port0_->HtPhyInfo = 0x0061;  // 40 MHz allowed, short GI 20 and 40
    port0_->AmpduLimitKB = 32;
    port0_->Channel = 1;
    port0_->PortCentralChannel = 3;
    EXPECT_FALSE(KVDXCheckHt(adapter_, port0_, 19, cap, op, 0, nullptr));  // no such peer
    ASSERT_TRUE(KVDXCheckHt(adapter_, port0_, ap_->WlanIndex, cap, op, 0, nullptr));
    EXPECT_EQ(ap_->Flags & (MAC_FLAG_SGI20 | MAC_FLAG_SGI40 | MAC_FLAG_RX_STBC),
              MAC_FLAG_SGI20 | MAC_FLAG_SGI40 | MAC_FLAG_RX_STBC);
    EXPECT_EQ(ap_->MinMpduStartSpacing, 5);
    EXPECT_EQ(ap_->MaxAmpduKB, 32);
    const TargetBssCaps& caps = adapter_->TargetBssCaps;
    EXPECT_EQ(caps.HtMcsSet[0], 0xFF);
    EXPECT_EQ(caps.HtMcsSet[1], 0xFF);  // two receive streams
    // No channel list: channel 5 is missing, 40 MHz is refused.
    EXPECT_EQ(caps.HtCapInfo & 0x2, 0);
    EXPECT_EQ(caps.HtCapInfo & 0x60, 0x60);
    EXPECT_EQ(port0_->HtPhyInfo & 0x3, 0);
    EXPECT_EQ(port0_->PortCentralChannel, 1);
    EXPECT_EQ(caps.HtFeedback, 0);
}

struct VhtCase {
    const char* name;
    uint16_t peerMap;
    uint8_t peerWidth, ownWidth;
    uint16_t map;
    uint8_t width;
};
class VhtCheck : public MlmePeer, public ::testing::WithParamInterface<VhtCase> {};

TEST_P(VhtCheck, MapsAndWidthMeetTheOwn) {
    const VhtCase& c = GetParam();
    port0_->VhtEnable = 1;
    VhtInitCapIE(adapter_, port0_, true);  // two streams: 0xFFFA
    port0_->VhtOpBody[0] = c.ownWidth;
    uint8_t peerCap[12] = {};
    peerCap[4] = peerCap[8] = static_cast<uint8_t>(c.peerMap);
    peerCap[5] = peerCap[9] = static_cast<uint8_t>(c.peerMap >> 8);
    const uint8_t peerOp[5] = {c.peerWidth, 42, 0, 0xFA, 0xFF};
    ASSERT_TRUE(KVDXCheckVht(adapter_, port0_, ap_->WlanIndex, peerCap, peerOp));
    const TargetBssCaps& caps = adapter_->TargetBssCaps;
    EXPECT_EQ(caps.VhtCapBody[4] | (caps.VhtCapBody[5] << 8), c.map);
    EXPECT_EQ(caps.VhtCapBody[8] | (caps.VhtCapBody[9] << 8), c.map);
    EXPECT_EQ(caps.VhtOpBody[0], c.width);
    EXPECT_EQ(caps.VhtPresent, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, VhtCheck,
    ::testing::Values(VhtCase{"TwoStreams", 0xFFFA, 1, 1, 0xFFFA, 1},
                      VhtCase{"OneStreamPeer", 0xFFFE, 1, 1, 0xFFFE, 1},
                      VhtCase{"EightyPlusEightAgainst160", 0xFFFA, 3, 2, 0xFFFA, 1},
                      VhtCase{"NarrowerPeer", 0xFFFA, 0, 2, 0xFFFA, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MlmePeer, PeerChecksRefuseWithoutTheFeatureOrWithABadIndex) {
    port0_->VhtEnable = 0;
    EXPECT_FALSE(KVDXCheckVht(adapter_, port0_, ap_->WlanIndex, nullptr, nullptr));
    port0_->VhtEnable = 1;
    EXPECT_FALSE(KVDXCheckVht(adapter_, port0_, 20, nullptr, nullptr));
    port0_->HeEnable = 0;
    EXPECT_FALSE(ZQCheckHe(adapter_, port0_, ap_->WlanIndex, nullptr, nullptr, 0, nullptr, nullptr));
    port0_->HeEnable = 1;
    EXPECT_FALSE(ZQCheckHe(adapter_, port0_, 20, nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(adapter_->TargetBssCaps.HePresent, 0);
}

// An HE AP on 6 GHz: the 6 GHz operation decides the port's channel and
// centre, the negotiated values reach the entry, and the HE-MCS maps give
// the rate words.
TEST_F(MlmePeer, HeAccessPointOnSixGigahertz) {
    adapter_->PciDeviceId = PCI_DEVICE_ID_OSPREY;
    adapter_->FwCap6Ghz = 1;
    adapter_->Registry.Win10dis6G = 0;
    port0_->VhtEnable = 1;
    port0_->PortPhyConfig = 33u << 4;  // no fixed MCS
    MlmeInfoSetPhyMode(adapter_, port0_, PHY_11HE, 1);
    HeInitCtrl(adapter_, port0_);
    ASSERT_EQ(port0_->HeEnable, 1);
    port0_->He6gBandCap = 0x30BD;  // density 5, exponent 7, MPDU 2
    TargetBssCaps& caps = adapter_->TargetBssCaps;
    caps.Band = BAND_6G;
    uint8_t peer[HE_PEER_CAP_LEN];
    std::memcpy(peer, port0_->HeCapBlock, HE_CAP_BLOCK_LEN);
    peer[HE_MAC_CAP_LEN + 7] = 0;  // the peer's Nc is 0
    for (uint32_t i = 21; i < HE_PEER_CAP_LEN; ++i) peer[i] = 0xFF;
    const uint8_t operation[6] = {0, 0, 0x02, 0x21, 0xFA, 0xFF};  // 6 GHz information present
    const uint8_t sixG[5] = {37, 0x02 | (1 << 3), 39, 0, 0};  // primary 37, 80 MHz
    const uint16_t apBandCap = 0x0079;  // density 1, exponent 7, MPDU 1
    ASSERT_TRUE(ZQCheckHe(adapter_, port0_, ap_->WlanIndex, peer, operation, 0, sixG, &apBandCap));
    EXPECT_EQ(caps.He6gOpPresent, 1);
    EXPECT_EQ(port0_->Channel, 37);
    EXPECT_EQ(port0_->PortCentralChannel, 39);
    EXPECT_EQ(port0_->RegulatoryInfo, 1);
    EXPECT_EQ((caps.HePhyCap[7] >> 3) & 7, 0);
    EXPECT_EQ(caps.He6gBandCap & 0xFF, 0x7D);  // density 5, exponent 7, MPDU 1

    port0_->OperatingBw = 2;
    HeUpdateMacTable(adapter_, port0_, ap_);
    EXPECT_NE(ap_->Flags & MAC_FLAG_HE, 0u);
    EXPECT_EQ(ap_->He6gPresent, 1);
    EXPECT_EQ(ap_->He6gSegment0, caps.He6gSegment0);
    EXPECT_EQ(std::memcmp(ap_->HeOperation, operation, 6), 0);
    EXPECT_EQ(ap_->HePeerMaps[0], caps.HePeerMaps[0]);

    port0_->PortFlags = PORT_FLAG_CONNECTED;
    MlmeUpdateHtVhtTxRates(adapter_, port0_, ap_->WlanIndex);
    EXPECT_EQ(Mode(port0_->MaxTxRateWord), PHY_CFG_MODE_HE);
    EXPECT_EQ(Bw(port0_->MaxTxRateWord), 2u);
    EXPECT_EQ(Mcs(port0_->MaxTxRateWord), 11u);  // MCS 0-11 on both sides
    EXPECT_EQ(Nss(port0_->MaxTxRateWord), 1u);
    EXPECT_EQ(ap_->TxRateMax, port0_->MaxTxRateWord);
    EXPECT_EQ(ap_->HeBw, 2);
}

// ---------------------------------------------------------------- protection, WMM, SR

TEST_F(MlmePeer, ProtectionFromTheApsHtOperation) {
    uint8_t op[22] = {};
    op[1] = 0x08;  // RIFS
    op[2] = 0x03;  // HT mixed protection
    port0_->PhyMode = PHY_11BGN_MIXED;
    ASSERT_EQ(AsicUpdateProtect(adapter_, port0_, op, 1, 0), 1u);
    EXPECT_EQ(ap_->HtProtection, 3);
    EXPECT_EQ(ap_->Rifs, 1);
    EXPECT_EQ(ap_->RtsFlag, 1);
    EXPECT_EQ(port0_->MixedProtection, 1);
    port0_->PhyMode = PHY_11G;  // no HT: no protection
    AsicUpdateProtect(adapter_, port0_, op, 0, 1);
    EXPECT_EQ(ap_->HtProtection, 0);
    EXPECT_EQ(ap_->Rifs, 0);
    EXPECT_EQ(ap_->RtsFlag, 0);
    port0_->PortType = PORT_TYPE_P2P_CLIENT;  // role 2: no such peer
    EXPECT_EQ(AsicUpdateProtect(adapter_, port0_, op, 1, 0), 0u);
}

// The EDCA command's 44 bytes; on a connected port only with an AP entry,
// which is marked as using WMM; a set without its valid byte clears WMM on
// every peer and sends nothing.
TEST_F(MlmePeer, WmmParametersAndTheirCommand) {
    FwCommandRecorder fw;
    EdcaParm e;
    e.Valid = 1;
    const uint8_t aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
    const uint16_t txop[4] = {0, 0, 94, 47};
    for (int i = 0; i < 4; ++i) {
        e.Aifsn[i] = aifsn[i];
        e.Cwmin[i] = cwmin[i];
        e.Cwmax[i] = cwmax[i];
        e.Txop[i] = txop[i];
    }
    e.Acm[3] = 1;
    port0_->BssIndex = 1;
    port0_->PortFlags = PORT_FLAG_CONNECTED;
    PortContext other = {};
    other.Adapter = adapter_;
    other.PortFlags = PORT_FLAG_CONNECTED;
    AsicSetEdcaParm(adapter_, &other, &e, true);  // connected, no AP entry
    EXPECT_TRUE(fw.Commands.empty());

    AsicSetEdcaParm(adapter_, port0_, &e, true);
    EXPECT_NE(ap_->Flags & MAC_FLAG_WMM, 0u);
    ASSERT_EQ(fw.Commands.size(), 1u);
    const auto& cmd = fw.Commands[0];
    EXPECT_EQ(cmd.CommandId, 0x1D);
    EXPECT_EQ(cmd.SetQuery, 1);
    EXPECT_EQ(cmd.Option, FW_CMD_OPTION_NO_WAIT);
    const std::vector<uint8_t> golden = {
        0x0F, 0, 0xFF, 0x03, 0,  0, 3, 0, 0, 0,  // best effort: 2^4-1, 2^10-1
        0x0F, 0, 0xFF, 0x03, 0,  0, 7, 0, 0, 0,  // background
        0x07, 0, 0x0F, 0,    94, 0, 2, 0, 0, 0,  // video
        0x03, 0, 0x07, 0,    47, 0, 2, 0, 1, 0,  // voice, admission control
        1,    1, 0,    0};                        // BSS index, EDCA valid
    EXPECT_EQ(cmd.Payload, golden);

    // The newer generation takes the exponents themselves.
    adapter_->PciDeviceId = PCI_DEVICE_ID_KESTREL;
    uint8_t out[EDCA_CMD_LEN];
    ZqCmdBuildEdcaParm(adapter_, port0_, e, out);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[2], 10);

    e.Valid = 0;
    AsicSetEdcaParm(adapter_, port0_, &e, true);
    EXPECT_EQ(ap_->Flags & MAC_FLAG_WMM, 0u);
    EXPECT_EQ(port0_->PortFlags.load() & PORT_FLAG_EDCA_VALID, 0u);
    EXPECT_EQ(fw.Commands.size(), 1u);
}

TEST_F(MlmePeer, SpatialReuseSwitchCommand) {
    FwCommandRecorder fw;
    ASSERT_EQ(HeSetSrEnableToFw(port0_, 1), STATUS_SUCCESS);
    ASSERT_EQ(fw.Commands.size(), 1u);
    const auto& cmd = fw.Commands[0];
    EXPECT_EQ(cmd.CommandId, 0xED);
    EXPECT_EQ(cmd.Class, 0xED);
    EXPECT_EQ(cmd.ExtendedId, 0xA8);
    EXPECT_EQ(cmd.Option, FW_CMD_OPTION_NO_WAIT);
    std::vector<uint8_t> golden(HE_SR_ENABLE_CMD_LEN, 0);
    golden[0] = 1;
    golden[8] = 1;
    EXPECT_EQ(cmd.Payload, golden);
}

// ---------------------------------------------------------------- receive rate

struct RxCase {
    const char* name;
    uint16_t chip;
    uint32_t word0, word1;
    uint32_t rate;  // 100 kbit/s
};
class RxLinkSpeed : public MlmePeer, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxLinkSpeed, FieldsOfEachChipsRateVector) {
    const RxCase& c = GetParam();
    adapter_->PciDeviceId = c.chip;
    port0_->RxRateVector[0] = c.word0;
    port0_->RxRateVector[1] = c.word1;
    EXPECT_EQ(MlmeInfoGetRxLinkSpeed(adapter_, port0_), c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, RxLinkSpeed,
    ::testing::Values(
        // Osprey: MCS 9, two streams, 80 MHz, long GI, VHT.
        RxCase{"VhtOnOsprey", PCI_DEVICE_ID_OSPREY, 9 | (1 << 7) | (2 << 12) | (4u << 24), 0, 7800},
        // HE MCS 11, two streams, 160 MHz, GI 0.8 us.
        RxCase{"HeOnWren", PCI_DEVICE_ID_WREN, 11 | (1 << 7) | (3 << 12) | (8u << 24), 0, 24020},
        RxCase{"CckOnHeron", PCI_DEVICE_ID_HERON, 3, 0, 110},
        RxCase{"OfdmOnFinch", PCI_DEVICE_ID_FINCH, 12 | (1u << 24), 0, 540},
        // Kestrel keeps mode, bandwidth and GI in its second word.
        RxCase{"HtOnKestrel", PCI_DEVICE_ID_KESTREL, 15, (2u << 11) | 1 | (1 << 3), 3000},
        // Older chips: HT MCS 7, 20 MHz.
        RxCase{"HtOnAnOlderChip", 0x7961, 7 | (2 << 12), 0, 650},
        RxCase{"UnknownMode", PCI_DEVICE_ID_OSPREY, 5u << 24, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
