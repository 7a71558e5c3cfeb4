// The system event log: records split into entries of 184 data bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "os/kernel/eventlog.h"
#include "tests/support/wdi_fixture.h"

namespace {

// Writes records through WriteSystemEventLog and reads the resulting entries back to check
// splitting, padding, numbering and scrambling, as well as a disabled log and a failed allocation.
// An entry carries up to 184 bytes of data, padded to a multiple of four, followed by two words of
// its own. A record of 400 bytes therefore becomes entries of 192, 192 and 40 bytes. The log is
// shared, so the fixture empties it before each test.
class WdiEventLog : public WdiFixture {
protected:
    void SetUp() override {
        WdiFixture::SetUp();
        // Comes after the base SetUp, so that entries written while the adapter was prepared are
        // not counted.
        os::EventLogClear();
    }
};

// The index counts 32-bit words and not bytes; the copy avoids reading through a misaligned
// pointer.
uint32_t DumpWord(const os::EventLogEntry& e, size_t index) {
    uint32_t w = 0;
    std::memcpy(&w, e.DumpData.data() + 4 * index, 4);
    return w;
}

TEST_F(WdiEventLog, FourHundredBytesBecomeThreeEntriesOfOneRecord) {
    std::vector<uint8_t> data(400);
    // The bytes wrap after 255, so the pieces start differently: 0xB8 at offset 184 and 0x70 at
    // offset 368. A piece copied from the wrong offset is noticed.
    std::iota(data.begin(), data.end(), 0);
    ASSERT_TRUE(WriteSystemEventLog(adapter_, EVENT_FW_CMD_TIMEOUT, 0, data.data(), 400));
    ASSERT_TRUE(WriteSystemEventLog(adapter_, EVENT_ADAPTER_HALTED, 0, nullptr, 0));

    auto entries = os::EventLogEntries();
    ASSERT_EQ(entries.size(), 4u);
    // The upper half is the entry's number, counted from 1, and the lower half the number of
    // entries: 0x00020003 is the second of three.
    const uint32_t sequences[] = {0x00010003, 0x00020003, 0x00030003};
    const uint16_t sizes[] = {192, 192, 40};
    const size_t offsets[] = {0, 184, 368};
    const size_t lengths[] = {184, 184, 32};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].ErrorCode, EVENT_FW_CMD_TIMEOUT);
        EXPECT_EQ(entries[i].SequenceNumber, sequences[i]);
        // Holds the number of the record, which ties its entries together.
        EXPECT_EQ(entries[i].IoControlCode, 1u);
        EXPECT_EQ(entries[i].DumpDataSize, sizes[i]);
        EXPECT_TRUE(std::equal(data.begin() + offsets[i], data.begin() + offsets[i] + lengths[i],
                               entries[i].DumpData.begin()))
            << "entry " << i;
    }
    // The next record takes the next number.
    EXPECT_EQ(entries[3].IoControlCode, 2u);
    EXPECT_EQ(entries[3].SequenceNumber, 0x00010001u);
    // A record without data still yields one entry, made up of the two trailing words.
    EXPECT_EQ(entries[3].DumpDataSize, 8u);
}

TEST_F(WdiEventLog, OneByteIsPaddedToAWord) {
    const uint8_t counter = 7;
    ASSERT_TRUE(WriteSystemEventLog(adapter_, EVENT_L05_COUNTED, 0, &counter, 1));
    auto entries = os::EventLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    // One byte padded to four, plus the 8 trailing bytes.
    EXPECT_EQ(entries[0].DumpDataSize, 12u);
    EXPECT_EQ(entries[0].DumpData[0], 7);
    EXPECT_EQ(entries[0].DumpData[1], 0);
}

TEST_F(WdiEventLog, DisabledWritesNothingAndKeepsTheCounter) {
    adapter_->WdiConfig.EnableSystemEventLog = 0;
    EXPECT_FALSE(WriteSystemEventLog(adapter_, EVENT_ADAPTER_INITIALISED, 0, nullptr, 0));
    EXPECT_TRUE(os::EventLogEntries().empty());
    // A record that is not written must not use up a number.
    EXPECT_EQ(adapter_->EventLogSequence, 0u);
    EXPECT_FALSE(WriteSystemEventLog(nullptr, EVENT_ADAPTER_INITIALISED, 0, nullptr, 0));
}

TEST_F(WdiEventLog, ScrambleXorsTheEntryCopyWithTheWordSum) {
    const uint32_t a = 0x11223344, b = 0x01020304;
    uint32_t words[2] = {a, b};
    ASSERT_TRUE(WriteSystemEventLog(adapter_, EVENT_DRIVER_OWN_FAILED, 1, words, 8));
    auto entries = os::EventLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    // The sum is 0x12243648, so the first word is stored as 0x11223344 ^ 0x12243648 = 0x0306050C.
    // The sum follows the data in clear, which lets a reader undo the XOR, and the last word marks
    // the entry as scrambled.
    const uint32_t s = a + b;
    EXPECT_EQ(DumpWord(entries[0], 0), a ^ s);
    EXPECT_EQ(DumpWord(entries[0], 1), b ^ s);
    EXPECT_EQ(DumpWord(entries[0], 2), s);
    EXPECT_EQ(DumpWord(entries[0], 3), 1u);
    // The caller's data is left as it was.
    EXPECT_EQ(words[0], a);
    EXPECT_EQ(words[1], b);
}

TEST_F(WdiEventLog, AFailedEntryStopsTheRecordAndLeaksNothing) {
    std::vector<uint8_t> data(400, 1);
    // Log entries are allocated under this tag, so the first of the three already fails.
    os::FailTag(os::PoolTag("IoEr"));
    EXPECT_FALSE(WriteSystemEventLog(adapter_, EVENT_FW_CMD_TIMEOUT, 0, data.data(), 400));
    os::ClearPoolFaults();
    EXPECT_TRUE(os::EventLogEntries().empty());
}

}  // namespace
