// Ring-level transmit and receive of the PCIe data path: placing a packet's
// DMA buffer on a TX ring, the doorbell, taking filled RX descriptors and
// refilling their slots, and the receive-ring threads.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/Common/bytes.h"
#include "os/ndis/nbl.h"
#include <span>

// AdapterFlags bits that stop every transmission.
inline constexpr uint32_t HIF_TX_REFUSE_FLAGS = 0x50020140;

// Places the packet's DMA buffer on TX ring `ring` at the CPU index: one
// descriptor of segmentLength bytes with the last-segment mark; the waiting
// command slot is recorded (HIF_NO_CMD_SLOT for none). With `doorbell` set
// the CPU index goes to the device at once, else a later N6PciTxRingKick
// does it. STATUS_INSUFFICIENT_RESOURCES when no descriptor is free.
NTSTATUS N6PciTxRingPut(HifPciContext* hif, uint32_t ring, TxDmaqPacket* packet,
                        uint32_t segmentLength, uint32_t cmdSlot, bool doorbell);
void N6PciTxRingKick(HifPciContext* hif, uint32_t ring);
// Writes the CPU index when descriptors were placed since it last went to
// the device (the end of a batch whose doorbell was deferred).
void N6PciTxRingFlushDoorbell(HifPciContext* hif, uint32_t ring);

// ---- data frames ----

// Places a data packet (its head written by hard transmit) on data ring
// `ring`: the pointer block, the done-wait queue, one 64-byte descriptor;
// the doorbell waits within a batch unless forced. STATUS_UNSUCCESSFUL
// while the adapter cannot send, STATUS_INSUFFICIENT_RESOURCES with no free
// descriptor.
NTSTATUS N6PciTxSendPkt(HifPciContext* hif, TxDmaqPacket* packet, uint32_t ring, bool force);

// What a drain pass carries from frame to frame: the clock read once for
// its done-wait enqueue times, and the statistics it adds to the adapter's
// counters once at its end rather than with a locked add per frame.
// Placed packets join the done-wait queue a run at a time: the run is
// published (N6PciTxPassPublish) before any doorbell write and before the
// ring's lock is let go, so the device never reports a frame the queue does
// not hold yet.
struct TxPassTally {
    static constexpr uint32_t kDoneWaitRun = 32;
    int64_t Now = 0;
    uint32_t Frames = 0;  // placed on a ring
    uint64_t Bytes = 0;
    uint32_t GroupFrames = 0;
    TxDmaqPacket* DoneWaitRun[kDoneWaitRun] = {};
    uint32_t DoneWaitCount = 0;
    // Frames of port 0 in the done-wait run: added to the port's pending
    // count as the run is published, before any report can take one off.
    PortContext* Port0 = nullptr;
    uint32_t Port0Pending = 0;
};
// Appends the tally's placed packets to the done-wait queue.
void N6PciTxPassPublish(AdapterContext* adapter, TxPassTally* tally);
// N6PciTxSendPkt for a caller that holds the ring's lock (a drain pass
// places its run under one acquisition); counts the placed frame in the
// tally and adds it to the tally's done-wait run, which the caller
// publishes before it lets the lock go.
NTSTATUS N6PciTxSendPktLocked(HifPciContext* hif, TxDmaqPacket* packet, uint32_t ring, bool force,
                              TxPassTally* tally);
// Adds the tally's counts to the adapter's counters and clears them.
void N6PciTxPassFold(AdapterContext* adapter, TxPassTally* tally);
// Writes the pointer block behind the descriptor (nothing without a
// scatter-gather list); false when the list cannot be described by it.
bool N6PciUpdateAppendTxD(AdapterContext* adapter, TxDmaqPacket* packet);
// The OS's scatter-gather callback: the list stays with the packet, which
// goes to its TX process queue.
void N6PciProcessSGList(void* deviceObject, void* reserved, SCATTER_GATHER_LIST* list,
                        void* context);

// The buffer of a transmit-done report (packet type 6): two little-endian
// header words, then the entries of the report's version (16-bit ids for
// version 0, 32-bit words otherwise). A view: every read is bounded by the
// bytes it was given, an absent word reads 0.
struct MsduReport {
    struct Header {
        uint32_t Dw0;  // bits 0-15 byte count of the whole report, bits 27-31 packet type
        uint32_t Dw1;  // bits 16-18 report version
    };
    static constexpr uint32_t kHeaderSize = 8;

