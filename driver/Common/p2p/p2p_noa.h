// A Wi-Fi Direct client's view of its group owner's beacons: the notice
// of absence and opportunistic power save the owner announces in its P2P
// element, and the channel switch it announces, which the client follows
// about 300 ms after the last announcing beacon. Every element and
// attribute is read with its length checked; a beacon with a malformed
// notice of absence, Group Info or channel-switch element is refused whole
// and changes nothing.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_group_types.h"
#include "driver/platform/ndiscommon/adapter.h"

struct MlmeQueueElement;

// A NoA attribute body (index, CTWindow/OppPS, then 13-byte descriptors):
// false unless it is 2 bytes or 2 + 13 x n with n of 1 to 4. The first
// descriptor is the schedule.
bool P2pReadNoaAttribute(std::span<const uint8_t> body, P2pNoaSchedule* out, bool* hasDescriptor);

// What a group owner's beacon carries for its client.
struct P2pOwnerBeaconView {
    bool hasP2p = false;
    bool hasNoa = false;
    bool noaHasDescriptor = false;
    P2pNoaSchedule noa{};
    uint8_t switchChannel = 0;  // 0: no switch announced
    uint8_t switchCount = 0;
    uint8_t wideWidth = 0xFF;   // 0xFF: no wide-bandwidth switch
    uint8_t wideCentre = 0;
};
// The elements of a beacon (from the first element on): false when an
// element runs past the end, a P2P element's attribute runs past its
// element, a NoA or Group Info attribute is malformed, or a channel-switch
// element has the wrong length or names channel 0.
bool PeerP2pBeaconSanity(std::span<const uint8_t> elements, P2pOwnerBeaconView* out);

// The owner's schedule taken into the client port's record: true when a
// new schedule (a new index with sound duration and interval) was taken.
bool P2pUpdateNoASchedule(AdapterContext* adapter, PortContext* port, uint8_t ownerWlanIndex,
                          const P2pNoaSchedule& noa, bool hasDescriptor);
// The schedule ends: the owner counts as present and held frames may go.
void P2pStopNoA(AdapterContext* adapter, PortContext* port);
void P2pStopOppPs(AdapterContext* adapter, PortContext* port);

// The client's handling of a beacon of its owner (the frame in the
// element's body).
void PeerP2pBeacon(AdapterContext* adapter, PortContext* port, const uint8_t* transmitter,
                   MlmeQueueElement* element);
// The handling of the beacon's elements alone.
void PeerP2pBeaconElements(AdapterContext* adapter, PortContext* port, uint8_t ownerWlanIndex,
                           std::span<const uint8_t> elements);
// An announced switch recorded: the port moves to the new channel when
// the owner's announcements stop (P2pEcsaGCTOCallback).
void PeerP2pBeaconCSABackup(AdapterContext* adapter, PortContext* port, uint8_t channel,
                            uint8_t wideWidth, uint8_t wideCentre);
// The client's move to its owner's new channel (the command thread's
// side of the 300 ms wait): the OS is told the new channel and the
// firmware asked for it.
void P2pMsClientEcsa(AdapterContext* adapter, PortContext* port);
// The grant of the client's switch: the radio link on the new channel,
// the grant let go, transmission resumed. STATUS_INVALID_PARAMETER for a
// port that is not a client.
NTSTATUS P2pMsEcsaGcHdlr(PortContext* port);
