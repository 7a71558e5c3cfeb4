/*
 * Reaches the chip over PCIe: register and configuration access, ring bookkeeping, command sends,
 * interrupt registration and the return of ownership to the firmware. A register access is first
 * translated to an offset in the mapped window; an address the map does not cover goes through a
 * movable window, which RemapLock guards because its position is shared state. Commands are copied
 * into a DMA packet and queued on a ring under that ring's own lock. Ownership is counted in
 * OwnRefCount, and the release that brings it to 0 may give the device away under OwnLock.
 */
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/hal/common/hal_ser.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/ndis/interrupt.h"

// When set, these take the place of the PCIe access in HW_IO_READ32 and HW_IO_WRITE32. The access
// checks still run first, and a status from the read hook feeds the same error counting.
HwIoRead32Fn gHwIoRead32 = nullptr;
HwIoWrite32Fn gHwIoWrite32 = nullptr;

namespace {

// Registers that may be touched while the firmware owns the device; any
// other access then only earns a warning trace.
constexpr uint32_t FwOwnAccessibleRegisterList[] = {
    0x7C024204, 0x7C060010, 0x7C024200, 0x7C0241F4, 0xE0094,    0xE021C,    0xE00B4,
    0xE0238,    0xE00A0,    0xE022C,    0xE0234,    0xE00A4,    0xE0288,    0xE0138,
    0xE0150,    0xDF000,    0xE0168,    0xE0164,    0xE0294,    0xE00A8,    0xE022C,
    0xE00AC,    0xE023C,    0xE015C,    0xE02C8,    0xE0294,    0x7C00E24C, 0x40444,
    0x40430,    0x4044C,    0x40450,    0x74030188, 0xF1000,    0xF1514,    0xF1504,
    0xF1564,    0xF1554,    0xF1544,    0xF1524,    0xF1534,    0xFE2A0,    0xFE2A8,
    0xFE2A4,    0xFF408,    0xFF40C,    0xFF410,    0xFF414,    0xFF418,    0xFF41C,
    0xFF420,    0xFF424,    0xFF428,    0xFF42C,    0xFF430,    0xFE370,    0xE0000,
    0xE02D4,    0xE0414,    0xE0418,    0xE042C,    0xE0430,    0xE041C,    0xE0420,
    0xE0410,    0xE0434,    0xE014C,    0xE0448,    0xE016C};
// Counts entries, repeated addresses included, so it must change with the list. The lookup is a
// linear search, so the order of entries is free.
static_assert(std::size(FwOwnAccessibleRegisterList) == 68);

// Chip addresses the newer generation reaches through the L1 window; the
// chip's own 0x7C000000 block appears there 0x64000000 lower.
constexpr uint32_t kL1AliasDelta = 0x64000000;
// Subtracted from the L2 window's chip address to get the bus address the L1 window is pointed at
// before an L2 access.
constexpr uint32_t kL2DataWindowDelta = 0x64000000;
// The low 16 bits select a byte inside the 64 KB page; the upper 16 bits select the page.
constexpr uint32_t kL1PageMask = 0xFFFF;
// The most a range read takes through the L2 window before it has to move the window.
constexpr uint32_t kRangeChunk = 0x10000;

// Both ends are part of the range.
bool InRange(uint32_t address, uint32_t first, uint32_t last) {
    return address >= first && address <= last;
}

// Diagnosis only: the access goes ahead whatever is found here. The relaxed load is enough because
// only a trace depends on it.
void CheckAccess(AdapterContext* adapter, uint32_t address) {
    if (adapter->FwOwned.load(std::memory_order_relaxed) != 0 &&
        std::find(std::begin(FwOwnAccessibleRegisterList), std::end(FwOwnAccessibleRegisterList),
                  address) == std::end(FwOwnAccessibleRegisterList)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "register 0x%08x touched while the firmware owns it",
                 address);
    }
    if (adapter->Registry.MmioMonitorEn != 0 && adapter->ChipOps.CheckRegisterAddress != nullptr) {
        adapter->ChipOps.CheckRegisterAddress(address);
    }
}

// True once the device is removed or while no window is mapped. The context must already point to
// its adapter.
bool DeviceUnreachable(const HifPciContext* hif) {
    const uint32_t flags = hif->Adapter->AdapterFlags.load(std::memory_order_relaxed);
    return (flags & (AF_REMOVED | AF_SURPRISE_REMOVED)) != 0 || hif->RegisterWindow == nullptr;
}

// A window offset the mapped window holds a whole register at.
bool InsideWindow(const HifPciContext* hif, uint32_t offset) {
    const uint32_t length = hif->RegisterWindow->Length();
    // The offset is compared with the length before the subtraction, so the unsigned difference
    // cannot wrap. For a length of 0x1000, offset 0xFFC passes, 0x1000 is past the end, and 0xFFE
    // fails the alignment test.
    return offset % 4 == 0 && offset < length && length - offset >= 4;
}

