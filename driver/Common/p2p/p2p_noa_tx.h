// The transmit side of a group owner's notice of absence and the small
// Wi-Fi Direct pieces that act when a management frame goes out or a
// beacon comes in:
//  - the client's software copy of its owner's schedule (kept only with
//    bit 31 of WifiDirectControl; its timers are never created, so it has
//    no timed effect) and the NoA attribute that re-arms it;
//  - the walk of an owner's beacon for its NoA attributes;
//  - management frames held while the owner is absent and released once
//    it is present again;
//  - the transmit-status request and the group-state steps of Wi-Fi Direct
//    frames at transmit;
//  - what an infrastructure access point says of Wi-Fi Direct beside it
//    (its P2P Manageability attribute and country element).
// Every element and attribute is read with its length checked.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

struct MlmeFrameBlock;

// The transmit-status tag of a Wi-Fi Direct frame whose status is needed.
inline constexpr uint8_t P2P_TX_STATUS_TAG = 107;
// Held management frames released per pass while opportunistic power save
// does not size the pass.
inline constexpr uint32_t P2P_NOA_RELEASE_COUNT = 8;

// A NoA attribute with one descriptor from the port's schedule and the
// given start time (18 bytes: id, 16-bit length 15, index, CTWindow 0,
// count, duration, interval, start).
void P2PMakeAbsenceAttribute(AdapterContext* adapter, PortContext* port, uint32_t startTime,
                             uint8_t out[18]);

// Arms the software schedule's timers offsetUs from now; false when the
// software schedule is off (bit 31 of WifiDirectControl clear) or the
// offset is below 1,024 µs.
bool P2pResetNoATimer(AdapterContext* adapter, PortContext* port, uint32_t offsetUs, uint8_t flag);
// Re-synchronises the software schedule: the next absence starts
// offsetUs after time (owner's TSF, µs).
void P2pAdjustSwNoATimer(AdapterContext* adapter, PortContext* port, uint32_t time,
                         uint32_t offsetUs);

// The NoA attributes of an owner's beacon elements (already checked whole
// by PeerP2pBeaconSanity): each goes to the schedule update; a beacon
// without one ends the schedule and opportunistic power save.
void P2pParseNoASubElmt(AdapterContext* adapter, PortContext* port,
                        std::span<const uint8_t> elements, uint8_t ownerWlanIndex);

// True when the frame was taken into the hold queue because the port's
// owner is absent (a copy is kept; the caller's block stays the caller's).
bool P2pHoldNoAMgmtPacket(AdapterContext* adapter, PortContext* port, const MlmeFrameBlock* block,
                          uint8_t packetId);
// Sends held frames while the owner is present: STATUS_UNSUCCESSFUL when
// refused or nothing was sent, else the last transmit's status.
NTSTATUS ZQDeQueueNoAMgmtPacket(AdapterContext* adapter);
// Frees every held frame (teardown).
void P2pFreeNoAMgmtPackets(AdapterContext* adapter);
// Frames held now.
uint32_t P2pHeldNoAMgmtCount(AdapterContext* adapter);

// Whether the frame's transmit status is needed (*statusTag := 107), and
// the connect-state step of an invitation response.
void P2PTxCheckNeedStatus(AdapterContext* adapter, PortContext* port,
                          std::span<const uint8_t> frame, uint8_t* statusTag);
// The group-table state steps of a Wi-Fi Direct action frame at transmit.
void P2PTxUpdateGroupStates(AdapterContext* adapter, PortContext* port);

// The Country element's first 6 body bytes and the P2P attributes of an
// access point's beacon elements: the number of attributes and the
// Manageability bitmap (left as the caller set it, 0xFF, when absent). The
// walk stops at the first element that would pass the end.
void P2pParseManageabilityIE(AdapterContext* adapter, PortContext* port,
                             std::span<const uint8_t> elements, uint8_t* attributeCount,
                             uint8_t* manageability);
