/*
 * Selects chip-specific set-up, identification and ROM-version code by the adapter's PCI device
 * id, and holds the register, address-map and DMA helpers that the chip models share. A set-up
 * routine leaves its results in the adapter: constants in ChipInfo and function pointers in
 * ChipOps, which the wrappers here test for null before calling. Register work goes through
 * HW_IO_READ32 and HW_IO_WRITE32. Ring set-up has a fixed order: DMA configured off, rings and
 * prefetch programmed, DMA configured on, with each host ring rebuilt under its own spin lock.
 */
#include "driver/hal/common/hal.h"

#include <algorithm>
#include <initializer_list>
#include <cstring>

#include "driver/hal/chips/finch.h"
#include "driver/hal/chips/heron.h"
#include "driver/hal/chips/kestrel.h"
#include "driver/hal/chips/osprey.h"
#include "driver/hal/chips/wren.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/platform/cpuid.h"

namespace {

// Puts the first letter in the high byte: 'U' (0x55) and 'S' (0x53) give 0x5553. The casts to
// uint8_t keep a negative char from spreading its sign bits over the other letter.
constexpr uint16_t CountryWord(char a, char b) {
    return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}

// U-NII-4: channels 169 to 177, 20 MHz steps of 4.
constexpr DomainSubband kUnii4{125, 2, 4, 169, 3, 0, 0};
constexpr uint16_t kCountriesUs[] = {CountryWord('U', 'S')};
constexpr uint16_t kCountriesUsCa[] = {CountryWord('U', 'S'), CountryWord('C', 'A')};
// The 1 here and the 2 in the next group are the lengths of the country arrays beside them. The
// group holds a bare pointer, so the number must change together with the array.
constexpr DomainGroup kBand59Us[] = {{kCountriesUs, 1, 0, nullptr, {kUnii4}}};
constexpr DomainGroup kBand59UsCa[] = {{kCountriesUsCa, 2, 0, nullptr, {kUnii4}}};

// The macro drops the slot number, so names land in the order of the list. ChipOpsSlotName indexes
// this array by slot, which is right as long as the list runs in slot order from 0.
constexpr const char* kSlotNames[CHIP_OPS_SLOT_COUNT] = {
#define CHIP_OPS_NAME(slot, name, type) #name,
    CHIP_OPS_SLOTS(CHIP_OPS_NAME)
#undef CHIP_OPS_NAME
};

constexpr uint32_t kRomPollDelayUs = 1000;
constexpr uint32_t kChipIdSettleUs = 100;

// The sum is tested, not the size alone: a row of size 0 with a nonzero base does not end the map,
// it just matches no address.
bool IsEndRow(const ChipAddressMapRow& row) { return row.ChipBase + row.Size == 0; }

// Chip internal memory that the register-access watch looks after.
constexpr uint32_t kWatchedSpanA = 0x82000000;
constexpr uint32_t kWatchedSpanB = 0x83000000;
constexpr uint32_t kWatchedSpanSize = 0x100000;
struct AllowedWindow {
    uint32_t Base;
    uint32_t Size;
};
// These windows all lie inside span A. The first one covers 0x820C0000 to 0x820C3FFF, so
// 0x820C4000 is already outside it.
constexpr AllowedWindow kAllowedWindows[] = {
    {0x820C0000, 0x4000}, {0x820C8000, 0x2000}, {0x820CC000, 0x2000}, {0x820B0000, 0x1000}};

// One unsigned comparison tests both ends. For base 0x820C0000 and size 0x4000, address 0x820C3FFF
// gives 0x3FFF and is inside, 0x820C4000 gives 0x4000 and is outside, and 0x820BFFFF wraps to
// 0xFFFFFFFF and is outside too. No base + size is formed, so a span near the top of the address
// range cannot overflow.
bool InSpan(uint32_t address, uint32_t base, uint32_t size) { return address - base < size; }

}  // namespace

// The span refers to an array with static lifetime, so HalSetBand59Groups can keep its pointer
// without copying.
std::span<const DomainGroup> HalBand59GroupsUs() { return kBand59Us; }