// A translated access without any remap step: false when the map does not
// cover the address or the offset lies outside the mapped window.
bool DirectRead(HifPciContext* hif, uint32_t address, uint32_t* value) {
    uint32_t offset = 0;
    // On failure *value keeps what the caller put there, which is why callers preset it.
    if (!NdisCommonHifPciTranslateAddress(hif->Adapter, address, &offset)) return false;
    if (!InsideWindow(hif, offset)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "chip address 0x%08x: offset 0x%x outside the window",
                 address, offset);
        return false;
    }
    *value = NdisReadRegisterUlong(hif->RegisterWindow, offset);
    return true;
}

bool DirectWrite(HifPciContext* hif, uint32_t address, uint32_t value) {
    uint32_t offset = 0;
    if (!NdisCommonHifPciTranslateAddress(hif->Adapter, address, &offset)) return false;
    if (!InsideWindow(hif, offset)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "chip address 0x%08x: offset 0x%x outside the window",
                 address, offset);
        return false;
    }
    NdisWriteRegisterUlong(hif->RegisterWindow, offset, value);
    // Keeps later accesses from being moved ahead of this write. The remap helpers depend on it,
    // as they write a window's control register and then access through that window.
    KeMemoryBarrier();
    return true;
}

// May be null, and so may the L1 and L2 entries inside it; users test each one they need.
const RemapWindowDescriptor* RemapWindows(const HifPciContext* hif) {
    return hif->Adapter->ChipInfo.RemapWindows;
}

// Points the L1 window at the 64 KB page holding busAddress; returns the
// control register's old value for the restore.
uint32_t ProgramL1(HifPciContext* hif, const RemapWindowDesc& l1, uint32_t busAddress) {
    uint32_t old = 0;
    DirectRead(hif, l1.RemapRegister, &old);
    // Replaces only the page field and keeps the register's other bits. For bus address 0x18021234
    // the page number is 0x1802, moved up by the window's shift. The caller must hold RemapLock
    // until the old value is written back.
    DirectWrite(hif, l1.RemapRegister, (old & ~l1.Mask) | ((busAddress >> 16) << l1.Shift));
    return old;
}

// L1 needs one remap step, L2 two: the L1 window is set first and then the L2 window's own
// register.
enum class Route { L1, L2 };

// Where the newer generation reaches an address its map does not cover.
Route RouteOf(uint32_t address, uint32_t* busAddress) {
    *busAddress = address;
    // These ranges are reachable through L1 under their own address, so busAddress stays
    // unchanged.
    if (InRange(address, 0x18000000, 0x18BFFFFF) || InRange(address, 0x70000000, 0x77FFFFFF) ||
        address >= 0xF0000000) {
        return Route::L1;
    }
    // The chip's own block needs the lower alias: 0x7C020010 becomes 0x18020010.
    if (InRange(address, 0x7C000000, 0x7C3FFFFF)) {
        *busAddress = address - kL1AliasDelta;
        return Route::L1;
    }
    // Everything else takes the longer L2 route, which wants the chip address itself.
    return Route::L2;
}

// Runs one access with the L1 window pointed at the page of busAddress. The callback gets a chip
// address inside the window: for 0x18020010 that is the window base plus 0x0010. It runs under
// RemapLock, which is not recursive, so it must not start another remapped access.
template <typename Access>
void WithL1(HifPciContext* hif, uint32_t busAddress, Access access) {
    const RemapWindowDescriptor* windows = RemapWindows(hif);
    if (windows == nullptr || windows->L1 == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "L1 access to 0x%08x: the chip has no L1 window",
                 busAddress);
        return;
    }
    const RemapWindowDesc& l1 = *windows->L1;
    NdisAcquireSpinLock(&hif->RemapLock);
    const uint32_t old = ProgramL1(hif, l1, busAddress);
    access(l1.Base + (busAddress & kL1PageMask));
    // The old page is put back before the lock is released, so the next holder finds the window
    // where it was.
    DirectWrite(hif, l1.RemapRegister, old);
    NdisReleaseSpinLock(&hif->RemapLock);
}

// Runs one access through the L2 window. The order matters: the L1 window is set for the L2
// window's page, then the full target address goes into the L2 remap register, and only then does
// the callback access the L2 base. Only the L1 register is restored, so the L2 register keeps the
// last address and every use has to write it again.
template <typename Access>
void WithL2(HifPciContext* hif, uint32_t address, Access access) {
    const RemapWindowDescriptor* windows = RemapWindows(hif);
    if (windows == nullptr || windows->L1 == nullptr || windows->L2 == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "L2 access to 0x%08x: the chip has no L2 window",
                 address);
        return;
    }
    const RemapWindowDesc& l1 = *windows->L1;
    const RemapWindowDesc& l2 = *windows->L2;
    NdisAcquireSpinLock(&hif->RemapLock);
    const uint32_t old = ProgramL1(hif, l1, l2.Base - kL2DataWindowDelta);
    DirectWrite(hif, l2.RemapRegister, address);
    access(l2.Base);
    DirectWrite(hif, l1.RemapRegister, old);
    NdisReleaseSpinLock(&hif->RemapLock);
}

// Decides between the L1 and L2 windows and the older single window for addresses the map does not
// cover.
bool IsNewerGeneration(const AdapterContext* adapter) {
    return IsKestrelDeviceId(adapter->PciDeviceId);
}

}  // namespace

