// The station authentication machine (machine 2): open system, shared key
// with the WEP-encrypted third frame, and fast BSS transition with the
// bodies of the exchange kept for the reassociation; and the
// deauthentication sender.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t AUTH_TIMEOUT_MS = 200;
inline constexpr uint32_t AUTH_COMEBACK_MS = 1034;
inline constexpr uint32_t AUTH_CHALLENGE_LEN = 128;
// Shortest authentication frame: header, algorithm, sequence, status.
inline constexpr uint32_t AUTH_FRAME_MIN_LEN = 30;
// Shared-key third frame: header, WEP header, 140 encrypted bytes.
inline constexpr uint32_t AUTH_SHARED_FRAME3_BODY_LEN = 144;
inline constexpr uint32_t FT_POOL_TAG = os::PoolTag("10ZQ");

void AuthStateMachineInit(AdapterContext* adapter, StateMachine* machine, StateMachineFunc* table);

void MlmeAuthReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeAuthPeerAuthRspAtSeq2Action(AdapterContext* adapter, MlmeQueueElement* element);
// State 2: the fourth frame of a shared-key exchange ends it with its status.
void MlmeAuthPeerAuthRspAtSeq4Action(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeAuthReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeAuthTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element);
void AuthTimeoutTimer(void* context, PortContext* port, PlatformTimer* timer, void* unused);

// True when the request is acceptable: algorithm 0, 1 or 2 and a peer that
// is not a group address.
bool MlmeAuthReqSanity(AdapterContext* adapter, const void* body, uint32_t length,
                       uint8_t address[6], uint32_t* timeout, uint16_t* algorithm);
// True when the frame is an acceptable authentication answer: at least its
// fixed fields; for a shared-key frame of sequence 2 or 3 a challenge
// element of id 16 and length 128 inside the frame, copied out.
bool PeerAuthSanity(AdapterContext* adapter, const uint8_t* frame, uint32_t length,
                    uint8_t address[6], uint16_t* algorithm, uint16_t* sequence, uint16_t* status,
                    uint8_t challenge[AUTH_CHALLENGE_LEN]);

struct MlmeDeauthRequest {
    uint8_t Addr[6];
    uint16_t Reason;
};
// Sends a deauthentication and posts CntlMsgDeauthResult with the status.
bool MlmeSendDeauth(AdapterContext* adapter, uint32_t portIndex, const MlmeDeauthRequest& request);

// Posts a connection-control result with its 16-bit status.
bool MlmePostCntlResult(AdapterContext* adapter, PortContext* port, uint32_t msgId, uint16_t status);
// Frees a saved fast-transition blob.
void MlmeFreeBlob(MlmeBlob* blob);
// Replaces a saved blob with a copy of the bytes; false without memory.
bool MlmeSaveBlob(AdapterContext* adapter, MlmeBlob* blob, std::span<const uint8_t> bytes,
                  uint32_t tag);
// Releases the port's fast-transition blobs (port teardown).
void MlmeAuthFreePortBlobs(PortContext* port);
