/*
 * Binds the shared firmware download code to the newer generation. The loaders hand it a table of
 * this generation's routines, most of which forward to the older generation's. A rule that changes
 * for this ROM can thus be changed in one wrapper without affecting older chips.
 */
#include "driver/hal/chips/zqvarna3x_fwdl.h"

#include "driver/hal/chips/zqvarna3x.h"

uint32_t AsicVarna3xwlanGetPatchDataModeV2(uint32_t securityInfo) {
    return AsicVarna2xwlanGetPatchDataModeV2(securityInfo);
}

NTSTATUS AsicVarna3xwlanImageSectionGetPatchInfoV2(std::span<const uint8_t> image,
                                                   FwPatchInfo* out) {
    // Passes this generation's own mode mapping, so a change to that wrapper also reaches patch
    // parsing.
    return HalFwPatchInfoParse(image, AsicVarna3xwlanGetPatchDataModeV2, out);
}

NTSTATUS AsicVarna3xAddressLenReqCmd(AdapterContext* adapter, uint32_t address, uint32_t length,
                                     uint32_t mode, uint8_t kind) {
    return AsicVarna2xAddressLenReqCmd(adapter, address, length, mode, kind);
}

NTSTATUS AsicVarna3xwlanDownloadSectionV2(AdapterContext* adapter, uint32_t mode, uint8_t kind,
                                          const FwPatchInfo& patch) {
    return FwDlSendPatchSections(adapter, AsicVarna3xAddressLenReqCmd, mode, kind, patch);
}

// Kestrel's ROM takes the start command of the older generation unchanged.
NTSTATUS AsicVarna3xFwStartReq(AdapterContext* adapter, bool startAddressValid,
                               uint32_t startAddress, bool optionBit2) {
    return AsicVarna2xFwStartReq(adapter, startAddressValid, startAddress, optionBit2);
}

// Filled by position, so the entries must keep the member order of FwDlRoutines. The extern
// declaration in the header gives this const object external linkage.
const FwDlRoutines kVarna3xFwDlRoutines = {
    FwDlGeneration::Varna3x, AsicVarna3xwlanImageSectionGetPatchInfoV2,
    AsicVarna3xwlanDownloadSectionV2, AsicVarna3xAddressLenReqCmd, AsicVarna3xFwStartReq};

NTSTATUS AsicVarna3xLoadRomPatch(AdapterContext* adapter) {
    return FwDlLoadRomPatch(adapter, kVarna3xFwDlRoutines);
}

NTSTATUS AsicVarna3xLoadFirmware(AdapterContext* adapter) {
    return FwDlLoadFirmware(adapter, kVarna3xFwDlRoutines);
}
