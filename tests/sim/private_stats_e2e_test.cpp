// The private statistics requests over a connected WPA2 link, through the
// control device as a tool sends them: the transmit statistics of an
// interval equal what the simulated chip counted over a lossy link in that
// interval, and the OS's statistics property tells the same story; the link
// record follows the received traffic and the signal the air gave the AP.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_stats.h"
#include "os/kernel/io.h"
#include "os/wdi/tlv.h"
#include "sim/firmware/bf_profile.h"
#include "tests/support/chip_name.h"
#include "tests/support/tshark_check.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;

constexpr uint32_t kGetTxStat = 0xFFFCF00A;
constexpr uint32_t kGetLinkRecord = 0xFFFCFC00;
constexpr uint32_t kGetTxRateRecord = 0xFFFCFC02;
constexpr uint32_t kGetValueTable = 0xFFFCFC01;
constexpr int8_t kApSignalDbm = -58;
constexpr uint32_t kLossPerMille = 350;
constexpr uint32_t kRetryLimit = 3;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class PrivateStatsE2e : public Wpa2StationFixture {
  protected:
    void SetUp() override {
        Wpa2StationFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool_),
                  STATUS_SUCCESS);
    }
    void BeforeClose() override {
        tool_.reset();
        Wpa2StationFixture::BeforeClose();
    }
    os::io::Result Request(uint32_t code, std::vector<uint8_t>& buffer) {
        std::vector<uint8_t> in(4);
        std::memcpy(in.data(), &code, 4);
        return tool_->Control(IOCTL_QVO_PRIVATE, in, buffer);
    }
    // The WNM notification requests on the air, as tshark reads them: one
    // "transmitter,receiver,dialog token[,malformed]" line each.
    std::optional<std::vector<std::string>> WnmNotifications() {
        const auto out = tsharkcheck::OnCapture(
            air_, "mbo",
            "-Y \"wlan.fixed.category_code == 10 && wlan.fixed.action_code == 26\" -T fields -E "
            "separator=, -e wlan.ta -e wlan.ra -e wlan.fixed.dialog_token -e _ws.malformed");
        if (!out.has_value()) return std::nullopt;
        std::vector<std::string> lines;
        std::istringstream in(*out);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }
    std::vector<uint8_t> TxStat() {
        std::vector<uint8_t> b(TX_STATISTICS_REPORT_LENGTH + 8, 0xEE);
        const os::io::Result r = Request(kGetTxStat, b);
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        EXPECT_EQ(r.Information, TX_STATISTICS_REPORT_LENGTH);
        return b;
    }
    void SendUp(uint32_t count, uint32_t first) {
        std::vector<NET_BUFFER_LIST*> frames;
        for (uint32_t i = 0; i < count; ++i) {
            frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(first + i, 100 + i % 500),
                                  static_cast<uint8_t>(i % 4)));
        }
        ASSERT_TRUE(Send(frames));
        AdvanceUntil([] { return false; }, 200);
    }
    uint64_t OsDelivered() {
        OidOptions o;
        o.OutputLength = 4096;
        WdiMessageHeader h{};
        h.TransactionId = 0x54;
        const OidResult r = host_.SendOid(OID_WDI_GET_STATISTICS, h, {}, o);
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        if (r.Status != STATUS_SUCCESS) return 0;
        WdiStatistics s{};
        TlvContext ctx{};
        const std::span<const uint8_t> tlvs(r.Buffer.data() + kWdiMessageHeaderSize,
                                            r.BytesWritten - kWdiMessageHeaderSize);
        EXPECT_EQ(TlvParse(kWdiMsgStatistics, tlvs, &ctx, &s, sizeof s), STATUS_SUCCESS);
        const auto* mac = static_cast<const WdiMacStatisticsEntry*>(s.MacStatistics.Elements);
        const uint64_t delivered = s.MacStatistics.Count > 0 ? mac[0].Counters[0] : 0;
        TlvCleanup(kWdiMsgStatistics, &s);
        return delivered;
    }

    std::unique_ptr<os::io::Handle> tool_;
};

