// The WDI TLV library: for each message, Parse turns the TLV stream that
// follows the message header into the message's parameter record, Generate
// turns a record back into TLVs, and Cleanup releases what Parse allocated.
//
// A message is described by a table of its TLVs in message order. A
// parameter record starts with a u32 of presence bits (one per optional TLV,
// in message order, bit 0 first) when the message has optional TLVs, then
// holds every TLV's fields; a TLV that carries an array becomes a
// {count, pointer} pair. Parse bounds-checks every length against the
// buffer and refuses (NDIS_STATUS_INVALID_DATA) a TLV that overruns, a value
// of the wrong size, a repeated TLV and a missing mandatory TLV; unknown TLV
// types are skipped. A refused parse leaves the record zeroed with nothing
// allocated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "os/status.h"
#include "os/wdi/tlv_ids.h"

namespace os::wdi {

struct TlvContext {
    void* AllocationContext = nullptr;
    uint32_t PeerVersion = 0;
};

// The allocator the library takes its objects from. The driver installs its
// own; without one, blocks come zeroed from pool under tag "SC++".
using TlvAllocFn = void* (*)(size_t size);
using TlvFreeFn = void (*)(void* block);
void TlvSetAllocator(TlvAllocFn alloc, TlvFreeFn free);
inline constexpr char kTlvPoolTag[5] = "SC++";

enum class TlvFieldKind : uint8_t {
    Value,  // the value has exactly Size bytes, copied to the record at Offset
    Array,  // the value holds whole elements of Size bytes; a TlvArray at Offset
};

struct TlvField {
    uint16_t Type;
    TlvFieldKind Kind;
    bool Optional;
    uint16_t Offset;
    uint16_t Size;
};

struct TlvArray {
    uint32_t Count;
    void* Elements;
};

struct TlvMessage {
    const char* Name;
    uint16_t RecordSize;
    std::span<const TlvField> Fields;
    bool HasPresence() const {
        for (const auto& f : Fields) {
            if (f.Optional) return true;
        }
        return false;
    }
};

NTSTATUS TlvParse(const TlvMessage& message, std::span<const uint8_t> tlvs,
                  const TlvContext* context, void* record, size_t recordSize);
// The TLV stream of a record, allocated from the library's allocator and
// released with TlvFreeGenerated. An empty stream gives null and length 0.
NTSTATUS TlvGenerate(const TlvMessage& message, const void* record, const TlvContext* context,
                     uint8_t** out, uint32_t* outLength);
void TlvFreeGenerated(uint8_t* buffer);
void TlvCleanup(const TlvMessage& message, void* record);

// Per-message entry points in the shape the driver's dispatch tables hold.
using TlvParseFn = NTSTATUS (*)(uint32_t length, const uint8_t* bytes, const TlvContext* context,
                                void* record);
using TlvCleanupFn = void (*)(void* record);

template <const TlvMessage& M>
NTSTATUS TlvParseMessage(uint32_t length, const uint8_t* bytes, const TlvContext* context,
                         void* record) {
    if (bytes == nullptr && length != 0) return MakeStatus(0xC0010015);
    return TlvParse(M, std::span<const uint8_t>(bytes, bytes == nullptr ? 0 : length), context,
                    record, M.RecordSize);
}
template <const TlvMessage& M>
void TlvCleanupMessage(void* record) {
    TlvCleanup(M, record);
}

// ---------------------------------------------------------------- messages

// OID_WDI_ABORT_TASK.
struct WdiCancelParameters {
    uint32_t TaskOid;
    uint32_t TransactionId;
    uint16_t PortId;
    uint8_t Reserved[2];
};
static_assert(sizeof(WdiCancelParameters) == 12);
inline constexpr TlvField kCancelFields[] = {
    {WDI_TLV_CANCEL_PARAMETERS, TlvFieldKind::Value, false, 0, 10},
};
inline constexpr TlvMessage kWdiMsgAbortTask{"ABORT_TASK", sizeof(WdiCancelParameters),
                                             kCancelFields};

// OID_WDI_TASK_DELETE_PORT.
struct WdiDeletePortParameters {
    uint16_t PortId;
};
static_assert(sizeof(WdiDeletePortParameters) == 2);
inline constexpr TlvField kDeletePortFields[] = {
    {WDI_TLV_DELETE_PORT_PARAMETERS, TlvFieldKind::Value, false, 0, 2},
};
inline constexpr TlvMessage kWdiMsgTaskDeletePort{"TASK_DELETE_PORT",
                                                  sizeof(WdiDeletePortParameters),
                                                  kDeletePortFields};

// OID_WDI_TASK_CHANGE_OPERATION_MODE.
struct WdiChangeOperationModeParameters {
    uint32_t OperationMode;
};
static_assert(sizeof(WdiChangeOperationModeParameters) == 4);
inline constexpr TlvField kOperationModeFields[] = {
    {WDI_TLV_OPERATION_MODE, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgTaskChangeOperationMode{
    "TASK_CHANGE_OPERATION_MODE", sizeof(WdiChangeOperationModeParameters), kOperationModeFields};

// OID_WDI_TASK_SET_RADIO_STATE.
struct WdiSetRadioStateParameters {
    uint8_t SoftwareRadioState;
};
static_assert(sizeof(WdiSetRadioStateParameters) == 1);
inline constexpr TlvField kRadioStateFields[] = {
    {WDI_TLV_RADIO_STATE_PARAMETERS, TlvFieldKind::Value, false, 0, 1},
};
inline constexpr TlvMessage kWdiMsgTaskSetRadioState{
    "TASK_SET_RADIO_STATE", sizeof(WdiSetRadioStateParameters), kRadioStateFields};

// OID_WDI_TASK_DISCONNECT.
struct WdiDisconnectParameters {
    uint8_t PeerMacAddress[6];
    uint16_t ReasonCode;
};
static_assert(sizeof(WdiDisconnectParameters) == 8);
inline constexpr TlvField kDisconnectFields[] = {
    {WDI_TLV_DISCONNECT_PARAMETERS, TlvFieldKind::Value, false, 0, 8},
};
inline constexpr TlvMessage kWdiMsgTaskDisconnect{"TASK_DISCONNECT",
                                                  sizeof(WdiDisconnectParameters),
                                                  kDisconnectFields};

// OID_WDI_TASK_DOT11_RESET.
inline constexpr uint32_t WDI_DOT11_RESET_MAC_PRESENT = 0x1;
struct WdiDot11ResetParameters {
    uint32_t Presence;
    uint8_t ResetType;
    uint8_t ConfiguredMacAddress[6];
    uint8_t Reserved;
};
static_assert(sizeof(WdiDot11ResetParameters) == 12);
static_assert(offsetof(WdiDot11ResetParameters, ConfiguredMacAddress) == 5);
inline constexpr TlvField kDot11ResetFields[] = {
    {WDI_TLV_DOT11_RESET_PARAMETERS, TlvFieldKind::Value, false, 4, 1},
    {WDI_TLV_CONFIGURED_MAC_ADDRESS, TlvFieldKind::Value, true, 5, 6},
};
inline constexpr TlvMessage kWdiMsgTaskDot11Reset{"TASK_DOT11_RESET",
                                                  sizeof(WdiDot11ResetParameters),
                                                  kDot11ResetFields};

// Every message the library knows.
std::span<const TlvMessage* const> TlvAllMessages();

}  // namespace os::wdi
