// The SAR sensor object: open with its checks, method calls, the change
// notification and the close that waits for it.
#include "driver/hal/common/biossar_sensor.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/clock.h"
#include "os/platform/wmi.h"

namespace {

constexpr uint32_t kTag = os::PoolTag("52ZQ");
// How often a close looks again at an open under way.
constexpr uint32_t kOpenWaitUs = 1000;

void FreeCopy(SarPlatformTables& t) {
    // The free is given the size recorded at allocation, so pointer and size are set and cleared
    // together. Once both are cleared, a close that follows a failed open finds nothing left to
    // free.
    if (t.SensorCopy != nullptr) FreeMemoryWithMetaData(t.SensorCopy, t.SensorCopySize);
    t.SensorCopy = nullptr;
    t.SensorCopySize = 0;
}

// Both callers hold SensorLock, which orders this test against the close setting its mark: a
// notification either sees the mark and stops, or has already reset SensorIdle and is waited for.
bool Halting(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & AF_HALTING) != 0 || adapter->SarTables.SensorClosing != 0;
}

}  // namespace

// The mode is read anew through method 3 instead of being taken from the event. The running mark
// and the reset SensorIdle span all of that work, because it uses SensorCopy and SensorObject,
// which the close releases.
void SarWmiNotificationCallback(const os::WmiEventRecord* event, void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    if (event == nullptr || !(event->Class == os::kSarSensorNotifyGuid)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SAR sensor: an event of another block");
        return;
    }
    SarPlatformTables& t = adapter->SarTables;
    NdisAcquireSpinLock(&adapter->SensorLock);
    if (Halting(adapter)) {
        NdisReleaseSpinLock(&adapter->SensorLock);
        return;
    }
    t.SensorCallbackRunning = 1;
    KeResetEvent(&adapter->SensorIdle);
    NdisReleaseSpinLock(&adapter->SensorLock);

    uint32_t mode = 0;
    const uint32_t before = t.SensorMode;
    if (SarGetSensorMode(adapter, &mode) == STATUS_SUCCESS) {
        SarRecordSensorMode(adapter, mode);
        bool apply = false;
        // The recorded value is compared, not the raw answer: with mode 1 in force, an answer of 9
        // is recorded as 1 and nothing is applied. Halting is tested again because a close may
        // have begun during the method call. If it has, the domain stays untouched and
        // SensorLastUpdate keeps its earlier time.
        if (t.SensorMode != before) {
            NdisAcquireSpinLock(&adapter->SensorLock);
            apply = !Halting(adapter);
            NdisReleaseSpinLock(&adapter->SensorLock);
            if (apply) DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
        }
        if (t.SensorMode == before || apply) t.SensorLastUpdate = os::Clock::SystemTime();
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SAR sensor: the mode could not be read");
    }
    // Failed readings come through here too. A path that left without signalling SensorIdle would
    // hold the close forever, as its wait has no timeout.
    NdisAcquireSpinLock(&adapter->SensorLock);
    t.SensorCallbackRunning = 0;
    KeSetEvent(&adapter->SensorIdle);
    NdisReleaseSpinLock(&adapter->SensorLock);
}

