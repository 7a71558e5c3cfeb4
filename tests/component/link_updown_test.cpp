// A station link's life from an associated port: link up configures the
// firmware in order and reports the link once; link down undoes it and
// leaves no key behind; the OS's disconnect sends the disassociation and
// reports it; beacon loss takes the link down through the control thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/ap/ap_wps.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_link.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/kernel/trace.h"
#include "os/ndis/config.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "tests/support/link_fixture.h"

namespace {

// Drives one simulated station port through its link calls and checks each outcome in the port and
// adapter fields, the recorded firmware command names, the management frames and the indications
// the host received. The Link fixture prepares an associated port without bringing its link up, so
// a test that needs a live link calls MlmeCntLinkUp itself and then clears the recordings that
// would blur the step under test. Frames reach the tests through TakeFrame, which copies them into
// a list shared under a lock. BeaconLoss also starts the driver threads and therefore polls for
// its result. The empty timer callbacks here serve only to create timers.
void KeepActiveCallback(void*, PortContext*, PlatformTimer*, void*) {}

// The management frames the MLME hands to the management ring.
std::mutex gFramesLock;
// File-wide because TakeFrame is a plain function without access to the fixture. SetUp empties the
// list, so a test doesn't see frames left by the one before.
std::vector<std::vector<uint8_t>> gFrames;
// Takes over the block it is handed: the bytes are copied into gFrames first and the block is then
// given back to the MLME pool. Returning success tells the sender that the frame was accepted.
NTSTATUS TakeFrame(AdapterContext* adapter, uint8_t* block, uint32_t length, uint8_t) {
    {
        std::lock_guard lock(gFramesLock);
        gFrames.emplace_back(block, block + length);
    }
    // Must come after the copy, since the block's contents can't be relied on once it is back in
    // the pool. The lock is already released here, as it guards only the list.
    MlmeFreeMemory(adapter, block);
    return STATUS_SUCCESS;
}

class Link : public LinkFixture {
  protected:
    // The base SetUp runs first because it provides adapter_, port0_ and ap_. What follows
    // describes a port whose association is done and whose link up is still to be run.
    void SetUp() override {
        LinkFixture::SetUp();
        ConnectAttempt& a = adapter_->ConnectAttempt;
        // The AP's address and SSID are placed only in the connect attempt, while the port's
        // current BSSID is zeroed below. A test that finds the address in the port afterwards
        // knows that link up copied it.
        std::memcpy(a.TargetBssid, linktest::kBssid, 6);
        std::memcpy(a.DesiredSsid, "lab", 3);
        a.DesiredSsidLen = 3;
        std::memset(port0_->CurrentBssid, 0, 6);
        // Channel 36 with centre 38 describes a 40 MHz channel made of 36 and 40. Link up decides
        // width and centre anew from the AP's capabilities, so the centre may change.
        port0_->Channel = 36;
        port0_->PortCentralChannel = 38;
        port0_->Band = 2;
        port0_->PhyMode = PHY_11VHT;
        port0_->ConnectionState = PORT_CONNECTION_ACTIVE;
        ap_->Flags |= MAC_FLAG_WMM;
        adapter_->ChipInfo.MaxBandwidth = 2;
        PlatformCreateTimer(port0_, &adapter_->KeepActivePwrTimer, KeepActiveCallback, 0,
                            "MlmeInfoKeepActivePwrTimerCallback");
        // Drops configuration writes made during set-up, so that the link-up test can expect
        // exactly two and the refused link up none.
        os::AdapterConfig(adapter_->MiniportAdapterHandle).ClearWrites();
        // Link up runs inside the OS's connect task, which its completion ends.
        adapter_->TaskCb.CurrentTaskOid = OID_WDI_TASK_CONNECT;
        // The row is looked up from the task's OID, so the running task and its table row agree
        // even if the table is reordered.
        adapter_->TaskCb.RowIndex = static_cast<uint16_t>(WdiFindTaskRow(OID_WDI_TASK_CONNECT));
        adapter_->TaskCb.Pending = 1;
        // The pool has to exist before a test sends a management frame, because TakeFrame returns
        // each block to it.
        ASSERT_EQ(MlmeMemoryPoolInit(adapter_, 4), STATUS_SUCCESS);
        adapter_->MiniportMMRequestStandIn = TakeFrame;
        std::lock_guard lock(gFramesLock);
        gFrames.clear();
    }
    // Undoes SetUp while the adapter still exists: the frame hook goes first, the timer is
    // cancelled before it is released, and the base TearDown comes last.
    void TearDown() override {
        adapter_->MiniportMMRequestStandIn = nullptr;
        MlmeFreeMemoryHandler(adapter_);
        PlatformCancelTimer(&adapter_->KeepActivePwrTimer, nullptr);
        PlatformReleaseTimer(&adapter_->KeepActivePwrTimer);
        LinkFixture::TearDown();
    }
    // Returns a copy made under the lock, so the caller can examine the frames without holding it.
    static std::vector<std::vector<uint8_t>> Frames() {
        std::lock_guard lock(gFramesLock);
        return gFrames;
    }
    // The connection completions the OS was sent, by their status.
    std::vector<uint32_t> ConnectCompletions() {
        std::vector<uint32_t> statuses;
        // Other indications are passed over and repeats are kept. Comparing the result with a
        // one-element vector therefore checks both the status and that the OS was told just once.
        for (const auto& ind : host_.Indications()) {
            if (ind.Code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) {
                statuses.push_back(ind.Header.Status);
            }
        }
        return statuses;
    }
    static bool Traced(const os::TraceCapture& capture, const std::string& text) {
        const auto lines = capture.Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                   return l.find(text) != std::string::npos;
               }) > 0;
    }
    // Counts lines, not occurrences: a line that holds the text twice counts once.
    static size_t TraceCount(const os::TraceCapture& capture, const std::string& text) {
        const auto lines = capture.Lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // Whether `names` holds `order` as a subsequence.
    static bool InOrder(const std::vector<std::string>& names,
                        const std::vector<std::string>& order) {
        // The search resumes behind the last match, so other names may lie between, but a name
        // listed twice must occur twice. With names A, B, A the order A, A holds; the order B, B
        // fails, as the second search starts behind the only B.
        auto it = names.begin();
        for (const auto& want : order) {
            it = std::find(it, names.end(), want);
            if (it == names.end()) return false;
            ++it;
        }
        return true;
    }
    // Installs a pairwise key at index 0 and a group key at index 1. Their patterns start with
    // different values, 0xA1 and 0x51, so a test can look for leftovers of each separately. A
    // failed ASSERT here ends only this helper and not the calling test, though the test is still
    // marked failed.
    void InstallPairwiseAndGroup() {
        const std::vector<uint8_t> pairwise = LengthRecord(KeyBytes(16, 0xA1));
        const std::vector<uint8_t> group = LengthRecord(KeyBytes(16, 0x51));
        port0_->Cipher.AuthAlgorithm = 6;  // WPA2-PSK
        ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 0, OS_CIPHER_CCMP, 28,
                                 pairwise.data(), 0, 1),
                  STATUS_SUCCESS);
        ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 1, OS_CIPHER_CCMP, 28,
                                 group.data(), 0, 0),
                  STATUS_SUCCESS);
    }
    // Gives nullopt both when no disassociation was indicated and when its payload doesn't parse.
    // The parameters are returned by value, so they outlive the local record.
    std::optional<os::wdi::WdiDisassociationValue> Disassociation() {
        auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 0);
        if (!ind) return std::nullopt;
        os::wdi::WdiDisassociation record{};
        if (os::wdi::TlvParse(os::wdi::kWdiMsgDisassociation, ind->Payload, nullptr, &record,
                              sizeof(record)) != STATUS_SUCCESS) {
            return std::nullopt;
        }
        return record.Parameters;
    }
};

