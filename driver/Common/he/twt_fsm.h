// Target wake time (MLME machine 19): the station agrees with its access
// point on periodic service periods. The planner keeps the adapter's table of
// agreements, mirrors every change into the firmware and anchors new ones on
// the firmware's TSF; the requester sends the TWT setup, information
// (suspend, resume) and teardown frames, follows their transmit results and
// takes the access point's answers and teardowns.
//
// Threads: the machine's actions run on the MLME thread, the TSF answer on
// the control thread, transmit results in the event handler's context. The
// agreement table and every peer's requester state are under the adapter's
// TwtLock, which is never held while a frame, a message or a command goes
// out.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/he/twt_fsm_types.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/adapter.h"

// ---------------------------------------------------------------- machine 19

inline constexpr uint32_t TwtMsgStart = 0;
inline constexpr uint32_t TwtMsgTeardown = 1;
inline constexpr uint32_t TwtMsgSuspend = 2;
inline constexpr uint32_t TwtMsgResume = 3;
inline constexpr uint32_t TwtMsgNegoResult = 4;
inline constexpr uint32_t TwtMsgSuspendDone = 5;
inline constexpr uint32_t TwtMsgResumeDone = 6;
inline constexpr uint32_t TwtMsgTeardownDone = 7;
inline constexpr uint32_t TwtMsgInfoFrame = 8;
inline constexpr uint32_t TwtMsgSetParams = 9;
inline constexpr uint32_t TWT_MSG_COUNT = 10;

// Requester states (per peer).
inline constexpr uint32_t TwtReqIdle = 0;
inline constexpr uint32_t TwtReqSetupSent = 1;
inline constexpr uint32_t TwtReqWaitSetupRsp = 2;
inline constexpr uint32_t TwtReqSuspendSent = 3;
inline constexpr uint32_t TwtReqSuspended = 4;
inline constexpr uint32_t TwtReqResumeSent = 5;
inline constexpr uint32_t TwtReqTeardownSent = 6;
inline constexpr uint32_t TwtReqTeardownRcvd = 7;

// Setup commands.
inline constexpr uint8_t TWT_SETUP_CMD_REQUEST = 0;
inline constexpr uint8_t TWT_SETUP_CMD_SUGGEST = 1;
inline constexpr uint8_t TWT_SETUP_CMD_DEMAND = 2;
inline constexpr uint8_t TWT_SETUP_CMD_ACCEPT = 4;
inline constexpr uint8_t TWT_SETUP_CMD_ALTERNATE = 5;
inline constexpr uint8_t TWT_SETUP_CMD_DICTATE = 6;
inline constexpr uint8_t TWT_SETUP_CMD_REJECT = 7;

// Frames: category 22 (unprotected S1G), their actions and transmit ids.
inline constexpr uint8_t TWT_CATEGORY_S1G = 22;
inline constexpr uint8_t TWT_ACTION_SETUP = 6;
inline constexpr uint8_t TWT_ACTION_TEARDOWN = 7;
inline constexpr uint8_t TWT_ACTION_INFORMATION = 11;
inline constexpr uint8_t TWT_PACKET_ID_SETUP = 0x50;
inline constexpr uint8_t TWT_PACKET_ID_INFO = 0x51;
inline constexpr uint8_t TWT_PACKET_ID_TEARDOWN = 0x52;
inline constexpr uint8_t TWT_ELEMENT_LENGTH = 15;
inline constexpr uint32_t TWT_ELEMENT_SIZE = 17;
// Header, category, action, dialog token, element.
inline constexpr uint32_t TWT_SETUP_FRAME_LENGTH = 27 + TWT_ELEMENT_SIZE;
inline constexpr uint32_t TWT_TEARDOWN_FRAME_LENGTH = 27;
// A frame the firmware reports not sent goes out again at most this often;
// then the step ends as a failed send does.
inline constexpr uint8_t TWT_TX_RESEND_LIMIT = 3;

// Message bodies. A peer is named by its WLAN index and address and looked
// up again when the message runs: the entry may have gone meanwhile.
#pragma pack(push, 1)
struct TwtPeerMsg {
    MlmePeerRef Peer;
    uint8_t FlowId;
};
struct TwtResumeMsg {
    MlmePeerRef Peer;
    uint8_t FlowId;
    uint8_t SizeCode;  // of the next TWT: 0 none, 1 4 bytes, 2 6 bytes, 3 8 bytes
    uint64_t NextTwt;
};
struct TwtInfoFrameMsg {
    MlmePeerRef Peer;
    uint8_t FlowId;
    uint64_t NextTwt;
    uint8_t SizeCode;
};
// Message 9: what the private request asks for.
struct TwtSetParamsMsg {
    uint8_t BssIndex;
    uint8_t Action;
    uint8_t FlowId;
    TwtParams Params;
};
#pragma pack(pop)
static_assert(sizeof(TwtSetParamsMsg) == 20);

// ---------------------------------------------------------------- requester

// Moves the peer's requester to newState and does what the step asks.
// params: own parameters for step 1; for step 5 the next TWT and its size
// code are the peer's ResumeNextTwt and ResumeSizeCode.
void twtReqFsmSteps(AdapterContext* adapter, MacTableEntry* peer, uint32_t newState,
                    uint8_t flowId, const TwtParams* params);
