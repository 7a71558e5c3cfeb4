// The group owner's side of a group the driver formed itself: its start on
// the group port, its notice of absence and opportunistic power save, its
// channel, its default HT settings and the removal of one client. The
// owner's channel and absence code own these; the formation code calls
// them through this header.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/platform/ndiscommon/adapter.h"

struct MacTableEntry;

// The rate-set flag of a group owner with at least two basic Wi-Fi Direct
// rates among its supported rates.
inline constexpr uint8_t P2P_RATE_SET_FLAG = 0x40;
// The WLAN index that names no client peer.
inline constexpr uint8_t P2P_NO_CLIENT_WCID = 99;

// Starts the group owner on the group port: own address as BSSID and
// group-owner address, WPA2 with CCMP, the group SSID, sub-state 3 and the
// beacon on the port's channel.
void P2pStartGoOnPort(AdapterContext* adapter, PortContext* port);
// The access point's EDCA parameters on the group owner's port.
void P2pSetGoEdca(AdapterContext* adapter, PortContext* port);
// Sets the rate-set flag and the rate-valid byte when at least two of the
// port's supported rates are basic Wi-Fi Direct rates, clears them
// otherwise.
void P2pCheckGoRateSet(AdapterContext* adapter, PortContext* port);
// Forgets one client of the group owner: its group entry (always without a
// peer record; with one, only a client whose Wi-Fi Direct state says it is
// gone or not a Wi-Fi Direct device) and the EAP exchange it ran.
void GoRemoveP2pClient(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                       const uint8_t* address);
inline void GoRemoveP2pClient(AdapterContext* adapter, PortContext* port, const uint8_t* address) {
    GoRemoveP2pClient(adapter, port, nullptr, address);
}

// A Wi-Fi Direct client port's side of its join and link up.
// The WLAN index of the client port's group owner (P2P_NO_CLIENT_WCID
// when the port is not a client port or has no owner entry).
uint8_t P2pGetClientWcid(AdapterContext* adapter, PortContext* port);
// False when the joining client's channel cannot be had beside the
// connected station link (the join is abandoned).
bool P2pJoinChannelCheck(AdapterContext* adapter, PortContext* port);
// Whether the join may go on with this beacon or probe response of the
// target (body from the frame's fixed fields on); goAhead: the owner's WPS
// element was read.
bool P2pMlmeSyncPeerBeaconAtJoinAction(AdapterContext* adapter, PortContext* port,
                                       std::span<const uint8_t> frame, const uint8_t* bssid,
                                       bool beacon, bool goAhead);
// At link up of a client port: the link's SSID, BSSID and capability into
// the port, its rates into the owner's entry.
void P2pCopySettingsWhenLinkup(AdapterContext* adapter, PortContext* port);
