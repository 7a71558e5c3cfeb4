/*
 * Converts between TLV byte streams and C records, driven by message tables that give each field's
 * type, kind, offset and size. Parsing checks the framing in a first pass, then fills the record
 * and allocates blocks for its arrays and lists; generating measures the record first, then writes
 * into one buffer of exactly that size. Both recurse into nested tables under the same depth
 * limit. Blocks come from a replaceable pair of allocation functions shared by the whole process:
 * parsed records go back through TlvCleanup and generated buffers through TlvFreeGenerated.
 */
#include "os/wdi/tlv.h"

#include <atomic>
#include <cstring>

#include "os/kernel/pool.h"
#include "os/bytes.h"
#include "os/wdi/message.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_link.h"
#include "os/wdi/tlv_nlo.h"
#include "os/wdi/tlv_p2p.h"
#include "os/wdi/tlv_power.h"

namespace os::wdi {
namespace {

constexpr NTSTATUS kInvalidData = MakeStatus(0xC0010015);
// The largest value a TLV can carry, since its length field is a u16.
constexpr uint32_t kMaxTlvValue = 0xFFFF;

void* DefaultAlloc(size_t size) {
    // Zeroing is a convenience of this default only. A replacement allocator need not do it: the
    // parser clears list blocks itself, and array blocks and generated buffers are filled
    // completely.
    void* block = PoolAllocate(size, PoolTag(kTlvPoolTag));
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}
void DefaultFree(void* block) { PoolFree(block, PoolTag(kTlvPoolTag)); }

std::atomic<TlvAllocFn> gAlloc{DefaultAlloc};
std::atomic<TlvFreeFn> gFree{DefaultFree};

void* Alloc(size_t size) { return gAlloc.load()(size); }
void Free(void* block) {
    if (block != nullptr) gFree.load()(block);
}

// Records are handled as raw bytes plus table offsets, so arrays are copied in and out with memcpy
// instead of being reached through a cast pointer. The caller therefore holds a copy and must use
// WriteArray to store a change.
TlvArray ReadArray(const void* record, uint16_t offset) {
    TlvArray a{};
    std::memcpy(&a, static_cast<const uint8_t*>(record) + offset, sizeof(a));
    return a;
}
void WriteArray(void* record, uint16_t offset, const TlvArray& a) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &a, sizeof(a));
}
// A record with optional fields keeps its presence word in its first four bytes.
uint32_t ReadPresence(const void* record) {
    uint32_t p = 0;
    std::memcpy(&p, record, sizeof(p));
    return p;
}

// Presence bit of the field at index i: one per optional field, in order.
uint32_t PresenceBit(const TlvMessage& m, size_t index) {
    uint32_t bit = 1;
    for (size_t i = 0; i < index; ++i) {
        // Required fields take no bit: for the fields required, optional, optional, index 1 has
        // bit 1 and index 2 has bit 2. Adding an optional field in the middle of a table therefore
        // shifts the bits of those after it.
        if (m.Fields[i].Optional) bit <<= 1;
    }
    return bit;
}

// Nested messages come from the library's own tables, never from the input,
// so the depth is that of the deepest table; the bound only guards against
// a table that names itself.
constexpr int kMaxDepth = 8;

void CleanupAt(const TlvMessage& message, uint8_t* record, int depth);

void CleanupList(const TlvField& f, uint8_t* record, int depth) {
    TlvArray a = ReadArray(record, f.Offset);
    // The elements own blocks of their own, so they are cleaned before the list block that
    // contains them is freed.
    if (a.Elements != nullptr && f.Nested != nullptr) {
        for (uint32_t i = 0; i < a.Count; ++i) {
            CleanupAt(*f.Nested, static_cast<uint8_t*>(a.Elements) + size_t{i} * f.Size, depth + 1);
        }
    }
    Free(a.Elements);
    // Resetting the array to null and 0 makes a second cleanup of the same record harmless.
    WriteArray(record, f.Offset, TlvArray{});
}

