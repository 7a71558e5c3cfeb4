// The TWT requester: machine 19's per-peer step machine, the setup,
// information and teardown frames, their transmit results and the access
// point's answers and teardowns.
#include "driver/Common/he/twt_fsm.h"

#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

// This tag goes into each frame allocation in SendBuilt. It plays no part in the step logic.
constexpr uint32_t kCallerTwtFrame = 0x7E7001;
constexpr uint32_t kNoMessage = 0xFFFFFFFF;
constexpr uint32_t kTypeAccessPoint = 0x40;  // the station's access-point entry
// These offsets count from the start of the frame: the 24-byte management header comes first, then
// category, action and the byte whose meaning depends on the action.
constexpr size_t kCategoryAt = 24;
constexpr size_t kActionAt = 25;
constexpr size_t kDialogTokenAt = 26;
constexpr size_t kElementAt = 27;
// This is the same byte as kDialogTokenAt. A setup frame carries its dialog token there, while
// information and teardown frames carry the flow there and have no token.
constexpr size_t kInfoByteAt = 26;
// The transmitter address follows frame control (2 bytes), duration (2) and the receiver address
// (6), which gives offset 10.
constexpr size_t kSenderAt = 10;

// Request type bits of the element.
constexpr uint16_t kReqRequest = 0x0001;
// The single-bit flags leave gaps for the wider fields that twtFillTWTElement shifts in by hand:
// setup command in bits 1-3, flow id from bit 7, exponent in bits 10-14. A new flag must not land
// in those ranges.
constexpr uint16_t kReqTrigger = 0x0010;
constexpr uint16_t kReqImplicit = 0x0020;
constexpr uint16_t kReqFlowType = 0x0040;
constexpr uint16_t kReqProtection = 0x8000;

// What a step leaves to be done once TwtLock is released.
struct StepWork {
    // A step either sends one frame or posts one message: EnterLocked sets a send for the "Sent"
    // states and a post for the states that end an exchange.
    enum class Send : uint8_t { None, Setup, Info, Teardown };
    Send send = Send::None;
    // All ones means that nothing is posted, so any other value is taken by RunWork as a message
    // id to queue.
    uint32_t post = kNoMessage;
    uint8_t flow = 0;
    uint8_t token = 0;
    // The parameters are held by value, so the frame can be built after the lock is gone without
    // reading the peer's flow table.
    TwtParams params;
    // A suspend leaves this and sizeCode at zero, and twtBuildInfoFrame then writes no next wake
    // time at all. Only a resume fills them.
    uint64_t nextTwt = 0;
    uint8_t sizeCode = 0;
};

class TwtLockGuard {
  public:
    // Acquires in the constructor and releases in the destructor, so the early returns inside
    // locked blocks also release the lock. NDIS spin locks are not recursive: a function that
    // takes TwtLock must not be called while a guard is alive.
    explicit TwtLockGuard(AdapterContext* adapter) : lock_(&adapter->TwtLock) {
        NdisAcquireSpinLock(lock_);
    }
    ~TwtLockGuard() { NdisReleaseSpinLock(lock_); }
    // A copied guard would release the same lock twice.
    TwtLockGuard(const TwtLockGuard&) = delete;
    TwtLockGuard& operator=(const TwtLockGuard&) = delete;

  private:
    NDIS_SPIN_LOCK* lock_;
};

// Runs with TwtLock held, because the sequence is shared by all peers of the adapter. Zero is
// skipped: after token 255 the low byte wraps to 0, the second increment follows and the next
// token is 1.
uint8_t NextDialogToken(AdapterContext* adapter) {
    uint8_t token = ++adapter->TwtDialogSeq;
    if (token == 0) token = ++adapter->TwtDialogSeq;
    return token;
}

