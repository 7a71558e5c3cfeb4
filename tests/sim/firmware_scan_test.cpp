// The firmware's scan engine against access points on the simulated air:
// scan commands of each format, written here byte by byte from their
// layouts, run channel by channel on the virtual clock; probe requests go
// out on the channels that allow them, what the radio hears comes up the
// data ring, scan-done comes once with the request's token; abort ends a
// scan early; channel privilege is granted and moves the radio; commands
// that do not add up are refused and answered without a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fw_host.h"
#include "os/kernel/clock.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/firmware/scan.h"
#include "tests/support/hex.h"
#include "tests/support/tshark_check.h"

namespace {

using fwhost::Event;
using fwhost::Host;
using fwhost::Put16;
using fwhost::Put32;
using sim::AirBand;
using sim::Mac;
using sim::fw::ScanRecord;

constexpr uint16_t kOsprey = 0x3A41;  // 0x03 of 1,188 bytes
constexpr uint16_t kFinch = 0x3A44;   // 0x03 of 1,208 bytes
constexpr uint16_t kKestrel = 0x3A45;
constexpr uint32_t kDataRing = 2;

sim::fw::FirmwareConfig Running() {
    sim::fw::FirmwareConfig c;
    c.running = true;
    c.images.ramBytes = 16 * 1024;
    return c;
}

Mac Bssid(uint8_t n) {
    return {0x02, 0xAB, 0x00, 0x00, 0x00, n};
}

// A vendor element the host puts behind the probe requests' own elements.
const std::vector<uint8_t> kExtra = {0xDD, 0x05, 0x00, 0x0C, 0x43, 0x01, 0x02};

// ---- commands, written from their layouts ----

struct Chan {
    uint8_t band;
    uint8_t number;
};

// Legacy 0x1A, 714 bytes: 0 token, 1 BSS index, 2 scan type, 4 SSID length,
// 8 and 10 the DFS and channel dwell, 12 SSID, 44 channel type, 45 count,
// 48 {band, channel} entries, 112 element length, 114 elements.
std::vector<uint8_t> ScanV1(uint8_t token, bool active, const std::string& ssid,
                            const std::vector<Chan>& channels, uint16_t dfs, uint16_t dwell,
                            const std::vector<uint8_t>& extra = kExtra) {
    std::vector<uint8_t> p(714, 0);
    p[0] = token;
    p[2] = active ? 1 : 0;
    p[4] = static_cast<uint8_t>(ssid.size());
    Put16(p, 8, dfs);
    Put16(p, 10, dwell);
    std::copy(ssid.begin(), ssid.end(), p.begin() + 12);
    p[44] = 4;
    p[45] = static_cast<uint8_t>(channels.size());
    for (size_t i = 0; i < channels.size() && i < 32; ++i) {
        p[48 + 2 * i] = channels[i].band;
        p[49 + 2 * i] = channels[i].number;
    }
    Put16(p, 112, static_cast<uint32_t>(extra.size()));
    std::copy(extra.begin(), extra.end(), p.begin() + 114);
    return p;
}

// Legacy 0x03: 4 SSID count, 7 more than 32 channels, 8 SSID entries {u32
// length, 32 bytes}, 152/154/156 DFS, channel and minimum dwell, 158 channel
// type, 159 first count, 160 first list, 224 element length, 226 elements,
// 826 second count, 830 second list.
std::vector<uint8_t> ScanV2(size_t length, uint8_t token, const std::vector<std::string>& ssids,
                            const std::vector<Chan>& channels, uint16_t dfs, uint16_t dwell,
                            uint16_t minDwell) {
    std::vector<uint8_t> p(length, 0);
    p[0] = token;
    p[2] = 1;
    p[3] = 4;
    p[4] = static_cast<uint8_t>(ssids.size());
    for (size_t i = 0; i < ssids.size(); ++i) {
        Put32(p, 8 + 36 * i, static_cast<uint32_t>(ssids[i].size()));
        std::copy(ssids[i].begin(), ssids[i].end(), p.begin() + 12 + 36 * i);
    }
    Put16(p, 152, dfs);
    Put16(p, 154, dwell);
    Put16(p, 156, minDwell);
    p[158] = 4;
    const size_t first = std::min<size_t>(channels.size(), 32);
    p[159] = static_cast<uint8_t>(first);
    p[826] = static_cast<uint8_t>(channels.size() - first);
    p[7] = channels.size() > 32 ? 1 : 0;
    for (size_t i = 0; i < channels.size(); ++i) {
        const size_t at = i < 32 ? 160 + 2 * i : 830 + 2 * (i - 32);
        p[at] = channels[i].band;
        p[at + 1] = channels[i].number;
    }
    Put16(p, 224, static_cast<uint32_t>(kExtra.size()));
    std::copy(kExtra.begin(), kExtra.end(), p.begin() + 226);
    return p;
}

void Tlv(std::vector<uint8_t>& out, uint16_t tag, const std::vector<uint8_t>& data) {
    const size_t at = out.size();
    out.resize(at + 4);
    Put16(out, at, tag);
    Put16(out, at + 2, static_cast<uint32_t>(4 + data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// Unified 0x16 scan: fixed part {token, BSS index, 0, 0}; elements 1
// (parameters: [4] scan type, [10] channel dwell, [12] minimum dwell, [14]
// DFS dwell), 0x0A (SSIDs of 36 bytes from [8]), 0x0B (one BSSID), 0x0C
// (channels from [8], padded to 4), 0x0D ([4] u16 length, elements from
// [8], padded), 0x0E.
std::vector<uint8_t> UniScan(uint8_t token, const std::vector<std::string>& ssids,
                             const std::vector<Chan>& channels, uint16_t dfs, uint16_t dwell,
                             uint16_t minDwell) {
    std::vector<uint8_t> p = {token, 0, 0, 0};
    std::vector<uint8_t> params(16, 0);
    params[0] = 1;
    params[3] = 1;
    Put16(params, 6, dwell);
    Put16(params, 8, minDwell);
    Put16(params, 10, dfs);
    Tlv(p, 0x01, params);
    if (!ssids.empty()) {
        std::vector<uint8_t> s(4 + 36 * ssids.size(), 0);
        s[0] = 4;
        s[1] = static_cast<uint8_t>(ssids.size());
        for (size_t i = 0; i < ssids.size(); ++i) {
            Put32(s, 4 + 36 * i, static_cast<uint32_t>(ssids[i].size()));
            std::copy(ssids[i].begin(), ssids[i].end(), s.begin() + 8 + 36 * i);
        }
        Tlv(p, 0x0A, s);
    }
    std::vector<uint8_t> bssid(12, 0);
    bssid[7] = 4;
    bssid[9] = 4;
    Tlv(p, 0x0B, bssid);
    std::vector<uint8_t> c(4 + (2 * channels.size() + 3) / 4 * 4, 0);
    c[0] = 4;
    c[1] = static_cast<uint8_t>(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        c[4 + 2 * i] = channels[i].band;
        c[5 + 2 * i] = channels[i].number;
    }
    Tlv(p, 0x0C, c);
    std::vector<uint8_t> ie(4 + (kExtra.size() + 3) / 4 * 4, 0);
    Put16(ie, 0, static_cast<uint32_t>(kExtra.size()));
    std::copy(kExtra.begin(), kExtra.end(), ie.begin() + 4);
    Tlv(p, 0x0D, ie);
    Tlv(p, 0x0E, std::vector<uint8_t>(12, 0));
    return p;
}

// ---- the rig: firmware, air, access points, the data ring read back ----

class ScanRig {
  public:
    explicit ScanRig(uint16_t chip, bool engineThread = false)
        : host_(chip, Running(), engineThread), data_(host_.Rig().Function().Dma(), 64, 2048) {
        for (uint32_t i = 0; i < 64; ++i) data_.SetOwnBuffer(i, 2048, false);
        data_.Program(host_.Rig(), false, kDataRing, 63);
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        host_.Firmware().AttachAir(&air_);
    }
    ~ScanRig() {
        aps_.clear();
        host_.Firmware().AttachAir(nullptr);
    }

    sim::AccessPoint& AddAp(uint8_t n, const std::string& ssid, sim::AirChannel channel,
                            bool hidden = false) {
        sim::BssDescription bss;
        bss.bssid = Bssid(n);
        bss.ssid = ssid;
        bss.hidden = hidden;
        bss.channel = channel;
        bss.ht = channel.band != AirBand::Band6G;
        bss.vht = channel.band == AirBand::Band5G;
        bss.he = true;
        aps_.push_back(std::make_unique<sim::AccessPoint>(air_, bss));
        return *aps_.back();
    }

    // Frames the device handed up on the data ring since the last call.
    std::vector<std::vector<uint8_t>> TakeFrames() {
        host_.Device().WaitIdle();
        const size_t mpduAt = host_.Newer() ? 64 : 40;
        std::vector<std::vector<uint8_t>> out;
        // Frames the ring had no room for follow once buffers come back.
        for (bool more = true; more;) {
            more = false;
            const uint32_t dma = host_.Rig().Read(simtest::Rig::RingReg(false, kDataRing, 12));
            for (; next_ != dma; next_ = (next_ + 1) % 64) {
                const uint32_t length = simtest::HostRing::Length(data_.Control(next_));
                if (length > mpduAt)
                    out.emplace_back(data_.Buffer(next_) + mpduAt, data_.Buffer(next_) + length);
                data_.SetOwnBuffer(next_, 2048, false);
                host_.Rig().Write(simtest::Rig::RingReg(false, kDataRing, 8), next_);
                more = true;
            }
            if (more) host_.Device().WaitIdle();
        }
        return out;
    }
    std::vector<Event> ScanDones() {
        std::vector<Event> out;
        const uint8_t id = host_.Newer() ? 0x0E : 0x0D;
        for (const Event& e : host_.TakeEvents()) {
            if (e.Id() == id) out.push_back(e);
        }
        return out;
    }
    uint8_t DoneToken(const Event& e) const { return e.bytes[e.descriptor + 12]; }
    std::vector<std::pair<uint8_t, uint8_t>> ReportedChannels(const Event& e) const {
        std::vector<std::pair<uint8_t, uint8_t>> out;  // {band, channel}
        if (!host_.Newer()) {
            const auto p = e.Body(12);
            for (size_t i = 0; i < p[16]; ++i) out.emplace_back(p[276 + i], p[20 + i]);
            return out;
        }
        const auto p = e.Body(16);
        for (size_t at = 0; at + 4 <= p.size();) {
            const uint32_t tag = fwhost::Get16(p, at);
            const uint32_t length = fwhost::Get16(p, at + 2);
            if (tag == 2) {
                for (size_t i = 0; i < p[at + 4]; ++i) {
                    out.emplace_back(p[at + 8 + 8 * i + 2], p[at + 8 + 8 * i]);
                }
            }
            at += length;
        }
        return out;
    }
    void Legacy(uint8_t id, const std::vector<uint8_t>& payload) {
        host_.PostCommand(host_.LegacyCommand(id, 0, 1, payload, host_.NextSequence()));
        host_.Device().WaitIdle();
    }
    void Unified(uint16_t id, const std::vector<uint8_t>& payload, uint8_t option = 0x06) {
        host_.PostCommand(host_.UnifiedCommand(id, option, payload, host_.NextSequence()));
        host_.Device().WaitIdle();
    }
    // Probe requests on the air: {channel, SSID}.
    std::vector<std::pair<uint8_t, std::string>> Probes() const {
        std::vector<std::pair<uint8_t, std::string>> out;
        for (const sim::AirFrame& f : air_.Captured()) {
            const auto m = sim::ReadMgmt(f.mpdu);
            if (!m.has_value() || m->subtype != sim::kSubtypeProbeReq) continue;
            const auto ssid = sim::FindElement(m->body, sim::kEidSsid);
            out.emplace_back(f.channel.number, std::string(ssid->begin(), ssid->end()));
        }
        return out;
    }
    ScanRecord LastScan() {
        const auto scans = host_.Firmware().Scans();
        EXPECT_FALSE(scans.empty());
        return scans.empty() ? ScanRecord{} : scans.back();
    }

    Host& H() { return host_; }
    sim::Air& Air() { return air_; }

  private:
    Host host_;
    simtest::HostRing data_;
    sim::Air air_;
    std::vector<std::unique_ptr<sim::AccessPoint>> aps_;
    uint32_t next_ = 0;
};

// How many frames of a subtype from a BSSID came up the ring.
size_t CountFrom(const std::vector<std::vector<uint8_t>>& frames, uint8_t subtype,
                 const Mac& from) {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
        const auto m = sim::ReadMgmt(f);
        return m.has_value() && m->subtype == subtype && m->a2 == from;
    }));
}

}  // namespace

