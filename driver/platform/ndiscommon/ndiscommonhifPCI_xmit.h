// Hard transmit: one queued data frame becomes its TxInfo, the 802.11
// header (converted to QoS data when the link uses QoS) in the packet's DMA
// buffer, the transmit descriptor and the ring it goes on. Also the generic
// descriptor writer, the transmit gate of the per-port drain and the
// bus-neutral forwarders of the hard-transmit steps.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/txinfo_types.h"

NTSTATUS NdisCommonHifPciXmitHardTransmit(HifPciContext* hif, TxDmaqPacket* packet);
// Hard transmit for a drain pass that holds ring `ring`'s lock (the ring of
// the packet's queue) and found the port's peer before taking it: the mac
// table's lock is never taken under a ring lock.
NTSTATUS NdisCommonHifPciXmitHardTransmitLocked(HifPciContext* hif, TxDmaqPacket* packet,
                                                MacTableEntry* peer, uint32_t ring,
                                                TxPassTally* tally);
// n frames fewer on the rings for the peer (never below 0).
inline void TxPendingCountDrop(MacTableEntry* peer, uint32_t n = 1) {
    std::atomic_ref<uint32_t> pending(peer->TxPendingCount);
    uint32_t v = pending.load(std::memory_order_relaxed);
    while (v != 0 &&
           !pending.compare_exchange_weak(v, v - std::min(v, n), std::memory_order_relaxed)) {
    }
}
// The entry a station port's data frames go to: that of its current BSSID,
// else that of its AP role; null when it has none.
MacTableEntry* XmitStaPeer(PortContext* port);
// The client a frame of a port that serves clients goes to: the associated
// one it is addressed to or, group-addressed, the port's group entry; null
// when there is none. Called inside a receive section. With keptOnly only
// the peers the section keeps are looked at and no table lock is taken (a
// ring lock may be held): *final is false when the peer was not among them
// and must be looked up without.
MacTableEntry* XmitApClient(PortContext* port, const TxDmaqPacket* packet, bool keptOnly,
                            bool* final);
// Hard transmit of one frame of a port that serves clients, to its client.
NTSTATUS NdisCommonHifPciApXmitHardTransmit(HifPciContext* hif, TxDmaqPacket* packet);
NTSTATUS NdisCommonHifXmitHardTransmit(AdapterContext* adapter, TxDmaqPacket* packet);
NTSTATUS NdisCommonHifApXmitHardTransmit(AdapterContext* adapter, TxDmaqPacket* packet);

// Writes the 32-byte descriptor from the TxInfo: the chip's own writer when
// it has one, else the generic layout.
void XmitWriteTxDv1(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info);

// The key a station's data frame goes under: the key index (255: none)
// and the firmware's cipher id of that key (0: the frame leaves
// unprotected). An individually addressed frame, EAPOL included, takes the
// pairwise key of slot 0 once it is installed; a group-addressed one (or
// one on a link without a pairwise key) the default key, EAPOL excepted,
// which before the pairwise key goes in leaves in the clear. A slot that
// holds no key never protects a frame.
struct XmitProtection {
    uint8_t KeyIndex = 0xFF;
    uint8_t FwCipher = 0;
};
XmitProtection XmitChooseKey(const PortContext* port, bool eapol, bool groupDestination);

// 0 when the port may hand frames to the rings now, else STATUS_UNSUCCESSFUL.
NTSTATUS ChkTxSwStatus(AdapterContext* adapter, PortContext* port);

// The ring a data frame of the queue goes on (multi-channel off: queues 0
// and 2 on ring 1, the others on ring 0).
uint32_t XmitRingOfQueue(AdapterContext* adapter, PortContext* port, uint32_t queue);
