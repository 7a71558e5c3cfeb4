// PHY modes, legacy rate sets and transmit rate words, rate bitmaps, link
// quality, the HT/VHT/HE rate tables (cross-checked against tshark's rate
// from radiotap headers), and the port's own VHT and HE elements.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/he/cnm.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/hal/common/phycfg.h"
#include "tests/support/tool_check.h"

namespace {

// Base fixture: one adapter with one station port, linked in both directions. The defaults
// describe a two-stream chip (StreamConfig 0x22) with the widest bandwidth code, 3. Bits 1-3 of
// Config_11AX and Config_6G hold a bandwidth code too: 2039 and 167 both give 3. Tests narrow
// these fields before calling the init routines.
class PhyPort : public ::testing::Test {
protected:
    void SetUp() override {
        adapter_->ChipInfo.PhyCfgLayout = 2;
        adapter_->ChipInfo.MaxBandwidth = 3;
        adapter_->StreamConfig = 0x22;
        adapter_->Registry.Config_11AX = 2039;
        adapter_->Registry.Config_11AC = 63;
        adapter_->Registry.Config_6G = 167;
        adapter_->Registry.P2P_GO_Band = 2;
        adapter_->Ports[0] = port_.get();
        port_->Adapter = adapter_.get();
        port_->PortType = PORT_TYPE_STATION;
    }
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port_ = std::make_unique<PortContext>();
};

// ------------------------------------------------------------ PHY modes

struct ModeCase {
    // Asked is the mode passed in and Vht the port's VhtEnable; Result is the mode the port must
    // end up in, which differs when the request cannot be met.
    uint8_t Asked;
    uint8_t Vht;
    uint8_t Result;
    std::vector<uint8_t> Sup, Ext;
    uint32_t MaxMode, MaxMcs;  // rate word of the highest rate
};

// Rates are in 500 kbit/s units with 0x80 marking a basic rate: 0x82 is 1 Mbit/s and basic, 0x6C
// is 108 units, or 54 Mbit/s, and not basic. The mixed set has twelve rates, so four of them go to
// the extended rates element, as the supported rates element takes at most eight.
const std::vector<uint8_t> kMixedSup = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};
const std::vector<uint8_t> kMixedExt = {0x0C, 0x18, 0x30, 0x60};
const std::vector<uint8_t> kOfdm = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
const std::vector<uint8_t> kCck = {0x82, 0x84, 0x8B, 0x96};

class PhyModeTable : public PhyPort, public ::testing::WithParamInterface<ModeCase> {};