// A legacy 0x1A scan over three channels: it dwells on each for its time,
// probes with the one SSID on the two channels that allow it (not on the
// radar channel 52), every access point it can hear comes up the ring,
// and scan-done arrives once, with the token, only after the last dwell.
TEST(FirmwareScan, LegacyV1ScanDwellsProbesAndReportsOnce) {
    ScanRig rig(kOsprey);
    rig.AddAp(1, "home", sim::MakeChannel(AirBand::Band2G4, 6)).Start();
    rig.AddAp(2, "other", sim::MakeChannel(AirBand::Band5G, 36)).Start();
    rig.AddAp(3, "radar", sim::MakeChannel(AirBand::Band5G, 52)).Start();
    rig.TakeFrames();

    rig.Legacy(0x1A, ScanV1(42, true, "home", {{1, 6}, {2, 36}, {2, 52}}, 120, 40));
    const ScanRecord scan = rig.LastScan();
    EXPECT_EQ(scan.request.format, sim::fw::ScanFormat::LegacyV1);
    EXPECT_EQ(scan.request.token, 42);
    ASSERT_EQ(scan.request.ssids.size(), 1u);
    EXPECT_EQ(scan.request.extraElements, kExtra);

    os::Clock::AdvanceMs(40);
    os::Clock::AdvanceMs(40);
    os::Clock::AdvanceMs(119);
    EXPECT_TRUE(rig.ScanDones().empty()) << "scan-done before the last dwell ended";
    os::Clock::AdvanceMs(1);
    const auto dones = rig.ScanDones();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(rig.DoneToken(dones[0]), 42);
    EXPECT_EQ(rig.ReportedChannels(dones[0]),
              (std::vector<std::pair<uint8_t, uint8_t>>{{1, 6}, {2, 36}, {2, 52}}));

    const ScanRecord done = rig.LastScan();
    ASSERT_EQ(done.visits.size(), 3u);
    EXPECT_EQ(done.visits[0].dwellMs, 40);  // active: the channel dwell
    EXPECT_EQ(done.visits[1].dwellMs, 40);
    EXPECT_EQ(done.visits[2].dwellMs, 120);  // radar channel: listens, the longer dwell
    EXPECT_EQ(done.visits[2].probes, 0u);
    EXPECT_TRUE(done.done);
    EXPECT_FALSE(done.aborted);

    EXPECT_EQ(rig.Probes(),
              (std::vector<std::pair<uint8_t, std::string>>{{6, "home"}, {36, "home"}}));
    const auto frames = rig.TakeFrames();
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(1)), 1u);  // named
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(2)), 0u);  // another SSID
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeBeacon, Bssid(3)), 1u);    // heard while listening
    os::Clock::AdvanceMs(2000);
    EXPECT_TRUE(rig.ScanDones().empty()) << "a second scan-done";
}

