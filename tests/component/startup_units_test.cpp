// The start-up pieces one by one: the run-time calibration file (golden
// bytes, refusals, age limits), calibration pieces against their bounds,
// the capability events, the text settings and the monitor-mode channels.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/nic_capability.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/chips/zqvarna2x_postdl.h"
#include "driver/hal/chips/zqvarna3x_postdl.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_factcal.h"
#include "os/kernel/clock.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/hex.h"

namespace {

// What the chip-config and other set commands carried, by the test seam.
struct Sent {
    // Keeps only the fields the tests check; the port, the class byte, the callback and the last
    // argument of a command are not recorded.
    uint8_t id, ext, set, option;
    std::vector<uint8_t> payload;
};
// The hook is a plain function without a context argument, so it reaches the running test's list
// through this pointer, which is null outside a test.
std::vector<Sent>* gSent = nullptr;

// Takes the place of the command path: it notes the command and reports success at once, without
// calling the callback. The payload is copied because the caller's buffer need not outlive the
// call.
NTSTATUS Record(PortContext*, uint8_t id, uint8_t, uint8_t ext, uint8_t set, uint8_t option,
                const uint8_t* payload, uint16_t length, FwCmdCallback, void*, uint32_t) {
    gSent->push_back({id, ext, set, option, std::vector<uint8_t>(payload, payload + length)});
    return STATUS_SUCCESS;
}

class StartupUnits : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        gSent = &sent_;
        gZqCmdSendSetQueryRequest = Record;
    }
    void TearDown() override {
        // The hook is removed before the pointer it writes through is cleared, so a late command
        // cannot reach Record with a null list.
        gZqCmdSendSetQueryRequest = nullptr;
        gSent = nullptr;
        AdapterFixture::TearDown();
    }
    // The characters start at byte 8 and are read up to the terminating zero. An index beyond the
    // recorded commands throws from at() instead of reading stray memory.
    std::string Text(size_t i) const {
        return reinterpret_cast<const char*>(sent_.at(i).payload.data() + 8);
    }
    // Returns the length the sender claims, low byte first, so that it can be compared apart from
    // the text itself.
    uint16_t TextLength(size_t i) const {
        return static_cast<uint16_t>(sent_.at(i).payload[4] | (sent_.at(i).payload[5] << 8));
    }
    std::vector<Sent> sent_;
};

// A cache with one small record and fixed file fields.
void SmallCache(FactCalCache* cache) {
    // Clearing the whole structure gives unset fields and unused records known values, which the
    // byte-for-byte comparison needs. The cast to void keeps the compiler from warning about a raw
    // memset on a class type.
    std::memset(static_cast<void*>(cache), 0, sizeof(*cache));
    cache->ChipId = 0x3A41;
    cache->Version = 3;
    // Every byte differs, so the file shows the byte order: 08 comes first and 01 last.
    cache->FileTime = 0x0102030405060708ull;
    const uint8_t mac[6] = {0x00, 0x0C, 0x43, 0x01, 0x02, 0x03};
    std::memcpy(cache->MacAddress, mac, 6);
    // Exactly 15 characters are copied, without a terminator; the field is compared by length and
    // not as a string.
    std::memcpy(cache->BuildDate, "20240102030405A", 15);
    FactCalRecord& r = cache->Records[0];
    r.Type = 1;
    r.Key = 4;
    r.ItemCount = 1;
    r.Valid = 1;
    // Byte 4 of the header item starts the data length, set to 3 to agree with DataLength.
    r.Header[4] = 3;
    r.DataLength = 3;
    r.Data[0] = 0xAA;
    r.Data[1] = 0xBB;
    r.Data[2] = 0xCC;
    cache->Records[1].Valid = 0;  // not written
}

}  // namespace

