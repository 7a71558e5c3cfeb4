// Capture, diagnostic, band-reporting, platform-table and Bluetooth
// requests of the private control device.
#include "driver/platform/ndiscommon/ndiscommonioctl_diag.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/Common/common.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/hal/common/biossar.h"
#include "driver/hal/common/biossar_rfim.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_sniffer.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_scan.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"
#include "os/ndis/ndis.h"

namespace {

// Copies bytes instead of casting the pointer, so the record's alignment does not matter. There is
// no bounds check here or in the two writers below; each handler checks the record length before
// it uses them.
uint32_t U32At(const uint8_t* p, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, p + at, 4);
    return v;
}
void PutU32(uint8_t* p, size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }
void PutU64(uint8_t* p, size_t at, uint64_t v) { std::memcpy(p + at, &v, 8); }

// Two PCI device IDs count as this one chip. FuncShowLowPowerInfo uses the answer to leave out the
// osprey dumps.
bool Kestrel(const AdapterContext* adapter) {
    return adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL ||
           adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL_B;
}

// ---------------------------------------------------------------- sniffer

constexpr uint32_t kSnifferRecord = 28;

// The flag drops whatever the command returns, so the adapter counts as out of monitor mode even
// when the caller is handed an error.
NTSTATUS SnifferOff(AdapterContext* adapter) {
    const NTSTATUS status = ZqCmdSetSnifferMode(adapter, 0, 0, 0, 0);
    adapter->SnifferModeOn.store(0);
    return status;
}

}  // namespace

