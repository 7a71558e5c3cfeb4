// Reassembly of fragmented MSDUs and the final delivery of unicast data: a
// whole frame goes to the OS, directly or through block-ack reordering;
// fragments are put back together in ten adapter-wide slots, each belonging
// to one port, transmitter, TID and sequence number, and the whole MSDU is
// copied once into a fresh receive packet.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr int64_t RX_FRAG_STALE_UNITS = 40'000'000;  // 4 s in 100 ns units

// True when the frame was consumed (handed on, queued, kept or dropped on
// purpose); false: the caller frees the packet.
bool OspreyProcGeneralUcDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                uint8_t tid, const int8_t signal[3]);
bool Varna3xProcGeneralUcDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                 uint8_t tid, const int8_t signal[3]);
// all 1: every slot holding data is emptied; otherwise the given slot.
void OspreyClearRxFrag(AdapterContext* adapter, uint8_t all, uint8_t slot);
// Empties the slots of one transmitter on a port (every transmitter of the
// port when address is null): a peer that (re)associates starts afresh.
void OspreyClearRxFragOfPeer(AdapterContext* adapter, const PortContext* port,
                             const uint8_t* address);
// A whole frame of the transmitter and TID ends their partial reassemblies
// on the port.
void RecvEndPartialReassemblies(AdapterContext* adapter, const PortContext* port,
                                const uint8_t* transmitter, uint8_t tid);
// The same with the adapter's FragLock held (a run of frames takes it once).
void RecvEndPartialReassembliesLocked(AdapterContext* adapter, const PortContext* port,
                                      const uint8_t* transmitter, uint8_t tid);
// With FragLock held: whether any slot holds a partial reassembly (a run
// with none to end skips its frames' checks). Finding none clears the hint
// RecvMayHavePartialReassembly reads.
bool RecvAnyPartialReassemblyLocked(AdapterContext* adapter);
// Without the lock: false when no slot can hold a partial reassembly, so a
// whole frame need not take FragLock to end one.
bool RecvMayHavePartialReassembly(const AdapterContext* adapter);
