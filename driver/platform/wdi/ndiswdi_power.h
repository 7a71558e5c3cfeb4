// The adaptation routines behind the OS's sleep settings: the wake-pattern
// and protocol-offload tables it fills and empties, and the device power
// state it sets (wake parameters handed to the wake-on-WLAN code, the state
// written to the registry, the host interface's transition).
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/miniport.h"
#include "os/wdi/tlv_power.h"

inline constexpr NTSTATUS STATUS_PM_WOL_PATTERN_LIST_FULL = MakeStatus(0xC0232003);
inline constexpr NTSTATUS STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL = MakeStatus(0xC0232004);
inline constexpr NTSTATUS STATUS_WDI_INVALID_LENGTH = MakeStatus(0xC0010014);
inline constexpr NTSTATUS STATUS_WDI_INVALID_DATA = MakeStatus(0xC0010015);

// A full table: 0xC0232003 (entries stored before it in the request stay).
// A bitmap pattern longer than 128 bytes or a mask longer than 16 bytes:
// 0xC0010014; a mask with more bytes than the pattern has bits for:
// 0xC0010015; either refusal stores nothing of the request.
NTSTATUS NdisWdiSetWolPattern(AdapterContext* adapter, void* unused,
                              const os::wdi::WdiAddWolPatternParameters* request);
// No slot with the id: STATUS_UNSUCCESSFUL; a failed firmware removal keeps
// the slot and returns its status.
NTSTATUS NdisWdiRemoveWolPattern(AdapterContext* adapter, void* unused, const uint32_t* patternId);
// A second group-key rekey offload, or a full table: 0xC0232004; a KCK or
// KEK that is empty or longer than 16 bytes: 0xC0010014, nothing stored.
NTSTATUS NdisWdiSetOffloadProtocol(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                   const os::wdi::WdiAddPmOffloadParameters* parameters);
// No slot with the id: STATUS_INVALID_PARAMETER.
NTSTATUS NdisWdiRemoveOffloadProtocol(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                      const uint32_t* offloadId);
// The OS's device power state (1 D0 .. 4 D3).
NTSTATUS NdisWdiSetPowerState(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                              const os::wdi::WdiSetPowerStateParameters* parameters);
