/*
 * Plays the WMI service in memory: installed answers live in one shared state, and the
 * kernel-style calls read them through block objects handed out by an open. One mutex guards that
 * state, and each block pointer is looked up in the set of open blocks before it is read. Method
 * calls can be held on their caller's thread, and events run on threads of their own without the
 * mutex, so a callback may call back into these functions. Those threads are kept until
 * WaitNotifications or Reset joins them.
 */
#include "os/platform/wmi.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <thread>

namespace os {
namespace {

// One opened block. The pointer is the caller's handle, and the Open set decides whether it is
// still valid.
struct Block {
    Guid Class{};
    WmiNotificationCallback Callback = nullptr;
    void* Context = nullptr;
};

struct MethodAnswer {
    NTSTATUS Status = STATUS_SUCCESS;
    uint32_t Value = 0;
};

// Lock guards every other member. Deliveries must be joined before the state is destroyed at exit,
// because destroying a joinable std::thread terminates the program.
struct State {
    std::mutex Lock;
    std::optional<std::vector<uint8_t>> Smbios;
    bool ServiceAvailable = true;
    NTSTATUS NextOpenFailure = STATUS_SUCCESS;
    std::set<Block*> Open;
    std::optional<std::vector<uint8_t>> SensorRecord;
    std::u16string SensorName;
    std::map<uint32_t, MethodAnswer> Methods;
    std::map<uint32_t, uint32_t> MethodCalls;
    std::vector<std::thread> Deliveries;
    std::set<uint32_t> Held;
    uint32_t Waiters = 0;
    std::condition_variable HoldChanged;
};

State& Global() {
    static State state;
    return state;
}

// Writes the lowest byte first whatever the host's byte order, and needs no alignment: 0x40
// becomes 40 00 00 00.
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The service's symbol: any address stands for it.
int gOpenBlockRoutine = 0;

}  // namespace

void* MmGetSystemRoutineAddress(std::u16string_view name) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    // The result is only good for a null test: it is the address of an int, not of a callable
    // function.
    if (name == u"IoWMIOpenBlock" && s.ServiceAvailable) return &gOpenBlockRoutine;
    return nullptr;
}