// The driver's common register read. It sets *value to 0 first, so a refused access does not leave
// the caller with stale data.
NTSTATUS HW_IO_READ32(AdapterContext* adapter, uint32_t address, uint32_t* value) {
    CheckAccess(adapter, address);
    *value = 0;
    const NTSTATUS status = gHwIoRead32 != nullptr
                                ? gHwIoRead32(adapter, address, value)
                                : NdisCommonHifPciRegRead(adapter->HifPciContext, address, value);
    // Feeds the count of consecutive lost reads. Any other status, a refused address included,
    // sets the count back to 0, so scattered failures do not add up to a reset.
    if (status == STATUS_DEVICE_REMOVED) {
        IoErrRecovery(adapter, true);
    } else if (adapter->HifPciContext != nullptr) {
        adapter->HifPciContext->IoErrCount.store(0, std::memory_order_relaxed);
    }
    return status;
}

// Same path as the read, but a lost device is only returned, not counted: recovery is driven by
// reads.
NTSTATUS HW_IO_WRITE32(AdapterContext* adapter, uint32_t address, uint32_t value) {
    CheckAccess(adapter, address);
    if (gHwIoWrite32 != nullptr) return gHwIoWrite32(adapter, address, value);
    return NdisCommonHifPciRegWrite(adapter->HifPciContext, address, value);
}

bool NdisCommonHifPciTranslateAddress(AdapterContext* adapter, uint32_t address,
                                      uint32_t* windowOffset) {
    return HalTranslateChipAddress(adapter, address, windowOffset);
}

// Tries the mapped window first, then the remap method of the chip's generation. *value should be
// preset, because a remapped read that is refused leaves it alone and it is examined at the end.
NTSTATUS NdisCommonHifPciRegRead(HifPciContext* hif, uint32_t address, uint32_t* value) {
    if (hif == nullptr) return STATUS_UNSUCCESSFUL;
    if (DeviceUnreachable(hif)) return STATUS_DEVICE_REMOVED;
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t offset = 0;
    if (NdisCommonHifPciTranslateAddress(hif->Adapter, address, &offset)) {
        // A translated offset beyond the window is refused and not retried through a remap, since
        // the map has already claimed the address.
        if (!InsideWindow(hif, offset)) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "read of 0x%08x refused: offset 0x%x", address,
                     offset);
            return STATUS_UNSUCCESSFUL;
        }
        *value = NdisReadRegisterUlong(hif->RegisterWindow, offset);
    } else if (IsNewerGeneration(hif->Adapter)) {
        uint32_t bus = 0;
        // L1 gets the translated bus address, L2 the original chip address.
        if (RouteOf(address, &bus) == Route::L1) {
            NdisCommonHifPciDevRegL1Read(hif, bus, value);
        } else {
            NdisCommonHifPciDevRegL2Read(hif, address, value);
        }
        DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "remapped read 0x%08x = 0x%08x", address, *value);
    } else {
        status = NdisCommonHifPciWindowRegRead(hif, address, value);
    }
    // A PCIe read that no device answers returns all ones. A register whose contents are all ones
    // is therefore reported as a removed device too.
    if (*value == 0xFFFFFFFF) status = STATUS_DEVICE_REMOVED;
    return status;
}

// Chooses its route like the read. A write returns no data, so a vanished device is noticed only
// through the flags or the missing window tested here.
NTSTATUS NdisCommonHifPciRegWrite(HifPciContext* hif, uint32_t address, uint32_t value) {
    if (hif == nullptr) return STATUS_UNSUCCESSFUL;
    if (DeviceUnreachable(hif)) return STATUS_DEVICE_REMOVED;
    uint32_t offset = 0;
    if (NdisCommonHifPciTranslateAddress(hif->Adapter, address, &offset)) {
        if (!InsideWindow(hif, offset)) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "write of 0x%08x refused: offset 0x%x", address,
                     offset);
            return STATUS_UNSUCCESSFUL;
        }
        NdisWriteRegisterUlong(hif->RegisterWindow, offset, value);
        KeMemoryBarrier();
        return STATUS_SUCCESS;
    }
    // The remapped writes bring their own barrier through DirectWrite; the older window routine
    // below has its own as well.
    if (IsNewerGeneration(hif->Adapter)) {
        uint32_t bus = 0;
        if (RouteOf(address, &bus) == Route::L1) {
            NdisCommonHifPciDevRegL1Write(hif, bus, value);
        } else {
            NdisCommonHifPciDevRegL2Write(hif, address, value);
        }
        return STATUS_SUCCESS;
    }
    return NdisCommonHifPciWindowRegWrite(hif, address, value);
}

