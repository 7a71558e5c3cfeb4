// Differential test of the beacon parser and the entry fill against tshark:
// beacons and probe responses built with scapy (tests/tools/make_beacons.py)
// go through our parser and through tshark's dissector on the same pcap, and
// the two must agree field by field. Skipped when tshark or scapy is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "tests/support/tool_check.h"
#include "qvo_paths.h"

namespace {


// Splits on every separator and keeps empty pieces, so "a||b" gives three strings and an empty
// input gives one. The column positions depend on this, because tshark prints an absent field as
// nothing between two separators. Text that ends in the separator yields a last empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Turns a comma-joined field into numbers. Base 0 lets std::stoul take decimal and 0x forms alike,
// so "0x82,12" becomes 130 and 12. An empty field returns an empty vector first, since std::stoul
// throws on an empty string.
std::vector<uint32_t> Numbers(const std::string& s) {
    std::vector<uint32_t> v;
    if (s.empty()) return v;
    for (const auto& part : Split(s, ','))
        v.push_back(static_cast<uint32_t>(std::stoul(part, nullptr, 0)));
    return v;
}

// Writes two lowercase digits per byte, high nibble first, so "hi" becomes "6869". This has to
// match the form in which tshark prints the SSID, as the two are compared as text.
std::string HexOf(const uint8_t* p, size_t n) {
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// The 802.11 frames of a radiotap pcap.
std::vector<std::vector<uint8_t>> ReadFrames(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<uint8_t>> frames;
    // The pcap global header takes 24 bytes. Each record then has a 16-byte header, with the
    // captured length in little-endian order at its offset 8.
    size_t off = 24;
    while (off + 16 <= all.size()) {
        const uint32_t len =
            all[off + 8] | (all[off + 9] << 8) | (all[off + 10] << 16) | (all[off + 11] << 24);
        off += 16;
        // Stops at a record cut off by the end of the file. The minimum of 4 covers the read of
        // radiotap bytes 2 and 3 just below.
        if (off + len > all.size() || len < 4) break;
        // The radiotap header states its own length in bytes 2 and 3. Skipping that many bytes
        // leaves the bare 802.11 frame the parser expects.
        const uint32_t rt = all[off + 2] | (all[off + 3] << 8);
        frames.emplace_back(all.begin() + off + rt, all.begin() + off + len);
        off += len;
    }
    return frames;
}

// Receive band and channel of each frame of the script, in its order.
const BeaconRxInfo kRx[] = {{BAND_24G, 6},  {BAND_5G, 36}, {BAND_5G, 149},
                            {BAND_24G, 11}, {BAND_6G, 37}, {BAND_24G, 1}};

// Each name becomes one -e option and so one output column. The order must stay the same as in
// enum Field, which indexes the columns; add or move a name in both places together.
const char* kFields[] = {"wlan.ssid",
                         "wlan.ds.current_channel",
                         "wlan.supported_rates",
                         "wlan.country_info.code",
                         "wlan.ht.info.primarychannel",
                         "wlan.ht.info.secchanoffset",
                         "wlan.vht.op.channelwidth",
                         "wlan.vht.op.channelcenter0",
                         "wlan.ext_tag.he_operation.6ghz.primary_channel",
                         "wlan.ext_tag.he_operation.6ghz.control.channel_width",
                         "wlan.ext_tag.he_operation.6ghz.chan_center_freq_seg_0",
                         "wlan.ext_tag.bss_color_information.bss_color",
                         "wlan.rsn.pcs.type",
                         "wlan.rsn.akms.type",
                         "wlan.wfa.ie.wpa.akms.type",
                         "wlan.wfa.ie.wme.acp.aci",
                         "wlan.wfa.ie.wme.acp.aifsn",
                         "wlan.wfa.ie.wme.acp.ecw.min",
                         "wlan.wfa.ie.wme.acp.ecw.max",
                         "wlan.wfa.ie.wme.acp.txop_limit",
                         "wlan.tim.dtim_count",
                         "wlan.tim.dtim_period",
                         "_ws.malformed"};
// Column indexes into a split tshark line, in the order of kFields.
enum Field {
    kSsid,
    kDsChannel,
    kRates,
    kCountry,
    kHtPrimary,
    kHtSecondary,
    kVhtWidth,
    kVhtCentre,
    k6gPrimary,
    k6gWidth,
    k6gCentre,
    kColour,
    kRsnPairwise,
    kRsnAkm,
    kWpaAkm,
    kAci,
    kAifsn,
    kCwmin,
    kCwmax,
    kTxop,
    kDtimCount,
    kDtimPeriod,
    kMalformed
};

// Maps the suite type number of an RSN AKM to the driver's algorithm constant. An AKM not listed
// here gives 0, which the caller still puts into its set of offered algorithms, where it counts as
// a member.
uint32_t AuthOfRsnAkm(uint32_t akm) {
    switch (akm) {
        case 1:
            return AUTH_RSNA;
        case 2:
            return AUTH_RSNA_PSK;
        case 8:
            return AUTH_WPA3_SAE;
        case 18:
            return AUTH_OWE;
        default:
            return 0;
    }
}

// Generates the pcap, has tshark print one line per frame, then parses and stores each frame and
// compares the results with that line. The adapter, and with it the scan table, is shared by all
// the frames, so an entry is looked up by the index the store returns, not by the frame number.
TEST(BeaconDiff, ParserAgreesWithTshark) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark absent";
    if (std::system("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "scapy absent";
    // The process id and the gtest seed go into the name so that parallel test processes do not
    // write to the same pcap.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qvo-beacons-" + std::to_string(::getpid()) + "-" +
                      std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const auto pcap = dir / "beacons.pcap";
    const std::string script = std::string(QVO_TEST_DATA_DIR) + "/../tools/make_beacons.py";
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + pcap.string() + "'").c_str()),
              0);
    // The bar separates fields because tshark joins repeated values of one field with commas,
    // which Numbers later splits. The -n option turns name resolution off.
    std::string cmd = "tshark -n -r '" + pcap.string() + "' -T fields -E separator='|'";
    for (const char* f : kFields) cmd += std::string(" -e ") + f;
    const auto lines = Split(toolrun::Output(cmd), '\n');
    const auto frames = ReadFrames(pcap);
    // Both the tshark output and the frames are in memory by now, so the directory can go before
    // the comparison starts.
    std::filesystem::remove_all(dir);
    // kRx is indexed by frame number below, so the counts have to agree. A frame added to the
    // script needs its own row in kRx.
    ASSERT_EQ(frames.size(), std::size(kRx));

    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    adapter->Registry.FWBuildScnChList = 1;
    adapter->ChipInfo.MaxBandwidth = 3;
    adapter->Registry.Config_11AX = 2039;
    // Zero lets through a standard-power 6 GHz BSS that has no rule record; with 3 the parser
    // drops it.
    adapter->Registry.SP6GDefaultAction = 0;
    port->Adapter = adapter.get();
    port->PhyMode = PHY_11HE;
    port->HtEnable = port->VhtEnable = port->HeEnable = 1;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto t = Split(lines[i], '|');
        // Guards the column indexes used below: a line with fewer or more pieces than kFields
        // would shift or miss values.
        ASSERT_EQ(t.size(), std::size(kFields));
        EXPECT_TRUE(t[kMalformed].empty());
        // The result only points at these buffers, so they must live as long as r is used. The TIM
        // check at the end of the loop still reads elements.
        uint8_t elements[BSS_FRAME_COPY_SIZE], wpsB[BSS_FRAME_COPY_SIZE], wpsP[BSS_FRAME_COPY_SIZE];
        uint8_t he6g[5] = {};
        BeaconParseResult r;
        r.Elements = elements;
        r.WpsBeacon = wpsB;
        r.WpsProbeRsp = wpsP;
        r.He6gOperation = he6g;
        ASSERT_TRUE(
            MlmeSyncPeerBeaconAndProbeRspSanity(adapter.get(), port.get(), frames[i], kRx[i], &r));
        BssRxData rx;
        rx.Rssi = -40;
        rx.RxChannel = kRx[i].Channel;
        // Taken from the parsed subtype, so the parse has to come before this.
        rx.Beacon = r.Subtype == SUBTYPE_BEACON;
        rx.Frame = frames[i];
        const int idx =
            BssTableSetEntry(adapter.get(), port.get(), &adapter->ScanTab, r.Bssid, r, rx);
        ASSERT_GE(idx, 0);
        const BssEntry& e = adapter->ScanTab.Entries[idx];

