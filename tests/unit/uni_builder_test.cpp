// The legacy-to-unified builders and the direct unified senders, byte for
// byte where a translation is more than a move, and their refusals: a
// builder never reads past the legacy payload it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/nic_uni_cmd_builder.h"
#include "driver/Common/nic_uni_cmd_direct.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/kernel/trace.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/hex.h"

namespace {

// Feeds legacy command payloads to the unified builders and calls the direct senders, then
// compares the produced bytes as hex strings. Builder tests go through UniBuilder::Build, which
// leaves a linked list of entries in request_ for Payload to read and FreeEntries to release.
// Sender tests act on the adapter instead and read the last command in the firmware double's log
// through SentLast. A table of minimum lengths drives the parameterized suite, which tries every
// row at its exact length and one byte below.
constexpr uint16_t kKestrel = 0x3A45;

// Writes the high nibble first, two lowercase digits per byte with no separators, so byte n starts
// at character 2n. The substr offsets in the tests rely on this: substr(16, 24) is bytes 8 to 19.
std::string ToHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

struct ShortCase {
    const char* name;
    UniCmdBuilder builder;
    uint8_t id;
    uint8_t ext;
    size_t length;  // the shortest payload the builder takes
    // Offset and value pairs. An offset must stay below length, because the test writes through an
    // unchecked index.
    std::vector<std::pair<size_t, uint8_t>> set;  // bytes that select a form
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ShortCase. A failing row then prints its name instead of a dump of the struct's bytes.
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

// Names become test names, so they must be unique and use only letters, digits or underscores.
// Some lengths depend on the payload's contents: the domain row sets three counts of 1 and needs
// 12 + 3 * 8 = 36 bytes, and the recovery action needs 3 bytes when byte 0 is 3 but 2 bytes when
// it is 2.
const ShortCase kShort[] = {
    {"CustomerConfig", nicUniCmdCustomerCfg, 0x70, 0, 284, {}},
    {"DebugControl", nicUniCmdSwDbgCtrl, 0xC4, 0, 264, {}},
    {"ReceiveFilter", nicUniCmdSetRxFilter, 0x0A, 0, 68, {}},
    {"MultiBandMode", nicUniCmdSetMbmc, 0x28, 0, 36, {}},
    {"PowerControl", nicUniCmdPowerCtrl, 0x04, 0, 4, {}},
    {"PowerSaveOff", nicUniCmdPmDisable, 0x17, 0, 4, {}},
    {"PowerSaveOn", nicUniCmdPmEnable, 0x16, 0, 12, {}},
    {"PowerSaveMode", nicUniCmdPowerSaveMode, 0x05, 0, 4, {}},
    {"UapsdTest", nicUniCmdSetWmmPsTestParams, 0x1E, 0, 5, {}},
    {"SuspendMode", nicUniCmdSetSuspendMode, 0x58, 0, 68, {}},
    {"FirmwareLogToHost", nicUniCmdWsysFwLog2Host, 0xC5, 0, 4, {}},
    {"RecoveryAction3", nicUniCmdSerAction, 0xED, 0x81, 3, {{0, 3}}},
    {"RecoveryAction2", nicUniCmdSerAction, 0xED, 0x81, 2, {{0, 2}}},
    {"BluetoothControl", nicUniCmdBtCtrl, 0xED, 0xBF, 1, {}},
    {"DomainWithThreeEntries", nicUniCmdSetDomainV2, 0x0F, 0, 36, {{8, 1}, {9, 1}, {10, 1}}},
    {"ChannelPrivilege", nicUniCmdChPrivilege, 0x1C, 0, 24, {}},
    {"TimeStamp", nicUniCmdGetTsf, 0xED, 0x3C, 5, {}},
    {"TargetWakeTime", nicUniCmdTwtArgtUpdate, 0xED, 0x94, 44, {}},
    {"BeaconOfTenBytes", nicUniCmdBcnContent, 0x18, 0, 18, {{6, 10}}},
    {"MulticastAddresses", nicUniCmdSetMultiAddr, 0xC1, 0, 204, {}},
    {"StationStatistics", nicUniCmdGetStaStatistics, 0x85, 0, 28, {}},
    {"WmmParameters", nicUniCmdUpdateEdcaSet, 0x1D, 0, 44, {}},
    {"MuEdca", nicUniCmdUpdateMuEdca, 0xB0, 0, 72, {}},
    {"SpatialReuseParameters", nicUniCmdUpdateSrParams, 0xB1, 0, 60, {}},
    {"SpatialReuseSwitch", nicUniCmdSR, 0xED, 0xA8, 9, {{0, 1}}},
    {"Monitor", nicUniCmdSetMonitor, 0xFC, 0, 11, {}},
    {"InChipSniffer", nicUniCmdSetIcsSniffer, 0x93, 0, 84, {}},
    {"Csi", nicUniCmdSetCSI, 0x4C, 0, 5, {}},
    {"Key", nicUniCmdInstallKey, 0x07, 0, 64, {}},
    {"DefaultKey", nicUniCmdInstallDefaultKey, 0x08, 0, 4, {}},
    {"EfuseFreeBlock", nicUniCmdEfuseFreeBlock, 0xED, 0x4F, 4, {}},
    {"Calibration", nicUniCmdFactCal, 0xED, 190, 24, {}},
};

// payload_ is a member so that the bytes assigned to LegacyPayload stay in place until the next
// Build, while a test still looks at the request.
class UniBuilder : public FwChannelFixture {
protected:
    void SetUp() override {
        FwChannelFixture::SetUp();
        Use(kKestrel, true);
    }
    // Runs the builder on the payload; the entries stay in request_.
    NTSTATUS Build(UniCmdBuilder builder, uint8_t id, uint8_t ext, std::vector<uint8_t> payload,
                   uint8_t set = 1) {
        // Has to come before request_ is overwritten, since request_ holds the only pointer to the
        // previous call's entries. This is what lets one test call Build several times.
        FreeEntries();
        payload_ = std::move(payload);
        request_ = UniCmdRequest{};
        request_.LegacyId = id;
        request_.LegacyExtendedId = ext;
        request_.Set = set;
        request_.LegacyPayload = payload_;
        return builder(adapter_->Ports[0], &request_);
    }
    // Follows the Next links to the given entry, the first by default. A list that is too short
    // gives "none", which no hex string can equal, so a comparison fails instead of dereferencing
    // null.
    std::string Payload(size_t entry = 0) {
        UniCmdEntry* e = request_.Head;
        for (size_t i = 0; i < entry && e != nullptr; ++i) e = e->Next;
        return e == nullptr ? "none" : ToHex({e->Payload, e->PayloadLength});
    }
    void FreeEntries() {
        for (UniCmdEntry* e = request_.Head; e != nullptr;) {
            // The link is read before the entry that holds it is freed.
            UniCmdEntry* next = e->Next;
            // The size given covers the entry header and its payload together, so PayloadLength
            // must still hold the value it was allocated with.
            FreeMemoryWithMetaData(e, sizeof(UniCmdEntry) + e->PayloadLength);
            e = next;
        }
        // Clears Head as well, so a second call, such as the one from TearDown, finds an empty
        // list and frees nothing twice.
        request_ = UniCmdRequest{};
    }
    void TearDown() override {
        // Releases what the last Build left, before the base fixture is torn down, so tests need
        // no cleanup of their own.
        FreeEntries();
        FwChannelFixture::TearDown();
    }
    std::vector<uint8_t> payload_;
    UniCmdRequest request_;
};

// UniBuilder brings Build and request_, and WithParamInterface brings GetParam; the first already
// derives from a test fixture, so TestWithParam would add a second one.
class UniBuilderShort : public UniBuilder, public ::testing::WithParamInterface<ShortCase> {};

// The empty first argument leaves the suite without a prefix, so a row shows up as
// UniBuilderShort.<test>/PowerControl.
INSTANTIATE_TEST_SUITE_P(, UniBuilderShort, ::testing::ValuesIn(kShort),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// One byte short of what the builder reads is refused with nothing appended;
// the full length is taken.
TEST_P(UniBuilderShort, RefusesAPayloadShorterThanWhatItReads) {
    const ShortCase& c = GetParam();
    std::vector<uint8_t> full(c.length, 0);
    // The selecting bytes go in before the short copy is made, so both payloads ask for the same
    // form and differ only in length.
    for (auto [at, v] : c.set) full[at] = v;
    std::vector<uint8_t> shorter(full.begin(), full.end() - 1);
    // The two calls pin the limit from both sides: PowerControl must refuse 3 bytes and take 4.
    // For BluetoothControl, with a length of 1, the short payload is empty.
    EXPECT_EQ(Build(c.builder, c.id, c.ext, shorter), UNI_CMD_BUILDER_MISMATCH);
    EXPECT_EQ(request_.EntryCount, 0u);
    EXPECT_EQ(Build(c.builder, c.id, c.ext, full), STATUS_SUCCESS);
    EXPECT_EQ(request_.EntryCount, 1u);
}

TEST_F(UniBuilder, DomainOfSixtyEntriesAndTooManyEntries) {
    std::vector<uint8_t> legacy(12 + 8 * 60, 0);
    // Bytes 8 to 10 hold three counts that add up to the number of 8-byte entries after the
    // 12-byte header: 10 + 20 + 30 = 60.
    legacy[8] = 10;
    legacy[9] = 20;
    legacy[10] = 30;
    legacy[12] = 0x24;
    ASSERT_EQ(Build(nicUniCmdSetDomainV2, 0x0F, 0, legacy), STATUS_SUCCESS);
    EXPECT_EQ(request_.Head->PayloadLength, 496u);
    // Skips the first 8 bytes. The element that follows has tag 2 and length 0x01e8 = 488, made of
    // 4 bytes of header, 4 of counts and 60 * 8 of entries; 8 + 488 gives the 496 above.
    EXPECT_EQ(Payload().substr(16, 24), "0200e8010a141e0024000000");
    legacy.assign(12 + 8 * 256, 0);
    // 100 + 100 + 56 = 256 entries, all present in the payload, so the refusal concerns the count
    // and not a short buffer. 256 is also the first sum that would wrap to 0 in eight bits.
    legacy[8] = legacy[9] = 100;
    legacy[10] = 56;
    EXPECT_EQ(Build(nicUniCmdSetDomainV2, 0x0F, 0, legacy), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(UniBuilder, ChannelPrivilegeReleaseAndRequestForms) {
    std::vector<uint8_t> release(24, 0);
    release[0] = 3;
    release[1] = 9;
    // Byte 2 chooses the form: 1 gives the short release element with tag 1, 0 the full request
    // element with tag 0.
    release[2] = 1;
    release[10] = 4;
    ASSERT_EQ(Build(nicUniCmdChPrivilege, 0x1C, 0, release), STATUS_SUCCESS);
    EXPECT_EQ(Payload(), "00000000" "01000c00" "0309ff00" "00000000");
    std::vector<uint8_t> request(24, 0);
    // Gives each byte its own value, so a field copied from the wrong offset shows in the result.
    // The three bytes set afterwards are the ones that select a form or get translated.
    for (size_t i = 0; i < 24; ++i) request[i] = static_cast<uint8_t>(0x10 + i);
    request[2] = 0;
    request[6] = 4;
    request[10] = 3;
    ASSERT_EQ(Build(nicUniCmdChPrivilege, 0x1C, 0, request), STATUS_SUCCESS);
    EXPECT_EQ(request_.Head->QueryTag, 0);
    // Bytes 6 and 10 are translated, not moved: 4 in byte 6 comes out as 06, in two places, and 3
    // in byte 10 comes out as fe. In the release form above, 4 in byte 10 came out as ff. Byte 2
    // is not carried over.
    EXPECT_EQ(Payload(), "00000000" "00001800" "10111314" "15061718" "06171819" "1c1d1e1f" "fe1b0000");
}

TEST_F(UniBuilder, KeyQueryTagFollowsAddOrRemove) {
    std::vector<uint8_t> key(64, 0);
    // Byte 0 alone differs between the two builds: 1 asks for a tagged answer, 0 for none.
    key[0] = 1;
    ASSERT_EQ(Build(nicUniCmdInstallKey, 0x07, 0, key), STATUS_SUCCESS);
    EXPECT_EQ(request_.Head->QueryTag, 0x27);
    key[0] = 0;
    ASSERT_EQ(Build(nicUniCmdInstallKey, 0x07, 0, key), STATUS_SUCCESS);
    EXPECT_EQ(request_.Head->QueryTag, UNI_QUERY_TAG_NONE);
}

// The U-APSD test command as its legacy builder sends it: bitmap, 0, 1, 0,
// BSS index.
TEST_F(UniBuilder, UapsdTestReadsTheFiveByteLegacyLayout) {
    ASSERT_EQ(Build(nicUniCmdSetWmmPsTestParams, 0x1E, 0, {0x0B, 0, 1, 0, 2}), STATUS_SUCCESS);
    // The last legacy byte, 2, moves to the front as the BSS index. The bitmap 0x0B lands in the
    // second byte of element 0x13, and the 1 in the second byte of element 0x14.
    EXPECT_EQ(Payload(), "02000000" "13000800" "000b0000" "14000800" "00010000");
    // A four-byte layout with the index first is one byte short of the five the builder reads.
    EXPECT_EQ(Build(nicUniCmdSetWmmPsTestParams, 0x1E, 0, {2, 0x0B, 1, 0}),
              UNI_CMD_BUILDER_MISMATCH);
}

TEST_F(UniBuilder, UnknownSubOperationsAreRefused) {
    // Action 5 comes with 4 bytes, more than actions 2 and 3 need in kShort, so the length does
    // not explain the refusal.
    EXPECT_EQ(Build(nicUniCmdSerAction, 0xED, 0x81, {5, 0, 0, 0}), UNI_CMD_BUILDER_MISMATCH);
    EXPECT_EQ(Build(nicUniCmdBtCtrl, 0xED, 0xBF, {2}), UNI_CMD_BUILDER_MISMATCH);
    EXPECT_EQ(Build(nicUniCmdSR, 0xED, 0xA8, {7, 0, 0}), UNI_CMD_BUILDER_MISMATCH);
    EXPECT_EQ(Build(nicUniCmdSetCSI, 0x4C, 0, {0, 2, 4, 0, 0}), UNI_CMD_BUILDER_MISMATCH);
    EXPECT_EQ(request_.EntryCount, 0u);
}

// A legacy command without a unified form answers success and sends nothing.
TEST_F(UniBuilder, NotSupportedRowsSendNothing) {
    // Compared as a difference, so commands already logged before this point do not matter.
    const size_t before = fw_->Log().size();
    const uint8_t payload[8] = {};
    // Goes through the ordinary send path instead of Build, because the absence of a command can
    // only be seen in the firmware's log.
    EXPECT_EQ(ZqCmdSendSetQueryRequest(adapter_->Ports[0], 0x4A, FW_CMD_CLASS_NORMAL, 0,
                                       FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload,
                                       sizeof(payload), nullptr, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(fw_->Log().size(), before);
}

// ---------------------------------------------------------------- direct senders

namespace {

// With an empty log this returns "none" and leaves id and option untouched, so callers initialize
// them.
std::string SentLast(fwdouble::FwDouble& fw, uint16_t* id = nullptr, uint8_t* option = nullptr) {
    const auto log = fw.Log();
    if (log.empty()) return "none";
    if (id != nullptr) *id = log.back().id;
    if (option != nullptr) *option = log.back().option;
    return ToHex(log.back().payload);
}

}  // namespace

// A text line goes to the firmware whole, up to its NUL, even where its
// length field counts fewer characters (a five-digit stay time would lose
// its last digit: 90000 would be read as 9000); the field is passed on.
TEST_F(UniBuilder, ChipConfigLineGoesWholeWhateverItsLengthField) {
    struct Line {
        const char* text;
        uint16_t lengthField;
    };
    // The first, second and fourth texts have 25, 28 and 15 characters against fields of 24, 26
    // and 14; "sigma E" matches its field of 7.
    for (const Line& c : {Line{"MccStaQuotaTimeInUs 90000", 24},
                          Line{"MccP2pGoQuotaTimeInUs 120000", 26}, Line{"sigma E", 7},
                          Line{"EdccaAntGain 10", 14}}) {
        // The zero fill supplies the NUL that ends the text.
        std::vector<uint8_t> legacy(sizeof(ChipConfigRecord), 0);
        legacy[offsetof(ChipConfigRecord, TextLength)] = static_cast<uint8_t>(c.lengthField);
        const std::string text = c.text;
        std::copy(text.begin(), text.end(), legacy.begin() + offsetof(ChipConfigRecord, Text));
        ASSERT_EQ(Build(nicUniCmdChipCfg, 0xCA, 0, legacy), STATUS_SUCCESS) << c.text;
        const UniCmdEntry* e = request_.Head;
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->PayloadLength, 336u);
        // The shift binds tighter than the OR, so this reads a little-endian 16-bit value from
        // bytes 12 and 13.
        EXPECT_EQ(e->Payload[12] | e->Payload[13] << 8, c.lengthField) << c.text;
        // The string constructor stops at the first NUL, so equality shows both that the text is
        // complete and that it is terminated.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->Payload + 16)), text);
    }
}

TEST_F(UniBuilder, DirectSendersWriteTheirRecords) {
    uint16_t id = 0;
    uint8_t option = 0;
    const uint8_t ip4[4] = {192, 168, 1, 20};
    ASSERT_EQ(nicUniCmdOffloadArp(adapter_, 3, 0, ip4), STATUS_SUCCESS);
    EXPECT_EQ(SentLast(*fw_, &id, &option), "03000000" "00001000" + Zeros(12));
    EXPECT_EQ(id, UNI_CMD_OFFLOAD);
    EXPECT_EQ(option, 0x06);  // a set nobody waits for
    ASSERT_EQ(nicUniCmdOffloadArp(adapter_, 3, 1, ip4), STATUS_SUCCESS);
    EXPECT_EQ(SentLast(*fw_), "03000000" "00001000" "01010000" "c0a80114" "00000000");

    ASSERT_EQ(nicUniCmdBandGapClockReq(adapter_, 1), STATUS_SUCCESS);
    EXPECT_EQ(SentLast(*fw_, &id), "00000000" "04000800" "01000000");
    EXPECT_EQ(id, 0x0F);
    ASSERT_EQ(nicUniCmdFwLogUpdateRead(adapter_, 2, 0x11223344), STATUS_SUCCESS);
    EXPECT_EQ(SentLast(*fw_), "00000000" "05001800" "00000000" "44332211" + Zeros(8) + "04000000");
    // SentLast would still return the previous command after a refused call, so only the log size
    // can show that nothing went out.
    const size_t before = fw_->Log().size();
    EXPECT_EQ(nicUniCmdFwLogUpdateRead(adapter_, 5, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fw_->Log().size(), before);

    ASSERT_EQ(nicUniCmdSuspendWowCtrl(adapter_->Ports[0], adapter_, 1, 0x21, 0x0102),
              STATUS_SUCCESS);
    const std::string control = SentLast(*fw_, &id);
    EXPECT_EQ(id, UNI_CMD_SUSPEND);
    EXPECT_EQ(control.size(), 36u);  // 18 bytes: an element of 14
    // Starts after the first four bytes. The 16-bit argument 0x0102 is written low byte first, as
    // 0201.
    EXPECT_EQ(control.substr(8), "01000e00" "03210200" "0201" "00000000");
    ASSERT_EQ(nicUniCmdSuspendWowPattern(adapter_->Ports[0], adapter_, 4, 0, 0, {}, {}),
              STATUS_SUCCESS);
    // The element length is 0x9e = 158 even though both spans are empty, so the record has a fixed
    // size.
    EXPECT_EQ(SentLast(*fw_).substr(8, 16), "04009e000f040000");
    const std::vector<uint8_t> tooLong(129, 1);
    EXPECT_EQ(nicUniCmdSuspendWowPattern(adapter_->Ports[0], adapter_, 4, 1, 0, {}, tooLong),
              STATUS_INVALID_PARAMETER);
}

// The rekey material reaches the firmware and no trace line, whatever the
// trace level.
TEST_F(UniBuilder, GroupKeyRekeyCarriesItsKeysAndTracesNone) {
    // The three buffers use the separate ranges A0 to AF, C0 to CF and E0 to E7, so any byte in
    // the output tells which one it came from.
    uint8_t first[16], second[16], replay[8];
    for (int i = 0; i < 16; ++i) {
        first[i] = static_cast<uint8_t>(0xA0 + i);
        second[i] = static_cast<uint8_t>(0xC0 + i);
    }
    for (int i = 0; i < 8; ++i) replay[i] = static_cast<uint8_t>(0xE0 + i);
    // Has to exist before the send, or the lines traced during it would be missed.
    os::TraceCapture trace;
    ASSERT_EQ(nicUniCmdOffloadGtkRekey(adapter_, 1, 2, 7, 8, 9, first, second, replay),
              STATUS_SUCCESS);
    const std::string sent = SentLast(*fw_);
    // The second key precedes the first in the record: bytes 8 to 23 and 24 to 39, followed by the
    // replay counter in 40 to 47.
    EXPECT_EQ(sent.substr(16, 32), ToHex(second));
    EXPECT_EQ(sent.substr(48, 32), ToHex(first));
    EXPECT_EQ(sent.substr(80, 16), ToHex(replay));
    EXPECT_EQ(sent.substr(96, 32), "02000000" "07000000" "08000000" "09000000");
    for (const std::string& line : trace.Lines()) {
        // Four leading bytes are enough to recognize a buffer. The first key is also searched for
        // in uppercase and with spaces, in case a trace formats bytes differently from ToHex.
        for (const std::string& secret : {ToHex(first).substr(0, 8), ToHex(second).substr(0, 8),
                                          ToHex(replay).substr(0, 8), std::string("a0a1a2a3"),
                                          std::string("A0A1A2A3"), std::string("a0 a1 a2")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // Another mode carries the mode alone.
    ASSERT_EQ(nicUniCmdOffloadGtkRekey(adapter_, 1, 1, 7, 8, 9, first, second, replay),
              STATUS_SUCCESS);
    EXPECT_EQ(SentLast(*fw_), "01000000" "02004800" + Zeros(40) + "01000000" + Zeros(24));
}

// The WMM parameters as Kestrel sends them: the BSS index, then one element
// per access category with its windows as exponents, its TXOP limit (best
// effort raised to the adapter's minimum) and its AIFSN.
TEST_F(UniBuilder, WmmParametersGoOutAsOneElementPerAccessCategory) {
    EdcaParm edca{};
    edca.Valid = 1;
    const uint8_t aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
    const uint16_t txop[4] = {0, 0, 94, 47};
    for (int i = 0; i < 4; ++i) {
        edca.Aifsn[i] = aifsn[i];
        edca.Cwmin[i] = cwmin[i];
        edca.Cwmax[i] = cwmax[i];
        edca.Txop[i] = txop[i];
    }
    // The expected bytes for category 3 carry no trace of this flag; its last byte is 00 like the
    // others.
    edca.Acm[3] = 1;
    adapter_->EdcaMinTxop = 10;
    adapter_->Ports[0]->BssIndex = 1;
    ASSERT_EQ(ZqCmdSetEdcaParm(adapter_, adapter_->Ports[0], edca), STATUS_SUCCESS);
    uint16_t id = 0;
    // In each 12-byte element the category index is followed by 0f, the two exponents, the TXOP
    // limit in little-endian order and the AIFSN. Category 0 has its limit of 0 raised to 10
    // (0a00), while category 1 keeps 0; 94 and 47 go out as 5e00 and 2f00.
    EXPECT_EQ(SentLast(*fw_, &id), "01000000"
                                   "00000c00" "000f040a" "0a000300"
                                   "00000c00" "010f040a" "00000700"
                                   "00000c00" "020f0304" "5e000200"
                                   "00000c00" "030f0203" "2f000200");
    EXPECT_EQ(id, 0x04);
}
