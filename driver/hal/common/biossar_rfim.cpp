// Wi-Fi band reporting through the platform's device-specific method.
#include "driver/hal/common/biossar_rfim.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/dispatcher.h"
#include "os/platform/acpi.h"

namespace {

// Tells the platform which frequency ranges a Wi-Fi port occupies, through the ACPI _DSM method,
// and withdraws them again. ACPIAddWiFiRF works out the lower and upper edge of the port's channel
// in Hz, reports them and appends them to the store. SarRemoveAMDWiFiRF sends the stored ranges
// with the remove action and empties the store. Both go through ACPIConfigAMDWiFiRF, which has
// RfimBuildDsmInput lay out the request and then waits for the evaluation to finish.
constexpr uint32_t kTag = os::PoolTag("52ZQ");
constexpr NTSTATUS kNotThisPlatform = MakeStatus(0xC00000BB);
constexpr NTSTATUS kNoMemory = MakeStatus(0xC00000A0);

// The method's GUID {7B7656CF-DC3D-4C1C-83E9-66E721DE3070} in the standard
// 16-byte layout: the first three fields little-endian, the last eight
// bytes as written (Python: uuid.UUID("7B7656CF-...").bytes_le).
constexpr uint8_t kDsmGuid[16] = {0xCF, 0x56, 0x76, 0x7B, 0x3D, 0xDC, 0x1C, 0x4C,
                                  0x83, 0xE9, 0x66, 0xE7, 0x21, 0xDE, 0x30, 0x70};

// Type codes for the 4-byte header before each argument: a 16-bit type, then the 16-bit length of
// the data without the header.
constexpr uint16_t kArgInteger = 0;
constexpr uint16_t kArgBuffer = 2;
constexpr uint16_t kArgPackage = 4;

void TraceList(const RfimBandList& list) {
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "band report: %u ranges, action %u", list.Count, list.Action);
    // The second bound keeps a count larger than the array from reading past it.
    for (uint32_t i = 0; i < list.Count && i < SAR_RFIM_RANGE_MAX; ++i) {
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "  %llu Hz to %llu Hz",
                 static_cast<unsigned long long>(list.Ranges[i][0]),
                 static_cast<unsigned long long>(list.Ranges[i][1]));
    }
}

}  // namespace

void RfimBuildDsmInput(uint32_t revision, uint32_t function, const RfimBandList& list,
                       std::span<uint8_t, RFIM_DSM_INPUT_LEN> out) {
    std::memset(out.data(), 0, out.size());
    ByteWriter w(out);
    w.Bytes(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("AeiC"), 4));
    w.Bytes(4, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("_DSM"), 4));
    // The size counts only the argument bytes behind the 16-byte head.
    w.U32(8, RFIM_DSM_INPUT_LEN - 16);
    w.U32(12, 4);
    // Each argument starts where the one before ends: the GUID header at 16 with data to 36, the
    // revision at 36, the function at 44 and the package at 52. Changing one length moves all
    // later offsets.
    w.U16(16, kArgBuffer);
    w.U16(18, sizeof kDsmGuid);
    w.Bytes(20, kDsmGuid);
    w.U16(36, kArgInteger);
    w.U16(38, 4);
    w.U32(40, revision);
    w.U16(44, kArgInteger);
    w.U16(46, 4);
    w.U32(48, function);
    // The package holds one element: the band list as a buffer.
    w.U16(52, kArgPackage);
    // The package's length includes the 4-byte header of the buffer nested in it; the buffer's own
    // length does not.
    w.U16(54, RFIM_BAND_LIST_LEN + 4);
    w.U16(56, kArgBuffer);
    w.U16(58, RFIM_BAND_LIST_LEN);
    w.U32(60, list.Count);
    w.U32(64, list.Action);
    // All places are written, because the list has a fixed length. Those at or beyond Count become
    // zero, so a caller need not fill its unused ranges.
    for (uint32_t i = 0; i < SAR_RFIM_RANGE_MAX; ++i) {
        const uint64_t low = i < list.Count ? list.Ranges[i][0] : 0;
        const uint64_t high = i < list.Count ? list.Ranges[i][1] : 0;
        // Each range takes 16 bytes, its two 64-bit edges written low half first. Range 1
        // therefore has its lower edge at 84 and its upper edge at 92.
        w.U32(68 + 16 * i, static_cast<uint32_t>(low));
        w.U32(72 + 16 * i, static_cast<uint32_t>(low >> 32));
        w.U32(76 + 16 * i, static_cast<uint32_t>(high));
        w.U32(80 + 16 * i, static_cast<uint32_t>(high >> 32));
    }
}