NTSTATUS IoWMIOpenBlock(const Guid& guid, uint32_t desiredAccess, void** dataBlockObject) {
    if (dataBlockObject == nullptr) return STATUS_INVALID_PARAMETER;
    *dataBlockObject = nullptr;
    State& s = Global();
    std::lock_guard lock(s.Lock);
    // The injected failure is used up by the first open that passes the null check, even if its
    // class is absent.
    if (s.NextOpenFailure != STATUS_SUCCESS) {
        const NTSTATUS status = s.NextOpenFailure;
        s.NextOpenFailure = STATUS_SUCCESS;
        return status;
    }
    const bool smbios = guid == kSmbiosRawDataGuid && s.Smbios.has_value();
    const bool sensor = guid == kSarSensorGuid && s.SensorRecord.has_value();
    // The notification class has no switch of its own; it is present exactly while a sensor record
    // is installed.
    const bool notify = guid == kSarSensorNotifyGuid && s.SensorRecord.has_value();
    if (!smbios && !sensor && !notify) return STATUS_WMI_GUID_NOT_FOUND;
    // Each class asks for one access bit, and extra bits do no harm: 0x11 opens the sensor block,
    // while 0x01 alone is denied.
    const uint32_t need = smbios ? WMIGUID_QUERY : sensor ? WMIGUID_EXECUTE : WMIGUID_NOTIFICATION;
    if ((desiredAccess & need) == 0) return STATUS_ACCESS_DENIED;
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
    // Membership is tested before the block is dereferenced, so null or an unknown pointer is
    // rejected without being read.
    if (s.Open.count(block) == 0) return STATUS_INVALID_PARAMETER;
    // The sensor's record is stored complete, header included, and is copied as it stands; the
    // SMBIOS path below builds its header around the data.
    if (block->Class == kSarSensorGuid) {
        const std::vector<uint8_t>& record = *s.SensorRecord;
        const uint32_t needed = static_cast<uint32_t>(record.size());
        if (buffer == nullptr || *size < needed) {
            *size = needed;
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (!record.empty()) std::memcpy(buffer, record.data(), record.size());
        *size = needed;
        return STATUS_SUCCESS;
    }
    if (!s.Smbios.has_value()) return STATUS_WMI_GUID_NOT_FOUND;
    const std::vector<uint8_t>& data = *s.Smbios;
    // The header area counts towards the size: 100 bytes of data need 64 + 100 = 164.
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

NTSTATUS IoWMIExecuteMethod(void* dataBlockObject, std::u16string_view instanceName,
                            uint32_t methodId, uint32_t inSize, uint32_t* outSize, void* buffer) {
    if (outSize == nullptr || (buffer == nullptr && (inSize != 0 || *outSize != 0))) {
        return STATUS_INVALID_PARAMETER;
    }
    State& s = Global();
    // A unique_lock is needed because the wait below releases the mutex, which lets another thread
    // lift the hold or use the other calls meanwhile.
    std::unique_lock lock(s.Lock);
    if (s.Held.count(methodId) != 0) {
        ++s.Waiters;
        s.HoldChanged.wait(lock, [&] { return s.Held.count(methodId) == 0; });
        --s.Waiters;
    }
    auto* block = static_cast<Block*>(dataBlockObject);
    // Checked after the wait, not before, since the block may have been released while the call
    // was held.
    if (s.Open.count(block) == 0 || !(block->Class == kSarSensorGuid)) return STATUS_INVALID_PARAMETER;
    if (instanceName != s.SensorName) return STATUS_WMI_GUID_NOT_FOUND;
    // Counted once block and instance name match, so calls that then fail as unsupported, with an
    // installed status or for a short buffer count too.
    ++s.MethodCalls[methodId];
    auto it = s.Methods.find(methodId);
    if (it == s.Methods.end()) return STATUS_NOT_SUPPORTED;
    if (it->second.Status != STATUS_SUCCESS) return it->second.Status;
    if (*outSize < 4) {
        *outSize = 4;
        return STATUS_BUFFER_TOO_SMALL;
    }
    PutU32(static_cast<uint8_t*>(buffer), it->second.Value);
    *outSize = 4;
    return STATUS_SUCCESS;
}

NTSTATUS IoWMISetNotificationCallback(void* object, WmiNotificationCallback callback,
                                      void* context) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    auto* block = static_cast<Block*>(object);
    if (s.Open.count(block) == 0 || !(block->Class == kSarSensorNotifyGuid)) {
        return STATUS_INVALID_PARAMETER;
    }
    block->Callback = callback;
    block->Context = context;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(void* object) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    auto* block = static_cast<Block*>(object);
    // Erasing first makes the release of null or of an unknown pointer a no-op, and only a pointer
    // found in the set is deleted.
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

// Builds a one-instance record with four zero data bytes at 64, the name-offset array at 68 and
// the name at 72. For the name "AB" the length field holds 4, the characters start at 74 and the
// record is 78 bytes long.
std::vector<uint8_t> SensorRecord(std::u16string_view name) {
    const uint32_t namesAt = kWmiAllDataOffset + 4;  // after a u32 of data
    const uint32_t nameAt = namesAt + 4;
    std::vector<uint8_t> out(nameAt + 2 + name.size() * 2, 0);
    PutU32(out.data() + kWmiAllDataSizeAt, static_cast<uint32_t>(out.size()));
    PutU32(out.data() + kWmiAllDataOffsetAt, kWmiAllDataOffset);
    PutU32(out.data() + kWmiAllDataInstancesAt, 1);
    PutU32(out.data() + kWmiAllDataLengthAt, 4);
    PutU32(out.data() + kWmiAllDataNamesAt, namesAt);
    PutU32(out.data() + namesAt, nameAt);
    out[nameAt] = static_cast<uint8_t>(name.size() * 2);
    out[nameAt + 1] = static_cast<uint8_t>(name.size() * 2 >> 8);
    for (size_t i = 0; i < name.size(); ++i) {
        out[nameAt + 2 + 2 * i] = static_cast<uint8_t>(name[i]);
        out[nameAt + 3 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
    }
    return out;
}

void SetSensorBlock(std::u16string instanceName) {
    // The record must be built before the name is moved into the state below, and building it
    // needs no lock.
    std::vector<uint8_t> record = SensorRecord(instanceName);
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.SensorName = std::move(instanceName);
    s.SensorRecord = std::move(record);
}

void SetSensorRecord(std::vector<uint8_t> record) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    // SensorName is left alone, so method calls still match the name given to SetSensorBlock,
    // whatever name these bytes carry.
    s.SensorRecord = std::move(record);
}

void SetSensorMethod(uint32_t methodId, NTSTATUS status, uint32_t value) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.Methods[methodId] = {status, value};
}

void HoldSensorMethod(uint32_t methodId, bool hold) {
    State& s = Global();
    {
        std::lock_guard lock(s.Lock);
        if (hold) s.Held.insert(methodId);
        else s.Held.erase(methodId);
    }
    // Waiters for all method ids share one condition variable, so everyone is woken and rechecks
    // its own id; waking just one could pick a call that is still held.
    s.HoldChanged.notify_all();
}

uint32_t SensorMethodWaiters() {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    return s.Waiters;
}

uint32_t SensorMethodCalls(uint32_t methodId) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    return s.MethodCalls[methodId];
}

void Notify(const Guid& guid) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    // Callbacks and contexts are copied under the lock and called without it, so a callback can
    // execute a sensor method without deadlocking. A context must therefore outlive a delivery
    // already queued; WaitNotifications is the way to be sure of that.
    std::vector<std::pair<WmiNotificationCallback, void*>> targets;
    for (Block* b : s.Open) {
        if (b->Class == guid && b->Callback != nullptr) targets.emplace_back(b->Callback, b->Context);
    }
    // The event is delivered on its own thread, as the system's WMI service
    // does; the callbacks were taken while the blocks were open.
    s.Deliveries.emplace_back([guid, targets] {
        const WmiEventRecord event{guid};
        for (const auto& [callback, context] : targets) callback(&event, context);
    });
}

void WaitNotifications() {
    std::vector<std::thread> threads;
    {
        State& s = Global();
        std::lock_guard lock(s.Lock);
        // The threads are taken out under the lock but joined after it is released, because a
        // running callback may need the lock to finish. Deliveries started after the swap are left
        // for the next call.
        threads.swap(s.Deliveries);
    }
    for (std::thread& t : threads) t.join();
}

void Reset() {
    {
        State& s = Global();
        std::lock_guard lock(s.Lock);
        // Holds are lifted before the deliveries are joined: a callback waiting in a held method
        // would otherwise never return and the join would hang. The answers are cleared last, so
        // callbacks still running see them intact.
        s.Held.clear();
    }
    Global().HoldChanged.notify_all();
    WaitNotifications();
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.SensorRecord.reset();
    s.SensorName.clear();
    s.Methods.clear();
    s.MethodCalls.clear();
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