void CleanupAt(const TlvMessage& message, uint8_t* record, int depth) {
    if (depth > kMaxDepth) return;
    for (const auto& f : message.Fields) {
        switch (f.Kind) {
        case TlvFieldKind::Value:
            break;
        case TlvFieldKind::Array:
            Free(ReadArray(record, f.Offset).Elements);
            WriteArray(record, f.Offset, TlvArray{});
            break;
        case TlvFieldKind::Container:
            // A container lies inside the parent record, so its contents are cleaned but there is
            // no block to free.
            if (f.Nested != nullptr) CleanupAt(*f.Nested, record + f.Offset, depth + 1);
            break;
        case TlvFieldKind::ContainerList:
            CleanupList(f, record, depth);
            break;
        }
    }
}

// Size is the space reserved for a nested record and the stride between list elements, while the
// nested parse clears and fills RecordSize bytes. If the two differed, elements would overlap or
// be written past their space.
bool FieldShapeValid(const TlvField& f) {
    if (f.Kind == TlvFieldKind::Container || f.Kind == TlvFieldKind::ContainerList) {
        return f.Nested != nullptr && f.Size == f.Nested->RecordSize && f.Size != 0;
    }
    return true;
}

NTSTATUS ParseAt(const TlvMessage& message, std::span<const uint8_t> tlvs, uint8_t* out,
                 int depth) {
    // The limit of 32 fields comes from the one-bit-per-field seen mask and the fixed arrays
    // listCount and filled.
    if (depth > kMaxDepth || message.Fields.size() > 32) return STATUS_INVALID_PARAMETER;
    // Everything starts as null and 0, so a cleanup after a partial parse frees only what was
    // really allocated.
    std::memset(out, 0, message.RecordSize);

    // First pass: the framing, and how many times each container list occurs,
    // so that each list is allocated once at its full length.
    uint32_t listCount[32] = {};
    {
        ByteReader r(tlvs);
        while (r.Remaining() != 0) {
            WdiTlvHeader h;
            std::span<const uint8_t> value;
            if (!ReadTlvHeader(r, &h) || !r.Span(h.Length, &value)) return kInvalidData;
            for (size_t i = 0; i < message.Fields.size(); ++i) {
                if (message.Fields[i].Type == h.Type &&
                    message.Fields[i].Kind == TlvFieldKind::ContainerList) {
                    listCount[i]++;
                }
            }
        }
    }

    // seen has one bit per table index and finds duplicates and missing fields; presence has one
    // bit per optional field and ends up in the record. The two numberings differ as soon as a
    // required field comes first.
    uint32_t seen = 0;
    uint32_t presence = 0;
    uint32_t filled[32] = {};
    NTSTATUS status = STATUS_SUCCESS;
    ByteReader r(tlvs);
    while (status == STATUS_SUCCESS && r.Remaining() != 0) {
        WdiTlvHeader h;
        std::span<const uint8_t> value;
        // The results can be ignored because the first pass has already read the same headers and
        // values in full.
        ReadTlvHeader(r, &h);
        r.Span(h.Length, &value);
        size_t index = 0;
        while (index < message.Fields.size() && message.Fields[index].Type != h.Type) ++index;
        // Unknown types are skipped, not refused, so a sender may add fields that this table does
        // not know.
        if (index == message.Fields.size()) continue;  // not part of this message
        const TlvField& f = message.Fields[index];
        if (!FieldShapeValid(f)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const bool repeatable = f.Kind == TlvFieldKind::ContainerList;
        // Only container lists may repeat; a second TLV of another kind would overwrite the first
        // and lose its block.
        if (!repeatable && (seen & (1u << index)) != 0) {
            status = kInvalidData;
            break;
        }
        seen |= 1u << index;
        if (f.Optional) presence |= PresenceBit(message, index);
        switch (f.Kind) {
        case TlvFieldKind::Value:
            // The breaks inside this switch leave only the switch; the loop then ends because
            // status is no longer a success.
            if (value.size() != f.Size) {
                status = kInvalidData;
                break;
            }
            std::memcpy(out + f.Offset, value.data(), value.size());
            break;
        case TlvFieldKind::Array: {
            // The value must hold whole elements: with 4-byte elements, 12 bytes give a Count of 3
            // and 10 bytes are refused. An empty value is accepted as Count 0 with a null pointer;
            // for an optional field the presence bit still tells it from an absent one.
            if (f.Size == 0 || value.size() % f.Size != 0) {
                status = kInvalidData;
                break;
            }
            TlvArray a{static_cast<uint32_t>(value.size() / f.Size), nullptr};
            if (a.Count != 0) {
                a.Elements = Alloc(value.size());
                if (a.Elements == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                std::memcpy(a.Elements, value.data(), value.size());
            }
            WriteArray(out, f.Offset, a);
            break;
        }
        case TlvFieldKind::Container:
            // The nested record is filled in place. If that fails it has released its own blocks,
            // so the cleanup of the parent finds nothing there to free twice.
            status = ParseAt(*f.Nested, value, out + f.Offset, depth + 1);
            break;
        case TlvFieldKind::ContainerList: {
            TlvArray a = ReadArray(out, f.Offset);
            // The first occurrence allocates room for all of them. With three occurrences in the
            // stream, listCount is 3, filled steps through 0, 1 and 2 as the element index, and
            // Count grows to 3.
            if (a.Elements == nullptr) {
                a.Count = 0;
                a.Elements = Alloc(size_t{listCount[index]} * f.Size);
                if (a.Elements == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                // A nested parse refused for its depth or field count returns before clearing its
                // element, and cleanup would then read whatever a custom allocator left there.
                std::memset(a.Elements, 0, size_t{listCount[index]} * f.Size);
            }
            uint8_t* element = static_cast<uint8_t*>(a.Elements) + size_t{filled[index]} * f.Size;
            status = ParseAt(*f.Nested, value, element, depth + 1);
            // Counted even when it failed, so that Cleanup reaches it.
            filled[index]++;
            a.Count = filled[index];
            // Stored even after a failure, since cleanup can free the list block only if the
            // record points to it.
            WriteArray(out, f.Offset, a);
            break;
        }
        }
    }
    for (size_t i = 0; status == STATUS_SUCCESS && i < message.Fields.size(); ++i) {
        // A required container list must occur at least once, as it is marked seen only by an
        // occurrence.
        if (!message.Fields[i].Optional && (seen & (1u << i)) == 0) status = kInvalidData;
    }
    if (status != STATUS_SUCCESS) {
        // The blocks are freed before the pointers to them are zeroed. A failed parse thus leaves
        // an all-zero record that owns nothing.
        CleanupAt(message, out, depth);
        std::memset(out, 0, message.RecordSize);
        return status;
    }
    // Written last, over the first four bytes, and only for messages whose table has a presence
    // word.
    if (message.HasPresence()) std::memcpy(out, &presence, sizeof(presence));
    return STATUS_SUCCESS;
}

// Required fields are written whatever the presence word says; an optional one is left out when
// its bit is clear, even if its data is filled in.
bool Included(const TlvMessage& m, const uint8_t* record, size_t i) {
    if (!m.Fields[i].Optional) return true;
    return (ReadPresence(record) & PresenceBit(m, i)) != 0;
}

// Length of the TLV stream a record generates; false when a length does
// not fit its TLV or a list has a count without elements.
bool Measure(const TlvMessage& m, const uint8_t* record, int depth, uint64_t* total) {
    if (depth > kMaxDepth) return false;
    *total = 0;
    for (size_t i = 0; i < m.Fields.size(); ++i) {
        // Write skips fields by the same test, which keeps the measured and written lengths equal.
        if (!Included(m, record, i)) continue;
        const TlvField& f = m.Fields[i];
        if (!FieldShapeValid(f)) return false;
        switch (f.Kind) {
        case TlvFieldKind::Value:
            *total += kWdiTlvHeaderSize + f.Size;
            break;
        case TlvFieldKind::Array: {
            TlvArray a = ReadArray(record, f.Offset);
            // Widened to 64 bits before multiplying, so a large Count cannot wrap round and slip
            // under the limit.
            uint64_t length = static_cast<uint64_t>(a.Count) * f.Size;
            if (length > kMaxTlvValue || (a.Count != 0 && a.Elements == nullptr)) return false;
            *total += kWdiTlvHeaderSize + length;
            break;
        }
        case TlvFieldKind::Container: {
            uint64_t length = 0;
            // The nested length excludes its own header: a container with one 4-byte value
            // measures 8 inside and adds 12 to the parent.
            if (!Measure(*f.Nested, record + f.Offset, depth + 1, &length) ||
                length > kMaxTlvValue) {
                return false;
            }
            *total += kWdiTlvHeaderSize + length;
            break;
        }
        case TlvFieldKind::ContainerList: {
            TlvArray a = ReadArray(record, f.Offset);
            if (a.Count != 0 && a.Elements == nullptr) return false;
            // Each element gets a TLV of its own, so the 65535-byte limit applies per element, not
            // to the list. An empty list produces no bytes at all.
            for (uint32_t e = 0; e < a.Count; ++e) {
                uint64_t length = 0;
                const uint8_t* element = static_cast<const uint8_t*>(a.Elements) + size_t{e} * f.Size;
                if (!Measure(*f.Nested, element, depth + 1, &length) || length > kMaxTlvValue) {
                    return false;
                }
                *total += kWdiTlvHeaderSize + length;
            }
            break;
        }
        }
        // The total is handed out as a uint32_t. Checking after each field also keeps the 64-bit
        // sum far from overflowing.
        if (*total > UINT32_MAX) return false;
    }
    return true;
}

// Precondition: Measure has succeeded on this same, unchanged record and w has room for the total.
// That is why shapes, null pointers and writer results are not checked again, and why the casts to
// uint16_t lose nothing.
void Write(const TlvMessage& m, const uint8_t* record, int depth, ByteWriter& w) {
    for (size_t i = 0; i < m.Fields.size(); ++i) {
        if (!Included(m, record, i)) continue;
        const TlvField& f = m.Fields[i];
        switch (f.Kind) {
        case TlvFieldKind::Value:
            WriteTlvHeader(w, {f.Type, f.Size});
            w.Bytes(std::span<const uint8_t>(record + f.Offset, f.Size));
            break;
        case TlvFieldKind::Array: {
            TlvArray a = ReadArray(record, f.Offset);
            const size_t length = size_t{a.Count} * f.Size;
            WriteTlvHeader(w, {f.Type, static_cast<uint16_t>(length)});
            if (length != 0) {
                w.Bytes(std::span<const uint8_t>(static_cast<const uint8_t*>(a.Elements), length));
            }
            break;
        }
        case TlvFieldKind::Container: {
            uint64_t length = 0;
            // The header precedes the contents, so a nested length must be known before they are
            // written. Each level is therefore measured again, a cost bounded by the small nesting
            // depth.
            Measure(*f.Nested, record + f.Offset, depth + 1, &length);
            WriteTlvHeader(w, {f.Type, static_cast<uint16_t>(length)});
            Write(*f.Nested, record + f.Offset, depth + 1, w);
            break;
        }
        case TlvFieldKind::ContainerList: {
            TlvArray a = ReadArray(record, f.Offset);
            for (uint32_t e = 0; e < a.Count; ++e) {
                const uint8_t* element = static_cast<const uint8_t*>(a.Elements) + size_t{e} * f.Size;
                uint64_t length = 0;
                Measure(*f.Nested, element, depth + 1, &length);
                WriteTlvHeader(w, {f.Type, static_cast<uint16_t>(length)});
                Write(*f.Nested, element, depth + 1, w);
            }
            break;
        }
        }
    }
}

}  // namespace

// A null argument restores the default for that function alone. A block is freed by whichever
// function is set at that moment, so switch only as a matching pair and while no parsed record or
// generated buffer is outstanding.
void TlvSetAllocator(TlvAllocFn alloc, TlvFreeFn free) {
    gAlloc.store(alloc != nullptr ? alloc : DefaultAlloc);
    gFree.store(free != nullptr ? free : DefaultFree);
}

// Frees what the record points to, not the record itself, which belongs to the caller. The
// presence word and plain values are left as they were.
void TlvCleanup(const TlvMessage& message, void* record) {
    if (record == nullptr) return;
    CleanupAt(message, static_cast<uint8_t*>(record), 0);
}

NTSTATUS TlvParse(const TlvMessage& message, std::span<const uint8_t> tlvs, const TlvContext*,
                  void* record, size_t recordSize) {
    // A larger record is fine, since only RecordSize bytes are written. On this return the record
    // is untouched, unlike after a failed parse.
    if (record == nullptr || recordSize < message.RecordSize || message.Fields.size() > 32) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParseAt(message, tlvs, static_cast<uint8_t*>(record), 0);
}

NTSTATUS TlvGenerate(const TlvMessage& message, const void* record, const TlvContext*,
                     uint8_t** out, uint32_t* outLength) {
    if (record == nullptr || out == nullptr || outLength == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    *outLength = 0;
    const auto* in = static_cast<const uint8_t*>(record);
    uint64_t total = 0;
    if (!Measure(message, in, 0, &total)) return kInvalidData;
    // A record with nothing to send succeeds with a null buffer and length 0, so callers must not
    // take null for a failure. TlvFreeGenerated accepts that null.
    if (total == 0) return STATUS_SUCCESS;
    auto* buffer = static_cast<uint8_t*>(Alloc(total));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter w(std::span<uint8_t>(buffer, total));
    Write(message, in, 0, w);
    *out = buffer;
    *outLength = static_cast<uint32_t>(total);
    return STATUS_SUCCESS;
}

void TlvFreeGenerated(uint8_t* buffer) { Free(buffer); }

std::span<const TlvMessage* const> TlvAllMessages() {
    // Static storage keeps the returned span valid after the call. The list is kept by hand, so a
    // new message table shows up here only once it is added.
    static constexpr const TlvMessage* kAll[] = {
        &kWdiMsgAbortTask,         &kWdiMsgTaskDeletePort,   &kWdiMsgTaskChangeOperationMode,
        &kWdiMsgTaskSetRadioState, &kWdiMsgTaskDisconnect,   &kWdiMsgTaskDot11Reset,
        &kWdiMsgTaskCreatePort,    &kWdiMsgCreatePortComplete, &kWdiMsgRadioStatus,
        &kWdiMsgDisassociation,    &kWdiMsgGetAdapterCapabilities, &kWdiMsgActionFrameReceived,
        &kWdiMsgSetPowerStateResponse, &kWdiMsgTaskScan, &kWdiMsgBandChannel,
        &kWdiMsgStatistics,
        &kWdiMsgTaskConnect,       &kWdiMsgConnectBssEntry,  &kWdiMsgHessidInfo,
        &kWdiMsgFtInitial,         &kWdiMsgFtReassoc,
        &kWdiMsgSetSaeParameters, &kWdiMsgSaeIndication, &kWdiMsgAssociationResult, &kWdiMsgSetAssociationParameters,
        &kWdiMsgSetFastBssTransition, &kWdiMsgSetNeighborReport, &kWdiMsgSetPrivacyExemption,
        &kWdiMsgSetConnectionQuality, &kWdiMsgSetAdapterConfiguration,
        &kWdiMsgSetReceivePacketFilter,
        &kWdiMsgSetAddCipherKeys,  &kWdiMsgSetDeleteCipherKeys, &kWdiMsgSetDefaultKeyId,
        &kWdiMsgLinkStateChange,   &kWdiMsgRoamingNeeded,     &kWdiMsgSetP2pListenState,
        &kWdiMsgTaskStartAp,       &kWdiMsgApBandChannel,
        &kWdiMsgTaskP2pDiscover,   &kWdiMsgP2pDiscoveryChannels,
        &kWdiMsgSetPowerState,     &kWdiMsgSetAddWolPattern,  &kWdiMsgSetRemoveWolPattern,
        &kWdiMsgSetAddPmOffload,   &kWdiMsgSetRemovePmOffload, &kWdiMsgWakeReason,
        &kWdiMsgSetNetworkListOffload, &kWdiMsgNloList, &kWdiMsgNloNetwork,
        &kWdiMsgNloDiscovery,
    };
    return kAll;
}

}  // namespace os::wdi
