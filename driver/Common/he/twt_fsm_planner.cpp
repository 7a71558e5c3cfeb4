// The TWT planner: the private request's entry, the agreement table with its
// firmware mirror, the TSF query that anchors new agreements, and the
// planner's reactions to the requester's results.
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/kernel/pool.h"

namespace {

constexpr uint32_t kTsfContextTag = os::PoolTag("42ZQ");
// The same size serves the allocation, the release and the length check in the TSF query and its
// answer, so all of them must keep using this constant.
constexpr uint32_t kTsfContextLength = sizeof(TwtTsfContext);
// Record layout as read below: byte 0 kind, 1 action, 2 flow, 4 trigger, 5 protection, 6 flow
// type, 7 setup command, 8 duration, 9 exponent, 10 and 11 mantissa. Byte 3 is not read.
constexpr uint32_t kRecordLength = 12;
constexpr uint8_t kKindControl = 3;
constexpr uint8_t kKindSetParams = 10;
constexpr uint8_t kActionAdd = 1;
constexpr uint8_t kActionNegotiate = 4;
constexpr uint8_t kActionTeardown = 5;
constexpr uint8_t kActionSuspend = 6;
constexpr uint8_t kActionResume = 7;
// The wake interval is mantissa x 2^exponent microseconds. 31 is the largest exponent that
// survives the 0x1F mask used where the interval is computed.
constexpr uint8_t kMaxExponent = 31;
// The leads are in microseconds, like the TSF, and are added to the TSF the firmware reports: a
// new agreement's first wake, or a resumed one's next wake, lies this far ahead of the answer.
constexpr uint64_t kAddLeadUs = 1'000'000;
constexpr uint64_t kNegotiateLeadUs = 5'000'000;
constexpr uint64_t kResumeLeadSigmaUs = 3'000'000;
constexpr uint64_t kResumeLeadUs = 5'000'000;
// Byte offset of the 64-bit TSF in the answer event. Kestrel() picks which of the two layouts
// applies.
constexpr size_t kTsfAtLegacy = 32;
constexpr size_t kTsfAtUnified = 24;
constexpr uint8_t kHeMacTwtResponder = 0x04;       // HE MAC capabilities byte 0
constexpr uint8_t kHeMacFlexibleTwtSchedule = 0x40;  // byte 3
constexpr uint8_t kFlagTrigger = 0x1;
constexpr uint8_t kFlagAnnounced = 0x2;
constexpr uint8_t kFlagProtection = 0x4;
constexpr uint16_t kNoPeerWlanIndex = 1;

// Holds TwtLock for the enclosing block. An NDIS spin lock is not recursive, so a block that holds
// one must not call a function that takes the lock itself, such as AgreementExists,
// twtPlannerAlignSpStart or the twtPlanner...AgrtTbl functions that search the table.
class Locked {
  public:
    explicit Locked(AdapterContext* adapter) : lock_(&adapter->TwtLock) {
        NdisAcquireSpinLock(lock_);
    }
    ~Locked() { NdisReleaseSpinLock(lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    NDIS_SPIN_LOCK* lock_;
};

bool Kestrel(const AdapterContext* adapter) {
    return adapter->PciDeviceId == 0x3A45 || adapter->PciDeviceId == 0x3A55;
}

// The caller holds TwtLock, and the returned pointer may be used only while it stays held: once it
// is released, another thread can clear or refill the slot.
TwtAgrtEntry* FindLocked(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId) {
    for (TwtAgrtEntry& e : adapter->TwtAgrtTbl) {
        if (e.Valid == 1 && e.BssIndex == bssIndex && e.FlowId == flowId) return &e;
    }
    return nullptr;
}

// One agreement-update command; params only for the add action.
NTSTATUS SendAgrtCmd(AdapterContext* adapter, PortContext* port, uint8_t action, uint8_t index,
                     uint8_t flowId, const MacTableEntry* peer, uint8_t bssIndex,
                     const TwtParams* params) {
    // Starts zeroed, so the schedule bytes stay 0 for every action that passes no params, and the
    // bytes no write below touches are 0 as well.
    uint8_t cmd[TWT_AGRT_CMD_LENGTH] = {};
    ByteWriter w(cmd);
    w.U8(0, index);
    w.U8(1, action);
    w.U8(2, port != nullptr ? port->OwnMacIndex : 0);
    w.U8(3, flowId);
    // Without a peer the command still needs a WLAN index, and kNoPeerWlanIndex stands in.
    // twtPlannerReset can get here that way, since it accepts a null peer.
    w.U16(4, peer != nullptr ? peer->WlanIndex : kNoPeerWlanIndex);
    w.U8(7, bssIndex);
    if (params != nullptr) {
        w.U8(6, params->Duration);
        // The wake time goes out as two 32-bit halves, low half first.
        w.U32(8, static_cast<uint32_t>(params->TargetWakeTime));
        w.U32(12, static_cast<uint32_t>(params->TargetWakeTime >> 32));
        w.U16(16, params->Mantissa);
        w.U8(18, params->Exponent);
        // The announced bit is inverted against its field: flow type 0 means announced. Trigger 1,
        // flow type 0 and protection 0 give 0x1 | 0x2 = 0x3, while the same with flow type 1 gives
        // 0x1.
        w.U8(20, static_cast<uint8_t>((params->Trigger != 0 ? kFlagTrigger : 0) |
                                      (params->FlowType == 0 ? kFlagAnnounced : 0) |
                                      (params->Protection != 0 ? kFlagProtection : 0)));
    }
    // A command needs some port to go out on, so port 0 sends it when the caller has none. Bytes 2
    // and 7 still carry what the caller's arguments gave.
    PortContext* sender = port != nullptr ? port : adapter->Ports[0];
    const NTSTATUS status = ZqCmdSendSetQueryRequest(
        sender, 0xED, FW_CMD_CLASS_NORMAL, TWT_CMD_EXT_AGRT_UPDATE, FW_CMD_SET,
        FW_CMD_OPTION_NO_WAIT, cmd, sizeof(cmd), nullptr, nullptr, 0);
    // With the no-wait option and no callback, this status tells only whether the command was
    // handed over, not how the firmware answered it.
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT agreement action %u (index %u): 0x%08x", action,
                 index, static_cast<uint32_t>(status));
    }
    return status;
}

// The port a message is for, its BSS slot and its own-role peer.
struct Scope {
    // The three pointers are borrowed: nothing here releases them, and a Scope lives only as long
    // as the handler that filled it.
    PortContext* Port = nullptr;
    BssSlot* Slot = nullptr;
    MacTableEntry* Peer = nullptr;
};

// A {peer, flow} message of the requester: the peer looked up again.
bool RequesterScope(AdapterContext* adapter, MlmeQueueElement* element, Scope* scope,
                    uint8_t* flowId) {
    // On false the scope may be partly filled, so callers return at once. On true Port, Slot and
    // Peer are all set.
    if (adapter == nullptr || element == nullptr) return false;
    scope->Port = MlmePortOf(adapter, element);
    scope->Slot = scope->Port != nullptr ? GetPortBssSlot(adapter, scope->Port) : nullptr;
    if (scope->Slot == nullptr || element->BodyLength < sizeof(TwtPeerMsg)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT message %u: no BSS slot", element->MsgId);
        return false;
    }
    // The body is copied out rather than cast, because the message structs are packed and the
    // queue body is plain bytes. The length check above makes the copy stay inside what was
    // posted.
    TwtPeerMsg msg;
    std::memcpy(&msg, element->Body, sizeof(msg));
    // A null result means the peer left between posting and handling, and the message is then
    // dropped. The AND on the next line can never give more than TWT_MAX_FLOW_ID, which bounds the
    // flow the callers index the peer's Flows with.
    scope->Peer = MlmeLookupPeerRef(adapter, scope->Port, msg.Peer);
    *flowId = msg.FlowId & TWT_MAX_FLOW_ID;
    return scope->Peer != nullptr;
}

// Returns a context the caller owns, or null when memory is short. It carries the BSS index and
// flow instead of a peer pointer, so nothing in it can go stale while the query is under way.
TwtTsfContext* NewContext(AdapterContext* adapter, uint32_t kind, uint8_t bssIndex,
                          uint8_t flowId, const TwtParams* params) {
    TwtTsfContext* context = nullptr;
    if (ALLOC_MEM(adapter, &context, kTsfContextLength, kTsfContextTag) != STATUS_SUCCESS ||
        context == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "TWT: no TSF context");
        return nullptr;
    }
    *context = TwtTsfContext{};
    context->Kind = kind;
    context->BssIndex = bssIndex;
    context->FlowId = flowId;
    if (params != nullptr) context->Params = *params;
    return context;
}

