/*
 * Takes unicast data frames from an already known peer and either passes them on whole or gathers
 * their fragments into the adapter's shared slots. Whole QoS frames first try to join the current
 * run, then go through block-ack reordering; other whole frames are indicated at once. Fragments
 * are copied out of their packets, checked for order, packet number and cipher, and delivered when
 * one arrives without the more-fragments bit. FragLock guards slot contents, and a slot counts as
 * used exactly while its Length is nonzero. A true result means the packet has been given away or
 * freed, so the caller must not touch it again.
 */
#include "driver/Common/recv_defrag.h"

#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/recv_reorder.h"
#include "driver/Common/recv_run.h"
#include "driver/Common/recv_security.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"

namespace {

constexpr uint32_t kHeaderLength = 24;
constexpr uint16_t kFcMoreFrag = 0x0400;
constexpr uint8_t kSubtypeQosBit = 0x8;
constexpr uint8_t kAttemptDone = 5;
constexpr uint8_t kLlcSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

// Length 0 is what frees the slot. The bytes in Data stay behind, so nothing may read them without
// going by Length. Slots that are in use are cleared with FragLock held.
void ClearSlot(FragmentBuffer* slot) {
    slot->Length = 0;
    slot->Seq = 0;
    slot->LastFrag = 0;
    slot->Spare = 0;
    slot->CipherMode = 0;
    slot->ExpectedPn = 0;
    slot->FirstTime = 0;
    slot->PortNumber = 0;
    std::memset(slot->Transmitter, 0, sizeof(slot->Transmitter));
    slot->Tid = 0;
}

bool Owns(const FragmentBuffer& slot, uint32_t portNumber, const uint8_t* transmitter,
          uint8_t tid) {
    // The Length test comes first because a cleared slot has port 0, TID 0 and an all-zero
    // address, which could otherwise match a key. The sequence number is left out on purpose:
    // callers after one particular MSDU compare Seq themselves, while ending a sender's
    // reassemblies must catch every sequence number.
    return slot.Length != 0 && slot.PortNumber == portNumber && slot.Tid == tid &&
           std::memcmp(slot.Transmitter, transmitter, 6) == 0;
}

// Only counts and logs. The packet is still the caller's, so a refusal is followed by returning
// false unless the packet was already freed.
void Refuse(AdapterContext* adapter, const char* why, uint16_t seq) {
    adapter->RxFragDrops.fetch_add(1, std::memory_order_relaxed);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "fragment of seq %u refused: %s", seq, why);
}

// The slot for a new first fragment: the one already keyed to this MSDU, an
// empty one, else the oldest.
FragmentBuffer* SlotForFirst(AdapterContext* adapter, uint32_t portNumber,
                             const uint8_t* transmitter, uint8_t tid, uint16_t seq) {
    FragmentBuffer* empty = nullptr;
    FragmentBuffer* oldest = nullptr;
    for (FragmentBuffer& s : adapter->FragBuffers) {
        // A first fragment that arrives again for the same MSDU reuses its own slot, so one MSDU
        // never occupies two slots and the gathering restarts from the new copy.
        if (Owns(s, portNumber, transmitter, tid) && s.Seq == seq) return &s;
        if (s.Length == 0) {
            if (empty == nullptr) empty = &s;
        } else if (oldest == nullptr || s.FirstTime < oldest->FirstTime) {
            oldest = &s;
        }
    }
    // Each slot is either empty or a candidate for oldest, so the result is not null. When all are
    // in use the reassembly with the smallest FirstTime is given up.
    return empty != nullptr ? empty : oldest;
}

// Looks at the eight bytes right behind the 24-byte header, so a frame shorter than 32 bytes
// cannot match.
bool IsEapolBody(std::span<const uint8_t> frame) {
    return frame.size() >= kHeaderLength + sizeof(kLlcSnapEapol) &&
           std::memcmp(frame.data() + kHeaderLength, kLlcSnapEapol, sizeof(kLlcSnapEapol)) == 0;
}

