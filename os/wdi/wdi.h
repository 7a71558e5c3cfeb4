// The WDI miniport registration interface between the OS's WDI layer and a
// driver: the characteristics a driver registers, the parameters and
// attributes exchanged when the OS allocates an adapter.
#pragma once
#include <cstdint>

#include "os/ndis/miniport.h"
#include "os/ndis/ndis.h"
#include "os/wdi/datapath.h"

namespace os::wdi {

// Declared early because UnloadHandler takes a pointer to it, while the full type embeds the block
// that holds that handler.
struct DriverObject;

inline constexpr uint32_t kNdisInterfacePciBus = 5;
inline constexpr uint8_t kRegistrationAttributesType = 0x9E;

inline constexpr uint8_t kMiniportDriverCharacteristicsType = 0x8A;
inline constexpr uint8_t kMiniportDriverCharacteristicsRevision = 2;
// With a 4-byte object header and 8-byte pointers: 4 + 4 version bytes + 4 flag bytes + 4 padding
// + 17 handlers * 8 = 152. A member added to the struct does not change this number, and
// registration compares Header.Size with it for equality.
inline constexpr uint16_t kMiniportDriverCharacteristicsSize = 152;
inline constexpr uint8_t kWdiCharacteristicsType = 0xC0;
inline constexpr uint8_t kWdiCharacteristicsRevision = 1;
// Counted the same way: 4 header + 4 version + 13 handlers * 8 = 112.
inline constexpr uint16_t kWdiCharacteristicsSize = 112;

inline constexpr uint32_t NdisShutdownPowerOff = 0;
inline constexpr uint32_t NdisShutdownBugCheck = 1;

// Written by the driver during AllocateAdapter, which receives it through its one non-const block
// pointer.
struct MiniportAdapterRegistrationAttributes {
    NDIS_OBJECT_HEADER Header{};
    // Untyped, as in the handlers that take a miniportAdapterContext, so a driver casts it back to
    // its own adapter type.
    void* MiniportAdapterContext = nullptr;
    uint32_t AttributeFlags = 0;
    uint32_t CheckForHangTimeInSeconds = 0;
    uint32_t InterfaceType = 0;
};

// The open- and close-complete callbacks take (miniport adapter handle,
// status, null, 0).
using WdiCompletionCallback = void (*)(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status,
                                       void* reserved, uint32_t reservedLength);

// What the OS hands over when it asks for a new adapter.
struct WdiInitParameters {
    NDIS_OBJECT_HEADER Header{};
    uint32_t WdiVersion = 0;
    // Takes the miniportAdapterHandle given to AllocateAdapter, not the driver's own context, so a
    // driver that completes an open or close has to keep that handle.
    WdiCompletionCallback OpenAdapterComplete = nullptr;
    WdiCompletionCallback CloseAdapterComplete = nullptr;
};

using UnusedHandler = void (*)();

// Registration demands the allocate, free, open and close handlers; the others may stay null, so a
// caller tests them first.
struct WdiMiniportCharacteristics {
    NDIS_OBJECT_HEADER Header{};
    uint32_t WdiVersion = 0;
    NDIS_STATUS (*AllocateAdapter)(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE driverContext,
                                   const void* miniportInitParameters,
                                   const WdiInitParameters* wdiInitParameters,
                                   MiniportAdapterRegistrationAttributes* attributes) = nullptr;
    void (*FreeAdapter)(void* miniportAdapterContext) = nullptr;
    NDIS_STATUS (*OpenAdapter)(void* miniportAdapterContext, const void* openParameters) = nullptr;
    NDIS_STATUS (*CloseAdapter)(void* miniportAdapterContext) = nullptr;
    // An UnusedHandler slot keeps its position and its 8 bytes in the layout. Its type carries no
    // arguments, so a slot needs a real signature before anything can be passed through it.
    UnusedHandler StartOperation = nullptr;
    UnusedHandler StopOperation = nullptr;
    NDIS_STATUS (*PostPause)(void* miniportAdapterContext) = nullptr;
    NDIS_STATUS (*PostRestart)(void* miniportAdapterContext) = nullptr;
    NDIS_STATUS (*HangDiagnose)(void* miniportAdapterContext) = nullptr;
    DataPathInitializeFn DataPathInitialize = nullptr;
    void (*DataPathDeinitialize)(void* miniportAdapterContext) = nullptr;
    UnusedHandler Reserved1 = nullptr;
    UnusedHandler Reserved2 = nullptr;
};

using MiniportOidRequestHandler = NDIS_STATUS (*)(void* miniportAdapterContext,
                                                  NDIS_OID_REQUEST* request);
using MiniportCancelOidRequestHandler = void (*)(void* miniportAdapterContext, void* requestId);

// Copied by value at registration, so the driver's own block need not outlive the call, and later
// edits to it have no effect.
struct MiniportDriverCharacteristics {
    NDIS_OBJECT_HEADER Header{};
    // Must be 6. The minor version is not compared, so 6.80 and 6.87 blocks are accepted alike.
    uint8_t MajorNdisVersion = 0;
    uint8_t MinorNdisVersion = 0;
    uint8_t MajorDriverVersion = 0;
    uint8_t MinorDriverVersion = 0;
    uint32_t Flags = 0;
    NDIS_STATUS (*SetOptionsHandler)(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext) = nullptr;
    UnusedHandler InitializeHandlerEx = nullptr;
    UnusedHandler HaltHandlerEx = nullptr;
    void (*UnloadHandler)(DriverObject* driver) = nullptr;
    UnusedHandler PauseHandler = nullptr;
    UnusedHandler RestartHandler = nullptr;
    // The one handler in this block that registration requires.
    MiniportOidRequestHandler OidRequestHandler = nullptr;
    UnusedHandler SendNetBufferListsHandler = nullptr;
    UnusedHandler ReturnNetBufferListsHandler = nullptr;
    UnusedHandler CancelSendHandler = nullptr;
    UnusedHandler CheckForHangHandlerEx = nullptr;
    NDIS_STATUS (*ResetHandlerEx)(void* miniportAdapterContext, BOOLEAN* addressingReset) = nullptr;
    void (*DevicePnPEventNotifyHandler)(void* miniportAdapterContext,
                                        const NET_DEVICE_PNP_EVENT* event) = nullptr;
    void (*ShutdownHandlerEx)(void* miniportAdapterContext, uint32_t shutdownAction) = nullptr;
    MiniportCancelOidRequestHandler CancelOidRequestHandler = nullptr;
    // Shares the signature of OidRequestHandler but may be null, as may its cancel counterpart
    // below.
    MiniportOidRequestHandler DirectOidRequestHandler = nullptr;
    MiniportCancelOidRequestHandler CancelDirectOidRequestHandler = nullptr;
};

// Must stay alive and in place while its handle is in use, because the handle is a plain pointer
// to it.
struct DriverObject {
    void* HostContext = nullptr;  // the WDI host that loaded the driver
    MiniportDriverCharacteristics Miniport{};
    WdiMiniportCharacteristics Wdi{};
    // Points at this object itself once registered, so a copy of the object would still name the
    // original. Deregistration leaves it set; Registered is the field that tells the state.
    NDIS_HANDLE DriverHandle = nullptr;
    // While true, a further registration returns STATUS_UNSUCCESSFUL before either block is
    // examined.
    bool Registered = false;
};

// Refuses (STATUS_INVALID_PARAMETER) blocks whose object headers or mandatory
// handlers are not those of the published layouts.
NDIS_STATUS RegisterMiniportDriver(DriverObject* driver, const char16_t* registryPath,
                                   NDIS_HANDLE driverContext,
                                   const MiniportDriverCharacteristics* miniport,
                                   const WdiMiniportCharacteristics* wdi,
                                   NDIS_HANDLE* driverHandle);
void DeregisterMiniportDriver(NDIS_HANDLE driverHandle);
// Fault injection: the next registration fails with this status.
void FailNextRegistration(NDIS_STATUS status);

// Running NDIS version, major << 16 | minor.
uint32_t NdisGetVersion();
// Expects the packed form: 6.87 is 6 << 16 | 87 = 0x00060057. Registration does not consult this
// value; it looks at the version in the driver's block.
void SetNdisVersion(uint32_t version);

}  // namespace os::wdi