    explicit MsduReport(std::span<const uint8_t> bytes) : Bytes(bytes) {}
    bool HasHeader() const { return Bytes.size() >= kHeaderSize; }
    uint32_t Dw0() const { return ByteReader(Bytes).U32(0); }
    uint32_t Dw1() const { return ByteReader(Bytes).U32(4); }
    uint32_t ByteCount() const { return Dw0() & 0xFFFF; }
    uint32_t PacketType() const { return Dw0() >> 27; }
    uint32_t Version() const { return (Dw1() >> 16) & 0x7; }
    // N, from a byte count of at least the header.
    uint32_t EntryCount() const { return ByteCount() / 4 - 2; }
    uint16_t Id16(uint32_t i) const { return ByteReader(Bytes).U16(kHeaderSize + 2 * size_t{i}); }
    uint32_t Word(uint32_t i) const { return ByteReader(Bytes).U32(kHeaderSize + 4 * size_t{i}); }

    std::span<const uint8_t> Bytes;
};
static_assert(sizeof(MsduReport::Header) == MsduReport::kHeaderSize);

// One MSDU id of a transmit-done report, or the end of the entries.
struct MsduReportWalk {
    uint32_t Version = 0;
    uint32_t Entries = 0;  // N
};
// Checks a report's header against what was received; false (nothing to
// walk) when the byte count does not fit, is below 8, or the version is
// unknown. Calls idFn(entry index, id) for every MSDU id other than 0x7FFF
// in entry order (two per id word of version 5).
template <typename IdFn>
bool ParseMsduReport(std::span<const uint8_t> received, uint32_t maxEntries, MsduReportWalk* walk,
                     IdFn idFn);

// Filled RX descriptors the device reports (0 when an index it reports is
// not inside the ring).
uint32_t N6PciGetRxRingDoneCount(HifPciContext* hif, uint32_t ring);
// Takes the filled descriptors of RX ring `ring`: each received packet gets
// its byte count and goes to RX process queue `ring`, a fresh packet of RX
// pool `ring` takes its slot, and the slots go back to the device. Returns
// the number of filled descriptors seen.
uint32_t N6PciGetRxDonePkt(HifPciContext* hif, uint32_t ring);

// ---- firmware commands ----

// Puts a command packet (its DMA byte count set) on TX ring `ring` for the
// waiting command slot ticket `cmdSlot`: the packet waits in the DMA-wait queue, the
// slot is marked posted and the doorbell rung. STATUS_UNSUCCESSFUL while the
// adapter is removed, or halting or suspended (the NIC power-control command
// still passes); STATUS_INSUFFICIENT_RESOURCES with no free descriptor.
NTSTATUS N6PciTxSendCmd(HifPciContext* hif, TxDmaqPacket* packet, uint32_t ring, uint32_t cmdSlot);
// Interrupt work of a command or download ring: every descriptor the device
// has finished completes its command slot with the transmit-done code of the
// framing (unified or legacy) and returns its packet to the pool.
void N6PciTxRingCmdDmaDoneInterrupt(HifPciContext* hif, uint32_t ring, bool unified);
// Before a TX ring is programmed afresh (its indexes reset): every
// descriptor still between the done and CPU indexes gives its waiting
// packet back to the pool and fails its command slot with STATUS_CANCELLED.
// The caller holds the ring's lock.
void N6PciTxRingReclaimAllLocked(HifPciContext* hif, uint32_t ring);
// The ring's lock held: the slot is reclaimed, so the data packet placed
// there (if it is still that placement's) is off the ring.
void N6PciTxSlotReclaimedLocked(HifTxSlot& slot, uint32_t ring, uint32_t index);
// Observer of that interrupt work (interrupt tests watch where it runs).
using N6PciTxRingCmdDmaDoneFn = void (*)(HifPciContext* hif, uint32_t ring, bool unified);
extern N6PciTxRingCmdDmaDoneFn gN6PciTxRingCmdDmaDone;

// ---- receive processing ----

