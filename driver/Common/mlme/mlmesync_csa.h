// Channel switches announced by the connected access point: followed in
// place, rebuilt on the new channel, or ending the link in test mode. The
// connected-beacon action decides which one applies.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The bandwidth code of a global operating class: 1 (40 MHz), 2 (80 MHz),
// 3 (160 MHz), 6 (80+80 MHz), 7 (320 MHz); 0 for any other class.
uint8_t MlmeOpClassBandwidth(uint8_t operatingClass);

// The three bytes of a channel switch announcement and the four of an
// extended one ({mode, operating class, channel, count}, packed from the
// low byte up), as the beacon carried them.
struct CsaAnnouncement {
    uint8_t Mode = 0;
    uint8_t NewChannel = 0;
    uint8_t Count = 0;
};
inline uint32_t PackExtChannelSwitch(const uint8_t ext[4]) {
    return static_cast<uint32_t>(ext[0]) | (static_cast<uint32_t>(ext[1]) << 8) |
           (static_cast<uint32_t>(ext[2]) << 16) | (static_cast<uint32_t>(ext[3]) << 24);
}

// True when the adapter's channel list holds the channel in the port's
// band: a switch anywhere else is not followed (a forged beacon could
// otherwise send the port to a channel that does not exist or that the
// country forbids).
bool MlmeCsaChannelAllowed(AdapterContext* adapter, const PortContext* port, uint8_t channel);

// Follows the switch in place: the candidate entry and the port take the
// new channel, the AP's entry its new width and centre (bounded by what the
// port can do), and the firmware the radio-link record. wideWidth is the
// wide-bandwidth switch's width byte, 255 when the beacon had none.
void MlmeProcessCSA(AdapterContext* adapter, PortContext* port, int candidateIndex,
                    MacTableEntry* entry, const CsaAnnouncement& csa, uint32_t extCsa,
                    uint8_t wideWidth);

// With 802.11h on: link down and the tables emptied, then the candidate and
// the port on the new channel when the channel plan has it.
void MlmeResetBssTableBaseCSA(AdapterContext* adapter, PortContext* port, int candidateIndex,
                              uint8_t oldChannel, uint8_t newChannel);

// In hardware test mode only: a switch to another channel takes the link
// down; true when it did.
bool MlmeTriggerDisconnectByCSA(AdapterContext* adapter, PortContext* port, uint8_t oldChannel,
                                uint8_t newChannel);

// How many runs of the station's periodic work keep the beacon-loss clock
// fresh after a switch in place.
inline constexpr uint8_t CSA_BEACON_LOSS_GRACE = 90;