// Notes the flow as the peer's current one and asks for the TSF; the
// context goes with the query, or is released when the query never ran.
void StartTsfQuery(AdapterContext* adapter, const Scope& scope, TwtTsfContext* context) {
    // Callers pass the result of NewContext straight in, so a failed allocation ends here, before
    // the peer's state is touched.
    if (context == nullptr) return;
    {
        // The lock covers just this write. It has to be gone before the query below, which sends a
        // command.
        Locked lock(adapter);
        scope.Peer->Twt.CurrentFlow = context->FlowId;
    }
    const NTSTATUS status =
        twtPlannerGetCurrentTSF(adapter, scope.Port, scope.Slot, context, kTsfContextLength);
    // Ownership turns on this status. After success or pending the context belongs to
    // twtPlannerGetTsfDone, which releases it and may already have done so; after any other status
    // no answer will come and it is released here. Reading the context after an accepted query
    // would be a use after free.
    if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT: TSF query failed: 0x%08x",
                 static_cast<uint32_t>(status));
        FreeMemoryWithMetaData(context, kTsfContextLength);
    }
}

// The answer holds only for the moment of the call, because the lock is released on return. The
// functions that change the table search it again under the lock.
bool AgreementExists(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId) {
    Locked lock(adapter);
    return FindLocked(adapter, bssIndex, flowId) != nullptr;
}

