// What the running firmware reports it can do: the fixed capability block
// (event 0x01), the capability element list (event 0xEC, and its unified
// counterpart) and the handlers of each element tag.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Payload bytes the capability block must carry (its last field is byte 60).
inline constexpr uint32_t NIC_CAP_BLOCK_MIN = 61;

// Both take the event payload (behind the legacy event header).
void ProcessNicCapabilityEvent(AdapterContext* adapter, std::span<const uint8_t> payload);
void ProcessNicCapabilityTlvEvent(AdapterContext* adapter, std::span<const uint8_t> payload);

// Element handlers: (adapter, element data). Data shorter than a handler
// reads leaves the adapter as it was.
using ChipCapTagHandler = void (*)(AdapterContext* adapter, std::span<const uint8_t> data);
struct ChipCapTagRow {
    uint32_t Tag;
    ChipCapTagHandler Handler;
};
std::span<const ChipCapTagRow> ChipCapTagTable();

void nicCfgChipCapTag0(AdapterContext* adapter, std::span<const uint8_t> data);
void nicCfgChipCapTag1(AdapterContext* adapter, std::span<const uint8_t> data);
void nicCfgChipCapTag2(AdapterContext* adapter, std::span<const uint8_t> data);
void nicCfgChipCapTag3(AdapterContext* adapter, std::span<const uint8_t> data);
void nicCmdEventMACAddrFromFW(AdapterContext* adapter, std::span<const uint8_t> data);
void nicCfgChipCapPhyCap(AdapterContext* adapter, std::span<const uint8_t> data);
void nicCfgChipCap6GCap(AdapterContext* adapter, std::span<const uint8_t> data);
void nicCfgChipCapFactoryCalCap(AdapterContext* adapter, std::span<const uint8_t> data);

// Runs the table row of the tag; false when no row lists it.
bool nicUniEventCapabilityDispatch(AdapterContext* adapter, uint32_t tag,
                                   std::span<const uint8_t> data);
// Unified capability answer (event 0x43), header and elements.
void nicUniCmdEventQueryNicCapabilityV2(AdapterContext* adapter, std::span<const uint8_t> event);

// Legacy event wrappers for the event tables (the event from its header on).
void RecvNicCapabilityEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void RecvNicCapabilityTlvEvent(AdapterContext* adapter, std::span<const uint8_t> event);