// Stores the new state and says what the step sends or posts.
StepWork EnterLocked(AdapterContext* adapter, MacTableEntry* peer, uint32_t newState,
                     uint8_t flowId, const TwtParams* params) {
    // The caller must hold TwtLock. This function only changes the peer's state and describes the
    // follow-up; the caller releases the lock and then gives the result to RunWork.
    MacTwtPeerState& twt = peer->Twt;
    // The previous state is needed after the overwrite, both to tell which exchange an idle step
    // completes and to undo an unknown state.
    const uint32_t old = twt.ReqState;
    twt.ReqState = newState;
    StepWork work;
    work.flow = flowId;
    switch (newState) {
        case TwtReqIdle:
            twt.Resends = 0;
            // Idle is reached from several exchanges, so the state being left selects the
            // completion message. At most one of these tests can match, and leaving any other
            // state, such as TwtReqSetupSent or TwtReqSuspendSent, posts nothing.
            if (old == TwtReqWaitSetupRsp) work.post = TwtMsgNegoResult;
            if (old == TwtReqTeardownSent) work.post = TwtMsgTeardownDone;
            if (old == TwtReqResumeSent) work.post = TwtMsgResumeDone;
            break;
        case TwtReqSetupSent:
            if (params == nullptr) {
                DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT setup of flow %u without parameters",
                         flowId);
                break;
            }
            twt.CurrentFlow = flowId;
            // The token is stored with the flow because twtProcessS1GAction and
            // twtReqFsmRunEventRxSetup accept an answer only if both match. A new setup therefore
            // makes answers to the earlier token stale.
            twt.DialogToken = NextDialogToken(adapter);
            work.send = StepWork::Send::Setup;
            work.token = twt.DialogToken;
            work.params = *params;
            break;
        case TwtReqWaitSetupRsp:
            // The setup frame went out, so the next exchange starts with a full allowance of
            // resends. The "Sent" states leave the counter alone, since a resend passes through
            // them again and would otherwise never reach its limit.
            twt.Resends = 0;
            break;
        case TwtReqSuspendSent:
            twt.CurrentFlow = flowId;
            work.send = StepWork::Send::Info;
            break;
        case TwtReqSuspended:
            twt.Resends = 0;
            work.post = TwtMsgSuspendDone;
            break;
        case TwtReqResumeSent:
            twt.CurrentFlow = flowId;
            work.send = StepWork::Send::Info;
            // The wake time and its size code were stored by twtReqFsmRunEventResume just before
            // this step.
            work.nextTwt = twt.ResumeNextTwt;
            work.sizeCode = twt.ResumeSizeCode;
            break;
        case TwtReqTeardownSent:
            // The flow in flight is the one its transmit result and the
            // planner's completion act on.
            twt.CurrentFlow = flowId;
            work.send = StepWork::Send::Teardown;
            break;
        case TwtReqTeardownRcvd:
            twt.Resends = 0;
            work.post = TwtMsgTeardownDone;
            break;
        default:
            // The new state was already written above, so an unknown one has to be taken back.
            twt.ReqState = old;
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT requester: no state %u", newState);
            break;
    }
    return work;
}

// Call this without TwtLock: a failed send takes the lock again below, and frame allocation and
// queueing happen in here too.
void RunWork(AdapterContext* adapter, MacTableEntry* peer, const StepWork& work) {
    NTSTATUS status = STATUS_SUCCESS;
    switch (work.send) {
        case StepWork::Send::None:
            break;
        case StepWork::Send::Setup:
            status = twtSendSetupFrame(adapter, peer, work.flow, work.token, work.params);
            break;
        case StepWork::Send::Info:
            status = twtSendInfoFrame(adapter, peer, work.flow, work.nextTwt, work.sizeCode);
            break;
        case StepWork::Send::Teardown:
            status = twtSendTeardownFrame(adapter, peer, work.flow);
            break;
    }
    // A frame that could not even be queued gets no transmit report to move the state on, so the
    // step is ended here. For a teardown or resume, the idle step still posts its completion
    // message, so a waiting party hears of the end.
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT frame of flow %u not sent: 0x%08x", work.flow,
                 static_cast<uint32_t>(status));
        StepWork back;
        {
            TwtLockGuard lock(adapter);
            back = EnterLocked(adapter, peer, TwtReqIdle, work.flow, nullptr);
        }
        // The recursion is one level deep, because an idle step never asks for a frame.
        RunWork(adapter, peer, back);
        return;
    }
    if (work.post != kNoMessage) twtReqFsmSendEvent(adapter, peer, work.post, work.flow);
}