// Does not look at Valid, so the flow may come from an empty slot. Callers pass it to
// AgreementExists before acting on it.
uint8_t FirstEntryFlow(AdapterContext* adapter) {
    Locked lock(adapter);
    return adapter->TwtAgrtTbl[0].FlowId;
}

}  // namespace

// ---------------------------------------------------------------- private request

void QvoOidSetTwtParameter(AdapterContext* adapter, std::span<const uint8_t> record) {
    if (adapter == nullptr) return;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr || record.size() < kRecordLength) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT request of %zu bytes ignored", record.size());
        return;
    }
    ByteReader r(record);
    const uint8_t kind = r.U8(0);
    TwtSetParamsMsg msg{};
    msg.BssIndex = GetPortBssIndex(adapter, port0);
    msg.Action = r.U8(1);
    msg.FlowId = r.U8(2);
    // Control records need only the flow, so Params stays zeroed. A control record with an action
    // outside 5 to 7 falls through to the ignored case.
    if (kind == kKindControl && msg.Action >= kActionTeardown && msg.Action <= kActionResume) {
        if (msg.FlowId > TWT_MAX_FLOW_ID) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT control: flow %u refused", msg.FlowId);
            return;
        }
    } else if (kind == kKindSetParams) {
        const uint8_t setup = r.U8(7);
        const uint8_t exponent = r.U8(9);
        // A station may only request, suggest or demand (0 to 2); the higher setup commands are an
        // access point's answers. The exponent is refused rather than masked: 32 would otherwise
        // turn into 0 and give a very different interval.
        if (msg.FlowId > TWT_MAX_FLOW_ID || setup > TWT_SETUP_CMD_DEMAND ||
            exponent > kMaxExponent) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT parameters refused: flow %u, setup %u, exp %u",
                     msg.FlowId, setup, exponent);
            return;
        }
        msg.Params.Request = 1;
        // Any nonzero byte becomes 1, so the fields hold just 0 or 1 whatever the record says.
        msg.Params.Trigger = r.U8(4) != 0 ? 1 : 0;
        msg.Params.Protection = r.U8(5) != 0 ? 1 : 0;
        msg.Params.FlowType = r.U8(6) != 0 ? 1 : 0;
        msg.Params.SetupCommand = setup;
        msg.Params.Duration = r.U8(8);
        msg.Params.Exponent = exponent;
        msg.Params.Mantissa = r.U16(10);
    } else {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT request kind %u action %u ignored", kind,
                 msg.Action);
        return;
    }
    MlmeEnqueue(adapter, port0, TWT_STATE_MACHINE, TwtMsgSetParams, sizeof(msg), 0, &msg);
}

