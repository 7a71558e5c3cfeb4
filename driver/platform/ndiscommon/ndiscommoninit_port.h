// Port records: allocation, initialisation (locks, events, send thread,
// work item), built-in and registry defaults, and release.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t kPortTag = os::PoolTag("21ZQ");

// Allocates a zeroed record of the given type and sub-state. A failed
// allocation answers STATUS_INSUFFICIENT_RESOURCES and a null port.
NTSTATUS NdisCommonInitAllocPort(AdapterContext* adapter, uint32_t portType, uint32_t subState,
                                 PortContext** out);
// Locks, events, the send thread (and for port 0 the after-recovery send
// thread) and the work item. The port's slot in Ports must be free or hold it.
NTSTATUS NdisCommonInitPort(PortContext* port);
void NdisCommonInitPortUserCfg(PortContext* port);
void NdisCommonInitUpdatePortDefaultSetting(PortContext* port);
void NdisCommonSetStaDefaults(AdapterContext* adapter, uint32_t portNumber);

// Stops the send thread(s), frees the locks, the work item and the parking
// pool. Safe on a port that was only partly initialised.
void N6TermPort(PortContext* port);
// Frees the record and clears its entry in Ports.
void N6FreePortRecord(PortContext* port);
void N6FreePortMemory(AdapterContext* adapter);

// Fill the attribute records after their first word; both answer 0.
uint32_t N6InitStaAttributes(std::span<uint32_t> record);
uint32_t N6InitApAttributes(std::span<uint32_t> record);
void N6ClearPortBssWord(PortContext* port);

// The running NDIS version of the adapter (major << 16 | minor).
uint32_t AdapterNdisVersion(const AdapterContext* adapter);