// The port's BSSID: receiver and BSS of every TWT frame.
const uint8_t* BssidOf(const PortContext* port) { return port->CurrentBssid; }

void PutHeader(AdapterContext* adapter, PortContext* port, std::span<uint8_t> frame,
               uint8_t action) {
    // The access point is both the receiver and the BSS, hence the same address twice.
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), BssidOf(port),
                        BssidOf(port));
    frame[kCategoryAt] = TWT_CATEGORY_S1G;
    frame[kActionAt] = action;
}

NTSTATUS SendBuilt(AdapterContext* adapter, MacTableEntry* peer, uint8_t packetId,
                   uint32_t (*build)(AdapterContext*, PortContext*, std::span<uint8_t>,
                                     const void*),
                   const void* what) {
    // Common path of the three send functions: allocate a block, let the callback build into it,
    // then queue it under the packet id. The callback runs before this function returns, so `what`
    // may point at the caller's stack.
    if (adapter == nullptr || peer == nullptr || peer->Port == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    uint8_t* block = nullptr;
    const NTSTATUS status = MlmeAllocateMemoryEx(adapter, kCallerTwtFrame, &block);
    if (status != STATUS_SUCCESS || block == nullptr) {
        // A success status with a null block still has to be reported as a failure, or RunWork
        // would believe that the frame is on its way.
        return status != STATUS_SUCCESS ? status : STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block, 0, MAX_MLME_MSG_LEN);
    // Builders answer 0 when the port is absent or the buffer too short. Nothing has been queued
    // at that point, so the block is freed here.
    const uint32_t length = build(adapter, peer->Port, {block, MAX_MLME_MSG_LEN}, what);
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        return STATUS_UNSUCCESSFUL;
    }
    return NdisCommonHifMiniportMMRequest(adapter, block, length, packetId);
}

// The answer can overtake the setup request's own transmit report.
bool AwaitsAnswer(const MacTwtPeerState& twt) {
    return twt.ReqState == TwtReqWaitSetupRsp || twt.ReqState == TwtReqSetupSent;
}

PortContext* PortOf(AdapterContext* adapter, MlmeQueueElement* element) {
    return adapter == nullptr || element == nullptr ? nullptr : MlmePortOf(adapter, element);
}

// The peer a {peer, flow} message names, looked up again; none traced.
MacTableEntry* MessagePeer(AdapterContext* adapter, MlmeQueueElement* element, size_t size,
                           void* body) {
    // The size must match exactly, which also keeps the copy within `body`: callers pass the size
    // of their own message type. A plain flow message is therefore refused where a resume message
    // is expected.
    PortContext* port = PortOf(adapter, element);
    if (port == nullptr || element->BodyLength != size) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT message %u of %u bytes dropped",
                 element != nullptr ? element->MsgId : 0, element != nullptr ? element->BodyLength : 0);
        return nullptr;
    }
    std::memcpy(body, element->Body, size);
    // Both message types must begin with the MlmePeerRef, as it is read from the start of the body
    // whichever type was sent.
    MlmePeerRef ref;
    std::memcpy(&ref, element->Body, sizeof(ref));
    // A message carries a reference and not a pointer, because the entry may have gone between
    // queueing and handling. On null the caller must drop the message.
    MacTableEntry* peer = MlmeLookupPeerRef(adapter, port, ref);
    if (peer == nullptr) DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT message %u: no peer", element->MsgId);
    return peer;
}

}  // namespace

// ---------------------------------------------------------------- steps

void twtReqFsmSteps(AdapterContext* adapter, MacTableEntry* peer, uint32_t newState,
                    uint8_t flowId, const TwtParams* params) {
    if (adapter == nullptr || peer == nullptr) return;
    StepWork work;
    {
        TwtLockGuard lock(adapter);
        // The mask keeps the flow inside the range that the element and the frames can carry.
        work = EnterLocked(adapter, peer, newState, flowId & TWT_MAX_FLOW_ID, params);
    }
    RunWork(adapter, peer, work);
}