// The 0x03 scan on both of its lengths: up to four SSIDs, 40 channels over
// the two lists, the three dwell times, a hidden access point that answers
// only the probe naming it; the probe requests pass tshark.
class FirmwareScanV2 : public ::testing::TestWithParam<uint16_t> {};
INSTANTIATE_TEST_SUITE_P(, FirmwareScanV2, ::testing::Values(kOsprey, kFinch),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(FirmwareScanV2, SplitListsSsidsAndDwellTimes) {
    ScanRig rig(GetParam());
    rig.AddAp(1, "secret", sim::MakeChannel(AirBand::Band2G4, 1), true).Start();
    rig.AddAp(2, "open", sim::MakeChannel(AirBand::Band2G4, 1)).Start();
    rig.AddAp(3, "six", sim::MakeChannel(AirBand::Band6G, 37)).Start();
    std::vector<Chan> channels;
    for (uint8_t c = 1; c <= 11; ++c) channels.push_back({1, c});
    for (uint8_t c = 36; c <= 64; c += 4) channels.push_back({2, c});
    for (uint8_t c = 100; c <= 144; c += 4) channels.push_back({2, c});
    for (uint8_t c = 149; c <= 165; c += 4) channels.push_back({2, c});
    channels.push_back({3, 5});
    channels.push_back({3, 37});
    channels.push_back({3, 53});
    channels.push_back({3, 69});
    ASSERT_EQ(channels.size(), 40u);
    const size_t length = sim::fw::ScanV2LengthFor(GetParam());
    rig.Legacy(0x03, ScanV2(length, 9, {"secret", ""}, channels, 70, 0, 25));
    os::Clock::AdvanceMs(5000);

    const auto dones = rig.ScanDones();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(rig.DoneToken(dones[0]), 9);
    const ScanRecord scan = rig.LastScan();
    ASSERT_EQ(scan.visits.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(scan.visits[i].channel.number, channels[i].number) << i;
        const bool radar =
            channels[i].band == 2 && channels[i].number >= 52 && channels[i].number <= 144;
        EXPECT_EQ(scan.visits[i].dwellMs, radar ? 70 : 25) << i;
        EXPECT_EQ(scan.visits[i].probes, radar ? 0u : 2u) << i;
    }
    const auto frames = rig.TakeFrames();
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(1)), 1u);  // only to "secret"
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(2)), 1u);  // only to the wildcard
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(3)), 1u);
    for (const sim::AirFrame& f : rig.Air().Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (!m.has_value() || m->subtype != sim::kSubtypeProbeReq) continue;
        const uint8_t n = f.channel.number;
        EXPECT_FALSE(f.channel.band == AirBand::Band5G && n >= 52 && n <= 144)
            << "probe on radar channel " << int(n);
    }

    const auto lines = tsharkcheck::Fields(rig.Air(), "scan_v2",
                                           {"wlan.fc.type_subtype", "radiotap.channel.freq"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark absent";
    size_t probes = 0;
    for (const std::string& line : *lines) {
        EXPECT_EQ(line.back(), ',') << "malformed: " << line;
        if (line.rfind("0x0004,", 0) == 0) ++probes;
    }
    EXPECT_EQ(probes, rig.Probes().size());
    EXPECT_EQ(lines->size(), rig.Air().CapturedCount());
}

// The unified scan on Kestrel: elements read, the scan run, the unified
// scan-done with the token in its common bytes and the channel list.
TEST(FirmwareScan, UnifiedScanRunsAndEndsWithItsUnifiedScanDone) {
    ScanRig rig(kKestrel);
    rig.AddAp(1, "six", sim::MakeChannel(AirBand::Band6G, 37)).Start();
    rig.AddAp(2, "five", sim::MakeChannel(AirBand::Band5G, 149)).Start();
    const auto payload = UniScan(77, {"six"}, {{3, 37}, {2, 149}, {2, 100}}, 60, 0, 20);
    // The command as it lies in host memory, pinned byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 24),
              Hex("4d000000 01001400 01000001 00000000 14003c00 00000000"));
    rig.Unified(0x16, payload);
    const ScanRecord scan = rig.LastScan();
    EXPECT_EQ(scan.request.format, sim::fw::ScanFormat::Unified);
    ASSERT_EQ(scan.request.ssids.size(), 1u);
    EXPECT_EQ(scan.request.extraElements, kExtra);
    os::Clock::AdvanceMs(20 + 20 + 59);
    EXPECT_TRUE(rig.ScanDones().empty());
    os::Clock::AdvanceMs(1);
    const auto dones = rig.ScanDones();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].Option() & 0x02, 0x02);
    EXPECT_EQ(rig.DoneToken(dones[0]), 77);
    EXPECT_EQ(rig.ReportedChannels(dones[0]),
              (std::vector<std::pair<uint8_t, uint8_t>>{{3, 37}, {2, 149}, {2, 100}}));
    EXPECT_EQ(rig.Probes(),
              (std::vector<std::pair<uint8_t, std::string>>{{37, "six"}, {149, "six"}}));
    const auto frames = rig.TakeFrames();
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(1)), 1u);
    EXPECT_EQ(CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(2)), 0u);
}

