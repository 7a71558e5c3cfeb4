// Firmware download of the newer register generation (Kestrel). Its ROM
// takes the patch through the section download with the patch-data mode of
// the sections' security information, like the older generation's ROM; the
// generation keeps its own copies of the routines so that its ROM's rules
// can move on without touching the older chips.
#pragma once
#include <cstdint>
#include <span>

#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/common/hal_fwimage.h"
#include "driver/platform/ndiscommon/adapter.h"

// The download mode word for a patch section's security information.
uint32_t AsicVarna3xwlanGetPatchDataModeV2(uint32_t securityInfo);
// Checks a ROM patch (the whole table and every downloaded section inside
// the file, at most 1024 sections); the mode word comes from the last
// downloaded section through the mapping above.
NTSTATUS AsicVarna3xwlanImageSectionGetPatchInfoV2(std::span<const uint8_t> image,
                                                   FwPatchInfo* out);
// The target-address command: id 5 for a patch (kind 2), 1 otherwise, with
// {address, length, mode} in its payload.
NTSTATUS AsicVarna3xAddressLenReqCmd(AdapterContext* adapter, uint32_t address, uint32_t length,
                                     uint32_t mode, uint8_t kind);
// Sends every downloaded section of a checked patch; 0 or STATUS_UNSUCCESSFUL.
NTSTATUS AsicVarna3xwlanDownloadSectionV2(AdapterContext* adapter, uint32_t mode, uint8_t kind,
                                          const FwPatchInfo& patch);

// The firmware start command: {options, start address}, as the older
// generation sends it.
NTSTATUS AsicVarna3xFwStartReq(AdapterContext* adapter, bool startAddressValid,
                               uint32_t startAddress, bool optionBit2);

extern const FwDlRoutines kVarna3xFwDlRoutines;
