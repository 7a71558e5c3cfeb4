// The texts the private requests answer with, against golden texts for a
// fixed state: the station status report (first generation), the auto-rate
// table, the Wi-Fi Direct status and the beam-forming report and profile
// tag. Tools parse these line by line, so every width and the documented
// slips ("Stauts", "Assoic", the second power line's fixed '+') are kept.
// Short buffers keep the lines that fit and say so.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "driver/Common/dbg_txrate.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_bf.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_text.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Sets adapter, port and peer state by hand, or feeds beam-forming events, then runs the text
// handlers and compares their answers with literal texts. PrivateText::Call is the common way to a
// handler and packs status, text and lengths into an Answer. WfdText adds a set of ports and peers
// on top. The tests own these objects and lend raw pointers to the adapter, so they have to be
// unhooked before the base fixture is torn down.
constexpr NTSTATUS kTextTooSmall = static_cast<NTSTATUS>(0xC0000023);

struct Answer {
    NTSTATUS status;
    std::string text;  // up to the first NUL
    // Call zeroes both before the handler runs, so 0 can also mean that the handler did not set
    // them.
    uint32_t written, needed;
};

class PrivateText : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        adapter_->PciDeviceId = 0x3A42;
        // FixedStationState writes through this pointer without a check of its own, so a null one
        // has to stop the test here.
        ASSERT_NE(adapter_->RxPathContext, nullptr);
        // Kept so that TearDown can put back the context the base fixture left, after a test has
        // hung in its own.
        p2pKept_ = adapter_->P2pContext;
    }
    void TearDown() override {
        adapter_->P2pContext = p2pKept_;
        // Slot 0 is left alone because its port comes from CreatePort0. The others may point to
        // ports owned by the test's unique_ptrs, and the base teardown must not meet them.
        for (uint32_t i = 1; i < MAX_PORT_NUM; ++i) adapter_->Ports[i] = nullptr;
        AdapterFixture::TearDown();
    }
    Answer Call(PrivateOidHandler handler, uint32_t room) {
        // The fill is not NUL, so the end of the text has to come from the handler. If it wrote no
        // NUL, find would return npos and the whole buffer would become the text and fail the
        // comparison.
        std::string buffer(room, '\x7f');
        Answer a{};
        a.status = handler(adapter_, nullptr, reinterpret_cast<uint8_t*>(buffer.data()), room,
                           &a.written, &a.needed);
        a.text = buffer.substr(0, buffer.find('\0'));
        return a;
    }
    P2pContext* p2pKept_ = nullptr;
};