// The whole structure is cleared first, so a chip model must call this before it fills in its own
// fields; a later call would wipe them.
void HalChipInfoCommon(ChipInfo* info) {
    *info = ChipInfo{};
    // The copy below is by bytes, so the element type here has to stay the same as that of the
    // AntennaGain field.
    constexpr uint16_t kAntennaGain[CHIP_ANTENNA_GAIN_COUNT] = {6, 9, 9, 9, 9, 9, 8, 9, 8};
    std::memcpy(info->AntennaGain, kAntennaGain, sizeof(kAntennaGain));
    info->RxAmsduHdrPad = 2;
    info->StaRecOptionMask = 15;
    info->KeyCmdFormat = 2;
    info->PhyCfgLayout = 2;
}

// Walks a list of pointers to members, so one loop body serves all six names. A new file name that
// can change after set-up has to be added to this list to be refreshed.
void HalRefreshChipInfo(AdapterContext* adapter, const ChipInfo& fresh) {
    ChipInfo& live = adapter->ChipInfo;
    for (const char* ChipInfo::*name :
         {&ChipInfo::FwRamImageName, &ChipInfo::RomPatchImageName, &ChipInfo::EepromImageName,
          &ChipInfo::BtPatchImageName, &ChipInfo::PwrLimitFileName, &ChipInfo::PwrLimitFileName2}) {
        // Compares the pointers, not the text, and takes over the pointer itself. The strings must
        // therefore outlive the adapter's use of them, and an unchanged name causes no write.
        if (live.*name != fresh.*name) live.*name = fresh.*name;
    }
}

// Ids beyond CHIP_CAL_ID_MAX are dropped without a trace, and CalIdCount is the number really
// copied. Entries past that count keep their old contents, so readers must go by the count.
void HalSetCalIds(ChipInfo* info, std::span<const uint32_t> ids) {
    const size_t count = std::min<size_t>(ids.size(), CHIP_CAL_ID_MAX);
    std::copy_n(ids.begin(), count, info->CalIds);
    info->CalIdCount = static_cast<uint32_t>(count);
}

// Keeps a pointer into the caller's table, which must stay alive as long as the ChipInfo. The
// count is held in eight bits, so a table may have at most 255 groups.
void HalSetBand59Groups(ChipInfo* info, std::span<const DomainGroup> groups) {
    info->Band59Cap = 1;
    info->Band59Groups = groups.data();
    info->Band59GroupCount = static_cast<uint8_t>(groups.size());
}
std::span<const DomainGroup> HalBand59GroupsUsCa() { return kBand59UsCa; }

// Ids of variants share one set-up routine. A new id also needs its case in HalReadChipId and
// HalQueryRomVersion, since each of them has its own switch and treats an unlisted id as unknown.
void HalSelectChipByDeviceId(AdapterContext* adapter) {
    switch (adapter->PciDeviceId) {
        case PCI_DEVICE_ID_OSPREY:
        case PCI_DEVICE_ID_OSPREY_B:
            OspreyChipSetup(adapter);
            break;
        case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B:
            HeronChipSetup(adapter);
            break;
        case PCI_DEVICE_ID_WREN:
            WrenChipSetup(adapter);
            break;
        case PCI_DEVICE_ID_FINCH:
            FinchChipSetup(adapter);
            break;
        case PCI_DEVICE_ID_KESTREL:
        case PCI_DEVICE_ID_KESTREL_B:
            KestrelChipSetup(adapter);
            break;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "HalSelectChipByDeviceId: no chip for id 0x%04x",
                     adapter->PciDeviceId);
            break;
    }
}

void HalInstallChipProfile(AdapterContext* adapter, bool olderGeneration, uint8_t cmdRingNumber) {
    adapter->SerCause = 0;
    adapter->SerStep = 0;
    adapter->HwRecoveryState = 0;
    adapter->FwRecoveryCount = 0;
    // Only ever switches the flag on. For the newer generation the field keeps whatever value it
    // had before.
    if (olderGeneration) adapter->SerEnabled = 1;
    // Without a PCI host-interface context there is nowhere to store the ring numbers. They are
    // then skipped, while the recovery fields above are reset all the same.
    if (adapter->HifPciContext != nullptr) {
        adapter->HifPciContext->CmdRingNumber = cmdRingNumber;
        adapter->HifPciContext->FwDlRingNumber = 16;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "chip profile for id 0x%04x installed, command ring %u",
             adapter->PciDeviceId, cmdRingNumber);
}