// Every mode value 0-15 (with and without VHT): the mode that results, the
// port's rate elements, and the legacy transmit word of its fastest rate
// (54 Mbit/s is OFDM code 12, 11 Mbit/s CCK index 3).
TEST_P(PhyModeTable, RateSetsAndWords) {
    const ModeCase& c = GetParam();
    port_->VhtEnable = c.Vht;
    // 0xFF matches none of the requested modes. The call below does not force, and an unforced
    // request for the current mode changes nothing, so a port already in that mode would keep its
    // empty rate sets.
    port_->PhyMode = 0xFF;
    MlmeInfoSetPhyMode(adapter_.get(), port_.get(), c.Asked, 0);
    EXPECT_EQ(port_->PhyMode, c.Result);
    EXPECT_EQ(adapter_->PhyModeCopy, c.Result);
    EXPECT_EQ(std::vector<uint8_t>(port_->RateSets.SupRate, port_->RateSets.SupRate + port_->RateSets.SupRateLen), c.Sup);
    EXPECT_EQ(std::vector<uint8_t>(port_->RateSets.ExtRate, port_->RateSets.ExtRate + port_->RateSets.ExtRateLen), c.Ext);
    // Only modes without HT have a legacy word to check. For HT results the MaxMode and MaxMcs of
    // the row are not read, and those rows carry zeros.
    if (!PhyModeIsHt(c.Result)) {
        MlmeUpdateTxRates(adapter_.get(), port_.get(), 0);
        EXPECT_EQ(READ_PHY_CFG_MODE(adapter_.get(), &port_->MaxTxRateWord), c.MaxMode);
        EXPECT_EQ(READ_PHY_CFG_MCS(adapter_.get(), &port_->MaxTxRateWord), c.MaxMcs);
        EXPECT_EQ(port_->TxRateWord, port_->MaxTxRateWord);
    } else {
        EXPECT_EQ(port_->HtEnable, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PhyModeTable,
    ::testing::Values(ModeCase{0, 0, 0, kMixedSup, kMixedExt, 1, 12}, ModeCase{1, 0, 1, kCck, {}, 0, 3},
                      ModeCase{2, 0, 2, kOfdm, {}, 1, 12}, ModeCase{3, 0, 3, kMixedSup, kMixedExt, 1, 12},
                      ModeCase{4, 0, 4, kMixedSup, kMixedExt, 1, 12}, ModeCase{5, 0, 5, kMixedSup, kMixedExt, 0, 0},
                      ModeCase{6, 0, 6, kMixedSup, kMixedExt, 0, 0}, ModeCase{7, 0, 7, kMixedSup, kMixedExt, 0, 0},
                      ModeCase{8, 0, 8, kOfdm, {}, 0, 0}, ModeCase{9, 0, 9, kMixedSup, kMixedExt, 0, 0},
                      ModeCase{10, 0, 10, kOfdm, {}, 0, 0}, ModeCase{11, 1, 11, kMixedSup, kMixedExt, 0, 0},
                      ModeCase{12, 1, 12, kOfdm, {}, 0, 0}, ModeCase{13, 1, 13, kMixedSup, kMixedExt, 0, 0},
                      ModeCase{12, 0, 5, kMixedSup, kMixedExt, 0, 0}, ModeCase{14, 0, 9, kMixedSup, kMixedExt, 0, 0},
                      ModeCase{15, 0, 9, kMixedSup, kMixedExt, 0, 0}),
    [](const auto& info) {
        // Test names must be unique within the suite. Mode 12 appears with and without VHT, so the
        // suffix separates mode12_vht, which stays 12, from mode12, which falls back to 5.
        return "mode" + std::to_string(info.param.Asked) + (info.param.Vht ? "_vht" : "");
    });

TEST_F(PhyPort, SameModeWithoutForceChangesNothingAndWeakCiphersFallBack) {
    MlmeInfoSetPhyMode(adapter_.get(), port_.get(), 9, 1);
    // A marker the rate setup would overwrite: if it survives the unforced call for the same mode,
    // the rate sets were not rebuilt.
    port_->RateSets.SupRate[0] = 0x55;
    MlmeInfoSetPhyMode(adapter_.get(), port_.get(), 9, 0);
    EXPECT_EQ(port_->RateSets.SupRate[0], 0x55);

    // Mode 13 with VHT enabled stays 13 in the table above. Here the sub state, the restriction
    // flag and TKIP as unicast cipher bring it down to mode 3, which has no HT.
    port_->VhtEnable = 1;
    port_->PortSubState = 4;
    port_->CipherRestrict = 1;
    port_->Cipher.UnicastCipher = CIPHER_TKIP;
    MlmeInfoSetPhyMode(adapter_.get(), port_.get(), 13, 0);
    EXPECT_EQ(port_->PhyMode, 3);
}

TEST_F(PhyPort, FixedHtMcsNamesStreamsMinusOne) {
    port_->VhtEnable = 0;
    // The fixed MCS sits above the low four bits of PortPhyConfig. HT numbers eight MCS values per
    // stream, so 12 / 8 = 1 is expected in the stream field, and 3 / 8 = 0 further down.
    port_->PortPhyConfig = 12u << 4;  // MCS 12: two streams
    MlmeInfoSetPhyMode(adapter_.get(), port_.get(), 9, 1);
    EXPECT_EQ(READ_PHY_CFG_NSS(adapter_.get(), &port_->TxRateWord), 1u);
    port_->PortPhyConfig = 3u << 4;  // MCS 3: one stream
    // The mode is 9 already, so the force flag is needed for the new fixed MCS to reach the rate
    // word.
    MlmeInfoSetPhyMode(adapter_.get(), port_.get(), 9, 1);
    EXPECT_EQ(READ_PHY_CFG_NSS(adapter_.get(), &port_->TxRateWord), 0u);
}

TEST(RateBitmap, BasicUnlistedAndSelectorRates) {
    uint16_t all = 0, basic = 0;
    uint8_t unlisted = 0;
    // 0x82 has the basic bit and lands in both maps at bit 0. 0x0C lacks it and sets bit 6 of the
    // full map only. 0xFF, which is 127 with the basic bit, sets bit 15 in both.
    const uint8_t rates[] = {0x82, 0x0C, 0xFF, 0xFB};
    RateSetToBitmap(rates, {}, &all, &basic, &unlisted);
    EXPECT_EQ(all, (1u << 0) | (1u << 6) | (1u << 15));
    EXPECT_EQ(basic, (1u << 0) | (1u << 15));
    EXPECT_EQ(unlisted, 0);  // 0xFB (basic 123) is recognised and leaves no trace
    // 0x85 is 5 with the basic bit, or 2.5 Mbit/s, which is no legacy rate, so it must be reported
    // as unlisted.
    const uint8_t odd[] = {0x85};
    RateSetToBitmap(odd, {}, &all, &basic, &unlisted);
    EXPECT_EQ(unlisted, 1);
}

// ---------------------------------------------------------- link quality

TEST(LinkQuality, SignalToQualityAndLevel) {
    // From -70 down to -95 the expected values fall 3 points per dB: 25 dB above -95 gives 75, 24
    // dB gives 72. Above -70 they rise more slowly, with 88 at -50, and stop at 100. Anything
    // under -95 stays at 0 instead of going negative.
    const std::pair<int, int> cases[] = {{-30, 100}, {-31, 100}, {-50, 88}, {-70, 75},
                                         {-71, 72},  {-95, 0},   {-100, 0}, {0, 100}};
    for (auto [rssi, q] : cases)
        EXPECT_EQ(MlmeInfoGetLinkQuality(nullptr, static_cast<int8_t>(rssi)), q) << rssi;
    EXPECT_EQ(MlmeInfoGetLinkQualityLevel(0), 0);
    EXPECT_EQ(MlmeInfoGetLinkQualityLevel(100), 21);
}

TEST(RateTables, SampleRowsAndRanges) {
    // Rates are in 100 kbit/s, so 65 is 6.5 Mbit/s. A column packs bandwidth and guard interval:
    // col / 2 is the bandwidth code 0-3 and col % 2 selects the short GI, so column 5 is 80 MHz
    // with short GI.
    const uint32_t vht1[] = {65, 72, 135, 150, 293, 325, 585, 650};
    const uint32_t vht2[] = {2167, 2407, 4500, 5000, 9750, 10833, 19500, 21667};
    for (uint32_t col = 0; col < 8; ++col) {
        EXPECT_EQ(MlmeInfoGetVhtRate(nullptr, 0, col / 2, 1, col % 2), vht1[col]);
        EXPECT_EQ(MlmeInfoGetVhtRate(nullptr, 11, col / 2, 2, col % 2), vht2[col]);
    }
    // HE has three guard intervals, so here col / 3 is the bandwidth and col % 3 the GI, from
    // shortest to longest. The rate falls within each group of three: 86, 81, 73.
    const uint32_t he1[] = {86, 81, 73, 172, 163, 146, 360, 340, 306, 721, 681, 613};
    const uint32_t he2[] = {2868, 2708, 2438, 5735, 5417, 4875, 12010, 11343, 10208, 24020, 22685, 20417};
    for (uint32_t col = 0; col < 12; ++col) {
        EXPECT_EQ(MlmeInfoGetHeRate(nullptr, 0, col / 3, 1, col % 3), he1[col]);
        EXPECT_EQ(MlmeInfoGetHeRate(nullptr, 11, col / 3, 2, col % 3), he2[col]);
    }
    EXPECT_EQ(MlmeInfoGetVhtRate(nullptr, 9, 0, 1, 0), 867u);
    // An index outside a table gives 0, not the nearest row: HE ends at MCS 11 and HT at MCS 15.
    EXPECT_EQ(MlmeInfoGetHeRate(nullptr, 12, 0, 1, 0), 0u);
    EXPECT_EQ(MlmeInfoGetHtRate(nullptr, 16, 0, 0), 0u);
    EXPECT_EQ(MlmeInfoGetOfdmRate(nullptr, 7), 0u);
}

// The legacy codes 0-7 meet the OFDM rate of the same speed, so a non-HT
// BSS is scored by its real rate.
TEST(RateTables, LegacyCodesMeetTheirOfdmRate) {
    const uint32_t expected[] = {60, 90, 120, 180, 240, 360, 480, 540};
    for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(MlmeInfoGetLegacyOfdmRate(nullptr, c), expected[c]);
    EXPECT_EQ(MlmeInfoGetLegacyOfdmRate(nullptr, 8), 0u);
}

TEST_F(PhyPort, LinkSpeedOfTheWordsTheDriverBuilds) {
    // An OFDM word carries the OFDM rate code: 54 Mbit/s, not the 1 Mbit/s
    // fallback.
    uint32_t w = 0;
    WRITE_PHY_CFG_MODE(adapter_.get(), &w, PHY_CFG_MODE_OFDM);
    WRITE_PHY_CFG_MCS(adapter_.get(), &w, LegacyRateCode[11]);
    EXPECT_EQ(MlmeInfoRateToLinkSpeed(adapter_.get(), port_.get(), w), 54000000u);
    // Only the MCS field changes, the mode stays OFDM. Code 2 is the third entry of the legacy
    // table above: 120 x 100 kbit/s = 12 Mbit/s.
    WRITE_PHY_CFG_MCS(adapter_.get(), &w, 2);
    EXPECT_EQ(MlmeInfoRateToLinkSpeed(adapter_.get(), port_.get(), w), 12000000u);
    // VHT 2 streams MCS 9 80 MHz short GI: 866.7 Mbit/s, in 500 kbit/s steps.
    w = 0;
    WRITE_PHY_CFG_MODE(adapter_.get(), &w, PHY_CFG_MODE_VHT);
    WRITE_PHY_CFG_MCS(adapter_.get(), &w, 9);
    // The stream field holds streams minus one, so 1 means two streams; bandwidth code 2 is 80
    // MHz.
    WRITE_PHY_CFG_NSS(adapter_.get(), &w, 1);
    WRITE_PHY_CFG_BW(adapter_.get(), &w, 2);
    WRITE_PHY_CFG_SHORT_GI(adapter_.get(), &w, 1);
    // The exact rate holds 1733 whole steps of 500 kbit/s, and 1733 x 500000 = 866500000.
    EXPECT_EQ(MlmeInfoRateToLinkSpeed(adapter_.get(), port_.get(), w), 866500000u);
    // HT MCS 15 40 MHz short GI: 300 Mbit/s.
    w = 0;
    WRITE_PHY_CFG_MODE(adapter_.get(), &w, PHY_CFG_MODE_HT_MIX);
    // HT needs no stream field here: MCS 8-15 already stand for two streams.
    WRITE_PHY_CFG_MCS(adapter_.get(), &w, 15);
    WRITE_PHY_CFG_BW(adapter_.get(), &w, 1);
    WRITE_PHY_CFG_SHORT_GI(adapter_.get(), &w, 1);
    EXPECT_EQ(MlmeInfoRateToLinkSpeed(adapter_.get(), port_.get(), w), 300000000u);
}

TEST_F(PhyPort, MaximumLinkSpeedByMode) {
    port_->Band = BAND_24G;
    port_->OperatingBw = 1;
    port_->PhyMode = PHY_11VHT;  // VHT on 2.4 GHz reports the HT maximum
    // Results are in 100 kbit/s: 3000 is 300 Mbit/s, the two-stream HT rate at 40 MHz with short
    // GI.
    EXPECT_EQ(MlmeInfoGetMaxLinkSpeed(adapter_.get(), port_.get()), 3000u);
    port_->Band = BAND_5G;
    port_->OperatingBw = 2;
    EXPECT_EQ(MlmeInfoGetMaxLinkSpeed(adapter_.get(), port_.get()), 8667u);
    port_->PhyMode = PHY_11HE;
    // The same value as in the HE table for MCS 11, two streams, bandwidth code 2 and the shortest
    // GI: 1201.0 Mbit/s.
    EXPECT_EQ(MlmeInfoGetMaxLinkSpeed(adapter_.get(), port_.get()), 12010u);
    port_->PhyMode = PHY_11B;
    EXPECT_EQ(MlmeInfoGetMaxLinkSpeed(adapter_.get(), port_.get()), 110u);
}

// --------------------------------------------------- rates against tshark

void PutLe(std::string& out, uint64_t value, int bytes) {
    // Writes the low byte first, whatever the byte order of the host: 0xA1B2C3D4 in 4 bytes
    // becomes D4 C3 B2 A1. Higher bytes that do not fit are dropped, and bytes must not exceed 8,
    // the width of the value.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// One rate to compare. Bw is the driver's code 0-3, not MHz. Streams goes into the header only for
// VHT, as an HT MCS already implies it.
struct RateRow {
    bool Vht;
    uint32_t Mcs, Bw, Streams, Sgi;
    uint32_t Ours;  // 100 kbit/s
};

// Builds a radiotap header that describes the rate, followed by a minimal ACK frame for it to
// belong to. The fields must come in radiotap's fixed order, and the length in bytes 2-3 must
// match what is written, since the dissector finds the frame by it.
std::string Radiotap(const RateRow& r) {
    std::string h;
    PutLe(h, 0, 2);  // version, pad
    if (!r.Vht) {
        // The length is the 8 fixed bytes plus the one field present: 3 bytes for MCS makes 11,
        // and 12 bytes for VHT makes 20 in the other branch.
        PutLe(h, 8 + 3, 2);
        PutLe(h, 1u << 19, 4);  // MCS
        // A value counts only if its known bit is set; without these three the dissector could not
        // work out a rate.
        const uint8_t known = 0x01 | 0x04 | 0x02;  // bandwidth, GI, MCS index
        PutLe(h, known, 1);
        PutLe(h, (r.Bw == 1 ? 1 : 0) | (r.Sgi ? 0x04 : 0), 1);
        PutLe(h, r.Mcs, 1);
    } else {
        PutLe(h, 8 + 12, 2);
        PutLe(h, 1u << 21, 4);  // VHT
        PutLe(h, 0x0004 | 0x0040, 2);  // known: GI, bandwidth
        PutLe(h, r.Sgi ? 0x04 : 0, 1);
        // Radiotap numbers VHT bandwidths differently from the driver, as it also lists sidebands:
        // 80 MHz is 4 and 160 MHz is 11.
        static const uint8_t kBw[4] = {0, 1, 4, 11};
        PutLe(h, kBw[r.Bw], 1);
        // MCS in the high nibble, streams in the low one: MCS 9 with two streams is 0x92. The
        // three zero bytes after it are the other users, absent because their stream count is 0.
        PutLe(h, (r.Mcs << 4) | r.Streams, 1);
        PutLe(h, 0, 3);
        PutLe(h, 0, 1);  // coding
        PutLe(h, 0, 1);  // group id
        PutLe(h, 0, 2);  // partial aid
    }
    const uint8_t ack[] = {0xD4, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    h.append(reinterpret_cast<const char*>(ack), sizeof ack);
    return h;
}

std::string RunTshark(const std::string& pcapBytes, const std::string& args) {
    // The process id keeps test processes running in parallel apart, and the address of the
    // argument separates calls whose buffers are alive at the same time.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("qvo-rates-" + std::to_string(reinterpret_cast<uintptr_t>(&pcapBytes)) + "-" +
         std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "rates.pcap";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(pcapBytes.data(), static_cast<std::streamsize>(pcapBytes.size()));
    }
    std::string text = toolrun::Output("tshark -n -r '" + file.string() + "' " + args);
    std::filesystem::remove_all(dir);
    return text;
}

// Wraps frames in a classic pcap file: a 24-byte header, then a 16-byte record header before each
// frame. The order of the frames is kept, which lets callers match output line i with frame i.
std::string Pcap(const std::vector<std::string>& frames, uint32_t linktype) {
    std::string pcap;
    PutLe(pcap, 0xA1B2C3D4, 4);
    PutLe(pcap, 2, 2);
    PutLe(pcap, 4, 2);
    PutLe(pcap, 0, 8);
    PutLe(pcap, 65535, 4);
    PutLe(pcap, linktype, 4);
    uint32_t sec = 0;
    for (const auto& f : frames) {
        // Each record gets its own second, starting at 1, with zero microseconds. Captured and
        // original length are equal because nothing is cut off.
        PutLe(pcap, ++sec, 4);
        PutLe(pcap, 0, 4);
        PutLe(pcap, f.size(), 4);
        PutLe(pcap, f.size(), 4);
        pcap += f;
    }
    return pcap;
}

// Every HT row (MCS 0-15, 20/40 MHz, both GIs) and every VHT row (MCS 0-9,
// 1-2 streams, 20-160 MHz, both GIs, except 20 MHz MCS 9, which the
// standard does not allow and tshark gives no rate for):
// the rate we report equals tshark's rate from a radiotap header.
TEST(RateTables, AgreeWithTsharkRadiotapRates) {
    // A machine without tshark skips the comparison instead of failing it.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark absent";
    std::vector<RateRow> rows;
    // This gives 16 x 2 x 2 = 64 HT rows. VHT below adds 2 x 10 x 4 x 2 = 160, less the 4 rows for
    // MCS 9 at 20 MHz, so 220 rows are compared.
    for (uint32_t mcs = 0; mcs < 16; ++mcs)
        for (uint32_t bw = 0; bw < 2; ++bw)
            for (uint32_t sgi = 0; sgi < 2; ++sgi)
                rows.push_back({false, mcs, bw, mcs / 8 + 1, sgi, MlmeInfoGetHtRate(nullptr, mcs, bw, sgi)});
    for (uint32_t ss = 1; ss <= 2; ++ss)
        for (uint32_t mcs = 0; mcs < 10; ++mcs)
            for (uint32_t bw = 0; bw < 4; ++bw)
                for (uint32_t sgi = 0; sgi < 2; ++sgi)
                    if (!(bw == 0 && mcs == 9)) rows.push_back({true, mcs, bw, ss, sgi, MlmeInfoGetVhtRate(nullptr, mcs, bw, ss, sgi)});
    std::vector<std::string> frames;
    for (const auto& r : rows) frames.push_back(Radiotap(r));
    // Link type 127 means 802.11 with a radiotap header. One field is asked for, so tshark prints
    // one line per frame.
    const std::string out = RunTshark(Pcap(frames, 127), "-T fields -e wlan_radio.data_rate");
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line) && i < rows.size(); ++i) {
        const RateRow& r = rows[i];
        ASSERT_FALSE(line.empty()) << "row " << i << (r.Vht ? " VHT" : " HT") << " MCS " << r.Mcs << " bw " << r.Bw;
        const double theirs = std::stod(line);
        // Our tables hold steps of 0.1 Mbit/s, so rounding alone can differ by 0.05; the small
        // extra covers floating point.
        EXPECT_NEAR(r.Ours / 10.0, theirs, 0.051)
            << (r.Vht ? "VHT" : "HT") << " MCS " << r.Mcs << " bw " << r.Bw << " ss " << r.Streams
            << " sgi " << r.Sgi;
    }
    // Catches output that ends early, which the loop alone would accept.
    EXPECT_EQ(i, rows.size());
}

// ------------------------------------------------------ own VHT/HE elements

TEST_F(PhyPort, VhtCapabilityOfATwoStreamChip) {
    // The whole word is replaced by bandwidth code 2 in bits 1-3, so the other option bits of the
    // fixture are zero here.
    adapter_->Registry.Config_11AX = 2 << 1;  // 5 GHz maximum 80 MHz
    port_->PhyMode = PHY_11VHT;
    ASSERT_EQ(VhtInitCtrl(adapter_.get(), port_.get()), STATUS_SUCCESS);
    const uint8_t* b = port_->VhtCapBody;
    // The last byte is widened to unsigned before the shift, because bit 31 does not fit a signed
    // int.
    const uint32_t cap = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
    // MPDU 11454, RX LDPC, SGI 80, TX STBC, RX STBC 1, SU beamformee with 4
    // STS and 2 sounding dimensions, MU beamformee, A-MPDU exponent 7, both
    // antenna pattern bits.
    EXPECT_EQ(cap, 0x2u | 0x10 | 0x20 | 0x80 | 0x100 | 0x1000 | 0x6000 | 0x10000 | 0x100000 |
                       0x3800000 | 0x30000000);
    // The map has two bits per stream, 2 for MCS 0-9 and 3 for not supported. 0xFFFA ends in 1010,
    // so streams 1 and 2 are on; 0xFFFE, for the one-stream setting below, leaves only stream 1.
    // Bytes 4-5 are the receive map and 8-9 the transmit map.
    EXPECT_EQ(b[4] | (b[5] << 8), 0xFFFA);
    EXPECT_EQ(b[6] | (b[7] << 8), 866);
    EXPECT_EQ(b[8] | (b[9] << 8), 0xFFFA);
    adapter_->StreamConfig = 0x11;
    VhtInitCapIE(adapter_.get(), port_.get(), true);
    EXPECT_EQ(b[4] | (b[5] << 8), 0xFFFE);
    EXPECT_EQ(b[6] | (b[7] << 8), 390);
}

// Ppe is the expected tail of the element. Its first byte holds streams minus one in bits 0-2 and
// the RU mask in bits 3-6: 0x39 is 1 and mask 7. Six bits per stream and RU follow, so two streams
// and three RUs need 7 + 36 = 43 bits, which is 6 bytes.
struct PpeCase {
    uint8_t MaxBw5;  // Config_11AX bits 1-3
    uint32_t Band;
    uint8_t LengthField;
    std::vector<uint8_t> Ppe;
};

class HeCapElement : public PhyPort, public ::testing::WithParamInterface<PpeCase> {};

TEST_P(HeCapElement, LengthsAndPpeThresholds) {
    const PpeCase& c = GetParam();
    // Only bits 1-3 are replaced. Bit 0, the 2.4 GHz width, stays set, which is why the 2.4 GHz
    // row expects the thresholds of 40 MHz even though its 5 GHz code is 2.
    adapter_->Registry.Config_11AX = (2039 & ~0xEu) | (c.MaxBw5 << 1);
    adapter_->Registry.Config_6G = (167 & ~0xEu) | (c.MaxBw5 << 1);
    port_->PhyMode = PHY_11HE;
    port_->Band = c.Band;
    ASSERT_EQ(HeInitCtrl(adapter_.get(), port_.get()), STATUS_SUCCESS);
    // Init must succeed both before and after the device id is set; HeEnable is checked only with
    // the id in place.
    adapter_->PciDeviceId = PCI_DEVICE_ID_OSPREY;
    ASSERT_EQ(HeInitCtrl(adapter_.get(), port_.get()), STATUS_SUCCESS);
    ASSERT_EQ(port_->HeEnable, 1);
    uint8_t out[HE_CAP_IE_MAX];
    uint32_t len = 0;
    HeBuildCapIE(adapter_.get(), port_.get(), out, &len);
    // The length field does not count the element id and itself, hence the 2. The thresholds are
    // the last part of the element, so they are compared from its end.
    ASSERT_EQ(len, c.LengthField + 2u);
    EXPECT_EQ(out[1], c.LengthField);
    EXPECT_EQ(std::vector<uint8_t>(out + len - c.Ppe.size(), out + len), c.Ppe);
}

INSTANTIATE_TEST_SUITE_P(
    Bandwidths, HeCapElement,
    ::testing::Values(PpeCase{0, BAND_5G, 25, {0x09, 0x1C, 0x07}},
                      PpeCase{1, BAND_5G, 26, {0x19, 0x1C, 0xC7, 0x71}},
                      PpeCase{2, BAND_5G, 28, {0x39, 0x1C, 0xC7, 0x71, 0x1C, 0x07}},
                      PpeCase{3, BAND_5G, 33, {0x79, 0x1C, 0xC7, 0x71, 0x1C, 0xC7, 0x71}},
                      PpeCase{2, BAND_24G, 26, {0x19, 0x1C, 0xC7, 0x71}}),
    [](const auto& info) {
        return "bw" + std::to_string(info.param.MaxBw5) + "_band" + std::to_string(info.param.Band);
    });

TEST_F(PhyPort, HeMapsOfAOneStreamChip) {
    adapter_->StreamConfig = 0x11;
    EXPECT_EQ(HeFillMcsMap(adapter_.get()), 0xFFFE);
}

// ------------------------------------------------------ 6 GHz geometry

TEST(He6g, CentreAndSecondaryDecisions) {
    uint8_t c = 0;
    // Width codes here follow the operation element, 1 for 80 and 2 for 160 MHz. Channel 37 lies
    // in the 80 MHz block 33-45 with centre 39, and in the 160 MHz block 33-61 with centre 47.
    He6gCentralChannelDecision(37, 1, 0, &c);
    EXPECT_EQ(c, 39);
    He6gCentralChannelDecision(37, 2, 0, &c);
    EXPECT_EQ(c, 47);
    He6gCentralChannelDecision(37, 0, 37, &c);
    EXPECT_EQ(c, 37);
    // 160 MHz given as two segments 8 apart: centre 47, width 2.
    uint8_t w = 0, s0 = 39, s1 = 47, off = 0;
    HeBwSecondaryChDecision(37, 3, 3, &w, &s0, &s1, &off);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(s0, 47);
    EXPECT_EQ(s1, 0);
    // Limited by an 80 MHz maximum.
    w = 0, s0 = 39, s1 = 47;
    // The inputs are set again because the call above rewrote the segments in place.
    HeBwSecondaryChDecision(37, 3, 2, &w, &s0, &s1, &off);
    EXPECT_EQ(w, 1);
}

TEST(VhtGeometry, MapsWidthsAndCentres) {
    uint16_t m = 0;
    VhtMcsMapIntersect(&m, 0xFFFA, 0xFFFA);
    EXPECT_EQ(m, 0xFFFA);
    // Stream 2 is 2 in one map and 3 in the other. As 3 means not supported, the result must be 3,
    // although it is the larger number; a plain minimum per stream would wrongly give 2.
    VhtMcsMapIntersect(&m, 0xFFFA, 0xFFFE);
    EXPECT_EQ(m, 0xFFFE);
    uint8_t c = 0;
    // The centre is the middle of the block that holds the channel: 36-48 gives 42 at 80 MHz,
    // 100-128 gives 114 at 160 MHz, and 165-169 gives 167 at 40 MHz.
    Vht5GCentralChannelDecision(nullptr, 44, 2, &c);
    EXPECT_EQ(c, 42);
    Vht5GCentralChannelDecision(nullptr, 116, 3, &c);
    EXPECT_EQ(c, 114);
    Vht5GCentralChannelDecision(nullptr, 165, 1, &c);
    EXPECT_EQ(c, 167);
    uint8_t bw = 9;
    Vht5GBwDecisionByChannel(nullptr, 149, 155, &bw);
    EXPECT_EQ(bw, 2);
    EXPECT_EQ(cnmBwToVhtOpChannelWidth(4), 3);
    // VHT operation width 0 covers both 20 and 40 MHz, so the second argument has to decide; 3
    // gives code 1, 40 MHz.
    EXPECT_EQ(cnmVhtOpWidthToBw(0, 3), 1);
}

// ------------------------------------------------------------ BSS slots

TEST_F(PhyPort, BssSlotsForFiveOrdinaryPortsAndTheDevicePort) {
    std::unique_ptr<PortContext> ports[5];
    cnmInitBssInfo(adapter_.get());
    for (int i = 0; i < 4; ++i) {
        ports[i] = std::make_unique<PortContext>();
        EXPECT_EQ(cnmInitAndGetBssIndexForPort(adapter_.get(), ports[i].get(), 1, false), i);
        EXPECT_EQ(ports[i]->OwnMacIndex, i);
    }
    ports[4] = std::make_unique<PortContext>();
    // The four ordinary slots are taken, so the same port is first refused and then, with the last
    // argument true, gets the reserved slot 4.
    EXPECT_EQ(cnmInitAndGetBssIndexForPort(adapter_.get(), ports[4].get(), 1, false), BSS_SLOT_NONE);
    EXPECT_EQ(cnmInitAndGetBssIndexForPort(adapter_.get(), ports[4].get(), 1, true), 4);
    // Asking again gives the same slot with the new BSS type.
    EXPECT_EQ(cnmInitAndGetBssIndexForPort(adapter_.get(), ports[2].get(), 2, false), 2);
    EXPECT_EQ(ports[2]->BssIndexType, 2);
    cnmFreeBssInfo(adapter_.get(), 1);
    EXPECT_EQ(adapter_->BssSlots[1].InUse, 0);
}

TEST_F(PhyPort, MaximumBandwidthPerBand) {
    adapter_->ChipInfo.MaxBandwidth = 2;
    EXPECT_EQ(cnmGetBssMaxBw(adapter_.get(), port_.get(), BAND_24G), 1);  // Config_11AX bit 0
    EXPECT_EQ(cnmGetBssMaxBw(adapter_.get(), port_.get(), BAND_5G), 2);   // chip limit
    // Bit 0 set and code 1 in bits 1-3. This time the registry is stricter than the chip limit of
    // 2, so it decides.
    adapter_->Registry.Config_6G = 1 | (1 << 1);
    EXPECT_EQ(cnmGetBssMaxBw(adapter_.get(), port_.get(), BAND_6G), 1);
}

TEST_F(PhyPort, EdcaSetWithoutValidByteClearsThePort) {
    EdcaParm e;
    e.Valid = 1;
    e.Aifsn[0] = 3;
    AsicSetEdcaParm(adapter_.get(), port_.get(), &e, true);
    EXPECT_EQ(port_->PortFlags & PORT_FLAG_EDCA_VALID, PORT_FLAG_EDCA_VALID);
    EXPECT_EQ(port_->Edca.Aifsn[0], 3);
    e.Valid = 0x100;  // only the low byte counts
    AsicSetEdcaParm(adapter_.get(), port_.get(), &e, true);
    EXPECT_EQ(port_->PortFlags & PORT_FLAG_EDCA_VALID, 0u);
    // The call clears the port's copy even though e still carries 3, so old parameters do not stay
    // behind an unset flag.
    EXPECT_EQ(port_->Edca.Aifsn[0], 0);
}

}  // namespace