// ---------------------------------------------------------------- link up

TEST_F(Link, LinkUpConfiguresInOrderAndReportsOnce) {
    // The capture has to exist before link up, or the lines traced during the call would be
    // missed.
    os::TraceCapture capture;
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);

    EXPECT_TRUE(InOrder(Names(), {"ZqCmdSetBssInfo", "ZqCmdSendStaRecUpdate",
                                  "ZqCmdSetPmIndicateBssConnected", "ZqCmdSetPowerCtrl"}));
    const uint32_t flags = port0_->PortFlags.load();
    EXPECT_NE(flags & PORT_FLAG_CONNECTED, 0u);
    EXPECT_NE(flags & PORT_FLAG_AP_ASSOC_ACCEPTED, 0u);
    EXPECT_EQ(flags & PORT_FLAG_IBSS_JOINED, 0u);
    // Comparing the masked value with both bits demands that both are set; a test against zero
    // would pass with only one of them.
    EXPECT_EQ(port0_->LinkEventBits.load() & (LINK_EVENT_LINK_UP_STARTED | LINK_EVENT_LINK_UP_DONE),
              LINK_EVENT_LINK_UP_STARTED | LINK_EVENT_LINK_UP_DONE);
    EXPECT_EQ(0, std::memcmp(port0_->CurrentBssid, linktest::kBssid, 6));
    // The previous BSSID is filled in at link up already, which is why it is still known after
    // link down has cleared the current one.
    EXPECT_EQ(0, std::memcmp(port0_->PrevBssid, linktest::kBssid, 6));
    EXPECT_EQ(port0_->CurrSsidLen, 3);
    EXPECT_EQ(ap_->PeerState, 2u);
    EXPECT_EQ(adapter_->StaPeerWlanIndex, ap_->WlanIndex);

    // The last channel is written for the next start's first scan.
    EXPECT_EQ(adapter_->Defaults.LastChannel, 36);
    EXPECT_EQ(adapter_->Defaults.LastBand, 2);
    const auto writes = os::AdapterConfig(adapter_->MiniportAdapterHandle).Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].name, u"LastChannel");
    EXPECT_EQ(writes[0].value, os::ConfigValue::Int(36));
    EXPECT_EQ(writes[1].name, u"LastBand");

    // The connect attempt had not been reported before, so link up completes the OS's connect task
    // and traces no roaming completion.
    EXPECT_EQ(ConnectCompletions(), std::vector<uint32_t>{static_cast<uint32_t>(STATUS_SUCCESS)});
    EXPECT_FALSE(Traced(capture, "roaming completion"));
    EXPECT_EQ(adapter_->ConnectAttempt.ConnectionReported, 1);
    EXPECT_EQ(adapter_->KeepActivePwrTimer.Pending.load(), 1);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE), 1u);
}

