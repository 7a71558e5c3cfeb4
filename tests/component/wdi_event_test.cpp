// WDI status indications: the guard, completion matching, the wrappers and
// the property-reply writer.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "tests/support/wdi_fixture.h"

namespace {

// Checks which status indications reach the OS side, which of them end the pending task, and what
// the event wrappers and the reply writer produce. Most tests start a task with Send or SendOid,
// flush the work items so that its queued part has run, and then raise an indication. The host
// records what arrives, and TaskPending tells whether the task is over. The guard cases install a
// task handler that does nothing, so that the task's fate depends on the indications alone. The
// last two tests call their helpers without an adapter.
NTSTATUS NothingHandler(AdapterContext*, NDIS_OID_REQUEST*, void*) { return STATUS_SUCCESS; }

struct GuardCase {
    const char* name;
    uint32_t taskOid;  // 0: no task
    NDIS_STATUS before;  // sent first (unsolicited) when non-zero
    NDIS_STATUS code;
    // Passed on to Indicate: 1 marks an event on the driver's own account, 0 the answer to the
    // pending task.
    uint8_t unsolicited;
    bool sent;
    // Also checked in the rows without a task, where it has to be false.
    bool taskStillPending;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class WdiIndicationGuard : public WdiFixture, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(WdiIndicationGuard, SendsOrDrops) {
    const GuardCase& c = GetParam();
    // Has to be in place before the task is sent, or the regular handler would run in its stead.
    gWdiTaskStandIn = NothingHandler;
    if (c.taskOid != 0) {
        ASSERT_EQ(Send(c.taskOid, 0x500).Status, STATUS_SUCCESS);
    }
    os::FlushWorkItems();
    if (c.before != 0) Indicate(c.before, 1);
    // The earlier indication may have used the same code, as in
    // AssociationResultRepeatsDuringRoam, so only the increase is compared.
    const size_t already = host_.IndicationCount(c.code);
    Indicate(c.code, c.unsolicited);
    EXPECT_EQ(host_.IndicationCount(c.code) - already, c.sent ? 1u : 0u);
    EXPECT_EQ(TaskPending(), c.taskStillPending);
}

constexpr NDIS_STATUS kScanComplete = NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
constexpr NDIS_STATUS kAssocResult = NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT;
constexpr NDIS_STATUS kConnectComplete = NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE;

// A solicited completion ends the task only if it belongs to that task's row, and an unsolicited
// one leaves the task pending. In SecondScanCompleteRefused the first completion goes in as
// unsolicited, so the scan is still pending; the solicited one after it is then dropped as a
// repeat. An association result needs a connect or roam that has not yet reported its completion,
// yet may repeat within it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WdiIndicationGuard,
    ::testing::Values(
        GuardCase{"SolicitedWithoutTaskDropped", 0, 0,
                  NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, 0, false, false},
        GuardCase{"SolicitedOfAnotherRowDropped", OID_WDI_TASK_OPEN, 0,
                  NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, 0, false, true},
        GuardCase{"SolicitedCompletionEndsTask", OID_WDI_TASK_SCAN, 0, kScanComplete, 0, true,
                  false},
        GuardCase{"UnsolicitedDuringConnectLeavesTask", OID_WDI_TASK_CONNECT, 0,
                  NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST, 1, true, true},
        GuardCase{"UnsolicitedWithoutTaskSent", 0, 0,
                  NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED, 1, true, false},
        GuardCase{"AssociationResultDuringConnect", OID_WDI_TASK_CONNECT, 0, kAssocResult, 1,
                  true, true},
        GuardCase{"AssociationResultRepeatsDuringRoam", OID_WDI_TASK_ROAM, kAssocResult,
                  kAssocResult, 1, true, true},
        GuardCase{"AssociationResultWithoutTaskRefused", 0, 0, kAssocResult, 1, false, false},
        GuardCase{"AssociationResultAfterConnectCompleteRefused", OID_WDI_TASK_CONNECT,
                  kConnectComplete, kAssocResult, 1, false, true},
        GuardCase{"SecondScanCompleteRefused", OID_WDI_TASK_SCAN, kScanComplete, kScanComplete,
                  0, false, true},
        GuardCase{"ScanCompleteDuringConnectRefused", OID_WDI_TASK_CONNECT, 0, kScanComplete, 0,
                  false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WdiFixture, CompletionGoesOutWithTheTaskHeaderAndRequestId) {
    ASSERT_EQ(host_.SendOid(OID_WDI_TASK_CONNECT, Header(0x66, 0)).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    // The request id and the header are taken from the task block beforehand, because the
    // indication below is the completion of that very task.
    void* requestId = adapter_->TaskCb.RequestId;
    ASSERT_NE(requestId, nullptr);
    WdiMessageHeader header = adapter_->TaskCb.HeaderCopy;
    const uint8_t payload[] = {1, 2, 3};
    WdiEventSendStatusIndicationEx(adapter_, &header, 0, requestId,
                                   NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 0,
                                   STATUS_SUCCESS, payload, sizeof(payload), 0);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->RequestId, requestId);
    EXPECT_EQ(done->SourceHandle, adapter_);
    EXPECT_EQ(done->Header.TransactionId, 0x66u);
    EXPECT_EQ(done->Payload, std::vector<uint8_t>(payload, payload + 3));
    // The buffer built for the indication must be gone once the host has received it.
    EXPECT_EQ(os::PoolOutstanding().count(WDI_INDICATION_POOL_TAG), 0u);
}

TEST_F(WdiFixture, IndicationWithoutMemoryStillEndsTheTask) {
    ASSERT_EQ(Send(OID_WDI_TASK_OPEN, 0x21).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    // The event buffer cannot be allocated from here on, but the task must still end, or the OS
    // would wait for a completion that does not come.
    os::FailTag(WDI_INDICATION_POOL_TAG);
    const uint8_t payload[8] = {};
    WdiEventSendStatusIndicationEx(adapter_, nullptr, 0, nullptr,
                                   NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE, 0, STATUS_SUCCESS,
                                   payload, sizeof(payload), 0);
    os::ClearPoolFaults();
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE);
    ASSERT_TRUE(done.has_value());
    // The caller passed STATUS_SUCCESS. The header reports the lack of memory instead, and the 8
    // payload bytes are left out.
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_TRUE(done->Payload.empty());
    EXPECT_FALSE(TaskPending());
}

TEST_F(WdiFixture, FirmwareStallIsReportedOnlyForEnabledReasons) {
    // The setting works as a mask of reasons: 3 has no bit 0x4, so the stall is not reported; 7
    // includes that bit, so the same call sends it.
    adapter_->WdiConfig.FwStallRecovery = 3;
    WdiEventIndicationFirmwareStalled(adapter_, 0x4);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED), 0u);
    adapter_->WdiConfig.FwStallRecovery = 7;
    WdiEventIndicationFirmwareStalled(adapter_, 0x4);
    auto stall = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED);
    ASSERT_TRUE(stall.has_value());
    // A stall concerns the whole adapter and answers no request, hence the adapter's port id and a
    // null request id.
    EXPECT_EQ(stall->Header.PortId, os::wdi::kWdiPortIdAdapter);
    EXPECT_EQ(stall->RequestId, nullptr);
}