// Older generation: one remap register selects the region and the low address bits select the
// place inside a fixed window.
NTSTATUS NdisCommonHifPciWindowRegRead(HifPciContext* hif, uint32_t address, uint32_t* value) {
    uint32_t remapOffset = 0;
    // All three conditions are settled before the lock is taken, so a refusal never moves the
    // window.
    if (!NdisCommonHifPciTranslateAddress(hif->Adapter, HIF_WINDOW_REMAP_REGISTER, &remapOffset) ||
        !InsideWindow(hif, remapOffset) ||
        !InsideWindow(hif, HIF_WINDOW_OFFSET + (address & HIF_WINDOW_OFFSET_MASK & ~3u))) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "window read of 0x%08x refused", address);
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&hif->RemapLock);
    // The previous region is not restored. That is sound because the read and the write routine
    // both set the register afresh under the same lock before they touch the window.
    NdisWriteRegisterUlong(hif->RegisterWindow, remapOffset, address & HIF_WINDOW_BASE_MASK);
    // Without this barrier the data access could run ahead of the remap and hit the region
    // selected before.
    KeMemoryBarrier();
    *value = NdisReadRegisterUlong(hif->RegisterWindow,
                                   HIF_WINDOW_OFFSET + (address & HIF_WINDOW_OFFSET_MASK));
    NdisReleaseSpinLock(&hif->RemapLock);
    return STATUS_SUCCESS;
}

NTSTATUS NdisCommonHifPciWindowRegWrite(HifPciContext* hif, uint32_t address, uint32_t value) {
    uint32_t remapOffset = 0;
    if (!NdisCommonHifPciTranslateAddress(hif->Adapter, HIF_WINDOW_REMAP_REGISTER, &remapOffset) ||
        !InsideWindow(hif, remapOffset) ||
        !InsideWindow(hif, HIF_WINDOW_OFFSET + (address & HIF_WINDOW_OFFSET_MASK & ~3u))) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "window write of 0x%08x refused", address);
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&hif->RemapLock);
    NdisWriteRegisterUlong(hif->RegisterWindow, remapOffset, address & HIF_WINDOW_BASE_MASK);
    KeMemoryBarrier();
    NdisWriteRegisterUlong(hif->RegisterWindow,
                           HIF_WINDOW_OFFSET + (address & HIF_WINDOW_OFFSET_MASK), value);
    // Completes the data write before the lock is given up; otherwise the next holder could move
    // the window while the write is still under way.
    KeMemoryBarrier();
    NdisReleaseSpinLock(&hif->RemapLock);
    return STATUS_SUCCESS;
}

// Takes the bus address RouteOf produced, not the chip address. Each of these four wrappers
// supplies just the access; locking, remapping and restoring are done by WithL1 and WithL2.
void NdisCommonHifPciDevRegL1Read(HifPciContext* hif, uint32_t address, uint32_t* value) {
    WithL1(hif, address, [&](uint32_t at) { DirectRead(hif, at, value); });
}

void NdisCommonHifPciDevRegL1Write(HifPciContext* hif, uint32_t address, uint32_t value) {
    WithL1(hif, address, [&](uint32_t at) { DirectWrite(hif, at, value); });
}

void NdisCommonHifPciDevRegL2Read(HifPciContext* hif, uint32_t address, uint32_t* value) {
    WithL2(hif, address, [&](uint32_t at) { DirectRead(hif, at, value); });
}

void NdisCommonHifPciDevRegL2Write(HifPciContext* hif, uint32_t address, uint32_t value) {
    WithL2(hif, address, [&](uint32_t at) { DirectWrite(hif, at, value); });
}

// Copies a stretch of chip memory through the L2 window, moving it on every 64 KB. RemapLock is
// held for the whole copy, so other remapped accesses wait and the processor stays at dispatch
// level; long ranges cost accordingly. An empty destination succeeds without reading data.
NTSTATUS NdisCommonHifPciReadRegRange(HifPciContext* hif, uint32_t address,
                                      std::span<uint8_t> destination) {
    if (hif == nullptr) return STATUS_UNSUCCESSFUL;
    if (DeviceUnreachable(hif)) return STATUS_DEVICE_REMOVED;
    const RemapWindowDescriptor* windows = RemapWindows(hif);
    if (windows == nullptr || windows->L1 == nullptr || windows->L2 == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "range read: the chip has no L2 window");
        return STATUS_SUCCESS;
    }
    const RemapWindowDesc& l1 = *windows->L1;
    const RemapWindowDesc& l2 = *windows->L2;
    NTSTATUS status = STATUS_SUCCESS;
    NdisAcquireSpinLock(&hif->RemapLock);
    const uint32_t old = ProgramL1(hif, l1, l2.Base - kL2DataWindowDelta);
    uint32_t dataOffset = 0;
    // A whole 64 KB chunk must fit in the mapped window from this offset, since the loops below
    // read it without further checks. The length test comes before the subtraction to avoid a
    // wrap.
    if (!NdisCommonHifPciTranslateAddress(hif->Adapter, l2.Base, &dataOffset) ||
        dataOffset >= hif->RegisterWindow->Length() ||
        hif->RegisterWindow->Length() - dataOffset < kRangeChunk) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        const size_t total = destination.size();
        // For 0x10005 bytes the first pass copies 0x10000 and the second 5.
        for (size_t offset = 0; offset < total; offset += kRangeChunk) {
            const size_t chunk = std::min<size_t>(kRangeChunk, total - offset);
            // Moves the window to this chunk's start; dataOffset stays the same for every chunk.
            DirectWrite(hif, l2.RemapRegister, address + static_cast<uint32_t>(offset));
            size_t i = 0;
            // Reads eight bytes at a time while a full group is left; the loop after it fetches
            // the last 0 to 7 bytes singly.
            for (; i + 8 <= chunk; i += 8) {
                const uint64_t v = NdisReadRegisterUlonglong(hif->RegisterWindow,
                                                             dataOffset + static_cast<uint32_t>(i));
                for (size_t b = 0; b < 8; ++b) {
                    // Lowest byte first: 0x0807060504030201 is stored as 01, 02, 03 and so on up
                    // to 08.
                    destination[offset + i + b] = static_cast<uint8_t>(v >> (8 * b));
                }
            }
            for (; i < chunk; ++i) {
                destination[offset + i] =
                    NdisReadRegisterUchar(hif->RegisterWindow, dataOffset + static_cast<uint32_t>(i));
            }
        }
    }
    // Reached on the refused path as well, because the L1 window had already been moved before the
    // check.
    DirectWrite(hif, l1.RemapRegister, old);
    NdisReleaseSpinLock(&hif->RemapLock);
    return status;
}

