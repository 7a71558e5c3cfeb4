// Indications of the data path to the OS. Receive: batches of received
// frames are queued per port and announced with the OS's in-order receive
// indication. Transmit: releasing the packets that carried a frame and
// completing the OS's frames to the WDI data path once every packet of them
// is done, singly or in batches; dropping what is pending for a port or a
// peer; and restarting the OS's transmission once packets are free again.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t WDI_RX_INDICATION_LEVEL_FIRST = 1;
inline constexpr uint32_t WDI_RX_INDICATION_LEVEL_NEXT = 0;
inline constexpr uint32_t WDI_RX_INDICATION_LEVEL_FIPS = 0x80000000;

// Announces a chain of `count` received frames of port `portIndex`.
void PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                   uint32_t portIndex, uint32_t count);
void N6PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                     uint32_t portIndex, uint32_t count);
// The same in two halves, for a caller that holds a lock the OS must not be
// called under: the batch takes its place in the port's queue (or is
// recycled) at once, in the caller's order, and is announced to the OS
// later, once the caller let the lock go.
struct RxAnnouncement {
    uint32_t PortIndex = 0;
    uint32_t Resumes = 0;  // the resume count read with the state
    bool Due = false;      // queued while running: the OS is still to be told
};
RxAnnouncement N6PlatformQueueRecvPkt(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                      uint32_t portIndex, uint32_t count);
void N6PlatformAnnounceRecvPkt(AdapterContext* adapter, const RxAnnouncement& announcement);
// Received frames the OS holds (announced and not yet given back).
uint32_t N6PlatformRxFramesHeldByOs(AdapterContext* adapter);
uint32_t PlatformRxFramesHeldByOs(AdapterContext* adapter);
// The OS resumes receiving (or restarts it): every batch held while it was
// paused is announced, and the state follows the OS's answers.
void N6PlatformRxResume(AdapterContext* adapter);

// The pending-packet count of an OS frame (its second miniport word).
uint32_t TxFramePending(const NET_BUFFER_LIST* frame);
void TxFrameSetPending(NET_BUFFER_LIST* frame, uint32_t count);
// Set (first miniport word) when a part of the frame failed.
bool TxFrameFailed(const NET_BUFFER_LIST* frame);
void TxFrameSetFailed(NET_BUFFER_LIST* frame);

void PlatformIndicateXmitPktToNdis(AdapterContext* adapter, TxDmaqPacket* packet,
                                   NDIS_STATUS status);
// Batching form: a frame whose last packet is done joins the pending chain;
// with flush the chain goes to the OS in one call with this status.
void PlatformIndicateXmitPktToNdisEx(AdapterContext* adapter, TxDmaqPacket* packet,
                                     NDIS_STATUS status, bool flush);
// Frames completed with success by one pass over a transmit-done report,
// handed to the OS together at the pass's flush points.
// The batch also keeps its spent packets and the count of frame holds it
// released, so the pool's lock and the in-flight counters are touched once
// per flush rather than once per frame.
struct TxCompletionBatch {
    static constexpr uint32_t kSpentMax = 32;
    NET_BUFFER_LIST* Head = nullptr;
    NET_BUFFER_LIST* Tail = nullptr;
    TxDmaqPacket* Spent[kSpentMax] = {};
    uint32_t SpentCount = 0;
    uint32_t HoldsReleased = 0;
};
// As the batching form, but a finished frame joins `batch` (no lock taken);
// a frame with a failed part still goes to the OS at once.
void PlatformIndicateXmitPktToBatch(AdapterContext* adapter, TxDmaqPacket* packet,
                                    TxCompletionBatch* batch);
// Hands the pending chain and then `batch` to the OS in one call with
// success (one lock for both); the batch is empty after.
void N6PlatformFlushXmitBatch(AdapterContext* adapter, TxCompletionBatch* batch);
// Counters and the packet only; the OS frame stays the caller's.
void PlatformIndicateXmitPktToNdisNoComplete(AdapterContext* adapter, TxDmaqPacket* packet);
// Hands a chain of OS frames to the OS's transmit completion.
void N6PlatformIndicateXmitPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* chain,
                                     uint32_t ignored, NDIS_STATUS status);
// Completes every frame of a chain one by one.
void N6PlatformCompleteFrameChain(AdapterContext* adapter, NET_BUFFER_LIST* chain,
                                  NDIS_STATUS status);
// Hands the pending batched chain to the OS (nothing when empty).
void N6PlatformFlushPendingXmit(AdapterContext* adapter);
// Restarts a paused OS transmission once TX pool 0 has 1,024 free packets;
// returns the free count, or 0 after a restart.
uint32_t N6PlatformIndicateTxSendRestartToWdi(AdapterContext* adapter);

void PlatformIndicateRejectPendingPackets(AdapterContext* adapter, uint8_t alsoDmaWait);
void PlatformIndicateTxAbortPendingPacketsByPeerAddr(AdapterContext* adapter, uint32_t portIndex,
                                                     const uint8_t peer[6]);
// Whether the device may still read the frames it was given (they fail and
// complete on its report) or has let go of them, its rings reset (they
// complete at once).
enum class TxDeviceHold : uint8_t { MayRead, LetGo };
void PlatformIndicateTxAbortPendingPacketsByPort(AdapterContext* adapter, uint32_t portIndex,
                                                 TxDeviceHold hold = TxDeviceHold::MayRead);
// After a reset of the device: every frame it was given and will never
// report (none of its descriptors on a ring any more) completes with failure.
void PlatformIndicateTxAbortUnreportedPackets(AdapterContext* adapter);