// A connected station's state as the firmware's answers and the receive
// path left it.
void FixedStationState(AdapterContext* adapter) {
    // A reference into the adapter, so the writes below take effect at once and can be changed
    // again between two calls.
    StaStatisticsRecord& r = adapter->StaStatistics[STA_STATS_GEN_VARNA2X];
    r.CurrTemperature = 41;
    r.TxTotalCount = 1200;
    r.TxFailCount = 17;
    r.Rate1TxCount = 800;
    // Printed as a share of Rate1TxCount: 9 of 800 is 1.125, shown as 1.1%.
    r.Rate1FailCount = 9;
    r.TxPerInstant = 3;
    r.RunningBandCounters[0].RxOk = 5000;
    r.RunningBandCounters[0].RxFcs = 25;
    r.RunningBandCounters[0].RxFifoDrop = 2;
    // Stored in tenths of a percent, so 49 prints as 4.9% and 105 as 10.5%. The transmit value
    // TxPerInstant above is in whole percent.
    r.RxPer[0] = 49;
    r.RxPerInstant[0] = 105;
    r.KeptTail[0] = 120;  // -50 dBm
    r.KeptTail[1] = 221;  // out of range: 0
    // Signal bytes convert as value / 2 - 110: 120 gives -50, and 220 is the highest in range and
    // gives exactly 0. The 221 above it is out of range and also prints as 0.
    r.BeaconRcpi = 220;
    // Bits 16 to 23 of the first word hold the power in half dBm. Read as signed, 0xF3 is -13 and
    // prints -6.5. The second power line has a fixed plus sign and shows the same byte unsigned,
    // 243 / 2 = 121.5.
    const uint32_t vector[3] = {0x00F34240, 0x04000000, 0x288};  // power 0xF3: -6.5 dBm
    std::memcpy(r.LastTxVectors, vector, sizeof vector);
    // Reported at half its value, 65.
    r.LinkSpeed = 130;
    r.RateTableFlag = 0;
    r.RateTableIndex = 2;
    r.RateTrainMark = 0;
    // The low byte is the rate trained from and the high byte the one trained to: 0x0507 prints as
    // 7 -> 5 and 0x0805 as 5 -> 8.
    r.TrainDown = 0x0507;
    r.TrainUp = 0x0805;
    r.ForceTxStream = 0;
    r.ForceSeOff = 1;
    r.RaRunningCount = 42;
    // Bit 7 is there to be masked off: what remains is 4, which prints as RUNNING, and the golden
    // test checks that the masked value is stored back.
    r.RaStatus = 0x84;
    r.KeptRateBytes[0] = 3;
    r.KeptRateBytes[1] = 0x1C;
    r.KeptRateBytes[2] = 2;
    // Auto-rate table: VHT 2SS MCS9, VHT 2SS MCS8 STBC (in use), VHT MCS7,
    // HT MCS5 (last at 80 MHz), HT MCS3, OFDM 6M, CCK 11M, CCK 1M.
    const uint16_t words[8] = {0x509, 0x2508, 0x107, 0x85, 0x83, 0x4B, 0x3, 0x0};
    std::memcpy(r.KeptBlock70, words, sizeof words);
    // The first byte, 1, puts the arrow on rate index 1. The fourth, 3, is the last entry at 80
    // MHz, so index 4 already prints BW40.
    const uint8_t adapt[5] = {1, 0, 2, 3, 0x04};
    std::memcpy(r.KeptBytes80, adapt, sizeof adapt);
    r.KeptRaByte = 0x02;  // non-HE LDPC
    // Low byte first these are 0x00, 0x01, 0x03, 0x07 and so on; each plus one is the upper end of
    // a transmit range, giving 1, 2, 4, 8. The last transmit range ends at a printed 256 whatever
    // its byte says.
    r.AggRange[0] = 0x07030100;
    r.AggRange[1] = 0x7F3F1F0F;
    r.AggDirection = 1;
    // Entries 0 to 7 are the transmit counters and 8 to 15 the receive counters. All sixteen steps
    // use values that make a swapped column or row visible.
    for (uint32_t i = 0; i < 8; ++i) {
        r.RunningBandCounters[0].Aggregation[i] = 10 * (i + 1);
        r.RunningBandCounters[0].Aggregation[8 + i] = i + 1;
    }
    RxPathContext::PortSignal& s = adapter->RxPathContext->Signal[0];
    s.LastRxRateWord = 0x02009887;  // HT MCS7, 2 streams, LDPC, 40 MHz, short GI
    // The low byte 0x64 is 100, hence 100 / 2 - 110 = -60. The high byte 0xE6 is 230, beyond 220,
    // and prints 0.
    s.LastRxPowerWord = 0xE664;     // 100 (-60 dBm) and 230 (0)
    adapter->RxPathContext->RxReportGroupWords[1] = 0;
}