NTSTATUS HalReadChipId(AdapterContext* adapter) {
    switch (adapter->PciDeviceId) {
        case PCI_DEVICE_ID_OSPREY:
        case PCI_DEVICE_ID_OSPREY_B:
        // Finch has its own set-up routine but is identified through Osprey's registers, so a
        // change to OspreyReadChipId affects both chips.
        case PCI_DEVICE_ID_FINCH:
            return OspreyReadChipId(adapter);
        case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B:
            return HeronReadChipId(adapter);
        case PCI_DEVICE_ID_WREN:
            return WrenReadChipId(adapter);
        case PCI_DEVICE_ID_KESTREL:
        case PCI_DEVICE_ID_KESTREL_B:
            return KestrelReadChipId(adapter);
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "HalReadChipId: unknown id 0x%04x",
                     adapter->PciDeviceId);
            return STATUS_UNSUCCESSFUL;
    }
}

void HalQueryRomVersion(AdapterContext* adapter) {
    switch (adapter->PciDeviceId) {
        case PCI_DEVICE_ID_OSPREY:
        case PCI_DEVICE_ID_OSPREY_B:
        case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B:
        case PCI_DEVICE_ID_FINCH:
            OspreyQueryRomVersion(adapter);
            break;
        case PCI_DEVICE_ID_KESTREL:
        case PCI_DEVICE_ID_KESTREL_B:
            AsicVarna3xQueryRomVersion(adapter);
            break;
        // Wren lands here as well as unknown ids, which is why this is traced as information and
        // not as an error.
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_INFO, "HalQueryRomVersion: none for id 0x%04x",
                     adapter->PciDeviceId);
            break;
    }
}

NTSTATUS HalPreFirmwareDownloadInit(AdapterContext* adapter) {
    if (adapter->ChipOps.PreFirmwareDownloadInit == nullptr) return STATUS_NOT_SUPPORTED;
    return adapter->ChipOps.PreFirmwareDownloadInit(adapter);
}

NTSTATUS HalReadRegistryValue(const char16_t* valueName, uint32_t* outLength, void* out,
                              uint32_t outSize, const char16_t* keyPath) {
    return GetRegistryValueCommon(valueName, outLength, out, outSize, keyPath);
}

bool HalTranslateChipAddress(AdapterContext* adapter, uint32_t chipAddress,
                             uint32_t* windowOffset) {
    // On this path windowOffset is not written, so a caller must look at the result before using
    // it.
    if (adapter->ChipOps.TranslateChipAddress == nullptr) return false;
    return adapter->ChipOps.TranslateChipAddress(chipAddress, windowOffset);
}

NTSTATUS HalAntennaSelectConfig(AdapterContext* adapter, AntennaSet set) {
    // Starting from null covers both an empty slot and a set value outside the three enumerators:
    // each ends in STATUS_NOT_SUPPORTED.
    ChipOpStatusFn op = nullptr;
    switch (set) {
        case AntennaSet::A:
            op = adapter->ChipOps.AntennaSelectConfigA;
            break;
        case AntennaSet::B:
            op = adapter->ChipOps.AntennaSelectConfigB;
            break;
        case AntennaSet::C:
            op = adapter->ChipOps.AntennaSelectConfigC;
            break;
    }
    if (op == nullptr) return STATUS_NOT_SUPPORTED;
    return op(adapter);
}

// CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, so an Intel processor gives
// "Genu", "ineI", "ntel". The twelve bytes have no terminator, hence memcmp over the full array
// and not a string comparison.
uint32_t HalGetCPUVendorID() {
    const os::CpuIdRegisters regs = os::CpuId(0);
    char vendor[12];
    std::memcpy(vendor, &regs.Ebx, 4);
    std::memcpy(vendor + 4, &regs.Edx, 4);
    std::memcpy(vendor + 8, &regs.Ecx, 4);
    if (std::memcmp(vendor, "GenuineIntel", sizeof(vendor)) == 0) return CPU_VENDOR_INTEL;
    if (std::memcmp(vendor, "AuthenticAMD", sizeof(vendor)) == 0) return CPU_VENDOR_AMD;
    return CPU_VENDOR_OTHER;
}

// The macro list expands to one case per slot. An empty slot and a number outside the table both
// give 0, so the value alone does not tell them apart.
uintptr_t ChipOpsSlotValue(const ChipOps& ops, uint32_t slot) {
    switch (slot) {
#define CHIP_OPS_VALUE(slot, name, type) \
    case slot:                           \
        return reinterpret_cast<uintptr_t>(ops.name);
        CHIP_OPS_SLOTS(CHIP_OPS_VALUE)
#undef CHIP_OPS_VALUE
        default:
            return 0;
    }
}

const char* ChipOpsSlotName(uint32_t slot) {
    return slot < CHIP_OPS_SLOT_COUNT ? kSlotNames[slot] : "";
}

// Reads identification registers that are reached through a remap window: saves the remap
// register, points it at the wanted block, reads, then puts the old value back. All reads that
// depend on the window must stay between the two remap writes.
NTSTATUS HalReadChipIdThroughRemap(AdapterContext* adapter, const ChipIdRegs& regs) {
    uint32_t savedRemap = 0;
    uint32_t value = 0;
    HW_IO_READ32(adapter, regs.RemapRegister, &savedRemap);
    HW_IO_WRITE32(adapter, regs.RemapRegister, regs.RemapValue);
    HW_IO_READ32(adapter, regs.HwVersionRegister, &value);
    // Only the low 16 bits are kept: a reading of 0x12345678 is stored as 0x5678. The revision
    // below is stored whole.
    adapter->HwVersion = value & 0xFFFF;
    for (uint32_t reg : regs.TracedRegisters) {
        HW_IO_READ32(adapter, reg, &value);
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "chip id register 0x%x = 0x%08x", reg, value);
    }
    HW_IO_READ32(adapter, regs.RevisionRegister, &value);
    adapter->ChipRevision = value;
    // Other code may rely on the window's earlier target, so it is restored before returning, and
    // the delay after it gives the change 100 us to settle.
    HW_IO_WRITE32(adapter, regs.RemapRegister, savedRemap);
    NdisCommonDelayUs(kChipIdSettleUs);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "hardware version 0x%04x, revision 0x%08x",
             adapter->HwVersion, adapter->ChipRevision);
    return STATUS_SUCCESS;
}

// Below directLimit a chip address is its own window offset. Above it, the first covering row
// decides, so the order of rows matters if two overlap. On failure windowOffset is left as it was.
bool HalTranslateByMap(std::span<const ChipAddressMapRow> map, uint32_t directLimit,
                       uint32_t chipAddress, uint32_t* windowOffset) {
    if (chipAddress < directLimit) {
        *windowOffset = chipAddress;
        return true;
    }
    // For example, a row with ChipBase 0x82000000, Size 0x1000 and WindowOffset 0x4000 turns
    // 0x82000010 into 0x4010, and does not match 0x82001000.
    for (const ChipAddressMapRow& row : map) {
        if (IsEndRow(row)) break;
        // The row's end is excluded: base + size belongs to whatever follows.
        if (InSpan(chipAddress, row.ChipBase, row.Size)) {
            *windowOffset = row.WindowOffset + (chipAddress - row.ChipBase);
            return true;
        }
    }
    return false;
}

