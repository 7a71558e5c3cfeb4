// PhyCfgWord accessors in both layouts, centre frequencies and primary
// channel positions; the frequencies are cross-checked once against
// tshark's channel decoding of a radiotap capture.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/hal/common/phycfg.h"
#include "tests/support/tool_check.h"

namespace {

using ReadFn = uint32_t (*)(AdapterContext*, const uint32_t*);
using WriteFn = void (*)(AdapterContext*, uint32_t*, uint32_t);

// One field of the word in one layout: Shift and Width say where the accessor pair must read and
// write. The round-trip test takes its masks and value ranges from these rows, so a new field
// needs a row here and no new test code.
struct FieldCase {
    const char* Name;
    uint32_t Layout;
    ReadFn Read;
    WriteFn Write;
    uint32_t Shift;
    uint32_t Width;
};

// The word layouts, bit by bit.
const FieldCase kFields[] = {
    {"MCS", 2, READ_PHY_CFG_MCS, WRITE_PHY_CFG_MCS, 0, 7},
    {"BW", 2, READ_PHY_CFG_BW, WRITE_PHY_CFG_BW, 7, 3},
    {"SHORT_GI", 2, READ_PHY_CFG_SHORT_GI, WRITE_PHY_CFG_SHORT_GI, 10, 1},
    {"STBC", 2, READ_PHY_CFG_STBC, WRITE_PHY_CFG_STBC, 11, 1},
    {"MODE", 2, READ_PHY_CFG_MODE, WRITE_PHY_CFG_MODE, 14, 3},
    {"NSS", 2, READ_PHY_CFG_NSS, WRITE_PHY_CFG_NSS, 17, 2},
    {"LDPC", 2, READ_PHY_CFG_LDPC, WRITE_PHY_CFG_LDPC, 19, 1},
    {"MCS", 1, READ_PHY_CFG_MCS, WRITE_PHY_CFG_MCS, 0, 7},
    {"BW", 1, READ_PHY_CFG_BW, WRITE_PHY_CFG_BW, 7, 1},
    {"SHORT_GI", 1, READ_PHY_CFG_SHORT_GI, WRITE_PHY_CFG_SHORT_GI, 8, 1},
    {"STBC", 1, READ_PHY_CFG_STBC, WRITE_PHY_CFG_STBC, 9, 2},
    {"MODE", 1, READ_PHY_CFG_MODE, WRITE_PHY_CFG_MODE, 14, 2},
    {"LDPC", 1, READ_PHY_CFG_LDPC, WRITE_PHY_CFG_LDPC, 13, 1},
};

class PhyCfgTest : public ::testing::Test {
protected:
    // Relabels the one shared adapter and returns it. A pointer kept from an earlier call
    // therefore follows the newest layout, so each access should come straight after the call that
    // chose its layout.
    AdapterContext* Adapter(uint32_t layout) {
        adapter_->ChipInfo.PhyCfgLayout = layout;
        return adapter_.get();
    }
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
};

TEST_F(PhyCfgTest, EveryFieldRoundTripsAndLeavesTheOtherBitsAlone) {
    // All zeros reveals bits set by mistake, all ones reveals bits cleared by mistake, and the
    // mixed pattern can show either.
    const uint32_t backgrounds[] = {0u, 0xFFFFFFFFu, 0xA5C3965Au};
    for (const FieldCase& f : kFields) {
        SCOPED_TRACE(testing::Message() << f.Name << " layout " << f.Layout);
        AdapterContext* adapter = Adapter(f.Layout);
        // Bandwidth in layout 2 has width 3 and shift 7, which gives 7 << 7 = 0x380. The widths
        // must stay below 32 for the shift to be defined.
        const uint32_t mask = ((1u << f.Width) - 1) << f.Shift;
        for (uint32_t background : backgrounds) {
            // Tries each value the field can hold; the widest field, seven bits, takes 128 rounds
            // per background.
            for (uint32_t v = 0; v < (1u << f.Width); ++v) {
                uint32_t word = background;
                f.Write(adapter, &word, v);
                EXPECT_EQ(f.Read(adapter, &word), v);
                EXPECT_EQ(word & ~mask, background & ~mask);
            }
            // A value wider than the field is cut to it and spills nowhere.
            uint32_t word = background;
            f.Write(adapter, &word, (1u << f.Width) | 0xFFFF0000u);
            EXPECT_EQ(word & ~mask, background & ~mask);
            // The low Width bits of the oversized value are zero in each row, so the expected
            // reading is 0. For width 3 the value is 0xFFFF0008, whose low three bits are clear.
            EXPECT_EQ(f.Read(adapter, &word), ((1u << f.Width) | 0xFFFF0000u) & ((1u << f.Width) - 1));
        }
    }
}

TEST_F(PhyCfgTest, LayoutDifferences) {
    // Bandwidth 3: layout 2 sets bits 7-8 and clears bit 9; layout 1 keeps
    // only the value's bit 0 in bit 7.
    uint32_t word = 0x0000047F;  // MCS 127, short GI, bit 9 clear
    // Bit 9 is set first so that the write has something to clear: 0x67F becomes 0x5FF, with bits
    // 7 and 8 set, bit 9 gone and both MCS and short GI kept.
    word |= 1u << 9;
    WRITE_PHY_CFG_BW(Adapter(2), &word, 3);
    EXPECT_EQ(word, 0x0000047Fu | (3u << 7));
    word = 0;
    WRITE_PHY_CFG_BW(Adapter(1), &word, 3);
    EXPECT_EQ(word, 1u << 7);

    // Layout 1 has no writable stream count; its reader sees bits 3-6, which
    // overlap the MCS.
    word = 0x78;
    // The value 0x78 has just bits 3 to 6 set. The write of 3 leaves it alone, and the reader
    // returns those four bits as 0xF.
    WRITE_PHY_CFG_NSS(Adapter(1), &word, 3);
    EXPECT_EQ(word, 0x78u);
    EXPECT_EQ(READ_PHY_CFG_NSS(Adapter(1), &word), 0xFu);

    // LDPC is one bit: stray high bits of a whole-word write do not read as
    // LDPC.
    WRITE_PHY_CFG_DOUBLE_WORD(Adapter(2), &word, 0xFFF00000u);
    EXPECT_EQ(READ_PHY_CFG_DOUBLE_WORD(Adapter(2), &word), 0xFFF00000u);
    EXPECT_EQ(READ_PHY_CFG_LDPC(Adapter(2), &word), 0u);

    // Any layout value other than 2 selects layout 1.
    word = 0;
    // Layout 0 puts short GI at bit 8, as layout 1 does, and not at bit 10 as layout 2 does.
    WRITE_PHY_CFG_SHORT_GI(Adapter(0), &word, 1);
    EXPECT_EQ(word, 1u << 8);
}

// Passes a null adapter, so the lookup has to work from its arguments alone. The result starts at
// 0, which would show up as a wrong frequency if nothing were stored.
uint32_t CentreKhz(uint8_t primary, bool is6Ghz, uint8_t centre) {
    uint32_t khz = 0;
    GetCentralChFreqByPrimaryCh(nullptr, primary, is6Ghz ? 1 : 0, centre, &khz);
    return khz;
}

TEST(ChannelGeometry, CentreFrequencies) {
    struct Case {
        uint8_t Primary;
        bool Is6Ghz;
        uint8_t Centre;
        uint32_t Mhz;
    };
    // Expected values are the primary's frequency plus 10 MHz for each two channels of offset.
    // Primary 36 is 5180, so centre 42 gives 5180 + 3 * 10 = 5210. With centre 37 the offset 1 / 2
    // truncates to 0 and leaves 5180; from primary 40 it is -3 / 2 = -1, hence 5200 - 10 = 5190.
    // In the 6 GHz band the unknown channels 3 and 237 give 6135, the same as channel 37.
    const Case cases[] = {
        {1, false, 1, 2412},   {2, false, 2, 2417},   {6, false, 6, 2437},   {13, false, 13, 2472},
        {14, false, 14, 2484}, {1, false, 3, 2422},   {32, false, 32, 5160}, {34, false, 34, 5170},
        {36, false, 42, 5210}, {36, false, 38, 5190}, {64, false, 64, 5320}, {68, false, 68, 5340},
        {96, false, 96, 5480}, {144, false, 144, 5720}, {149, false, 155, 5775},
        {151, false, 151, 5755}, {177, false, 177, 5885}, {165, false, 163, 5815},
        {1, true, 1, 5955},    {5, true, 7, 5985},    {233, true, 233, 7115}, {37, true, 37, 6135},
        {37, true, 39, 6145},  {3, true, 3, 6135},    {237, true, 237, 6135},
        // Unknown channels fall back to 2412 MHz.
        {15, false, 15, 2412}, {50, false, 50, 2412}, {0, false, 0, 2412},  {72, false, 72, 2412},
        {150, false, 150, 2412}, {179, false, 179, 2412},
        // The offset truncates toward zero.
        {36, false, 37, 5180}, {40, false, 37, 5190},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CentreKhz(c.Primary, c.Is6Ghz, c.Centre), c.Mhz * 1000)
            << int(c.Primary) << "/" << int(c.Centre) << (c.Is6Ghz ? " 6 GHz" : "");
    }
}

