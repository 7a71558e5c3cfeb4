// Firmware download of the older register generation: the boot-ROM download
// commands, the ROM patch, Bluetooth patch and RAM code loaders, the erase
// step and the EEPROM pieces. The newer generation sends exactly the same
// commands and runs the same loaders with its few differences.
#pragma once
#include <cstdint>
#include <span>

#include "driver/hal/common/hal_fwimage.h"
#include "driver/platform/ndiscommon/adapter.h"

enum class FwDlGeneration { Varna2x, Varna3x };

inline constexpr uint32_t FW_DL_CHUNK_SIZE = 2048;

// What a section is: selects the target-address command id (5 for a patch, 1
// otherwise).
inline constexpr uint8_t FW_DL_KIND_RAM = 0;
inline constexpr uint8_t FW_DL_KIND_PATCH = 2;
inline constexpr uint8_t FW_DL_KIND_BT = 3;

// Boot-ROM command ids and classes.
inline constexpr uint8_t FW_DL_CMD_DATA = 0x00;
inline constexpr uint8_t FW_DL_CMD_ADDRESS_RAM = 0x01;
inline constexpr uint8_t FW_DL_CMD_START = 0x02;
inline constexpr uint8_t FW_DL_CMD_ADDRESS_PATCH = 0x05;
inline constexpr uint8_t FW_DL_CMD_FINISH = 0x07;
inline constexpr uint8_t FW_DL_CMD_PATCH_SEM = 0x10;
inline constexpr uint8_t FW_DL_CMD_BT_STATUS = 0x11;
inline constexpr uint8_t FW_DL_CLASS_ADDRESS = 0x01;
inline constexpr uint8_t FW_CMD_EXT_EEPROM_BUFFER = 0x21;

inline constexpr uint8_t PATCH_SEM_GET = 1;
// Patch semaphore answers.
inline constexpr uint8_t PATCH_SEM_NO_ANSWER = 0;
inline constexpr uint8_t PATCH_SEM_PATCH_PRESENT = 1;
inline constexpr uint8_t PATCH_SEM_DOWNLOAD = 2;
inline constexpr uint32_t PATCH_SEM_MAX_SENDS = 50;

inline constexpr uint8_t BT_PATCH_PRESENT = 1;
inline constexpr uint32_t BT_STATUS_MAX_QUERIES = 51;

// Firmware start options.
inline constexpr uint32_t FW_START_ADDRESS_VALID = 0x1;
inline constexpr uint32_t FW_START_ALWAYS = 0x2;
inline constexpr uint32_t FW_START_OPTION_BIT2 = 0x4;

inline constexpr uint32_t FW_ROM_READY_READS = 501;
inline constexpr uint32_t FW_RUNNING_READS = 500;

// ---------------------------------------------------------------- commands
// Each goes to port 0 in the download form and answers the command status.

// Asks for the patch semaphore until the ROM answers (at most 50 sends);
// the answer is in RomAnswers.PatchSemaphore.
NTSTATUS AsicVarna2xPatchSemCtrl(AdapterContext* adapter, uint8_t operation);
NTSTATUS AsicVarna2xAddressLenReqCmd(AdapterContext* adapter, uint32_t address, uint32_t length,
                                     uint32_t mode, uint8_t kind);
NTSTATUS AsicVarna2xFwScatterCmd(AdapterContext* adapter, std::span<const uint8_t> data);
NTSTATUS AsicVarna2xPatchFinishReq(AdapterContext* adapter);
NTSTATUS AsicVarna2xFwStartReq(AdapterContext* adapter, bool startAddressValid,
                               uint32_t startAddress, bool optionBit2);
NTSTATUS AsicVarna2xBtPatchStatusQuery(AdapterContext* adapter, uint32_t secondType);
NTSTATUS AsicVarna2xBtPatchFinishReq(AdapterContext* adapter, uint8_t value);
// True when the ROM reports the Bluetooth patch present.
bool AsicVarna2xwlanBtPatchIsDownloaded(AdapterContext* adapter, uint32_t secondType);

// A generation's target-address command.
using FwDlAddressCmdFn = NTSTATUS (*)(AdapterContext* adapter, uint32_t address, uint32_t length,
                                      uint32_t mode, uint8_t kind);

// Sends one section: the target-address command, then the data in chunks of
// 2,048 bytes. A failed target-address command is answered with its status,
// a failed chunk with STATUS_UNSUCCESSFUL.
NTSTATUS FwDlSendSection(AdapterContext* adapter, FwDlAddressCmdFn addressCmd,
                         const FwSection& section, uint32_t mode, uint8_t kind);
// Sends every downloaded section of a checked patch through the given
// target-address command; 0 or STATUS_UNSUCCESSFUL.
NTSTATUS FwDlSendPatchSections(AdapterContext* adapter, FwDlAddressCmdFn addressCmd,
                               uint32_t mode, uint8_t kind, const FwPatchInfo& patch);
// Sends every downloaded section of a checked patch; 0 or STATUS_UNSUCCESSFUL.
NTSTATUS AsicVarna2xwlanDownloadSectionV2(AdapterContext* adapter, uint32_t mode, uint8_t kind,
                                          const FwPatchInfo& patch);

// ---------------------------------------------------------------- chip operations

NTSTATUS AsicVarna2xLoadRomPatch(AdapterContext* adapter);
NTSTATUS AsicVarna2xLoadBtRomPatch(AdapterContext* adapter);
NTSTATUS AsicVarna2xLoadFirmware(AdapterContext* adapter);
// The older chips always take a full download: the erase step answers 0.
NTSTATUS AsicVarna2xEraseFirmware(AdapterContext* adapter);
// The EEPROM image in buffer mode (BinMode 1) or the single empty piece.
// Answers the first failed piece's status, else the last piece's.
NTSTATUS AsicVarna2xDownloadBufferBin(AdapterContext* adapter);

// What a generation brings to the loaders both run: its patch check (with
// its patch-data mode mapping), its section sender and its target-address
// command.
struct FwDlRoutines {
    FwDlGeneration Generation;
    NTSTATUS (*GetPatchInfo)(std::span<const uint8_t> image, FwPatchInfo* out);
    NTSTATUS (*DownloadSections)(AdapterContext* adapter, uint32_t mode, uint8_t kind,
                                 const FwPatchInfo& patch);
    FwDlAddressCmdFn AddressCmd;
    NTSTATUS (*FwStartReq)(AdapterContext* adapter, bool startAddressValid, uint32_t startAddress,
                           bool optionBit2);
};
extern const FwDlRoutines kVarna2xFwDlRoutines;

// The loaders both generations run.
NTSTATUS FwDlLoadRomPatch(AdapterContext* adapter, const FwDlRoutines& routines);
NTSTATUS FwDlLoadFirmware(AdapterContext* adapter, const FwDlRoutines& routines);