void twtReqFsmRunEventStart(AdapterContext* adapter, MlmeQueueElement* element);
void twtReqFsmRunEventTeardown(AdapterContext* adapter, MlmeQueueElement* element);
void twtReqFsmRunEventSuspend(AdapterContext* adapter, MlmeQueueElement* element);
void twtReqFsmRunEventResume(AdapterContext* adapter, MlmeQueueElement* element);
// The firmware's transmit result of a TWT frame (status 0: sent).
NTSTATUS twtReqFsmRunEventTxDone(AdapterContext* adapter, uint8_t wlanIndex, uint8_t status);
void twtReqFsmRunEventRxSetup(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId,
                              uint8_t dialogToken);
void twtReqFsmRunEventRxTeardown(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId);
// Posts a {peer, flow} message to machine 19 on the peer's port.
bool twtReqFsmSendEvent(AdapterContext* adapter, MacTableEntry* peer, uint32_t msgId,
                        uint8_t flowId);
// A received action frame of category 22 (unprotected S1G).
void twtProcessS1GAction(AdapterContext* adapter, uint32_t portIndex,
                         std::span<const uint8_t> frame);

// Frames; each returns the status of its buffer allocation and send (0 sent).
NTSTATUS twtSendSetupFrame(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId,
                           uint8_t dialogToken, const TwtParams& params);
NTSTATUS twtSendInfoFrame(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId,
                          uint64_t nextTwt, uint8_t sizeCode);
NTSTATUS twtSendTeardownFrame(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId);
// Frame bodies into `out`; the frame's length, 0 when out is too small.
uint32_t twtBuildSetupFrame(AdapterContext* adapter, PortContext* port, uint8_t flowId,
                            uint8_t dialogToken, const TwtParams& params, std::span<uint8_t> out);
uint32_t twtBuildInfoFrame(AdapterContext* adapter, PortContext* port, uint8_t flowId,
                           uint64_t nextTwt, uint8_t sizeCode, std::span<uint8_t> out);
uint32_t twtBuildTeardownFrame(AdapterContext* adapter, PortContext* port, uint8_t flowId,
                               std::span<uint8_t> out);
// The 17-byte element.
void twtFillTWTElement(std::span<uint8_t, TWT_ELEMENT_SIZE> element, uint8_t flowId,
                       const TwtParams& params);
// Reads an element (id 216, length 15 checked); false for anything else.
bool twtParseTWTElement(std::span<const uint8_t> element, TwtParams* params, uint8_t* flowId);

// ---------------------------------------------------------------- planner

// The private TWT request's entry: a 12-byte record (shorter: ignored).
void QvoOidSetTwtParameter(AdapterContext* adapter, std::span<const uint8_t> record);
void twtPlannerSetParams(AdapterContext* adapter, MlmeQueueElement* element);
NTSTATUS twtPlannerGetCurrentTSF(AdapterContext* adapter, PortContext* port, BssSlot* slot,
                                 TwtTsfContext* context, uint32_t length);
// The TSF query's answer (the control thread); context is released here.
void twtPlannerGetTsfDone(AdapterContext* adapter, void* context, uintptr_t length,
                          std::span<const uint8_t> event);
NTSTATUS twtPlannerAddAgrtTbl(AdapterContext* adapter, BssSlot* slot, MacTableEntry* peer,
                              const TwtParams& params, uint8_t flowId);
NTSTATUS twtPlannerDelAgrtTbl(AdapterContext* adapter, BssSlot* slot, MacTableEntry* peer,
                              uint8_t flowId, bool clearEntry);
NTSTATUS twtPlannerResumeAgrtTbl(AdapterContext* adapter, BssSlot* slot, MacTableEntry* peer,
                                 uint8_t flowId);
NTSTATUS twtPlannerTeardownAgrtTbl(AdapterContext* adapter, MacTableEntry* peer);
// At link down: the firmware forgets every agreement of the peer's BSS once
// (nothing is sent, STATUS_UNSUCCESSFUL, when the table holds none) and the
// table is cleared.
NTSTATUS twtPlannerReset(AdapterContext* adapter, MacTableEntry* peer);
// Table operations; the caller holds TwtLock.
NTSTATUS twtPlannerDrvAgrtAdd(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                              const TwtParams& params, uint8_t* index);
NTSTATUS twtPlannerDrvAgrtGet(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                              TwtParams* params, uint8_t* index);
NTSTATUS twtPlannerDrvAgrtModify(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                                 uint64_t nextTwt, uint8_t sizeCode);
// The next service-period start strictly after t, 0 without the entry or
// with a zero interval.
uint64_t twtPlannerAlignSpStart(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                                uint64_t t);
void twtPlannerRxNegoResult(AdapterContext* adapter, MlmeQueueElement* element);
void twtPlannerSuspendDone(AdapterContext* adapter, MlmeQueueElement* element);
void twtPlannerResumeDone(AdapterContext* adapter, MlmeQueueElement* element);
void twtPlannerTeardownDone(AdapterContext* adapter, MlmeQueueElement* element);
void twtPlannerRxInfoFrm(AdapterContext* adapter, MlmeQueueElement* element);

// The agreement-update command's payload (44 bytes).
inline constexpr uint32_t TWT_AGRT_CMD_LENGTH = 44;
inline constexpr uint8_t TWT_AGRT_ACTION_ADD = 0;
inline constexpr uint8_t TWT_AGRT_ACTION_DELETE = 2;
inline constexpr uint8_t TWT_AGRT_ACTION_TEARDOWN = 3;
inline constexpr uint8_t TWT_AGRT_ACTION_RESET = 4;
inline constexpr uint8_t TWT_CMD_EXT_AGRT_UPDATE = 0x94;
inline constexpr uint8_t TWT_CMD_EXT_GET_TSF = 0x3C;
