/*
 * Puts the ROM patch, the Bluetooth patch and the RAM firmware onto the chip and sends it the
 * EEPROM contents. The three image loaders share one path: fetch the image through the cache,
 * parse it, look at the chip's state, send each section as an address command followed by data
 * chunks, then close with a finish or start command. Plain commands go through
 * SendDownloadCommand, while section data goes through ChunkWindow, which keeps several chunks in
 * flight. The patch queries leave their answers in adapter->RomAnswers, so a query first resets
 * its field and reads it after sending. FwDlLoadRomPatch and FwDlLoadFirmware take their
 * generation-specific steps from an FwDlRoutines table and record progress in
 * adapter->FwDownloadState.
 */
#include "driver/hal/chips/zqvarna2x_fwdl.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/irql.h"

namespace {

constexpr uint32_t kPollDelayUs = 1000;
constexpr uint32_t kBtQueryDelayUs = 100;

// Goes out on port 0 with no answer buffer, so a caller that needs an answer reads it from
// RomAnswers. The payload length is cut to 16 bits here; callers must keep it below 65536.
NTSTATUS SendDownloadCommand(AdapterContext* adapter, uint8_t commandId, uint8_t commandClass,
                             uint8_t setQuery, uint8_t option, std::span<const uint8_t> payload) {
    return ZqCmdSendSetQueryRequest(adapter->Ports[0], commandId, commandClass, 0, setQuery,
                                    option, payload.data(), static_cast<uint16_t>(payload.size()),
                                    nullptr, nullptr, 0);
}

// A load whose command could not be carried at all has not been skipped:
// the sequence must not take "not supported" from a filled slot as a pass.
NTSTATUS LoadFailure(NTSTATUS status) {
    return status == STATUS_NOT_SUPPORTED ? STATUS_UNSUCCESSFUL : status;
}

// Hands back the status it was given, so a caller can trace and return in one statement.
NTSTATUS Fail(const char* routine, NTSTATUS status, int line) {
    DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s: failed 0x%08x (line %d)", routine,
             static_cast<uint32_t>(status), line);
    return status;
}

bool Removed(AdapterContext* adapter) { return (adapter->AdapterFlags.load() & AF_REMOVED) != 0; }

// No loader runs for a removed adapter or without an image name; the older
// generation's loaders also refuse DISPATCH_LEVEL.
bool CanLoad(AdapterContext* adapter, FwDlGeneration generation, const char* name) {
    if (generation == FwDlGeneration::Varna2x && KeGetCurrentIrql() >= DISPATCH_LEVEL) return false;
    return !Removed(adapter) && name != nullptr;
}

// Calls through ChipOps without a null check; FwDlLoadFirmware tests the pointer before its first
// use.
uint32_t FwState(AdapterContext* adapter) { return adapter->ChipOps.GetFwSyncValue(adapter); }

// Reads the firmware state until it is `wanted`: at most `reads` reads, 1 ms
// apart.
bool PollFwState(AdapterContext* adapter, uint32_t wanted, uint32_t reads) {
    for (uint32_t read = 0; read < reads; ++read) {
        if (read != 0) NdisCommonDelayUs(kPollDelayUs);
        if (FwState(adapter) == wanted) return true;
    }
    return false;
}

void KeepPatchVersion(AdapterContext* adapter, std::span<const uint8_t> image) {
    FwVersionInfo& info = adapter->FwVersionInfo;
    info.PatchInfoState = 1;
    // The copies are cleared first and at most FW_VERSION_COPY_SIZE bytes are taken, so a shorter
    // image leaves zeros behind its bytes and nothing of an earlier image.
    const size_t n = std::min<size_t>(image.size(), FW_VERSION_COPY_SIZE);
    for (auto& copy : info.PatchCopy) {
        std::memset(copy, 0, sizeof(copy));
        std::memcpy(copy, image.data(), n);
    }
}

