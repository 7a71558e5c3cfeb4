// The transmit path from the OS's frames to the TX process queues: the
// OS's transmit handler, parking of frame lists per port, the per-port send
// work, the MSDU's packet and its DMA mapping, the per-port drain of the
// process queues into hard transmit, and the flow control towards the OS.
// Also what other subsystems start and stop of the data path.
#pragma once
#include <cstdint>

#include "os/ndis/nbl.h"
#include "os/status.h"

struct AdapterContext;
struct PortContext;
struct TxDmaqPacket;
struct NblParkingEntry;

inline constexpr NTSTATUS STATUS_NDIS_INVALID_PORT = static_cast<NTSTATUS>(0xC023002D);
inline constexpr NTSTATUS STATUS_NDIS_LOW_POWER_STATE = static_cast<NTSTATUS>(0xC023002F);
inline constexpr NTSTATUS STATUS_NDIS_PAUSED = static_cast<NTSTATUS>(0xC023002A);
inline constexpr NTSTATUS STATUS_NDIS_CLOSING = static_cast<NTSTATUS>(0xC0010002);
inline constexpr NTSTATUS STATUS_NDIS_ADAPTER_REMOVED = static_cast<NTSTATUS>(0xC0010018);
inline constexpr NTSTATUS STATUS_NDIS_ADAPTER_NOT_READY = static_cast<NTSTATUS>(0xC0010011);
inline constexpr NTSTATUS STATUS_TX_FRAME_REFUSED = static_cast<NTSTATUS>(0x00010003);

// The packets a send run had the OS map, held until the run hands them to
// their TX process queues together: one acquisition of a queue's lock per
// run rather than one per MSDU. Only calls back on the sender's own thread
// (the OS maps inside the sender's call) add to it; a mapping that
// completes later, or on another processor, queues its packet itself.
struct TxMappedRun {
    static constexpr uint32_t kMax = 64;
    AdapterContext* Adapter = nullptr;
    uint64_t Thread = 0;  // the sender's
    uint32_t Count = 0;
    uint8_t Queues = 0;  // a bit per TX process queue the held packets go to
    TxDmaqPacket* Packets[kMax] = {};
};
// The scatter-gather callback's part: true when the packet joined the run
// it was mapped for (which then queues it), false when the caller must
// queue it.
bool TxMappedRunAdd(TxDmaqPacket* packet);
// Hands the run's packets to their TX process queues, in order.
void TxMappedRunFlush(TxMappedRun* run);

// The TX process queue of each TID (0..15).
extern const uint8_t kTidToQueue[16];

// Transmit data-path state of the adapter (locks, counters); called once the
// adapter's blocks exist.
void TxPathInit(AdapterContext* adapter);

NTSTATUS XmitCheckHWReadyToSend(AdapterContext* adapter, PortContext* port);
// The OS's transmit handler for a port.
void WdiTxDataSend(void* ctx, uint16_t portNumber);
// One pass of a port's send thread.
NTSTATUS WdiSendDataProcess(PortContext* port);
// One pass of the after-recovery send thread (port 0), then the restart.
NTSTATUS WdiSendDataAfterSERProcess(AdapterContext* adapter);

NTSTATUS N6XmitGetTxbufToDmaq(AdapterContext* adapter, uint32_t portNumber,
                              NET_BUFFER_LIST* frame, NET_BUFFER* msdu, TxDmaqPacket* packet);
NTSTATUS XmitSendPacket(AdapterContext* adapter, TxDmaqPacket* packet);
NTSTATUS XmitStaSendPacket(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet);
// Access-point ports are not built: their frames are refused.
NTSTATUS XmitApSendPacket(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet);
void XmitAllocateNetBufferSGList(AdapterContext* adapter, TxDmaqPacket* packet);
void NdisCommonHifDeQueuePacketByPort(PortContext* port, uint32_t queueIndex);

// The port's parking of frame lists.
NTSTATUS NBLsParkingInit(PortContext* port);
// Completes every parked list of the port with a failure status.
void NBLsParkingQueueFlush(PortContext* port);
NblParkingEntry* NBLsParkingPoolGet(PortContext* port);
void NBLsParkingPoolPut(PortContext* port, NblParkingEntry* entry);
void NBLsParkingQueueEnqueue(PortContext* port, NblParkingEntry* entry, bool atHead);
NblParkingEntry* NBLsParkingQueueDequeue(PortContext* port);
uint32_t NBLsParkingPoolStat(PortContext* port);
uint32_t NBLsParkingQueueStat(PortContext* port);
void NBLsParkingFree(PortContext* port);
// Lets the port's send thread run again (after a scan held it).
void XmitKickPortSendThread(PortContext* port);
// The transmit side's share of the originator block-ack retry pass: it has
// nothing to do there, and answers 0.
uint32_t XmitOriBaTimeoutHook();

// Pauses (pause true) or restarts the OS's transmission with the reason.
// Why the OS is asked to hold its transmissions.
inline constexpr uint32_t WDI_TX_PAUSE_REASON_RECOVERY = 3;
void WdiTxSendPauseIndication(AdapterContext* adapter, bool pause, uint32_t reason);
// 1 while the port still has frames pending for transmission;
// processQueueCount gets its process-queue length.
uint8_t WdiTxPortQueueState(PortContext* port, uint32_t* processQueueCount);
// Frames the driver counts as pending for transmission, over all ports.
uint32_t WdiTxPendingFrameCount(AdapterContext* adapter);
// Send passes under way (0 once every pass that could still put frames on
// the rings has ended).
uint32_t WdiTxSendPassesRunning(AdapterContext* adapter);
// Hands every frame waiting for its transmit-done report back to its port's
// saved chain, to be sent again after error recovery.
void TxDoneWaitQTailToTxProcessQHead(AdapterContext* adapter);

