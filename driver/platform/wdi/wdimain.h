// WDI entry: miniport registration, the adapter callbacks, the TLV
// library's allocator, OID entry and dispatch through the task and property
// tables, the per-row parameter buffers and the code names.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/miniport.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "os/wdi/wdi.h"

inline constexpr uint32_t WDI_VERSION_DRIVER = 0x0001010C;
inline constexpr uint32_t WDI_MINIPORT_FLAGS = 0x2;
inline constexpr uint32_t WDI_TLV_POOL_TAG = os::PoolTag("SC++");
inline constexpr uint32_t WDI_OID_PARAM_POOL_TAG = os::PoolTag("50ZQ");

// Driver-wide facts learnt at registration.
extern uint32_t gNdisVersion;     // major << 16 | minor
extern bool gPoolAlreadyZeroed;   // the OS zeroes pool allocations itself
extern NDIS_HANDLE gMiniportDriverHandle;

NTSTATUS WdiRegisterMiniportDriver(os::wdi::DriverObject* driver, const char16_t* registryPath);
NDIS_STATUS WdiSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
void WdiUnload(os::wdi::DriverObject* driver);
NDIS_STATUS WdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE driverContext,
                               const void* miniportInitParameters,
                               const os::wdi::WdiInitParameters* params,
                               os::wdi::MiniportAdapterRegistrationAttributes* attributes);
void WdiFreeAdapter(void* miniportAdapterContext);
NDIS_STATUS WdiOpenAdapter(void* miniportAdapterContext, const void* openParameters);
NDIS_STATUS WdiCloseAdapter(void* miniportAdapterContext);
void WdiShutdownHandler(void* miniportAdapterContext, uint32_t shutdownAction);
void WdiPnPEventNotify(void* miniportAdapterContext, const NET_DEVICE_PNP_EVENT* event);
NDIS_STATUS WdiResetHandler(void* miniportAdapterContext, BOOLEAN* addressingReset);

// The TLV library's allocator: zeroed blocks under pool tag "SC++".
void* WdiTlvAlloc(size_t size);
void WdiTlvFree(void* block);

// The capability block built at open, with the per-row parameter buffers
// (wdicap.cpp).
NTSTATUS WdiInitAttrib(AdapterContext* adapter);
void WdiFreeAttrib(AdapterContext* adapter);

// ---------------------------------------------------------------- OID dispatch

using WdiTaskHandlerFn = NTSTATUS (*)(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                      void* parameters);
using WdiAbortHandlerFn = NTSTATUS (*)(AdapterContext* adapter, PortContext* port);

inline constexpr uint8_t WDI_SCOPE_PORT = 1;
inline constexpr uint8_t WDI_SCOPE_ADAPTER = 2;
inline constexpr uint8_t WDI_SCOPE_END = 3;

struct WdiTaskTableRow {
    uint32_t Oid;
    char Name[64];
    uint8_t Scope;
    uint8_t Blocked;
    WdiTaskHandlerFn QueryHandler;
    WdiTaskHandlerFn SetHandler;
    WdiAbortHandlerFn AbortHandler;
    NDIS_STATUS CompletionCode;
    os::wdi::TlvParseFn Parse;
    os::wdi::TlvCleanupFn Free;
    uint32_t ParamSize;
};

struct WdiPropertyTableRow {
    uint32_t Oid;
    char Name[64];
    uint8_t Scope;
    uint8_t Blocked;
    WdiTaskHandlerFn QueryHandler;
    WdiTaskHandlerFn SetHandler;
    os::wdi::TlvParseFn Parse;
    os::wdi::TlvCleanupFn Free;
    uint32_t ParamSize;
};

extern const WdiTaskTableRow gWdiTaskTable[WDI_TASK_TABLE_SIZE];
extern const WdiPropertyTableRow gWdiPropertyTable[WDI_PROPERTY_TABLE_SIZE];

// Row index of the OID, or -1.
int WdiFindTaskRow(uint32_t oid);
int WdiFindPropertyRow(uint32_t oid);
bool WdiIsTaskOid(uint32_t oid);

NDIS_STATUS WdiOidRequest(void* miniportAdapterContext, NDIS_OID_REQUEST* request);
NDIS_STATUS WdiDirectOidRequest(void* miniportAdapterContext, NDIS_OID_REQUEST* request);
// True while `request` is being dispatched by WdiDirectOidRequest.
bool WdiIsDirectRequest(const AdapterContext* adapter, const NDIS_OID_REQUEST* request);
NDIS_STATUS WdiProcessCMDRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request);
NDIS_STATUS WdiOidRequestSanity(AdapterContext* adapter, NDIS_OID_REQUEST* request);
NDIS_STATUS WdiProcessPropertyCmd(AdapterContext* adapter, NDIS_OID_REQUEST* request);
NDIS_STATUS WdiPropertyCmdSanity(AdapterContext* adapter, NDIS_OID_REQUEST* request, int row);

NTSTATUS WdiAllocateOidParamBuffer(AdapterContext* adapter);
void WdiFreeOidParamBuffer(AdapterContext* adapter);

// The message of a request: its header and the TLV bytes after it. False
// when the request carries no buffer or one shorter than the header.
bool WdiRequestMessage(const NDIS_OID_REQUEST* request, WdiMessageHeader* header,
                       const uint8_t** tlvs, uint32_t* tlvLength);

const char* WdiCodeToString(uint32_t code);