// The values come from FixedStationState, so a change there needs the matching line changed here.
// The comparison is exact, column padding included.
constexpr char kStationReport[] =
    "----- STA Stat (Group 0x01) -----\n"
    "CurrTemperature      = 41\n"
    "Tx Total cnt         = 1200\n"
    "Tx Fail Cnt          = 17\n"
    "Rate1 Tx Cnt         = 800\n"
    "Rate1 Fail Cnt       = 9, PER = 1.1%, instant PER = 3%\n"
    "----- MIB Info (Group 0x02) -----\n"
    "RX Success           = 5000\n"
    "RX with CRC          = 25, PER = 4.9%, instant PER = 10.5%\n"
    "RX drop FIFO full    = 2\n"
    "----- Last Rx Info (Group 0x04) -----\n"
    "Last RX Rate         = MCS7,BW40, SGI, MM, LDPC\n"
    "Last RX Data RSSI    = -60 0\n"
    "Tx Response RSSI     = -50 0\n"
    "Beacon RSSI          = 0\n"
    "----- Last TX Info (Group 0x08) -----\n"
    "Last TX Rate         = NSS3_MCS8, BW80, SGI, VHT, STBC, LDPC\n"
    "Chip Out TX Power    = -6.5 dBm\n"
    "Chip Out TX Power    = +121.5 dBm\n"
    "----- RA Info (Group 0x20) -----\n"
    "LinkSpeed            = 65\n"
    "RateTable            = N\n"
    "Train Down           = 7 -> 5\n"
    "Train Up             = 5 -> 8\n"
    "Force Tx Stream      = N/A\n"
    "Force SE off         = 1\n"
    "RunningCnt           = 42\n"
    "Status               = RUNNING\n"
    "MaxAF                = 3\n"
    "SpeIdx               = 0x1c\n"
    "CBRN                 = 2\n"
    "Rate index - 0        NSS2_MCS9, BW80, SGI, VHT, LDPC\n"
    "Rate index - 1    --> NSS2_MCS8, BW80, SGI, VHT, STBC, LDPC\n"
    "Rate index - 2        NSS1_MCS7, BW80, SGI, VHT, LDPC\n"
    "Rate index - 3        MCS5, BW80, SGI, MM, LDPC\n"
    "Rate index - 4        MCS3, BW40, SGI, MM, LDPC\n"
    "Rate index - 5        6M, BW20, OFDM, BCC\n"
    "Rate index - 6        11M, BW20, LP, CCK, BCC\n"
    "Rate index - 7        1M, BW20, LP, CCK, BCC\n"
    "------ TRX AGG (Group 0x40) -----\n"
    " TX  :       1    2~ 2    3~ 4    5~ 8    9~16   17~32   33~64   65~256\n"
    "DBDC0:      10      20      30      40      50      60      70      80\n"
    " RX  :     128  129~ 1    2~ 2    3~ 4    5~ 8    9~16   17~32   33~256\n"
    "DBDC0:       1       2       3       4       5       6       7       8\n";

TEST_F(PrivateText, StationReportEqualsTheGoldenText) {
    FixedStationState(adapter_);
    const Answer a = Call(FuncShowStaStat, 4096);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.text, kStationReport);
    // The length reported leaves out the closing NUL.
    EXPECT_EQ(a.written, std::strlen(kStationReport));
    EXPECT_EQ(a.needed, a.written);
    // The state byte is masked in place.
    EXPECT_EQ(adapter_->StaStatistics[0].RaStatus, 4);

    // A 64-byte buffer holds the first two lines; the request fails and
    // reports no length.
    const Answer short64 = Call(FuncShowStaStat, 64);
    EXPECT_EQ(short64.status, STATUS_BUFFER_TOO_SMALL);
    // The first two lines take 34 + 26 = 60 bytes. The third needs 28 more and would end at 88, so
    // it is left out whole and not cut.
    EXPECT_EQ(short64.text, std::string(kStationReport, 60));
    EXPECT_EQ(short64.written, 0u);
}

