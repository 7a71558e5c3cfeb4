// The scan engine on the stand-in OS: the scan and channel commands byte by
// byte in both formats, the synchronisation machine's scan start and end
// with its time-out and the reboot scan, the scan and grant events in the
// legacy and unified forms, split scans and the MLME channel tables, and
// the scan elements.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/nic_uni_cmd_scan.h"
#include "driver/Common/recv.h"
#include "driver/Common/nic_uni_event_handler.h"
#include "driver/Common/recv_scan.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/kernel/clock.h"
#include "os/kernel/timer.h"
#include "os/wdi/oids.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Drives the scan code on a prepared adapter and looks at what it leaves behind. The fixture
// replaces the command sender with Record, which stores commands in gCmds and returns gCmdStatus,
// so no firmware is involved. PostScan runs a scan request on the test thread, the event helpers
// feed back a scan-done or a grant, and Ring and ScanDones read the messages left on the MLME
// queue. Tests that need those messages handled call MlmeHandler or take them off themselves. The
// token in each scan command links it to its scan-done event.
struct Cmd {
    uint8_t id;
    uint8_t option;
    std::vector<uint8_t> payload;
};
std::vector<Cmd> gCmds;
// A test sets this to a failure to see how the scan code copes when a command cannot be sent. The
// command is recorded all the same.
NTSTATUS gCmdStatus = STATUS_SUCCESS;

NTSTATUS Record(PortContext*, uint8_t id, uint8_t, uint8_t, uint8_t, uint8_t option,
                const uint8_t* payload, uint16_t length, FwCmdCallback, void*, uint32_t) {
    // The payload is copied because the sender's buffer need not outlive the call. The completion
    // callback is not run, so a test that needs an answer from the firmware has to feed in the
    // event itself.
    gCmds.push_back({id, option, std::vector<uint8_t>(payload, payload + length)});
    return gCmdStatus;
}

// A scan start may send other commands besides the scan, such as 0x0F for a roaming scan, so tests
// count by id. The order of sending is kept.
std::vector<Cmd> CmdsWithId(uint8_t id) {
    std::vector<Cmd> out;
    for (const Cmd& c : gCmds) {
        if (c.id == id) out.push_back(c);
    }
    return out;
}

struct Queued {
    uint32_t machine;
    uint32_t msg;
    std::vector<uint8_t> body;
};

class ScanEngine : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        // These are globals shared by the tests of this program, so leftovers from an earlier test
        // would be counted here.
        gCmds.clear();
        gCmdStatus = STATUS_SUCCESS;
        BuildPools();
        CreatePort0();
        port0_->InUse = 1;
        port0_->BssIndex = 0;
        adapter_->BssSlots[0] = {1, port0_};
        ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
        gZqCmdSendSetQueryRequest = Record;
        adapter_->Radio.Software = 1;
        adapter_->Radio.Hardware = 1;
        adapter_->RadioOn = 1;
        // The default chip is a Wren, which takes the 1188-byte scan record. Tests of other chips
        // overwrite the id before they build or send.
        adapter_->PciDeviceId = 0x3A43;
        // With an OS scan pending, a scan that cannot start is ended by the time-out; without the
        // flag it ends at once. Most tests want the OS case, and the driver-started one clears the
        // flag.
        adapter_->AdapterFlags.fetch_or(AF_OS_SCAN_PENDING);
        auto& reg = adapter_->Registry;
        reg.RebootScanEnhancement = 0;
        reg.RebootScanRetryThreshold = 2;
        // The dwell times differ between the situations, so the numbers in a sent record show
        // which pair was chosen: 40 and 70 when not associated, 30 and 60 for roaming, 80 and 110
        // for a single channel.
        reg.CustomizeMinDwellTime = 20;
        reg.CustomizeDFSTime = 20;
        reg.CustomizeOneChMinDwellTime = 80;
        reg.CustomizeOneChDFSTime = 110;
        reg.CustomizeUnAssocMinDwellTime = 40;
        reg.CustomizeUnAssocDFSTime = 70;
        reg.CustomizeInfraOnMinDwellTime = 20;
        reg.CustomizeInfraOnDFSTime = 30;
        reg.CustomizeRoamMinDwellTime = 30;
        reg.CustomizeRoamDFSTime = 60;
        reg.FWBuildScnChList = 1;
        adapter_->FirstScan = 2;
        adapter_->ScanReq = ScanReqParams{};
        // The plan has 13 channels in 2.4 GHz and 8 in 5 GHz. The counts of 21 in the tests below,
        // and the entry positions in the domain command, rest on this list and its order.
        for (uint8_t c = 1; c <= 13; ++c) AddChannel(c, RLM_BAND_2G4);
        for (uint8_t c : {36, 40, 44, 48, 52, 100, 149, 165}) AddChannel(c, RLM_BAND_5G);
    }
    void TearDown() override {
        gZqCmdSendSetQueryRequest = nullptr;
        MlmeHalt(adapter_, port0_);
        // The halt has to come first, since it stops the scan timers. One that is still armed
        // would later fire on an adapter that no longer exists.
        EXPECT_EQ(os::ArmedTimerCount(), 0u);
        AdapterFixture::TearDown();
    }

    void AddChannel(uint8_t channel, uint32_t band) {
        adapter_->ChannelList[adapter_->ChannelListNum++] = ChannelListEntry{channel, band, 0, 0};
    }

    std::vector<Queued> Ring() {
        std::vector<Queued> out;
        MlmeQueue& q = adapter_->Mlme;
        for (uint32_t i = 0; i < q.Count; ++i) {
            // The queue is circular, so the position wraps at MLME_QUEUE_SIZE. Entries are copied
            // and not taken off, which lets a test look at the queue several times.
            const MlmeQueueElement& e = q.Entries[(q.ReadIndex + i) % MLME_QUEUE_SIZE];
            out.push_back({e.MachineId, e.MsgId,
                           std::vector<uint8_t>(e.Body, e.Body + e.BodyLength)});
        }
        return out;
    }
    // Scan-done messages to connection control, with their statuses.
    std::vector<uint32_t> ScanDones() {
        std::vector<uint32_t> out;
        for (const Queued& m : Ring()) {
            if (m.machine == MLME_CNTL_STATE_MACHINE && m.msg == CntlMsgScanDone) {
                uint32_t status = 0;
                std::memcpy(&status, m.body.data(), sizeof status);
                out.push_back(status);
            }
        }
        return out;
    }

    // Runs the scan request through the machine's table on the test thread;
    // what the action posts stays on the ring.
    void PostScan() {
        auto element = std::make_unique<MlmeQueueElement>();
        element->MachineId = SYNC_STATE_MACHINE;
        element->MsgId = SyncMsgScanReq;
        element->BodyLength = SCAN_SAVED_MSG_LENGTH;
        const StateMachine& m = port0_->SyncMachine;
        // The table has one row of NrMsg handlers per state, so the current state picks the
        // handler. This is why tests set CurrState before they call PostScan: the same message is
        // dropped while joining and restarts a scan while scanning.
        m.TransFunc[m.CurrState * m.NrMsg + SyncMsgScanReq](adapter_, element.get());
    }

    // The legacy scan-done event with the token.
    void LegacyScanDone(uint8_t token) {
        std::vector<uint8_t> event(sizeof(LegacyEventHeader) + 100, 0);
        event[0] = static_cast<uint8_t>(event.size());
        event[4] = FW_EVENT_SCAN_DONE;
        // The token is at byte 12, and the event ends a scan only if it equals the token of the
        // scan last sent.
        event[12] = token;
        ProcessScanDoneEventRow(adapter_, event);
    }
};

// ---------------------------------------------------------------- command layouts

