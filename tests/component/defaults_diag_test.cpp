// Default user configuration, trace decoders and diagnostic file routines.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/Common/common_defaults.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "os/kernel/files.h"
#include "os/kernel/trace.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Runs the driver's start-up defaults and its trace and file helpers, and compares results with
// fixed values. The configuration tests set inputs on the fixture's adapter or port 0, call one
// init routine and read back the fields it wrote, so inputs must be in place before the call. The
// decoder and dump tests need no adapter, since they check returned or traced text. The file tests
// work in a per-test sandbox and also check which outputs survive a failure.
class Defaults : public AdapterFixture {};

TEST_F(Defaults, PhyTypeListDependsOnTheTwoPointFourOnlyByte) {
    KVDXInitPhyType(adapter_);
    // Taken once and read again after the second init, so the test relies on the list being
    // rewritten in place.
    const uint32_t* list = adapter_->SupportedPhyTypeList;
    EXPECT_EQ(list[0], 3u);
    EXPECT_EQ(list[2], 5u);
    EXPECT_EQ(list[3], 4u);
    EXPECT_EQ(list[4], 6u);
    EXPECT_EQ(adapter_->DefaultPhyIndex, 2u);
    const PhyAttributeEntry& ofdm = adapter_->PhyAttributes[1];
    EXPECT_EQ(ofdm.BandByte, 36);
    EXPECT_EQ(ofdm.BasicRates.Count, 3u);
    EXPECT_EQ(adapter_->PhyAttributes[2].BandByte, 1);

    gZqCmdNicCapOnly24G = [](AdapterContext*) -> uint8_t { return 1; };
    KVDXInitPhyType(adapter_);
    // The hook is global and would otherwise still be set in later tests.
    gZqCmdNicCapOnly24G = nullptr;
    EXPECT_EQ(list[0], 2u);
    // Type 6 moves from index 4 to index 3, and the default index drops from 2 to 1 with it.
    EXPECT_EQ(list[3], 6u);
    EXPECT_EQ(adapter_->DefaultPhyIndex, 1u);
    const PhyAttributeEntry& erp = adapter_->PhyAttributes[1];
    const uint8_t rates[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
    EXPECT_EQ(erp.SupportedRates.Count, 12u);
    EXPECT_EQ(std::memcmp(erp.TxRateSet, rates, 12), 0);
    // The memcmp stops at 12 bytes, so this shows that no thirteenth rate follows.
    EXPECT_EQ(erp.TxRateSet[12], 0);
    EXPECT_EQ(erp.BasicRates.Count, 7u);
    EXPECT_EQ(erp.BandByte, 0);
}

TEST_F(Defaults, UserCfgInitOverridesChannelModeAndNeedsPortZero) {
    adapter_->PreCalDone = 1;
    adapter_->Defaults.ChannelMode = 2;
    UserCfgInit(adapter_);  // no port 0: only the pre-calibration mark is cleared
    EXPECT_EQ(adapter_->PreCalDone, 0);
    EXPECT_EQ(adapter_->Defaults.ChannelMode, 2);

    PortContext* port = CreatePort0();
    // The high byte 0xAB must survive, while the low byte 0xFF comes out as 0x22.
    adapter_->HtCapInfo = 0xABFF;
    adapter_->Registry.AMPDUTx = 1;
    UserCfgInit(adapter_);
    EXPECT_EQ(adapter_->Defaults.ChannelMode, 1);
    EXPECT_EQ(adapter_->HtCapInfo, 0xAB22);
    EXPECT_EQ(adapter_->StaRecAmpduTx, 1);
    EXPECT_EQ(port->ObssScan.ChannelTransitionDelaySeconds, 4500u);
    EXPECT_EQ(port->ObssScan.ScanActivityThreshold, 25);
}

TEST_F(Defaults, DefaultCiphersFollowTheAuthenticationAlgorithm) {
    PortContext* port = CreatePort0();
    struct Case {
        uint32_t algorithm;
        uint8_t bssType;
        uint32_t unicast;
        uint32_t count;
        uint32_t single;
    };
    // A count of 1 also puts the unicast cipher in MulticastCipher; larger counts leave it 0.
    // Algorithm 7 appears twice because BssType alone changes its count from 1 to 4.
    const Case cases[] = {
        {1, 0, 0x101, 4, 0}, {2, 0, 0x101, 3, 0},  {7, 0, 4, 1, 4},
        {7, 1, 4, 4, 0},     {0x80000001, 0, 4, 1, 4}, {8, 0, 9, 1, 9},
    };
    for (const Case& c : cases) {
        adapter_->BssType = c.bssType;
        // Clears the previous row's result: the 4 left by the first algorithm 7 row could
        // otherwise show up in the next row, which expects 0.
        port->Cipher = PortCipherConfig{};
        port->Cipher.AuthAlgorithm = c.algorithm;
        KVDXSetDefaultCipher(adapter_, port);
        EXPECT_EQ(port->Cipher.UnicastCipher, c.unicast) << c.algorithm;
        EXPECT_EQ(port->Cipher.MulticastCipherCount, c.count) << c.algorithm;
        EXPECT_EQ(port->Cipher.MulticastCipher, c.single) << c.algorithm;
    }
    port->Cipher.AuthAlgorithm = 5;  // unsupported: ciphers kept, none counted
    // The last row left a count of 1, so the 0 expected below shows that the count is reset even
    // when the ciphers are kept.
    port->Cipher.UnicastCipher = 2;
    KVDXSetDefaultCipher(adapter_, port);
    EXPECT_EQ(port->Cipher.UnicastCipher, 2u);
    EXPECT_EQ(port->Cipher.MulticastCipherCount, 0u);
}

TEST(Decoders, NamesAndFallbacks) {
    EXPECT_STREQ(DecodeCipherName(4), "CIPHER_AES");
    EXPECT_STREQ(DecodeCipherName(5), "***UNKNOWN Alogorithm***");
    EXPECT_STREQ(DecodePhyMode(13), "PHY_11He");
    // This decoder falls back to an empty string, not to a visible placeholder like the others.
    EXPECT_STREQ(DecodePhyMode(14), "");
    EXPECT_STREQ(decodeAuthAlgorithm(9), "WDI_AUTH_ALGO_WPA3_SAE");
    EXPECT_STREQ(decodeAuthAlgorithm(5), "***UNKNOWN Alogorithm***");
    EXPECT_STREQ(decodeCipherAlgorithm(0xFFFFFFFF), "DOT11_CIPHER_ALGO_IHV_END");
    EXPECT_STREQ(decodeCipherAlgorithm(3), "***UNKNOWN Cipher***");
    EXPECT_STREQ(DecodeWdiP2pActionFrameType(7), "WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE");
    EXPECT_STREQ(DecodeWdiP2pActionFrameType(0), "<** UNKNOWN ACTION Frame **>");
    EXPECT_STREQ(DecodeP2pFrameType(9), "P2P_ACTION_SEND_COMPLETE");
    EXPECT_STREQ(DecodeP2pFrameType(10), "<** UNKNOWN Frame**>");
    EXPECT_STREQ(DecodeIeName(nullptr, 221), "IE_VENDOR_SPECIFIC");
    EXPECT_STREQ(DecodeIeName(nullptr, 0x100DD), "IE_VENDOR_SPECIFIC");  // low 16 bits only
    // The low byte is 221 here too, but the low 16 bits are 477, so matching on one byte would
    // wrongly find the vendor element.
    EXPECT_STREQ(DecodeIeName(nullptr, 0x1DD), "<** UNKNOWN IE **>");
}

TEST(HexDump, RowLayout) {
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
    // A percent sign is printable, yet the text column shows it as a dot, just like the
    // unprintable 0x7F.
    bytes[1] = '%';
    bytes[2] = 0x7F;
    std::string full = FormatHexDumpRow(std::span<const uint8_t>(bytes, 16), true);
    EXPECT_EQ(full, "41 25 7f 44 45 46 47 48 : 49 4a 4b 4c 4d 4e 4f 50  A..DEFGHIJKLMNOP");
    // 16 bytes at 3 characters, 2 for the colon, 1 space and 16 text characters make 67.
    EXPECT_EQ(full.size(), 67u);
    std::string tail = FormatHexDumpRow(std::span<const uint8_t>(bytes + 16, 4), true);
    // Twelve absent bytes are padded with 3 spaces each. The colon comes only after an eighth byte
    // and gets no padding, so this text starts at offset 49 instead of 51.
    EXPECT_EQ(tail, "51 52 53 54 " + std::string(36, ' ') + " QRST");
    EXPECT_EQ(FormatHexDumpRow(std::span<const uint8_t>(bytes, 8), false),
              "41 25 7f 44 45 46 47 48 : " + std::string(24, ' ') + " ");
}

class DiagFiles : public AdapterFixture {
protected:
    os::ScopedFileSandbox sandbox_;
};

TEST_F(DiagFiles, LoadsWholeFilesAndRefusesShortReadsAndEscapes) {
    sandbox_.Put("qvo_fw.bin", std::string(3000, 'x'));
    uint32_t size = 0;
    // The limit is inclusive: a 3000-byte file loads with a limit of 3000. The caller owns the
    // returned buffer and frees it.
    uint8_t* data =
        LoadDataFromPath(u"\\SystemRoot\\System32\\drivers\\qvo_fw.bin", &size, 3000);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(data[2999], 'x');
    NdisFreeMemory(data, size, 0);
    // One byte more than the caller can use: refused, nothing read.
    size = 77;
    EXPECT_EQ(LoadDataFromPath(u"\\SystemRoot\\System32\\drivers\\qvo_fw.bin", &size, 2999),
              nullptr);
    EXPECT_EQ(size, 0u);

    os::LimitNextFileRead(1000);  // the file shrank between the size query and the read
    size = 0;
    // The limit is at its maximum so that only the short read can cause the refusal; size then
    // reports the 1000 bytes read.
    EXPECT_EQ(LoadDataFromPath(u"\\SystemRoot\\System32\\drivers\\qvo_fw.bin", &size, UINT32_MAX),
              nullptr);
    EXPECT_EQ(size, 1000u);

    size = 77;
    EXPECT_EQ(LoadDataFromPath(u"\\SystemRoot\\System32\\drivers\\missing.bin", &size, UINT32_MAX),
              nullptr);
    // A file that cannot be opened leaves the caller's size alone, unlike the refusal for length
    // above.
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(LoadDataFromPath(u"\\SystemRoot\\System32\\drivers\\..\\qvo_fw.bin", &size, UINT32_MAX),
              nullptr);
    sandbox_.Put("empty.bin", "");
    EXPECT_EQ(LoadDataFromPath(u"\\SystemRoot\\System32\\drivers\\empty.bin", &size, UINT32_MAX),
              nullptr);
    // Success and every failure above must have closed their file.
    EXPECT_EQ(os::OpenFileCount(), 0u);
}

TEST_F(DiagFiles, TimeFieldsNameAndElapsedTime) {
    char16_t buffer[40] = u"IcsLog";
    // Lengths are in bytes: 12 covers the six characters of the prefix, and the capacity is 80.
    CountedWideString name{buffer, 12, sizeof(buffer)};
    os::TimeFields t{};
    GetLocalTimeFields(&t);
    ASSERT_EQ(BuildFileNameWithTimeFields(&name), STATUS_SUCCESS);
    char expected[80];
    std::snprintf(expected, sizeof(expected), "IcsLog_%d_%d_%d_%d_%d_%d", t.Year, t.Month, t.Day,
                  t.Hour, t.Minute, t.Second);
    EXPECT_EQ(std::string(buffer, buffer + name.Length / 2), expected);

    // 20 bytes leave room for four more characters, fewer than the six underscores alone need. The
    // failed call must keep the old length.
    CountedWideString tight{buffer, 12, 20};
    EXPECT_EQ(BuildFileNameWithTimeFields(&tight), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tight.Length, 12);

    uint64_t start = static_cast<uint64_t>(os::Clock::SystemTime() - 12345 * os::Clock::kTicksPerMs);
    EXPECT_EQ(GetTimeElapsedInMsec(adapter_, start), 12345u);
}

TEST(SsidDump, LongSsidIsCutToThirtyTwoBytes) {
    // Must exist before the dump so that it catches the trace output.
    os::TraceCapture capture;
    std::string ssid(40, 's');
    DBGDumpSsid("ssid:", reinterpret_cast<const uint8_t*>(ssid.data()), 40);
    EXPECT_TRUE(capture.Contains("ssid: " + std::string(32, 's')));
    // Needed as well, because an uncut run of 40 would also contain the 32 characters checked
    // above.
    EXPECT_FALSE(capture.Contains(std::string(33, 's')));
}

}  // namespace