// Acceptance: the interval's transmitted and failed counts are the chip's
// own counts of that interval (a lossy link: the chip retries and gives up
// some frames), the failure percentage follows them, a quiet interval
// reports nothing, and the OS's statistics agree.
TEST_P(PrivateStatsE2e, TransmitStatisticsIntervalsEqualTheChipsCounts) {
    // Before the link: success with the record marked not valid.
    std::vector<uint8_t> idle = TxStat();
    EXPECT_EQ(idle[TXSTAT_VALID], 0);
    EXPECT_EQ(U32(idle, TXSTAT_TRANSMITTED), 0u);

    air_.SetSignal(ap_.get(), &slot_->Dev(), kApSignalDbm);
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    const auto wlan = slot_->Dev().Radio().WlanIndexOf(kBssid);
    ASSERT_TRUE(wlan.has_value());
    radio_->SetRetryLimit(kRetryLimit);
    air_.SetLoss(radio_.get(), kLossPerMille, 0x67);

    SendUp(40, 0);
    const std::vector<uint8_t> first = TxStat();
    EXPECT_EQ(first[TXSTAT_VALID], 1);
    const sim::StationCounters before = slot_->Dev().Stations().Peek(*wlan);

    SendUp(150, 1000);
    const std::vector<uint8_t> second = TxStat();
    const sim::StationCounters after = slot_->Dev().Stations().Peek(*wlan);
    const uint32_t sent = after.msdus - before.msdus;
    const uint32_t failed = after.failed - before.failed;
    ASSERT_EQ(sent, 150u);
    EXPECT_GT(failed, 0u) << "the lossy link gave no frame up";
    EXPECT_EQ(second[TXSTAT_VALID], 1);
    EXPECT_EQ(U32(second, TXSTAT_TRANSMITTED), sent);
    EXPECT_EQ(U32(second, TXSTAT_FAILED), failed);
    EXPECT_EQ(second[TXSTAT_FAIL_PERCENT], 100 - (sent - failed) * 100 / sent);
    EXPECT_GT(U32(second, TXSTAT_TX_BYTES), 150u * 100);
    EXPECT_EQ(U32(second, TXSTAT_RETRIES), 0u);  // the OS path's field
    EXPECT_GE(second[TXSTAT_STREAMS], 0);
    // The caller's bytes behind the record stay as they came.
    EXPECT_EQ(second[TX_STATISTICS_REPORT_LENGTH], 0xEE);

    const std::vector<uint8_t> quiet = TxStat();
    EXPECT_EQ(U32(quiet, TXSTAT_TRANSMITTED), 0u);
    EXPECT_EQ(U32(quiet, TXSTAT_FAILED), 0u);
    EXPECT_EQ(quiet[TXSTAT_FAIL_PERCENT], 0);

    // The OS's statistics: what was delivered since the link came up, of
    // which the interval's part is what the private record said.
    const uint64_t delivered = OsDelivered();
    EXPECT_EQ(delivered, after.msdus - after.failed);
    EXPECT_EQ(delivered - (before.msdus - before.failed),
              U32(second, TXSTAT_TRANSMITTED) - U32(second, TXSTAT_FAILED));
}