// The receive-rate line's variants and the missing transmit vector.
TEST_F(PrivateText, StationReportRateLines) {
    struct Case {
        // The first goes into the rate word and the second into the group word, where the group
        // number starts at bit 22.
        uint32_t word0, word3;
        const char* line;
    };
    // The first two rows share a rate word with stream field 1. Group 5 is multi-user and prints
    // NSS1 with the group, while group 63 counts as single user, so the field is counted from zero
    // and prints NSS2.
    const Case cases[] = {
        // A multi-user frame prints the stream field as it is and its group.
        {0x04009880, 5u << 22, "Last RX Rate         = NSS1_MCS0, BW40, SGI, VHT, LDPC, MU (5)\n"},
        {0x04009880, 63u << 22, "Last RX Rate         = NSS2_MCS0, BW40, SGI, VHT, LDPC\n"},
        {0x00400002, 0, "Last RX Rate         = 5.5M,BW20, LP, STBC, CCK, BCC\n"},
        {0x0100000B, 0, "Last RX Rate         = 6M,BW20, OFDM, BCC\n"},
    };
    FixedStationState(adapter_);
    // Only these two words change per round; the rest of the state stays as set up, so a lookup of
    // one line is enough.
    for (const Case& c : cases) {
        adapter_->RxPathContext->Signal[0].LastRxRateWord = c.word0;
        adapter_->RxPathContext->RxReportGroupWords[1] = c.word3;
        const Answer a = Call(FuncShowStaStat, 4096);
        EXPECT_NE(a.text.find(c.line), std::string::npos) << c.line << a.text;
    }
    // Twelve bytes of ones fill all three vector words, which is read as no vector at all: the
    // rate and the power each become N/A, and just one power line is printed.
    std::memset(adapter_->StaStatistics[0].LastTxVectors, 0xFF, 12);
    // This mark, and not the stored TrainDown and TrainUp, decides that both train lines read N/A.
    adapter_->StaStatistics[0].RateTrainMark = 0xFF;
    const Answer a = Call(FuncShowStaStat, 4096);
    EXPECT_NE(a.text.find("Last TX Rate         = N/A\nChip Out TX Power    = N/A\n"),
              std::string::npos);
    EXPECT_NE(a.text.find("Train Down           = N/A\nTrain Up             = N/A\n"),
              std::string::npos);
}

TEST_F(PrivateText, AutoRateEntryInUseAlone) {
    TxRateAdaptState s;
    // The word is mode 2 above a six-bit rate, 2 << 6 | 3. Index 4 lies past
    // LastFullBandwidthIndex 3, so bandwidth 2 drops one step and prints as BW40.
    s.RateWords[4] = 0x83;  // HT MCS3, after the last 80 MHz entry
    s.InUse = 4;
    s.Bandwidth = 2;
    s.LastFullBandwidthIndex = 3;
    std::string buffer(256, '\0');
    TextReply out{buffer.data(), 256, 0};
    EXPECT_EQ(print_driver_tx_rate_info(adapter_, false, s, &out), STATUS_SUCCESS);
    EXPECT_EQ(buffer.substr(0, out.Used), "Auto TX Rate         = MCS3, BW40, LGI, MM, BCC\n");
    // The table has entries 0 to 7, so 8 names none. That counts as success with nothing written.
    s.InUse = 8;
    // A fresh reply is needed because Used keeps the length of the first text.
    TextReply none{buffer.data(), 256, 0};
    EXPECT_EQ(print_driver_tx_rate_info(adapter_, false, s, &none), STATUS_SUCCESS);
    EXPECT_EQ(none.Used, 0u);
}

// ---------------------------------------------------------------- Wi-Fi Direct