TEST_F(ScanEngine, ScanRequestSecondFormatGoldenBytesOnBothGenerations) {
    ScanReqParams req;
    req.ScanToken = 7;
    req.BssIndex = 0;
    req.ScanType = SCAN_TYPE_ACTIVE;
    req.SsidType = SCAN_SSID_LISTED;
    req.SsidCount = 2;
    req.SsidLength[0] = 3;
    std::memcpy(req.Ssid[0], "abc", 3);
    req.SsidLength[1] = 1;
    req.Ssid[1][0] = 'z';
    req.ShortSsidCount = 1;
    std::memcpy(req.ShortSsid[0], "\x11\x22\x33\x44", 4);
    req.DfsDwellTime = 0x0102;
    req.ChannelDwellTime = 0x0304;
    req.MinDwellTime = 0x0506;
    req.ChannelKind = SCAN_CHANNEL_LISTED;
    req.ChannelCount = 2;
    req.Channels[0] = {1, 6};
    req.Channels[1] = {2, 36};
    req.ExtraIeLength = 3;
    req.ExtraIe[0] = 0xDD;
    req.ExtraIe[1] = 0x01;
    req.ExtraIe[2] = 0xAA;

    // The expected record starts as zeros, so a stray byte anywhere in the 1208 fails the
    // comparison. SSIDs are in 36-byte slots from byte 8, a length and then the text at +4, which
    // puts the second length at 44 and its text at 48.
    std::vector<uint8_t> expect(1208, 0);
    expect[0] = 7;
    expect[2] = 1;
    expect[3] = 4;
    expect[4] = 2;
    expect[8] = 3;
    std::memcpy(&expect[12], "abc", 3);
    expect[44] = 1;
    expect[48] = 'z';
    // The dwell times are stored low byte first, and the three test values have different bytes,
    // so a swapped field or byte order shows up. The channel dwell time 0x0304 is repeated at byte
    // 828.
    expect[152] = 0x02, expect[153] = 0x01;
    expect[154] = 0x04, expect[155] = 0x03;
    expect[156] = 0x06, expect[157] = 0x05;
    expect[158] = 4;
    expect[159] = 2;
    expect[160] = 1, expect[161] = 6, expect[162] = 2, expect[163] = 36;
    expect[224] = 3;
    expect[226] = 0xDD, expect[227] = 0x01, expect[228] = 0xAA;
    expect[828] = 0x04, expect[829] = 0x03;
    expect[1148] = 1;
    std::memcpy(&expect[1188], "\x11\x22\x33\x44", 4);

    uint8_t out[SCAN_REQ_V2_CMD_LEN];
    adapter_->PciDeviceId = 0x3A45;
    ASSERT_EQ(ZqCmdBuildScanReqV2(adapter_, port0_, req, out), 1208u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 1208), expect);

    // Finch shares the older register generation but takes the short SSIDs.
    adapter_->PciDeviceId = 0x3A44;
    ASSERT_EQ(ZqCmdBuildScanReqV2(adapter_, port0_, req, out), 1208u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 1208), expect);

    // Osprey, Heron and Wren take 1188 bytes: no short SSIDs.
    adapter_->PciDeviceId = 0x3A41;
    ASSERT_EQ(ZqCmdBuildScanReqV2(adapter_, port0_, req, out), 1188u);
    expect.resize(1188);
    // The count of short SSIDs must go to 0 with the shorter record, or it would announce a list
    // that lies past the record's end.
    expect[1148] = 0;
    EXPECT_EQ(std::vector<uint8_t>(out, out + 1188), expect);
}

// One way of cutting a channel list, with the bytes the command must then carry. The channels are
// numbered from 1, so a channel number also tells its place in the list.
struct ChannelSplitCase {
    const char* name;
    uint8_t count;
    uint8_t splitStart;
    uint8_t splitCount;
    uint8_t first;   // byte 159
    uint8_t second;  // byte 826
    uint8_t more;    // byte 7
    uint8_t type;    // byte 158
    uint8_t firstChannel;
};

class ScanChannelSplit : public ScanEngine, public ::testing::WithParamInterface<ChannelSplitCase> {};