// The whole reassembled MSDU, copied once into a fresh receive packet.
void DeliverReassembled(AdapterContext* adapter, PortContext* port, FragmentBuffer* slot,
                        uint8_t tid, uint8_t wlanIndex, const int8_t signal[3]) {
    const std::span<const uint8_t> frame(slot->Data, slot->Length);
    const uint8_t attempt = adapter->RxPathContext->PortRx[port->PortNumber].ConnectAttemptState;
    // An EAPOL frame goes to the OS only while WfdRegistration is 0 and the port's attempt state
    // is below 5; otherwise the MLME gets it. Everything that is not EAPOL goes to the OS whatever
    // those states are.
    if (!IsEapolBody(frame) || (adapter->WfdRegistration == 0 && attempt < kAttemptDone)) {
        RxDmaqPacket* fresh = RxDmaqAlloc(adapter, 0);
        if (fresh == nullptr || fresh->DmaBuffer == nullptr ||
            fresh->DmaBufferSize < frame.size()) {
            // A packet that was allocated but has no buffer, or one too small, must go back here.
            // The fragments are then lost, as the caller clears the slot in either case.
            if (fresh != nullptr) RxDmaqFree(adapter, fresh);
            Refuse(adapter, "no free receive packet", slot->Seq);
            return;
        }
        std::memcpy(fresh->DmaBuffer, frame.data(), frame.size());
        fresh->Header = fresh->DmaBuffer;
        fresh->FrameLength = static_cast<uint32_t>(frame.size());
        fresh->ReceivedBytes = static_cast<uint32_t>(frame.size());
        NdisCommonReportEthFrameToLLC(adapter, port, fresh, tid, false, false);
        return;
    }
    MlmeEnqueueForRecv(adapter, port, wlanIndex, signal[0], signal[1], signal[2],
                       static_cast<uint32_t>(frame.size()), frame.data());
}