// Queues a {peer, flow} message for the TWT state machine instead of acting at once. The answer is
// that of MlmeEnqueue, or false when the peer has no port to queue on.
bool twtReqFsmSendEvent(AdapterContext* adapter, MacTableEntry* peer, uint32_t msgId,
                        uint8_t flowId) {
    if (adapter == nullptr || peer == nullptr || peer->Port == nullptr) return false;
    const TwtPeerMsg body{MlmeMakePeerRef(peer), flowId};
    return MlmeEnqueue(adapter, peer->Port, TWT_STATE_MACHINE, msgId, sizeof(body), 0, &body);
}

void twtReqFsmRunEventStart(AdapterContext* adapter, MlmeQueueElement* element) {
    TwtPeerMsg msg;
    MacTableEntry* peer = MessagePeer(adapter, element, sizeof(msg), &msg);
    if (peer == nullptr) return;
    // Masked before use, because it indexes the peer's flow table just below.
    const uint8_t flow = msg.FlowId & TWT_MAX_FLOW_ID;
    TwtParams own;
    {
        TwtLockGuard lock(adapter);
        // The port's own wish for this flow is copied under the lock. twtReqFsmSteps then takes
        // the lock itself, so the guard's block must end before that call.
        own = peer->Twt.Flows[flow].Own;
    }
    twtReqFsmSteps(adapter, peer, TwtReqSetupSent, flow, &own);
}

void twtReqFsmRunEventTeardown(AdapterContext* adapter, MlmeQueueElement* element) {
    TwtPeerMsg msg;
    MacTableEntry* peer = MessagePeer(adapter, element, sizeof(msg), &msg);
    if (peer != nullptr) twtReqFsmSteps(adapter, peer, TwtReqTeardownSent, msg.FlowId, nullptr);
}

void twtReqFsmRunEventSuspend(AdapterContext* adapter, MlmeQueueElement* element) {
    TwtPeerMsg msg;
    MacTableEntry* peer = MessagePeer(adapter, element, sizeof(msg), &msg);
    if (peer != nullptr) twtReqFsmSteps(adapter, peer, TwtReqSuspendSent, msg.FlowId, nullptr);
}

// Takes the longer TwtResumeMsg, because a resume also has to tell the access point when the next
// wake time is.
void twtReqFsmRunEventResume(AdapterContext* adapter, MlmeQueueElement* element) {
    TwtResumeMsg msg;
    MacTableEntry* peer = MessagePeer(adapter, element, sizeof(msg), &msg);
    if (peer == nullptr) return;
    {
        TwtLockGuard lock(adapter);
        // Stored on the peer before the step, as EnterLocked reads them from there. They also
        // outlive this message, so that twtReqFsmRunEventTxDone can put them into a resend.
        peer->Twt.ResumeNextTwt = msg.NextTwt;
        peer->Twt.ResumeSizeCode = msg.SizeCode;
    }
    twtReqFsmSteps(adapter, peer, TwtReqResumeSent, msg.FlowId, nullptr);
}

