// The station receive path: from a received frame whose descriptor is parsed
// and whose port is known to the OS (data), the MLME (management) or the
// floor (everything refused). Every routine that takes a packet consumes it
// or says it did not (the caller then frees it), exactly once.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/platform/ndiscommon/adapter.h"

struct RxdFields;
struct RxdLayout;

// Keeps peer (on port's list, found in the receive section named section)
// with the packet for the frame's later steps in that section.
inline void RxPacketKeepPeer(RxDmaqPacket* packet, PortContext* port, MacTableEntry* peer,
                             uint64_t section) {
    packet->RxPeer = peer;
    packet->RxPeerPort = port;
    packet->RxPeerWlanIndex = peer->WlanIndex;
    packet->RxPeerSection = section;
}

// The peer a received frame came from on `port`, by the descriptor's WLAN
// index or by the transmitter address. In a receive section (a pass) the
// section keeps the peers it found, so the steps of a run of frames from one
// peer look it up once, and the packet keeps the peer its frame's first step
// found for the rest of its steps in that section; the entry stays that
// peer's until the section ends.
// Outside a section each call looks the peer up (the packet keeps nothing).
MacTableEntry* RxPacketPeerLookUp(PortContext* port, RxDmaqPacket* packet, uint8_t wlanIndex,
                                  uint64_t section);
inline MacTableEntry* RxPacketPeer(PortContext* port, RxDmaqPacket* packet, uint8_t wlanIndex) {
    const uint64_t section = MacTabRxSectionSerial();
    if (packet != nullptr && section != 0 && packet->RxPeerSection == section &&
        packet->RxPeerPort == port && packet->RxPeerWlanIndex == wlanIndex) {
        return packet->RxPeer;
    }
    return RxPacketPeerLookUp(port, packet, wlanIndex, section);
}
MacTableEntry* RxPacketPeerByAddress(PortContext* port, const RxDmaqPacket* packet,
                                     const uint8_t* address);

// The port of a frame whose WLAN index names no peer: a group frame goes to
// the first in-use port whose BSSID is address 2 or 3, a unicast frame to the
// first whose own address is address 1; port 0 otherwise.
PortContext* RecvGetMacContext(AdapterContext* adapter, std::span<const uint8_t> frame);

// Station receive entries of the two descriptor generations; consume the
// packet in every case. signal: received power of chains 0..2 in dBm.
void OspreyRecvProcessPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                             const int8_t signal[3]);
void Varna3xRecvProcessPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                              const int8_t signal[3]);

NTSTATUS OspreyRecvCheckRxError(AdapterContext* adapter, PortContext* port,
                                const RxDmaqPacket* packet);
// True for a frame seen before from the same peer (the packet's duplicate
// mark is set either way).
bool OspreyRecvCheckDuplicatePkt(AdapterContext* adapter, PortContext* port,
                                 const RxdFields& fields, std::span<const uint8_t> frame,
                                 RxDmaqPacket* packet);
// The OS's packet filter for data frames; true when the frame passes.
bool OspreyRecvApplyDataPacketFilter(AdapterContext* adapter, PortContext* port,
                                     const RxdFields& fields, std::span<const uint8_t> frame);
// The data branch; false when the frame was not consumed.
bool OspreyRecvProcessDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                              const int8_t signal[3], const RxdLayout& layout);
bool OspreyRecvProcessBroadMcastDataPkt(AdapterContext* adapter, PortContext* port,
                                        RxDmaqPacket* packet, uint8_t tid);
bool OspreyRecvProcessUnicastDataPkt(AdapterContext* adapter, PortContext* port,
                                     RxDmaqPacket* packet, uint8_t tid, bool held,
                                     const int8_t signal[3]);
void OspreyRecvUpdateLastRxBeaconTimeSamp(AdapterContext* adapter, PortContext* port,
                                          std::span<const uint8_t> frame, const RxdFields& fields);

// True when a Wi-Fi Direct port carries the OS's low-latency hint.
bool IsAnyPortLowLatencyMode(AdapterContext* adapter);

inline constexpr uint32_t CONN_FLAG_INFRA = 0x1;
inline constexpr uint32_t CONN_FLAG_BEACON_TRACK = 0x2;
inline constexpr uint32_t CONN_FLAG_MEDIA_CONNECTED = 0x80;
inline constexpr uint32_t CONN_FLAG_HTC_LENGTH = 0x200;