class WfdText : public PrivateText {
  protected:
    void SetUp() override {
        PrivateText::SetUp();
        station_ = CreatePort0();
        station_->PortFlags.store(PORT_FLAG_CONNECTED);
        // A radar channel with the station connected, the case in which the owner's bandwidth line
        // does not show the owner's own value.
        station_->Channel = 100;
        device_ = std::make_unique<PortContext>();
        device_->PortType = PORT_TYPE_P2P_DEVICE;
        device_->WfdListenChannel = 6;
        // Differs from the owner's 2, so the bandwidth line shows whether the owner's own value
        // was used.
        device_->OperatingBw = 1;
        owner_ = std::make_unique<PortContext>();
        owner_->PortType = PORT_TYPE_P2P_GO;
        owner_->InUse = 1;
        owner_->PortNumber = 2;
        owner_->GoStarted.store(1);
        owner_->Channel = 36;
        owner_->OperatingBw = 2;
        // The newline inside the name must come out as \x0a, since a raw one would split the line
        // for a tool that reads line by line. Nine bytes are copied without the NUL; GoSsidLength
        // marks the end.
        const char ssid[] = "DIRECT-\nq";
        std::memcpy(owner_->GoSsid, ssid, 9);
        owner_->GoSsidLength = 9;
        const uint8_t addrs[3][6] = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
                                     {0x02, 0x99, 0x99, 0x99, 0x99, 0x99},
                                     {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}};
        // Only state 2 is listed. The middle peer is skipped, so the text numbers the clients 1
        // and 2 but shows the indexes 3 and 5.
        const uint32_t states[3] = {2, 1, 2};
        for (uint32_t i = 0; i < 3; ++i) {
            peers_[i].AssocState = states[i];
            peers_[i].TxWlanIndex = static_cast<uint8_t>(3 + i);
            std::memcpy(peers_[i].Addr, addrs[i], 6);
            // Chains the array in order and ends with null, as the list walk from MacTabHead
            // needs.
            peers_[i].Next = i < 2 ? &peers_[i + 1] : nullptr;
        }
        owner_->MacTabHead = &peers_[0];
        p2p_ = std::make_unique<P2pContext>();
        p2p_->DevicePort = device_.get();
        p2p_->StationPort = station_;
        // From here on the adapter holds raw pointers while the unique_ptrs keep ownership.
        // PrivateText::TearDown takes them out again, before the members are destroyed.
        adapter_->P2pContext = p2p_.get();
        adapter_->Ports[1] = device_.get();
        adapter_->Ports[2] = owner_.get();
    }
    // Kept out of SetUp so that a test without this call gets a text with no client block.
    void AddClient() {
        client_ = std::make_unique<PortContext>();
        client_->PortType = PORT_TYPE_P2P_CLIENT;
        client_->InUse = 1;
        client_->Channel = 11;
        client_->CurrSsidLen = 40;  // beyond its field: 32 bytes at most are read
        std::memset(client_->CurrSsid, 'G', sizeof client_->CurrSsid);
        adapter_->Ports[3] = client_.get();
    }
    PortContext* station_ = nullptr;
    std::unique_ptr<PortContext> device_, owner_, client_;
    std::unique_ptr<P2pContext> p2p_;
    // The owner's list points into this array, so it has to live as long as the owner port is
    // hooked in.
    MacTableEntry peers_[3];
};

TEST_F(WfdText, RunningOwnerWithTwoClientsEqualsTheGoldenText) {
    AddClient();
    // Address bytes are printed in hex without a leading zero, so 0x02 reads 2 and 0x0A reads A.
    // The client name stops after 32 letters although its length field says 40.
    const std::string expected =
        "\n------ WFD Info -------\nListen Channel :6\n"
        "\n----- GO Details------ \nGO Stauts\t:1\nPort Type \t:4[WFD_GO]\nGroupOpChannel \t:36\n"
        "GO SSID \t:DIRECT-\\x0aq\nGO BandWidth\t:1[40 MHz]\n\n"
        "Connected STA/GC # 1\nAssoic ID \t:3\nMAC Addr\t:2:11:22:33:44:55\n"
        "Connected STA/GC # 2\nAssoic ID \t:5\nMAC Addr\t:A:B:C:D:E:F\n"
        "\n----- GC Details------ \nPort Type \t:5[WFD_CLIENT]\nGO Channel \t:11\nGO SSID\t\t:" +
        std::string(32, 'G') + "\n";
    const Answer a = Call(FuncGetWfdInfo, 2048);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.text, expected);
    EXPECT_EQ(a.written, expected.size());

    // A station outside the radar channels: the owner's own bandwidth.
    station_->Channel = 6;
    EXPECT_NE(Call(FuncGetWfdInfo, 2048).text.find("GO BandWidth\t:2[80 MHz]\n"),
              std::string::npos);
}

TEST_F(WfdText, ShortBufferStartsWithTheNotice) {
    constexpr char kNotice[] = "\n STATUS_BUFFER_TOO_SMALL.. Increase the BufferSize \n";
    const Answer a = Call(FuncGetWfdInfo, 120);
    EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL);
    // Only the start is compared, because the handler may leave other text behind the notice.
    // Unlike the station report, this failure does report a length, that of the notice.
    EXPECT_EQ(a.text.substr(0, std::strlen(kNotice)), kNotice);
    EXPECT_EQ(a.written, std::strlen(kNotice));

    // Without group ports only the listen block; without a device port nothing.
    adapter_->Ports[2] = nullptr;
    EXPECT_EQ(Call(FuncGetWfdInfo, 512).text, "\n------ WFD Info -------\nListen Channel :6\n");
    // The adapter points to this same context, so the change is seen at once. The port slots are
    // still filled in part, yet the missing device port alone empties the answer.
    p2p_->DevicePort = nullptr;
    const Answer none = Call(FuncGetWfdInfo, 512);
    EXPECT_EQ(none.status, STATUS_SUCCESS);
    EXPECT_EQ(none.text, "");
}