TEST(ChannelGeometry, PrimaryChannelLocation) {
    struct Case {
        uint8_t Primary;
        uint8_t BandwidthType;
        uint8_t Centre;
        int Location;  // -1: left unchanged
    };
    // The location follows from primary minus centre. For type 3 the differences -14, -10 and so
    // on up to 14 map to 0 through 7. An offset that does not belong to the bandwidth, such as 36
    // - 40 for type 1, stores nothing, and neither do types 0 and 4. In the wrapping rows 1 - 255
    // counts as 2 and 250 - 8 as -14.
    const Case cases[] = {
        {36, 1, 38, 1},  {40, 1, 38, 3},  {36, 1, 40, -1}, {36, 2, 42, 2},  {40, 2, 42, 3},
        {44, 2, 42, 4},  {48, 2, 42, 5},  {36, 2, 40, -1}, {36, 3, 50, 0},  {40, 3, 50, 1},
        {44, 3, 50, 2},  {48, 3, 50, 3},  {52, 3, 50, 4},  {56, 3, 50, 5},  {60, 3, 50, 6},
        {64, 3, 50, 7},  {36, 3, 52, -1}, {36, 0, 36, -1}, {36, 4, 42, -1},
        // The offset is taken modulo 256, like the channel bytes.
        {1, 1, 255, 3},  {250, 3, 8, 0},
    };
    for (const Case& c : cases) {
        // 0xEE is no valid location, so finding it afterwards means the function left the output
        // alone.
        uint8_t location = 0xEE;
        GetPrimaryChannelLocation(nullptr, c.Primary, c.BandwidthType, c.Centre, &location);
        EXPECT_EQ(location, c.Location < 0 ? 0xEE : c.Location)
            << int(c.Primary) << " " << int(c.BandwidthType) << " " << int(c.Centre);
    }
}

