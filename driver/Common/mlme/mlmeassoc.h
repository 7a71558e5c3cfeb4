// The station association machine (machine 1): the (re)association
// request, the response with what it tells of the access point taken into
// TargetBssCaps and the AP's peer entry, the disassociation sender and the
// port's connection time-outs.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t ASSOC_FIRST_TRY_TIMEOUT_MS = 1000;
// Shortest association response: header, capability, status, AID.
inline constexpr uint32_t ASSOC_RSP_MIN_LEN = 30;
// Shortest deauthentication or disassociation: header and reason.
inline constexpr uint32_t REASON_FRAME_MIN_LEN = 26;

void MlmeAssocStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                               StateMachineFunc* table);

void MlmeAssocReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeAssocPeerAssocRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeDisassocReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeAssocReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeReassocReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeDisassocReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeAssocTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeDisassocTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSendDisassocAndDeauth(AdapterContext* adapter, MlmeQueueElement* element);

void MlmeAssocTimeoutTimerCallback(void* context, PortContext* port, PlatformTimer* timer, void*);
void MlmeAssocDisAssocTimeoutTimerCallback(void* context, PortContext* port, PlatformTimer* timer,
                                           void*);
void MlmeAssocConnectionStartTimeoutTimerCallback(void* context, PortContext* port,
                                                  PlatformTimer* timer, void*);
void MlmeAssocConnectionCompleteTimeoutTimerCallback(void* context, PortContext* port,
                                                     PlatformTimer* timer, void*);

// What the response tells, when its status is 0.
struct AssocRspInfo {
    uint8_t Sender[6] = {};
    uint16_t CapabilityInfo = 0;
    uint16_t Status = 0;
    uint16_t Aid = 0;
    uint8_t SupRate[MAX_RATE_BYTES] = {};
    uint8_t SupRateLen = 0;
    uint8_t ExtRate[MAX_RATE_BYTES] = {};
    uint8_t ExtRateLen = 0;
    EdcaParm Edca{};
    uint8_t HtCap[26] = {};
    uint8_t HtCapLen = 0;
    uint8_t HtOp[22] = {};
    uint8_t HtOpLen = 0;
    uint8_t SecondaryChannelOffset = 255;
    uint8_t ExtCap[16] = {};
    uint8_t ExtCapLen = 0;
    uint8_t VhtCap[12] = {};
    uint8_t VhtOp[5] = {};
    uint8_t VhtCapSeen = 0;
    uint8_t VhtOpSeen = 0;
    uint8_t VhtPresent = 0;
    uint8_t HeCap[29] = {};  // as the peer-capability parse keeps it
    uint8_t HeOp[6] = {};
    uint8_t HeCapSeen = 0;
    uint8_t HeOpSeen = 0;
    uint8_t HePresent = 0;
    uint8_t He6gBandCap[2] = {};
    uint8_t He6gBandCapSeen = 0;
    uint8_t P2pIeLength = 0;
    uint8_t TimeoutIntervalType3 = 0;
    uint32_t TimeoutInterval = 0;
};
// Reads the response. False for a frame shorter than its fixed fields (it is
// dropped); otherwise true, with only sender, capability and status filled
// when the status is not 0. A malformed element is skipped.
bool PeerAssocRspSanity(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                        uint32_t length, AssocRspInfo* info);

void MlmeAssocPostProc(AdapterContext* adapter, PortContext* port, const AssocRspInfo& info);
