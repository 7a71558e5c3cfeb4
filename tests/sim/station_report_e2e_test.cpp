// The Kestrel station report over a connected link: a fixed statistics
// record, last-receive words and station-table entry give the report's
// golden text; the display totals grow on every report; a band without
// counters prints zeros and no transmit vector; a short buffer keeps the
// lines that fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/hal/chips/dbg_stbl_varna3x.h"
#include "tests/support/wpa2_station_fixture.h"

namespace {

using namespace simtest::wpa2;

constexpr uint32_t kStblWindow = 0x820D8000;

// Each test connects first, then calls FixState, which looks up the index the link gave the peer
// and overwrites the state the link left, and then calls Report.
class StationReport : public Wpa2StationFixture {
protected:
    void SetUp() override {
        Wpa2StationFixture::SetUp();
        // The totals add up from report to report, so they start at zero here; the golden 900, 100
        // and 5 hold only from there. Just bands 0 and 1 have totals.
        for (uint32_t b = 0; b < 2; ++b) {
            DumpRxOkTotal[b] = 0;
            DumpRxFcsTotal[b] = 0;
            DumpRxDropTotal[b] = 0;
        }
    }
    // A fixed state of the peer's statistics and of port 0's last frame.
    uint32_t FixState(uint32_t band) {
        const auto wlan = slot_->Dev().Radio().WlanIndexOf(kBssid);
        EXPECT_TRUE(wlan.has_value());
        StaStatisticsRecord& r = adapter_->StaStatistics[1];
        // Clears whatever connecting left in the record, so that only the values below reach the
        // text.
        r = StaStatisticsRecord{};
        r.CurrTemperature = 45;
        r.TxTotalCount = 1000;
        r.TxFailCount = 12;
        r.Rate1TxCount = 800;
        r.Rate1FailCount = 10;
        r.TxPerInstant = 3;
        r.RunningBandCounters[0].RxOk = 900;
        // The error rate is taken over good and bad frames together: 100 / (900 + 100) = 10.0%. On
        // the first report the total and instant rates agree, as the totals began at zero.
        r.RunningBandCounters[0].RxFcs = 100;
        r.RunningBandCounters[0].RxFifoDrop = 5;
        for (uint32_t i = 0; i < 16; ++i) r.RunningBandCounters[0].Aggregation[i] = i + 1;
        r.LastRxTriple[0][0] = 90;
        r.LastRxTriple[0][1] = 10;
        // RCPI counts half dB steps from -110 dBm: 120 / 2 - 110 = -50.
        r.BeaconRcpi = 120;
        // Kestrel's vector: HE SU, 40 MHz, power 0xF3; short GI; MCS 9, LDPC, two streams.
        const uint32_t vector[3] = {0x00F38100, 0x04000000, 0x10000089};
        // The power byte 0xF3 is signed and in half dBm: -13 / 2 gives the -6.5 dBm of the text.
        std::memcpy(r.LastTxVectors, vector, sizeof vector);
        // Printed halved and rounded down: 1201 becomes 600.
        r.LinkSpeed = 1201;
        r.RateTableIndex = 7;
        // The low byte prints first: 0x0504 reads "4 -> 5".
        r.TrainDown = 0x0504;
        r.TrainUp = 0x0706;
        r.ForceSeOff = 1;
        r.RaRunningCount = 77;
        r.RaStatus = 0x84;
        // Range i prints as ends[i-1] + 2 to ends[i] + 1, so 127 and 140 give 129~141. The last
        // range starts at 250 + 2 and always ends at 1024, so the final 0 never shows.
        const uint8_t ends[16] = {0, 1, 3, 7, 15, 31, 63, 127, 140, 160, 180, 200, 220, 240, 250, 0};
        // Two bounds share a word, the even one in the low half.
        for (uint32_t k = 0; k < 8; ++k) r.AggRange[k] = ends[2 * k] | ends[2 * k + 1] << 16;
        auto& signal = adapter_->RxPathContext->Signal[0];
        signal.LastRxRateWord = 7 | 1u << 7 | 1u << 12;  // MCS 7, two streams, LDPC
        signal.LastRxRateField = 2 | 1u << 3 | 8u << 11;  // 80 MHz, GI 1, HE SU
        // RCPI 0 prints as -110; 255 would come to a positive level and prints as 0.
        signal.LastRxPowerWord = 0x00FF;                  // chain 0 RCPI 255, chain 1 0
        adapter_->RxPathContext->RxReportGroupWords[1] = 0;
        // Entries lie 0x100 apart, picked by the low seven bits of the index; the band goes in
        // from bit 26.
        slot_->Dev().PokeRegister(kStblWindow + (*wlan & 0x7F) * 0x100, band << 26);
        return *wlan;
    }
    // The buffer is input as well as output: the report reads a WLAN index from byte 1 before
    // writing its text.
    NTSTATUS Report(std::vector<uint8_t>& buffer, uint32_t* written) {
        uint32_t needed = 0;
        return varna3x_show_stat_info(adapter_, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                      written, &needed);
    }
};

TEST_P(StationReport, FixedStateGivesTheGoldenTextAndTotalsGrowPerReport) {
    ConnectAndHandshake();
    // A fatal failure inside the helper ends only the helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
    const uint32_t wlan = FixState(0);
    std::vector<uint8_t> buffer(4096, 0);
    uint32_t written = 0;
    ASSERT_EQ(Report(buffer, &written), STATUS_SUCCESS);
    const std::string golden =
        "----- STA Stat (Group 0x01) -----\n"
        "CurrTemperature      = 45\n"
        "Tx Total cnt         = 1000\n"
        "Tx Fail Cnt          = 12\n"
        "Rate1 Tx Cnt         = 800\n"
        "Rate1 Fail Cnt       = 10, PER = 1.2%, instant PER = 3%\n"
        "----- MIB Info (Group 0x02) -----\n"
        "============== WlanIdx              = " + std::to_string(wlan) + "\n"
        "Band[0]  RX Success           = 900\n"
        "Band[0]  RX with CRC          = 100, PER = 10.0%, instant PER = 10.0%\n"
        "Band[0]  RX drop FIFO full    = 5\n"
        "----- Last Rx Info (Group 0x04) -----\n"
        "Last RX Rate         = NSS2_MCS7, BW80, MGI, HE_SU, LDPC\n"
        "Last RX Data RSSI    = 0 -110\n"
        "Beacon RSSI          = -50\n"
        "----- Last TX Info (Group 0x08) -----\n"
        "Band[0]  Last TX Rate         = NSS2_MCS9, BW40, SGI, HE_SU, LDPC\n"
        "Chip Out TX Power    = -6.5 dBm\n"
        "----- RA Info (Group 0x20) -----\n"
        "LinkSpeed            = 600\n"
        "RateTable            = HE\n"
        "Train Down           = 4 -> 5\n"
        "Train Up             = 6 -> 7\n"
        "Force Tx Stream      = N/A\n"
        "Force SE off         = 1\n"
        "RunningCnt           = 77\n"
        "Status               = RUNNING\n"
        "------ TX AGG (Group 0x40) -----\n"
        "DBDC0:Range:       1     2~ 2     3~ 4     5~ 8     9~16    17~32    33~64    65~128\n"
        "DBDC0        1        2        3        4        5        6        7        8\n"
        "Range: 129~141  142~161  162~181  182~201  202~221  222~241  242~251  252~1024\n"
        "DBDC0        9       10       11       12       13       14       15       16\n";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), written), golden);
    // The terminating zero follows the text and is not counted in written.
    EXPECT_EQ(buffer[written], 0);
    EXPECT_EQ(adapter_->StaStatistics[1].RaStatus, 4);  // bit 7 cleared

    // A second report adds the running totals again.
    buffer.assign(4096, 0);
    // The buffer was zeroed first because byte 1 still held a '-' of the last text, which would be
    // taken as an index.
    ASSERT_EQ(Report(buffer, &written), STATUS_SUCCESS);
    const std::string again(reinterpret_cast<const char*>(buffer.data()), written);
    // 900 + 900: the record keeps its counters after a report.
    EXPECT_NE(again.find("RX Success           = 1800\n"), std::string::npos) << again;

    // A byte 1 names another WLAN index.
    buffer.assign(4096, 0);
    buffer[1] = 5;
    ASSERT_EQ(Report(buffer, &written), STATUS_SUCCESS);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(buffer.data()), written)
                  .find("WlanIdx              = 5\n"),
              std::string::npos);
}

