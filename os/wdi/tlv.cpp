#include "os/wdi/tlv.h"

#include <atomic>
#include <cstring>

#include "os/kernel/pool.h"
#include "os/bytes.h"
#include "os/wdi/message.h"

namespace os::wdi {
namespace {

constexpr NTSTATUS kInvalidData = MakeStatus(0xC0010015);
constexpr uint32_t kMaxTlvValue = 0xFFFF;

void* DefaultAlloc(size_t size) {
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

TlvArray ReadArray(const void* record, uint16_t offset) {
    TlvArray a{};
    std::memcpy(&a, static_cast<const uint8_t*>(record) + offset, sizeof(a));
    return a;
}
void WriteArray(void* record, uint16_t offset, const TlvArray& a) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &a, sizeof(a));
}
uint32_t ReadPresence(const void* record) {
    uint32_t p = 0;
    std::memcpy(&p, record, sizeof(p));
    return p;
}

// Presence bit of the field at index i: one per optional field, in order.
uint32_t PresenceBit(const TlvMessage& m, size_t index) {
    uint32_t bit = 1;
    for (size_t i = 0; i < index; ++i) {
        if (m.Fields[i].Optional) bit <<= 1;
    }
    return bit;
}

}  // namespace

void TlvSetAllocator(TlvAllocFn alloc, TlvFreeFn free) {
    gAlloc.store(alloc != nullptr ? alloc : DefaultAlloc);
    gFree.store(free != nullptr ? free : DefaultFree);
}

void TlvCleanup(const TlvMessage& message, void* record) {
    if (record == nullptr) return;
    for (const auto& f : message.Fields) {
        if (f.Kind != TlvFieldKind::Array) continue;
        Free(ReadArray(record, f.Offset).Elements);
        WriteArray(record, f.Offset, TlvArray{});
    }
}

NTSTATUS TlvParse(const TlvMessage& message, std::span<const uint8_t> tlvs, const TlvContext*,
                  void* record, size_t recordSize) {
    if (record == nullptr || recordSize < message.RecordSize || message.Fields.size() > 32) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(record, 0, message.RecordSize);
    auto* out = static_cast<uint8_t*>(record);
    uint32_t seen = 0;
    uint32_t presence = 0;
    NTSTATUS status = STATUS_SUCCESS;

    ByteReader r(tlvs);
    while (status == STATUS_SUCCESS && r.Remaining() != 0) {
        WdiTlvHeader h;
        std::span<const uint8_t> value;
        if (!ReadTlvHeader(r, &h) || !r.Span(h.Length, &value)) {
            status = kInvalidData;
            break;
        }
        size_t index = 0;
        while (index < message.Fields.size() && message.Fields[index].Type != h.Type) ++index;
        if (index == message.Fields.size()) continue;  // not part of this message
        const TlvField& f = message.Fields[index];
        if ((seen & (1u << index)) != 0) {
            status = kInvalidData;
            break;
        }
        seen |= 1u << index;
        if (f.Optional) presence |= PresenceBit(message, index);
        if (f.Kind == TlvFieldKind::Value) {
            if (value.size() != f.Size) {
                status = kInvalidData;
                break;
            }
            std::memcpy(out + f.Offset, value.data(), value.size());
            continue;
        }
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
        WriteArray(record, f.Offset, a);
    }
    for (size_t i = 0; status == STATUS_SUCCESS && i < message.Fields.size(); ++i) {
        if (!message.Fields[i].Optional && (seen & (1u << i)) == 0) status = kInvalidData;
    }
    if (status != STATUS_SUCCESS) {
        TlvCleanup(message, record);
        std::memset(record, 0, message.RecordSize);
        return status;
    }
    if (message.HasPresence()) std::memcpy(out, &presence, sizeof(presence));
    return STATUS_SUCCESS;
}

NTSTATUS TlvGenerate(const TlvMessage& message, const void* record, const TlvContext*,
                     uint8_t** out, uint32_t* outLength) {
    if (record == nullptr || out == nullptr || outLength == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    *outLength = 0;
    const uint32_t presence = message.HasPresence() ? ReadPresence(record) : 0;
    auto included = [&](size_t i) {
        return !message.Fields[i].Optional || (presence & PresenceBit(message, i)) != 0;
    };
    auto valueLength = [&](const TlvField& f, uint64_t* length) {
        if (f.Kind == TlvFieldKind::Value) {
            *length = f.Size;
            return true;
        }
        TlvArray a = ReadArray(record, f.Offset);
        *length = static_cast<uint64_t>(a.Count) * f.Size;
        return *length <= kMaxTlvValue && (a.Count == 0 || a.Elements != nullptr);
    };

    uint64_t total = 0;
    for (size_t i = 0; i < message.Fields.size(); ++i) {
        if (!included(i)) continue;
        uint64_t length = 0;
        if (!valueLength(message.Fields[i], &length)) return kInvalidData;
        total += kWdiTlvHeaderSize + length;
    }
    if (total == 0) return STATUS_SUCCESS;
    auto* buffer = static_cast<uint8_t*>(Alloc(total));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    ByteWriter w(std::span<uint8_t>(buffer, total));
    const auto* in = static_cast<const uint8_t*>(record);
    for (size_t i = 0; i < message.Fields.size(); ++i) {
        if (!included(i)) continue;
        const TlvField& f = message.Fields[i];
        uint64_t length = 0;
        valueLength(f, &length);
        WriteTlvHeader(w, {f.Type, static_cast<uint16_t>(length)});
        const uint8_t* value = in + f.Offset;
        if (f.Kind == TlvFieldKind::Array) value = static_cast<const uint8_t*>(ReadArray(record, f.Offset).Elements);
        w.Bytes(std::span<const uint8_t>(value, length));
    }
    *out = buffer;
    *outLength = static_cast<uint32_t>(total);
    return STATUS_SUCCESS;
}

void TlvFreeGenerated(uint8_t* buffer) { Free(buffer); }

std::span<const TlvMessage* const> TlvAllMessages() {
    static constexpr const TlvMessage* kAll[] = {
        &kWdiMsgAbortTask,         &kWdiMsgTaskDeletePort,   &kWdiMsgTaskChangeOperationMode,
        &kWdiMsgTaskSetRadioState, &kWdiMsgTaskDisconnect,   &kWdiMsgTaskDot11Reset,
    };
    return kAll;
}

}  // namespace os::wdi
