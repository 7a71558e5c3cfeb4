// The SAE authentication machine (machine 20): the OS computes the commit
// and confirm, the driver frames and sends them, hands the access point's
// answers back to the OS, resends a commit once on silence and falls back
// to open authentication on OWE ports.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

// States and messages of the machine.
inline constexpr uint32_t SaeStateIdle = 0;
inline constexpr uint32_t SaeStateCommitSent = 1;
inline constexpr uint32_t SaeStateCommitReceived = 2;
inline constexpr uint32_t SaeStateConfirmSent = 3;
inline constexpr uint32_t SaeMsgCommitRequest = 0;
inline constexpr uint32_t SaeMsgPeerCommit = 1;
inline constexpr uint32_t SaeMsgConfirmRequest = 2;
inline constexpr uint32_t SaeMsgPeerConfirm = 3;
inline constexpr uint32_t SaeMsgTimeout = 4;
// Posted by the SAE timer on an OWE port: the fallback to open
// authentication changes the machines' states, which only the MLME thread
// may do. Taken in every state.
inline constexpr uint32_t SaeMsgOweFallback = 5;

inline constexpr uint16_t SAE_AUTH_ALGORITHM = 3;
inline constexpr uint16_t SAE_STATUS_REJECTED_TEMPORARILY = 30;
inline constexpr uint16_t SAE_STATUS_ANTI_CLOGGING_TOKEN_REQUIRED = 76;
inline constexpr uint16_t SAE_STATUS_HASH_TO_ELEMENT = 126;
// Algorithm, sequence, status: the fixed fields of every authentication
// frame after the header.
inline constexpr uint32_t SAE_AUTH_FIXED_LENGTH = 24 + 6;

// The indication types of the SAE indication.
inline constexpr uint32_t WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED = 0;
inline constexpr uint32_t WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE = 1;
inline constexpr uint32_t WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE = 2;
inline constexpr uint32_t WDI_SAE_INDICATION_TYPE_ERROR = 3;
inline constexpr uint32_t WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST = 4;

// ---------------------------------------------------------------- the request message

// The body of messages 0 and 2: the parameter record, then its byte strings
// one behind the other. Returns the body length, 0 when they do not fit in
// a message.
uint32_t SaeBuildMessageBody(std::span<uint8_t, MAX_MLME_MSG_LEN> body, SaeParams params,
                             std::span<const uint8_t> scalar, std::span<const uint8_t> element,
                             std::span<const uint8_t> token, std::span<const uint8_t> rejected,
                             std::span<const uint8_t> confirm);
// Reads the record and checks that every byte string lies inside the body.
bool SaeReadMessageBody(std::span<const uint8_t> body, SaeParams* params);
std::span<const uint8_t> SaeMessageBytes(std::span<const uint8_t> body, const SaeByteArray& a);

// Lengths of the frames the request would give: 0 when the commit or
// confirm would not fit in a frame buffer, or a token would not fit in its
// token container element.
uint32_t SaeCommitFrameLength(uint32_t h2e, uint32_t scalar, uint32_t element, uint32_t token,
                              uint32_t rejected, bool tokenPresent, bool rejectedPresent);
uint32_t SaeConfirmFrameLength(uint32_t confirm);

// ---------------------------------------------------------------- frame checks

bool MlmeSaeAuthReqSanity(AdapterContext* adapter, const uint8_t* body, uint32_t length,
                          uint8_t peerAddress[6], uint16_t* algorithm);
// An authentication frame of the access point: sender (address 2),
// algorithm, sequence and status. A frame shorter than its fixed fields is
// refused.
bool PeerSAEAuthSanity(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                       uint32_t length, uint8_t sender[6], uint16_t* algorithm, uint16_t* sequence,
                       uint16_t* status);
// The length byte of the anti-clogging token container (element 255,
// extension 93) in an SAE commit body (after the 24-byte header). The
// elements after the group's scalar and element are walked with bounds;
// for a group whose field sizes are not known the first byte pattern
// 255, n, 93 that lies wholly inside the body is taken. False when none.
bool SaeFindTokenContainer(std::span<const uint8_t> body, uint8_t* lengthByte);

// ---------------------------------------------------------------- machine

void MlmeSAESendCommitRequest(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSAEReceiveCommitRequest(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSAESendConfirmRequest(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSAEReceiveConfirmRequest(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSAETimeoutAction(AdapterContext* adapter, MlmeQueueElement* element);
// An OWE port whose SAE attempt ended asks for open authentication.
void MlmeSAEOweFallbackAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSAETimeoutTimerCallback(void* context, PortContext* port, PlatformTimer* timer, void*);
// Forgets the saved commit and the resend marks and stops the SAE timer.
void MlmeSAEResendReset(AdapterContext* adapter, PortContext* port);
// The SAE period in milliseconds: SaeTO, 2000 when it is 0.
uint32_t MlmeSaePeriodMs(const AdapterContext* adapter);