// Moves the step machine on when a TWT frame's transmit result arrives; a status of 0 means sent.
// The report names no flow, so the flow in flight is read from CurrentFlow.
NTSTATUS twtReqFsmRunEventTxDone(AdapterContext* adapter, uint8_t wlanIndex, uint8_t status) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = GetPortByWlanIdx(adapter, wlanIndex);
    MacTableEntry* peer =
        port != nullptr ? MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) : nullptr;
    if (peer == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "TWT transmit result for WLAN index %u: no peer",
                 wlanIndex);
        return STATUS_UNSUCCESSFUL;
    }
    StepWork work;
    uint32_t resend = kNoMessage;
    // Filled in advance with the peer reference only; flow, wake time and size code are added
    // under the lock if a resend is due.
    TwtResumeMsg resume{MlmeMakePeerRef(peer), 0, 0, 0};
    {
        TwtLockGuard lock(adapter);
        MacTwtPeerState& twt = peer->Twt;
        const uint32_t state = twt.ReqState;
        const uint8_t flow = twt.CurrentFlow;
        const bool sent = status == 0;
        switch (state) {
            case TwtReqSetupSent:
                // A sent setup goes on to wait for the answer. A failed one returns to idle
                // without a resend, unlike the three frames below.
                work = EnterLocked(adapter, peer, sent ? TwtReqWaitSetupRsp : TwtReqIdle, flow,
                                   nullptr);
                break;
            case TwtReqSuspendSent:
            case TwtReqResumeSent:
            case TwtReqTeardownSent:
                if (sent) {
                    // A suspend that got through ends in TwtReqSuspended, while a resume or
                    // teardown ends in idle. Each of these steps posts its own completion message
                    // through EnterLocked.
                    work = EnterLocked(adapter, peer,
                                       state == TwtReqSuspendSent ? TwtReqSuspended : TwtReqIdle,
                                       flow, nullptr);
                } else if (twt.Resends < TWT_TX_RESEND_LIMIT) {
                    // Sent again from the same state, on the MLME thread.
                    ++twt.Resends;
                    resend = state == TwtReqSuspendSent  ? TwtMsgSuspend
                             : state == TwtReqResumeSent ? TwtMsgResume
                                                         : TwtMsgTeardown;
                    resume.FlowId = flow;
                    resume.SizeCode = twt.ResumeSizeCode;
                    resume.NextTwt = twt.ResumeNextTwt;
                } else {
                    // A frame the access point never takes: the step ends as
                    // a failed send does.
                    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT frame of flow %u never sent; given up",
                             flow);
                    work = EnterLocked(adapter, peer, TwtReqIdle, flow, nullptr);
                }
                break;
            default:
                // The report belongs to no step in flight, for instance when the answer came first
                // and already ended the setup. The state stays as it is, and the guard releases
                // the lock on this return.
                return STATUS_SUCCESS;
        }
    }
    // A resume needs its full message again: the handler checks for that size and overwrites the
    // stored wake time with what the message brings.
    if (resend == TwtMsgResume) {
        MlmeEnqueue(adapter, peer->Port, TWT_STATE_MACHINE, TwtMsgResume, sizeof(resume), 0,
                    &resume);
    } else if (resend != kNoMessage) {
        twtReqFsmSendEvent(adapter, peer, resend, resume.FlowId);
    }
    // After a resend was queued, `work` is still empty and this does nothing. It stands outside
    // the locked block because RunWork may take TwtLock.
    RunWork(adapter, peer, work);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- reception

void twtReqFsmRunEventRxSetup(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId,
                              uint8_t dialogToken) {
    if (adapter == nullptr || peer == nullptr) return;
    StepWork work;
    {
        TwtLockGuard lock(adapter);
        const MacTwtPeerState& twt = peer->Twt;
        // The conditions are tested again although twtProcessS1GAction has done so, since the lock
        // was free between the two and the state may have moved on.
        if ((peer->TypeWord & kTypeAccessPoint) == 0 || !AwaitsAnswer(twt)) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT answer while no setup waits: ignored");
            return;
        }
        if (dialogToken != twt.DialogToken || flowId != twt.CurrentFlow) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT answer of token %u flow %u (waiting: %u, %u)",
                     dialogToken, flowId, twt.DialogToken, twt.CurrentFlow);
            return;
        }
        // An answer ahead of its request's transmit report ends the wait all
        // the same; the late report then finds the requester idle.
        peer->Twt.ReqState = TwtReqWaitSetupRsp;
        work = EnterLocked(adapter, peer, TwtReqIdle, flowId, nullptr);
    }
    RunWork(adapter, peer, work);
}