TEST(FactCalFile, WritesTheGoldenBytesAndReadsThemBack) {
    auto cache = std::make_unique<FactCalCache>();
    SmallCache(cache.get());
    std::vector<uint8_t> out(FACTCAL_FILE_MAX);
    // The builder fills a buffer of the largest size and returns how much it used; the rest is cut
    // off so that the comparison covers exactly the file.
    const uint32_t length = factCalBuildFile(*cache, out);
    out.resize(length);
    const std::string golden =
        "0b413a0000"                          // chip id
        "0d03000000"                          // version
        "0a0807060504030201"                  // time
        "0c000c43010203"                      // MAC address
        "0f0f323032343031303230333034303541"  // build date
        "01" "04000000" "01"                  // record: type, key, one item
        "00000000030000000000000000000000"    // its header item
        "03000000" "aabbcc"                   // its data
        "ff";
    EXPECT_EQ(out, Hex(golden));

    auto back = std::make_unique<FactCalCache>();
    // The parser starts from a cleared cache, so every value checked below must have come from the
    // file.
    std::memset(static_cast<void*>(back.get()), 0, sizeof(*back));
    ASSERT_EQ(factCalParseFile(back.get(), out), STATUS_SUCCESS);
    EXPECT_EQ(back->ChipId, 0x3A41u);
    EXPECT_EQ(back->FileTime, cache->FileTime);
    EXPECT_EQ(0, std::memcmp(back->BuildDate, cache->BuildDate, 15));
    // One record was read, so the next free place is 1; the invalid second record never went into
    // the file.
    EXPECT_EQ(back->WriteIndex, 1);
    EXPECT_EQ(back->Records[0].Key, 4u);
    EXPECT_EQ(back->Records[0].DataLength, 3u);
    EXPECT_EQ(back->Records[0].Data[2], 0xCC);
}