// Forty channels become 32 in the first list and 8 in the second, with the more byte set.
// Sixty-five fit neither way, so no list is sent and the type falls back to 0. A split part
// starting at 39 of 40 with a count of 3 is cut to the one channel left, number 40.
TEST_P(ScanChannelSplit, SecondFormatCarriesAtMost64ChannelsInTwoLists) {
    const ChannelSplitCase& c = GetParam();
    ScanReqParams req;
    req.ChannelKind = SCAN_CHANNEL_LISTED;
    req.ChannelCount = c.count;
    for (uint8_t i = 0; i < c.count; ++i) req.Channels[i] = {1, static_cast<uint8_t>(i + 1)};
    req.SplitStart = c.splitStart;
    req.SplitCount = c.splitCount;
    uint8_t out[SCAN_REQ_V2_CMD_LEN];
    ZqCmdBuildScanReqV2(adapter_, port0_, req, out);
    EXPECT_EQ(out[159], c.first);
    EXPECT_EQ(out[826], c.second);
    EXPECT_EQ(out[7], c.more);
    EXPECT_EQ(out[158], c.type);
    EXPECT_EQ(out[161], c.firstChannel);
    if (c.second != 0) {
        // The second list starts at byte 830 with pairs of band and channel, so byte 831 is its
        // first channel: 33 follows directly on the 32 of the first list.
        EXPECT_EQ(out[831], 33 + c.splitStart);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ScanChannelSplit,
    ::testing::Values(ChannelSplitCase{"three", 3, 0, 0, 3, 0, 0, 4, 1},
                      ChannelSplitCase{"forty", 40, 0, 0, 32, 8, 1, 4, 1},
                      ChannelSplitCase{"sixty_four", 64, 0, 0, 32, 32, 1, 4, 1},
                      ChannelSplitCase{"sixty_five_none", 65, 0, 0, 0, 0, 0, 0, 0},
                      ChannelSplitCase{"split_part", 40, 30, 3, 3, 0, 0, 4, 31},
                      ChannelSplitCase{"split_past_end", 40, 39, 3, 1, 0, 0, 4, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanEngine, ScanRequestFirstFormatCutsChannelsAndElementsToItsFields) {
    ScanReqParams req;
    req.ScanToken = 3;
    req.SsidCount = 1;
    // The announced length is beyond the 32 bytes a slot holds. The builder has to limit both the
    // length byte and the copy.
    req.SsidLength[0] = 40;  // longer than an SSID: 32 bytes go
    std::memset(req.Ssid[0], 'x', 32);
    req.ChannelKind = SCAN_CHANNEL_LISTED;
    req.ChannelCount = 40;
    for (uint8_t i = 0; i < 40; ++i) req.Channels[i] = {1, static_cast<uint8_t>(i + 1)};
    req.ExtraIeLength = 700;
    std::memset(req.ExtraIe, 0x5A, sizeof req.ExtraIe);
    uint8_t out[SCAN_REQ_CMD_LEN];
    ZqCmdBuildScanReqV1(req, out);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[4], 32);
    // The SSID text runs from byte 12 to 43, so this is its last byte. The 32 channel pairs start
    // at 48, which puts the last pair at 110 and 111, and the 600 element bytes run from 114 to
    // 713.
    EXPECT_EQ(out[43], 'x');
    EXPECT_EQ(out[44], 4);
    EXPECT_EQ(out[45], 32);
    EXPECT_EQ(out[110], 1);
    EXPECT_EQ(out[111], 32);
    EXPECT_EQ(out[112] | (out[113] << 8), 600);
    EXPECT_EQ(out[713], 0x5A);

    // Two SSIDs: the first format names none.
    req.SsidCount = 2;
    // The same buffer is used again, so the zeros checked below also show that the builder clears
    // what the previous record left there.
    ZqCmdBuildScanReqV1(req, out);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[12], 0);
}

TEST_F(ScanEngine, ChannelRequestReleasesAHeldGrantFirst) {
    PortContext* port = port0_;
    port->OperatingBw = 1;
    port->PortCentralChannel = 38;
    ASSERT_EQ(ZqCmdChPrivilage(adapter_, port, 36, 2, CH_PRIVILEGE_REQUEST, CH_REQ_TYPE_CONNECT,
                               nullptr, nullptr, 0, 0x5),
              STATUS_SUCCESS);
    ASSERT_EQ(gCmds.size(), 1u);
    // The bytes begin with BSS index 0, token 1, action 0 and channel 36. Band 2, the port's
    // bandwidth 1 and its centre channel 38 follow, and bytes 10 and 11 hold the request type and
    // the last argument.
    const std::vector<uint8_t> request = {0, 1, 0, 36, 0, 2, 1, 38, 0, 0, 4, 5,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(gCmds[0].id, 0x1C);
    EXPECT_EQ(gCmds[0].option, FW_CMD_OPTION_WAIT_RESPONSE);
    EXPECT_EQ(gCmds[0].payload, request);

    // The firmware grants it; the next request gives it back first.
    std::vector<uint8_t> grant(sizeof(LegacyEventHeader) + 8, 0);
    grant[12] = 0;
    grant[12 + 3] = 36;
    grant[12 + 5] = 2;
    // The grant event is what marks the channel as held; a request alone does not. Without this
    // step the next request would have nothing to release.
    ProcessChPrivilegeEvent(adapter_, grant);
    ASSERT_EQ(adapter_->ChPrivilegeHeld.load(), 1);
    ZqCmdChPrivilage(adapter_, port, 40, 2, CH_PRIVILEGE_REQUEST, 2, nullptr, nullptr, 0, 0);
    // The second request adds two commands: a release carrying the old token 1 with action 1, sent
    // without waiting, and then the request itself with token 2.
    ASSERT_EQ(gCmds.size(), 3u);
    EXPECT_EQ(gCmds[1].option, FW_CMD_OPTION_NO_WAIT);
    EXPECT_EQ(std::vector<uint8_t>(gCmds[1].payload.begin(), gCmds[1].payload.begin() + 4),
              (std::vector<uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(gCmds[2].payload[1], 2);                                  // next token
    EXPECT_EQ(gCmds[2].payload[12] | (gCmds[2].payload[13] << 8), 500);  // type 2
    // The release clears the mark, and it stays clear until the firmware grants the new request.
    EXPECT_EQ(adapter_->ChPrivilegeHeld.load(), 0);

    // A release without a grant sends nothing.
    gCmds.clear();
    EXPECT_EQ(ZqCmdChPrivilageAbort(adapter_, port), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(gCmds.empty());
}

// Asks for more than each table of the record can take: 12 networks with two pairs each need 24
// match entries where 16 fit, and 90 usable channels where 74 fit. A builder that trusted the
// counts would run over the neighbouring table.
TEST_F(ScanEngine, OffloadRecordKeepsToItsTablesAndSkipsEmptyChannels) {
    auto* request = new NloOffloadRequest{};
    request->NetworkCount = 12;
    for (uint32_t n = 0; n < 12; ++n) {
        NloNetwork& net = request->Networks[n];
        net.SsidLength = 4;
        std::memcpy(net.Ssid, "net0", 4);
        net.Ssid[3] = static_cast<uint8_t>('a' + n);
        net.Hidden = 1;
        net.PairCount = 2;
        net.Pairs[0] = {0x01, 0x0102};
        net.Pairs[1] = {0x02, 0x0304};
    }
    request->ChannelCount = 100;
    for (uint32_t i = 0; i < 100; ++i) {
        request->Channels[i] = {1, static_cast<uint8_t>(i % 10 == 0 ? 0 : i)};
    }
    for (uint32_t i = 0; i < 6; ++i) request->Values[i] = 0x10 + i;
    uint8_t out[NLO_CONFIG_CMD_LEN];
    ZqCmdBuildNLOConfig(port0_, *request, 9, out);
    delete request;

    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 9);
    EXPECT_EQ(out[3], 16);  // 12 x 2 pairs, 16 entries held
    // Hidden table: ten entries, the last one at 8 + 9 x 36.
    EXPECT_EQ(out[8 + 9 * 36], 4);
    // Hidden rows are written per pair and not per network: row 9 is pair 1 of network 4, because
    // 4 x 2 + 1 = 9, hence the 'e'.
    EXPECT_EQ(out[8 + 9 * 36 + 4 + 3], 'e');
    // Network entry 15 = network 7, pair 1: SSID, length at +33, flags at +34.
    const size_t e15 = 368 + 15 * 44;
    EXPECT_EQ(out[e15 + 3], 'h');
    EXPECT_EQ(out[e15 + 33], 4);
    // The pair's own 0x02 comes out with bit 7 set in addition.
    EXPECT_EQ(out[e15 + 34], 0x82);
    EXPECT_EQ(out[e15 + 36] | (out[e15 + 37] << 8), 0x0304);
    EXPECT_EQ(out[1072], 4);
    // Of the 100 channels ten are 0 and are left out, and the other 90 are cut to 74. Entry 0 is
    // therefore channel 1, and entry 9 is channel 11, because channel 10 is one of the empty ones.
    EXPECT_EQ(out[1073], 74);
    EXPECT_EQ(out[1076 + 1], 1);         // channel 0 skipped
    EXPECT_EQ(out[1076 + 2 * 9 + 1], 11);  // 10 skipped too
    EXPECT_EQ(out[1224], 0);
    // The order differs from the request's: these are Values 2, 4, 3 and 5. A plain copy of the
    // array would swap the middle two.
    const uint32_t values[4] = {0x12, 0x14, 0x13, 0x15};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out[1228 + 4 * i], values[i]);
}

TEST_F(ScanEngine, AbortSendsTheTokenOnlyWhileAScanRuns) {
    adapter_->ScanReq.ScanToken = 42;
    EXPECT_EQ(ZqCmdSendAbortScan(adapter_, port0_), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(gCmds.empty());
    // The flag is the condition for an abort. Without it the call fails and sends nothing, so the
    // firmware is not asked to cancel a token it is not scanning for.
    adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING);
    EXPECT_EQ(ZqCmdSendAbortScan(adapter_, port0_), STATUS_SUCCESS);
    ASSERT_EQ(gCmds.size(), 1u);
    EXPECT_EQ(gCmds[0].id, 0x1B);
    EXPECT_EQ(gCmds[0].payload, (std::vector<uint8_t>{42, 0, 0, 0}));

    // The argument is inverted against what the name suggests: 0 switches the offload on and marks
    // it active, and 1 switches it off.
    EXPECT_EQ(ZqCmdEnableNLO(adapter_, port0_, 0), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Nlo.Active, 1);
    EXPECT_EQ(gCmds.back().payload, (std::vector<uint8_t>{0, 0, 0, 0}));
    ZqCmdEnableNLO(adapter_, port0_, 1);
    EXPECT_EQ(adapter_->Nlo.Active, 0);
}

TEST_F(ScanEngine, DomainSecondFormatListsOnlyPreferred6gChannelsOnThe6gChips) {
    adapter_->CountryCode[0] = 'U';
    adapter_->CountryCode[1] = 'S';
    for (uint8_t c : {1, 5, 9, 21, 37}) AddChannel(c, RLM_BAND_6G);
    adapter_->ChannelList[0].Flags = 0x2;
    // The buffer takes the head plus a full channel list, the longest record the builder can
    // produce.
    constexpr uint32_t kMax = DOMAIN_V2_CMD_HEAD + DOMAIN_V2_ENTRY_LEN * CHANNEL_LIST_MAX;
    uint8_t out[kMax];
    // Without the 6 GHz setting every entry goes, byte 10 stays 0.
    uint32_t length = ZqCmdBuildDomainInfoV2(adapter_, 0, out);
    EXPECT_EQ(out[0], 'U');
    EXPECT_EQ(out[8], 13);
    EXPECT_EQ(out[9], 8);
    EXPECT_EQ(out[10], 0);
    // The length counts 13 + 8 = 21 entries of 8 bytes after the 12-byte head, so the five 6 GHz
    // channels added above are not in it.
    EXPECT_EQ(length, 12u + 8u * 21u);
    EXPECT_EQ(out[12], 1);
    EXPECT_EQ(out[16], 2);  // channel flags
    ZqCmdBuildDomainInfoV2(adapter_, 1, out);
    EXPECT_EQ(out[16], 0);  // plain list
    // With it: 5, 21 and 37 only.
    adapter_->PciDeviceId = 0x3A42;
    // The chip id, this setting and the firmware's capability are set together to get a 6 GHz
    // list.
    adapter_->Registry.Config_6G = 1;
    adapter_->FwCap6Ghz = 1;
    length = ZqCmdBuildDomainInfoV2(adapter_, 0, out);
    EXPECT_EQ(out[10], 3);
    EXPECT_EQ(length, 12u + 8u * 24u);
    // The 6 GHz entries follow the 21 others. Channels 1 and 9 are missing because the three that
    // go are 16 apart, starting at 5.
    EXPECT_EQ(out[12 + 8 * 21], 5);
    EXPECT_EQ(out[12 + 8 * 23], 37);
}

// ---------------------------------------------------------------- unified scan commands

std::vector<uint8_t> Unified(PortContext* port, uint8_t legacyId, std::vector<uint8_t> legacy) {
    UniCmdRequest request;
    request.LegacyId = legacyId;
    request.LegacyPayload = legacy;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    switch (legacyId) {
        case 0x03: status = nicUniCmdScanReqV2(port, &request); break;
        case 0x1B: status = nicUniCmdScanCancel(port, &request); break;
        case 0x61: status = nicUniCmdSchedScanEnable(port, &request); break;
        case 0x62: status = nicUniCmdSchedScanReq(port, &request); break;
    }
    std::vector<uint8_t> out;
    if (status == STATUS_SUCCESS && request.Head != nullptr) {
        out.assign(request.Head->Payload, request.Head->Payload + request.Head->PayloadLength);
        EXPECT_EQ(request.Head->CommandId, 0x16);
        // The builder hands over the entry, so it is freed here, after the payload was copied. The
        // size passed has to be the entry plus its payload, the same as was allocated.
        FreeMemoryWithMetaData(request.Head, sizeof(UniCmdEntry) + request.Head->PayloadLength);
    }
    return out;
}

// Tag and length of each element of a unified payload (after the fixed 4).
std::vector<std::pair<uint16_t, uint16_t>> Tlvs(const std::vector<uint8_t>& p) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    size_t at = 4;
    while (at + 4 <= p.size()) {
        const uint16_t tag = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
        const uint16_t len = static_cast<uint16_t>(p[at + 2] | (p[at + 3] << 8));
        out.push_back({tag, len});
        if (len < 4) break;
        at += len;
    }
    return out;
}

TEST_F(ScanEngine, UnifiedScanRequestCarriesOnlyThePresentTags) {
    std::vector<uint8_t> legacy(1208, 0);
    legacy[0] = 9;
    std::memcpy(&legacy[1112], "\x02\x11\x22\x33\x44\x55", 6);
    std::vector<uint8_t> p = Unified(port0_, 0x03, legacy);
    // The fixed 4 bytes and elements of 20, 16 and 16 make 56. An empty record thus still carries
    // these three, while SSIDs, channels and extra elements are left out.
    ASSERT_EQ(p.size(), 56u);
    EXPECT_EQ(p[0], 9);
    using T = std::vector<std::pair<uint16_t, uint16_t>>;
    EXPECT_EQ(Tlvs(p), (T{{0x01, 20}, {0x0B, 16}, {0x0E, 16}}));
    EXPECT_EQ(p[24 + 4], 0x02);  // the single BSSID
    EXPECT_EQ(p[24 + 11], 4);

    // Three channels, five IE bytes, seven SSIDs announced (four sent).
    legacy[158] = 4;
    legacy[159] = 3;
    legacy[224] = 5;
    // Seven SSIDs are cut to four: 8 bytes of heads and four 36-byte slots give the length 152 of
    // tag 0x0A. The three channels need 14 bytes and are padded to 16.
    legacy[4] = 7;
    p = Unified(port0_, 0x03, legacy);
    EXPECT_EQ(Tlvs(p), (T{{0x01, 20}, {0x0A, 152}, {0x0B, 16}, {0x0C, 16}, {0x0D, 16},
                          {0x0E, 16}}));

    // A neighbour-report list: four BSSID elements.
    legacy[6] = 0x08;
    legacy[1124] = 0xAB;
    legacy[1149] = 36;
    p = Unified(port0_, 0x03, legacy);
    const auto tlvs = Tlvs(p);
    EXPECT_EQ(std::count(tlvs.begin(), tlvs.end(), std::pair<uint16_t, uint16_t>{0x0B, 16}), 4);

    // Only the 1208-byte record of command 0x03 is taken.
    UniCmdRequest wrong;
    wrong.LegacyId = 0x03;
    // 1188 bytes is the record of the older chips. Reading the short SSIDs at byte 1188 would run
    // past its end, so the builder reports a mismatch.
    std::vector<uint8_t> shortRecord(1188, 0);
    wrong.LegacyPayload = shortRecord;
    EXPECT_EQ(nicUniCmdScanReqV2(port0_, &wrong), UNI_CMD_BUILDER_MISMATCH);
}

TEST_F(ScanEngine, UnifiedScheduledScanCancelAndEnable) {
    std::vector<uint8_t> legacy(1288, 0);
    legacy[1] = 3;
    legacy[3] = 12;  // ten SSIDs sent
    legacy[4] = 20;  // sixteen match sets sent
    legacy[1072] = 4;
    legacy[1073] = 2;
    legacy[1224] = 1;
    std::vector<uint8_t> p = Unified(port0_, 0x62, legacy);
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[1], 1);
    using T = std::vector<std::pair<uint16_t, uint16_t>>;
    // The cuts show in the lengths: 8 + 10 x 36 = 368 for the SSIDs, 8 + 16 x 44 = 712 for the
    // match sets and 8 + 2 x 2 = 12 for the two channels.
    EXPECT_EQ(Tlvs(p), (T{{0x03, 28}, {0x0A, 368}, {0x0C, 12}, {0x0F, 712}, {0x05, 28}}));
    EXPECT_EQ(p[4 + 28 + 4], 4);  // SSID type

    EXPECT_EQ(Unified(port0_, 0x1B, {5, 1, 0, 0}),
              (std::vector<uint8_t>{5, 0, 0, 0, 2, 0, 8, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Unified(port0_, 0x61, {1, 0, 0, 0}),
              (std::vector<uint8_t>{0, 0, 0, 0, 4, 0, 8, 0, 1, 0, 0, 0}));
    // A cancel record one byte short is refused and not read past its end.
    EXPECT_TRUE(Unified(port0_, 0x1B, {5, 1, 0}).empty());
}

// ---------------------------------------------------------------- scan start and end

TEST_F(ScanEngine, ScanStartSendsTheRecordWithStationElementsAndEndsOnItsToken) {
    PostScan();
    const auto scans = CmdsWithId(0x03);
    ASSERT_EQ(scans.size(), 1u);
    const std::vector<uint8_t>& p = scans[0].payload;
    EXPECT_EQ(p.size(), 1188u);  // Wren: first generation
    EXPECT_EQ(p[0], 1);          // first token
    // Two elements are added to a request that had none: 12 bytes of extended capabilities, id
    // 127, and 9 bytes of MBO-OCE, id 0xDD, which starts right behind the first.
    EXPECT_EQ(p[224], 12 + 9);   // extended capabilities and MBO-OCE
    EXPECT_EQ(p[226], 127);
    EXPECT_EQ(p[226 + 12], 0xDD);
    EXPECT_EQ(p[154 + 2] | (p[157] << 8), 40);  // unassociated minimum dwell
    EXPECT_EQ(p[152], 70);
    EXPECT_EQ(port0_->SyncMachine.CurrState, SyncStateScan);
    EXPECT_NE(adapter_->AdapterFlags.load() & AF_SCAN_RUNNING, 0u);
    EXPECT_EQ(adapter_->ScanReq.ScansSent, 1);

    LegacyScanDone(2);  // another scan's token
    EXPECT_TRUE(ScanDones().empty());
    // An event with a foreign token is noted as received but does not end the scan. Otherwise a
    // late event of an earlier scan would cut the running one short.
    EXPECT_EQ(adapter_->ScanDoneReceived.load(), 1);
    LegacyScanDone(1);
    EXPECT_EQ(ScanDones(), (std::vector<uint32_t>{0}));
}

TEST_F(ScanEngine, ScanDuringAJoinIsDroppedAndDuringAScanRestarts) {
    port0_->SyncMachine.CurrState = SyncStateJoin;
    PostScan();
    EXPECT_TRUE(gCmds.empty());
    port0_->SyncMachine.CurrState = SyncStateScan;
    // The first request in this state and the second are both sent, and each takes a new token.
    // The request dropped during the join used none, so the last token is 2.
    PostScan();
    PostScan();
    EXPECT_EQ(CmdsWithId(0x03).size(), 2u);
    EXPECT_EQ(adapter_->ScanReq.ScanToken, 2);
}

TEST_F(ScanEngine, RadioOffSendsNothingAndTheTimeOutEndsTheOsScan) {
    adapter_->Radio.Software = 0;
    PostScan();
    EXPECT_TRUE(gCmds.empty());
    EXPECT_TRUE(ScanDones().empty());
    NdisAcquireSpinLock(&adapter_->TaskLock);
    // The time-out looks at the current task to see whether the OS is waiting for a scan, so the
    // test sets it here and clears it again at the end. The field is shared and is written under
    // its lock.
    adapter_->TaskCb.CurrentTaskOid = OID_WDI_TASK_SCAN;
    NdisReleaseSpinLock(&adapter_->TaskLock);
    // The time-out falls at exactly 40 ms on the virtual clock: nothing may happen at 39, and the
    // next millisecond fires it.
    os::Clock::AdvanceMs(39);
    EXPECT_TRUE(ScanDones().empty());
    os::Clock::AdvanceMs(1);
    // The timer posts the end to connection control on the MLME thread,
    // which ends the scan as done.
    MlmeQueueElement* timedOut = nullptr;
    ASSERT_TRUE(MlmeDequeue(adapter_, &adapter_->Mlme, &timedOut));
    ASSERT_NE(timedOut, nullptr);
    EXPECT_EQ(timedOut->MachineId, MLME_CNTL_STATE_MACHINE);
    EXPECT_EQ(timedOut->MsgId, CntlMsgScanTimedOut);
    MlmeCntlMachinePerformAction(adapter_, &port0_->CntlMachine, timedOut);
    // A dequeued entry belongs to whoever took it until its valid mark is cleared. The test does
    // here what the MLME loop does after an action, with the length reset first and the mark
    // released last.
    timedOut->BodyLength = 0;
    timedOut->Valid.store(0, std::memory_order_release);
    // The status is 0 although no command was sent: the OS gets a normal end of its scan and not
    // an error.
    ASSERT_EQ(ScanDones(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateWaitOidListScan);
    NdisAcquireSpinLock(&adapter_->TaskLock);
    adapter_->TaskCb.CurrentTaskOid = 0;
    NdisReleaseSpinLock(&adapter_->TaskLock);
}

TEST_F(ScanEngine, DriverStartedScanThatCannotStartEndsAtOnceWithFailure) {
    // No OS scan is waiting, so there is nothing to stretch until the time-out. The failed send is
    // reported at once, and the running flag must be taken back, or a later abort would be sent
    // for a scan that never began.
    adapter_->AdapterFlags.fetch_and(~AF_OS_SCAN_PENDING);
    gCmdStatus = STATUS_UNSUCCESSFUL;
    PostScan();
    EXPECT_EQ(ScanDones(), (std::vector<uint32_t>{static_cast<uint32_t>(STATUS_UNSUCCESSFUL)}));
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_SCAN_RUNNING, 0u);
}

TEST_F(ScanEngine, ExtraElementsAreAppendedOnlyWhenTheyFitTheField) {
    adapter_->PciDeviceId = 0x3A42;
    adapter_->Registry.Config_6G = 1;
    adapter_->FwCap6Ghz = 1;
    port0_->HeEnable = 1;
    struct Case {
        uint16_t before;
        bool extCap;
        bool mbo;
    };
    // Each element is decided on its own against the 600-byte field. At 581 the 12 bytes fit and
    // make 593, but 9 more would be 602. At 582 the first is already left out, yet the second
    // still fits and makes 591. At 591 the 9 bytes would end exactly at 600 and are left out.
    for (const Case& c : {Case{0, true, true}, Case{581, true, false}, Case{582, false, true},
                          Case{590, false, true}, Case{591, false, false}}) {
        SCOPED_TRACE(c.before);
        gCmds.clear();
        adapter_->ScanReq = ScanReqParams{};
        adapter_->ScanReq.ExtraIeLength = c.before;
        // The previous pass left the machine scanning, so it is put back to idle and each case
        // starts as a first scan.
        port0_->SyncMachine.CurrState = SyncStateIdle;
        PostScan();
        const auto scans = CmdsWithId(0x03);
        ASSERT_EQ(scans.size(), 1u);
        const uint16_t after = static_cast<uint16_t>(scans[0].payload[224] | (scans[0].payload[225] << 8));
        EXPECT_LE(after, 600);
        uint32_t expected = c.before + (c.extCap ? 12 : 0) + (c.mbo ? 9 : 0);
        EXPECT_GE(after, expected);
        // Whatever the HE elements add fits whole.
        if (after > expected) {
            EXPECT_EQ(scans[0].payload[226 + expected], 0xFF);  // extension element
        }
    }
}

TEST_F(ScanEngine, RoamingScanOverFewListedChannelsUsesRoamingDwellTimes) {
    // Ten listed channels get the roaming dwell times and the extra command 0x0F. Forty are too
    // many for that, and the scan falls back to the unassociated times 70 and 40, although the
    // reason is the same.
    for (uint8_t count : {10, 40}) {
        SCOPED_TRACE(count);
        gCmds.clear();
        adapter_->ScanReq = ScanReqParams{};
        adapter_->ScanReq.ScanReason = 3;
        adapter_->ScanReq.ChannelKind = SCAN_CHANNEL_LISTED;
        adapter_->ScanReq.ChannelCount = count;
        for (uint8_t i = 0; i < count; ++i) adapter_->ScanReq.Channels[i] = {1, 1};
        port0_->SyncMachine.CurrState = SyncStateIdle;
        PostScan();
        const auto scans = CmdsWithId(0x03);
        ASSERT_EQ(scans.size(), 1u);
        const auto& p = scans[0].payload;
        if (count == 10) {
            EXPECT_EQ(p[3], SCAN_SSID_ROAMING);
            EXPECT_EQ(p[152], 60);
            EXPECT_EQ(p[156], 30);
            EXPECT_EQ(p[154] | (p[155] << 8), 350);
            EXPECT_EQ(CmdsWithId(0x0F).size(), 1u);
        } else {
            EXPECT_EQ(p[152], 70);
            EXPECT_EQ(p[156], 40);
        }
    }
}

TEST_F(ScanEngine, RebootScanProbesTheLastChannelFirstUntilTheRetryThreshold) {
    adapter_->Registry.RebootScanEnhancement = 1;
    // One single-channel attempt is allowed. After it the retry count equals the threshold and the
    // shortcut is no longer taken.
    adapter_->Registry.RebootScanRetryThreshold = 1;
    adapter_->Defaults.LastChannel = 6;
    adapter_->Defaults.LastBand = RLM_BAND_2G4;
    adapter_->RebootScanPhase = REBOOT_SCAN_ARMED;
    PostScan();
    auto scans = CmdsWithId(0x03);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].payload[158], 4);
    EXPECT_EQ(scans[0].payload[159], 1);
    EXPECT_EQ(scans[0].payload[161], 6);
    EXPECT_EQ(scans[0].payload[156], 80);
    EXPECT_EQ(scans[0].payload[152], 110);
    EXPECT_EQ(adapter_->ScanReq.ChannelKind, SCAN_CHANNEL_ALL);  // the record stays
    // The phase tells the scan-done handler that this was only the one-channel probe. The channel
    // list is changed for the command alone, so the stored request can be used again for the full
    // scan.
    EXPECT_EQ(adapter_->RebootScanPhase, REBOOT_SCAN_ONE_CHANNEL_SENT);

    // Its scan-done asks for the full scan instead of ending it.
    LegacyScanDone(1);
    EXPECT_TRUE(ScanDones().empty());
    EXPECT_EQ(adapter_->RebootScanPhase, REBOOT_SCAN_ONE_CHANNEL_DONE);
    // The scan-done only posts a message; the full scan is sent when the queue is run. Its element
    // length is 21 and not 42, so the elements of the first command were not appended a second
    // time.
    MlmeHandler(adapter_);
    scans = CmdsWithId(0x03);
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[1].payload[158], 0);  // every channel
    EXPECT_EQ(scans[1].payload[224], 12 + 9);  // the scan's own elements once
    LegacyScanDone(2);
    EXPECT_EQ(ScanDones(), (std::vector<uint32_t>{0}));
    // The phase returns to armed after the full scan, so from here it is the retry count that
    // keeps the next scan from probing one channel first.
    EXPECT_EQ(adapter_->RebootScanPhase, REBOOT_SCAN_ARMED);
    EXPECT_EQ(adapter_->RebootScanRetryCount, 1);

    // The threshold is reached: the next scan is the full one at once.
    MlmeHandler(adapter_);
    PostScan();
    scans = CmdsWithId(0x03);
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[2].payload[158], 0);
}