bool ProcGeneral(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet, uint8_t tid,
                 const int8_t signal[3], bool newerGeneration) {
    if (adapter == nullptr || port == nullptr || packet == nullptr || packet->Header == nullptr ||
        packet->RxDescriptor == nullptr) {
        return false;
    }
    const RxdLayout& layout = RxdLayoutOfPacket(adapter, packet);
    const RxdFields fields = RxdFieldsOf(layout, packet);
    // The index comes from the descriptor, so it is bounded before it is used to find a peer.
    MacTableEntry* peer = fields.WlanIndex < MAX_LEN_OF_MAC_TABLE
                              ? RxPacketPeer(port, packet, fields.WlanIndex)
                              : nullptr;
    if (peer == nullptr) return false;
    // Lengths first: the header and anything behind it must be there before
    // a body length is worked out.
    if (packet->FrameLength < kHeaderLength || packet->FrameLength > RX_FRAG_DATA_SIZE) {
        Refuse(adapter, "length", 0);
        return false;
    }
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    const uint16_t fc = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
    const uint16_t seqCtl = static_cast<uint16_t>(frame[22] | (frame[23] << 8));
    // The low 4 bits are the fragment number and the upper 12 the sequence number: 0x1232 gives
    // fragment 2 of sequence 0x123.
    const uint8_t fragNumber = seqCtl & 0xF;
    const uint16_t seq = seqCtl >> 4;
    const bool more = (fc & kFcMoreFrag) != 0;
    const uint8_t* transmitter = frame.data() + 10;
    // The packet number is read only for fragments, and only when the descriptor carries group 1.
    // Without it the number checks below are skipped and order rests on the fragment number and
    // cipher mode.
    const bool hasPn =
        packet->RxDescriptorGroup[RXD_GROUP_1] != nullptr && (fragNumber != 0 || more);
    const uint64_t pn = hasPn ? RxdPacketNumber(packet) : 0;
    const uint8_t qosTid = tid & 0x7;
    // A negative Tid is ruled out first, since -1 also has bit 3 set and would pass for QoS.
    const bool qos = packet->Tid >= 0 && (packet->Tid & kSubtypeQosBit) != 0;
    // With a nonzero HostCipherMode even a fragment takes the whole-frame path; both reassembly
    // branches below require it to be 0.
    const bool whole = port->HostCipherMode != 0 || (fragNumber == 0 && !more);
    // A whole QoS frame joins the pass's run; anything else lets the run's
    // frames go first.
    if (whole && qos && RxRunDefer(adapter, port, packet, qosTid, peer)) return true;
    RxRunFlush(adapter);

    if (port->HostCipherMode == 0 && fragNumber != 0) {
        NdisAcquireSpinLock(&adapter->FragLock);
        // The body is a lambda so that each of its returns still passes the single lock release
        // below.
        const bool kept = [&] {
            // A continuation fragment.
            const int64_t now = os::Clock::SystemTime();
            for (FragmentBuffer& s : adapter->FragBuffers) {
                // FirstTime is set by the first fragment and not renewed, so the 4 seconds cover
                // the whole MSDU. Purging before the search keeps a late continuation from joining
                // a stale slot.
                if (s.Length != 0 && now - s.FirstTime > RX_FRAG_STALE_UNITS) ClearSlot(&s);
            }
            FragmentBuffer* slot = nullptr;
            for (FragmentBuffer& s : adapter->FragBuffers) {
                if (Owns(s, port->PortNumber, transmitter, qosTid) && s.Seq == seq) {
                    slot = &s;
                    break;
                }
            }
            if (slot == nullptr) {
                Refuse(adapter, "no reassembly", seq);
                return false;
            }
            // After fragment 1 only fragment 2 fits: a gap or a repeat discards the whole
            // reassembly, not just this fragment. The cipher mode must also stay that of the first
            // fragment, so protected and plain pieces cannot be mixed.
            if (fragNumber != slot->LastFrag + 1 || (hasPn && pn != slot->ExpectedPn) ||
                fields.CipherMode != slot->CipherMode) {
                ClearSlot(slot);
                Refuse(adapter, "out of sequence", seq);
                return false;
            }
            const size_t body = frame.size() - kHeaderLength;
            // Tested before the copy, because the copy below has no bound of its own.
            if (static_cast<size_t>(slot->Length) + body > RX_FRAG_MAX_FRAME) {
                ClearSlot(slot);
                Refuse(adapter, "too long", seq);
                return false;
            }
            std::memcpy(slot->Data + slot->Length, frame.data() + kHeaderLength, body);
            slot->Length += static_cast<uint32_t>(body);
            slot->LastFrag = fragNumber;
            // Fragments of a protected MSDU carry consecutive packet numbers: a first one with 100
            // makes 101 the next expected, then 102.
            if (slot->CipherMode != 0) slot->ExpectedPn++;
            // The fragment's number is the newest the link accepted.
            if (hasPn && !OspreyRecvCheckRxPktPnAllowed(adapter, port, packet, pn, qosTid)) {
                ClearSlot(slot);
                Refuse(adapter, "replayed", seq);
                return false;
            }
            // The bytes are in the slot now, so the packet can go. From here on the result must be
            // true, even if delivery fails, or the caller would free the packet a second time.
            RxDmaqFree(adapter, packet);
            if (more) return true;
            // Runs with FragLock held because it reads the slot's data, which another processor
            // could otherwise clear or overwrite.
            DeliverReassembled(adapter, port, slot, qosTid, fields.WlanIndex, signal);
            ClearSlot(slot);
            return true;
        }();
        NdisReleaseSpinLock(&adapter->FragLock);
        return kept;
    }
    if (port->HostCipherMode == 0 && more) {
        // A first fragment.
        if (frame.size() > RX_FRAG_MAX_FRAME) {
            Refuse(adapter, "too long", seq);
            return false;
        }
        if (hasPn && !OspreyRecvCheckRxPktPnAllowed(adapter, port, packet, pn, qosTid)) {
            Refuse(adapter, "replayed", seq);
            return false;
        }
        NdisAcquireSpinLock(&adapter->FragLock);
        FragmentBuffer* slot = SlotForFirst(adapter, port->PortNumber, transmitter, qosTid, seq);
        // The chosen slot may still hold an older reassembly, which ends here.
        ClearSlot(slot);
        std::memcpy(slot->Data, frame.data(), frame.size());
        // The slot's header becomes that of the whole MSDU: no fragment
        // follows it (its fragment number is already 0).
        slot->Data[1] = static_cast<uint8_t>(slot->Data[1] & ~(kFcMoreFrag >> 8));
        slot->Length = static_cast<uint32_t>(frame.size());
        slot->Seq = seq;
        slot->LastFrag = 0;
        slot->CipherMode = fields.CipherMode;
        slot->FirstTime = os::Clock::SystemTime();
        slot->ExpectedPn = fields.CipherMode != 0 && hasPn ? pn + 1 : 0;
        slot->PortNumber = static_cast<uint8_t>(port->PortNumber);
        std::memcpy(slot->Transmitter, transmitter, 6);
        slot->Tid = qosTid;
        // Raised under FragLock, the same lock under which the hint is lowered, so a scan that
        // found no data cannot wipe out the mark for this slot.
        adapter->FragMayBePartial.store(1, std::memory_order_relaxed);
        NdisReleaseSpinLock(&adapter->FragLock);
        RxDmaqFree(adapter, packet);
        return true;
    }
    // A whole frame: QoS data through the reordering, anything else at once.
    (void)newerGeneration;
    if (qos) {
        bool taken = false;
        {
            // Declared before the lock is taken and destroyed at the end of the block, so its
            // destructor runs after the reorder lock is released.
            RxBatchHold hold(adapter);
            NdisAcquireSpinLock(BaReorderLock(port));
            taken = OspreyQosBADataParse(adapter, port, packet, qosTid);
            NdisReleaseSpinLock(BaReorderLock(port));
        }
        if (!taken) return false;
    } else {
        RxReorderIndicate(adapter, port, packet, qosTid);
    }
    // The address comes from the peer entry because the packet has been handed on, and transmitter
    // points into its buffer.
    RecvEndPartialReassemblies(adapter, port, peer->Addr, qosTid);
    return true;
}

}  // namespace