// The record holds the operation at 0, the band at 5, the channel at 8, the width at 12 and three
// 32-bit counts from 16; the last count ends at 24 + 4 = 28, the record size. Operation 0 starts a
// capture, 1 stops it and 2 reads the counts.
QVO_PRIVATE_HANDLER(FuncSniffer) {
    (void)irp;
    if (!PrivateExactSize(length, kSnifferRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Monitor mode and a scan do not share the radio: a running scan stops
    // first (its OS task completes, as aborted).
    PrivateStopRunningScan(adapter);
    switch (U32At(buffer, 0)) {
        case 0: {
            // The radio can be retuned only while no port is using it, so a start is refused here
            // before any capture state is touched.
            if (!IsAllPortIdle(adapter)) return STATUS_UNSUCCESSFUL;
            // The tool counts bands from 0 and the command from 1: 0 becomes 1, 1 becomes 2, and
            // every other value becomes 3.
            const uint8_t band = buffer[5] == 0 ? 1 : buffer[5] == 1 ? 2 : 3;
            const uint8_t channel = buffer[8];
            // Widths above 3 are lowered to 3, not refused.
            const uint8_t width = std::min<uint8_t>(buffer[12], 3);
            // A start during a running capture is a restart: the old mode is left first, and its
            // status does not stop the new start.
            if (adapter->SnifferModeOn.load() != 0) SnifferOff(adapter);
            // The capture starts with its file header and zero counts.
            SnifferCaptureStart(adapter);
            // Sent after the capture has been reset, so the reset cannot discard frames that the
            // new mode delivers.
            const NTSTATUS status = ZqCmdSetSnifferMode(adapter, 1, band, channel, width);
            // Set only on success. After a failed start, operation 1 finds the flag clear and
            // returns success without sending a command.
            if (status == STATUS_SUCCESS) adapter->SnifferModeOn.store(1);
            return status;
        }
        case 1:
            // Leaving monitor mode gives the radio back to the ports' own
            // mode: scans and connections are taken again.
            return adapter->SnifferModeOn.load() != 0 ? SnifferOff(adapter) : STATUS_SUCCESS;
        case 2:
            // Three separate relaxed loads: each count is whole, but frames may arrive between
            // them, so the three need not describe the same instant.
            PutU32(buffer, 16, adapter->SnifferDataCount.load(std::memory_order_relaxed));
            PutU32(buffer, 20, adapter->SnifferMgmtCount.load(std::memory_order_relaxed));
            PutU32(buffer, 24, adapter->SnifferCtrlCount.load(std::memory_order_relaxed));
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// Updates the adapter's capture flags from the request, then repacks the request into the
// firmware's record. Of the 80 bytes only the first 18 are read. The tool gets success whatever
// the firmware command returns.
QVO_PRIVATE_HANDLER(FuncSetIcs) {
    (void)irp;
    constexpr uint32_t kRequest = 80;
    if (!PrivateFixedSize(length, kRequest, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const uint8_t type = buffer[0];
    const uint8_t enable = buffer[1];
    // An unexpected type is only traced; it still goes to the firmware unchanged.
    if (type != 2 && type != 3) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_INFO, "in-chip sniffer: type %u", type);
    }
    // Only 0 and 1 change the flags. A larger value leaves them as they were but is still copied
    // into the record below.
    if (enable <= 1) {
        // The capture kind is a 16-bit value, low byte first. Kinds 0 and 1 each own a flag, kind
        // 2 sets both of those, and kind 3 owns the third.
        const uint16_t kind = static_cast<uint16_t>(buffer[4] | buffer[5] << 8);
        uint8_t* flags = adapter->IcsFlags;
        switch (kind) {
            case 0: flags[0] = enable; break;
            case 1: flags[1] = enable; break;
            case 2: flags[0] = enable, flags[1] = enable; break;
            case 3: flags[2] = enable; break;
            default:
                DBGPRINT(DBG_PRIVATE, DBG_LVL_INFO, "in-chip sniffer: capture kind %u", kind);
                break;
        }
    }
    // Tests the flags after the update, so the extra off command goes out only when no capture
    // kind is left on. With kinds 0 and 3 on, switching off kind 0 leaves flag 2 set and this is
    // skipped.
    if (adapter->IcsFlags[0] == 0 && adapter->IcsFlags[1] == 0 && adapter->IcsFlags[2] == 0) {
        const uint8_t off = 0;
        ZQEnqueueIcsCmd(adapter, adapter->Ports[0], 0x80000001, &off, sizeof off);
    }
    // Starts zeroed because the request does not fill every byte: 0 and 7, for example, stay zero.
    // From byte 8 on, the request's bytes sit four places later, so the capture kind moves from 4
    // to 8.
    uint8_t record[ICS_SNIFFER_RECORD_LENGTH] = {};
    record[1] = enable;
    record[4] = type;
    record[5] = buffer[2];
    record[6] = buffer[3];
    std::memcpy(record + 8, buffer + 4, 8);
    std::memcpy(record + 16, buffer + 12, 4);
    std::memcpy(record + 20, buffer + 16, 2);
    ZqCmdSetIcsSniffer(adapter, std::span<const uint8_t, ICS_SNIFFER_RECORD_LENGTH>(record));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- dumps

QVO_PRIVATE_HANDLER(FuncGetPbmPsmHdmaInfo) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    // Each dump is an optional hook of the chip layer. A chip without one skips it, and the
    // request still succeeds.
    const ChipOps& ops = adapter->ChipOps;
    if (ops.ShowHdmaInfo != nullptr) ops.ShowHdmaInfo(adapter);
    if (ops.ShowPacketBufferInfo != nullptr) ops.ShowPacketBufferInfo(adapter, 1);
    if (ops.ShowHifQueueInfo != nullptr) ops.ShowHifQueueInfo(adapter);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncShowLowPowerInfo) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    // The hook runs twice, with 0 before the osprey dumps and 1 after them. Kestrel devices skip
    // the dumps in between but still get both calls.
    const ChipOps& ops = adapter->ChipOps;
    if (ops.ShowDebugSopInfo != nullptr) ops.ShowDebugSopInfo(adapter, 0);
    if (!Kestrel(adapter)) {
        osprey_show_lowpower_info(adapter);
        osprey_show_thermal_temperature(adapter);
    }
    if (ops.ShowDebugSopInfo != nullptr) ops.ShowDebugSopInfo(adapter, 1);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- identity and settings

QVO_PRIVATE_HANDLER(FuncGetTxHangCounter) {
    (void)irp;
    if (!PrivateFixedSize(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Before the data path exists nothing was sent, so nothing hung.
    const TxPathContext* tx = adapter->TxPathContext;
    PutU32(buffer, 0, tx != nullptr ? tx->TxHangCount[0].load(std::memory_order_relaxed) : 0);
    PutU32(buffer, 4, tx != nullptr ? tx->TxHangCount[1].load(std::memory_order_relaxed) : 0);
    return STATUS_SUCCESS;
}

// The address fills the first six of the eight bytes; the last two are left as the caller sent
// them.
QVO_PRIVATE_HANDLER(FuncGetMacAdd) {
    (void)irp;
    if (!PrivateFixedSize(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const PortContext* port0 = adapter->Ports[0];
    // Port 0 may not exist yet, and then there is no address to report.
    if (port0 == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(buffer, port0->MacAddress, 6);
    return STATUS_SUCCESS;
}

// Stores the tool's 32-bit value as an integer parameter in the adapter's NDIS configuration.
// Failures to open or write it are traced only; once the length is right, the tool sees success.
QVO_PRIVATE_HANDLER(FuncNonMS) {
    (void)irp, (void)written;
    // The value is one 32-bit integer, so a longer record is refused as well as a shorter one.
    if (length != 4) {
        *needed = 0;
        return STATUS_BUFFER_OVERFLOW;
    }
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     sizeof(NDIS_CONFIGURATION_OBJECT)};
    object.NdisHandle = adapter->MiniportAdapterHandle;
    NDIS_HANDLE config = nullptr;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != STATUS_SUCCESS || config == nullptr) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "LPSupportNonMS: configuration 0x%08x",
                 static_cast<uint32_t>(status));
        return STATUS_SUCCESS;
    }
    NDIS_CONFIGURATION_PARAMETER value{};
    value.ParameterType = NdisParameterInteger;
    value.IntegerData = U32At(buffer, 0);
    NdisWriteConfiguration(&status, config, u"LPSupportNonMS", &value);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "LPSupportNonMS: write 0x%08x",
                 static_cast<uint32_t>(status));
    }
    // Reached after a failed write too, so the open configuration handle is released on both
    // outcomes.
    NdisCloseConfiguration(config);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- band reporting

namespace {

// The request part holds the start at 8, the end at 16 and the operation at 24. The answer part
// holds two lists, with their counts at 32 and 120.
constexpr uint32_t kWfrfRecord = 216;

// Writes the count, then pairs of 64-bit start and end from eight bytes after it. With the count
// at 32, range 1 starts at 32 + 8 + 16 = 56 and ends at 32 + 16 + 16 = 64. The count is capped
// before it is stored, so it matches the pairs written; slots past it keep their old bytes.
void CopyRanges(uint8_t* buffer, size_t countAt, uint32_t count, const uint64_t (*ranges)[2]) {
    count = std::min<uint32_t>(count, PRIVATE_WFRF_RANGES);
    PutU32(buffer, countAt, count);
    for (uint32_t i = 0; i < count; ++i) {
        PutU64(buffer, countAt + 8 + 16 * i, ranges[i][0]);
        PutU64(buffer, countAt + 16 + 16 * i, ranges[i][1]);
    }
}

// Fills both lists of the answer: the platform tables' own ranges first, then the ranges added
// through FuncSetWFRF. The added ones are first copied into plain pairs, the form CopyRanges
// takes.
void CopyWfrfLists(AdapterContext* adapter, uint8_t* buffer) {
    const SarPlatformTables& t = adapter->SarTables;
    CopyRanges(buffer, 32, t.RfimRangeCount, t.RfimRanges);
    uint64_t added[PRIVATE_WFRF_RANGES][2] = {};
    const WfrfRangeList& list = adapter->WfrfAdded;
    for (uint32_t i = 0; i < list.Count && i < PRIVATE_WFRF_RANGES; ++i) {
        added[i][0] = list.Ranges[i].Start;
        added[i][1] = list.Ranges[i].End;
    }
    CopyRanges(buffer, 120, list.Count, added);
}

}  // namespace

// Operation 0 adds one range and operation 1 removes all added ranges at once. Other operations,
// an add to a full list and a remove from an empty one change nothing; they succeed and return the
// current lists.
QVO_PRIVATE_HANDLER(FuncSetWFRF) {
    (void)irp;
    if (!PrivateExactSize(length, kWfrfRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    WfrfRangeList& list = adapter->WfrfAdded;
    const uint32_t operation = U32At(buffer, 24);
    if (operation == 0 && list.Count < PRIVATE_WFRF_RANGES) {
        uint64_t start = 0;
        uint64_t end = 0;
        std::memcpy(&start, buffer + 8, 8);
        std::memcpy(&end, buffer + 16, 8);
        // Both ends must be nonzero and the start strictly below the end, so an empty or reversed
        // range reaches neither the platform nor the list.
        if (start == 0 || end == 0 || start >= end) return STATUS_INVALID_PARAMETER;
        RfimBandList one;
        one.Count = 1;
        one.Action = RFIM_ACTION_ADD;
        one.Ranges[0][0] = start;
        one.Ranges[0][1] = end;
        const NTSTATUS status = ACPIConfigAMDWiFiRF(adapter, 1, 1, one);
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "band range added: 0x%08x",
                 static_cast<uint32_t>(status));
        // The range is recorded whatever the platform answered, so a later remove names it too.
        // The check on operation 0 above guarantees a free slot.
        list.Ranges[list.Count] = {start, end};
        ++list.Count;
    } else if (operation == 1 && list.Count != 0) {
        RfimBandList all;
        all.Count = std::min<uint32_t>(list.Count, PRIVATE_WFRF_RANGES);
        all.Action = RFIM_ACTION_REMOVE;
        // The platform is told each range to remove, so the request is built from the list before
        // the list is cleared.
        for (uint32_t i = 0; i < all.Count; ++i) {
            all.Ranges[i][0] = list.Ranges[i].Start;
            all.Ranges[i][1] = list.Ranges[i].End;
        }
        ACPIConfigAMDWiFiRF(adapter, 1, 1, all);
        list = WfrfRangeList{};
    }
    CopyWfrfLists(adapter, buffer);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetWFRF) {
    (void)irp;
    if (!PrivateExactSize(length, kWfrfRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    CopyWfrfLists(adapter, buffer);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- platform tables

namespace {

// Table data takes 12 to 339, since 12 + 328 = 340, where the revision byte sits. The sensor
// fields of operation 4 follow from 344, and the last, eight bytes at 360, ends the record at 368.
constexpr uint32_t kAcpiRecord = 368;
constexpr size_t kAcpiData = 12;
constexpr uint32_t kAcpiDataSize = 328;
constexpr size_t kAcpiRevision = 340;

// One platform method per tool operation, with the number of bytes to ask for. The revision flag
// marks tables whose first data byte also yields the revision byte of the answer.
struct TableRead {
    uint32_t operation;
    const char* method;
    uint32_t shortCount;
    uint32_t longCount;  // with the long forms (ZQCL read at bring-up); 0: one form
    bool revision;
};
// Operations 4 and 7 are absent because FuncGetAcpiTable handles them before it searches here.
// Every count must stay within the 328 data bytes; ZQPL uses them all.
constexpr TableRead kTables[] = {
    {0, "ZQDS", 54, 103, true}, {1, "ZQGS", 56, 77, true}, {2, "ZQCC", 7, 0, false},
    {3, "ZQPL", 328, 0, false}, {5, "ZQSS", 94, 0, true},  {6, "ZQCL", 26, 0, false},
    {8, "ZQFG", 88, 0, false},  {9, "ZQSP", 12, 0, false},
};

}  // namespace

QVO_PRIVATE_HANDLER(FuncGetAcpiTable) {
    (void)irp;
    if (!PrivateExactSize(length, kAcpiRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const uint32_t operation = U32At(buffer, 0);
    SarPlatformTables& sar = adapter->SarTables;
    // Answers from the sensor state already kept in the adapter, without calling a platform
    // method. If the sensor object did not open, that stored status is returned with a zero
    // length.
    if (operation == 4) {
        if (sar.SensorOpenStatus != STATUS_SUCCESS) {
            PutU32(buffer, 8, 0);
            return sar.SensorOpenStatus;
        }
        PutU32(buffer, 348, sar.SensorMode);
        PutU32(buffer, 344, sar.SensorSupported);
        PutU32(buffer, 352, sar.SensorMethod1);
        PutU32(buffer, 356, sar.SensorCopySize);
        PutU64(buffer, 360, static_cast<uint64_t>(sar.SensorLastUpdate));
        return STATUS_SUCCESS;
    }
    if (operation == 7) return SarOpenSensorObject(adapter);
    for (const TableRead& t : kTables) {
        if (t.operation != operation) continue;
        // The long form needs both a long count in the table and a valid ZQCL. ZQDS then asks for
        // 103 bytes instead of 54, while ZQCC stays at 7 either way.
        const bool longForm = t.longCount != 0 && sar.ZqclValid != 0;
        const uint32_t count = longForm ? t.longCount : t.shortCount;
        uint32_t read = 0;
        const NTSTATUS status =
            SarACPIGetPowerTable(adapter, t.method, std::min(count, kAcpiDataSize),
                                 buffer + kAcpiData, &read);
        if (status != STATUS_SUCCESS) {
            // A zero length tells the tool that the data area holds no table.
            PutU32(buffer, 8, 0);
            return status;
        }
        PutU32(buffer, 8, count);
        if (longForm) buffer[4] = 1;
        // The revision is the table's first byte less one: a first byte of 2 gives 1.
        if (t.revision) buffer[kAcpiRevision] = static_cast<uint8_t>(buffer[kAcpiData] - 1);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

QVO_PRIVATE_HANDLER(FuncGetAcpiGainTable) {
    (void)irp;
    // A record too short to hold an operation gets a value above 1, which leads it into the branch
    // that reports the needed size.
    const uint32_t operation = length >= 4 ? U32At(buffer, 0) : 0xFFFFFFFF;
    if (operation > 1) {
        // Nothing to read; a record too short for its operation reads nothing either.
        if (length < 4) {
            *written = 0;
            *needed = 4;
            return STATUS_BUFFER_OVERFLOW;
        }
        return STATUS_SUCCESS;
    }
    // The size check depends on the table: the 12-byte header plus 23 bytes makes 35 for ZQAG, and
    // plus 12 makes 24 for ZQAS.
    const uint32_t count = operation == 0 ? 23 : 12;
    if (!PrivateFixedSize(length, kAcpiData + count, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    const NTSTATUS status = SarACPIGetPowerTable(adapter, operation == 0 ? "ZQAG" : "ZQAS", count,
                                                 buffer + kAcpiData);
    PutU32(buffer, 8, status == STATUS_SUCCESS ? count : 0);
    return status;
}

// ---------------------------------------------------------------- Bluetooth

namespace {

constexpr uint32_t kKeyPathChars = 255;
constexpr uint32_t kVersionSize = 255;
// Thirteen values of eight bytes each: 13 * 8 = 104.
constexpr uint32_t kPowerTableSize = 104;
constexpr uint32_t kSlot = 8;
constexpr uint32_t kProbe = 16;
constexpr uint32_t kRegistryTag = 0x31676154;  // "Tag1" in memory

// The position in this array is the slot in the answer, so reordering the names would change the
// layout the tool reads.
const char16_t* const kPowerValues[] = {
    u"normal_ble_default_tx_pwr", u"normal_ble_default_tx_pwr_2m", u"normal_ble_lr_s2",
    u"normal_ble_lr_s8",          u"normal_br_edr_pwr_mode",       u"normal_edr_max_tx_pwr",
    u"tablet_ble_default_tx_pwr", u"tablet_ble_default_tx_pwr_2m", u"tablet_ble_lr_s2",
    u"tablet_ble_lr_s8",          u"tablet_br_edr_pwr_mode",       u"tablet_edr_max_tx_pwr",
    u"device_mode",
};
constexpr size_t kDeviceModeSlot = 12;

// Queries twice: a small probe learns the full size, then a buffer of that size takes the value.
// Both the key and the buffer are released on every path that obtained them.
NTSTATUS ReadValue(const char16_t* valueName, uint32_t* dataLength, void* out, uint32_t outSize,
                   const char16_t* keyPath) {
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, keyPath);
    if (status != STATUS_SUCCESS) return status;
    uint8_t probe[kProbe] = {};
    uint32_t size = 0;
    status = ZwQueryValueKey(key, valueName, probe, sizeof probe, &size);
    // The two size errors are expected from the probe when the value is larger than 16 bytes, and
    // size then holds what is needed. Other errors, such as a missing value, end the read.
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW &&
        status != STATUS_BUFFER_TOO_SMALL) {
        ZwClose(key);
        return status;
    }
    uint8_t* answer = nullptr;
    if (size < kKeyValuePartialHeaderSize ||
        ALLOC_MEM(nullptr, &answer, size, kRegistryTag) != STATUS_SUCCESS) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(answer, 0, size);
    uint32_t got = 0;
    if (ZwQueryValueKey(key, valueName, answer, size, &got) == STATUS_SUCCESS) {
        KEY_VALUE_PARTIAL_INFORMATION head{};
        std::memcpy(&head, answer, sizeof head);
        // The copy is bounded three ways: by the value's stated length, by what the allocation
        // holds after the header, and by the caller's room. The length reported below is the
        // value's own, so it can exceed the bytes copied.
        const uint32_t n = std::min({head.DataLength, size - kKeyValuePartialHeaderSize, outSize});
        std::memcpy(out, answer + kKeyValuePartialHeaderSize, n);
        if (dataLength != nullptr) *dataLength = head.DataLength;
    }
    FreeMemoryWithMetaData(answer, size);
    ZwClose(key);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetRegistryStringValue(const char16_t* valueName, uint32_t* dataLength, void* out,
                                uint32_t outSize, const char16_t* keyPath) {
    if (keyPath == nullptr || valueName == nullptr || out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string_view path(keyPath);
    if (path.size() > kKeyPathChars) return STATUS_INVALID_PARAMETER;
    // One element longer than the limit and zeroed, so a path of exactly 255 characters is still
    // terminated.
    char16_t bounded[kKeyPathChars + 1] = {};
    std::copy(path.begin(), path.end(), bounded);
    return ReadValue(valueName, dataLength, out, outSize, bounded);
}

NTSTATUS GetRegistryValue(const char16_t* valueName, uint32_t* dataLength, void* out,
                          uint32_t outSize, const char16_t* keyPath) {
    if (keyPath == nullptr || valueName == nullptr || out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ReadValue(valueName, dataLength, out, outSize, keyPath);
}

QVO_PRIVATE_HANDLER(FuncGetFwVer) {
    (void)irp, (void)adapter;
    if (length < kVersionSize) {
        *written = 0;
        *needed = kVersionSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    *written = length;
    *needed = length;
    uint8_t text[kVersionSize] = {};
    uint32_t n = 0;
    // The last byte stays NUL: the tool reads a terminated string.
    const NTSTATUS status =
        GetRegistryStringValue(u"FWVer", &n, text, kVersionSize - 1, kBtParametersKey);
    // Copied on failure too: the tool then finds zeros in these 255 bytes, not its own old data.
    std::memcpy(buffer, text, kVersionSize);
    return status;
}

QVO_PRIVATE_HANDLER(FuncGetBTPowerTable) {
    (void)irp, (void)adapter;
    if (length < kPowerTableSize) {
        *written = 0;
        *needed = kPowerTableSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    *written = length;
    *needed = length;
    // device_mode first, then the slots in order.
    size_t order[std::size(kPowerValues)];
    // With device_mode read first, its absence ends the request before any slot is written. The
    // order becomes 12, 0, 1, up to 11.
    order[0] = kDeviceModeSlot;
    for (size_t i = 0; i < kDeviceModeSlot; ++i) order[i + 1] = i;
    for (size_t slot : order) {
        // Zeroed for each slot, so a value shorter than eight bytes is padded with zeros and
        // nothing carries over from the previous one.
        uint8_t value[kSlot] = {};
        uint32_t n = 0;
        const NTSTATUS status =
            GetRegistryValue(kPowerValues[slot], &n, value, kSlot, kBtPowerTableKey);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "bluetooth power table: slot %zu 0x%08x", slot,
                     static_cast<uint32_t>(status));
            // The first unreadable value ends the request; slots copied before it stay in the
            // buffer.
            return status;
        }
        // Placed by slot, not by reading order: device_mode, read first, lands at 8 * 12 = 96, the
        // last eight bytes.
        std::memcpy(buffer + kSlot * slot, value, kSlot);
    }
    return STATUS_SUCCESS;
}
