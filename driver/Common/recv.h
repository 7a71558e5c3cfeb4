// Firmware event reception: the entry the receive ring calls for every event
// packet, the boot-ROM and RAM-firmware handlers, the legacy event switch and
// the extended-event switch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The 12-byte legacy event header right after the receive descriptor.
struct LegacyEventHeader {
    uint16_t Length;  // header + payload
    uint16_t PacketType;
    uint8_t EventId;
    uint8_t Sequence;
    uint8_t Option;  // bit 1: a unified event (newer generation only)
    uint8_t Reserved0;
    uint8_t ExtEventId;  // with event 0xED
    uint8_t Reserved1[2];
    uint8_t S2dIndex;
};
static_assert(sizeof(LegacyEventHeader) == 12);
static_assert(offsetof(LegacyEventHeader, EventId) == 4);
static_assert(offsetof(LegacyEventHeader, ExtEventId) == 8);
static_assert(offsetof(LegacyEventHeader, S2dIndex) == 11);

inline constexpr uint8_t FW_EVENT_OPTION_UNIFIED = 0x02;

// A legacy event handler gets the event from its header on: the length has
// been checked against the bytes received, so handlers read within the span.
using LegacyEventHandler = void (*)(AdapterContext* adapter, std::span<const uint8_t> event);

// One row of an event table. A row without a handler belongs to a part of
// the driver that does not act on the event yet: the event is traced and
// dropped.
struct FwEventRow {
    uint32_t EventId;
    const char* Name;
    LegacyEventHandler Handler;
};
// Runs the table row of the event id, if any; false when no row has it.
bool RecvRunEventRow(AdapterContext* adapter, std::span<const FwEventRow> table, uint32_t eventId,
                     std::span<const uint8_t> event);

// Receive descriptor length in front of an event, by PCI device id.
uint32_t RecvEventDescriptorLength(uint16_t deviceId);

// Dispatches one received event packet (receive descriptor, header, payload;
// the span is the bytes received) by firmware mode. Returns 1 when handled.
// The packet stays the caller's: nothing keeps a pointer into it.
uint8_t RecvDispatchFwEventPacket(AdapterContext* adapter, std::span<const uint8_t> packet);
uint8_t RamModeEventHandler(AdapterContext* adapter, std::span<const uint8_t> packet);
uint8_t RomModeEventHandler(AdapterContext* adapter, std::span<const uint8_t> packet);
// Hands each port's batched received frames to the operating system.
void RecvFlushPendingIndication(AdapterContext* adapter);

void ProcessLayer0ExtMagicEvent(AdapterContext* adapter, std::span<const uint8_t> event);
