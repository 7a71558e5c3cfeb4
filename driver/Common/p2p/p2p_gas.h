// Received service-discovery GAS frames (public action 10 to 13): the
// checks of their fixed fields, the peer recorded in the group table, and
// the answer asked of the port's vendor action machine. Every field is
// read only after the frame was found long enough to hold it. MLME thread.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t GAS_INITIAL_REQ = 10;
inline constexpr uint8_t GAS_INITIAL_RSP = 11;
inline constexpr uint8_t GAS_COMEBACK_REQ = 12;
inline constexpr uint8_t GAS_COMEBACK_RSP = 13;
// Frame lengths up to the last byte each check reads.
inline constexpr uint32_t GAS_INITIAL_REQ_MIN = 47;
inline constexpr uint32_t GAS_INITIAL_RSP_MIN = 45;
inline constexpr uint32_t GAS_COMEBACK_REQ_MIN = 27;
inline constexpr uint32_t GAS_COMEBACK_RSP_MIN = 30;

// A Wi-Fi Direct service-discovery request: its transaction id.
bool P2PParseGasInitialReq(AdapterContext* adapter, std::span<const uint8_t> frame,
                           uint8_t* transactionId);
// A Wi-Fi Direct service-discovery response without comeback. A non-zero
// comeback delay moves the entry to the comeback state, keeps the token
// and the delay in units of 100 TU (at least 1).
bool P2PParseGasInitialRsp(AdapterContext* adapter, PortContext* port, P2pGroupEntry* entry,
                           uint8_t entryIndex, std::span<const uint8_t> frame,
                           uint8_t transactionId);
bool P2PParseGasComebackReq(AdapterContext* adapter, std::span<const uint8_t> frame);
// True when more fragments follow (the entry then goes to the comeback state).
bool P2PParseGasComebackRsp(AdapterContext* adapter, P2pGroupEntry* entry,
                            std::span<const uint8_t> frame);

void P2pSdReceInitialReq(AdapterContext* adapter, MlmeQueueElement* element);
void P2pSdReceInitialRsp(AdapterContext* adapter, MlmeQueueElement* element);
void P2pSdReceComebackReq(AdapterContext* adapter, MlmeQueueElement* element);
void P2pSdReceComebackRsp(AdapterContext* adapter, MlmeQueueElement* element);
// The four, by action code; others are ignored.
void P2pSdReceive(AdapterContext* adapter, MlmeQueueElement* element);
