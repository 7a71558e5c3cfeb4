// The miniport side of NDIS that the WDI layer uses: OID requests, status
// indications, device PnP events and I/O work items.
#pragma once
#include <cstdint>

#include "os/kernel/dpc.h"
#include "os/ndis/ndis.h"

using NDIS_OID = uint32_t;
using NDIS_PORT_NUMBER = uint32_t;

enum NDIS_REQUEST_TYPE : uint32_t {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestMethod = 12,
};

inline constexpr uint8_t NDIS_OBJECT_TYPE_OID_REQUEST = 0x96;
inline constexpr uint8_t NDIS_OBJECT_TYPE_STATUS_INDICATION = 0x98;
inline constexpr uint16_t NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 = 112;

// An OID request. The method form is used for every request type: the
// information buffer holds the input and receives the output.
struct NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header{NDIS_OBJECT_TYPE_OID_REQUEST, 1, 0};
    NDIS_REQUEST_TYPE RequestType = NdisRequestMethod;
    NDIS_PORT_NUMBER PortNumber = 0;
    uint32_t Timeout = 0;
    void* RequestId = nullptr;
    NDIS_HANDLE RequestHandle = nullptr;
    struct {
        NDIS_OID Oid = 0;
        void* InformationBuffer = nullptr;
        uint32_t InputBufferLength = 0;
        uint32_t OutputBufferLength = 0;
        uint32_t MethodId = 0;
        uint32_t BytesWritten = 0;
        uint32_t BytesRead = 0;
        uint32_t BytesNeeded = 0;
    } Method;
};

struct NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header{};
    NDIS_HANDLE SourceHandle = nullptr;
    NDIS_PORT_NUMBER PortNumber = 0;
    NDIS_STATUS StatusCode = 0;
    uint32_t Flags = 0;
    NDIS_HANDLE DestinationHandle = nullptr;
    void* RequestId = nullptr;
    void* StatusBuffer = nullptr;
    uint32_t StatusBufferSize = 0;
};

inline constexpr uint32_t NdisDevicePnPEventSurpriseRemoved = 2;
struct NET_DEVICE_PNP_EVENT {
    NDIS_PORT_NUMBER PortNumber = 0;
    uint32_t DevicePnPEvent = 0;
    void* InformationBuffer = nullptr;
    uint32_t InformationBufferLength = 0;
};

namespace os::ndis {

// What a miniport adapter handle stands for in the stand-in: the OS-side
// block that receives the adapter's status indications.
struct MiniportBlock {
    void (*IndicateStatus)(void* context, const NDIS_STATUS_INDICATION* indication) = nullptr;
    void* Context = nullptr;
};

// Verifier check when an adapter is freed: reports every kind of handle
// still open (registry keys, files, interrupt registrations, the adapter's
// configuration handles) the way pool tags still holding memory are
// reported; returns true when none is.
bool CheckNoLeakedHandles(NDIS_HANDLE miniportAdapterHandle, const char* when);

}  // namespace os::ndis

// Hands a status indication to the OS; the buffer may be released as soon as
// the call returns.
void NdisMIndicateStatusEx(NDIS_HANDLE miniportAdapterHandle,
                           const NDIS_STATUS_INDICATION* indication);

// NDIS I/O work items run at PASSIVE_LEVEL on the stand-in's system workers.
using NDIS_IO_WORKITEM_FUNCTION = void (*)(void* context, NDIS_HANDLE workItem);
struct NDIS_IO_WORKITEM {
    os::WorkItem Item;  // carries the routine and context of each queue
};
// False, leaving routine and context as they are, when the item is still
// queued; it may be queued again once its routine has started.
bool NdisQueueIoWorkItem(NDIS_IO_WORKITEM* workItem, NDIS_IO_WORKITEM_FUNCTION routine,
                         void* context);