TEST_P(StationReport, BandWithoutCountersAndShortBuffer) {
    ConnectAndHandshake();
    if (HasFatalFailure()) return;
    FixState(2);
    std::vector<uint8_t> buffer(4096, 0);
    uint32_t written = 0;
    ASSERT_EQ(Report(buffer, &written), STATUS_SUCCESS);
    const std::string text(reinterpret_cast<const char*>(buffer.data()), written);
    EXPECT_NE(text.find("Band[2]  RX Success           = 0\n"), std::string::npos) << text;
    // With no frames at all the rate prints as 0.0%.
    EXPECT_NE(text.find("Band[2]  RX with CRC          = 0, PER = 0.0%, instant PER = 0.0%\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Last TX Rate"), std::string::npos);

    // Room for the first two lines and part of the third: the two stay.
    const std::string first = "----- STA Stat (Group 0x01) -----\nCurrTemperature      = 45\n";
    // The 0xEE fill shows that the zero checked after the kept lines was written by the report.
    std::vector<uint8_t> small(first.size() + 5, 0xEE);
    // A marker value, to show that a failed report leaves written untouched.
    written = 0xABCD;
    EXPECT_EQ(Report(small, &written), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 0xABCDu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), first.size()), first);
    EXPECT_EQ(small[first.size()], 0);
}

// FixState fills record 1, which is the peer's on this chip.
INSTANTIATE_TEST_SUITE_P(, StationReport, ::testing::Values(0x3A45));

}  // namespace