// Works out which chip address an access really reaches and traces it if it falls in a watched
// span. It only reports; the access itself is neither blocked nor changed.
void HalWatchRegisterAddress(std::span<const ChipAddressMapRow> map, uint32_t directLimit,
                             uint32_t address) {
    uint32_t chipAddress = address;
    // Below the limit the caller passed a window offset, so the map is searched backwards, from
    // WindowOffset to ChipBase. At or above it the value is a chip address already.
    if (address < directLimit) {
        bool found = false;
        for (const ChipAddressMapRow& row : map) {
            if (row.WindowOffset + row.Size == 0) break;
            // As in translation, the offset one past the row is the next
            // window's: it must not be read back as this row's chip address.
            if (InSpan(address, row.WindowOffset, row.Size)) {
                chipAddress = row.ChipBase + (address - row.WindowOffset);
                found = true;
                break;
            }
        }
        // No row covers the offset, so there is no chip address to judge and nothing is traced.
        if (!found) return;
    }
    bool watched = false;
    if (InSpan(chipAddress, kWatchedSpanA, kWatchedSpanSize)) {
        watched = true;
        for (const AllowedWindow& window : kAllowedWindows) {
            // Only span A has permitted windows. An address in span B is traced wherever it lies:
            // 0x820C0010 returns here, while 0x820C4000 and 0x83000010 both reach the warning.
            if (InSpan(chipAddress, window.Base, window.Size)) return;
        }
    } else if (InSpan(chipAddress, kWatchedSpanB, kWatchedSpanSize)) {
        watched = true;
    }
    if (watched) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN,
                 "register access outside the host windows: chip address 0x%08x (accessed as "
                 "0x%08x)",
                 chipAddress, address);
    }
}

NTSTATUS HalPreDownloadWaitRomReady(AdapterContext* adapter, uint32_t maxReads) {
    if (adapter->ChipOps.GetFwSyncValue == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "pre-download: the chip cannot report its state");
        return STATUS_NOT_SUPPORTED;
    }
    // The state is read before the chip is woken, and this first reading chooses the path. Any
    // state but FW_STATE_NO_CODE means something is running already, so the chip is woken without
    // waiting for the ROM.
    const uint32_t state = adapter->ChipOps.GetFwSyncValue(adapter);
    if (state != FW_STATE_NO_CODE) {
        adapter->FwDownloadState = FW_DL_STATE_ANSWERED;
        return NdisCommonHifWakeupChip(adapter);
    }
    adapter->FwDownloadState = FW_DL_STATE_NOTHING;
    const NTSTATUS status = NdisCommonHifWakeupChip(adapter);
    if (!NT_SUCCESS(status)) return status;
    for (uint32_t read = 0; read < maxReads; ++read) {
        // The delay comes between reads, not before the first: maxReads of 5 makes up to 5 reads
        // and 4 delays, about 4 ms. With maxReads of 0 no read is made and the step fails.
        if (read != 0) NdisCommonDelayUs(kRomPollDelayUs);
        if (adapter->ChipOps.GetFwSyncValue(adapter) == FW_STATE_ROM_READY) return STATUS_SUCCESS;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "pre-download: ROM not ready after %u reads", maxReads);
    return STATUS_UNSUCCESSFUL;
}

// Bits outside the mask keep their old value, and value bits outside it are dropped: old 0x1234,
// mask 0x00F0 and value 0x0050 give 0x1254. The read and the write are separate accesses, so two
// callers changing one register must not overlap, or one change is lost.
void HalRegWriteField(AdapterContext* adapter, uint32_t address, uint32_t mask, uint32_t value) {
    uint32_t old = 0;
    // A register that could not be read is not written back: the value
    // would be made up.
    if (!NT_SUCCESS(HW_IO_READ32(adapter, address, &old))) return;
    HW_IO_WRITE32(adapter, address, (old & ~mask) | (value & mask));
}

uint32_t HalRegRead(AdapterContext* adapter, uint32_t address) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, address, &value);
    return value;
}

void HalRegWrite(AdapterContext* adapter, uint32_t address, uint32_t value) {
    HW_IO_WRITE32(adapter, address, value);
}

void HalRegSetBits(AdapterContext* adapter, uint32_t address, uint32_t bits) {
    HalRegWriteField(adapter, address, bits, bits);
}

void HalRegClearBits(AdapterContext* adapter, uint32_t address, uint32_t bits) {
    HalRegWriteField(adapter, address, bits, 0);
}