// Acts on the access point's teardown only while the requester is idle. During an exchange of its
// own the teardown is ignored and the state is left to that exchange.
void twtReqFsmRunEventRxTeardown(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId) {
    if (adapter == nullptr || peer == nullptr) return;
    StepWork work;
    {
        TwtLockGuard lock(adapter);
        if ((peer->TypeWord & kTypeAccessPoint) == 0 || peer->Twt.ReqState != TwtReqIdle) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT teardown in requester state %u ignored",
                     peer->Twt.ReqState);
            return;
        }
        // EnterLocked does not record the flow for TwtReqTeardownRcvd, so it is set here.
        peer->Twt.CurrentFlow = flowId;
        work = EnterLocked(adapter, peer, TwtReqTeardownRcvd, flowId, nullptr);
    }
    RunWork(adapter, peer, work);
}

void twtProcessS1GAction(AdapterContext* adapter, uint32_t portIndex,
                         std::span<const uint8_t> frame) {
    if (adapter == nullptr || portIndex >= MAX_PORT_NUM) return;
    PortContext* port = adapter->Ports[portIndex];
    ByteReader r(frame);
    // At least 27 bytes are required, so the sender, category, action and first body byte can be
    // read below without further checks.
    if (port == nullptr || !r.Has(0, kDialogTokenAt + 1) || r.U8(kCategoryAt) != TWT_CATEGORY_S1G) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "S1G action of %zu bytes dropped", frame.size());
        return;
    }
    uint8_t sender[6];
    std::memcpy(sender, r.Bytes(kSenderAt, 6).data(), 6);
    MacTableEntry* peer = MacTableLookup(adapter, port, sender);
    if (peer == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "S1G action from a sender without entry dropped");
        return;
    }
    // Unprotected frames anyone can send: only the station's own access
    // point, while the link stands, is listened to.
    if ((port->PortFlags.load() & PORT_FLAG_CONNECTED) == 0 ||
        (peer->TypeWord & kTypeAccessPoint) == 0 ||
        std::memcmp(sender, port->CurrentBssid, 6) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "S1G action from a peer that is not the AP dropped");
        return;
    }
    const uint8_t action = r.U8(kActionAt);
    if (action == TWT_ACTION_SETUP) {
        TwtParams params;
        uint8_t flow = 0;
        // The element parser checks its own length, so a setup frame cut off after the token is
        // dropped here.
        if (!twtParseTWTElement(r.Tail(kElementAt), &params, &flow)) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT setup with a malformed element dropped");
            return;
        }
        const uint8_t token = r.U8(kDialogTokenAt);
        if (params.Request != 0) {
            // The access point's own request is kept; the requester waits on.
            TwtLockGuard lock(adapter);
            peer->Twt.Flows[flow].Peer = params;
            return;
        }
        {
            TwtLockGuard lock(adapter);
            const MacTwtPeerState& twt = peer->Twt;
            // Checking and storing under one lock keeps an unawaited or outdated answer from
            // overwriting the peer's parameters for the flow.
            if (!AwaitsAnswer(twt) || token != twt.DialogToken || flow != twt.CurrentFlow) {
                DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT answer not awaited (token %u, flow %u)",
                         token, flow);
                return;
            }
            // Stored before the step below, which posts the result message, so the access point's
            // parameters are in place by the time that message is handled.
            peer->Twt.Flows[flow].Peer = params;
        }
        twtReqFsmRunEventRxSetup(adapter, peer, flow, token);
        return;
    }
    if (action == TWT_ACTION_TEARDOWN) {
        // In a teardown frame the byte at this offset holds the flow, not a token.
        twtReqFsmRunEventRxTeardown(adapter, peer, r.U8(kDialogTokenAt) & TWT_MAX_FLOW_ID);
        return;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "S1G action %u ignored", action);
}

// ---------------------------------------------------------------- frames