// RxPacketType, bits 27-31 of the first descriptor word of a received buffer.
inline constexpr uint32_t RX_PKT_TYPE_FRAME = 2;
inline constexpr uint32_t RX_PKT_TYPE_MSDU_REPORT = 6;
inline constexpr uint32_t RX_PKT_TYPE_SW_DEFINED = 7;
inline constexpr uint32_t RX_PKT_TYPE_RX_REPORT = 11;
inline constexpr uint32_t RX_PKT_TYPE_ICS = 12;
inline constexpr uint32_t RX_PKT_TYPE_ICS_2 = 13;
// What a buffer too short to hold the descriptor word, or a chip outside the
// supported list, yields: it matches no type.
inline constexpr uint32_t RX_PKT_TYPE_NONE = 0x700;
// Buffers of this many bytes or more are never dispatched.
inline constexpr uint32_t RX_PKT_MAX_BYTES = 2352;

uint32_t N6PciGetRxPktType(HifPciContext* hif, const RxDmaqPacket* packet);
// Dispatches every packet waiting in RX process queue `ring`; runs on the
// ring's receive thread, or in the interrupt DPC when TxRxThreadMode is 0.
void N6PciProcRxDonePkt(HifPciContext* hif, uint32_t ring);
// Keeps the receive path collecting ring-0 frames while more of the batch
// are still to come.
void N6PciRxPacketIndicateCheck(HifPciContext* hif, uint32_t remaining, uint32_t ringFlag);
// Consumes one received packet: hands it to the handler of its type or
// returns it to its pool.
void N6PciRxPacketHandler(HifPciContext* hif, RxDmaqPacket* packet);
// Handlers of the report and log types; each consumes the packet.
void N6PciProcessMsduReport(HifPciContext* hif, RxDmaqPacket* packet);
void N6PciProcessRxReport(HifPciContext* hif, RxDmaqPacket* packet);
void N6PciProcessRxIcsPacket(HifPciContext* hif, RxDmaqPacket* packet);
// A packet of ring 0 in monitor mode: a received frame goes to the chip's
// sniffer operation, anything else to N6PciRxPacketHandler. Consumes it.
void N6PciRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet);

// One wake-up of a receive thread.
NTSTATUS N6PciRxThreadHandler(AdapterContext* adapter, uint32_t ring);

void N6PciRxThread0(void* context);
void N6PciRxThread1(void* context);
void N6PciRxThread2(void* context);

inline constexpr uint16_t MSDU_ID_NONE = 0x7FFF;

template <typename IdFn>
bool ParseMsduReport(std::span<const uint8_t> received, uint32_t maxEntries, MsduReportWalk* walk,
                     IdFn idFn) {
    const MsduReport report(received);
    if (!report.HasHeader()) return false;
    ByteReader r(received);
    const uint32_t byteCount = report.ByteCount();
    // The count is the device's word: it must cover the header and stay
    // inside what was received.
    if (byteCount < MsduReport::kHeaderSize || byteCount > received.size()) return false;
    walk->Version = report.Version();
    walk->Entries = report.EntryCount();
    if (walk->Entries > maxEntries) return false;
    const uint32_t n = walk->Entries;
    switch (walk->Version) {
        case 0:
            // 16-bit ids; the count covers 32-bit words, so only ids inside
            // the byte count are read.
            for (uint32_t i = 0; i < n && 8 + 2 * i + 2 <= byteCount; ++i) {
                const uint16_t id = r.U16(8 + 2 * i);
                if (id != MSDU_ID_NONE) idFn(i, id);
            }
            return true;
        case 1:
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t id = static_cast<uint16_t>(r.U32(8 + 4 * i));
                if (id != MSDU_ID_NONE) idFn(i, id);
            }
            return true;
        case 3:
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t w = r.U32(8 + 4 * i);
                if ((w & 0x80000000u) != 0) continue;
                const uint16_t id = static_cast<uint16_t>((w >> 16) & 0x7FFF);
                if (id != MSDU_ID_NONE) idFn(i, id);
            }
            return true;
        case 5:
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t w = r.U32(8 + 4 * i);
                if ((w & 0x80000000u) != 0 || (w & 0x40000000u) != 0) continue;
                const uint16_t first = static_cast<uint16_t>(w & 0x7FFF);
                const uint16_t second = static_cast<uint16_t>((w >> 15) & 0x7FFF);
                if (first != MSDU_ID_NONE) idFn(i, first);
                if (second != MSDU_ID_NONE) idFn(i, second);
            }
            return true;
        default:
            return false;
    }
}