// Hardware ring 2 of the transmit block starts at 0x7C024300 + 32 = 0x7C024320, with its count at
// 0x7C024324, CPU index at 0x7C024328 and DMA index at 0x7C02432C. The initialiser follows the
// field order of HifRingRegs, not the register order, so the count comes last.
HifRingRegs HdmaRingRegs(uint32_t base, uint32_t hardwareRing) {
    const uint32_t at = base + HDMA_RING_STRIDE * hardwareRing;
    return {at, at + HDMA_RING_CIDX, at + HDMA_RING_DIDX, at + HDMA_RING_CNT};
}

namespace {

// The device's DMA index; one outside the ring is a device fault and the
// ring starts from 0.
uint32_t ReadDmaIndex(HifPciContext* hif, uint32_t address, uint32_t size) {
    uint32_t value = 0;
    HW_IO_READ32(hif->Adapter, address, &value);
    // The index is masked before it is compared, so unrelated upper bits of the register cannot
    // make a good index look out of range. The check matters because the result is used as a
    // position in the ring.
    value &= HIF_RING_INDEX_MASK;
    if (value >= size) {
        hif->DeviceFaultCount.fetch_add(1, std::memory_order_relaxed);
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "DMA index %u outside a ring of %u", value, size);
        return 0;
    }
    return value;
}

template <typename Ring>
void WriteRingRegs(HifPciContext* hif, const Ring& ring, uint32_t cpuIndex,
                   bool countCarriesHigh) {
    AdapterContext* adapter = hif->Adapter;
    const uint32_t high = static_cast<uint32_t>(ring.BlockBus >> 32) & 0xFFFF;
    HW_IO_WRITE32(adapter, ring.Regs.Base, static_cast<uint32_t>(ring.BlockBus));
    HW_IO_WRITE32(adapter, ring.Regs.CpuIndex, cpuIndex);
    // The upper half carries bits 32 to 47 of the bus address and the lower half the size: address
    // 0x1234567000 with 256 descriptors gives 0x00120100. The size must stay below 65536, or it
    // would spill into the address bits.
    HW_IO_WRITE32(adapter, ring.Regs.Count, countCarriesHigh ? (high << 16) + ring.Size : ring.Size);
}

}  // namespace