// ---------------------------------------------------------------- tshark

struct Channel {
    uint8_t Primary;
    bool Is6Ghz;
    uint8_t Centre;
};

// Lists channels that the frequency lookup knows. An unknown one would get the fallback frequency,
// and tshark would then name a different channel than the one expected here.
std::vector<Channel> AllChannels() {
    std::vector<Channel> all;
    for (uint8_t p = 1; p <= 14; ++p) all.push_back({p, false, p});
    for (uint8_t p = 32; p <= 48; p += 2) all.push_back({p, false, p});
    for (uint8_t p = 52; p <= 68; p += 4) all.push_back({p, false, p});
    for (uint8_t p = 96; p <= 144; p += 4) all.push_back({p, false, p});
    for (uint8_t p = 149; p <= 177; p += 2) all.push_back({p, false, p});
    for (int p = 1; p <= 233; p += 4) all.push_back({uint8_t(p), true, uint8_t(p)});
    // Wider channels: the centre frequency names the centre channel.
    all.push_back({1, false, 3});
    all.push_back({36, false, 42});
    all.push_back({100, false, 114});
    all.push_back({149, false, 155});
    all.push_back({1, true, 15});
    all.push_back({33, true, 47});
    return all;
}

// Appends the low bytes of the value, lowest first, so 0x1234 in two bytes becomes 34 12. Higher
// bits are dropped, and bytes must not exceed 4 because the shift works on 32 bits.
void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// One radiotap frame per channel: header with the channel field only, then
// an 802.11 acknowledgement.
std::string RadiotapCapture(const std::vector<Channel>& channels) {
    std::string pcap;
    // The magic number tells the reader the byte order of the headers, so it has to go through the
    // same little-endian writer as the rest.
    PutLe(pcap, 0xA1B2C3D4, 4);
    PutLe(pcap, 2, 2);
    PutLe(pcap, 4, 2);
    PutLe(pcap, 0, 4);
    PutLe(pcap, 0, 4);
    PutLe(pcap, 65535, 4);
    PutLe(pcap, 127, 4);  // radiotap
    uint32_t second = 0;
    for (const Channel& c : channels) {
        std::string frame;
        PutLe(frame, 0, 1);             // version
        PutLe(frame, 0, 1);             // pad
        // Eight fixed bytes plus the channel field, two for the frequency and two for its flags.
        // The 802.11 frame is looked for at this offset.
        PutLe(frame, 12, 2);            // header length
        PutLe(frame, 1u << 3, 4);       // present: channel
        const uint32_t mhz = CentreKhz(c.Primary, c.Is6Ghz, c.Centre) / 1000;
        PutLe(frame, mhz, 2);
        // 0x40 marks OFDM, 0x80 the 2 GHz band and 0x100 the 5 GHz band. Channels at 6 GHz take
        // the second value too; the frequency is what tells them apart.
        PutLe(frame, mhz < 3000 ? 0x00C0 : 0x0140, 2);  // OFDM, 2 or 5 GHz spectrum
        // Frame control, duration and receiver address, ten bytes. No checksum follows, and the
        // header carries no flags field that would announce one.
        const uint8_t ack[] = {0xD4, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        frame.append(reinterpret_cast<const char*>(ack), sizeof(ack));
        PutLe(pcap, ++second, 4);
        PutLe(pcap, 0, 4);
        // Captured and original length are equal, 12 + 10 = 22, as no frame is cut.
        PutLe(pcap, static_cast<uint32_t>(frame.size()), 4);
        PutLe(pcap, static_cast<uint32_t>(frame.size()), 4);
        pcap += frame;
    }
    return pcap;
}

TEST(ChannelGeometry, FrequenciesAgreeWithTshark) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark absent";
    const std::vector<Channel> channels = AllChannels();
    // The seed and a stack address go into the name to keep test processes that run side by side
    // from sharing a directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("qvo-channels-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + std::to_string(reinterpret_cast<uintptr_t>(&channels)));
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "channels.pcap";
    {
        // The inner block closes the stream, which flushes the capture to disk before tshark opens
        // it.
        std::ofstream out(file, std::ios::binary);
        const std::string pcap = RadiotapCapture(channels);
        out.write(pcap.data(), static_cast<std::streamsize>(pcap.size()));
    }
    const std::string output = toolrun::Output(
        "tshark -n -r '" + file.string() +
        "' -T fields -e radiotap.channel.freq -e wlan_radio.channel -e _ws.malformed");
    // The output is already held in a string, so the directory can go before the checks and is not
    // left behind when one fails.
    std::filesystem::remove_all(dir);

    std::istringstream lines(output);
    std::string line;
    size_t index = 0;
    // Lines are matched to channels by position, which relies on tshark printing one line per
    // frame in capture order.
    while (std::getline(lines, line) && index < channels.size()) {
        const Channel& c = channels[index++];
        SCOPED_TRACE(testing::Message() << "primary " << int(c.Primary) << " centre "
                                        << int(c.Centre) << (c.Is6Ghz ? " 6 GHz" : ""));
        std::istringstream fields(line);
        uint32_t mhz = 0;
        uint32_t channel = 0;
        std::string malformed;
        // The fields are split at white space. A sound frame has nothing in the third column, so
        // the extraction fails there and malformed stays empty.
        fields >> mhz >> channel >> malformed;
        EXPECT_EQ(mhz * 1000, CentreKhz(c.Primary, c.Is6Ghz, c.Centre));
        // This is the independent check. The frequency above is the one written into the capture,
        // whereas the channel number is worked out by tshark from that frequency.
        EXPECT_EQ(channel, c.Centre);
        EXPECT_TRUE(malformed.empty());
    }
    // The loop also ends when the output runs out, so without this count a missing or failing
    // tshark run would pass with no channel compared.
    EXPECT_EQ(index, channels.size());
}

}  // namespace