uint32_t NdisCommonHifPciCfgRead(HifPciContext* hif, uint32_t offset) {
    // Preset to 0, so bytes NDIS does not deliver read as 0.
    uint8_t bytes[4] = {};
    NdisMGetBusData(hif->Adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, bytes, 4);
    // Configuration space is little-endian: bytes 34 12 00 00 give 0x1234, whatever the
    // processor's own order.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void NdisCommonHifPciCfgWrite(HifPciContext* hif, uint32_t offset, uint32_t value) {
    // The reverse of the read: the lowest byte goes to the lowest offset.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    NdisMSetBusData(hif->Adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, offset, bytes, 4);
}

// ---- descriptor rings ----

uint32_t NdisCommonHifPciTxFreeCount(uint32_t cpuIndex, uint32_t doneIndex, uint32_t size) {
    // One descriptor always stays unused, so that equal indexes mean an empty ring and not a full
    // one. With 8 descriptors, cpu 2 and done 5 leave 2 free; cpu 5 and done 2 leave 4; equal
    // indexes leave 7. Both indexes must be below size.
    if (cpuIndex < doneIndex) return doneIndex - cpuIndex - 1;
    return size - 1 + doneIndex - cpuIndex;
}

// Counts the filled descriptors from cpuIndex round to dmaIndex, less one. With 8 descriptors, cpu
// 6 and dma 2 span 4 and give 3; cpu 2 and dma 5 give 2. Equal indexes count as a full turn and
// give 7.
uint32_t NdisCommonHifPciRxDoneCount(uint32_t cpuIndex, uint32_t dmaIndex, uint32_t size) {
    if (size == 0) return 0;
    uint32_t filled = size;
    if (dmaIndex < cpuIndex) {
        filled = dmaIndex + size - cpuIndex;
    } else if (cpuIndex < dmaIndex) {
        filled = dmaIndex - cpuIndex;
    }
    return filled - 1;
}

// The answer is a snapshot: with lockRing set, the lock is released before the comparison, so
// another sender may take the descriptors afterwards. A caller that already holds the ring's lock
// must pass false, as the lock is not recursive. Asking for 0 descriptors is an error.
NTSTATUS NdisCommonHifPciFreeDescriptorRequest(HifPciContext* hif, uint32_t ring, uint32_t needed,
                                               bool lockRing) {
    if (ring >= HIF_TX_RING_COUNT) return STATUS_INSUFFICIENT_RESOURCES;
    if (needed == 0) return STATUS_UNSUCCESSFUL;
    HifTxRing& r = hif->TxRing[ring];
    if (lockRing) NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    const uint32_t free = NdisCommonHifPciTxFreeCount(r.CpuIndex, r.DoneIndex, r.Size);
    if (lockRing) NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    if (free >= needed) return STATUS_SUCCESS;
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TX ring %u: %u free, %u needed", ring, free, needed);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Fetches how far the device has got on a ring. False means the value must not be used, either
// because the ring has no slots or because the index lies outside it.
bool NdisCommonHifPciReadTxDmaIndex(HifPciContext* hif, uint32_t ring, uint32_t* dmaIndex) {
    HifTxRing& r = hif->TxRing[ring];
    *dmaIndex = 0;
    HW_IO_READ32(hif->Adapter, r.Regs.DmaIndex, dmaIndex);
    *dmaIndex &= HIF_RING_INDEX_MASK;
    // The device's index is outside input: one outside the ring is a device
    // fault and is never followed.
    if (r.Slots != nullptr && *dmaIndex < r.Size) return true;
    hif->DeviceFaultCount.fetch_add(1, std::memory_order_relaxed);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "TX ring %u: DMA index %u outside %u descriptors", ring,
             *dmaIndex, r.Size);
    return false;
}