TEST(SsidEscape, NeverPastItsFieldAndPrintable) {
    const uint8_t ssid[4] = {'a', '\\', 0x00, 0xFF};
    char out[64];
    // The claimed length 200 is cut to the field size 4. The four bytes become 1 + 2 + 4 + 4 = 11
    // characters.
    EscapeSsid(ssid, 200, 4, out, sizeof out);
    EXPECT_STREQ(out, "a\\\\\\x00\\xff");
    // Room for four holds the letter, the doubled backslash and the NUL. The next escape needs
    // four characters and is dropped whole, not cut in the middle.
    EscapeSsid(ssid, 200, 4, out, 4);  // cut to the room
    EXPECT_STREQ(out, "a\\\\");
}

// ---------------------------------------------------------------- beam forming

std::vector<uint8_t> BfEvent(uint8_t kind, std::vector<uint8_t> record) {
    // Sized once and filled in place: an insert after a short start is
    // misread by GCC's optimised bounds check.
    std::vector<uint8_t> e(12 + 4 + record.size(), 0);
    // The length covers the whole event: 12 bytes of header, 4 that start with the kind, and the
    // record from offset 16. memcpy stores it in host order, so the layout assumes a little-endian
    // machine.
    const uint16_t length = static_cast<uint16_t>(e.size());
    std::memcpy(e.data(), &length, 2);
    e[4] = 0xED;
    e[12] = kind;
    std::copy(record.begin(), record.end(), e.begin() + 16);
    return e;
}

