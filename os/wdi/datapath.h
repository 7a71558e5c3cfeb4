// The WDI data-path exchange: the table of entry points the OS's WDI layer
// offers a driver (transmit dequeue and completion, pause and restart,
// injected frames, receive indication, peers, frame metadata) and the table
// of handlers the driver hands back when the OS initialises the data path.
#pragma once
#include <cstdint>

#include "os/ndis/nbl.h"
#include "os/ndis/ndis.h"

namespace os::wdi {

using WdiPortId = uint16_t;
using WdiPeerId = uint16_t;
using WdiExtendedTid = uint8_t;
inline constexpr WdiPortId kWdiPortAny = 0xFFFF;
inline constexpr WdiPeerId kWdiPeerAny = 0xFFFF;

using DataUnused = void (*)();

// The OS's entry points, in the published order.
struct WdiDataApi {
    NDIS_OBJECT_HEADER Header{};
    void (*TxDequeue)(NDIS_HANDLE handle, uint32_t quantum, uint8_t maxFrames, uint16_t credit,
                      NET_BUFFER_LIST** frames) = nullptr;
    void (*TxComplete)(NDIS_HANDLE handle, uint32_t reserved, NET_BUFFER_LIST* frames,
                       NDIS_STATUS status) = nullptr;
    DataUnused TxQueryRaTidState = nullptr;
    DataUnused TxReleaseFrames = nullptr;
    void (*TxSendPause)(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer, uint8_t tidMask,
                        uint32_t value) = nullptr;
    void (*TxSendRestart)(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer, uint8_t tidMask,
                          uint32_t value) = nullptr;
    DataUnused TxTransferComplete = nullptr;
    void (*TxInjectFrame)(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer, uint32_t kind,
                          NET_BUFFER_LIST* frame, uint8_t a, uint8_t b, uint8_t c,
                          uint8_t d) = nullptr;
    DataUnused TxAbortConfirm = nullptr;
    void (*RxInorderDataIndication)(NDIS_HANDLE handle, uint32_t level, WdiPeerId peer,
                                    WdiExtendedTid tid, void* throttle,
                                    NDIS_STATUS* status) = nullptr;
    DataUnused RxStopConfirm = nullptr;
    void (*RxFlushConfirm)(NDIS_HANDLE handle) = nullptr;
    void (*PeerCreate)(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer,
                       const uint8_t address[6]) = nullptr;
    void (*PeerDelete)(NDIS_HANDLE handle, WdiPortId port, WdiPeerId peer,
                       void* result) = nullptr;
    void* (*AllocateFrameMetadata)(NDIS_HANDLE handle) = nullptr;
    void (*FreeFrameMetadata)(NDIS_HANDLE handle, void* metadata) = nullptr;
    DataUnused Reserved = nullptr;
};

inline constexpr uint8_t kWdiDataHandlersType = 0xC1;
inline constexpr uint8_t kWdiDataHandlersRevision = 3;
inline constexpr uint16_t kWdiDataHandlersSize = 196;

// The driver's handlers, in the published order; the OS calls them with the
// TAL context the driver handed back.
struct WdiDataHandlers {
    NDIS_OBJECT_HEADER Header{};
    void (*TxAbort)(void* ctx, WdiPortId port, WdiPeerId peer, NDIS_STATUS* status) = nullptr;
    NDIS_STATUS (*TxCountFrameMsdus)(void* ctx, NET_BUFFER_LIST* frame) = nullptr;
    DataUnused Reserved3 = nullptr;
    void (*TxDataSend)(void* ctx, WdiPortId port) = nullptr;
    void (*TxDequeueAndComplete)(void* ctx) = nullptr;
    void (*TxTalSendComplete)(void* ctx, NET_BUFFER_LIST* frames) = nullptr;
    DataUnused Reserved7 = nullptr;
    DataUnused Reserved8 = nullptr;
    void (*RxStop)(void* ctx, WdiPortId port, NDIS_STATUS* status) = nullptr;
    void (*RxFlush)(void* ctx) = nullptr;
    void (*RxRestart)(void* ctx, WdiPortId port) = nullptr;
    void (*RxGetMpdus)(void* ctx, WdiPeerId peer, WdiExtendedTid tid,
                       NET_BUFFER_LIST** frames) = nullptr;
    void (*RxReturnFrames)(void* ctx, NET_BUFFER_LIST* frames) = nullptr;
    void (*RxResume)(void* ctx) = nullptr;
    DataUnused Reserved15 = nullptr;
    DataUnused Reserved16 = nullptr;
    NDIS_STATUS (*TalTxRxStart)(void* ctx, uint32_t a, uint32_t b, uint32_t* value) = nullptr;
    void (*TalTxRxStop)(void* ctx) = nullptr;
    void (*TalTxRxAddPort)(void* ctx, WdiPortId port, uint32_t value) = nullptr;
    void (*TalTxRxDeletePort)(void* ctx, WdiPortId port) = nullptr;
    DataUnused Reserved21 = nullptr;
    void (*TalTxRxResetPort)(void* ctx, WdiPortId port) = nullptr;
    void (*TalTxRxPeerConfig)(void* ctx, WdiPortId port, WdiPeerId peer) = nullptr;
    void (*TalTxRxPeerDeleteConfirm)(void* ctx, WdiPortId port, WdiPeerId peer) = nullptr;
};

// The data-path initialise handler: (adapter context, OS data-path handle,
// the OS's entry points, out TAL context, out handlers, out value).
using DataPathInitializeFn = NDIS_STATUS (*)(void* miniportAdapterContext, NDIS_HANDLE handle,
                                             const WdiDataApi* api, void** talContext,
                                             WdiDataHandlers* handlers, uint32_t* value);

}  // namespace os::wdi