// Reclaims the descriptors the device has finished and returns how many are free. An unknown ring
// or an unusable device index gives 0, so the caller sees no room and sends nothing.
uint32_t NdisCommonHifPciUpdateTxRingIdx(HifPciContext* hif, uint32_t ring) {
    if (ring >= HIF_TX_RING_COUNT) return 0;
    HifTxRing& r = hif->TxRing[ring];
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    uint32_t dmaIndex = 0;
    if (!NdisCommonHifPciReadTxDmaIndex(hif, ring, &dmaIndex)) {
        NdisReleaseSpinLock(&hif->TxRingLock[ring]);
        return 0;
    }
    uint32_t done = r.DoneIndex;
    while (done != dmaIndex) {
        // The index alone is not enough: a descriptor is released only once its done bit is set.
        // The walk stops at the first one without it, and the next call resumes there.
        if ((r.Slots[done].Descriptor->Control & DMA_DESC_DDONE) == 0) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX ring %u: descriptor %u not done", ring, done);
            break;
        }
        N6PciTxSlotReclaimedLocked(r.Slots[done], ring, done);
        // Guarded so that the unsigned count cannot wrap below 0.
        if (r.InUse != 0) --r.InUse;
        // Wraps at the end of the ring: with 256 descriptors, 255 is followed by 0.
        done = (done + 1) % r.Size;
    }
    // Holds the last descriptor really reclaimed, which may lag behind the device's index stored
    // next to it.
    r.DoneIndex = done;
    r.DmaIndex = dmaIndex;
    const uint32_t free = NdisCommonHifPciTxFreeCount(r.CpuIndex, r.DoneIndex, r.Size);
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    return free;
}

// Copies one framed command into a DMA packet and queues it. The message buffer is not referenced
// by the packet, which has its own DMA memory. STATUS_SUCCESS means the packet was queued, not
// that the firmware has answered.
NTSTATUS NdisCommonHifPciCmdSendMsg(AdapterContext* adapter, CmdMsg* message) {
    HifPciContext* hif = adapter != nullptr ? adapter->HifPciContext : nullptr;
    if (hif == nullptr || message == nullptr || message->Buffer == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t ring = 0;
    // The flag picks the command ring or the firmware download ring; any other value is refused,
    // not mapped to a default.
    switch (message->CommandRing) {
        case 1:
            ring = TX_RING_CMD;
            break;
        case 0:
            ring = TX_RING_FWDL;
            break;
        default:
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "command for ring flag %u refused",
                     message->CommandRing);
            return STATUS_UNSUCCESSFUL;
    }
    // The smaller of the two lengths bounds the view, so the copy cannot run past the message
    // buffer.
    std::span<const uint8_t> bytes(message->Buffer,
                                   std::min(message->BufferLength, message->Capacity));
    if (message->BufferLength > TX_POOL1_BUFFER_SIZE) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "command of %u bytes refused", message->BufferLength);
        return STATUS_UNSUCCESSFUL;
    }
    // The download ring carries the image bytes only: the device takes them
    // as they come, without the descriptor and header the message was framed
    // with.
    if (message->Class == FW_CMD_CLASS_DOWNLOAD_DATA) {
        // A message that holds nothing beyond the header is refused too, as no image bytes would
        // be left to send.
        if (bytes.size() <= CMD_LEGACY_HEADER_LENGTH) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "download message of %zu bytes refused",
                     bytes.size());
            return STATUS_UNSUCCESSFUL;
        }
        bytes = bytes.subspan(CMD_LEGACY_HEADER_LENGTH);
    }
    TxDmaqPacket* packet = TxDmaqAlloc(adapter, 1);
    if (packet == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "no command packet free");
        return STATUS_UNSUCCESSFUL;
    }
    // From here on each failure has to give the packet back. The size is checked against the
    // packet's own buffer, after any header was cut off.
    if (NdisCommonHifPciFreeDescriptorRequest(hif, ring, 1, true) != STATUS_SUCCESS ||
        bytes.size() > packet->DmaBufferSize) {
        TxDmaqFree(adapter, packet);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(packet->DmaBuffer, bytes.data(), bytes.size());
    packet->DmaByteCount = static_cast<uint32_t>(bytes.size());
    const NTSTATUS status = N6PciTxSendCmd(hif, packet, ring, message->SlotTicket);
    // A failed send leaves the packet with this routine, which frees it; after a successful one it
    // must not be touched here.
    if (status != STATUS_SUCCESS) {
        TxDmaqFree(adapter, packet);
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "command on TX ring %u failed 0x%08x", ring,
                 static_cast<uint32_t>(status));
        // The waiting caller learns of the failure now, not at its time-out.
        ZqCmdEventCompleteWaitingFwCmd(adapter, FW_TX_DONE_LEGACY, {}, message->SlotTicket, status,
                                       false);
    }
    return status;
}

// ---------------------------------------------------------------- interrupt registration

