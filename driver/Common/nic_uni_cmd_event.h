// Unified commands and events of the newer chip generation: the translation
// of legacy commands through the command map, the unified framing, and the
// dispatch of unified events with their re-issue as legacy events.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/bytes.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/adapter.h"

// The 16-byte unified command header at byte 32 of the command buffer.
struct UniCmdHeader {
    uint16_t Length;  // 16 + payload
    uint16_t CommandId;
    uint8_t Reserved0;
    uint8_t PacketType;  // 0xA0
    uint8_t Reserved1;
    uint8_t Sequence;
    uint8_t Reserved2[2];
    uint8_t S2dIndex;
    uint8_t Option;  // 0x02 query, 0x06 set, 0x07 set with acknowledgement
    uint8_t Reserved3[4];
};
static_assert(sizeof(UniCmdHeader) == 16);
static_assert(offsetof(UniCmdHeader, Sequence) == 7);
static_assert(offsetof(UniCmdHeader, Option) == 11);

// Head of one tag-length-value element; the length includes the head.
struct UniTlv {
    uint16_t Tag;
    uint16_t Length;
};
static_assert(sizeof(UniTlv) == 4);

// The 16-byte unified event header; elements follow from byte 16.
struct UniEventHeader {
    uint16_t Length;  // header and elements
    uint16_t PacketType;
    uint8_t EventId;
    uint8_t Sequence;  // of the command the event answers
    uint8_t Option;    // bit 1 set
    uint8_t Reserved[4];
    uint8_t S2dIndex;
    uint8_t Common[4];  // byte 12: BSS index in per-BSS events
};
static_assert(sizeof(UniEventHeader) == 16);
static_assert(offsetof(UniEventHeader, S2dIndex) == 11);

inline constexpr uint16_t UNI_QUERY_TAG_NONE = 0xFF;
inline constexpr NTSTATUS UNI_CMD_BUILDER_MISMATCH = MakeStatus(0x00010003);
inline constexpr uint16_t UNI_CMD_MAP_ROW_DISABLED = 0x88;

// One unified command to send; the payload follows the head in one block.
struct UniCmdEntry {
    UniCmdEntry* Next;
    uint8_t CommandId;
    uint32_t PayloadLength;
    uint8_t* Payload;
    uint16_t QueryTag;
};

// One legacy command on its way to the unified format.
struct UniCmdRequest {
    uint8_t LegacyId = 0;
    uint8_t LegacyExtendedId = 0;
    uint8_t Set = 0;
    uint8_t NeedAck = 0;
    uint8_t LegacyOption = 0;
    FwCmdCallbacks Callbacks;
    std::span<const uint8_t> LegacyPayload;
    void* CallbackContext = nullptr;
    uint32_t CallbackArgument = 0;
    UniCmdEntry* Head = nullptr;
    UniCmdEntry* Tail = nullptr;
    uint32_t EntryCount = 0;
};

using UniCmdBuilder = NTSTATUS (*)(PortContext* port, UniCmdRequest* request);

struct UniCmdMapRow {
    uint16_t LegacyId;
    uint16_t Marker;  // UNI_CMD_MAP_ROW_DISABLED: never matches
    uint8_t LegacyExtendedId;
    const char* Name;
    UniCmdBuilder Builder;  // none: the translation is not available yet
};
std::span<const UniCmdMapRow> nicUniCmdMap();

NTSTATUS ZqCmdSendSetQueryCmdHelper(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                    uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                    std::span<const uint8_t> payload, FwCmdCallbacks callbacks,
                                    void* callbackContext, uint32_t callbackArgument);
int nicUniCmdLookupMap(uint8_t commandId, uint8_t extendedId);
UniCmdEntry* nicUniCmdAllocEntry(PortContext* port, uint8_t commandId, uint32_t payloadLength);
void nicUniCmdAppendEntry(UniCmdRequest* request, UniCmdEntry* entry);
NTSTATUS ZqCmdSendSetQueryUniCmdAdv(PortContext* port, uint8_t commandId, uint8_t set,
                                    uint8_t needAck, uint8_t option, FwCmdCallbacks callbacks,
                                    std::span<const uint8_t> payload, void* callbackContext,
                                    uint32_t callbackArgument, uint16_t queryTag);
// The unified event that answers a unified command (FW_EVENT_NONE_UNIFIED
// for none); commandBuffer is the framed command.
uint16_t ZqCmdGetRspEventIDForUniCmdID(AdapterContext* adapter, uint16_t commandId,
                                       std::span<const uint8_t> commandBuffer, uint16_t queryTag);

// Builders of the translations available now.
NTSTATUS nicUniCmdAccessReg(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdChipCfg(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdNicCapability(PortContext* port, UniCmdRequest* request);
// Start-up configuration (legacy 0x02) as unified 0x0B.
NTSTATUS nicUniCmdWsysFwBasicConfig(PortContext* port, UniCmdRequest* request);
// Host-interface control (legacy 0xF6) as unified 0x07.
NTSTATUS nicUniCmdHifCtrl(PortContext* port, UniCmdRequest* request);
// EEPROM image piece (legacy 0xED/0x21) as unified 0x2D.
NTSTATUS nicUniCmdEfuseBufferMode(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdEfuseAccess(PortContext* port, UniCmdRequest* request);

// ---------------------------------------------------------------- events

using UniEventHandler = void (*)(AdapterContext* adapter, std::span<const uint8_t> event);
struct UniEventMapRow {
    uint16_t EventId;
    const char* Name;
    UniEventHandler Handler;  // none: traced and dropped
};
std::span<const UniEventMapRow> nicUniEventMap();

// Handles one unified event (header and elements, length checked).
uint8_t RamModeUniEventHandler(AdapterContext* adapter, std::span<const uint8_t> event);
// Rebuilds the legacy event of the same news and runs its legacy handler.
void nicUniEventHelper(AdapterContext* adapter, std::span<const uint8_t> uniEvent,
                       uint8_t legacyId, uint8_t legacyExtId, std::span<const uint8_t> payload);
bool nicUniEventFactCal(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniCmdEventQueryMcrRead(AdapterContext* adapter, std::span<const uint8_t> event);
// Efuse control answer (event 0x48): the u16 at byte 16 selects; 2 carries
// an efuse block read, its 16 bytes from byte 60 on.
void nicUniEventEfuseCtrl(AdapterContext* adapter, std::span<const uint8_t> event);
// Hardware radio switch (event 0x5A): element tag 0 at byte 16, the
// switch state (0 off, 1 on) at byte 20.
void nicUniEventRadioStatus(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventSleepNotify(AdapterContext* adapter, std::span<const uint8_t> event);
void nicUniEventHifCtrl(AdapterContext* adapter, std::span<const uint8_t> event);

// Calls fn(tag, element) for every element that fits in the event; an
// element shorter than its head or longer than what remains ends the walk.
template <typename Fn>
uint32_t nicUniEventForEachTlv(std::span<const uint8_t> event, Fn&& fn) {
    ByteReader reader(event);
    uint32_t count = 0;
    size_t offset = sizeof(UniEventHeader);
    while (reader.Has(offset, sizeof(UniTlv))) {
        const uint16_t tag = reader.U16(offset);
        const uint16_t length = reader.U16(offset + offsetof(UniTlv, Length));
        if (length < sizeof(UniTlv) || !reader.Has(offset, length)) break;
        fn(tag, reader.Bytes(offset, length));
        offset += length;
        ++count;
    }
    return count;
}
