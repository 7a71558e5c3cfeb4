// Target wake time records: one flow's parameters, the adapter's agreement
// table, the TSF query's context and the per-peer requester state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/ndis/ndis.h"

inline constexpr uint32_t TWT_AGRT_MAX_NUM = 16;
inline constexpr uint8_t TWT_MAX_FLOW_ID = 7;
inline constexpr uint32_t TWT_FLOW_COUNT = 8;

// One flow's parameters in the order of the TWT element's fields.
#pragma pack(push, 1)
struct TwtParams {
    uint8_t Request = 0;  // 1 request, 0 response
    uint8_t Trigger = 0;
    uint8_t Protection = 0;
    uint8_t FlowType = 0;  // 0 announced, 1 unannounced
    uint8_t SetupCommand = 0;
    uint8_t Duration = 0;  // nominal minimum wake duration, 256 µs units
    uint8_t Exponent = 0;  // wake interval exponent
    uint16_t Mantissa = 0;
    uint64_t TargetWakeTime = 0;  // TSF, µs
};
struct TwtAgrtEntry {
    uint8_t Valid = 0;
    uint8_t Index = 0;
    uint8_t BssIndex = 0;
    uint8_t FlowId = 0;
    TwtParams Params;
};
// What a TSF query is for, kept until its answer is handled.
struct TwtTsfContext {
    uint32_t Kind = 0;  // TWT_TSF_KIND_*
    uint8_t BssIndex = 0;
    uint8_t FlowId = 0;
    uint8_t Zero = 0;
    TwtParams Params;
};
// Own (requested) and the peer's last parameters of one flow.
struct TwtFlowRecord {
    TwtParams Own;
    TwtParams Peer;
    uint8_t Unused[8] = {};
};
#pragma pack(pop)
static_assert(sizeof(TwtParams) == 17);
static_assert(offsetof(TwtParams, Mantissa) == 7);
static_assert(offsetof(TwtParams, TargetWakeTime) == 9);
static_assert(sizeof(TwtAgrtEntry) == 21);
static_assert(sizeof(TwtTsfContext) == 24);
static_assert(sizeof(TwtFlowRecord) == 42);

inline constexpr uint32_t TWT_TSF_KIND_ADD = 1;
inline constexpr uint32_t TWT_TSF_KIND_NEGOTIATE = 2;
inline constexpr uint32_t TWT_TSF_KIND_RESUME = 3;

// The requester's side of one peer (in its MacTableEntry). Every field is
// read and written under the adapter's TwtLock.
struct MacTwtPeerState {
    uint32_t ReqState = 0;  // TwtReq* of twt_fsm.h
    uint8_t CurrentFlow = 0;
    TwtFlowRecord Flows[TWT_FLOW_COUNT];
    // The dialog token of the setup request in flight; an answer must carry it.
    uint8_t DialogToken = 0;
    // Resends of the frame in flight after the firmware reported it not sent.
    uint8_t Resends = 0;
    // The resume in flight: next TWT and its size code, sent again on failure.
    uint64_t ResumeNextTwt = 0;
    uint8_t ResumeSizeCode = 0;
};

struct TwtAdapterRegion {
    // The agreement table and every peer's MacTwtPeerState.
    NDIS_SPIN_LOCK TwtLock;
    TwtAgrtEntry TwtAgrtTbl[TWT_AGRT_MAX_NUM];
    // The setup dialog tokens handed out (never 0).
    uint8_t TwtDialogSeq = 0;
};
