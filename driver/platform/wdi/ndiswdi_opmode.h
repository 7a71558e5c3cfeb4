// Translation between the OS's operation-mode values and the driver's
// internal operation modes (the meaning of the OS values changes at NDIS
// 6.40), the operation-mode switch of a port, radio on and off, and the
// dot11 resets of access-point and station ports.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"

inline constexpr uint32_t kNdisVersion640 = 0x00060028;
inline constexpr uint32_t kNdisVersion60027 = 0x00060027;
inline constexpr uint32_t kNdisVersion6001D = 0x0006001D;

inline constexpr NDIS_STATUS STATUS_NDIS_DOT11_POWER_STATE_INVALID = MakeStatus(0xC0232002);
inline constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = MakeStatus(0xC0010019);

// The driver's operation mode for an OS value, or 0 when it has none.
uint32_t NdisWdiGetQvoOpModeValue(AdapterContext* adapter, uint32_t osOpMode);
// The OS value for a driver operation mode, or 0.
uint32_t NdisWdiGetOpModeValue(AdapterContext* adapter, uint32_t opMode);

// Applies an OS operation mode to a port: its internal mode, type,
// sub-state and the role state that goes with them. Returns 0.
NTSTATUS NdisWdiSetCurrentOperationMode(AdapterContext* adapter, PortContext* port,
                                        uint32_t osOpMode);

bool NdisWdiTaskIsRadioOnRequest(AdapterContext* adapter, const void* request,
                                 const os::wdi::WdiSetRadioStateParameters* parameters);
// Refuses a radio change on an ad hoc port (STATUS_NOT_SUPPORTED with
// completeNow set); otherwise success with completeNow clear.
NTSTATUS NdisWdiTaskSetRadioStateSanity(AdapterContext* adapter, PortContext* port,
                                        const void* request, uint8_t* completeNow,
                                        const os::wdi::WdiSetRadioStateParameters* parameters);
// Turns the radio on or off, reports the radio state to the OS and writes
// the Radio value. Returns 0.
NTSTATUS NdisWdiTaskSetRadioState(AdapterContext* adapter, PortContext* port, const void* request,
                                  const os::wdi::WdiSetRadioStateParameters* parameters);

NTSTATUS NdisWdiApInfoResetRequest(AdapterContext* adapter, PortContext* port);
NTSTATUS NdisWdiMPInfoResetRequest(AdapterContext* adapter, PortContext* port, uint8_t setDefault);

// Empties the BSS list the OS sees: the scan table and the repository,
// keeping only the port's own BSS while it is connected.
void NdisWdiFlushBssList(AdapterContext* adapter, PortContext* port);

// The radio-state indication to the OS for every port.
void PlatformIndicateCurrentRadioState(AdapterContext* adapter, PortContext* port,
                                       int32_t portSelector);
