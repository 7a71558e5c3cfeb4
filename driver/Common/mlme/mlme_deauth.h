// Deauthentication and disassociation from the access point: the station
// port takes the link down and tells the OS. Deauthentication is the work of
// the authentication-response machine (machine 3, message 2) on a station
// port; disassociation is the association machine's AssocMsgPeerDisassoc.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t AUTH_RSP_MSG_PEER_DEAUTH = 2;
inline constexpr uint32_t WDI_ASSOC_STATUS_PEER_DEAUTHENTICATED = 0x10000;
inline constexpr uint32_t WDI_ASSOC_STATUS_PEER_DISASSOCIATED = 0x20000;

// Sender (address 2) and reason code; false for a frame too short to carry
// its reason code.
bool PeerDeauthSanity(AdapterContext* adapter, const uint8_t* frame, uint32_t length,
                      uint8_t sender[6], uint16_t* reason);
bool PeerDisassocSanity(AdapterContext* adapter, const uint8_t* frame, uint32_t length,
                        uint8_t sender[6], uint16_t* reason);
void MlmeAuthRspPeerDeauthAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeAssocPeerDisassocAction(AdapterContext* adapter, MlmeQueueElement* element);