TEST(FactCalFile, RefusesFilesThatDoNotHoldTogether) {
    auto cache = std::make_unique<FactCalCache>();
    SmallCache(cache.get());
    std::vector<uint8_t> good(FACTCAL_FILE_MAX);
    // The builder runs before the resize takes effect, so it still sees the full-sized buffer,
    // which is then cut to the returned length.
    good.resize(factCalBuildFile(*cache, good));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Each case breaks one rule. Dropping three bytes removes the end tag and two of the three
    // data bytes. FD 08 is a data length of 2,301, one more than the area of 2,300. The build date
    // claims 16 bytes for a field of 15. The unknown tag follows a well-formed chip id, so the
    // parser has already accepted something when it refuses.
    std::vector<Case> cases = {
        {"no end tag", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"cut inside the record data", std::vector<uint8_t>(good.begin(), good.end() - 3)},
        {"unknown tag", {0x0B, 0x41, 0x3A, 0, 0, 0x42, 0xFF}},
        {"record data over its area", {0x00, 0, 0, 0, 0, 0, 0xFD, 0x08, 0, 0, 0xFF}},
        {"header items over the area", {0x00, 0, 0, 0, 0, 101}},
        {"build date longer than its field", {0x0F, 16, '1', '2'}},
        {"item 14 longer than its field", {0x0E, 21}},
        {"time cut short", {0x0A, 1, 2, 3}},
        {"empty", {}},
    };
    // Each of these records is complete in itself: type 0, a four-byte key, no header items and a
    // four-byte data length of 0, ten bytes in all. Only their number can be the reason for the
    // refusal.
    std::vector<uint8_t> eleven;
    for (int i = 0; i < 11; ++i) eleven.insert(eleven.end(), {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    eleven.push_back(0xFF);
    cases.push_back({"eleven records", eleven});
    for (const Case& c : cases) {
        auto parsed = std::make_unique<FactCalCache>();
        // Every case starts from a cleared cache, so a WriteIndex within bounds is the parser's
        // own doing.
        std::memset(static_cast<void*>(parsed.get()), 0, sizeof(*parsed));
        EXPECT_EQ(factCalParseFile(parsed.get(), c.bytes), STATUS_INVALID_IMAGE_FORMAT) << c.name;
        // A refused file may have filled some records before the bad byte. The index must still
        // not pass the end of the record array.
        EXPECT_LE(parsed->WriteIndex, FACTCAL_RECORD_COUNT) << c.name;
    }
}

TEST_F(StartupUnits, CalibrationPiecesBeyondTheirAreaSpoilTheRecord) {
    std::vector<uint8_t> data(FACTCAL_PIECE_BYTES, 0x5A);
    struct Case {
        const char* name;
        uint32_t headerLength;
        // The claimed length and the bytes really carried are kept apart, because a piece has to
        // pass both limits: what the event holds and what is left of the record's area.
        std::vector<uint32_t> pieces;  // claimed lengths of the data pieces
        size_t carried;                // bytes each event carries
        bool valid;
        uint32_t kept;
    };
    // The first row ends at 1400 + 900 = 2300 and is kept. In the second, 1400 + 901 = 2301 is one
    // too many, so the second piece is dropped whole and 1400 stays. In the third the only piece
    // claims 1401 of 1400 carried bytes, and nothing is kept. In the last the bad header already
    // spoils the record, so its 10 data bytes are not taken either.
    const Case cases[] = {
        {"fits exactly", 16, {1400, 900}, 1400, true, 2300},
        {"one byte over the area", 16, {1400, 901}, 1400, false, 1400},
        {"claims more than the event carries", 16, {1401}, 1400, false, 0},
        {"header claims more than carried", 1500, {10}, 1400, false, 0},
    };
    for (const Case& c : cases) {
        // Starting each case from an empty cache puts its record at place 0 and makes the expected
        // WriteIndex 1.
        factCalResetCache(adapter_);
        const std::span<const uint8_t> carried(data.data(), c.carried);
        // The first number is the piece kind, 0 for the header and 1 for data; the last argument
        // marks the closing piece of the record.
        factCalAddData(adapter_, 0, 1, 4, carried, c.headerLength, 0);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            factCalAddData(adapter_, 1, 1, 4, carried, c.pieces[i], i + 1 == c.pieces.size());
        }
        const FactCalRecord& r = adapter_->FactCal.Records[0];
        EXPECT_EQ(r.Valid, c.valid ? 1 : 0) << c.name;
        EXPECT_EQ(r.DataLength, c.kept) << c.name;
        // The index moves on for a spoiled record as well, so the next record does not slip into
        // its place.
        EXPECT_EQ(adapter_->FactCal.WriteIndex, 1) << c.name;
    }
    // A type above 1 changes nothing; another piece kind is refused.
    factCalResetCache(adapter_);
    // The two refusals differ: a wrong type is passed over with success, while a wrong piece kind
    // is an error the caller sees.
    EXPECT_EQ(factCalAddData(adapter_, 0, 2, 4, data, 16, 0), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->FactCal.Records[0].ItemCount, 0);
    EXPECT_EQ(factCalAddData(adapter_, 2, 0, 4, data, 16, 0), STATUS_UNSUCCESSFUL);
}

TEST_F(StartupUnits, ARecordIsSentAsHeaderPiecesAndAClosingMessage) {
    factCalResetCache(adapter_);
    FactCalRecord& r = adapter_->FactCal.Records[0];
    r.Type = 0;
    r.Key = 1;
    r.ItemCount = 1;
    r.Valid = 1;
    const uint32_t length = 2000;
    // Bytes 4 to 7 of the header item carry the data length, here the same 2,000 as DataLength.
    std::memcpy(r.Header + 4, &length, 4);
    r.DataLength = length;
    ASSERT_EQ(ZqCmdFactCalSet(adapter_, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(sent_.size(), 4u);
    // 2,000 data bytes go out as 1,400 and 600 behind the 16-byte header. The closing message
    // repeats the last length, 600, in its length field but carries only a single byte after the
    // 24-byte head, hence the 25 below.
    const uint32_t pieceLengths[] = {16, 1400, 600, 600};
    for (uint32_t i = 0; i < 4; ++i) {
        const auto& p = sent_[i].payload;
        EXPECT_EQ(sent_[i].ext, 190);
        EXPECT_EQ(sent_[i].option, FW_CMD_OPTION_NO_WAIT);
        // Byte 8 of the payload holds the running piece number, byte 12 the piece length and byte
        // 16 the mark of the closing message.
        uint32_t piece = 0, plen = 0;
        std::memcpy(&piece, p.data() + 8, 4);
        std::memcpy(&plen, p.data() + 12, 4);
        EXPECT_EQ(piece, i);
        EXPECT_EQ(plen, pieceLengths[i]);
        EXPECT_EQ(p[16], i == 3 ? 1 : 0);
        EXPECT_EQ(p.size(), i == 3 ? 25u : 24u + pieceLengths[i]);
    }
    // Type 2 does not exist, and no record of type 1 with key 1 is in the cache; both calls must
    // fail.
    EXPECT_EQ(ZqCmdFactCalSet(adapter_, 2, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZqCmdFactCalSendRecord(adapter_, 1, 1), STATUS_UNSUCCESSFUL);
}

TEST_F(StartupUnits, CalibrationFileAgeAndChipDecideLegality) {
    adapter_->PciDeviceId = 0x3A51;
    static constexpr uint32_t kIds[] = {100};
    // With a single calibration id the chip needs just one valid record, so the one that fill sets
    // up makes a complete set.
    HalSetCalIds(&adapter_->ChipInfo, kIds);
    // The build date of the running firmware stands at offset 17 of the trailer and is the same
    // one that fill puts into the cache, so it cannot be what decides the cases below.
    std::memcpy(adapter_->FwVersionInfo.Trailer + 17, "20240102030405A", 15);
    FactCalCache& cache = adapter_->FactCal;
    // Builds a cache that is legal apart from its age. Each check then changes one thing, so a
    // refusal has a single cause; calling it again also undoes the change of the previous check.
    auto fill = [&](uint64_t age) {
        factCalResetCache(adapter_);
        // The adapter itself is 0x3A51, so the first accepted case also shows that a file from
        // this other id may be used.
        cache.ChipId = 0x3A41;  // written by an 0x3A41 adapter
        cache.Version = 3;
        std::memcpy(cache.BuildDate, "20240102030405A", 15);
        cache.FileTime = static_cast<uint64_t>(os::Clock::SystemTime()) - age;
        cache.Records[0] = FactCalRecord{};
        cache.Records[0].Valid = 1;
        cache.Records[0].DataLength = 1;
    };
    // The age limit is exclusive: one tick below the maximum is accepted, the maximum itself is
    // refused.
    fill(FACTCAL_FILE_MAX_AGE - 1);
    EXPECT_TRUE(isLegalData(adapter_));
    fill(FACTCAL_FILE_MAX_AGE);
    EXPECT_FALSE(isLegalData(adapter_));
    fill(0);
    cache.FileTime += 1;  // dated in the future
    EXPECT_FALSE(isLegalData(adapter_));
    fill(0);
    // Only version 3 is expected to pass; age, build date and record are all in order here.
    cache.Version = 2;
    EXPECT_FALSE(isLegalData(adapter_));
    adapter_->PciDeviceId = 0x3A45;  // Kestrel never takes a file
    fill(0);
    EXPECT_FALSE(isLegalData(adapter_));
}

TEST_F(StartupUnits, CapabilityBlockFallsBackToALocallyAdministeredUnicastAddress) {
    // The first value has the multicast bit set and the second leaves the address all zero;
    // neither can serve as a station address, so both must be replaced.
    for (const uint8_t first : {uint8_t{0x01}, uint8_t{0x00}}) {
        std::vector<uint8_t> block(NIC_CAP_BLOCK_MIN, 0);
        // Byte 8 starts the MAC address in the block and byte 60 holds the factory-calibration
        // capability.
        block[8] = first;
        block[60] = 1;
        ProcessNicCapabilityEvent(adapter_, block);
        EXPECT_EQ(adapter_->PermanentAddress[0] & 0x03, 0x02);  // unicast, locally administered
        EXPECT_EQ(adapter_->PermanentAddress[1], 0x7C);
        EXPECT_EQ(adapter_->PermanentAddress[5], 0x55);
        EXPECT_EQ(0, std::memcmp(adapter_->CurrentAddress, adapter_->PermanentAddress, 6));
        EXPECT_EQ(adapter_->FactoryCalCap, 1);
    }
    // A block too short for its fields leaves the adapter as it was.
    adapter_->FactoryCalCap = 7;
    ProcessNicCapabilityEvent(adapter_, std::vector<uint8_t>(NIC_CAP_BLOCK_MIN - 1, 0));
    EXPECT_EQ(adapter_->FactoryCalCap, 7);
}

TEST_F(StartupUnits, CapabilityElementsAreWalkedWithinTheEvent) {
    // Appends one element: a four-byte tag, a four-byte length and the data. The claimed length is
    // passed apart from the data so that a test can let an element claim more than it carries.
    auto element = [](std::vector<uint8_t>& out, uint32_t tag, std::vector<uint8_t> data,
                      uint32_t claimed) {
        const size_t at = out.size();
        out.resize(at + 8);
        std::memcpy(out.data() + at, &tag, 4);
        std::memcpy(out.data() + at + 4, &claimed, 4);
        out.insert(out.end(), data.begin(), data.end());
    };
    // The event opens with the number of elements as four bytes, low byte first; it must match the
    // four elements added below.
    std::vector<uint8_t> list = {4, 0, 0, 0};
    element(list, 0x18, {1}, 1);
    element(list, 0x05, {9, 9, 9}, 3);  // not listed: skipped
    element(list, 0x08, {0, 0, 0, 0, 1, 0, 6, 7, 0, 0, 0x0C, 0, 5}, 13);
    element(list, 0x1E, {1}, 1);
    // The preset differs from the expected 0x111 in its two low digits, so the check fails unless
    // the 0x08 element is applied. That element is reached only if the walk steps over the
    // unlisted one by its length.
    adapter_->StreamConfig = 0x122;
    ProcessNicCapabilityTlvEvent(adapter_, list);
    EXPECT_EQ(adapter_->FwCap6Ghz, 1);
    EXPECT_EQ(adapter_->FactoryCalCap, 1);
    EXPECT_EQ(adapter_->StreamConfig, 0x111);
    EXPECT_EQ(adapter_->VhtFeatureB, 7);

    // An element that runs past the event is not handed on.
    std::vector<uint8_t> overrun = {2, 0, 0, 0};
    // This element is whole and must take effect although the one behind it is broken: the event
    // is handled element by element, not accepted or refused as a unit.
    element(overrun, 0x03, {1, 0, 0, 0, 0}, 5);
    // The element carries 6 bytes but claims 60. Handing it on would let its handler read past the
    // end of the event.
    element(overrun, 0x07, {0x02, 0, 0, 0, 0, 1}, 60);
    adapter_->DomainCmdForm2 = 0;
    // A recognisable address is put in place first, so any write by the broken element would show.
    const uint8_t before[6] = {9, 9, 9, 9, 9, 9};
    std::memcpy(adapter_->PermanentAddress, before, 6);
    ProcessNicCapabilityTlvEvent(adapter_, overrun);
    EXPECT_EQ(adapter_->DomainCmdForm2, 1);
    EXPECT_EQ(0, std::memcmp(adapter_->PermanentAddress, before, 6));
}

TEST_F(StartupUnits, TextSettingsCarryTheirValuesAndLengths) {
    // The texts are built from these fields at the time of the call, so they are set before the
    // first sender runs.
    adapter_->Registry.DowngradeTxStreamFeatureEnable = 1;
    adapter_->Registry.DowngradeTxStreamLowTemp = 95;
    adapter_->Registry.DowngradeTxStreamHighTemp = 120;
    adapter_->Registry.PassiveToActiveScan = 0;
    adapter_->Registry.APSDCapable = 1;
    adapter_->Registry.FwlogLevelEnable = 0x1F;
    ASSERT_EQ(AsicVarna2xUpdateTxStreamTempConfig(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(AsicVarna2xSetPassiveToActiveScan(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(AsicVarna3xSetFWChipConfig(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(AsicVarna3xSetLogLevelConfig(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(AsicVarna3xUpdateThermalProtConfig(adapter_), STATUS_SUCCESS);  // no band on
    // Five calls succeed but only four commands go out: with no thermal band enabled the last one
    // returns success without sending.
    ASSERT_EQ(sent_.size(), 4u);
    EXPECT_EQ(Text(0), "DowngradeTxStreamTemp 95 120");
    // The text has 28 characters here, yet the length expected is 29, the same as for "110 120" in
    // the end-to-end test. The field is not a count of these characters, so it is checked on its
    // own.
    EXPECT_EQ(TextLength(0), 29);
    EXPECT_EQ(Text(1), "PassiveToActiveScan 0");
    EXPECT_EQ(TextLength(1), 21);
    EXPECT_EQ(Text(2), "LinkDtSapCheckIntervalP2pGo 240");
    EXPECT_EQ(Text(3), "EvtDrvnLogCatLvl 0x1f\n");
    EXPECT_EQ(TextLength(3), 22);
    for (const Sent& s : sent_) {
        EXPECT_EQ(s.id, 0xCA);
        // The payload has the same size for every setting, whatever the length of its text.
        EXPECT_EQ(s.payload.size(), 328u);
        EXPECT_EQ(s.option, FW_CMD_OPTION_NO_WAIT);
    }
}

TEST_F(StartupUnits, MonitorModeChannelsFollowTheCentreTable) {
    struct Case {
        uint8_t band, channel, width;
        NTSTATUS status;
        uint8_t byte4, centre;
    };
    // Width 1 shows in byte 3, widths 2 and 3 in byte 4 as 1 and 2. In band 2, channel 100 with
    // width 3 is centred on 114 and channel 149 with width 2 on 155. Channel 165 has no block of
    // width 2, and band 4 does not exist, so these are refused. The width 1 case needs no centre
    // and leaves it 0.
    const Case cases[] = {
        {2, 100, 3, STATUS_SUCCESS, 2, 114},  {2, 165, 2, STATUS_INVALID_PARAMETER, 0, 0},
        {3, 37, 2, STATUS_SUCCESS, 1, 39},    {3, 222, 2, STATUS_INVALID_PARAMETER, 0, 0},
        {3, 33, 3, STATUS_SUCCESS, 2, 47},    {2, 149, 2, STATUS_SUCCESS, 1, 155},
        {4, 36, 0, STATUS_INVALID_PARAMETER, 0, 0}, {1, 6, 1, STATUS_SUCCESS, 0, 0},
    };
    for (const Case& c : cases) {
        // Commands of the previous case are removed, so the count below belongs to this case and a
        // refused one can be shown to send nothing.
        sent_.clear();
        EXPECT_EQ(ZqCmdSetSnifferMode(adapter_, 1, c.band, c.channel, c.width), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_TRUE(sent_.empty());
            continue;
        }
        ASSERT_EQ(sent_.size(), 1u);
        const auto& p = sent_[0].payload;
        ASSERT_EQ(p.size(), 20u);
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[3], c.width == 1 ? 1 : 0);
        EXPECT_EQ(p[4], c.byte4);
        EXPECT_EQ(p[5], c.centre);
        EXPECT_EQ(p[10], 1);
    }
    // Leaving returns only after 500 ms.
    const int64_t before = os::Clock::SystemTime();
    EXPECT_EQ(ZqCmdSetSnifferMode(adapter_, 0, 0, 0, 0), STATUS_SUCCESS);
    EXPECT_GE(os::Clock::SystemTime() - before, 500 * os::Clock::kTicksPerMs);
    EXPECT_EQ(adapter_->MonitorMode, 0);
}

// The in-chip sniffer record goes out whole, with extended id 4 for type 3
// (byte 4); the hardware WLAN query names the port's own-role peer in byte
// 0, clears the rest of the head, and is not sent without a peer.
TEST_F(StartupUnits, IcsSnifferAndHardwareWlanQueriesCarryTheirRecords) {
    std::array<uint8_t, ICS_SNIFFER_RECORD_LENGTH> ics{};
    // Every position gets its own value, so a record that is cut short or shifted would not
    // compare equal.
    for (size_t i = 0; i < ics.size(); ++i) ics[i] = static_cast<uint8_t>(i + 1);
    for (const uint8_t type : {uint8_t{2}, uint8_t{3}}) {
        // Only byte 4 changes between the two runs, so the different extended id can come from
        // nothing else.
        ics[4] = type;
        ASSERT_EQ(ZqCmdSetIcsSniffer(adapter_, ics), STATUS_SUCCESS);
        EXPECT_EQ(sent_.back().id, 0x93);
        EXPECT_EQ(sent_.back().ext, type == 3 ? 4 : 0);
        EXPECT_EQ(sent_.back().set, 1);
        EXPECT_EQ(sent_.back().option, FW_CMD_OPTION_NO_WAIT);
        EXPECT_EQ(sent_.back().payload, std::vector<uint8_t>(ics.begin(), ics.end()));
    }

    PortContext port;
    port.PortType = PORT_TYPE_STATION;
    std::array<uint8_t, HW_WLAN_INFO_LENGTH> info;
    // The fill makes visible which bytes the call changes: the expected 02 00 00 00 5A means that
    // byte 0 was set, bytes 1 to 3 cleared and byte 4 left alone.
    info.fill(0x5A);
    sent_.clear();
    EXPECT_EQ(ZqCmdGetHwWlanInfo(adapter_, &port, info), STATUS_UNSUCCESSFUL);  // no peer
    EXPECT_EQ(ZqCmdGetHwWlanInfo(adapter_, nullptr, info), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sent_.empty());
    // The station's access point is the role-1 entry of its MAC list.
    port.Adapter = adapter_;
    // The entry pool has to exist before an entry can be set up for the port.
    MlmeSyncInitMacTabPool(adapter_);
    MlmeSyncInitMacTab(adapter_, &port, 1);
    EXPECT_EQ(ZqCmdGetHwWlanInfo(adapter_, &port, info), STATUS_SUCCESS);
    // The entry is released before the ASSERT lines, because a failing ASSERT leaves the test at
    // once and would skip the release.
    MlmeSyncDeInitMacTab(adapter_, &port);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].id, 0xCD);
    EXPECT_EQ(sent_[0].option, FW_CMD_OPTION_QUERY_WAIT);
    ASSERT_EQ(sent_[0].payload.size(), HW_WLAN_INFO_LENGTH);
    EXPECT_EQ(std::vector<uint8_t>(sent_[0].payload.begin(), sent_[0].payload.begin() + 5),
              Hex("02000000 5A"));
}

// The form factor is read from the efuse block the chip names, through an
// efuse read that waits for its answer; a read that fails gives 0 (unknown)
// rather than a byte of an earlier block.
TEST_F(StartupUnits, FormFactorComesFromTheChipsEfuseByteOrIsUnknown) {
    struct Chip {
        uint16_t id;
        uint32_t block;
        size_t byte;
    };
    // The hook is a lambda without captures, so it can reach the chosen status and byte position
    // only through statics. Both are set again for each chip.
    static NTSTATUS answer;
    static size_t answeredByte;
    gZqCmdSendSetQueryRequest = [](PortContext* port, uint8_t id, uint8_t cls, uint8_t ext,
                                   uint8_t set, uint8_t option, const uint8_t* payload,
                                   uint16_t length, FwCmdCallback, void*, uint32_t) {
        gSent->push_back({id, ext, set, option, std::vector<uint8_t>(payload, payload + length)});
        EXPECT_EQ(cls, 0xED);
        // Plays the firmware's answer: the block is filled only on success, so after a timeout it
        // still holds 0xA1 from the call before.
        if (answer == STATUS_SUCCESS) port->Adapter->EfuseBlock[answeredByte] = 0xA1;
        return answer;
    };
    // The hook writes through port->Adapter, so the adapter needs its first port before any query
    // is made.
    CreatePort0();
    for (const Chip& chip : {Chip{0x3A42, 0x550, 11}, Chip{0x3A45, 0xA70, 1}}) {
        SCOPED_TRACE(chip.id);
        adapter_->PciDeviceId = chip.id;
        // The chip operations are chosen by the device id, so the id must be set first; without a
        // new selection the second chip would be tested with the first one's functions.
        HalSelectChipByDeviceId(adapter_);
        ASSERT_NE(adapter_->ChipOps.PCIeFormFactor, nullptr);
        sent_.clear();
        answer = STATUS_SUCCESS;
        answeredByte = chip.byte;
        EXPECT_EQ(adapter_->ChipOps.PCIeFormFactor(adapter_), 1);  // low four bits of 0xA1
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].id, 0xED);
        EXPECT_EQ(sent_[0].ext, 1);
        EXPECT_EQ(sent_[0].set, 0);
        EXPECT_EQ(sent_[0].option, FW_CMD_OPTION_QUERY_WAIT);
        // The request is 24 bytes, zero except for the block address, low byte first: 0x550 goes
        // out as 50 05 and 0xA70 as 70 0A.
        std::vector<uint8_t> request(24, 0);
        request[0] = static_cast<uint8_t>(chip.block);
        request[1] = static_cast<uint8_t>(chip.block >> 8);
        EXPECT_EQ(sent_[0].payload, request);
        answer = STATUS_TIMEOUT;  // the block still holds the last answer
        EXPECT_EQ(adapter_->ChipOps.PCIeFormFactor(adapter_), 0);
    }
}
