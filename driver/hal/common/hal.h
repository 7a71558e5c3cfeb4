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
// The chip's low-power initialisation; STATUS_NOT_SUPPORTED when the
// profile has none.
NTSTATUS HalChipLowPowerEnableInit(AdapterContext* adapter);
// The chip's station-record option mask and length capability;
// STATUS_NOT_SUPPORTED until a chip profile is installed.
NTSTATUS HalChipStaRecCaps(AdapterContext* adapter, uint8_t* optionMask, uint32_t* lengthCap);
// True for the device ids of the family's own chips (Osprey, Heron, Wren,
// Finch, Kestrel and their variants).
bool HalFamilyDevice(uint16_t deviceId);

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
// Reads one value of an absolute registry key path into the caller's buffer
// of outSize bytes; a longer value is cut at the buffer's end and its full
// length reported. A failed read of the data returns its status.
NTSTATUS HalReadRegistryValue(const char16_t* valueName, uint32_t* outLength, void* out,
                              uint32_t outSize, const char16_t* keyPath);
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
// Takes into the adapter's ChipInfo what a fill made again before a download
// gives differently: the file names, which follow the ROM version and the
// module's form factor learnt after set-up. The rest are the chip's
// constants, read all the while (the interrupt path reads the ring masks):
// they are never cleared or written again on a running adapter.
void HalRefreshChipInfo(AdapterContext* adapter, const ChipInfo& fresh);
void HalSetCalIds(ChipInfo* info, std::span<const uint32_t> ids);
void HalSetBand59Groups(ChipInfo* info, std::span<const DomainGroup> groups);

// The 5.9 GHz regulatory groups the chip tables point to.
std::span<const DomainGroup> HalBand59GroupsUs();
std::span<const DomainGroup> HalBand59GroupsUsCa();

// A device register read that answers 0 when the access fails, and a write.
uint32_t HalRegRead(AdapterContext* adapter, uint32_t address);
void HalRegWrite(AdapterContext* adapter, uint32_t address, uint32_t value);

// Read-modify-write of device registers: set or clear bits, or replace the
// bits of mask with value (value already in position).
void HalRegSetBits(AdapterContext* adapter, uint32_t address, uint32_t bits);
void HalRegClearBits(AdapterContext* adapter, uint32_t address, uint32_t bits);
void HalRegWriteField(AdapterContext* adapter, uint32_t address, uint32_t mask, uint32_t value);

// Registers of the DMA engine, shared by both generations.
inline constexpr uint32_t HDMA_HOST_INT_STATUS = 0x7C024200;
inline constexpr uint32_t HDMA_GLO_CFG = 0x7C024208;
inline constexpr uint32_t HDMA_RST_TX_INDEX = 0x7C02420C;
inline constexpr uint32_t HDMA_RST_RX_INDEX = 0x7C024280;
inline constexpr uint32_t HDMA_TX_RING_BASE = 0x7C024300;
inline constexpr uint32_t HDMA_RX_RING_BASE = 0x7C024500;
inline constexpr uint32_t HDMA_RING_STRIDE = 16;
inline constexpr uint32_t HDMA_RING_CNT = 4;
inline constexpr uint32_t HDMA_RING_CIDX = 8;
inline constexpr uint32_t HDMA_RING_DIDX = 12;
inline constexpr uint32_t HDMA_TX_PREFETCH_BASE = 0x7C024600;
inline constexpr uint32_t HDMA_RX_PREFETCH_BASE = 0x7C024680;
inline constexpr uint32_t HDMA_GLO_TX_DMA_EN = 1u << 0;
inline constexpr uint32_t HDMA_GLO_TX_BUSY = 1u << 1;
inline constexpr uint32_t HDMA_GLO_RX_DMA_EN = 1u << 2;
inline constexpr uint32_t HDMA_GLO_RX_BUSY = 1u << 3;
inline constexpr uint32_t HDMA_GLO_PREFETCH_CHAIN = 1u << 15;
inline constexpr uint32_t HDMA_DMA_READY_REGISTER = 0x54000120;
inline constexpr uint32_t HDMA_DMA_READY_MARK = 1u << 1;
inline constexpr uint32_t HDMA_IDLE_WAIT_COUNT = 100;
inline constexpr uint32_t HDMA_IDLE_WAIT_US = 1000;

// The hardware ring each host ring is programmed into.
struct HdmaRingMap {
    uint8_t Tx[4];
    uint8_t Rx[3];
};
// The four registers of hardware ring n of the block at base (transmit
// 0x7C024300, receive 0x7C024500).
HifRingRegs HdmaRingRegs(uint32_t base, uint32_t hardwareRing);
// Programs every built host ring into its hardware ring: records the
// register addresses, takes over the device's DMA index, resets the CPU
// index and writes base, CPU index and count (the count carries bits 32-47
// of the ring's bus address when countCarriesHigh is set). Receive rings
// also get stale done marks cleared and their segment lengths restored.
void HalHdmaInitTxRxRing(HifPciContext* hif, const HdmaRingMap& map, bool countCarriesHigh);
// Polls 0x7C024208 until its busy bits clear; at most count + 1 readings.
bool HalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs);
// The older generation's idle register; the newer one reports busy in the
// global configuration.
inline constexpr uint32_t HDMA_VARNA2X_IDLE = 0x7C024000;
// Polls the generation's idle register until its busy bits clear (engine 0);
// engine 1 is idle at once, any other engine is refused. At most count + 1
// readings, the delay stalled in 50 us steps between them.
bool HdmaWaitIdle(AdapterContext* adapter, uint32_t engine, uint32_t count, uint32_t delayUs);
// Both engines idle (count 100, 1 ms apart).
bool HdmaPollingAllIdle(AdapterContext* adapter);
// PdmaConfig (disable), ring programming, prefetch windows, PdmaConfig
// (enable); a missing step is traced and skipped.
void PdmaInitRing(HifPciContext* hif, ChipOpHifFn programRings, ChipOpVoidFn prefetch);
// Whether the device lost its DMA state (the ready mark reads clear), and
// setting the mark after the rings are programmed; both generations use them.
bool AsicVarna2xHdmaCheckReinit(AdapterContext* adapter);
void AsicVarna2xHdmaMarkReady(AdapterContext* adapter);
// The delayed-interrupt settings written after ring set-up (HwDlyIntEn).
void HalHdmaSetDelayedInterrupt(AdapterContext* adapter);
uint32_t HalHdmaReadIntStatus(AdapterContext* adapter);
