// Wire formats of firmware commands, byte for byte: legacy running and
// download forms, download data, the newer generation's download form and
// unified form, the text configuration record, and sequence numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/Common/nic_uni_cmd_map.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/hex.h"

namespace {

// One command as the caller passes it and the whole frame expected for it, in hex. The device id
// and the running flag choose the form, so the same fields can give different frames.
struct FramingCase {
    const char* name;
    uint16_t deviceId;
    bool running;
    uint8_t commandId;
    uint8_t commandClass;
    uint8_t extendedId;
    uint8_t setQuery;
    std::vector<uint8_t> payload;
    std::string expected;
};

class FwCmdFormat : public FwChannelFixture {};

// Port 0 as a group owner whose stay-time commands are switched on.
PortContext* GoPort(AdapterContext* adapter) {
    // Clearing the last stay time keeps a value from an earlier call from making the next one
    // count as a repeat.
    PortContext* port = adapter->Ports[0];
    port->PortType = PORT_TYPE_P2P_GO;
    port->Cfg.MccStayTimeEnable = 1;
    port->MccLastStayTimeUs = 0;
    return port;
}

}  // namespace

TEST_F(FwCmdFormat, CommandsAreFramedByteForByte) {
    const std::string head24 = Zeros(24);
    // Both lengths are little-endian and include their own headers. With a payload of 2 bytes the
    // inner one is 32 + 2 = 0x22, and the outer one adds the 32 bytes in front: 0x42. The unified
    // form has a 16-byte inner header, 4 zero bytes and an element whose length 0x0C covers its
    // own 4-byte head and the 8 payload bytes, so 0x20 inside and 0x40 in all.
    const FramingCase cases[] = {
        {"first generation, running, extended command", 0x3A43, true, 0xED, 0xED, 0x3C, 1,
         {0xAA, 0xBB},
         "42000001 00000100" + head24 + "2200 0080 ED A0 01 2A 00 3C 00 00" + Zeros(20) + "AABB"},
        {"first generation, download form", 0x3A43, false, 0x10, 0x10, 0x00, 1,
         {1, 0, 0, 0},
         "44000001 00000100" + head24 + "2400 0000 10 A0 00 2A 00 00 00 00" + Zeros(20) +
             "01000000"},
        {"first generation, download data", 0x3A43, false, 0x00, 0xEE, 0x00, 1, {0xDE, 0xAD},
         "42008001 00000100" + head24 + "2200 0000 00 A0 00 00 00 00 00 00" + Zeros(20) + "DEAD"},
        {"newer generation, download form", 0x3A45, false, 0x01, 0x01, 0x00, 1, {9, 0, 0, 0},
         "44000041 00400000" + head24 + "2400 0000 01 A0 00 2A 00 00 00 00" + Zeros(20) +
             "09000000"},
        {"newer generation, unified register write", 0x3A45, true, 0xC0, 0xED, 0x00, 1,
         {0x94, 0x00, 0x0C, 0x82, 5, 0, 0, 0},
         "40000041 00400000" + head24 + "2000 0D00 00 A0 00 2A 0000 00 06 00000000" +
             "00000000 00000C00 94000C82 05000000"},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets up its own device, so threads still running for the previous one are
        // stopped first.
        if (threadsStarted_) StopThreads();
        Use(c.deviceId, c.running);
        // The next number after 41 is 42, the 2A seen in the frames. The download data frame
        // carries 0 in that place.
        adapter_->SeqTokens[SEQ_TOKEN_FW_CMD].store(41);
        EXPECT_EQ(ZqCmdSendSetQueryRequest(port0_, c.commandId, c.commandClass, c.extendedId,
                                           c.setQuery, FW_CMD_OPTION_NO_WAIT_16, c.payload.data(),
                                           static_cast<uint16_t>(c.payload.size()), nullptr,
                                           nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(LastSent(), Hex(c.expected));
    }
}

TEST_F(FwCmdFormat, SequenceNumbersRunFrom1To99) {
    Use(0x3A43, true);
    // Starting at 97 takes four sends across the wrap: 99 is followed by 1, so 0 is never handed
    // out as a sequence number.
    adapter_->SeqTokens[SEQ_TOKEN_FW_CMD].store(97);
    std::vector<uint8_t> seen;
    for (int i = 0; i < 4; ++i) {
        uint8_t payload[4] = {};
        ASSERT_EQ(ZqCmdSendSetQueryRequest(port0_, 0x0A, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                                           FW_CMD_OPTION_NO_WAIT, payload, 4, nullptr, nullptr, 0),
                  STATUS_SUCCESS);
        seen.push_back(fw_->Log().back().sequence);
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{98, 99, 1, 2}));
}

// The text lines and their length fields; on the newer generation the same
// record travels inside the unified configuration element.
TEST_F(FwCmdFormat, ChipConfigurationLines) {
    // The length field is listed apart from the text because it is not always the number of
    // characters: "EdccaAntGain 10" has 15 and its field holds 14.
    struct Line {
        std::function<NTSTATUS(AdapterContext*)> send;
        std::string text;
        uint16_t lengthField;
    };
    // GoPort runs inside the call, so the port is prepared on the adapter of the current device
    // and afresh in each round. The two levels given to VrcfCtrl are passed as positive numbers
    // and written with a minus sign.
    const Line lines[] = {
        {[](AdapterContext* a) { return ZQCmdUpdateEdccaAntGain(a, 10); }, "EdccaAntGain 10", 14},
        {[](AdapterContext* a) { return ZQCmdUpdate11axSigmaMode(a, 0); }, "sigma E", 7},
        {[](AdapterContext* a) { return ZQCmdUpdateMiracastMode(a, 3); }, "mira 3", 6},
        {[](AdapterContext* a) { return ZqCmdSetRxAccTimeout(a, 4); }, "RxMDPAccu 4", 11},
        {[](AdapterContext* a) { return ZqCmdSetVrcfCtrl(a, 1, 60, 70); }, "VrcfCtrl 1 -60 -70",
         18},
        {[](AdapterContext* a) { return ZQCmdUpdateStayTime(a, GoPort(a), 25000); },
         "MccP2pGoQuotaTimeInUs 25000", 26},
        {[](AdapterContext* a) { return ZQCmdUpdateGoBrakeTime(a, GoPort(a), 5000); },
         "CnmAbsenceMarginInUs 5000", 25},
    };
    for (uint16_t device : {uint16_t{0x3A43}, uint16_t{0x3A45}}) {
        if (threadsStarted_) StopThreads();
        Use(device, true);
        for (const Line& line : lines) {
            SCOPED_TRACE(line.text);
            ASSERT_EQ(line.send(adapter_), STATUS_SUCCESS);
            const fwdouble::CommandRecord seen = fw_->Log().back();
            const std::vector<uint8_t> text(line.text.begin(), line.text.end());
            if (device == 0x3A43) {
                ASSERT_EQ(seen.id, 0xCA);
                ASSERT_EQ(seen.payload.size(), 328u);
                EXPECT_EQ(seen.payload[4] | seen.payload[5] << 8, line.lengthField);
                // The terminating zero is compared as well, although the length field does not
                // count it: "sigma E" has length 7 and a zero after it.
                std::vector<uint8_t> terminated = text;
                terminated.push_back(0);
                EXPECT_EQ(std::vector<uint8_t>(seen.payload.begin() + 8,
                                               seen.payload.begin() + 8 + terminated.size()),
                          terminated);
            } else {
                ASSERT_TRUE(seen.unified);
                ASSERT_EQ(seen.id, 0x0E);
                EXPECT_EQ(seen.option, 0x06);
                // The same 328-byte record follows 8 bytes of unified framing, so its length field
                // moves from offset 4 to 12 and its text from 8 to 16. The element's own length,
                // 0x014C, is 332: everything after the first 4 bytes.
                ASSERT_EQ(seen.payload.size(), 336u);
                EXPECT_EQ(std::vector<uint8_t>(seen.payload.begin() + 4, seen.payload.begin() + 8),
                          Hex("02004C01"));
                EXPECT_EQ(seen.payload[12] | seen.payload[13] << 8, line.lengthField);
                // The unified element carries only as many text bytes as the
                // length field counts.
                const size_t n = std::min<size_t>(line.lengthField, text.size());
                EXPECT_EQ(std::vector<uint8_t>(seen.payload.begin() + 16,
                                               seen.payload.begin() + 16 + n),
                          std::vector<uint8_t>(text.begin(), text.begin() + n));
            }
        }
    }
}

// A stay time goes out under the name of the port's role and is kept in
// milliseconds; a repeat is skipped only while the hotspot optimisation is
// on; a port without the switch, a zero value or a brake time for a port
// that is no group owner sends nothing.
TEST_F(FwCmdFormat, StayTimesFollowThePortRoleAndSkipRepeats) {
    Use(0x3A43, true);
    auto sent = [&] { return fw_->Log().size(); };
    // Reads the text up to its terminating zero. Offset 8 is right only for the first generation's
    // record, which this test uses throughout.
    auto lastText = [&] {
        const std::vector<uint8_t> p = fw_->Log().back().payload;
        return std::string(reinterpret_cast<const char*>(p.data() + 8));
    };
    PortContext* port = GoPort(adapter_);
    adapter_->Registry.HotspotMCCTputOptimization = 1;
    ASSERT_EQ(ZQCmdUpdateStayTime(adapter_, port, 25000), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->MccCurrGOStayTime, 25u);
    size_t before = sent();
    // A skipped repeat returns STATUS_UNSUCCESSFUL, just like a refused request, so the log size
    // is what shows that nothing went out.
    EXPECT_EQ(ZQCmdUpdateStayTime(adapter_, port, 25000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent(), before);
    adapter_->Registry.HotspotMCCTputOptimization = 0;
    EXPECT_EQ(ZQCmdUpdateStayTime(adapter_, port, 25000), STATUS_SUCCESS);
    EXPECT_EQ(sent(), before + 1);

    // The same port changes role from here on. Each role gets a different time, so a value kept in
    // another role's field would show: 40000 microseconds must appear as 40 in the client's.
    port->PortType = PORT_TYPE_P2P_CLIENT;
    ASSERT_EQ(ZQCmdUpdateStayTime(adapter_, port, 40000), STATUS_SUCCESS);
    EXPECT_EQ(lastText(), "MccP2pGcQuotaTimeInUs 40000");
    EXPECT_EQ(adapter_->MccCurrGCStayTime, 40u);
    port->PortType = PORT_TYPE_STATION;
    ASSERT_EQ(ZQCmdUpdateStayTime(adapter_, port, 60000), STATUS_SUCCESS);
    EXPECT_EQ(lastText(), "MccStaQuotaTimeInUs 60000");
    EXPECT_EQ(adapter_->MccCurrSTAStayTime, 60u);

    // One count serves all the refused calls below, so none of them may send anything.
    before = sent();
    EXPECT_EQ(ZQCmdUpdateGoBrakeTime(adapter_, port, 5000), STATUS_UNSUCCESSFUL);  // no group owner
    EXPECT_EQ(ZQCmdUpdateStayTime(adapter_, port, 0), STATUS_UNSUCCESSFUL);
    port->Cfg.MccStayTimeEnable = 0;
    EXPECT_EQ(ZQCmdUpdateStayTime(adapter_, port, 30000), STATUS_UNSUCCESSFUL);
    // Back as group owner with a non-zero time, the port has only the switch left as a reason to
    // refuse the brake time.
    port->PortType = PORT_TYPE_P2P_GO;
    EXPECT_EQ(ZQCmdUpdateGoBrakeTime(adapter_, port, 5000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent(), before);
    // The refused calls with 0 and 30000 must not replace the value of the last stay time that was
    // sent.
    EXPECT_EQ(adapter_->MccCurrSTAStayTime, 60u);
}

// The lookup returns a row index, or -1 when nothing matches, so a result must be checked before
// it is used as an index. Names are compared instead of positions, which lets rows be added or
// moved in the table.
TEST(UniCmdMap, LookupFollowsTheKeysAndSkipsDisabledRows) {
    EXPECT_STREQ(nicUniCmdMap()[nicUniCmdLookupMap(0xC0, 0)].Name, "nicUniCmdAccessReg");
    // With an extended id only the extended key counts.
    EXPECT_STREQ(nicUniCmdMap()[nicUniCmdLookupMap(0xED, 0x3C)].Name, "nicUniCmdGetTsf");
    EXPECT_STREQ(nicUniCmdMap()[nicUniCmdLookupMap(0x1E, 0)].Name, "nicUniCmdSetWmmPsTestParams");
    EXPECT_STREQ(nicUniCmdMap()[nicUniCmdLookupMap(0xED, 0x4F)].Name, "nicUniCmdEfuseFreeBlock");
    EXPECT_EQ(nicUniCmdLookupMap(0x42, 0), -1);
    // A disabled row never matches, even when its keys do; the next one does.
    const UniCmdMapRow rows[] = {
        {0x0A, UNI_CMD_MAP_ROW_DISABLED, 0, "off", nullptr},
        {0xED, UNI_CMD_MAP_ROW_DISABLED, 0x4D, "off ext", nullptr},
        {0x0A, 0, 0, "on", nullptr},
    };
    // Row 0 has the same id but is disabled, so the search goes on to row 2. For the extended id
    // 0x4D the disabled row is the only match, which gives -1.
    EXPECT_EQ(nicUniCmdLookupRows(rows, 0x0A, 0), 2);
    EXPECT_EQ(nicUniCmdLookupRows(rows, 0xED, 0x4D), -1);
}