void KeepRamVersion(AdapterContext* adapter, std::span<const uint8_t> image, uint32_t trailer) {
    FwVersionInfo& info = adapter->FwVersionInfo;
    // Nothing is checked here: the caller passes the trailer offset HalFwRamImageParse found, and
    // FW_TRAILER_SIZE bytes must follow it in the image.
    std::memcpy(info.Trailer, image.data() + trailer, FW_TRAILER_SIZE);
    // An image too short to hold the version text leaves the previous text and its valid flag as
    // they were; only the trailer is refreshed.
    if (image.size() < static_cast<size_t>(FW_RAM_VERSION_TEXT_OFFSET) + FW_VERSION_TEXT_BODY) {
        return;
    }
    // The text is framed as one line, a ';' in front and a newline in the last byte, and is marked
    // valid only once it is complete.
    info.VersionText[0] = ';';
    std::memcpy(info.VersionText + 1, image.data() + FW_RAM_VERSION_TEXT_OFFSET,
                FW_VERSION_TEXT_BODY);
    info.VersionText[FW_VERSION_TEXT_SIZE - 1] = '\n';
    info.VersionTextValid = 1;
}

}  // namespace

// ---------------------------------------------------------------- commands

NTSTATUS AsicVarna2xPatchSemCtrl(AdapterContext* adapter, uint8_t operation) {
    const uint8_t payload[4] = {operation, 0, 0, 0};
    // Reset before sending, or the answer to an earlier request would be taken for this one.
    adapter->RomAnswers.PatchSemaphore.store(PATCH_SEM_NO_ANSWER);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (uint32_t send = 0; send < PATCH_SEM_MAX_SENDS; ++send) {
        status = SendDownloadCommand(adapter, FW_DL_CMD_PATCH_SEM, FW_DL_CMD_PATCH_SEM,
                                     FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, payload);
        // Only a command that succeeded without leaving an answer is sent again, up to
        // PATCH_SEM_MAX_SENDS times. A failed command ends the loop at once. After the last send
        // the status can be success with the answer still PATCH_SEM_NO_ANSWER, so callers must
        // look at both.
        if (status != STATUS_SUCCESS ||
            adapter->RomAnswers.PatchSemaphore.load() != PATCH_SEM_NO_ANSWER) {
            break;
        }
    }
    return status;
}

// Announces where the following data chunks go. The payload is three little-endian words: address,
// length, mode. An address of 0x00102000, for example, leaves as the bytes 00 20 10 00.
NTSTATUS AsicVarna2xAddressLenReqCmd(AdapterContext* adapter, uint32_t address, uint32_t length,
                                     uint32_t mode, uint8_t kind) {
    std::array<uint8_t, 12> payload{};
    HalPutLe32(payload, 0, address);
    HalPutLe32(payload, 4, length);
    HalPutLe32(payload, 8, mode);
    // Only FW_DL_KIND_PATCH selects the patch command; every other kind takes the RAM one.
    const uint8_t id = kind == FW_DL_KIND_PATCH ? FW_DL_CMD_ADDRESS_PATCH : FW_DL_CMD_ADDRESS_RAM;
    return SendDownloadCommand(adapter, id, FW_DL_CLASS_ADDRESS, FW_CMD_QUERY,
                               FW_CMD_OPTION_WAIT_RESPONSE, payload);
}

// Sends a single chunk as an ordinary command. FwDlSendSection does not use it, because it queues
// its chunks through ChunkWindow.
NTSTATUS AsicVarna2xFwScatterCmd(AdapterContext* adapter, std::span<const uint8_t> data) {
    if (data.size() > FW_DL_CHUNK_SIZE) return STATUS_INVALID_PARAMETER;
    return SendDownloadCommand(adapter, FW_DL_CMD_DATA, FW_CMD_CLASS_DOWNLOAD_DATA, FW_CMD_SET,
                               FW_CMD_OPTION_NO_WAIT_16, data);
}