// Follows two offsets counted from the start of the record: the names field leads to an array of
// u32 offsets, whose first entry leads to a u16 byte count and then the UTF-16 text. A count of 6
// gives three characters, an odd count is refused, and a count of 0 gives an empty name, which
// still counts as found.
std::optional<std::u16string> SarSensorInstanceName(std::span<const uint8_t> record) {
    ByteReader r(record);
    const uint32_t instances = r.U32(os::kWmiAllDataInstancesAt);
    const uint32_t namesAt = r.U32(os::kWmiAllDataNamesAt);
    if (!r.Ok() || instances == 0) return std::nullopt;
    const uint32_t nameAt = r.U32(namesAt);
    const uint16_t bytes = r.U16(size_t{nameAt});
    if (!r.Ok() || bytes % 2 != 0) return std::nullopt;
    const auto data = r.Bytes(size_t{nameAt} + 2, bytes);
    if (data.size() != bytes) return std::nullopt;
    std::u16string name(bytes / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i) {
        name[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    return name;
}

// Needs SensorObject and the record copy in place, so the open calls it only after its all-data
// query. The instance name is parsed from the copy on each call, and a failed call leaves *value
// as it was.
NTSTATUS SarGetSensorData(AdapterContext* adapter, uint32_t methodId, uint32_t* value) {
    const SarPlatformTables& t = adapter->SarTables;
    if (t.SensorCopy == nullptr || value == nullptr) return STATUS_UNSUCCESSFUL;
    const auto name = SarSensorInstanceName({t.SensorCopy, t.SensorCopySize});
    if (!name.has_value()) return STATUS_UNSUCCESSFUL;
    uint8_t out[4] = {};
    uint32_t outSize = sizeof(out);
    const NTSTATUS status =
        os::IoWMIExecuteMethod(t.SensorObject, *name, methodId, 0, &outSize, out);
    // The bytes are joined low byte first: 02 01 00 00 reads as 0x0102, or 258. The top byte is
    // made unsigned before its shift, since as an int it could reach the sign bit.
    if (status == STATUS_SUCCESS) {
        *value = static_cast<uint32_t>(out[0] | out[1] << 8 | out[2] << 16) |
                 static_cast<uint32_t>(out[3]) << 24;
    }
    return status;
}

NTSTATUS SarGetSensorMode(AdapterContext* adapter, uint32_t* mode) {
    return SarGetSensorData(adapter, 3, mode);
}

void SarRecordSensorMode(AdapterContext* adapter, uint32_t mode) {
    // Both 0 and 9 become 1, the mode that also stands while no sensor answer is known, so what is
    // stored here stays within 1 to 8.
    adapter->SarTables.SensorMode = mode >= 1 && mode <= 8 ? mode : 1;
}

NTSTATUS SarRegisterForWmiNotification(AdapterContext* adapter) {
    SarPlatformTables& t = adapter->SarTables;
    NTSTATUS status = os::IoWMIOpenBlock(os::kSarSensorNotifyGuid, os::WMIGUID_NOTIFICATION,
                                         &t.SensorNotifyObject);
    if (status != STATUS_SUCCESS || t.SensorNotifyObject == nullptr) {
        t.SensorNotifyObject = nullptr;
        return status != STATUS_SUCCESS ? status : STATUS_UNSUCCESSFUL;
    }
    // If this fails, the block object stays stored and the close releases it.
    status = os::IoWMISetNotificationCallback(t.SensorNotifyObject, SarWmiNotificationCallback, adapter);
    return status;
}

NTSTATUS SarOpenSensorObject(AdapterContext* adapter) {
    SarPlatformTables& t = adapter->SarTables;
    if (adapter->Registry.SarSensorMode == 0 || os::MmGetSystemRoutineAddress(u"IoWMIOpenBlock") == nullptr) {
        return STATUS_SENSOR_NOT_SUPPORTED;
    }
    NdisAcquireSpinLock(&adapter->SensorLock);
    // Success here means that an open is running or has finished, not that this call opened the
    // sensor. Testing the flags and setting SensorOpenInProgress under one hold of the lock lets a
    // single thread through to the steps below, which run without the lock.
    if (t.SensorOpenInProgress != 0 || t.SensorSupported == 1) {
        NdisReleaseSpinLock(&adapter->SensorLock);
        return STATUS_SUCCESS;
    }
    if (t.SensorClosing != 0) {
        NdisReleaseSpinLock(&adapter->SensorLock);
        return STATUS_SENSOR_NOT_SUPPORTED;
    }
    t.SensorOpenInProgress = 1;
    NdisReleaseSpinLock(&adapter->SensorLock);

    t.SensorMode = 1;
    t.SensorNotifyStatus = STATUS_UNSUCCESSFUL;
    t.SensorOpenStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t method1 = 0xFF;
    uint32_t supported = 0;
    uint32_t mode = 0;
    // The steps sit in a lambda so that an early return still reaches the code after it, which
    // records the status and clears SensorOpenInProgress. A close would otherwise poll that flag
    // without end.
    [&] {
        // A block left open by a failed attempt is used again.
        if (t.SensorObject == nullptr) {
            status = os::IoWMIOpenBlock(os::kSarSensorGuid, os::WMIGUID_EXECUTE, &t.SensorObject);
            if (status != STATUS_SUCCESS || t.SensorObject == nullptr) {
                t.SensorObject = nullptr;
                if (status == STATUS_SUCCESS) status = STATUS_UNSUCCESSFUL;
                return;
            }
        }
        uint32_t size = 0;
        // With no buffer, the expected answer is STATUS_BUFFER_TOO_SMALL together with the size.
        // Success would give nothing to copy, so it is turned into a failure.
        status = os::IoWMIQueryAllData(t.SensorObject, &size, nullptr);
        if (status != STATUS_BUFFER_TOO_SMALL) {
            if (status == STATUS_SUCCESS) status = STATUS_UNSUCCESSFUL;
            return;
        }
        if (size == 0 || ALLOC_MEM(adapter, &t.SensorCopy, size, kTag) != STATUS_SUCCESS) {
            t.SensorCopy = nullptr;
            status = STATUS_UNSUCCESSFUL;
            return;
        }
        t.SensorCopySize = size;
        std::memset(t.SensorCopy, 0, size);
        status = os::IoWMIQueryAllData(t.SensorObject, &size, t.SensorCopy);
        if (status != STATUS_SUCCESS || !SarSensorInstanceName({t.SensorCopy, t.SensorCopySize})) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SAR sensor: all-data record refused (0x%08x)",
                     static_cast<uint32_t>(status));
            if (status == STATUS_SUCCESS) status = STATUS_UNSUCCESSFUL;
            FreeCopy(t);
            return;
        }
        // Method 1 does not decide the outcome: its failure is kept as 0xFF and the open goes on.
        // Methods 2 and 3 must both answer.
        if (SarGetSensorData(adapter, 1, &method1) != STATUS_SUCCESS) method1 = 0xFF;
        status = SarGetSensorData(adapter, 2, &supported);
        if (status != STATUS_SUCCESS || supported != 1) {
            FreeCopy(t);
            return;
        }
        status = SarGetSensorMode(adapter, &mode);
        if (status != STATUS_SUCCESS) {
            FreeCopy(t);
            return;
        }
        SarRecordSensorMode(adapter, mode);
        // The sensor counts as open even if this registration fails. The outcome is only stored,
        // and the mode read above then stays in force without events to change it.
        t.SensorNotifyStatus = SarRegisterForWmiNotification(adapter);
        t.SensorSupported = 1;
        t.SensorMethod1 = method1;
        if (t.SensorMode != 1) DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
    }();
    t.SensorOpenStatus = status;
    t.SensorLastUpdate = os::Clock::SystemTime();
    NdisAcquireSpinLock(&adapter->SensorLock);
    t.SensorOpenInProgress = 0;
    NdisReleaseSpinLock(&adapter->SensorLock);
    return status;
}