NDIS_STATUS NdisCommonHifPciRegisterInterrupt(HifPciContext* hif) {
    // The adapter must be linked and its chip operations filled in by now, because the table below
    // is built from them.
    AdapterContext* adapter = hif->Adapter;
    const ChipOps& ops = adapter->ChipOps;
    // Zeroed first, so a handler the chip does not offer stays null.
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                    NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    // The chip routines take the adapter; NDIS hands back the context given
    // at registration, which is the adapter.
    if (ops.PciIsr != nullptr) {
        // A lambda without captures converts to the plain function pointer NDIS expects. It looks
        // the chip routine up again at each interrupt, through the adapter.
        chars.InterruptHandler = [](void* context, bool* queueDpc, uint32_t* targets) {
            auto* ad = static_cast<AdapterContext*>(context);
            return ad->ChipOps.PciIsr(ad, queueDpc, targets);
        };
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no PciIsr");
    }
    if (ops.PciHandleInterrupt != nullptr) {
        chars.InterruptDpcHandler = [](void* context, void*, void*, void*) {
            auto* ad = static_cast<AdapterContext*>(context);
            ad->ChipOps.PciHandleInterrupt(ad);
        };
    }
    if (ops.DisableInterrupt != nullptr) {
        // A platform routine is registered here, not the chip's own, but only if the chip has the
        // operation.
        chars.DisableInterruptHandler = N6PciDisableInterrupt;
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no DisableInterrupt");
    }
    if (ops.EnableInterrupt != nullptr) {
        chars.EnableInterruptHandler = N6PciEnableInterrupt;
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no EnableInterrupt");
    }
    // Message-signalled interrupts are offered only if the chip has a routine for them; otherwise
    // registration asks for line interrupts alone.
    chars.MsiSupported = ops.PciMsr != nullptr ? 1 : 0;
    if (ops.PciMsr != nullptr) {
        chars.MessageInterruptHandler = [](void* context, uint32_t messageId, bool* queueDpc,
                                           uint32_t* targets) {
            auto* ad = static_cast<AdapterContext*>(context);
            return ad->ChipOps.PciMsr(ad, messageId, queueDpc, targets);
        };
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "chip has no PciMsr");
    }
    chars.MessageInterruptDpcHandler = N6PciHandleMSInterrupt;
    chars.DisableMessageInterruptHandler = N6PciDisableMSInterrupt;
    chars.EnableMessageInterruptHandler = N6PciEnableMSInterrupt;
    NDIS_HANDLE handle = nullptr;
    // Interrupts can arrive before this call returns, so the table is complete and the adapter
    // must be ready beforehand.
    const NDIS_STATUS status =
        NdisMRegisterInterruptEx(adapter->MiniportAdapterHandle, adapter, &chars, &handle);
    // The local handle starts as null, so if registration yields none, the later deregistration
    // finds null and does nothing.
    hif->InterruptHandle = handle;
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "interrupt registration 0x%08x", static_cast<uint32_t>(status));
    return status;
}

// ---------------------------------------------------------------- ownership

NTSTATUS NdisCommonHifPciPmSetDriverOwn(AdapterContext* adapter) {
    // A missing operation is a failure here, unlike the optional steps elsewhere: the caller must
    // not believe it owns the device.
    if (adapter->ChipOps.HifPciPmSetDriverOwn == nullptr) return STATUS_UNSUCCESSFUL;
    return adapter->ChipOps.HifPciPmSetDriverOwn(adapter);
}

namespace {

// In units of 100 ns, so limits compared with a difference of two results must use that unit.
int64_t SystemTime() {
    int64_t now = 0;
    NdisGetCurrentSystemTime(&now);
    return now;
}

// Drops one reference; never below 0, which would mean an unpaired release.
// Returns the references left.
uint32_t DropOwnRef(AdapterContext* adapter) {
    // Lock-free, because one caller drops its reference without holding OwnLock. A failed exchange
    // reloads count, and the loop tries again with the fresh value.
    uint32_t count = adapter->OwnRefCount.load();
    while (count != 0 && !adapter->OwnRefCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware own without a driver-own reference");
        return 0;
    }
    // A successful exchange leaves count at the old value, so count - 1 is what remains: 2 becomes
    // 1 and 1 is returned.
    return count - 1;
}

// Why the last reference may not hand the device over now; null when it may.
const char* HandOverBlocked(AdapterContext* adapter, uint8_t skip) {
    // Tested first, so the checks that follow, the chip's interrupt status among them, run only
    // while the driver has the device.
    if (adapter->FwOwned.load() != 0) return "firmware owns the device already";
    if (skip != 0) return "skip requested";
    if (adapter->ChipOps.ReadHostIntStatus != nullptr &&
        adapter->ChipOps.ReadHostIntStatus(adapter) != 0) {
        return "interrupt status pending";
    }
    // With the handshake running or failed, who holds the device is not settled, so it is not
    // given away.
    const uint32_t handshake = adapter->OwnHandshakeState.load();
    if (handshake == OWN_HANDSHAKE_RUNNING || handshake == OWN_HANDSHAKE_FAILED) {
        return "driver-own handshake running or failed";
    }
    // The firmware's error-recovery handshake needs the host on the chip.
    const uint32_t ser = adapter->SerState.load();
    if (ser == SER_STATE_NEWER || ser == SER_STATE_OLDER) return "system error recovery running";
    // A packet still waiting for DMA, or a busy command slot below, needs the device in the
    // driver's hands until it is finished.
    if (TxDWaitqStat(adapter) != 0) return "command or management packet waits for DMA";
    if (ZqCmdQueueValidCheck(adapter)) return "firmware command slot busy";
    return nullptr;
}

// Mode 1 is used when the link may relax and 0 to take that back. Chips without the operation skip
// the step.
void ChipLtr(AdapterContext* adapter, uint8_t mode) {
    if (adapter->ChipOps.PcieLTRValue != nullptr) adapter->ChipOps.PcieLTRValue(adapter, mode, 1);
}

}  // namespace