// Same command as AsicVarna2xBtPatchFinishReq, but with all four payload bytes zero.
NTSTATUS AsicVarna2xPatchFinishReq(AdapterContext* adapter) {
    const uint8_t payload[4] = {};
    return SendDownloadCommand(adapter, FW_DL_CMD_FINISH, FW_DL_CMD_FINISH, FW_CMD_QUERY,
                               FW_CMD_OPTION_DOWNLOAD_WAIT, payload);
}

// The first word holds the option bits, the second the start address. The address is sent as zero
// unless it is marked valid, so the two words cannot contradict each other.
NTSTATUS AsicVarna2xFwStartReq(AdapterContext* adapter, bool startAddressValid,
                               uint32_t startAddress, bool optionBit2) {
    std::array<uint8_t, 8> payload{};
    const uint32_t options = FW_START_ALWAYS | (startAddressValid ? FW_START_ADDRESS_VALID : 0) |
                             (optionBit2 ? FW_START_OPTION_BIT2 : 0);
    HalPutLe32(payload, 0, options);
    HalPutLe32(payload, 4, startAddressValid ? startAddress : 0);
    return SendDownloadCommand(adapter, FW_DL_CMD_START, FW_DL_CMD_START, FW_CMD_QUERY,
                               FW_CMD_OPTION_DOWNLOAD_WAIT, payload);
}

// Byte 0 is 1 and secondType fills bytes 4 to 7; the rest stays zero. The answer is read from
// RomAnswers.BtPatchStatus, not from the return value.
NTSTATUS AsicVarna2xBtPatchStatusQuery(AdapterContext* adapter, uint32_t secondType) {
    std::array<uint8_t, 12> payload{};
    payload[0] = 1;
    HalPutLe32(payload, 4, secondType);
    return SendDownloadCommand(adapter, FW_DL_CMD_BT_STATUS, FW_DL_CMD_BT_STATUS, FW_CMD_QUERY,
                               FW_CMD_OPTION_QUERY_WAIT, payload);
}

NTSTATUS AsicVarna2xBtPatchFinishReq(AdapterContext* adapter, uint8_t value) {
    const uint8_t payload[4] = {0, value, 0, 0};
    return SendDownloadCommand(adapter, FW_DL_CMD_FINISH, FW_DL_CMD_FINISH, FW_CMD_QUERY,
                               FW_CMD_OPTION_DOWNLOAD_WAIT, payload);
}

// Zero stands for "no answer yet", so the field is cleared once and then read after each query;
// the first nonzero value decides. The query's own status is ignored because a failed query just
// leaves the zero in place. False therefore means either that the chip reported something other
// than BT_PATCH_PRESENT or that it never answered, and AsicVarna2xLoadBtRomPatch downloads the
// patch in both cases.
bool AsicVarna2xwlanBtPatchIsDownloaded(AdapterContext* adapter, uint32_t secondType) {
    adapter->RomAnswers.BtPatchStatus.store(0);
    for (uint32_t query = 0; query < BT_STATUS_MAX_QUERIES; ++query) {
        if (query != 0) NdisCommonDelayUs(kBtQueryDelayUs);
        AsicVarna2xBtPatchStatusQuery(adapter, secondType);
        const uint8_t status = adapter->RomAnswers.BtPatchStatus.load();
        if (status != 0) return status == BT_PATCH_PRESENT;
    }
    return false;
}

// ---------------------------------------------------------------- sections

namespace {

// Data chunks on their way at once. The ROM takes the chunks in ring order
// and nothing about one chunk's transmission decides the next, so the thread
// queues the next chunks while earlier ones are on the ring instead of
// paying a whole round trip through the command thread, the ring, the
// interrupt and the DPC per 2 KiB. Eight command slots stay for the other
// senders.
constexpr size_t kChunksInFlight = 12;
// With 12 chunks in flight this demands at least 20 command slots; raising the window without
// enough slots stops the build.
static_assert(kChunksInFlight + 8 <= FW_CMD_SLOT_COUNT);

// The chunks of one section in flight, waited for oldest first.
class ChunkWindow {
public:
    explicit ChunkWindow(AdapterContext* adapter) : adapter_(adapter) {}
    // Records are handed to the command layer by address and later waited for at that same
    // address, so the object must stay where it is; a copy would also wait for the same chunks
    // twice.
    ChunkWindow(const ChunkWindow&) = delete;
    ChunkWindow& operator=(const ChunkWindow&) = delete;
    // Waits on every way out of the scope, so no record is destroyed while its chunk is still in
    // flight.
    ~ChunkWindow() { Drain(); }