void twtFillTWTElement(std::span<uint8_t, TWT_ELEMENT_SIZE> element, uint8_t flowId,
                       const TwtParams& params) {
    ByteWriter w(element);
    // Every request asks for an implicit agreement. For example, a request with command 1,
    // trigger, flow 2 and exponent 10 adds up as 0x20 + 0x01 + 0x02 + 0x10 + 0x100 + 0x2800 =
    // 0x2933.
    uint16_t request = kReqImplicit;
    if (params.Request != 0) request |= kReqRequest;
    // Each wide field is masked before the shift, so a value out of range loses its upper bits
    // instead of spilling into the neighbouring field.
    request |= static_cast<uint16_t>((params.SetupCommand & 0x7) << 1);
    if (params.Trigger != 0) request |= kReqTrigger;
    if (params.FlowType != 0) request |= kReqFlowType;
    request |= static_cast<uint16_t>((flowId & TWT_MAX_FLOW_ID) << 7);
    request |= static_cast<uint16_t>((params.Exponent & 0x1F) << 10);
    if (params.Protection != 0) request |= kReqProtection;
    w.U8(0, kEidTwt);
    w.U8(1, TWT_ELEMENT_LENGTH);
    // The control byte is 0, the only value that twtParseTWTElement accepts back.
    w.U8(2, 0);
    w.U16(3, request);
    // The 64-bit wake time is written as two halves, low half first; the parser joins them in the
    // same order.
    w.U32(5, static_cast<uint32_t>(params.TargetWakeTime));
    w.U32(9, static_cast<uint32_t>(params.TargetWakeTime >> 32));
    w.U8(13, params.Duration);
    w.U16(14, params.Mantissa);
    w.U8(16, 0);
}

// Reverses twtFillTWTElement and accepts only that layout: exact id, exact length and a zero
// control byte. On these refusals neither output is touched. The implicit bit is not looked at.
bool twtParseTWTElement(std::span<const uint8_t> element, TwtParams* params, uint8_t* flowId) {
    ByteReader r(element);
    if (params == nullptr || !r.Has(0, TWT_ELEMENT_SIZE) || r.U8(0) != kEidTwt ||
        r.U8(1) != TWT_ELEMENT_LENGTH || r.U8(2) != 0) {
        return false;
    }
    const uint16_t request = r.U16(3);
    TwtParams p;
    p.Request = (request & kReqRequest) != 0 ? 1 : 0;
    // With the request word 0x2933, this yields command 1, the exponent below yields 10 and the
    // flow bits yield 2.
    p.SetupCommand = static_cast<uint8_t>((request >> 1) & 0x7);
    p.Trigger = (request & kReqTrigger) != 0 ? 1 : 0;
    p.FlowType = (request & kReqFlowType) != 0 ? 1 : 0;
    p.Exponent = static_cast<uint8_t>((request >> 10) & 0x1F);
    p.Protection = (request & kReqProtection) != 0 ? 1 : 0;
    p.TargetWakeTime = r.U32(5) | static_cast<uint64_t>(r.U32(9)) << 32;
    p.Duration = r.U8(13);
    p.Mantissa = r.U16(14);
    *params = p;
    // The flow id is optional for the caller and, thanks to the mask, can index the flow table
    // directly.
    if (flowId != nullptr) *flowId = static_cast<uint8_t>((request >> 7) & TWT_MAX_FLOW_ID);
    return r.Ok();
}

uint32_t twtBuildSetupFrame(AdapterContext* adapter, PortContext* port, uint8_t flowId,
                            uint8_t dialogToken, const TwtParams& params, std::span<uint8_t> out) {
    // The builders write nothing and answer 0 if the port is absent or the buffer too small, which
    // SendBuilt turns into a failure.
    if (port == nullptr || out.size() < TWT_SETUP_FRAME_LENGTH) return 0;
    const std::span<uint8_t> frame = out.first(TWT_SETUP_FRAME_LENGTH);
    std::memset(frame.data(), 0, frame.size());
    PutHeader(adapter, port, frame, TWT_ACTION_SETUP);
    frame[kDialogTokenAt] = dialogToken;
    twtFillTWTElement(frame.subspan<kElementAt, TWT_ELEMENT_SIZE>(), flowId, params);
    return TWT_SETUP_FRAME_LENGTH;
}