// With ConnectionReported already 1, the same link up counts as a roam: it traces one roaming
// completion and sends no connect completion.
TEST_F(Link, RoamReportsRoamingCompletion) {
    adapter_->ConnectAttempt.ConnectionReported = 1;
    os::TraceCapture capture;
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    EXPECT_EQ(TraceCount(capture, "roaming completion on port 0 (last 0x4): 0x00000000"), 1u);
    EXPECT_TRUE(ConnectCompletions().empty());
}

// A power control the firmware refused leaves the keep-active timer alone.
TEST_F(Link, RefusedPowerControlLeavesTheKeepActiveTimer) {
    // Only the power control is refused, so link up still succeeds. The keep-active timer is armed
    // only when the firmware accepted that command.
    Refuse("ZqCmdSetPowerCtrl");
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->KeepActivePwrTimer.Pending.load(), 0);
}

// The parameter is the name of the firmware command that is refused.
class LinkUpRefused : public Link, public ::testing::WithParamInterface<const char*> {};

// The link is reported up only once the firmware took the BSS and the
// station record: a refusal of either takes the link down and reports the
// connection failed.
TEST_P(LinkUpRefused, LinkIsNotReportedUp) {
    Refuse(GetParam());
    EXPECT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port0_->PortFlags.load() & PORT_FLAG_CONNECTED, 0u);
    EXPECT_EQ(ConnectCompletions(), std::vector<uint32_t>{static_cast<uint32_t>(STATUS_UNSUCCESSFUL)});
    const auto names = Names();
    // The power control comes after both refused commands in the link-up order, so its absence
    // shows that link up stopped at the refusal.
    EXPECT_EQ(std::find(names.begin(), names.end(), "ZqCmdSetPowerCtrl"), names.end());
    // Staying at 0 matters for the next attempt: a value of 1 would make its link up report a roam
    // instead of a connection.
    EXPECT_EQ(adapter_->ConnectAttempt.ConnectionReported, 0);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE), 0u);
    EXPECT_EQ(os::AdapterConfig(adapter_->MiniportAdapterHandle).Writes().size(), 0u);
}

// Skipping five characters drops the common prefix "ZqCmd", so the first case is named
// "SetBssInfo".
INSTANTIATE_TEST_SUITE_P(Commands, LinkUpRefused,
                         ::testing::Values("ZqCmdSetBssInfo", "ZqCmdSendStaRecUpdate"),
                         [](const auto& info) { return std::string(info.param).substr(5); });

// One AP description with the width and centre link up must choose from it. As the cases show, bw
// counts 0 for 20 MHz, 1 for 40, 2 for 80 and 3 for 160.
struct BandwidthCase {
    const char* name;
    uint8_t vht;
    // The three bytes of the AP's VHT operation: width, then the two centre segments. On these
    // channels 42 is the centre of the 80 MHz block 36 to 48, and 50 that of the 160 MHz block 36
    // to 64.
    uint8_t vhtWidth, seg0, seg1;
    uint8_t cap160;  // the AP's VHT capability announces 160 MHz
    uint8_t chipBw;  // the chip's bandwidth capability byte
    uint8_t ht40;
    uint8_t bw, centre;
};

class LinkBandwidth : public Link, public ::testing::WithParamInterface<BandwidthCase> {};

TEST_P(LinkBandwidth, FollowsTheApAndTheChip) {
    const BandwidthCase& c = GetParam();
    TargetBssCaps& caps = adapter_->TargetBssCaps;
    caps.VhtPresent = c.vht;
    caps.VhtOpBody[0] = c.vhtWidth;
    caps.VhtOpBody[1] = c.seg0;
    caps.VhtOpBody[2] = c.seg1;
    // 0x04 puts the value 1 into the two-bit supported-width field at bits 2 and 3 of the VHT
    // capability, which stands for 160 MHz.
    caps.VhtCapBody[0] = c.cap160 != 0 ? 0x04 : 0;
    // In 0x05 the low two bits hold 1, a secondary channel above the primary, and bit 2 allows
    // widths beyond 20 MHz. With primary channel 36 the pair is 36 and 40 and its centre 38.
    caps.ApHtOperation[1] = c.ht40 != 0 ? 0x05 : 0;
    // Replaces the value 2 from SetUp. It must be in place before link up, which bases its choice
    // on it.
    adapter_->ChipInfo.MaxBandwidth = c.chipBw;
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    EXPECT_EQ(port0_->OperatingBw, c.bw);
    EXPECT_EQ(port0_->PortCentralChannel, c.centre);
    // The station entry must carry the same width as the port.
    EXPECT_EQ(ap_->OpBandwidth, c.bw);
}