// The link record: the received data bytes since the previous request (none
// without traffic), the chains' signal from the AP's frames, a fixed-size
// answer for every short buffer.
TEST_P(PrivateStatsE2e, LinkRecordsFollowTheReceivedTraffic) {
    air_.SetSignal(ap_.get(), &slot_->Dev(), kApSignalDbm);
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> link(LINK_RECORD_LENGTH, 0xEE);
    ASSERT_EQ(Request(kGetLinkRecord, link).Status, STATUS_SUCCESS);

    constexpr uint32_t kDown = 30;
    for (uint32_t i = 0; i < kDown; ++i) {
        ASSERT_TRUE(ap_->Rsn()->SendData(sta_, kEtherTypeTest, Payload(500 + i, 400), true, 0));
    }
    ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= kDown; })) << Diagnose();
    const uint32_t rxBefore = U32(link, 36);
    (void)rxBefore;
    ASSERT_EQ(Request(kGetLinkRecord, link).Status, STATUS_SUCCESS);
    EXPECT_GE(U32(link, 36), kDown * 400);
    EXPECT_EQ(static_cast<int32_t>(U32(link, 20)), kApSignalDbm);
    EXPECT_GE(U32(link, 0), 1u);  // streams
    ASSERT_EQ(Request(kGetLinkRecord, link).Status, STATUS_SUCCESS);
    EXPECT_EQ(U32(link, 36), 0u);
    for (size_t at = 52; at < LINK_RECORD_LENGTH; ++at) EXPECT_EQ(link[at], 0) << at;

    struct Case {
        uint32_t code, size;
    };
    for (const Case c : {Case{kGetLinkRecord, LINK_RECORD_LENGTH},
                         Case{kGetTxRateRecord, TX_RATE_RECORD_LENGTH},
                         Case{kGetValueTable, VALUE_TABLE_LENGTH},
                         Case{kGetTxStat, TX_STATISTICS_REPORT_LENGTH}}) {
        std::vector<uint8_t> shortBuffer(c.size - 1, 0xEE);
        const os::io::Result r = Request(c.code, shortBuffer);
        EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW) << std::hex << c.code;
        EXPECT_EQ(r.Information, c.size) << std::hex << c.code;
        std::vector<uint8_t> full(c.size, 0xEE);
        EXPECT_EQ(Request(c.code, full).Status, STATUS_SUCCESS) << std::hex << c.code;
    }
}

std::vector<sim::fw::CommandRecord> Extended(const std::vector<sim::fw::CommandRecord>& log,
                                             uint16_t id, uint8_t ext) {
    std::vector<sim::fw::CommandRecord> out;
    for (const auto& c : log) {
        if (c.id == id && (id != 0xED || c.extendedId == ext)) out.push_back(c);
    }
    return out;
}

// Acceptance: a SER test mode reaches the firmware as its control command
// (an unknown mode sends nothing and succeeds); the CSI control goes out as
// the tool gave it and a request that is no profile command sends nothing; the MBO trigger
// for a connected AP that announced no MBO sends nothing.
TEST_P(PrivateStatsE2e, SerCsiBeamFormingAndMboReachTheFirmwareAndTheAir) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    slot_->Fw().ClearCommands();
    std::vector<uint8_t> mode(4);
    for (uint32_t m : {303u, 209u}) {
        std::memcpy(mode.data(), &m, 4);
        EXPECT_EQ(Request(0xFFFCF103, mode).Status, STATUS_SUCCESS);
    }
    std::vector<uint8_t> csi = {0, 2, 7, 1, 2};
    EXPECT_EQ(Request(0xFFFCF125, csi).Status, STATUS_UNSUCCESSFUL);  // index above 6
    csi = {0, 2, 6, 0x11, 0x22};
    EXPECT_EQ(Request(0xFFFCF125, csi).Status, STATUS_SUCCESS);
    std::vector<uint8_t> profile(68, 0);
    profile[0] = 6;  // not a profile command: nothing goes out
    EXPECT_EQ(Request(0xFFFCF112, profile).Status, STATUS_SUCCESS);
    AdvanceUntil([] { return false; }, 50);
    const auto log = slot_->Fw().Commands();
    const auto ser = Extended(log, 0xED, 0x81);
    ASSERT_EQ(ser.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(ser[0].payload.begin(), ser[0].payload.begin() + 4),
              (std::vector<uint8_t>{3, 3, 1, 0}));
    const auto capture = Extended(log, 0x4C, 0);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(capture[0].payload.begin(), capture[0].payload.begin() + 5),
              (std::vector<uint8_t>{0, 2, 6, 0x11, 0x22}));
    EXPECT_TRUE(Extended(log, 0xED, 0x1E).empty());

    // MBO: this AP announces none, so the trigger for it sends nothing.
    EXPECT_EQ(adapter_->MboEnabled, 0);
    std::vector<uint8_t> trigger = {4, 0, 0, 0, 0, 0, 0};
    std::memcpy(trigger.data() + 1, kBssid.data(), 6);
    EXPECT_EQ(Request(0x0FFFC206, trigger).Status, STATUS_SUCCESS);
    AdvanceUntil([] { return false; }, 100);
    const auto lines = WnmNotifications();
    if (!lines.has_value()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_TRUE(lines->empty());
}

