#include "os/platform/wmi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace os {
namespace {

struct Block {
    Guid Class{};
};

struct State {
    std::mutex Lock;
    std::optional<std::vector<uint8_t>> Smbios;
    bool ServiceAvailable = true;
    NTSTATUS NextOpenFailure = STATUS_SUCCESS;
    std::set<Block*> Open;
};

State& Global() {
    static State state;
    return state;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The service's symbol: any address stands for it.
int gOpenBlockRoutine = 0;

}  // namespace

void* MmGetSystemRoutineAddress(std::u16string_view name) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    if (name == u"IoWMIOpenBlock" && s.ServiceAvailable) return &gOpenBlockRoutine;
    return nullptr;
}

NTSTATUS IoWMIOpenBlock(const Guid& guid, uint32_t desiredAccess, void** dataBlockObject) {
    if (dataBlockObject == nullptr) return STATUS_INVALID_PARAMETER;
    *dataBlockObject = nullptr;
    State& s = Global();
    std::lock_guard lock(s.Lock);
    if (s.NextOpenFailure != STATUS_SUCCESS) {
        const NTSTATUS status = s.NextOpenFailure;
        s.NextOpenFailure = STATUS_SUCCESS;
        return status;
    }
    if ((desiredAccess & WMIGUID_QUERY) == 0) return STATUS_ACCESS_DENIED;
    if (!(guid == kSmbiosRawDataGuid) || !s.Smbios.has_value()) return STATUS_WMI_GUID_NOT_FOUND;
    auto* block = new Block{guid};
    s.Open.insert(block);
    *dataBlockObject = block;
    return STATUS_SUCCESS;
}

NTSTATUS IoWMIQueryAllData(void* dataBlockObject, uint32_t* size, void* buffer) {
    if (size == nullptr) return STATUS_INVALID_PARAMETER;
    State& s = Global();
    std::lock_guard lock(s.Lock);
    auto* block = static_cast<Block*>(dataBlockObject);
    if (s.Open.count(block) == 0) return STATUS_INVALID_PARAMETER;
    if (!s.Smbios.has_value()) return STATUS_WMI_GUID_NOT_FOUND;
    const std::vector<uint8_t>& data = *s.Smbios;
    const uint32_t needed = kWmiAllDataOffset + static_cast<uint32_t>(data.size());
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, kWmiAllDataOffset);
    PutU32(out + kWmiAllDataSizeAt, needed);
    PutU32(out + kWmiAllDataOffsetAt, kWmiAllDataOffset);
    PutU32(out + kWmiAllDataInstancesAt, 1);
    PutU32(out + kWmiAllDataLengthAt, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(out + kWmiAllDataOffset, data.data(), data.size());
    *size = needed;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(void* object) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    auto* block = static_cast<Block*>(object);
    if (s.Open.erase(block) != 0) delete block;
}

namespace wmi {

std::vector<uint8_t> SmbiosData(std::span<const uint8_t> table, uint8_t major, uint8_t minor,
                                uint8_t dmiRevision) {
    std::vector<uint8_t> out(8 + table.size(), 0);
    out[0] = 0;
    out[1] = major;
    out[2] = minor;
    out[3] = dmiRevision;
    PutU32(out.data() + 4, static_cast<uint32_t>(table.size()));
    if (!table.empty()) std::memcpy(out.data() + 8, table.data(), table.size());
    return out;
}

void SetRawSmbiosData(std::vector<uint8_t> data) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.Smbios = std::move(data);
}

void SetBlockOpenServiceAvailable(bool available) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.ServiceAvailable = available;
}

void FailNextOpen(NTSTATUS status) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.NextOpenFailure = status;
}

void Reset() {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.Smbios.reset();
    s.ServiceAvailable = true;
    s.NextOpenFailure = STATUS_SUCCESS;
}

uint32_t OpenObjects() {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    return static_cast<uint32_t>(s.Open.size());
}

}  // namespace wmi
}  // namespace os