void RecvEndPartialReassembliesLocked(AdapterContext* adapter, const PortContext* port,
                                      const uint8_t* transmitter, uint8_t tid) {
    // A whole frame from this sender ends its partial reassemblies of the TID.
    for (FragmentBuffer& s : adapter->FragBuffers) {
        if (Owns(s, port->PortNumber, transmitter, tid)) ClearSlot(&s);
    }
}

bool RecvAnyPartialReassemblyLocked(AdapterContext* adapter) {
    for (const FragmentBuffer& s : adapter->FragBuffers) {
        // One used slot is enough to answer. The hint drops only after a full pass found every
        // slot empty.
        if (s.Length != 0) return true;
    }
    adapter->FragMayBePartial.store(0, std::memory_order_relaxed);
    return false;
}

bool RecvMayHavePartialReassembly(const AdapterContext* adapter) {
    // A first fragment stored on another processor meanwhile is as if it
    // came after the whole frame: the two were not ordered anyway.
    return adapter->FragMayBePartial.load(std::memory_order_relaxed) != 0;
}

void RecvEndPartialReassemblies(AdapterContext* adapter, const PortContext* port,
                                const uint8_t* transmitter, uint8_t tid) {
    // A hint that is still set although all slots were cleared costs only a needless lock and
    // scan.
    if (!RecvMayHavePartialReassembly(adapter)) return;
    NdisAcquireSpinLock(&adapter->FragLock);
    RecvEndPartialReassembliesLocked(adapter, port, transmitter, tid);
    NdisReleaseSpinLock(&adapter->FragLock);
}

bool OspreyProcGeneralUcDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                uint8_t tid, const int8_t signal[3]) {
    return ProcGeneral(adapter, port, packet, tid, signal, false);
}

bool Varna3xProcGeneralUcDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                 uint8_t tid, const int8_t signal[3]) {
    return ProcGeneral(adapter, port, packet, tid, signal, true);
}

void OspreyClearRxFrag(AdapterContext* adapter, uint8_t all, uint8_t slot) {
    if (adapter == nullptr) return;
    NdisAcquireSpinLock(&adapter->FragLock);
    if (all == 1) {
        for (FragmentBuffer& s : adapter->FragBuffers) {
            if (s.Length != 0) ClearSlot(&s);
        }
    } else if (slot < RX_FRAG_SLOTS) {
        ClearSlot(&adapter->FragBuffers[slot]);
    }
    NdisReleaseSpinLock(&adapter->FragLock);
}

void OspreyClearRxFragOfPeer(AdapterContext* adapter, const PortContext* port,
                             const uint8_t* address) {
    if (adapter == nullptr || port == nullptr) return;
    NdisAcquireSpinLock(&adapter->FragLock);
    for (FragmentBuffer& s : adapter->FragBuffers) {
        // Empty slots are skipped first, since their zeroed port number would match port 0.
        if (s.Length == 0 || s.PortNumber != port->PortNumber) continue;
        if (address == nullptr || std::memcmp(s.Transmitter, address, 6) == 0) ClearSlot(&s);
    }
    NdisReleaseSpinLock(&adapter->FragLock);
}