void twtPlannerSetParams(AdapterContext* adapter, MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr) return;
    Scope scope;
    scope.Port = MlmePortOf(adapter, element);
    // The length must match exactly, since the whole struct is copied out below.
    if (scope.Port == nullptr || element->BodyLength != sizeof(TwtSetParamsMsg)) return;
    if (scope.Port->PortSubState != 0 ||
        (scope.Port->PortFlags.load() & PORT_FLAG_CONNECTED) == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT request on port %u without a station link",
                 scope.Port->PortNumber);
        return;
    }
    scope.Peer = MlmeSyncMacTabMatchedRoleType(scope.Port, GetWlanRoleType(scope.Port));
    scope.Slot = GetPortBssSlot(adapter, scope.Port);
    if (scope.Peer == nullptr || scope.Slot == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT request without peer or BSS slot");
        return;
    }
    TwtSetParamsMsg msg;
    std::memcpy(&msg, element->Body, sizeof(msg));
    const uint8_t bss = msg.BssIndex;
    // Adding needs no consent from the access point: it writes the table and the firmware and
    // sends no frame. That is why it comes before the responder check, which the remaining actions
    // must pass.
    if (msg.Action == kActionAdd) {
        StartTsfQuery(adapter, scope,
                      NewContext(adapter, TWT_TSF_KIND_ADD, bss, msg.FlowId, &msg.Params));
        return;
    }
    if ((scope.Peer->HeCaps[0] & kHeMacTwtResponder) == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT action %u: the AP is no TWT responder", msg.Action);
        return;
    }
    switch (msg.Action) {
        case kActionNegotiate:
            // Negotiating a flow that is already agreed would lead to a second table entry for the
            // same BSS and flow, and FindLocked would go on returning the first.
            if (AgreementExists(adapter, bss, msg.FlowId)) {
                DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT flow %u agreed already", msg.FlowId);
                return;
            }
            StartTsfQuery(adapter, scope, NewContext(adapter, TWT_TSF_KIND_NEGOTIATE, bss,
                                                     msg.FlowId, &msg.Params));
            return;
        case kActionTeardown: {
            const uint8_t flow = (adapter->Registry.SigmaEn & 1) != 0 ? FirstEntryFlow(adapter)
                                                                       : msg.FlowId;
            if (!AgreementExists(adapter, bss, flow)) {
                DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT teardown: no flow %u", flow);
                return;
            }
            twtReqFsmSendEvent(adapter, scope.Peer, TwtMsgTeardown, flow);
            return;
        }
        case kActionSuspend: {
            const uint8_t flow = FirstEntryFlow(adapter);
            if (!AgreementExists(adapter, bss, flow)) {
                DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT suspend: no flow %u", flow);
                return;
            }
            {
                // Suspending needs no TSF, so it notes the current flow itself; for the actions
                // that do, StartTsfQuery does this.
                Locked lock(adapter);
                scope.Peer->Twt.CurrentFlow = flow;
            }
            twtReqFsmSendEvent(adapter, scope.Peer, TwtMsgSuspend, flow);
            return;
        }
        case kActionResume: {
            const uint8_t flow = FirstEntryFlow(adapter);
            if (!AgreementExists(adapter, bss, flow)) {
                DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT resume: no flow %u", flow);
                return;
            }
            // Resuming passes no parameters: the schedule is already in the table, and the answer
            // supplies only the time from which the next wake is worked out.
            StartTsfQuery(adapter, scope,
                          NewContext(adapter, TWT_TSF_KIND_RESUME, bss, flow, nullptr));
            return;
        }
        default:
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT action %u ignored", msg.Action);
            return;
    }
}

// ---------------------------------------------------------------- TSF

NTSTATUS twtPlannerGetCurrentTSF(AdapterContext* adapter, PortContext* port, BssSlot* slot,
                                 TwtTsfContext* context, uint32_t length) {
    // Every failure here returns before the query is issued, so the context is still the caller's
    // to release.
    if (adapter == nullptr || port == nullptr || slot == nullptr || context == nullptr ||
        length != kTsfContextLength) {
        return STATUS_INVALID_PARAMETER;
    }
    uint8_t query[8] = {2, 0, 0, 0, context->BssIndex, 0, 0, 0};
    // The BSS's owner sends the query when there is one; the port passed in is only the fallback.
    PortContext* owner = slot->Owner != nullptr ? slot->Owner : port;
    return ZqCmdSendSetQueryRequestEvent(owner, 0xED, FW_CMD_CLASS_NORMAL, TWT_CMD_EXT_GET_TSF,
                                         FW_CMD_QUERY, FW_CMD_OPTION_WAIT_RESPONSE, query,
                                         sizeof(query), twtPlannerGetTsfDone, context, length);
}