TEST_F(PrivateText, BeamFormingTextsFromTheKeptAnswers) {
    // Asked before any event has arrived, the report is still a success, with all values zero.
    const Answer zero = Call(FuncGetBfReportText, 1024);
    EXPECT_EQ(zero.status, STATUS_SUCCESS);
    EXPECT_NE(zero.text.find("Psi21 = 0x00, Phi11 = 0x000\n"), std::string::npos);

    std::vector<uint8_t> report(BF_REPORT_LENGTH, 0);
    // Phi takes the low 9 bits and Psi the bits above, so 0xFE01 splits into 0x001 and 0x7f. The
    // SNRs are 10 bits each: 0x2AA, 0x155 and 0 fill 30 bits of the first word. The fourth
    // straddles the words, with its low two bits from the top of s and the rest from s2: 3 << 2 |
    // 3 = 0xF.
    const uint32_t r0 = 0xFE01, s = 0xC0000000u | (0x155u << 10) | 0x2AA, s2 = 0x3;
    std::memcpy(report.data(), &r0, 4);
    std::memcpy(report.data() + 112, &s, 4);
    std::memcpy(report.data() + 116, &s2, 4);
    ProcessBfEvent(adapter_, BfEvent(BF_EVENT_REPORT, report));
    const Answer a = Call(FuncGetBfReportText, 1024);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.written, 0u);  // the text is in the buffer, no length is reported
    EXPECT_EQ(a.text,
              "=========== Low Seg Angles ===========\n"
              "Psi21 = 0x7f, Phi11 = 0x001\n"
              "Psi31 = 0x00, Phi21 = 0x000\n"
              "Psi41 = 0x00, Phi31 = 0x000\n"
              "Psi32 = 0x00, Phi22 = 0x000\n"
              "Psi42 = 0x00, Phi32 = 0x000\n"
              "Psi43 = 0x00, Phi33 = 0x000\n"
              "============ Low Seg SNRs ============\n"
              "SNR00 = 0x2aa, SNR01 = 0x155\n"
              "SNR02 = 0x000, SNR03 = 0x00f\n");
    // The heading has 39 bytes with its newline, so it and the NUL fill the 40 exactly.
    const Answer tiny = Call(FuncGetBfReportText, 40);
    EXPECT_EQ(tiny.status, kTextTooSmall);
    EXPECT_EQ(tiny.text, "=========== Low Seg Angles ===========\n");

    std::vector<uint8_t> tag(BF_PROFILE_TAG_LENGTH, 0);
    // Profile 5, explicit, BW80, MU, Nrow 3, Ncol 1, invalid, RMSD 2.
    const uint32_t a0 = 5 | 1u << 10 | 2u << 11 | 1u << 15 | 3u << 16 | 1u << 19 | 1u << 28 | 2u << 29;
    // The SNR bytes are read low byte first, 0x11 to 0x44. In b0, 0x123 is the antenna setting 291
    // and 7 the SE index. In b2 the fields are 0x81 = 129 for Ru, then Nrow 2, Ncol 1 and
    // bandwidth 3, together 0x81470000.
    const uint32_t a4 = 0x44332211, b0 = 7u << 24 | 0x123, b2 = 0x81u << 24 | 2u << 21 | 1u << 18 | 3u << 16;
    std::memcpy(tag.data(), &a0, 4);
    std::memcpy(tag.data() + 16, &a4, 4);
    // The second tag begins after the seven words of the first, at byte 28, so b2, its third word,
    // goes to 36.
    std::memcpy(tag.data() + 28, &b0, 4);
    std::memcpy(tag.data() + 36, &b2, 4);
    // The 0xAB and 0xCD fills would show up in the row data if the old record survived or the
    // short one were taken in part.
    ProcessBfEvent(adapter_, BfEvent(BF_EVENT_PROFILE_TAG, std::vector<uint8_t>(56, 0xAB)));
    ProcessBfEvent(adapter_, BfEvent(BF_EVENT_PROFILE_TAG, tag));  // the second replaces the first
    ProcessBfEvent(adapter_, BfEvent(BF_EVENT_PROFILE_TAG, std::vector<uint8_t>(20, 0xCD)));  // short
    const Answer t = Call(FuncGetBfTagText, 4096);
    EXPECT_EQ(t.status, STATUS_SUCCESS);
    const std::string rule = "===============================================================\n";
    EXPECT_EQ(t.text,
              "========================== (R)Tag1 info ==========================\n"
              " Row data0 : 500b9405, Row data1 : 0, Row data2 : 0, Row data3 : 0\n"
              " Row data4 : 44332211, Row data5 : 0, Row data6 : 0\n"
              "ProfileID = 5 Invalid status = 1\n"
              "0:iBF / 1:eBF = 1\n"
              "DBW(0/1/2/3 BW20/40/80/160NC) = 2\n"
              "0:SU / 1:MU = 1\n"
              "Nrow = 3, Ncol = 1, Ng = 0, LM = 0\n"
              "  ucCodeBook  = 0\n"
              "  ucRMSD = 2\n"
              "Mem1(0, 0), Mem2(0, 0), Mem3(0, 0), Mem4(0, 0)\n"
              "  ucRuStartIdx = 0x0 ucRuEndIdx = 0x0\n"
              "SNR STS0=0x11, SNR STS1=0x22, SNR STS2=0x33, SNR STS3=0x44\n"
              "SNR STS4=0x0, SNR STS5=0x0, SNR STS6=0x0, SNR STS7=0x0\n" +
                  rule +
                  "========================== (R)Tag2 info ==========================\n"
                  " Row data0 : 7000123, Row data1 : 0, Row data2 : 81470000\n"
                  " Raw data3 : 0, Raw data4 : 0, Raw data5 : 0, Raw data6 : 0\n"
                  "Smart Ant Cfg = 291\n"
                  "SE index = 7\n"
                  "iBF lifetime limit(unit:4ms) = 0x0\n"
                  "iBF desired DBW = 3\n  0/1/2/3 : BW20/40/80/160NC\n"
                  "iBF desired Ncol = 1\n  0/1/2 : Ncol = 1 ~ 3\n"
                  "iBF desired Nrow = 2\n  0/1/2/3 : Nrow = 1 ~ 4\n"
                  "iBf Ru = 129\n" +
                  rule);
}

}  // namespace