// Abort in each format: the scan stops on the channel it is on and its
// scan-done comes at once, once; nothing more follows.
TEST(FirmwareScan, AbortEndsTheScanEarlyWithOneScanDone) {
    for (const uint16_t chip : {kOsprey, kKestrel}) {
        SCOPED_TRACE(sim::FindChipModel(chip)->name);
        ScanRig rig(chip);
        const std::vector<Chan> channels = {{1, 1}, {1, 6}, {1, 11}, {2, 36}};
        if (chip == kKestrel) {
            rig.Unified(0x16, UniScan(5, {}, channels, 0, 0, 30));
        } else {
            rig.Legacy(0x1A, ScanV1(5, true, "", channels, 0, 30));
        }
        os::Clock::AdvanceMs(35);
        EXPECT_TRUE(rig.ScanDones().empty());
        if (chip == kKestrel) {
            // Cancel: fixed part {token, 0}, element 2 of 8 bytes.
            rig.Unified(0x16, {5, 0, 0, 0, 0x02, 0x00, 0x08, 0x00, 0, 0, 0, 0});
        } else {
            rig.Legacy(0x1B, {5, 0, 0, 0});
        }
        const auto dones = rig.ScanDones();
        ASSERT_EQ(dones.size(), 1u);
        EXPECT_EQ(rig.DoneToken(dones[0]), 5);
        const ScanRecord scan = rig.LastScan();
        EXPECT_TRUE(scan.aborted);
        EXPECT_EQ(scan.visits.size(), 2u);
        EXPECT_FALSE(rig.H().Firmware().Scanning());
        os::Clock::AdvanceMs(1000);
        EXPECT_TRUE(rig.ScanDones().empty());
        EXPECT_EQ(rig.LastScan().visits.size(), 2u);
        // An abort with nothing running is taken quietly.
        if (chip == kKestrel) {
            rig.Unified(0x16, {5, 0, 0, 0, 0x02, 0x00, 0x08, 0x00, 0, 0, 0, 0});
        } else {
            rig.Legacy(0x1B, {5, 0, 0, 0});
        }
        EXPECT_TRUE(rig.ScanDones().empty());
        EXPECT_TRUE(rig.H().Firmware().Errors().empty());
    }
}