TEST_F(WdiFixture, DisassociationCompletesAWaitingDisconnect) {
    ASSERT_EQ(Send(OID_WDI_TASK_DISCONNECT, 0x80).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    // Marks port 0 as waiting for the peer to go. With this set, the disassociation below also
    // produces the completion of the disconnect task, and the mark is cleared with it.
    adapter_->DisconnectWait[0] = 1;
    const uint8_t peer[6] = {2, 0, 0, 0, 0, 1};
    WdiEventIndicationDisassociation(adapter_, adapter_->Ports[0], peer, 0);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x80u);
    EXPECT_EQ(adapter_->DisconnectWait[0], 0);
    EXPECT_FALSE(TaskPending());
}

TEST_F(WdiFixture, SolicitedRadioStateCompletesTheRadioTask) {
    ASSERT_EQ(Send(OID_WDI_TASK_SET_RADIO_STATE, 0x90).Status, STATUS_SUCCESS);
    os::FlushWorkItems();
    // The 3 must come back as the port id. A failed status ends the task just as a successful one
    // does.
    WdiEventSetRadioState(adapter_, 3, 1, STATUS_UNSUCCESSFUL);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.PortId, 3u);
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_FALSE(TaskPending());
}

TEST(WdiEventAssocStatus, MapsDot11StatusToWdi) {
    // Several inputs may share a result, as 7 and 10 both give 7. Codes without a mapping of their
    // own, such as 13, fall back to 1. The upper 16 bits alone do not decide: 0x10000 and 0x1FFFF
    // give 13, but 0x10001 gives 1.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},   {6, 6},         {7, 7},        {10, 7},        {11, 10},  {12, 11},
        {0x10000, 13}, {0x1FFFF, 13}, {0x10001, 1}, {0x20000, 14}, {0x2FFFF, 14},
        {0x30000, 15}, {0x3FFFF, 15}, {13, 1},    {0xFFFFFFFF, 1},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(WdiEventAssocStatusFromDot11(in), out) << std::hex << in;
    }
}

TEST(WdiEventQueryReply, WritesTheReplyOrAsksForRoom) {
    // The size is a 16-byte header plus 100 bytes of reply. The 0xEE filling shows which bytes
    // were written.
    std::vector<uint8_t> buffer(116, 0xEE);
    NDIS_OID_REQUEST request;
    request.Method.InformationBuffer = buffer.data();
    // Six bytes short of the 116 needed. The writer must then report the full size and count only
    // the header as written, so that the caller can retry with enough room.
    request.Method.OutputBufferLength = 110;
    std::vector<uint8_t> reply(100, 0x5A);
    EXPECT_EQ(WdiEventFillQueryReply(nullptr, &request, reply.data(), 100), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request.Method.BytesNeeded, 116u);
    EXPECT_EQ(request.Method.BytesWritten, 16u);
    EXPECT_EQ(buffer[16], 0xEE);  // nothing copied

    // The retry uses the same request with an exact fit; byte 115, the last one, must be filled as
    // well.
    request.Method.OutputBufferLength = 116;
    EXPECT_EQ(WdiEventFillQueryReply(nullptr, &request, reply.data(), 100), STATUS_SUCCESS);
    EXPECT_EQ(request.Method.BytesWritten, 116u);
    EXPECT_EQ(buffer[4], 0);  // header status
    EXPECT_EQ(buffer[16], 0x5A);
    EXPECT_EQ(buffer[115], 0x5A);
}

}  // namespace
