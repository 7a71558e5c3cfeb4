// The channel a Wi-Fi Direct group runs on and the width and HT/VHT fields
// its owner announces: the choice at the owner's start, the moves a peer's
// channel list or the station link calls for, and whether a move of the
// station link takes the running group along with a channel switch.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_group_types.h"
#include "driver/platform/ndiscommon/adapter.h"

// The port's group record in the adapter's Wi-Fi Direct block (none
// without the block or for a port number out of range).
P2pGroupState* P2pGroupOf(AdapterContext* adapter, const PortContext* port);

// A channel a group may run on: in the adapter's current channel list, on
// 2.4 or 5 GHz, and not one that needs radar detection (52-64, 100-144).
bool P2pGoChannelUsable(AdapterContext* adapter, uint8_t channel);

// The group owner's channel at its start: the channel already given (by
// the OS or a negotiation), else the configured group channel, the
// cleanest 5 GHz channel of the last scan or AutoWfdGOOpChannel; a
// connected station link on a usable channel is followed when nothing
// named one. A channel that is not usable is replaced by the first usable
// one of its band, else of the other band. 0 when the list holds none.
uint8_t P2pGoChooseChannel(AdapterContext* adapter, PortContext* port, uint8_t restart);

// A peer's channel list (up to 118 channels, ending at the first 0):
// the group channel moves to one of the peer's channels of its band, picked
// at random among the usable ones, when the peer does not list it. A peer
// without any channel of that band leaves the group channel alone.
void P2pCheckAndUpdateGroupChannel(AdapterContext* adapter, PortContext* port,
                                   std::span<const uint8_t> peerChannels);
// False when the list is not empty and none of its channels is in the
// adapter's channel list.
bool P2pPeerChannelListUsable(AdapterContext* adapter, std::span<const uint8_t> peerChannels);
// Whether the running group owner follows the station link to newChannel
// with an extended channel switch (clears the owner's switch-done mark
// when it does).
bool P2pCheckECSARequired(AdapterContext* adapter, uint8_t newChannel);

// Fixes the group's channel, centre channel, width and the HT/VHT fields
// of its owner's beacon (restart: the owner moves for a channel switch).
void P2pSetDefaultGOHt(AdapterContext* adapter, PortContext* port, uint8_t restart);
// The PHY mode number a preferred-list PHY mode stands for on the channel.
uint8_t P2pGoPhyModeTrans(uint8_t channel, uint8_t chosenPhyMode);
// restore 0 saves the port's channel and HT settings, 1 writes them back.
void P2pBackupRestoreGoHtSettings(AdapterContext* adapter, PortContext* port, uint8_t restore);
// The owner's bandwidth and centre channel after its HT/VHT fields changed.
void P2pGoSwitchChannel(AdapterContext* adapter, PortContext* port);
// The group owner of the port's group back on its operating channel.
void P2pBackToOpChannel(AdapterContext* adapter, PortContext* port);