// Channel privilege: the grant event carries the request's fields back
// (legacy 0x10, unified 0x27 element 0), the radio moves to the granted
// channel and hears the access point there; a release is not answered.
TEST(FirmwareScan, ChannelPrivilegeIsGrantedAndMovesTheRadio) {
    for (const uint16_t chip : {kOsprey, kKestrel}) {
        SCOPED_TRACE(sim::FindChipModel(chip)->name);
        ScanRig rig(chip);
        rig.AddAp(1, "there", sim::MakeChannel(AirBand::Band5G, 44)).Start();
        std::vector<Event> events;
        if (chip == kKestrel) {
            std::vector<uint8_t> req = {0, 0, 0, 0};
            // bss 1, token 3, channel 44, offset 0, band 2, width 1, segments
            // 46/0, width 1, 46, 0, type 1, duration 500, concurrency 0xFF.
            Tlv(req, 0, {1, 3, 44, 0, 2, 1, 46, 0, 1, 46, 0, 1, 0xF4, 0x01, 0, 0, 0xFF, 0, 0, 0});
            rig.H().PostCommand(rig.H().UnifiedCommand(0x27, 0x02, req, 11));
            events = rig.H().TakeEvents();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].Id(), 0x27);
            EXPECT_EQ(events[0].Sequence(), 11);
            const auto body = events[0].Body(16);
            EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()),
                      Hex("00001400 0103002c 0002012e 0001ff00 f4010000"));
        } else {
            std::vector<uint8_t> record(24, 0);
            const uint8_t head[] = {1, 3, 0, 44, 0, 2, 1, 46, 0, 1, 4, 0x5A};
            std::copy(std::begin(head), std::end(head), record.begin());
            Put32(record, 12, 500);
            rig.H().PostCommand(rig.H().LegacyCommand(0x1C, 0, 1, record, 11));
            events = rig.H().TakeEvents();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].Id(), 0x10);
            EXPECT_EQ(events[0].Sequence(), 11);
            const auto body = events[0].Body(12);
            EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()),
                      Hex("0103002c 0002012e 00010400 f4010000 00000000 00000000"));
            record[2] = 1;  // release
            rig.H().PostCommand(rig.H().LegacyCommand(0x1C, 0, 1, record, 12));
            EXPECT_TRUE(rig.H().TakeEvents().empty());
        }
        rig.TakeFrames();
        os::Clock::AdvanceMs(103);
        EXPECT_GE(CountFrom(rig.TakeFrames(), sim::kSubtypeBeacon, Bssid(1)), 1u);
        EXPECT_TRUE(rig.H().Firmware().Errors().empty());
    }
}

