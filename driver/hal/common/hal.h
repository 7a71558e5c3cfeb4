// Chip-independent hardware entry points: chip selection, identification,
// the ROM version query, CPU vendor, and the helpers the chip models share
// (profile installation, address maps, the pre-download wait).
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Chooses the chip profile by the adapter's PCI device id and installs it in
// the adapter; an unknown id leaves the profile empty.
void HalSelectChipByDeviceId(AdapterContext* adapter);

// Installs a chip profile built in the adapter: resets the recovery state
// and sets the host-interface ring numbers.
void HalInstallChipProfile(AdapterContext* adapter, bool olderGeneration, uint8_t cmdRingNumber);

// Hardware version and chip revision; STATUS_UNSUCCESSFUL for an unknown id.
NTSTATUS HalReadChipId(AdapterContext* adapter);
// ROM version (hardware-version index); only traces for chips without one.
void HalQueryRomVersion(AdapterContext* adapter);

// Entry points for callers of optional chip operations: an empty slot
// answers STATUS_NOT_SUPPORTED (translation: false).
NTSTATUS HalPreFirmwareDownloadInit(AdapterContext* adapter);
bool HalTranslateChipAddress(AdapterContext* adapter, uint32_t chipAddress, uint32_t* windowOffset);
enum class AntennaSet { A, B, C };
NTSTATUS HalAntennaSelectConfig(AdapterContext* adapter, AntennaSet set);

inline constexpr uint32_t CPU_VENDOR_INTEL = 1;
inline constexpr uint32_t CPU_VENDOR_AMD = 2;
inline constexpr uint32_t CPU_VENDOR_OTHER = 3;
uint32_t HalGetCPUVendorID();

// Slot access by number, for dumps and checks of the table.
uintptr_t ChipOpsSlotValue(const ChipOps& ops, uint32_t slot);
const char* ChipOpsSlotName(uint32_t slot);

// Registers read by the identification, and the remap register around it.
struct ChipIdRegs {
    uint32_t RemapRegister;
    uint32_t RemapValue;
    uint32_t HwVersionRegister;
    uint32_t RevisionRegister;
    std::span<const uint32_t> TracedRegisters;
};
NTSTATUS HalReadChipIdThroughRemap(AdapterContext* adapter, const ChipIdRegs& regs);

// Address maps. A chip address at or above the direct limit is looked up in
// the map; a row covers [ChipBase, ChipBase + Size).
bool HalTranslateByMap(std::span<const ChipAddressMapRow> map, uint32_t directLimit,
                       uint32_t chipAddress, uint32_t* windowOffset);
// The register-access watch of the older generation: traces accesses to the
// chip's internal memory outside the windows the host may touch.
void HalWatchRegisterAddress(std::span<const ChipAddressMapRow> map, uint32_t directLimit,
                             uint32_t address);

// Firmware states read through GetFwSyncValue (low two bits).
inline constexpr uint32_t FW_STATE_NO_CODE = 0;
inline constexpr uint32_t FW_STATE_ROM_READY = 1;
inline constexpr uint32_t FW_STATE_RAM_RUNNING = 3;

// FwDownloadState values set by the pre-download step.
inline constexpr uint32_t FW_DL_STATE_NOTHING = 0;
inline constexpr uint32_t FW_DL_STATE_ANSWERED = 1;

// Steps 2 to 4 of the pre-download step: reads the firmware state, wakes the
// connectivity subsystem and, when nothing ran, waits for the ROM with at
// most maxReads reads 1 ms apart.
NTSTATUS HalPreDownloadWaitRomReady(AdapterContext* adapter, uint32_t maxReads);

// Little-endian store into a command payload.
inline void HalPutLe32(std::span<uint8_t> out, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Clears a ChipInfo and fills the fields every chip model shares.
void HalChipInfoCommon(ChipInfo* info);
void HalSetCalIds(ChipInfo* info, std::span<const uint32_t> ids);
void HalSetBand59Groups(ChipInfo* info, std::span<const DomainGroup> groups);

// The 5.9 GHz regulatory groups the chip tables point to.
std::span<const DomainGroup> HalBand59GroupsUs();
std::span<const DomainGroup> HalBand59GroupsUsCa();