// Takes over the context, computes a wake time from the TSF and passes the work on by kind: add
// goes straight to the table, negotiate and resume post a message to the MLME thread.
void twtPlannerGetTsfDone(AdapterContext* adapter, void* context, uintptr_t length,
                          std::span<const uint8_t> event) {
    auto* ctx = static_cast<TwtTsfContext*>(context);
    if (adapter == nullptr || ctx == nullptr) return;
    ByteReader r(event);
    const size_t at = Kestrel(adapter) ? kTsfAtUnified : kTsfAtLegacy;
    // Low word first. The high word is widened before the shift, because shifting a 32-bit value
    // by 32 is undefined. The reads come before the length check; r.Ok() below decides whether the
    // value may be used.
    const uint64_t tsf = r.U32(at) | static_cast<uint64_t>(r.U32(at + 4)) << 32;
    // Copied and released at once, so each return below leaves nothing to clean up. From here on
    // only c may be used, not ctx.
    const TwtTsfContext c = *ctx;
    FreeMemoryWithMetaData(ctx, kTsfContextLength);
    if (event.empty() || length < kTsfContextLength || !r.Ok()) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT: TSF answer of %zu bytes refused", event.size());
        return;
    }
    // The peer is found anew from the BSS index, since the link may have gone down while the
    // firmware was answering.
    BssSlot* slot = GetBssSlotByIndex(adapter, c.BssIndex);
    PortContext* port = slot != nullptr ? slot->Owner : nullptr;
    MacTableEntry* peer =
        port != nullptr ? MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) : nullptr;
    if (peer == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT: TSF answer for BSS %u without peer", c.BssIndex);
        return;
    }
    const uint8_t flow = c.FlowId & TWT_MAX_FLOW_ID;
    const bool sigma = adapter->Registry.SigmaEn != 0;
    switch (c.Kind) {
        case TWT_TSF_KIND_ADD: {
            TwtParams params = c.Params;
            // With a TSF of 10,000,000 the first wake is at 11,000,000, one second later.
            params.TargetWakeTime = tsf + kAddLeadUs;
            twtPlannerAddAgrtTbl(adapter, slot, peer, params, flow);
            return;
        }
        case TWT_TSF_KIND_NEGOTIATE: {
            if (c.FlowId > TWT_MAX_FLOW_ID) {
                DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT: flow %u out of range", c.FlowId);
            } else {
                Locked lock(adapter);
                TwtParams& own = peer->Twt.Flows[flow].Own;
                own = c.Params;
                // Must follow the struct copy, which would overwrite it. Own is filled before the
                // start message is posted, so the requester finds it complete.
                own.TargetWakeTime = tsf + kNegotiateLeadUs;
            }
            twtReqFsmSendEvent(adapter, peer, TwtMsgStart, flow);
            return;
        }
        case TWT_TSF_KIND_RESUME: {
            uint64_t next = tsf + (sigma ? kResumeLeadSigmaUs : kResumeLeadUs);
            // An access point without flexible scheduling is given a wake time on the agreement's
            // own grid. With first wake 10,000,000, interval 524,288 and next 17,000,000, the
            // result is 17,340,032, which is 14 intervals after the first. If alignment gives 0,
            // the unaligned time stands.
            if ((peer->HeCaps[3] & kHeMacFlexibleTwtSchedule) == 0) {
                const uint64_t aligned = twtPlannerAlignSpStart(adapter, c.BssIndex, flow, next);
                if (aligned != 0) next = aligned;
            }
            // The size code says how the next wake time is sent: 1 for 4 bytes, 3 for 8 bytes. The
            // message itself carries all 64 bits either way.
            const TwtResumeMsg msg{MlmeMakePeerRef(peer), flow,
                                   static_cast<uint8_t>(sigma ? 1 : 3), next};
            MlmeEnqueue(adapter, peer->Port, TWT_STATE_MACHINE, TwtMsgResume, sizeof(msg), 0,
                        &msg);
            return;
        }
        default:
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT: TSF answer of kind %u", c.Kind);
            return;
    }
}