void HalHdmaInitTxRxRing(HifPciContext* hif, const HdmaRingMap& map, bool countCarriesHigh) {
    for (uint32_t i = 0; i < HIF_TX_RING_COUNT; ++i) {
        HifTxRing& ring = hif->TxRing[i];
        // A ring without slots was not built, so it has no memory to program and its hardware ring
        // is left alone.
        if (ring.Slots == nullptr) continue;
        NdisAcquireSpinLock(&hif->TxRingLock[i]);
        // The addresses must be set before the reset below, because ReadDmaIndex uses
        // ring.Regs.DmaIndex.
        ring.Regs = HdmaRingRegs(HDMA_TX_RING_BASE, map.Tx[i]);
        // What the ring still holds would never come back once its indexes
        // are reset: the packets return to the pool, their commands fail.
        N6PciTxRingReclaimAllLocked(hif, i);
        ring.CpuIndex = 0;
        ring.PendingCount = 0;
        ring.Unrung = 0;
        ring.DmaIndex = ReadDmaIndex(hif, ring.Regs.DmaIndex, ring.Size);
        // Completion starts from the device's own position, so no descriptor before it is taken
        // for newly finished work.
        ring.DoneIndex = ring.DmaIndex;
        ring.InUse = 0;
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "TX ring %u -> %u: base 0x%llx CPU %u DMA %u", i,
                 map.Tx[i], static_cast<unsigned long long>(ring.BlockBus), ring.CpuIndex,
                 ring.DmaIndex);
        WriteRingRegs(hif, ring, ring.CpuIndex, countCarriesHigh);
        NdisReleaseSpinLock(&hif->TxRingLock[i]);
    }
    for (uint32_t i = 0; i < HIF_RX_RING_COUNT; ++i) {
        HifRxRing& ring = hif->RxRing[i];
        if (ring.Slots == nullptr) continue;
        // A receive pass on another processor reads the registers under the
        // same lock.
        NdisAcquireSpinLock(&hif->RxRingLock[i]);
        ring.Regs = HdmaRingRegs(HDMA_RX_RING_BASE, map.Rx[i]);
        // The CPU index starts on the last descriptor, 255 in a ring of 256, while reading starts
        // at the device's DMA index.
        ring.CpuIndex = ring.Size - 1;
        ring.DmaIndex = ReadDmaIndex(hif, ring.Regs.DmaIndex, ring.Size);
        ring.ReadIndex = ring.DmaIndex;
        ring.DelayIntCount = 0;
        ring.DelayIntDoneCount = 0;
        for (uint32_t d = 0; d < ring.Size; ++d) {
            DmaRingDescriptor* descriptor = ring.Slots[d].Descriptor;
            uint32_t control = descriptor->Control;
            // A done mark left from before the reset would make the receive path take an old
            // buffer for a new packet.
            if ((control & DMA_DESC_DDONE) != 0) {
                DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "RX ring %u descriptor %u still done", i, d);
                control &= ~DMA_DESC_DDONE;
            }
            const uint32_t length = (control >> DMA_DESC_SDL0_SHIFT) & DMA_DESC_SDL0_MASK;
            if (length != ring.DescriptorLength) {
                // The length field is cleared before the new value is put in, so old bits do not
                // mix with it and the other control bits survive.
                control = (control & ~(DMA_DESC_SDL0_MASK << DMA_DESC_SDL0_SHIFT)) |
                          (ring.DescriptorLength & DMA_DESC_SDL0_MASK) << DMA_DESC_SDL0_SHIFT;
            }
            descriptor->Control = control;
        }
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "RX ring %u -> %u: base 0x%llx CPU %u DMA %u", i,
                 map.Rx[i], static_cast<unsigned long long>(ring.BlockBus), ring.CpuIndex,
                 ring.DmaIndex);
        // The registers are written after the whole descriptor loop, so the device is given the
        // ring with its descriptors already restored.
        WriteRingRegs(hif, ring, ring.CpuIndex, countCarriesHigh);
        NdisReleaseSpinLock(&hif->RxRingLock[i]);
    }
}

bool HalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs) {
    uint32_t value = 0;
    for (uint32_t reading = 0;; ++reading) {
        HW_IO_READ32(adapter, HDMA_GLO_CFG, &value);
        DBGPRINT(DBG_INIT, DBG_LVL_VERBOSE, "DMA configuration 0x%08x", value);
        if ((value & (HDMA_GLO_TX_BUSY | HDMA_GLO_RX_BUSY)) == 0) return true;
        // Leaves before the delay, so no time is spent after the final reading: a count of 100
        // means up to 101 readings and 100 delays.
        if (reading == count) break;
        NdisCommonDelayUs(delayUs);
    }
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA still busy: 0x%08x", value);
    return false;
}

bool HdmaWaitIdle(AdapterContext* adapter, uint32_t engine, uint32_t count, uint32_t delayUs) {
    const uint32_t idleRegister =
        IsKestrelDeviceId(adapter->PciDeviceId) ? HDMA_GLO_CFG : HDMA_VARNA2X_IDLE;
    if (engine == 1) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "DMA engine 1 has nothing to wait for");
        return true;
    }
    if (engine != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "no DMA engine %u", engine);
        return false;
    }
    for (uint32_t reading = 0;; ++reading) {
        uint32_t value = 0;
        HW_IO_READ32(adapter, idleRegister, &value);
        if ((value & (HDMA_GLO_TX_BUSY | HDMA_GLO_RX_BUSY)) == 0) return true;
        if (reading == count) return false;
        // Stalls: the caller may hold the DMA engine at raised IRQL.
        for (uint32_t left = delayUs; left != 0;) {
            // Splits the delay into stalls of at most 50 us: 120 us becomes 50, 50 and 20, and the
            // HDMA_IDLE_WAIT_US of 1000 becomes 20 stalls.
            const uint32_t step = left < 50 ? left : 50;
            NdisStallExecution(step);
            left -= step;
        }
    }
}