// ---------------------------------------------------------------- events in both formats

struct EventForm {
    const char* name;
    uint16_t device;
    bool unified;
};

// Builds the same two events in the legacy and in the unified layout, so that one test body can
// require the same adapter state from both handlers.
class ScanEvents : public ScanEngine, public ::testing::WithParamInterface<EventForm> {
protected:
    void ScanDone(uint8_t token) {
        if (!GetParam().unified) {
            LegacyScanDone(token);
            return;
        }
        // Header with the token at byte 12, then tag 1 and a channel list.
        std::vector<uint8_t> event(16, 0);
        event[4] = 0x0E;
        event[6] = 2;
        event[12] = token;
        const std::vector<uint8_t> tag1 = {1, 0, 8, 0, 1, 2, 3, 4};
        std::vector<uint8_t> tag2 = {2, 0, 0, 0, 70, 0, 0, 0};
        for (int i = 0; i < 70; ++i) {
            const uint8_t e[8] = {static_cast<uint8_t>(i + 1), 0, 1, 0, 0x34, 0x12, 0, 0};
            tag2.insert(tag2.end(), e, e + 8);
        }
        // With 70 entries of 8 bytes and an 8-byte head the element is 568 bytes long, which is
        // 0x238, so the length needs both of its bytes. The whole event, 592 bytes, does too.
        tag2[2] = static_cast<uint8_t>(tag2.size());
        tag2[3] = static_cast<uint8_t>(tag2.size() >> 8);
        event.insert(event.end(), tag1.begin(), tag1.end());
        event.insert(event.end(), tag2.begin(), tag2.end());
        event[0] = static_cast<uint8_t>(event.size());
        event[1] = static_cast<uint8_t>(event.size() >> 8);
        nicUniEventScanDone(adapter_, event);
    }
    void Grant(uint8_t bss, uint8_t channel, uint8_t band) {
        if (!GetParam().unified) {
            std::vector<uint8_t> event(sizeof(LegacyEventHeader) + 24, 0);
            event[0] = static_cast<uint8_t>(event.size());
            event[4] = FW_EVENT_CH_PRIVILEGE;
            event[12] = bss;
            event[15] = channel;
            event[17] = band;
            ProcessChPrivilegeEvent(adapter_, event);
            return;
        }
        std::vector<uint8_t> event(16, 0);
        event[4] = 0x27;
        event[6] = 2;
        std::vector<uint8_t> tag0(20, 0);
        tag0[2] = 20;
        // The fields have the same distances from the start of the body as in the legacy event:
        // BSS index at 0, channel at 3 and band at 5, here behind a 4-byte tag head.
        tag0[4] = bss;
        tag0[7] = channel;
        tag0[9] = band;
        tag0[10] = 6;
        event.insert(event.end(), tag0.begin(), tag0.end());
        event[0] = static_cast<uint8_t>(event.size());
        nicUniCmdEventChMngrHandleChEvent(adapter_, event);
    }
};