// A tool reads a beam-forming profile tag and the report: the firmware
// answers each read with its event, the driver keeps the record whole
// before the request returns, and the text requests print it (the tag's
// fields decoded, the report's angles).
TEST_P(PrivateStatsE2e, BeamFormingReadsComeBackFromTheFirmwareAsTheirTexts) {
    const auto kept = [&](const uint8_t* field, const std::vector<uint8_t>& want) {
        NdisAcquireSpinLock(&adapter_->PrivateStateLock);
        const bool same = std::memcmp(field, want.data(), want.size()) == 0;
        NdisReleaseSpinLock(&adapter_->PrivateStateLock);
        return same;
    };
    slot_->Fw().ClearCommands();
    std::vector<uint8_t> read(68, 0);
    read[0] = sim::fw::kBfTagRead;
    read[1] = 9;  // the profile
    read[3] = 0x55;  // cleared on the way out
    ASSERT_EQ(Request(0xFFFCF112, read).Status, STATUS_SUCCESS);
    EXPECT_TRUE(kept(adapter_->BfProfileTag, sim::fw::BfProfileTag(9)));
    std::vector<uint8_t> text(4096, 0);
    ASSERT_EQ(Request(0xFFFCF114, text).Status, STATUS_SUCCESS);
    const std::string tag(reinterpret_cast<const char*>(text.data()));
    for (const char* line : {"ProfileID = 9 Invalid status = 0\n", "0:iBF / 1:eBF = 1\n",
                             "DBW(0/1/2/3 BW20/40/80/160NC) = 2\n", "0:SU / 1:MU = 0\n",
                             "  ucRuStartIdx = 0x0 ucRuEndIdx = 0x24\n",
                             "SNR STS0=0x14, SNR STS1=0x15, SNR STS2=0x16, SNR STS3=0x17\n"}) {
        EXPECT_NE(tag.find(line), std::string::npos) << line << tag;
    }

    read.assign(68, 0);
    read[0] = sim::fw::kBfReportRead;
    read[1] = 4;
    ASSERT_EQ(Request(0xFFFCF112, read).Status, STATUS_SUCCESS);
    const std::vector<uint8_t> report = sim::fw::BfReport(4);
    EXPECT_TRUE(kept(adapter_->BfReport, report));
    text.assign(4096, 0);
    EXPECT_EQ(Request(0xFFFCF113, text).Status, STATUS_SUCCESS);
    uint32_t r0 = 0;
    std::memcpy(&r0, report.data(), 4);
    char line[64];
    std::snprintf(line, sizeof line, "Psi21 = 0x%02x, Phi11 = 0x%03x\n", (r0 >> 9) & 0x7F,
                  r0 & 0x1FF);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(text.data())).find(line),
              std::string::npos)
        << line;

    // Both reads went out as the extended query with byte 3 cleared, and
    // each was answered by the beam-forming event itself.
    const auto sent = Extended(slot_->Fw().Commands(), 0xED, 0x1E);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& c : sent) {
        EXPECT_EQ(c.setQuery, 0);
        ASSERT_EQ(c.payload.size(), 68u);
        EXPECT_EQ(c.payload[3], 0);
        EXPECT_EQ(c.answerId, std::optional<uint8_t>(0xED));
    }
    EXPECT_EQ(adapter_->CmdTimedOut.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(, PrivateStatsE2e, ::testing::Values(0x3A42, 0x3A43),
                         [](const auto& info) { return ChipIdName(info.param); });

// An access point that announces MBO (the Wi-Fi Alliance vendor element,
// type 0x16, in its beacons and probe responses): joining it marks the
// adapter, and the private MBO trigger for it sends the WNM notification
// request, which tshark reads; one for another BSSID sends nothing.
class PrivateMboE2e : public PrivateStatsE2e {
  protected:
    void ShapeBss(sim::BssDescription& bss) override {
        const uint8_t mbo[] = {0xDD, 0x07, 0x50, 0x6F, 0x9A, 0x16, 0x03, 0x01, 0x01};
        bss.extraElements.insert(bss.extraElements.end(), std::begin(mbo), std::end(mbo));
    }
};

INSTANTIATE_TEST_SUITE_P(, PrivateMboE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

TEST_P(PrivateMboE2e, TriggerNotifiesTheJoinedApThatAnnouncedMbo) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    EXPECT_EQ(adapter_->MboEnabled, 1);
    std::vector<uint8_t> trigger = {4, 0, 0, 0, 0, 0, 0};
    std::memcpy(trigger.data() + 1, kBssid.data(), 6);
    std::vector<uint8_t> other = trigger;
    other[6] ^= 1;
    EXPECT_EQ(Request(0x0FFFC206, other).Status, STATUS_SUCCESS);
    EXPECT_EQ(Request(0x0FFFC206, trigger).Status, STATUS_SUCCESS);
    AdvanceUntil([] { return false; }, 100);
    const auto lines = WnmNotifications();
    if (!lines.has_value()) GTEST_SKIP() << "tshark is not installed";
    ASSERT_EQ(lines->size(), 1u);
    const auto f = tsharkcheck::Split((*lines)[0]);
    ASSERT_GE(f.size(), 3u);
    char ap[18];
    std::snprintf(ap, sizeof ap, "%02x:%02x:%02x:%02x:%02x:%02x", kBssid[0], kBssid[1], kBssid[2],
                  kBssid[3], kBssid[4], kBssid[5]);
    EXPECT_EQ(f[1], ap);
    EXPECT_TRUE(f.size() < 4 || f[3].empty()) << (*lines)[0];
}

// The unified-command chip: each beam-forming read goes out as the
// beam-forming command 0x33 with one element named by its action (the
// legacy record's bytes placed as that action's element lays them out,
// byte 3 cleared), and the firmware's answer, event 0x33, ends the wait.
class PrivateBfUnifiedE2e : public PrivateStatsE2e {};

INSTANTIATE_TEST_SUITE_P(, PrivateBfUnifiedE2e, ::testing::Values(0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

TEST_P(PrivateBfUnifiedE2e, BeamFormingReadsGoOutAsTheUnifiedCommandAndAreAnswered) {
    slot_->Fw().ClearCommands();
    std::vector<uint8_t> read(68, 0);
    for (size_t i = 0; i < read.size(); ++i) read[i] = static_cast<uint8_t>(0x40 + i);
    read[0] = sim::fw::kBfTagRead;
    ASSERT_EQ(Request(0xFFFCF112, read).Status, STATUS_SUCCESS);
    read[0] = sim::fw::kBfReportRead;
    ASSERT_EQ(Request(0xFFFCF112, read).Status, STATUS_SUCCESS);
    read[0] = 6;  // not a read: nothing goes out
    ASSERT_EQ(Request(0xFFFCF112, read).Status, STATUS_SUCCESS);

    std::vector<sim::fw::CommandRecord> sent;
    for (const auto& c : slot_->Fw().Commands()) {
        if (c.framing == sim::fw::Framing::Unified && c.id == 0x33) sent.push_back(c);
    }
    ASSERT_EQ(sent.size(), 2u);
    struct Want {
        uint16_t tag;
        std::vector<uint8_t> head;  // payload bytes 8 on
        size_t size;
    };
    const Want want[] = {{5, {0x41, 0x42, 0x00}, 4 + 68},
                         {7, {0x41, 0x42, 0x46, 0x47, 0x00}, 4 + 12}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& p = sent[i].payload;
        ASSERT_EQ(p.size(), want[i].size);
        EXPECT_EQ(p[4] | p[5] << 8, want[i].tag);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 8 + want[i].head.size()),
                  want[i].head);
        EXPECT_EQ(sent[i].answerId, std::optional<uint8_t>(0x33));
    }
    EXPECT_EQ(slot_->Fw().LegacyRefused(), 0u);
    EXPECT_EQ(adapter_->CmdTimedOut.load(), 0);
}

}  // namespace