// Engine 1 reports idle without a register read, so engine 0 decides the result. In the worst case
// this stalls the processor for about 100 ms.
bool HdmaPollingAllIdle(AdapterContext* adapter) {
    for (uint32_t engine = 0; engine < 2; ++engine) {
        if (!HdmaWaitIdle(adapter, engine, HDMA_IDLE_WAIT_COUNT, HDMA_IDLE_WAIT_US)) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA engine %u not idle", engine);
            return false;
        }
    }
    return true;
}

void PdmaInitRing(HifPciContext* hif, ChipOpHifFn programRings, ChipOpVoidFn prefetch) {
    AdapterContext* adapter = hif->Adapter;
    const ChipOpByteArgFn config = adapter->ChipOps.PdmaConfig;
    if (config == nullptr) DBGPRINT(DBG_INIT, DBG_LVL_WARN, "chip has no DMA configuration step");
    // The configuration step runs twice, with 0 before the rings are touched and with 1 once they
    // and the prefetch windows are set. A missing ring or prefetch step does not stop the final
    // enable.
    if (config != nullptr) config(adapter, 0);
    if (programRings != nullptr) {
        programRings(hif);
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "chip has no ring programming step");
    }
    if (prefetch != nullptr) {
        prefetch(adapter);
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "chip has no prefetch step");
    }
    if (config != nullptr) config(adapter, 1);
}

// The mark is the one AsicVarna2xHdmaMarkReady sets. A register value of 0 answers true, meaning
// set up again, and a value of 2 answers false.
bool AsicVarna2xHdmaCheckReinit(AdapterContext* adapter) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, HDMA_DMA_READY_REGISTER, &value);
    return (value & HDMA_DMA_READY_MARK) == 0;
}

void AsicVarna2xHdmaMarkReady(AdapterContext* adapter) {
    HalRegSetBits(adapter, HDMA_DMA_READY_REGISTER, HDMA_DMA_READY_MARK);
}

void HalHdmaSetDelayedInterrupt(AdapterContext* adapter) {
    constexpr uint32_t kDelayRegister = 0xD7038;
    constexpr uint32_t kDelayControl = 0xD42F0;
    constexpr uint32_t kDelayControlValue = 0xC014;
    if (adapter->Registry.HwDlyIntEn == 0) return;
    // The value comes from the chip profile, so ChipInfo must be filled before this runs.
    HW_IO_WRITE32(adapter, kDelayRegister, adapter->ChipInfo.DlyIntValue);
    HW_IO_WRITE32(adapter, kDelayControl, kDelayControlValue);
}

uint32_t HalHdmaReadIntStatus(AdapterContext* adapter) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, HDMA_HOST_INT_STATUS, &value);
    return value;
}

// The ids are listed one by one because the range has gaps: 0x3A53 and 0x3A54 are not members.
// This list is separate from the set-up switch, so a new device needs an entry in both.
bool HalFamilyDevice(uint16_t deviceId) {
    switch (deviceId) {
        case 0x3A41:
        case 0x3A42:
        case 0x3A43:
        case 0x3A44:
        case 0x3A45:
        case 0x3A51:
        case 0x3A52:
        case 0x3A55:
            return true;
        default:
            return false;
    }
}

NTSTATUS HalChipLowPowerEnableInit(AdapterContext* adapter) {
    if (adapter->ChipOps.LowPowerEnableInit == nullptr) return STATUS_NOT_SUPPORTED;
    adapter->ChipOps.LowPowerEnableInit(adapter);
    return STATUS_SUCCESS;
}

NTSTATUS HalChipStaRecCaps(AdapterContext* adapter, uint8_t* optionMask, uint32_t* lengthCap) {
    // A missing RAM image name stands for "no profile installed". Both outputs are left untouched
    // in that case.
    if (adapter->ChipInfo.FwRamImageName == nullptr) return STATUS_NOT_SUPPORTED;
    *optionMask = static_cast<uint8_t>(adapter->ChipInfo.StaRecOptionMask);
    *lengthCap = adapter->ChipInfo.StaRecLenCap;
    return STATUS_SUCCESS;
}