uint32_t twtBuildInfoFrame(AdapterContext* adapter, PortContext* port, uint8_t flowId,
                           uint64_t nextTwt, uint8_t sizeCode, std::span<uint8_t> out) {
    // Maps the 2-bit size code to the number of wake time bytes. The frame is thus 27 bytes for
    // code 0 and 31, 33 or 35 for codes 1 to 3.
    static constexpr uint32_t kNextBytes[4] = {0, 4, 6, 8};
    // Masked first, because it indexes the table and must fit its two bits in the info byte.
    sizeCode &= 0x3;
    const uint32_t length = kInfoByteAt + 1 + kNextBytes[sizeCode];
    if (port == nullptr || out.size() < length) return 0;
    const std::span<uint8_t> frame = out.first(length);
    std::memset(frame.data(), 0, frame.size());
    PutHeader(adapter, port, frame, TWT_ACTION_INFORMATION);
    // The flow sits in the low bits and the size code in bits 5-6: flow 2 with code 3 gives 0x62.
    frame[kInfoByteAt] = static_cast<uint8_t>((flowId & TWT_MAX_FLOW_ID) | sizeCode << 5);
    for (uint32_t k = 0; k < kNextBytes[sizeCode]; ++k) {
        // The least significant byte goes first, and a short size drops the upper bytes. Code 2
        // sends 0x0102030405060708 as 08 07 06 05 04 03.
        frame[kInfoByteAt + 1 + k] = static_cast<uint8_t>(nextTwt >> (8 * k));
    }
    return length;
}

uint32_t twtBuildTeardownFrame(AdapterContext* adapter, PortContext* port, uint8_t flowId,
                               std::span<uint8_t> out) {
    if (port == nullptr || out.size() < TWT_TEARDOWN_FRAME_LENGTH) return 0;
    const std::span<uint8_t> frame = out.first(TWT_TEARDOWN_FRAME_LENGTH);
    std::memset(frame.data(), 0, frame.size());
    PutHeader(adapter, port, frame, TWT_ACTION_TEARDOWN);
    // The flow is the whole body of a teardown; the other bits of this byte stay clear.
    frame[kInfoByteAt] = flowId & TWT_MAX_FLOW_ID;
    return TWT_TEARDOWN_FRAME_LENGTH;
}

NTSTATUS twtSendSetupFrame(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId,
                           uint8_t dialogToken, const TwtParams& params) {
    // SendBuilt takes a plain function pointer, which a lambda with captures cannot become. The
    // arguments therefore travel in this struct behind the untyped pointer, and the lambda must
    // cast back to exactly this type.
    struct What {
        uint8_t flow;
        uint8_t token;
        TwtParams params;
    } what{flowId, dialogToken, params};
    return SendBuilt(
        adapter, peer, TWT_PACKET_ID_SETUP,
        [](AdapterContext* a, PortContext* p, std::span<uint8_t> out, const void* w) {
            const auto* s = static_cast<const What*>(w);
            return twtBuildSetupFrame(a, p, s->flow, s->token, s->params, out);
        },
        &what);
}

NTSTATUS twtSendInfoFrame(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId,
                          uint64_t nextTwt, uint8_t sizeCode) {
    struct What {
        uint8_t flow;
        uint64_t next;
        uint8_t code;
    } what{flowId, nextTwt, sizeCode};
    return SendBuilt(
        adapter, peer, TWT_PACKET_ID_INFO,
        [](AdapterContext* a, PortContext* p, std::span<uint8_t> out, const void* w) {
            const auto* s = static_cast<const What*>(w);
            return twtBuildInfoFrame(a, p, s->flow, s->next, s->code, out);
        },
        &what);
}

NTSTATUS twtSendTeardownFrame(AdapterContext* adapter, MacTableEntry* peer, uint8_t flowId) {
    // A single value needs no struct: the address of the parameter itself is passed, and it stays
    // valid because the frame is built before SendBuilt returns.
    return SendBuilt(
        adapter, peer, TWT_PACKET_ID_TEARDOWN,
        [](AdapterContext* a, PortContext* p, std::span<uint8_t> out, const void* w) {
            return twtBuildTeardownFrame(a, p, *static_cast<const uint8_t*>(w), out);
        },
        &flowId);
}