// A scan command is outside input: each count and length is checked
// against its field and the command; a refused command is logged and
// answered with a scan-done that reports no channel, and nothing runs.
struct BadScan {
    const char* name;
    uint16_t chip;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> With(std::vector<uint8_t> p, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<long>(at));
    return p;
}

class FirmwareScanRefused : public ::testing::TestWithParam<BadScan> {};

const std::vector<Chan> kTwo = {{1, 1}, {2, 36}};

INSTANTIATE_TEST_SUITE_P(
    , FirmwareScanRefused,
    ::testing::Values(
        BadScan{"V1Short", kOsprey, std::vector<uint8_t>(713, 0)},
        BadScan{"V1SsidLength33", kOsprey, With(ScanV1(1, true, "", kTwo, 0, 0), 4, {33})},
        BadScan{"V1ChannelCount33", kOsprey, With(ScanV1(1, true, "", kTwo, 0, 0), 45, {33})},
        BadScan{"V1Elements601", kOsprey, With(ScanV1(1, true, "", kTwo, 0, 0), 112, {0x59, 0x02})},
        BadScan{"V1UnknownBand", kOsprey, With(ScanV1(1, true, "", kTwo, 0, 0), 48, {9})},
        BadScan{"V2WrongLengthForChip", kFinch, ScanV2(1188, 1, {}, kTwo, 0, 0, 0)},
        BadScan{"V2FiveSsids", kOsprey, With(ScanV2(1188, 1, {}, kTwo, 0, 0, 0), 4, {5})},
        BadScan{"V2SsidLength40", kOsprey, ScanV2(1188, 1, {std::string(40, 'x')}, kTwo, 0, 0, 0)},
        BadScan{"V2FirstList33", kOsprey, With(ScanV2(1188, 1, {}, kTwo, 0, 0, 0), 159, {33})},
        BadScan{"V2SecondListWithoutFirst", kOsprey,
                With(ScanV2(1188, 1, {}, kTwo, 0, 0, 0), 826, {3})},
        BadScan{"V2ShortSsids5", kFinch, With(ScanV2(1208, 1, {}, kTwo, 0, 0, 0), 1148, {5})},
        BadScan{"UniNoParameters", kKestrel, {1, 0, 0, 0, 0x0C, 0, 8, 0, 4, 0, 0, 0}},
        BadScan{"UniSsidCountPastElement", kKestrel,
                With(UniScan(1, {"a"}, kTwo, 0, 0, 0), 4 + 20 + 5, {3})},
        BadScan{"UniChannelCountPastElement", kKestrel,
                With(UniScan(1, {}, kTwo, 0, 0, 0), 4 + 20 + 16 + 5, {40})},
        BadScan{"UniElementsLengthPastElement", kKestrel,
                With(UniScan(1, {}, kTwo, 0, 0, 0), 4 + 20 + 16 + 12 + 4, {0x40, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FirmwareScanRefused, IsLoggedAndAnsweredWithAnEmptyScanDone) {
    ScanRig rig(GetParam().chip);
    if (GetParam().chip == kKestrel) {
        rig.Unified(0x16, GetParam().payload);
    } else {
        rig.Legacy(
            GetParam().payload.size() == 714 || GetParam().payload.size() == 713 ? 0x1A : 0x03,
            GetParam().payload);
    }
    const auto errors = rig.H().Firmware().Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, sim::fw::ErrorKind::Malformed);
    const auto dones = rig.ScanDones();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_TRUE(rig.ReportedChannels(dones[0]).empty());
    EXPECT_FALSE(rig.H().Firmware().Scanning());
    EXPECT_TRUE(rig.H().Firmware().Scans().empty());
    EXPECT_EQ(rig.Air().CapturedCount(), 0u);
}

// Twenty access points over the three bands and a scan of the firmware's
// own channels (6 GHz on a chip that reports it), with the device's engine
// on its own thread, the dwell steps and the beacons on timer threads:
// every access point on a scanned channel is heard and comes up the ring,
// and scan-done arrives once.
TEST(FirmwareScan, TwentyAccessPointsAreAllHeardOnTheEngineThread) {
    for (const uint16_t chip : {kOsprey, kKestrel}) {
        SCOPED_TRACE(sim::FindChipModel(chip)->name);
        ScanRig rig(chip, /*engineThread=*/true);
        const Chan where[] = {{1, 1},   {1, 6},   {1, 11},  {1, 3},  {1, 13}, {2, 36},  {2, 40},
                              {2, 52},  {2, 64},  {2, 100}, {2, 116}, {2, 144}, {2, 149}, {2, 165},
                              {3, 5},   {3, 21},  {3, 37},  {3, 101}, {3, 229}, {2, 48}};
        for (uint8_t i = 0; i < 20; ++i) {
            const AirBand band = where[i].band == 1   ? AirBand::Band2G4
                                 : where[i].band == 2 ? AirBand::Band5G
                                                      : AirBand::Band6G;
            rig.AddAp(static_cast<uint8_t>(i + 1), "ap" + std::to_string(i),
                      sim::MakeChannel(band, where[i].number))
                .Start();
        }
        std::vector<uint8_t> all(714, 0);  // 0x1A or the unified twin: channel type 0
        all[0] = 31;
        all[2] = 1;
        if (chip == kKestrel) {
            std::vector<uint8_t> p = {31, 0, 0, 0};
            std::vector<uint8_t> params(16, 0);
            params[0] = 1;
            params[3] = 1;
            Tlv(p, 0x01, params);
            rig.Unified(0x16, p);
        } else {
            rig.Legacy(0x1A, all);
        }
        std::vector<std::vector<uint8_t>> frames;
        std::vector<Event> dones;
        for (int step = 0; step < 60 && dones.empty(); ++step) {
            os::Clock::AdvanceMs(100);
            auto more = rig.TakeFrames();
            frames.insert(frames.end(), more.begin(), more.end());
            dones = rig.ScanDones();
        }
        ASSERT_EQ(dones.size(), 1u);
        EXPECT_EQ(rig.DoneToken(dones[0]), 31);
        const ScanRecord scan = rig.LastScan();
        EXPECT_GE(scan.visits.size(), 33u);
        // 6 GHz only on a chip whose firmware reports the band.
        const bool with6G = sim::FindChipModel(chip)->profile.band6G;
        for (uint8_t i = 1; i <= 20; ++i) {
            const size_t heard = CountFrom(frames, sim::kSubtypeBeacon, Bssid(i)) +
                                 CountFrom(frames, sim::kSubtypeProbeRsp, Bssid(i));
            if (where[i - 1].band == 3 && !with6G) {
                EXPECT_EQ(heard, 0u) << "access point " << int(i);
            } else {
                EXPECT_GE(heard, 1u) << "access point " << int(i) << " on "
                                     << int(where[i - 1].number);
            }
        }
        os::Clock::AdvanceMs(500);
        EXPECT_TRUE(rig.ScanDones().empty());
        EXPECT_TRUE(rig.H().Firmware().Errors().empty());
    }
}