    // Queues one chunk, first waiting for the oldest when the window is
    // full. A failure (of this chunk or an earlier one) is returned as soon
    // as it is known; no later chunk is queued after it.
    NTSTATUS Send(std::span<const uint8_t> data) {
        if (data.size() > FW_DL_CHUNK_SIZE) return STATUS_INVALID_PARAMETER;
        // Waiting frees the oldest slot even when that chunk failed; the new chunk is then not
        // queued and the others stay for Drain.
        if (count_ == kChunksInFlight) {
            const NTSTATUS oldest = WaitOldest();
            if (oldest != STATUS_SUCCESS) return oldest;
        }
        // With head_ at 10 and 5 chunks in flight the new one takes slot 15 % 12 = 3. The
        // full-window wait above ensures that this slot is free.
        FwCmdInFlight& chunk = chunks_[(head_ + count_) % kChunksInFlight];
        const NTSTATUS status = ZqCmdSendSetQueryRequestInFlight(
            adapter_->Ports[0], FW_DL_CMD_DATA, FW_CMD_CLASS_DOWNLOAD_DATA, 0, FW_CMD_SET,
            FW_CMD_OPTION_NO_WAIT_16, data.data(), static_cast<uint16_t>(data.size()), &chunk);
        // A null Msg means there is nothing to wait for, so the status is final, good or bad.
        // count_ is not raised and the next chunk reuses the slot. Otherwise the chunk's result is
        // still open and success here means only that it was queued.
        if (chunk.Msg == nullptr) return status;  // done with already
        ++count_;
        return STATUS_SUCCESS;
    }

    // Waits for every chunk still in flight: the first failure among them,
    // or STATUS_SUCCESS.
    NTSTATUS Drain() {
        NTSTATUS first = STATUS_SUCCESS;
        while (count_ != 0) {
            const NTSTATUS status = WaitOldest();
            if (first == STATUS_SUCCESS) first = status;
        }
        return first;
    }

private:
    // Needs count_ above zero, which both callers check; otherwise the unsigned count would wrap.
    NTSTATUS WaitOldest() {
        const NTSTATUS status = ZqCmdWaitInFlight(&chunks_[head_]);
        head_ = (head_ + 1) % kChunksInFlight;
        --count_;
        return status;
    }

