// Receive reordering under block-ack agreements: frames that continue the
// sequence are handed on at once with those waiting behind them, frames
// ahead of a gap wait in the agreement's reorder queue, a block-ack request
// moves the window, and an age-out timer releases a queue whose gap stays
// open. Every unicast data frame leaves for the OS through
// RxReorderIndicate, which applies the replay check in sequence order.
//
// All reorder state of a port (agreements' numbers, queues, timers' marks)
// changes under the port's reorder lock, taken by the receive path around
// OspreyQosBADataParse and by the request and timer paths themselves, so a
// request or an age-out never hands frames on while the receive path is
// half-way through an agreement. RxReorderqToSys, OspreyReorderqProc and
// OspreyReorderqIndToEndSeq run with that lock held.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The caller holds the port's reorder lock. True when the frame was handed
// on or queued; false when the caller frees it.
bool OspreyQosBADataParse(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                          uint8_t tid);
bool Varna3xQosBADataParse(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                           uint8_t tid);
// A received block-ack request (the whole 20-byte frame); the caller frees
// the packet in every case. wlanIndex 255: the peer is found by address.
bool CntlEnqueueForRecv(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                        uint32_t length, const uint8_t* header);
bool OspreyReorderqIndToEndSeq(AdapterContext* adapter, PortContext* port, uint8_t tid,
                               BaRecEntry* agreement, uint16_t endSeq);
void OspreyReorderqProc(AdapterContext* adapter, PortContext* port, uint8_t tid,
                        BaRecEntry* agreement, uint16_t startSeq);
void OspreyReorderqAmsduProc(AdapterContext* adapter, PortContext* port, uint8_t tid,
                             BaRecEntry* agreement, uint16_t seq, uint8_t part);
void Varna3xReorderqProc(AdapterContext* adapter, PortContext* port, uint8_t tid,
                         BaRecEntry* agreement, uint16_t startSeq);
void RxReorderqToSys(AdapterContext* adapter, PortContext* port, uint8_t tid,
                     BaRecEntry* agreement);
void RxReorderPacketAgeoutTimerCallback(void* systemSpecific1, PortContext* port,
                                        PlatformTimer* timer, void* systemSpecific3);
// Moves the agreement past a dropped frame that was the next one expected;
// the caller holds the port's reorder lock.
void UpdateLastIndSeqForDroppedFrame(AdapterContext* adapter, PortContext* port,
                                     RxDmaqPacket* packet, uint8_t tid);

// Hands a unicast data frame to the OS after the replay check (the packet
// is freed when it fails).
void RxReorderIndicate(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                       uint8_t tid);

// a before b in 12-bit circular order.
bool IsSeqBefore(uint16_t a, uint16_t b);