TEST_P(ScanEvents, ScanDoneAndGrantEndInTheSameState) {
    adapter_->PciDeviceId = GetParam().device;
    PostScan();
    // The recorder sees legacy ids on both chips, because the conversion to the unified command
    // happens behind the sender it replaces.
    ASSERT_EQ(CmdsWithId(0x03).size(), 1u);
    ScanDone(1);
    EXPECT_EQ(adapter_->ScanDoneReceived.load(), 1);
    EXPECT_NE(port0_->LastScanEndTime, 0u);
    EXPECT_EQ(ScanDones(), (std::vector<uint32_t>{0}));

    // A grant for a BSS index that belongs to no port must not be marked as held, since no port
    // would ever give it back.
    Grant(7, 40, 2);  // no port with BSS index 7
    EXPECT_EQ(adapter_->ChPrivilegeHeld.load(), 0);
    Grant(0, 44, 2);
    EXPECT_EQ(adapter_->ChPrivilegeHeld.load(), 1);
    EXPECT_EQ(adapter_->ChPrivilegeChannel, 44);
    EXPECT_EQ(adapter_->CurrentChannel.load(), 44);
    EXPECT_EQ(adapter_->ChPrivilegeBand, 2);
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanEvents,
                         ::testing::Values(EventForm{"legacy_heron", 0x3A42, false},
                                           EventForm{"unified_kestrel", 0x3A45, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanEngine, ShortEventsChangeNothing) {
    // The events consist of a header and no body. The handlers have to check the length before
    // they read the token or the channel, or they would read past the end of the vector.
    const std::vector<uint8_t> header(sizeof(LegacyEventHeader), 0);
    ProcessScanDoneEventRow(adapter_, header);
    ProcessChPrivilegeEvent(adapter_, header);
    ProcessNLOEvent(adapter_, header);
    EXPECT_EQ(adapter_->ScanDoneReceived.load(), 0);
    EXPECT_EQ(adapter_->ChPrivilegeHeld.load(), 0);
    const std::vector<uint8_t> uniHeader(10, 0);
    nicUniEventScanDone(adapter_, uniHeader);
    nicUniCmdEventChMngrHandleChEvent(adapter_, uniHeader);
    EXPECT_EQ(adapter_->ScanDoneReceived.load(), 0);
}

// ---------------------------------------------------------------- channel lists and split scans

TEST_F(ScanEngine, ChannelListForScanByBuildSettings) {
    struct Case {
        uint8_t fwBuilds;
        uint8_t bandSelection;
        uint8_t singleBand;
        uint32_t kind;
        uint8_t count;
    };
    // If the firmware builds the list, only the kind is set and the count stays 0. Selections 0
    // and 3 mean all bands, 1 the 2.4 GHz band and 2 the 5 GHz band, but a single band of 1
    // overrides selection 2. If the driver builds it, the 21 channels of the plan are listed.
    for (const Case& c : {Case{0, 0, 0, SCAN_CHANNEL_LISTED, 21}, Case{1, 0, 0, SCAN_CHANNEL_ALL, 0},
                          Case{1, 3, 0, SCAN_CHANNEL_ALL, 0}, Case{1, 2, 0, SCAN_CHANNEL_5G, 0},
                          Case{1, 1, 0, SCAN_CHANNEL_2G4, 0}, Case{1, 2, 1, SCAN_CHANNEL_2G4, 0}}) {
        SCOPED_TRACE(testing::Message() << int(c.fwBuilds) << int(c.bandSelection) << int(c.singleBand));
        adapter_->ScanReq = ScanReqParams{};
        adapter_->Registry.FWBuildScnChList = c.fwBuilds;
        adapter_->Registry.BandSelection = c.bandSelection;
        adapter_->SingleBand = c.singleBand;
        EXPECT_EQ(MlmeSyncBuildChannelListForScan(adapter_), c.count);
        EXPECT_EQ(adapter_->ScanReq.ChannelKind, c.kind);
    }
}

TEST_F(ScanEngine, ListBesideAGroupPutsTheConnectedDfsChannelLast) {
    port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    port0_->Channel = 100;
    adapter_->ScanReq = ScanReqParams{};
    ASSERT_EQ(MlmeSyncScanBuildChannelList(adapter_, port0_), STATUS_SUCCESS);
    const ScanReqParams& r = adapter_->ScanReq;
    // The order is 13 channels of 2.4 GHz, then 36, 40, 44, 48, 149 and 165, then the port's own
    // channel 100 at index 19. Channel 52 is left out, as a DFS channel the port is not connected
    // on.
    ASSERT_EQ(r.ChannelCount, 13 + 6 + 1);  // 52 and 100 are DFS channels
    EXPECT_EQ(r.Channels[0].Channel, 1);
    EXPECT_EQ(r.Channels[13].Channel, 36);
    EXPECT_EQ(r.Channels[19].Channel, 100);
    EXPECT_EQ(r.Channels[19].Band, 2u);
    EXPECT_EQ(MlmeSyncScanBuildChannelList(adapter_, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(ScanEngine, SplitScanAdvancesThreeChannelsWithinItsBudget) {
    ScanReqParams& r = adapter_->ScanReq;
    r.ChannelCount = 8;
    port0_->CntlMachine.CurrState = 0;
    MlmeSyncDecideSplitScanChList(adapter_, port0_);
    // Outside the split state the list is not cut: the part is all eight channels.
    EXPECT_EQ(r.SplitCount, 8);
    port0_->CntlMachine.CurrState = CntlStateWaitOidSplitScan;
    port0_->SyncMachine.CurrState = SyncStateSplitScan;
    // The counts fit a start that moves on by three before each cut: at 3 a full part of 3 is
    // left, at 6 only 2 channels, and at 9 the list of 8 is used up.
    const uint8_t counts[] = {3, 2, 0};
    for (uint8_t expect : counts) {
        MlmeSyncDecideSplitScanChList(adapter_, port0_);
        EXPECT_EQ(r.SplitCount, expect);
    }
    // Budget: the channel dwell time since the OS's request.
    r = ScanReqParams{};
    r.ChannelCount = 9;
    r.ChannelDwellTime = 300;
    adapter_->OsScanRequestTime = static_cast<uint64_t>(os::Clock::SystemTime());
    os::Clock::AdvanceMs(200);
    // With a budget of 300 ms, a further part may still start 200 ms after the request, but not
    // one millisecond later. The refusal thus comes well before the budget itself is spent.
    EXPECT_TRUE(MlmeSyncIsSplitScanAllowed(adapter_, port0_));
    os::Clock::AdvanceMs(1);
    EXPECT_FALSE(MlmeSyncIsSplitScanAllowed(adapter_, port0_));
    // The budget is raised so that time cannot be the reason for the refusal. Start 6 plus step 3
    // reaches the count of 9, so no channels are left for another part.
    r.ChannelDwellTime = 1000;
    r.SplitStart = 6;
    r.SplitStep = 3;
    EXPECT_FALSE(MlmeSyncIsSplitScanAllowed(adapter_, port0_));  // last part sent
}

TEST_F(ScanEngine, CleanChannelTablesFollowThePlanAndTheScanTable) {
    AddChannel(169, RLM_BAND_5G);
    AddChannel(13, RLM_BAND_6G);
    adapter_->Defaults.P2P_GO_Band = 2;
    MlmeCreateABChannelList(adapter_);
    ASSERT_EQ(adapter_->AbCleanCount, 5u);  // 36 40 44 48 149; 52, 100 DFS; 165, 169 skipped
    EXPECT_EQ(adapter_->AbClean[4].Channel, 149);
    MlmeCreateAllChannelList(adapter_);
    // The clean list drops channels, but this table takes the whole plan: 21 from the fixture and
    // the two added above.
    EXPECT_EQ(adapter_->AllChannelCount, 23u);

    // No AP anywhere: the first channel of 100 or above.
    MlmeUpdateABCleanChannelList(adapter_);
    EXPECT_EQ(adapter_->AbCleanChannel, 149);
    // An AP on 149: 36 has fewer.
    adapter_->ScanTab.Count = 1;
    adapter_->ScanTab.Entries[0].Channel = 149;
    MlmeUpdateABCleanChannelList(adapter_);
    EXPECT_EQ(adapter_->AbCleanChannel, 36);
    adapter_->ScanTab.Count = 0;

    // A plan without any non-DFS 5 GHz channel keeps the list.
    adapter_->ChannelListNum = 0;
    AddChannel(100, RLM_BAND_5G);
    MlmeCreateABChannelList(adapter_);
    EXPECT_EQ(adapter_->AbCleanCount, 5u);

    // Channel 13 of 2.4 GHz and of 6 GHz are two rows.
    std::vector<ScanChannel> out(ALL_CHANNEL_TABLE_SIZE);
    const ScanChannel asked[] = {{3, 13}, {2, 120}};
    // Only one row matches: channel 13 with band 3. A lookup by number alone would also return the
    // 2.4 GHz row, and 120 is not in the table.
    EXPECT_EQ(MlmeGetSsidChnlListForScan(adapter_, port0_, asked, out), 1u);
    EXPECT_EQ(out[0].Band, 3u);

    // The port's own network heard before marks its channels: a BSS of the
    // port's SSID with its algorithm (149) does, another SSID (36) and the
    // same SSID under another algorithm and cipher (157) do not.
    auto prefer = std::make_unique<PreferSsidTable>();
    std::memcpy(port0_->Ssid, "home", 4);
    port0_->SsidLen = 4;
    port0_->Cipher.AuthAlgorithm = 7;
    port0_->Cipher.UnicastCipher = 4;
    const struct {
        const char* ssid;
        uint8_t channel;
        uint32_t auth;
        uint32_t cipher;
    } heard[] = {{"home", 149, 7, 4}, {"away", 36, 7, 4}, {"home", 157, 1, 0}};
    for (const auto& h : heard) {
        BssEntry& e = prefer->Table.Entries[prefer->Table.Count++];
        e.SsidLen = static_cast<uint8_t>(std::strlen(h.ssid));
        std::memcpy(e.Ssid, h.ssid, e.SsidLen);
        e.Channel = h.channel;
        e.Band = RLM_BAND_5G;
        e.AuthAlgorithm = h.auth;
        e.UnicastCipher = h.cipher;
    }
    PreferSsidTable* own = adapter_->PreferSsidTab;
    adapter_->PreferSsidTab = prefer.get();
    const uint32_t marked = MlmeGetSsidChnlListForScan(adapter_, port0_, {}, out);
    // The adapter's own table is put back before the checks, because a failed ASSERT leaves the
    // test at once and the adapter would keep a pointer to a table that has been destroyed.
    adapter_->PreferSsidTab = own;
    ASSERT_EQ(marked, 1u);
    EXPECT_EQ(out[0].Channel, 149);
    EXPECT_EQ(out[0].Band, RLM_BAND_5G);
}

// ---------------------------------------------------------------- scan elements

TEST_F(ScanEngine, MboElementWithNonPreferredChannelsKeepsItsLengthByte) {
    uint8_t out[MBO_OCE_IE_MAX];
    uint32_t length = 0;
    MboMakeMBOOceIE(adapter_, port0_, MBO_FRAME_SCAN, out, &length);
    EXPECT_EQ(std::vector<uint8_t>(out, out + length),
              (std::vector<uint8_t>{0xDD, 0x07, 0x50, 0x6F, 0x9A, 0x16, 0x03, 0x01, 0x03}));
    adapter_->NonPrefChannelCount = 3;
    adapter_->NonPrefChannels[0] = {6, 1, 81, 2};
    adapter_->NonPrefChannels[1] = {36, 0, 115, 1};
    adapter_->NonPrefChannels[2] = {5, 1, 131, 0};
    MboMakeMBOOceIE(adapter_, port0_, MBO_FRAME_ASSOC, out, &length);
    // The 9-byte base and three 6-byte attributes make 27, and the length byte counts all but the
    // first two, 25. An attribute lists operating class, channel, preference and reason, a
    // different order from the stored record.
    ASSERT_EQ(length, 27u);
    EXPECT_EQ(out[1], 25);
    EXPECT_EQ(std::vector<uint8_t>(out + 9, out + 15),
              (std::vector<uint8_t>{0x02, 0x04, 81, 6, 1, 2}));
    EXPECT_EQ(out[21 + 2], 131);  // 6 GHz by its class

    adapter_->NonPrefChannelCount = 60;
    for (uint32_t i = 0; i < 60; ++i) adapter_->NonPrefChannels[i] = {1, 1, 81, 1};
    MboMakeMBOOceIE(adapter_, port0_, MBO_FRAME_ASSOC, out, &length);
    // The length byte ends at 255. With 41 attributes it holds 253, and one more would need 259,
    // so the remaining 19 channels are dropped whole.
    EXPECT_EQ(length, 9u + 6u * 41u);
    EXPECT_EQ(out[1], 7 + 6 * 41);
    uint8_t wnm[255];
    MboMakeNonPrefChnlReport(adapter_, port0_, NON_PREF_FORM_WNM_SUBELEMENT, wnm, &length);
    EXPECT_EQ(length, 250u);
    adapter_->NonPrefChannelCount = 0;
    // Without any channel the subelement is still produced, as a bare 6-byte head. The buffer is
    // reused, so the length has to be set anew.
    MboMakeNonPrefChnlReport(adapter_, port0_, NON_PREF_FORM_WNM_SUBELEMENT, wnm, &length);
    EXPECT_EQ(std::vector<uint8_t>(wnm, wnm + length),
              (std::vector<uint8_t>{0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x02}));

    port0_->PortType = PORT_TYPE_AP;
    // An access point port gets no element. The length must be written as 0, because it still
    // holds the value of the previous call.
    MboMakeMBOOceIE(adapter_, port0_, MBO_FRAME_SCAN, out, &length);
    EXPECT_EQ(length, 0u);
}

TEST_F(ScanEngine, ScanExtendedCapabilitiesByBand) {
    uint8_t out[SCAN_EXT_CAP_IE_LENGTH];
    uint32_t length = 0;
    port0_->Channel = 6;
    port0_->ExtFlagWord = 0x08000000;
    MlmeBuildScanExtCapIE(port0_, out, &length);
    EXPECT_EQ(std::vector<uint8_t>(out, out + length),
              (std::vector<uint8_t>{0x7F, 10, 0x01, 0, 0x08, 0, 0, 0x40, 0, 0, 0, 0}));
    port0_->Channel = 36;
    port0_->VhtEnable = 1;
    port0_->ExtCapabilities[0] = 0x01;
    MlmeBuildScanExtCapIE(port0_, out, &length);
    // The first capability byte is 0 on channel 36 although the port's own byte has 0x01 set, so
    // this bit follows the band and not the port's settings.
    EXPECT_EQ(out[2], 0);
}

struct ProbeCase {
    const char* name;
    std::vector<uint8_t> elements;
    uint8_t wirelessMode;
    bool ok;
};

// Each case puts its elements behind a 24-byte management header with subtype 0x40 and the
// sender's address at byte 10.
class ProbeSanity : public ScanEngine, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeSanity, RequestNeedsSsidThenRates) {
    const ProbeCase& c = GetParam();
    std::vector<uint8_t> frame(24, 0);
    frame[0] = 0x40;
    for (int i = 0; i < 6; ++i) frame[10 + i] = static_cast<uint8_t>(0xA0 + i);
    frame.insert(frame.end(), c.elements.begin(), c.elements.end());
    adapter_->Defaults.WirelessMode = c.wirelessMode;
    uint8_t address[6] = {};
    uint8_t ssid[32] = {};
    // The start value 0xFF is no valid SSID length, and the address and SSID buffers have just the
    // size of their fields. An SSID of 33 bytes therefore has to be refused before it is copied.
    uint8_t ssidLength = 0xFF;
    EXPECT_EQ(PeerProbeReqSanity(adapter_, frame, address, ssid, &ssidLength), c.ok);
    if (c.ok) {
        EXPECT_EQ(address[5], 0xA5);
    }
}

std::vector<uint8_t> Ssid(size_t n) {
    std::vector<uint8_t> e = {0, static_cast<uint8_t>(n)};
    // The resize adds the text after the two head bytes, so the element is well formed for any
    // length up to 255. The 33-byte case is thus refused for its length and not for being cut off,
    // which the ssid_cut case covers.
    e.resize(2 + n, 'a');
    return e;
}
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Four rates are enough with wireless mode 0 but not with mode 2, where the eight of the next list
// pass.
const std::vector<uint8_t> kRates4 = {1, 4, 0x82, 0x84, 0x8B, 0x96};
const std::vector<uint8_t> kRates8 = {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

INSTANTIATE_TEST_SUITE_P(
    Frames, ProbeSanity,
    ::testing::Values(ProbeCase{"wildcard", Join(Ssid(0), kRates4), 0, true},
                      ProbeCase{"ssid_32", Join(Ssid(32), kRates4), 0, true},
                      ProbeCase{"ssid_33", Join(Ssid(33), kRates4), 0, false},
                      ProbeCase{"rates_first", Join(kRates4, Ssid(3)), 0, false},
                      ProbeCase{"no_rates", Ssid(3), 0, false},
                      ProbeCase{"ssid_cut", {0, 10, 'a'}, 0, false},
                      ProbeCase{"11a_four_rates", Join(Ssid(1), kRates4), 2, false},
                      ProbeCase{"11a_eight_rates", Join(Ssid(1), kRates8), 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanEngine, RssiAverageAndColourChange) {
    struct Case {
        uint16_t streams;
        int8_t r0, r1, r2;
        int8_t expect;
    };
    // The low digit gives the number of receive chains: with one, the -70 of the second is
    // ignored. With three, -61, -62 and -64 average to -62. A reading of 0 is left out, otherwise
    // -60 and 0 would give -30, and readings from -126 down count as none. Four chains are not
    // handled and give 0.
    for (const Case& c : {Case{0x21, -50, -70, 0, -50}, Case{0x21, -127, 0, 0, 0},
                          Case{0x22, -60, 0, 0, -60}, Case{0x22, -126, -128, 0, 0},
                          Case{0x23, -61, -62, -64, -62}, Case{0x24, -60, -60, -60, 0}}) {
        adapter_->StreamConfig = c.streams;
        EXPECT_EQ(RxChainRssiAverage(adapter_, c.r0, c.r1, c.r2), c.expect)
            << c.streams << " " << int(c.r0) << " " << int(c.r1);
    }

    MacTableEntry entry;
    // The low six bits of this byte hold the BSS colour, here 5.
    entry.HeOperation[3] = 0x05;
    port0_->HeEnable = 1;
    BssColorChange change{4, 9};
    // With the countdown at 4 the change is still too far off. At 3 the entry takes colour 9, and
    // the repeated call returns false because the entry already has that colour, so further
    // beacons with the same announcement do not report it again.
    EXPECT_FALSE(MlmeSyncRecBcnInfoForClient(adapter_, port0_, &entry, &change));
    change.Countdown = 3;
    EXPECT_TRUE(MlmeSyncRecBcnInfoForClient(adapter_, port0_, &entry, &change));
    EXPECT_EQ(entry.HeOperation[3] & 0x3F, 9);
    EXPECT_FALSE(MlmeSyncRecBcnInfoForClient(adapter_, port0_, &entry, &change));
}

}  // namespace