        // SSID (tshark marks an empty one as missing).
        const std::string ssid = t[kSsid] == "<MISSING>" ? "" : t[kSsid];
        EXPECT_EQ(HexOf(r.Ssid, r.SsidLen), ssid);
        // Channel and band.
        if (!t[kDsChannel].empty()) {
            EXPECT_EQ(r.Channel, std::stoul(t[kDsChannel]));
        }
        if (!t[k6gPrimary].empty()) {
            EXPECT_EQ(r.Channel, std::stoul(t[k6gPrimary]));
            EXPECT_EQ(r.Band, BAND_6G);
            // The low two bits of the control byte hold the channel width, and the byte after it
            // holds the centre of segment 0.
            EXPECT_EQ(he6g[1] & 3u, std::stoul(t[k6gWidth]));
            EXPECT_EQ(he6g[2], std::stoul(t[k6gCentre]));
            EXPECT_EQ(e.BandwidthCode, std::stoul(t[k6gWidth]));
        } else {
            // Without 6 GHz information the band must follow from the channel number: up to 14 is
            // 2.4 GHz, anything above is 5 GHz.
            EXPECT_EQ(r.Band, r.Channel <= 14 ? BAND_24G : BAND_5G);
        }
        // Rates.
        std::vector<uint32_t> ours(r.SupportedRates, r.SupportedRates + r.SupportedRatesLen);
        EXPECT_EQ(ours, Numbers(t[kRates]));
        // Country.
        const std::string country{static_cast<char>(r.CountryLetters & 0xFF),
                                  static_cast<char>(r.CountryLetters >> 8)};
        // The first letter sits in the low byte and the second in the high byte. Zero means that
        // no country element was found and is compared as an empty string.
        EXPECT_EQ(r.CountryLetters ? country : "", t[kCountry]);
        // HT and VHT operation.
        if (!t[kHtPrimary].empty()) {
            EXPECT_EQ(r.HtOperationLen, 22);
            EXPECT_EQ(r.HtOperation[0], std::stoul(t[kHtPrimary]));
            EXPECT_EQ(r.HtOperation[1] & 3u, std::stoul(t[kHtSecondary], nullptr, 0));
        }
        if (!t[kVhtWidth].empty()) {
            EXPECT_EQ(r.VhtPresent, 1);
            EXPECT_EQ(r.VhtOperation[0], std::stoul(t[kVhtWidth]));
            EXPECT_EQ(r.VhtOperation[1], std::stoul(t[kVhtCentre]));
            // Code 2 stands for 80 MHz; a frame with VHT operation is expected to be stored at
            // that width.
            EXPECT_EQ(e.BandwidthCode, 2);
        }
        if (!t[kColour].empty()) {
            // The colour is the low six bits of the byte after the three parameter bytes; the top
            // two bits are flags and are masked off.
            EXPECT_EQ(r.HeOperation[3] & 0x3Fu, std::stoul(t[kColour], nullptr, 0));
        }
        // Security: the pairwise cipher and the algorithms the AKMs offer.
        if (!t[kRsnPairwise].empty()) {
            // The entry keeps one cipher out of the list, the one with the largest constant. Suite
            // 2 is TKIP and 4 is CCMP; other suites count as 0 and cannot win.
            uint32_t best = 0;
            for (uint32_t c : Numbers(t[kRsnPairwise]))
                best = std::max(best, c == 2 ? CIPHER_TKIP : c == 4 ? CIPHER_CCMP : 0u);
            EXPECT_EQ(e.RsnPairwiseCipher, best);
        }
        std::set<uint32_t> offered;
        for (uint32_t a : Numbers(t[kRsnAkm])) offered.insert(AuthOfRsnAkm(a));
        for (uint32_t a : Numbers(t[kWpaAkm]))
            offered.insert(a == 1 ? AUTH_WPA : a == 2 ? AUTH_WPA_PSK : 0);
        std::set<uint32_t> ourAuth = {e.AuthAlgorithm, e.AuthAlgorithm2};
        // An unused algorithm slot holds AUTH_OPEN, which tshark does not report as an AKM, so it
        // is removed before the sets are compared.
        ourAuth.erase(AUTH_OPEN);
        // An entry has room for two algorithms. With up to two offered the sets must be equal;
        // with more, the entry can hold only some of them, so it is enough that it names nothing
        // the frame did not offer.
        if (offered.size() <= 2) {
            EXPECT_EQ(ourAuth, offered);
        } else
            EXPECT_TRUE(
                std::includes(offered.begin(), offered.end(), ourAuth.begin(), ourAuth.end()));
        // WMM access categories, by ACI.
        const auto aci = Numbers(t[kAci]);
        if (!aci.empty()) {
            const auto aifsn = Numbers(t[kAifsn]), cwmin = Numbers(t[kCwmin]),
                       cwmax = Numbers(t[kCwmax]), txop = Numbers(t[kTxop]);
            ASSERT_EQ(aci.size(), 4u);
            EXPECT_EQ(e.Edca.Valid & 0xFF, 1u);
            for (size_t k = 0; k < 4; ++k) {
                // Our arrays are indexed by ACI while tshark lists records in element order, so
                // aci[k] translates from one to the other.
                EXPECT_EQ(e.Edca.Aifsn[aci[k]], aifsn[k]);
                EXPECT_EQ(e.Edca.Cwmin[aci[k]], cwmin[k]);
                EXPECT_EQ(e.Edca.Cwmax[aci[k]], cwmax[k]);
                EXPECT_EQ(e.Edca.Txop[aci[k]], txop[k]);
            }
        }
        // TIM, from the element kept in the copy.
        if (!t[kDtimPeriod].empty()) {
            bool seen = false;
            // Steps over the two header bytes plus the body length. The condition makes sure that
            // both the id and the length byte lie inside the copy.
            for (uint32_t off = 0; off + 2 <= r.ElementsLen; off += 2 + elements[off + 1]) {
                if (elements[off] != 5) continue;
                uint8_t count = 0, period = 0, group = 0, own = 0;
                // The span covers header and body, hence the length byte plus 2. Only the count
                // and period matter here, so AID 1 is an arbitrary choice.
                seen = ParseTimElement({elements + off, 2u + elements[off + 1]}, 1, nullptr, &group,
                                       &count, &period, &own);
                EXPECT_EQ(count, std::stoul(t[kDtimCount]));
                EXPECT_EQ(period, std::stoul(t[kDtimPeriod]));
            }
            EXPECT_TRUE(seen);
        }
    }
}

}  // namespace