// The two "With160Cap" cases differ only in the chip byte. The AP gives width 1, segments 42 and
// 50 and the 160 MHz capability; chip value 3 yields width 3 at centre 50, chip value 2 falls back
// to width 2 at centre 42. A VHT width of 0 leaves the decision to the HT operation, hence centre
// 38, and without HT40 the centre is the primary channel 36.
INSTANTIATE_TEST_SUITE_P(
    Decisions, LinkBandwidth,
    ::testing::Values(BandwidthCase{"Vht80", 1, 1, 42, 0, 0, 3, 1, 2, 42},
                      BandwidthCase{"Vht80With160CapOnA160Chip", 1, 1, 42, 50, 1, 3, 1, 3, 50},
                      BandwidthCase{"Vht80With160CapOnAn80Chip", 1, 1, 42, 50, 1, 2, 1, 2, 42},
                      BandwidthCase{"Vht160", 1, 2, 42, 50, 1, 3, 1, 3, 50},
                      BandwidthCase{"Vht80Plus80Unsupported", 1, 3, 42, 58, 0, 3, 1, 0, 0},
                      BandwidthCase{"VhtWidth0Ht40", 1, 0, 0, 0, 0, 3, 1, 1, 38},
                      BandwidthCase{"Ht40", 0, 0, 0, 0, 0, 3, 1, 1, 38},
                      BandwidthCase{"Legacy20", 0, 0, 0, 0, 0, 3, 0, 0, 36}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- link down

TEST_F(Link, LinkDownUndoesLinkUpAndLeavesNoKey) {
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    InstallPairwiseAndGroup();
    // Any value other than -100 would do; it makes the reset of the average visible below.
    port0_->RssiAvg[0] = -40;
    // Link up sends ZqCmdSetBssInfo as well, so its calls must be dropped before the order of link
    // down is checked.
    ClearCalls();

    MlmeCntLinkDown(adapter_, port0_, 0);

    // The key command is listed twice on purpose: InOrder needs a separate occurrence for each,
    // one per installed key.
    EXPECT_TRUE(InOrder(Names(), {"ZqCmdPmDisableBss", "ZqCmdSetBssInfo", "ZqCmdSetAddDeleteKey",
                                  "ZqCmdSetAddDeleteKey", "ZqCmdSendStaRecRemove"}));
    for (const auto& k : KeyCalls()) EXPECT_EQ(k.Key.Add, 0);
    EXPECT_EQ(port0_->PortFlags.load() & (PORT_FLAG_CONNECTED | PORT_FLAG_AP_ASSOC_ACCEPTED), 0u);
    EXPECT_NE(port0_->LinkEventBits.load() & LINK_EVENT_LINK_DOWN_FINISHED, 0u);
    EXPECT_EQ(port0_->ConnectionState, PORT_CONNECTION_IDLE);
    EXPECT_EQ(port0_->RssiAvg[0], -100);
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, std::memcmp(port0_->CurrentBssid, zero, 6));
    EXPECT_EQ(0, std::memcmp(port0_->PrevBssid, linktest::kBssid, 6));
    EXPECT_EQ(port0_->CurrSsidLen, 0);
    EXPECT_EQ(port0_->PrevSsidLen, 3);
    // Searches for both keys' patterns in the port, the station table and the adapter. The casts
    // to the base regions make each start address fit the size passed with it.
    for (uint8_t first : {0xA1, 0x51}) {
        EXPECT_FALSE(HoldsPattern(static_cast<const MlmeLinkPortRegion*>(port0_),
                                  sizeof(MlmeLinkPortRegion), first));
        EXPECT_FALSE(
            HoldsPattern(&adapter_->MacTab.Entries, sizeof(adapter_->MacTab.Entries), first));
        EXPECT_FALSE(HoldsPattern(static_cast<const MlmeLinkRegion*>(adapter_),
                                  sizeof(MlmeLinkRegion), first));
    }
}

// SetUp leaves ConnectionState active although link up never ran, so that state alone doesn't make
// link down send commands or set its finished bit.
TEST_F(Link, LinkDownOfAPortNotConnectedLeavesTheFirmwareAlone) {
    MlmeCntLinkDown(adapter_, port0_, 0);
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(port0_->LinkEventBits.load() & LINK_EVENT_LINK_DOWN_FINISHED, 0u);
}

// The Wi-Fi Direct group port's action-frame exchange that waits for its
// answer ends with the link: its timer is cancelled and the time-out it
// would have posted is posted at once, so the machine leaves the wait and
// the OS's send is completed (cancelling the timer alone would leave both
// waiting for good).
void IgnoreTimer(void*, PortContext*, PlatformTimer*, void*) {}

TEST_F(Link, LinkDownEndsTheGroupPortsActionWait_Departure) {
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    PlatformCreateTimer(port0_, &port0_->ActionFrameTimer, IgnoreTimer, 0,
                        "ActionFrameTimeoutCallback");
    ASSERT_TRUE(PlatformArmTimer(port0_, &port0_->ActionFrameTimer, 1000));
    adapter_->P2pContext->DevicePort = port0_;  // its group port is port 0
    // The wait state is set by hand instead of sending an action frame. Together with the armed
    // timer it gives link down a wait to end.
    port0_->ActionMachine.CurrState.store(ACTION_STATE_WAIT_RESPONSE);
    // Empties the queue of what link up may have posted, so that the single element expected later
    // can only come from link down. The test stands in for the consumer and therefore clears each
    // element itself.
    while (adapter_->Mlme.Count != 0) {
        MlmeQueueElement* e = nullptr;
        ASSERT_TRUE(MlmeDequeue(adapter_, &adapter_->Mlme, &e));
        e->BodyLength = 0;
        e->Valid.store(0);
    }

    MlmeCntLinkDown(adapter_, port0_, 0);

    // Link down should have cancelled the timer already; cancelling again makes sure it is not
    // running when it is released below.
    PlatformCancelTimer(&port0_->ActionFrameTimer, nullptr);
    ASSERT_EQ(adapter_->Mlme.Count, 1u);
    MlmeQueueElement* e = nullptr;
    ASSERT_TRUE(MlmeDequeue(adapter_, &adapter_->Mlme, &e));
    EXPECT_EQ(e->MachineId, ACTION_STATE_MACHINE);
    EXPECT_EQ(e->MsgId, ACTION_MSG_TIMEOUT);
    EXPECT_EQ(e->PortIndex, port0_->PortNumber);
    e->Valid.store(0);
    // The group-port pointer and the timer are taken back before the fixture's own tear-down runs.
    adapter_->P2pContext->DevicePort = nullptr;
    PlatformReleaseTimer(&port0_->ActionFrameTimer);
}

// ---------------------------------------------------------------- disconnect

TEST_F(Link, DisconnectWithoutConnectionIsRefused) {
    // SetUp marks the connection active, so it has to be set idle for the request to be refused.
    port0_->ConnectionState = PORT_CONNECTION_IDLE;
    // The outputs start at 7, so reading 0 afterwards proves that the refused call wrote them.
    uint32_t out1 = 7, out2 = 7;
    EXPECT_EQ(DisconnectRequest(adapter_, port0_, 0, nullptr, &out1, &out2),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(out1, 0u);
    EXPECT_EQ(out2, 0u);
    EXPECT_TRUE(Frames().empty());
    EXPECT_TRUE(Names().empty());
}

// The reason sent to the AP and the status given to the OS are separate values, so each case
// states both.
struct DisconnectCase {
    const char* name;
    uint32_t mode;
    bool withReason;
    uint16_t frameReason;      // on the air
    uint32_t indicatedStatus;  // to the OS
};

class Disconnect : public Link, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(Disconnect, SendsDisassociationTearsDownAndIndicates) {
    const DisconnectCase& c = GetParam();
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    InstallPairwiseAndGroup();
    ClearCalls();
    host_.ClearIndications();

    const uint16_t reason = c.frameReason;
    // Without a reason the pointer is null and the request has to supply its own. The first case
    // expects 8 in the frame, the 802.11 reason for a station leaving its BSS.
    ASSERT_EQ(DisconnectRequest(adapter_, port0_, c.mode, c.withReason ? &reason : nullptr),
              STATUS_SUCCESS);

    // One disassociation frame to the AP with the reason.
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    // The management header takes 24 bytes and the reason code two more, so a shorter frame could
    // not be read at offsets 24 and 25.
    ASSERT_GE(frames[0].size(), 26u);
    // 0xA0 is a management frame (type 0) of subtype 10, disassociation.
    EXPECT_EQ(frames[0][0], 0xA0);
    // Offset 4 holds the first address, the receiver, which must be the AP.
    EXPECT_EQ(0, std::memcmp(frames[0].data() + 4, linktest::kBssid, 6));
    // The reason is little-endian: bytes 08 00 give 8.
    EXPECT_EQ(frames[0][24] | (frames[0][25] << 8), c.frameReason);
    EXPECT_EQ(port0_->PortFlags.load() & PORT_FLAG_CONNECTED, 0u);
    EXPECT_TRUE(InOrder(Names(), {"ZqCmdSetBssInfo", "ZqCmdSetAddDeleteKey"}));
    const auto ind = Disassociation();
    ASSERT_TRUE(ind.has_value());
    EXPECT_EQ(0, std::memcmp(ind->PeerMacAddress, linktest::kBssid, 6));
    EXPECT_EQ(uint32_t{ind->Reason}, c.indicatedStatus);
    // A disconnect keeps the AP in the tables for the next connect.
    EXPECT_NE(port0_->LinkEventBits.load() & LINK_EVENT_DISCONNECT_DONE, 0u);
    // A second disconnect finds no connection.
    EXPECT_EQ(DisconnectRequest(adapter_, port0_, c.mode), STATUS_INVALID_DEVICE_STATE);
}

INSTANTIATE_TEST_SUITE_P(Modes, Disconnect,
                         ::testing::Values(DisconnectCase{"OsDisconnect", 1, false, 8, 3},
                                           DisconnectCase{"DriverDisconnectWithReason", 0, true, 2,
                                                          7}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- port reset

// The OS's dot11 reset of a connected port: the goodbye goes to the AP with
// reason 8, the link goes down, the OS hears of a disassociation with
// reason 9, and nothing of the link's keys or multicast list is left.
TEST_F(Link, PortResetOfAConnectedPortSaysGoodbyeAndLeavesNoKey) {
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    InstallPairwiseAndGroup();
    // Gives the reset a multicast list to clear; both the count and an address byte are checked
    // afterwards.
    adapter_->PortOp[0].MulticastCount = 2;
    adapter_->PortOp[0].MulticastList[1][0] = 0x01;
    ClearCalls();
    host_.ClearIndications();

    ASSERT_EQ(NdisCommonInfoResetHandler(adapter_, port0_), STATUS_SUCCESS);

    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_GE(frames[0].size(), 26u);
    EXPECT_EQ(frames[0][0], 0xA0);
    EXPECT_EQ(frames[0][24] | (frames[0][25] << 8), 8);
    EXPECT_EQ(port0_->PortFlags.load() & PORT_FLAG_CONNECTED, 0u);
    const auto ind = Disassociation();
    ASSERT_TRUE(ind.has_value());
    EXPECT_EQ(0, std::memcmp(ind->PeerMacAddress, linktest::kBssid, 6));
    // The expected status is derived from reason 9 by the driver's own mapping, whereas the frame
    // above carries 8.
    EXPECT_EQ(uint32_t{ind->Reason}, WdiEventAssocStatusFromDot11(9));
    EXPECT_EQ(port0_->GroupKeys[0].Cipher, CIPHER_ID_NONE);
    EXPECT_FALSE(HoldsPattern(&adapter_->MacTab.Entries, sizeof(adapter_->MacTab.Entries), 0xA1));
    EXPECT_EQ(adapter_->PortOp[0].MulticastCount, 0u);
    EXPECT_EQ(adapter_->PortOp[0].MulticastList[1][0], 0);
    EXPECT_EQ(port0_->PortActive, 1u);

    // A second reset finds nothing to end: no frame, no indication.
    {
        std::lock_guard lock(gFramesLock);
        gFrames.clear();
    }
    host_.ClearIndications();
    // Unlike a second disconnect, which is refused, resetting a port without a link succeeds.
    ASSERT_EQ(NdisCommonInfoResetHandler(adapter_, port0_), STATUS_SUCCESS);
    const auto again = Frames();
    // The message reads the first frame only if there is one, and converts its byte to int so that
    // it prints as a number, not a character.
    EXPECT_TRUE(again.empty()) << again.size() << " frames, first 0x" << std::hex
                               << (again.empty() ? 0 : int{again[0][0]});
    EXPECT_FALSE(Disassociation().has_value());
}

// What else a reset of port 0 puts back: the port's counters (and the
// adapter's transmit counters unless the port keeps them), the scan-at-reset
// mark, the multicast list unless the port keeps it, the saved SSID of an
// automatic reconnection, a roam the OS was told of, and the PHY mode the
// connect task changed.
TEST_F(Link, PortResetClearsCountersReconnectionAndRestoresThePhyMode) {
    // One reset scenario: whether the port keeps its statistics, the keep mode (2 keeps the
    // multicast list), whether an OS scan is pending, and the PHY override in force.
    struct Case {
        const char* name;
        uint8_t keepStatistics;
        uint32_t keepMode;
        bool osScanPending;
        uint32_t phyOverride;
    };
    const Case cases[] = {
        {"plain", 0, 0, true, 0},
        {"keeps statistics and multicast list", 1, 2, false, 0},
        {"PHY mode overridden", 0, 0, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is seeded again on each pass, because the reset of the previous pass has
        // cleared it. The distinct nonzero counters make each clearing visible.
        port0_->MacCounters[0] = 11;
        port0_->PhyCounters[0][1] = 12;
        adapter_->TxStatistics[2] = 13;
        adapter_->TxStatisticsReport[0][5] = 14;
        port0_->KeepStatistics = c.keepStatistics;
        adapter_->PortOp[0].ResetKeepMode = c.keepMode;
        adapter_->PortOp[0].MulticastCount = 1;
        adapter_->PortOp[0].MulticastList[0][0] = 0x01;
        adapter_->PortOp[0].LinkFlags = PORT_LINK_ASSOCIATED | PORT_LINK_CONNECTED;
        // Sets or clears the bit explicitly, so the outcome doesn't depend on what an earlier pass
        // left in the flags.
        if (c.osScanPending) {
            adapter_->AdapterFlags.fetch_or(AF_OS_SCAN_PENDING);
        } else {
            adapter_->AdapterFlags.fetch_and(~AF_OS_SCAN_PENDING);
        }
        std::memcpy(adapter_->ConnectAttempt.SavedSsid, "home", 4);
        adapter_->ConnectAttempt.SavedSsidLen = 4;
        adapter_->RoamIndicated = 1;
        port0_->PhyMode = PHY_11VHT;
        port0_->PhyModeSaved = 1;
        port0_->SavedPhyMode = PHY_11BGN_MIXED;
        port0_->PhyModeOverride = c.phyOverride;
        // Created inside the loop, so the count of one roaming completion applies to this pass
        // alone.
        os::TraceCapture trace;

        ASSERT_EQ(NdisCommonInfoResetHandler(adapter_, port0_), STATUS_SUCCESS);

        // The port's own counters are cleared in each case; KeepStatistics spares only the
        // adapter's transmit counters below.
        EXPECT_EQ(port0_->MacCounters[0], 0u);
        EXPECT_EQ(port0_->PhyCounters[0][1], 0u);
        EXPECT_EQ(adapter_->TxStatistics[2], c.keepStatistics != 0 ? 13u : 0u);
        EXPECT_EQ(adapter_->TxStatisticsReport[0][5], c.keepStatistics != 0 ? 14 : 0);
        EXPECT_EQ(adapter_->ScanAtReset, c.osScanPending ? 1 : 0);
        EXPECT_EQ(adapter_->PortOp[0].MulticastCount, c.keepMode == 2 ? 1u : 0u);
        EXPECT_EQ(adapter_->PortOp[0].LinkFlags & PORT_LINK_ASSOCIATED, 0u);
        // The cleared SSID is recorded with length 32 and all bytes zero, not with length 0.
        EXPECT_EQ(adapter_->ConnectAttempt.SavedSsidLen, 32);
        EXPECT_TRUE(std::all_of(std::begin(adapter_->ConnectAttempt.SavedSsid),
                                std::end(adapter_->ConnectAttempt.SavedSsid),
                                [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(adapter_->RoamIndicated, 0);
        EXPECT_EQ(TraceCount(trace, "roaming completion on port 0"), 1u);
        // With override 0 the saved mode returns, so 11VHT becomes 11BGN mixed. With override 7
        // the current mode stays. Either way the saved mark is dropped and the override ends at
        // 255.
        EXPECT_EQ(port0_->PhyMode, c.phyOverride == 0 ? PHY_11BGN_MIXED : PHY_11VHT);
        EXPECT_EQ(port0_->PhyModeSaved, 0);
        EXPECT_EQ(port0_->PhyModeOverride, 255u);
    }
}

// A Wi-Fi Direct discovery the OS still waits for ends with the reset of
// port 0, once, and the device goes back to its plain operation mode.
TEST_F(Link, PortResetOfPort0EndsAPendingDiscovery) {
    // The original device port is kept and put back at the end, because the test lends that role
    // to port 0.
    PortContext* device = adapter_->P2pContext->DevicePort;
    adapter_->P2pContext->DevicePort = port0_;
    port0_->PortActive = 1;
    adapter_->P2pContext->DiscoverPending.store(1);

    ASSERT_EQ(NdisCommonInfoResetHandler(adapter_, port0_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->P2pContext->DiscoverPending.load(), 0);
    EXPECT_EQ(adapter_->P2pContext->OpModeValue, 3u);
    // Nothing pending: a second reset leaves the operation mode alone.
    adapter_->P2pContext->OpModeValue = 0;
    ASSERT_EQ(NdisCommonInfoResetHandler(adapter_, port0_), STATUS_SUCCESS);
    // The 0 stored before the second reset differs from the 3 the first one wrote, so a repeated
    // write would show.
    EXPECT_EQ(adapter_->P2pContext->OpModeValue, 0u);
    adapter_->P2pContext->DevicePort = device;
}

// ---------------------------------------------------------------- WPS

// A WPS session does not outlive the OS's disconnect: its state and result
// go back to none, its target is forgotten and port 0 accepts any BSSID
// again.
TEST_F(Link, DisconnectStopsTheWpsSession) {
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    // The session is set up only after link up, so what is checked below is the work of the
    // disconnect.
    port0_->WpsStateWord = 5;
    port0_->WpsResult = 7;
    port0_->WpsDirectTake = 1;
    std::memcpy(port0_->WpsTargetBssid, linktest::kBssid, 6);
    std::memcpy(port0_->DesiredBssid, linktest::kBssid, 6);
    ASSERT_EQ(DisconnectRequest(adapter_, port0_, 1), STATUS_SUCCESS);
    const uint8_t any[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t none[6] = {};
    EXPECT_EQ(port0_->WpsStateWord, 0u);
    EXPECT_EQ(port0_->WpsResult, 0u);
    EXPECT_EQ(port0_->WpsDirectTake, 0);
    EXPECT_EQ(std::memcmp(port0_->WpsTargetBssid, none, 6), 0);
    EXPECT_EQ(std::memcmp(port0_->DesiredBssid, any, 6), 0);
}

// A WPS registration under way (state 18) ends with the link, its result
// "link lost" (15); a WPS session in any other state is left to its owner.
TEST_F(Link, LinkDownEndsAWpsRegistrationAsFailed) {
    struct Case {
        uint32_t state, result;
        uint32_t stateAfter, resultAfter;
    };
    // State 18 with result 0 becomes state 0 with result 15. State 5 with result 7 and the idle
    // session come through unchanged.
    const Case cases[] = {{18, 0, 0, 15}, {5, 7, 5, 7}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        // Each pass needs its own link up, since the link down of the pass before ended the link.
        ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
        port0_->WpsStateWord = c.state;
        port0_->WpsResult = c.result;
        MlmeCntLinkDown(adapter_, port0_, 0);
        EXPECT_EQ(port0_->WpsStateWord, c.stateAfter) << c.state;
        EXPECT_EQ(port0_->WpsResult, c.resultAfter) << c.state;
        EXPECT_EQ(port0_->BeaconMissSetting, 30u);
        EXPECT_EQ(port0_->LinkUpDone, 0u);
    }
}

// ---------------------------------------------------------------- beacon loss

class BeaconLoss : public Link {
  protected:
    // Builds a firmware event with a four-byte body behind the header. The first byte holds the
    // total length, and the first body byte names the BSS that lost its beacons.
    std::vector<uint8_t> Event(uint8_t bssIndex) {
        std::vector<uint8_t> e(sizeof(LegacyEventHeader) + 4, 0);
        e[0] = static_cast<uint8_t>(e.size());
        e[4] = 0x13;
        e[sizeof(LegacyEventHeader)] = bssIndex;
        e[sizeof(LegacyEventHeader) + 1] = 1;
        return e;
    }
    void HearBeaconAgo(int64_t ms) {
        // System time counts in units of 100 ns, 10,000 to the millisecond, so 6000 ms puts the
        // last beacon 60,000,000 units into the past.
        adapter_->RxPathContext->LastBeaconTime = os::Clock::SystemTime() - ms * 10'000;
    }
    // The control thread runs the posted link-lost command.
    bool WaitLinkDown() {
        // Waits for both the finished bit and the indication, since another thread produces them
        // and seeing one doesn't prove the other. The limit counts rounds, not time, so a link
        // that stays up makes this return false instead of hanging.
        for (int i = 0; i < 200000; ++i) {
            if ((port0_->LinkEventBits.load() & LINK_EVENT_LINK_DOWN_FINISHED) != 0 &&
                host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) != 0) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    void SetUp() override {
        Link::SetUp();
        // Three seconds in 100 ns units, or 30,000,000. A beacon 6000 ms old is beyond that limit
        // and one 500 ms old is within it.
        adapter_->Defaults.StaBcnLostTime100ns = 3 * 10'000'000ull;
        ASSERT_NE(adapter_->RxPathContext, nullptr);
        BuildPools();
        // Comes last, so the threads find the beacon limit and the pools already in place.
        StartThreads();
    }
    void TearDown() override {
        // The threads are stopped before the fixture takes down the pool and the adapter they work
        // on.
        StopThreads();
        Link::TearDown();
    }
};

TEST_F(BeaconLoss, LostBeaconsTakeTheLinkDownAndTellTheOs) {
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    InstallPairwiseAndGroup();
    host_.ClearIndications();
    // The last beacon time must be set before the event is processed, because the decision to drop
    // the link rests on its age.
    HearBeaconAgo(6000);
    ProcessBssBeaconTimeout(adapter_, Event(0));
    ASSERT_TRUE(WaitLinkDown());
    EXPECT_EQ(0, std::memcmp(port0_->LastBssid, linktest::kBssid, 6));
    EXPECT_EQ(adapter_->DisconnectCause, 1u);
    const auto ind = Disassociation();
    ASSERT_TRUE(ind.has_value());
    EXPECT_EQ(uint32_t{ind->Reason}, 2u);
    EXPECT_EQ(0, std::memcmp(ind->PeerMacAddress, linktest::kBssid, 6));
    EXPECT_EQ(port0_->GroupKeys[0].Cipher, CIPHER_ID_NONE);
    EXPECT_FALSE(HoldsPattern(&adapter_->MacTab.Entries, sizeof(adapter_->MacTab.Entries), 0xA1));
}

TEST_F(BeaconLoss, RecentBeaconOrBadIndexKeepsTheLink) {
    ASSERT_EQ(MlmeCntLinkUp(adapter_, port0_, LINK_MODE_INFRA), STATUS_SUCCESS);
    HearBeaconAgo(500);
    ProcessBssBeaconTimeout(adapter_, Event(0));
    // Makes the beacon old enough to lose the link, so that only the wrong index 5, and then the
    // missing body, can be what keeps it up.
    HearBeaconAgo(6000);
    ProcessBssBeaconTimeout(adapter_, Event(5));
    // An event of header size only has no body byte from which a BSS index could be read.
    ProcessBssBeaconTimeout(adapter_, std::vector<uint8_t>(sizeof(LegacyEventHeader), 0));
    // Lets queued work items finish first; otherwise the checks could pass before a wrongly posted
    // link loss had run.
    os::FlushWorkItems();
    EXPECT_NE(port0_->PortFlags.load() & PORT_FLAG_CONNECTED, 0u);
    EXPECT_EQ(adapter_->DisconnectCause, 0u);
}

}  // namespace