void SarCloseSensorObject(AdapterContext* adapter) {
    SarPlatformTables& t = adapter->SarTables;
    if (adapter->Registry.SarSensorMode == 0) return;
    NdisAcquireSpinLock(&adapter->SensorLock);
    // The mark outlives this call: opens and notifications are refused until SarSensorResume
    // clears it.
    t.SensorClosing = 1;
    bool opening = t.SensorOpenInProgress != 0;
    NdisReleaseSpinLock(&adapter->SensorLock);
    if (opening) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SAR sensor: closed while an open runs");
    }
    // An open under way (the periodic retry) writes the block, the record
    // copy and the sensor's state: the close waits for it to end. No new one
    // starts while the close mark stands.
    while (opening) {
        NdisCommonDelayUs(kOpenWaitUs);
        NdisAcquireSpinLock(&adapter->SensorLock);
        opening = t.SensorOpenInProgress != 0;
        NdisReleaseSpinLock(&adapter->SensorLock);
    }
    // No new notification starts once the block is released; one already
    // running uses the record copy and the adapter's domain, so the close
    // waits for it before freeing anything.
    if (t.SensorNotifyObject != nullptr) os::ObDereferenceObject(t.SensorNotifyObject);
    t.SensorNotifyObject = nullptr;
    os::WaitForSingleObject(&adapter->SensorIdle, nullptr);
    if (t.SensorObject != nullptr) os::ObDereferenceObject(t.SensorObject);
    t.SensorObject = nullptr;
    FreeCopy(t);
    t.SensorMethod1 = 0;
    t.SensorNotifyStatus = STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&adapter->SensorLock);
    t.SensorSupported = 0;
    t.SensorMode = 1;
    t.SensorRetryDone = 0;
    NdisReleaseSpinLock(&adapter->SensorLock);
}

void SarSensorPeriodicRetry(AdapterContext* adapter) {
    SarPlatformTables& t = adapter->SarTables;
    // The retry count is the control thread's, but a close (halt, sleep)
    // resets it from another thread.
    NdisAcquireSpinLock(&adapter->SensorLock);
    const bool skip = t.SensorRetryDone != 0 || t.SensorClosing != 0;
    // The done mark is set before the twelfth attempt is made, but skip was computed earlier, so
    // that attempt still runs and the next call is the first one skipped.
    if (!skip && ++t.SensorRetryCount >= 12) t.SensorRetryDone = 1;
    const uint32_t count = t.SensorRetryCount;
    NdisReleaseSpinLock(&adapter->SensorLock);
    if (skip) return;
    const NTSTATUS status = SarOpenSensorObject(adapter);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "SAR sensor: retry %u: 0x%08x", count,
                 static_cast<uint32_t>(status));
    }
}

void SarSensorResume(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->SensorLock);
    adapter->SarTables.SensorClosing = 0;
    NdisReleaseSpinLock(&adapter->SensorLock);
}

bool rlmSarSensorValue(AdapterContext* adapter, uint32_t* value) {
    if (adapter->SarTables.SensorSupported != 1 || value == nullptr) return false;
    *value = adapter->SarTables.SensorMode;
    return true;
}