namespace {

// ------------------------------------- own elements through tshark's dissector

struct OwnCase {
    uint8_t Streams;
    uint8_t MaxBw;  // 5 GHz maximum bandwidth code
};

class OwnElements : public PhyPort, public ::testing::WithParamInterface<OwnCase> {};

// The HT, VHT and HE capabilities and the HE operation this port sends, in a
// beacon: tshark finds nothing malformed and no error, and reads back the
// maps, widths and PPE field we meant.
TEST_P(OwnElements, PassTsharkWithTheExpectedFields) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark absent";
    const OwnCase& c = GetParam();
    // Puts the same stream count in both nibbles: 2 x 0x11 = 0x22.
    adapter_->StreamConfig = static_cast<uint16_t>(c.Streams * 0x11);
    adapter_->Registry.Config_11AX = (2039u & ~0xEu) | (uint32_t{c.MaxBw} << 1);
    adapter_->PciDeviceId = PCI_DEVICE_ID_OSPREY;
    port_->Band = BAND_5G;
    port_->Channel = 36;
    port_->PhyMode = PHY_11HE;
    ASSERT_EQ(VhtInitCtrl(adapter_.get(), port_.get()), STATUS_SUCCESS);
    // The force flag matters: PhyMode was set to HE by hand above, and an unforced call would see
    // no change and leave the rate sets unfilled.
    MlmeInfoSetPhyMode(adapter_.get(), port_.get(), PHY_11HE, 1);
    ASSERT_EQ(HeInitCtrl(adapter_.get(), port_.get()), STATUS_SUCCESS);
    // 24 bytes of MAC header plus 12 of fixed beacon fields. Offset 32 is the beacon interval
    // after the 8-byte timestamp, and 34 holds the capability bits, with only ESS set. Addresses 2
    // and 3 are the same, as in a beacon from an access point.
    std::string f(36, '\0');
    f[0] = static_cast<char>(0x80);
    for (int i = 0; i < 6; ++i) f[4 + i] = static_cast<char>(0xFF), f[10 + i] = f[16 + i] = static_cast<char>(2 + i);
    f[32] = 100;
    f[34] = 0x01;
    // Appends id, length and body. The length is one byte, so n must stay below 256.
    auto add = [&](uint8_t id, const uint8_t* body, size_t n) {
        f.push_back(static_cast<char>(id));
        f.push_back(static_cast<char>(n));
        f.append(reinterpret_cast<const char*>(body), n);
    };
    const uint8_t ssid[] = {'o', 'w', 'n'};
    add(0, ssid, sizeof ssid);
    add(1, port_->RateSets.SupRate, port_->RateSets.SupRateLen);
    add(45, port_->HtCapBody, 26);
    add(191, port_->VhtCapBody, 12);
    uint8_t he[HE_CAP_IE_MAX];
    uint32_t heLen = 0;
    HeBuildCapIE(adapter_.get(), port_.get(), he, &heLen);
    ASSERT_GT(heLen, 0u);
    // Appended as it is, not through add, since the builder writes the id and length bytes itself.
    f.append(reinterpret_cast<const char*>(he), heLen);
    uint8_t op[16];
    uint32_t opLen = 0;
    HeBuildOperationIE(op, &opLen);
    f.append(reinterpret_cast<const char*>(op), opLen);
    // Link type 105 is 802.11 without radiotap. The separator is quoted so that the shell does not
    // take it for a pipe.
    const std::string out = RunTshark(
        Pcap({f}, 105),
        "-T fields -E separator='|' -e _ws.malformed -e _ws.expert.severity -e wlan.vht.mcsset.rxmcsmap "
        "-e wlan.ext_tag.length -e wlan.ext_tag.he_ppe_thresholds.ru_index_bitmask "
        "-e wlan.ext_tag.he_phy_cap.chan_width_set.160_in_5ghz -e wlan.ht.mcsset.rxbitmask.8to15");
    std::vector<std::string> t;
    std::string cur;
    for (char ch : out) {
        // An empty field still pushes an empty string, which keeps the later indexes in step with
        // the order of the -e options. The newline closes the last field.
        if (ch == '|' || ch == '\n') t.push_back(cur), cur.clear();
        else cur += ch;
    }
    ASSERT_GE(t.size(), 7u) << out;
    EXPECT_TRUE(t[0].empty()) << out;
    // The severities come as a comma-separated list, parsed with base 0 to accept hex. An empty
    // field gives an empty list, and values below the error level, such as notes and warnings, are
    // allowed.
    for (const auto& sev : [&] {
             std::vector<uint32_t> v;
             std::stringstream ss(t[1]);
             std::string s;
             while (std::getline(ss, s, ',')) v.push_back(static_cast<uint32_t>(std::stoul(s, nullptr, 0)));
             return v;
         }())
        EXPECT_LT(sev, 0x00800000u) << "an error in " << out;
    EXPECT_EQ(std::stoul(t[2], nullptr, 0), c.Streams == 2 ? 0xFFFAu : 0xFFFEu);
    // Both HE elements have an extension tag, so the field can list several lengths. The
    // capability was added first, so the text before the first comma is its length.
    const uint32_t heLenField = static_cast<uint32_t>(std::stoul(t[3].substr(0, t[3].find(','))));
    EXPECT_EQ(heLenField, heLen - 3);  // tshark counts the body after the extension id
    // Each wider bandwidth code adds one RU size, so the mask gains one bit: code 2 gives 7, the
    // same mask as in the PPE byte 0x39.
    static const uint32_t kRuMask[4] = {1, 3, 7, 15};
    EXPECT_EQ(std::stoul(t[4], nullptr, 0), kRuMask[std::min<uint8_t>(c.MaxBw, 3)]);
    EXPECT_EQ(std::stoul(t[5], nullptr, 0), c.MaxBw >= 3 ? 1u : 0u);
    // Receive MCS 8-15 need a second stream: all eight bits are set with two streams and none with
    // one.
    EXPECT_EQ(std::stoul(t[6], nullptr, 0), c.Streams == 2 ? 0xFFu : 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, OwnElements,
                         ::testing::Values(OwnCase{1, 0}, OwnCase{1, 1}, OwnCase{1, 2}, OwnCase{1, 3},
                                           OwnCase{2, 0}, OwnCase{2, 1}, OwnCase{2, 2}, OwnCase{2, 3}),
                         [](const auto& info) {
                             return std::to_string(info.param.Streams) + "x" +
                                    std::to_string(info.param.Streams) + "_bw" +
                                    std::to_string(info.param.MaxBw);
                         });

}  // namespace