NTSTATUS ACPIConfigAMDWiFiRF(AdapterContext* adapter, uint32_t revision, uint32_t function,
                             const RfimBandList& list) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    TraceList(list);
    // The list is traced before this test, so the ranges show in the log even where the method is
    // not evaluated.
    if (adapter->CpuVendor != CPU_VENDOR_AMD) return kNotThisPlatform;
    uint8_t* input = nullptr;
    if (ALLOC_MEM(adapter, &input, RFIM_DSM_INPUT_LEN, kTag) != STATUS_SUCCESS) return kNoMemory;
    RfimBuildDsmInput(revision, function, list, std::span<uint8_t, RFIM_DSM_INPUT_LEN>(input, RFIM_DSM_INPUT_LEN));
    // Stays the result when there is no lower device; that path still runs to the end, where the
    // input is freed.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    void* lower = NdisCommonHifGetLowerDeviceObject(adapter);
    if (lower != nullptr) {
        KEVENT done;
        KeInitializeEvent(&done, os::EventType::Notification, false);
        os::IO_STATUS_BLOCK io;
        // No output buffer is passed, so only the status of the evaluation comes back, not the
        // method's own answer. The call may block without a timeout and needs a context where
        // waiting is allowed.
        status = os::IoCallDriverDeviceControl(lower, os::IOCTL_ACPI_EVAL_METHOD, false,
                                               std::span<const uint8_t>(input, RFIM_DSM_INPUT_LEN),
                                               {}, &done, &io);
        // The input stays in use until a late answer has come.
        if (status == STATUS_PENDING) {
            os::WaitForSingleObject(&done, nullptr);
            status = io.Status;
        }
    }
    DBGPRINT(DBG_INIT, status == STATUS_SUCCESS ? DBG_LVL_INFO : DBG_LVL_WARN,
             "band report evaluation: 0x%08x", static_cast<uint32_t>(status));
    FreeMemoryWithMetaData(input, RFIM_DSM_INPUT_LEN);
    return status;
}

void ACPIAddWiFiRF(AdapterContext* adapter, PortContext* port, SarPlatformTables* store) {
    if (adapter == nullptr || port == nullptr || store == nullptr) return;
    const uint8_t primary = port->Channel;
    uint8_t centre = 0;
    // The primary channel alone does not give the edges: at 80 MHz, channel 36 lies in a block
    // centred on 42. Each band finds its centre differently, and 0 means none was found.
    if (port->Band == BAND_6G) {
        const TargetBssCaps& caps = adapter->TargetBssCaps;
        He6gCentralChannelDecision(primary, caps.He6gOpWidth, caps.He6gSegment0, &centre);
    } else if (port->Band == BAND_5G && port->OperatingBw == 0) {
        // A 20 MHz channel is its own centre.
        centre = primary;
    } else if (port->Band == BAND_5G) {
        Vht5GCentralChannelDecision(adapter, primary, port->OperatingBw, &centre);
    } else {
        centre = port->PortCentralChannel;
    }
    if (centre == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "band report: no centre for channel %u", primary);
        return;
    }
    uint32_t centreKhz = 0;
    GetCentralChFreqByPrimaryCh(adapter, primary, port->Band == BAND_6G ? 1 : 0, centre, &centreKhz);
    // Half the channel width: 3 stands for 160 MHz, 2 for 80, 1 for 40 and anything else for 20.
    const uint32_t halfKhz = port->OperatingBw == 3   ? 80000
                             : port->OperatingBw == 2 ? 40000
                             : port->OperatingBw == 1 ? 20000
                                                      : 10000;
    // Widened before the multiplication, because 5 GHz in Hz does not fit 32 bits. Channel 36 at
    // 20 MHz has its centre at 5180000 kHz, so the range is 5170000000 to 5190000000 Hz.
    const uint64_t low = uint64_t{centreKhz - halfKhz} * 1000;
    const uint64_t high = uint64_t{centreKhz + halfKhz} * 1000;
    // Tested before reporting: a range the store cannot hold could not be withdrawn later, so it
    // is not announced at all.
    if (store->RfimRangeCount >= SAR_RFIM_RANGE_MAX) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "band report: %u ranges held, %llu-%llu Hz not reported",
                 store->RfimRangeCount, static_cast<unsigned long long>(low),
                 static_cast<unsigned long long>(high));
        return;
    }
    RfimBandList list;
    list.Count = 1;
    list.Action = RFIM_ACTION_ADD;
    list.Ranges[0][0] = low;
    list.Ranges[0][1] = high;
    // The status is not looked at; the range is stored either way and will be part of the next
    // removal.
    ACPIConfigAMDWiFiRF(adapter, 1, 1, list);
    store->RfimRanges[store->RfimRangeCount][0] = low;
    store->RfimRanges[store->RfimRangeCount][1] = high;
    ++store->RfimRangeCount;
}

void SarRemoveAMDWiFiRF(AdapterContext* adapter, PortContext*, SarPlatformTables* store) {
    // A second call without an addition in between ends here, because the count is then 0.
    if (adapter == nullptr || store == nullptr || store->RfimRangeCount == 0) return;
    RfimBandList list;
    list.Count = std::min(store->RfimRangeCount, SAR_RFIM_RANGE_MAX);
    list.Action = RFIM_ACTION_REMOVE;
    // The ranges must be copied before the store is cleared on the next line. The port is not
    // consulted, so ranges added for any port are withdrawn together.
    std::memcpy(list.Ranges, store->RfimRanges, sizeof list.Ranges);
    std::memset(store->RfimRanges, 0, sizeof store->RfimRanges);
    ACPIConfigAMDWiFiRF(adapter, 1, 1, list);
    store->RfimRangeCount = 0;
}