// Ends one ownership bracket. It waits for a running handshake if so configured, drops the
// reference, and on the last one checks for pending work before offering the device to the
// firmware. OwnLock is held across the check and the hand-over so that they act as one step.
NTSTATUS NdisCommonHifPciPmSetFwOwn(AdapterContext* adapter, uint8_t skip) {
    NdisAcquireSpinLock(&adapter->OwnLock);
    if (adapter->Registry.TovoSolution != 0) {
        const int64_t start = SystemTime();
        while (adapter->OwnBusyCount.load() != 0) {
            // The lock is released during the delay so that the other side can make progress. It
            // is taken again before the count is re-read, so the loop is left normally with the
            // lock held and nothing running.
            NdisReleaseSpinLock(&adapter->OwnLock);
            NdisCommonDelayUs(adapter->Registry.LockFreeDriverOwnDelay);
            // Tested while the lock is released, which is why this return has no release of its
            // own.
            if (SystemTime() - start > OWN_BUSY_WAIT_LIMIT) {
                // The bracket still ends; the device stays with the driver
                // until a later release finds nothing running.
                DropOwnRef(adapter);
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware own: handshake still running");
                return STATUS_UNSUCCESSFUL;
            }
            NdisAcquireSpinLock(&adapter->OwnLock);
        }
    }
    // Other brackets are still open, so the device stays with the driver.
    if (DropOwnRef(adapter) != 0) {
        NdisReleaseSpinLock(&adapter->OwnLock);
        return STATUS_SUCCESS;
    }
    // The reference is already gone, so a blocked hand-over still counts as success. The device
    // stays until a later bracket ends with nothing pending.
    if (const char* reason = HandOverBlocked(adapter, skip)) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "no hand-over: %s", reason);
        NdisReleaseSpinLock(&adapter->OwnLock);
        return STATUS_SUCCESS;
    }
    const bool halting = (adapter->AdapterFlags.load() & AF_HALTING) != 0;
    // During a halt the link is left fully awake, even in low-power mode.
    const bool sleepLink = adapter->LowPowerMode != 0 && !halting;
    NTSTATUS status = STATUS_SUCCESS;
    if (adapter->FwOwnWanted.load() == 0) {
        // Bring-up still runs: the device stays, only the link may relax.
        if (adapter->Registry.BatteryLifeImprove == 0 && TxDoneWaitqTotal(adapter) == 0 && sleepLink) {
            if (adapter->ChipOps.PcieMacL1ssEnable != nullptr) adapter->ChipOps.PcieMacL1ssEnable(adapter, 1);
            ChipLtr(adapter, 1);
            adapter->LowPowerLinkSet = 1;
        }
    } else {
        // Done before the hand-over, while the driver may still touch the chip freely.
        if (sleepLink) {
            ChipLtr(adapter, 1);
            adapter->LowPowerLinkSet = 1;
        }
        // Starts as 0, so a chip without the operation is treated like a firmware that did not
        // take the device.
        uint8_t fwOwns = 0;
        if (adapter->ChipOps.PmSetFwOwn != nullptr) adapter->ChipOps.PmSetFwOwn(adapter, &fwOwns);
        if (fwOwns != 0) {
            // Set only after the chip confirms the hand-over. From then on CheckAccess warns about
            // registers outside its list.
            adapter->FwOwned.store(1);
        } else {
            uint8_t driverOwns = 0;
            // Asks for the device back, so that a hand-over that stopped halfway does not leave it
            // without an owner. FwOwned is not set on this path.
            if (adapter->ChipOps.PmSetDriverOwn != nullptr) {
                adapter->ChipOps.PmSetDriverOwn(adapter, &driverOwns);
            }
            // Takes back the relaxed link setting, as the driver goes on using the device.
            ChipLtr(adapter, 0);
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "firmware did not take the device");
            status = STATUS_UNSUCCESSFUL;
        }
    }
    NdisReleaseSpinLock(&adapter->OwnLock);
    return status;
}

// Tells whether an address can be reached without moving a remap window. It touches no register
// and takes no lock, and it does not look at the removal flags.
bool NdisCommonHifPciDirectAddressValid(AdapterContext* adapter, uint32_t address) {
    HifPciContext* hif = adapter != nullptr ? adapter->HifPciContext : nullptr;
    if (hif == nullptr || hif->RegisterWindow == nullptr) return false;
    uint32_t offset = 0;
    return NdisCommonHifPciTranslateAddress(adapter, address, &offset) && InsideWindow(hif, offset);
}