// ---------------------------------------------------------------- table

NTSTATUS twtPlannerDrvAgrtAdd(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                              const TwtParams& params, uint8_t* index) {
    for (uint32_t i = 0; i < TWT_AGRT_MAX_NUM; ++i) {
        TwtAgrtEntry& e = adapter->TwtAgrtTbl[i];
        // The first free slot is taken. A suspended agreement keeps Valid at 1, so its slot is not
        // handed to another flow.
        if (e.Valid != 0) continue;
        e.Valid = 1;
        // The index equals the slot's position and is also what the firmware knows the agreement
        // by, so later commands for the flow must send this same number.
        e.Index = static_cast<uint8_t>(i);
        e.BssIndex = bssIndex;
        e.FlowId = flowId;
        e.Params = params;
        if (index != nullptr) *index = e.Index;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Hands out a copy, so the caller can release TwtLock and still use the parameters. index may be
// null, params may not.
NTSTATUS twtPlannerDrvAgrtGet(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                              TwtParams* params, uint8_t* index) {
    const TwtAgrtEntry* e = FindLocked(adapter, bssIndex, flowId);
    if (e == nullptr || params == nullptr) return STATUS_UNSUCCESSFUL;
    *params = e->Params;
    if (index != nullptr) *index = e->Index;
    return STATUS_SUCCESS;
}

NTSTATUS twtPlannerDrvAgrtModify(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                                 uint64_t nextTwt, uint8_t sizeCode) {
    TwtAgrtEntry* e = FindLocked(adapter, bssIndex, flowId);
    // Size code 0 means the frame carries no next wake time, so there is nothing to store; codes
    // above 3 do not exist.
    if (e == nullptr || sizeCode < 1 || sizeCode > 3) return STATUS_UNSUCCESSFUL;
    e->Params.TargetWakeTime = nextTwt;
    return STATUS_SUCCESS;
}

uint64_t twtPlannerAlignSpStart(AdapterContext* adapter, uint8_t bssIndex, uint8_t flowId,
                                uint64_t t) {
    if (adapter == nullptr) return 0;
    TwtParams params;
    {
        // Taken here, so callers must not already hold TwtLock.
        Locked lock(adapter);
        if (twtPlannerDrvAgrtGet(adapter, bssIndex, flowId, &params, nullptr) != STATUS_SUCCESS) {
            return 0;
        }
    }
    // In 64 bits: mantissa × 2^31 does not fit 32.
    const uint64_t interval = static_cast<uint64_t>(params.Mantissa) << (params.Exponent & 0x1F);
    // Also keeps the modulo below from dividing by zero.
    if (interval == 0) return 0;
    const uint64_t first = params.TargetWakeTime;
    if (t < first) return first;
    // With first wake 1000 and interval 500, t = 1700 gives 1700 + 500 - 200 = 2000. A t already
    // on the grid moves one full interval on: 2000 gives 2500.
    return t + interval - ((t - first) % interval);
}

// ---------------------------------------------------------------- firmware mirror

NTSTATUS twtPlannerAddAgrtTbl(AdapterContext* adapter, BssSlot* slot, MacTableEntry* peer,
                              const TwtParams& params, uint8_t flowId) {
    if (adapter == nullptr || slot == nullptr || slot->Owner == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PortContext* port = slot->Owner;
    const uint8_t bss = GetPortBssIndex(adapter, port);
    uint8_t index = 0;
    NTSTATUS status;
    {
        // The slot is claimed under the lock and the command goes out after it is released. The
        // command uses the caller's params, so it need not read the table again.
        Locked lock(adapter);
        status = twtPlannerDrvAgrtAdd(adapter, bss, flowId, params, &index);
    }
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT table full: flow %u not added", flowId);
        return STATUS_UNSUCCESSFUL;
    }
    return SendAgrtCmd(adapter, port, TWT_AGRT_ACTION_ADD, index, flowId, peer, bss, &params);
}

// With clearEntry false only the firmware drops the agreement. The table keeps its schedule and
// index, which twtPlannerResumeAgrtTbl needs to add it again.
NTSTATUS twtPlannerDelAgrtTbl(AdapterContext* adapter, BssSlot* slot, MacTableEntry* peer,
                              uint8_t flowId, bool clearEntry) {
    if (adapter == nullptr || slot == nullptr || slot->Owner == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PortContext* port = slot->Owner;
    const uint8_t bss = GetPortBssIndex(adapter, port);
    uint8_t index = 0;
    {
        Locked lock(adapter);
        TwtAgrtEntry* e = FindLocked(adapter, bss, flowId);
        if (e == nullptr) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT: no agreement of flow %u to delete", flowId);
            return STATUS_UNSUCCESSFUL;
        }
        // Read before the entry is cleared, since clearing resets Index and the firmware would be
        // told to delete the wrong agreement.
        index = e->Index;
        if (clearEntry) *e = TwtAgrtEntry{};
    }
    return SendAgrtCmd(adapter, port, TWT_AGRT_ACTION_DELETE, index, flowId, peer, bss, nullptr);
}

NTSTATUS twtPlannerResumeAgrtTbl(AdapterContext* adapter, BssSlot* slot, MacTableEntry* peer,
                                 uint8_t flowId) {
    if (adapter == nullptr || slot == nullptr || slot->Owner == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PortContext* port = slot->Owner;
    const uint8_t bss = GetPortBssIndex(adapter, port);
    TwtParams params;
    uint8_t index = 0;
    {
        Locked lock(adapter);
        if (twtPlannerDrvAgrtGet(adapter, bss, flowId, &params, &index) != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT: no agreement of flow %u to resume", flowId);
            return STATUS_UNSUCCESSFUL;
        }
    }
    // Sends an add for an entry that is already in the table: no new slot is claimed, and the
    // firmware gets the same index as before.
    return SendAgrtCmd(adapter, port, TWT_AGRT_ACTION_ADD, index, flowId, peer, bss, &params);
}

NTSTATUS twtPlannerTeardownAgrtTbl(AdapterContext* adapter, MacTableEntry* peer) {
    if (adapter == nullptr || peer == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = peer->Port;
    const uint8_t bss = port != nullptr ? GetPortBssIndex(adapter, port) : 0;
    // Index and flow are 0 because this action names no single agreement; the peer's WLAN index
    // and the BSS say whom it concerns. The driver's table is left as it is.
    return SendAgrtCmd(adapter, port, TWT_AGRT_ACTION_TEARDOWN, 0, 0, peer, bss, nullptr);
}

NTSTATUS twtPlannerReset(AdapterContext* adapter, MacTableEntry* peer) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    bool any = false;
    {
        Locked lock(adapter);
        for (TwtAgrtEntry& e : adapter->TwtAgrtTbl) {
            // Noted before the entry is wiped on the next line. It decides whether the firmware
            // hears of the reset, so a second call on an empty table sends nothing.
            any = any || e.Valid != 0;
            e = TwtAgrtEntry{};
        }
    }
    if (!any) return STATUS_UNSUCCESSFUL;
    PortContext* port = peer != nullptr ? peer->Port : nullptr;
    const uint8_t bss = port != nullptr ? GetPortBssIndex(adapter, port) : 0;
    return SendAgrtCmd(adapter, port, TWT_AGRT_ACTION_RESET, 0, 0, peer, bss, nullptr);
}

// ---------------------------------------------------------------- reactions

void twtPlannerRxNegoResult(AdapterContext* adapter, MlmeQueueElement* element) {
    Scope scope;
    uint8_t flow = 0;
    if (!RequesterScope(adapter, element, &scope, &flow)) return;
    TwtParams peerParams;
    {
        // The peer's answer is copied under the lock, so the checks and the add below work on one
        // consistent set of values.
        Locked lock(adapter);
        peerParams = scope.Peer->Twt.Flows[flow].Peer;
    }
    switch (peerParams.SetupCommand) {
        case TWT_SETUP_CMD_ACCEPT: {
            // A schedule without a wake interval, or one too long for the
            // firmware's 32-bit interval, is no agreement: the access point
            // is told it is over and neither table takes it.
            const uint64_t interval = static_cast<uint64_t>(peerParams.Mantissa)
                                      << (peerParams.Exponent & 0x1F);
            // Mantissa 512 with exponent 10 gives 524,288 and passes, as does 1 with exponent 31.
            // 2 with exponent 31 gives 2^32, one more than UINT32_MAX, and is torn down.
            if (interval == 0 || interval > UINT32_MAX) {
                DBGPRINT(DBG_MLME, DBG_LVL_WARN,
                         "TWT flow %u accepted with interval %u x 2^%u: torn down", flow,
                         peerParams.Mantissa, peerParams.Exponent);
                twtReqFsmSendEvent(adapter, scope.Peer, TwtMsgTeardown, flow);
                return;
            }
            twtPlannerAddAgrtTbl(adapter, scope.Slot, scope.Peer, peerParams, flow);
            return;
        }
        case TWT_SETUP_CMD_ALTERNATE:
        case TWT_SETUP_CMD_DICTATE: {
            {
                Locked lock(adapter);
                TwtFlowRecord& record = scope.Peer->Twt.Flows[flow];
                // The access point's counter-proposal becomes the station's own next request.
                // Request and setup command must be rewritten after the copy, or the station would
                // send back an access point's command (5 or 6).
                record.Own = record.Peer;
                record.Own.SetupCommand = TWT_SETUP_CMD_SUGGEST;
                record.Own.Request = 1;
            }
            // Posted after the lock is released. The requester starts a new setup exchange for the
            // same flow with the values just stored.
            twtReqFsmSendEvent(adapter, scope.Peer, TwtMsgStart, flow);
            return;
        }
        case TWT_SETUP_CMD_REJECT:
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT flow %u rejected", flow);
            return;
        default:
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "TWT answer with setup command %u",
                     peerParams.SetupCommand);
            return;
    }
}

void twtPlannerSuspendDone(AdapterContext* adapter, MlmeQueueElement* element) {
    Scope scope;
    uint8_t flow = 0;
    if (!RequesterScope(adapter, element, &scope, &flow)) return;
    // False keeps the table entry, so the suspended agreement can still be found when a resume is
    // asked for.
    twtPlannerDelAgrtTbl(adapter, scope.Slot, scope.Peer, flow, false);
    twtPlannerTeardownAgrtTbl(adapter, scope.Peer);
}

void twtPlannerResumeDone(AdapterContext* adapter, MlmeQueueElement* element) {
    Scope scope;
    uint8_t flow = 0;
    if (!RequesterScope(adapter, element, &scope, &flow)) return;
    twtPlannerResumeAgrtTbl(adapter, scope.Slot, scope.Peer, flow);
}

void twtPlannerTeardownDone(AdapterContext* adapter, MlmeQueueElement* element) {
    Scope scope;
    uint8_t flow = 0;
    if (!RequesterScope(adapter, element, &scope, &flow)) return;
    // Only the ended flow leaves the firmware: the peer's other agreements
    // stay in both tables, and a flow neither holds changes nothing.
    twtPlannerDelAgrtTbl(adapter, scope.Slot, scope.Peer, flow, true);
    // A received teardown is handled: the requester takes the next one.
    Locked lock(adapter);
    // The lock is taken only after twtPlannerDelAgrtTbl has returned, because that function takes
    // it too and would deadlock. Only the received-teardown state is reset; any other state
    // belongs to an exchange still running and is left alone.
    if (scope.Peer->Twt.ReqState == TwtReqTeardownRcvd) scope.Peer->Twt.ReqState = TwtReqIdle;
}

void twtPlannerRxInfoFrm(AdapterContext* adapter, MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr ||
        element->BodyLength != sizeof(TwtInfoFrameMsg)) {
        return;
    }
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || GetPortBssSlot(adapter, port) == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT information without BSS slot");
        return;
    }
    TwtInfoFrameMsg msg;
    std::memcpy(&msg, element->Body, sizeof(msg));
    NTSTATUS status;
    {
        // twtPlannerDrvAgrtModify does not lock by itself, so the lock is held around it. An
        // unknown flow or a size code outside 1 to 3 changes nothing and is only logged.
        Locked lock(adapter);
        status = twtPlannerDrvAgrtModify(adapter, GetPortBssIndex(adapter, port),
                                         msg.FlowId & TWT_MAX_FLOW_ID, msg.NextTwt, msg.SizeCode);
    }
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "TWT information for flow %u not taken", msg.FlowId);
    }
}