    AdapterContext* adapter_;
    std::array<FwCmdInFlight, kChunksInFlight> chunks_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace

// Sends one section: the address command, then the data in chunks of at most FW_DL_CHUNK_SIZE.
// With 2 KiB chunks, 5000 bytes leave as 2048, 2048 and 904. A section without data sends only the
// address command. A failed address command returns its own status, while any chunk failure
// becomes STATUS_UNSUCCESSFUL.
NTSTATUS FwDlSendSection(AdapterContext* adapter, FwDlAddressCmdFn addressCmd,
                         const FwSection& section, uint32_t mode, uint8_t kind) {
    const auto length = static_cast<uint32_t>(section.Data.size());
    NTSTATUS status = addressCmd(adapter, section.TargetAddress, length, mode, kind);
    if (status != STATUS_SUCCESS) return Fail("AddressLenReqCmd", status, __LINE__);
    // Every chunk has left before the section ends: the next target address,
    // or the finish and start commands, go on the command ring, which the
    // device may serve before the download ring.
    ChunkWindow window(adapter);
    for (size_t offset = 0; offset < section.Data.size(); offset += FW_DL_CHUNK_SIZE) {
        const size_t chunk = std::min<size_t>(FW_DL_CHUNK_SIZE, section.Data.size() - offset);
        status = window.Send(section.Data.subspan(offset, chunk));
        // Leaves the loop rather than the function, so that the chunks already queued are waited
        // for below.
        if (status != STATUS_SUCCESS) break;
    }
    const NTSTATUS drained = window.Drain();
    // The failure that stopped the loop takes precedence; the drain's result counts only when
    // every Send succeeded, which is how a failure in the last chunks is noticed.
    if (status == STATUS_SUCCESS) status = drained;
    if (status != STATUS_SUCCESS) {
        Fail("FwScatterCmd", status, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Stops at the first section that fails, and sections already sent are not undone. Sections whose
// Download field is zero are passed over. Every failure is reported as STATUS_UNSUCCESSFUL, so a
// "not supported" from the address command does not get through.
NTSTATUS FwDlSendPatchSections(AdapterContext* adapter, FwDlAddressCmdFn addressCmd,
                               uint32_t mode, uint8_t kind, const FwPatchInfo& patch) {
    for (uint32_t k = 0; k < patch.SectionCount; ++k) {
        const FwSection section = FwPatchSectionAt(patch, k);
        if (section.Download == 0) continue;
        if (FwDlSendSection(adapter, addressCmd, section, mode, kind) != STATUS_SUCCESS) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS AsicVarna2xwlanDownloadSectionV2(AdapterContext* adapter, uint32_t mode, uint8_t kind,
                                          const FwPatchInfo& patch) {
    return FwDlSendPatchSections(adapter, AsicVarna2xAddressLenReqCmd, mode, kind, patch);
}

// What the shared loaders need to know about this generation. The Generation field also turns on
// the IRQL check in CanLoad and the trailer refresh in FwDlLoadFirmware.
const FwDlRoutines kVarna2xFwDlRoutines = {
    FwDlGeneration::Varna2x, AsicVarna2xwlanImageSectionGetPatchInfoV2,
    AsicVarna2xwlanDownloadSectionV2, AsicVarna2xAddressLenReqCmd, AsicVarna2xFwStartReq};

// ---------------------------------------------------------------- ROM patch

NTSTATUS FwDlLoadRomPatch(AdapterContext* adapter, const FwDlRoutines& routines) {
    const FwDlGeneration generation = routines.Generation;
    const char* name = adapter->ChipInfo.RomPatchImageName;
    if (!CanLoad(adapter, generation, name)) return STATUS_UNSUCCESSFUL;
    FwImageCacheEntry* entry = nullptr;
    NTSTATUS status = HalFwImageLoad(adapter, FW_IMAGE_ROM_PATCH, name, adapter->FwDirectory,
                                     FW_PATCH_IMAGE_MIN_REFUSED, &entry);
    if (status != STATUS_SUCCESS) return Fail("LoadRomPatch image", status, __LINE__);
    const std::span<const uint8_t> image = HalFwImageBytes(entry);
    // The whole image is checked before the ROM is asked for anything.
    FwPatchInfo patch;
    status = routines.GetPatchInfo(image, &patch);
    if (status != STATUS_SUCCESS) return Fail("LoadRomPatch header", status, __LINE__);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "ROM patch \"%.16s\" platform \"%.4s\": %u sections, mode 0x%08x",
             reinterpret_cast<const char*>(image.data()),
             reinterpret_cast<const char*>(image.data() + offsetof(PatchHeader, Platform)),
             patch.SectionCount, patch.ModeWord);

    // The status is dropped on purpose: a failed command leaves PATCH_SEM_NO_ANSWER in place, and
    // the switch below decides by the answer alone.
    AsicVarna2xPatchSemCtrl(adapter, PATCH_SEM_GET);
    const uint8_t answer = adapter->RomAnswers.PatchSemaphore.load();
    switch (answer) {
        case PATCH_SEM_PATCH_PRESENT:
            DBGPRINT(DBG_INIT, DBG_LVL_INFO, "ROM patch already present");
            return STATUS_SUCCESS;
        case PATCH_SEM_DOWNLOAD:
            adapter->FwDownloadState = FW_DL_STATE_PATCH_REQUIRED;
            break;
        // Without an answer the patch is downloaded as well, but FwDownloadState keeps its old
        // value until the sections have been sent.
        case PATCH_SEM_NO_ANSWER:
            break;
        default:
            return Fail("LoadRomPatch semaphore", STATUS_UNSUCCESSFUL, __LINE__);
    }
    KeepPatchVersion(adapter, image);
    if (routines.DownloadSections(adapter, patch.ModeWord, FW_DL_KIND_PATCH, patch) !=
        STATUS_SUCCESS) {
        return Fail("LoadRomPatch sections", STATUS_UNSUCCESSFUL, __LINE__);
    }
    adapter->FwDownloadState = FW_DL_STATE_PATCH_SENT;
    status = AsicVarna2xPatchFinishReq(adapter);
    if (status != STATUS_SUCCESS) return Fail("LoadRomPatch finish", LoadFailure(status), __LINE__);
    adapter->FwDownloadState = FW_DL_STATE_PATCH_DONE;
    entry->Loaded = 1;
    return STATUS_SUCCESS;
}

NTSTATUS AsicVarna2xLoadRomPatch(AdapterContext* adapter) {
    return FwDlLoadRomPatch(adapter, kVarna2xFwDlRoutines);
}

// ---------------------------------------------------------------- Bluetooth patch

NTSTATUS AsicVarna2xLoadBtRomPatch(AdapterContext* adapter) {
    const char* name = adapter->ChipInfo.BtPatchImageName;
    if (Removed(adapter) || name == nullptr) return STATUS_UNSUCCESSFUL;
    if (adapter->Registry.LoadBtPatchEn == 0) return STATUS_SUCCESS;
    uint8_t btOn = 0;
    // An unreadable setting ends the load quietly, before any download state has been written.
    if (GetRegistryBtOnOff(adapter, &btOn) != STATUS_SUCCESS) return STATUS_SUCCESS;
    if (btOn != 0) {
        SetRegistryBtDlState(adapter, BT_DL_NOT_NEEDED);
        return STATUS_SUCCESS;
    }
    // Written before the first step that can fail, so a load that stops without a more exact state
    // still shows that it began.
    SetRegistryBtDlState(adapter, BT_DL_STARTED);

    FwImageCacheEntry* entry = nullptr;
    NTSTATUS status = HalFwImageLoad(adapter, FW_IMAGE_BT_PATCH, name, adapter->BtFwDirectory,
                                     FW_PATCH_IMAGE_MIN_REFUSED, &entry);
    if (status != STATUS_SUCCESS) {
        // Running out of memory says nothing about the image, so the state stays BT_DL_STARTED in
        // that case.
        if (status != STATUS_INSUFFICIENT_RESOURCES) SetRegistryBtDlState(adapter, BT_DL_NO_IMAGE);
        return Fail("LoadBtRomPatch image", STATUS_UNSUCCESSFUL, __LINE__);
    }
    entry->Loaded = 1;
    const std::span<const uint8_t> image = HalFwImageBytes(entry);
    FwBtPatchInfo patch;
    if (AsicVarna2xwlanImageSectionGetBtPatchInfo(image, &patch) != STATUS_SUCCESS) {
        SetRegistryBtDlState(adapter, BT_DL_HEADER_FAILED);
        return Fail("LoadBtRomPatch header", STATUS_UNSUCCESSFUL, __LINE__);
    }
    std::memcpy(adapter->FwVersionInfo.BtPatchCopy, image.data(), FW_VERSION_COPY_SIZE);

    // Asked only after the image has been parsed; a missing or damaged image is therefore reported
    // even when the chip already holds the patch.
    if (AsicVarna2xwlanBtPatchIsDownloaded(adapter, BT_PATCH_SECOND_TYPE_WIFI)) {
        SetRegistryBtDlState(adapter, BT_DL_NOT_NEEDED);
        return STATUS_SUCCESS;
    }
    if (FwDlSendSection(adapter, AsicVarna2xAddressLenReqCmd, patch.Section, patch.ModeWord,
                        FW_DL_KIND_BT) != STATUS_SUCCESS) {
        SetRegistryBtDlState(adapter, BT_DL_SECTION_FAILED);
        return Fail("LoadBtRomPatch section", STATUS_UNSUCCESSFUL, __LINE__);
    }
    status = AsicVarna2xBtPatchFinishReq(adapter, 1);
    if (status != STATUS_SUCCESS) {
        SetRegistryBtDlState(adapter, BT_DL_FINISH_FAILED);
        return Fail("LoadBtRomPatch finish", status, __LINE__);
    }
    SetRegistryBtDlState(adapter, BT_DL_FINISHED);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- RAM code

NTSTATUS FwDlLoadFirmware(AdapterContext* adapter, const FwDlRoutines& routines) {
    const FwDlGeneration generation = routines.Generation;
    const char* name = adapter->ChipInfo.FwRamImageName;
    if (!CanLoad(adapter, generation, name)) return STATUS_UNSUCCESSFUL;
    // Asked before HalFwImageLoad, so that it tells whether the image was cached before this call.
    const bool cached = HalFwImageCached(adapter, FW_IMAGE_RAM_CODE, name);
    if (!cached) adapter->FwDownloadState = FW_DL_STATE_RAM_LOADING;
    FwImageCacheEntry* entry = nullptr;
    NTSTATUS status = HalFwImageLoad(adapter, FW_IMAGE_RAM_CODE, name, adapter->FwDirectory,
                                     FW_RAM_IMAGE_MIN_REFUSED, &entry);
    if (status != STATUS_SUCCESS) return Fail("LoadFirmware image", status, __LINE__);
    const std::span<const uint8_t> image = HalFwImageBytes(entry);
    FwRamImageInfo ram;
    status = HalFwRamImageParse(image, &ram);
    if (status != STATUS_SUCCESS) return Fail("LoadFirmware image layout", status, __LINE__);
    // The trailer copy is taken when the file is read; the older generation
    // refreshes it from the cache as well.
    if (!cached || generation == FwDlGeneration::Varna2x) {
        KeepRamVersion(adapter, image, ram.TrailerOffset);
    }
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "RAM code: chip 0x%02x eco %u, %u regions", ram.ChipId,
             ram.EcoVersion + 1u, ram.RegionCount);

    // Must stand before the first FwState call, which would otherwise call through a null pointer.
    if (adapter->ChipOps.GetFwSyncValue == nullptr) {
        return Fail("LoadFirmware: no firmware state", STATUS_UNSUCCESSFUL, __LINE__);
    }
    // Only a chip without running code is woken and waited for until its ROM is ready. In any
    // other state the regions are sent straight away.
    if (FwState(adapter) == FW_STATE_NO_CODE) {
        status = NdisCommonHifWakeupChip(adapter);
        if (status != STATUS_SUCCESS) return Fail("LoadFirmware wake-up", LoadFailure(status), __LINE__);
        if (!PollFwState(adapter, FW_STATE_ROM_READY, FW_ROM_READY_READS)) {
            return Fail("LoadFirmware: ROM not ready", STATUS_UNSUCCESSFUL, __LINE__);
        }
    }

    for (uint32_t k = 0; k < ram.RegionCount; ++k) {
        const FwRamRegionInfo& region = ram.Regions[k];
        if ((region.Flags & FW_REGION_SKIP) != 0) continue;
        // The trailing 1 fills the Download field, which FwDlSendSection does not read; skipped
        // regions were already left out above. The offset and length come from the parsed image,
        // as subspan itself checks no bounds.
        const FwSection section{image.subspan(region.DataOffset, region.Length),
                                region.TargetAddress, 1};
        status = FwDlSendSection(adapter, routines.AddressCmd, section,
                                 HalFwRegionMode(region.Flags), FW_DL_KIND_RAM);
        // FwDlSendSection can pass on the address command's "not supported", which LoadFailure
        // turns into a plain failure.
        if (status != STATUS_SUCCESS) return Fail("LoadFirmware region", LoadFailure(status), __LINE__);
    }
    status = routines.FwStartReq(adapter, ram.StartAddressValid != 0, ram.StartAddress, false);
    if (status != STATUS_SUCCESS) return Fail("LoadFirmware start", LoadFailure(status), __LINE__);
    if (!PollFwState(adapter, FW_STATE_RAM_RUNNING, FW_RUNNING_READS)) {
        return Fail("LoadFirmware: firmware not running", STATUS_UNSUCCESSFUL, __LINE__);
    }
    // Set only after the firmware has reported running, so a start that timed out leaves no start
    // time and no just-started mark.
    adapter->FwStartTime = os::Clock::SystemTime();
    adapter->FwJustStarted.store(1);
    adapter->FwDownloadState = FW_DL_STATE_RAM_RUNNING;
    entry->Loaded = 1;
    return STATUS_SUCCESS;
}

NTSTATUS AsicVarna2xLoadFirmware(AdapterContext* adapter) {
    return FwDlLoadFirmware(adapter, kVarna2xFwDlRoutines);
}

// Sends nothing to the chip and always succeeds.
NTSTATUS AsicVarna2xEraseFirmware(AdapterContext*) {
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "erase: the firmware is downloaded again");
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- EEPROM

NTSTATUS AsicVarna2xDownloadBufferBin(AdapterContext* adapter) {
    const bool bufferMode = adapter->Registry.BinMode == 1;
    uint8_t* file = nullptr;
    uint32_t size = 0;
    uint32_t count = 1;
    if (bufferMode) {
        NTSTATUS status = HalFwReadImageFile(adapter->FwDirectory,
                                             adapter->ChipInfo.EepromImageName, &file, &size);
        if (status != STATUS_SUCCESS) return Fail("DownloadBufferBin image", status, __LINE__);
        status = HalFwEepromPieceCount({file, size}, &count);
        if (status != STATUS_SUCCESS) {
            // The file buffer belongs to this function once read, so this early return must free
            // it too.
            NdisFreeMemory(file, size, 0);
            return Fail("DownloadBufferBin image", status, __LINE__);
        }
    }
    NTSTATUS result = STATUS_SUCCESS;
    bool failed = false;
    std::array<uint8_t, FW_EEPROM_PIECE_SIZE> piece{};
    for (uint32_t index = 0; index < count; ++index) {
        const uint32_t length =
            HalFwEepromPiece({file, size}, bufferMode, index, count, piece);
        // The pieces are not answered; only their transmission is reported.
        const NTSTATUS status = ZqCmdSendSetQueryRequest(
            adapter->Ports[0], FW_CMD_CLASS_NORMAL, FW_CMD_CLASS_NORMAL, FW_CMD_EXT_EEPROM_BUFFER,
            FW_CMD_SET, FW_CMD_OPTION_NO_WAIT_16, piece.data(), static_cast<uint16_t>(length),
            nullptr, nullptr, 0);
        // The result follows the latest piece until one fails and is then frozen, while the
        // remaining pieces are still sent. For success, failure, success the second piece's status
        // is returned, and only that first failure is traced.
        if (!failed) result = status;
        if (status != STATUS_SUCCESS && !failed) {
            failed = true;
            Fail("DownloadBufferBin piece", status, __LINE__);
        }
    }
    // Freed only after the loop, because each piece is built from the file. Outside buffer mode
    // the pointer is still null.
    if (file != nullptr) NdisFreeMemory(file, size, 0);
    return result;
}
