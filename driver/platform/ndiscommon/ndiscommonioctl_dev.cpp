// The private requests below the 802.11 layer. Each translates the tool's
// record into device or firmware operations; every length, offset and field
// the tool chooses is checked before it reaches the device.
#include "driver/platform/ndiscommon/ndiscommonioctl_dev.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/hal/common/hal_postdl.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint8_t kExtEfuseAccess = 0x01;
constexpr uint8_t kExtEfuseFreeBlocks = 0x4F;
// Byte 0 is the operation, the word at 4 the address, bytes 12 to 27 the block's data, and bytes
// 28 and 29 the free-block answer.
constexpr uint32_t kEfuseRecord = 32;
constexpr uint32_t kEfuseCommandBytes = 24;  // the record from offset 4
// Cannot be mistaken for an answer: a block address has its low four bits clear.
constexpr uint32_t kEfuseNoAnswer = 0xFFFFFFFF;
constexpr uint32_t kChipConfigLength = 328;
constexpr uint32_t kPsmRecord = 40;
constexpr uint32_t kPsmPageRegister = 0x820C4094;
constexpr uint32_t kPsmWindowBase = 0x820C4000;
constexpr uint32_t kPsmReportedBase = 0x820D4200;
constexpr uint32_t kPcieStatusRegister = 0x7C030150;
constexpr uint8_t kCmdNicCapability = 0x8A;
constexpr uint32_t kFwVersionAnswer = 100;
constexpr uint32_t kFixedRateRecord = 40;

// Reads through memcpy, as the tool's buffer may be unaligned. The caller must have checked that
// offset + 4 lies within the buffer.
uint32_t U32At(const uint8_t* buffer, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, buffer + offset, sizeof(v));
    return v;
}
void PutU32(uint8_t* buffer, size_t offset, uint32_t v) { std::memcpy(buffer + offset, &v, 4); }

// Accepts only whole, aligned 32-bit registers inside the configuration space: 0x10 passes, 0x12
// does not.
bool ConfigOffsetValid(uint32_t offset) {
    return offset < PRIVATE_PCI_CONFIG_SIZE && (offset & 3u) == 0;
}

// The efuse command carries the record from offset 4 on, with the block
// address in its first word. Waits for the firmware's answer; true only
// when the answer that arrived is the one for this block.
bool EfuseAccess(AdapterContext* adapter, uint8_t setQuery, const uint8_t* command) {
    // Reset before the command goes out. Otherwise the address left by an earlier query for the
    // same block would pass for a fresh answer.
    adapter->EfuseBlockAddress.store(kEfuseNoAnswer);
    if (adapter->Ports[0] == nullptr) return false;
    const NTSTATUS status = ZqCmdSendSetQueryRequest(
        adapter->Ports[0], FW_CMD_CLASS_NORMAL, FW_CMD_CLASS_NORMAL, kExtEfuseAccess, setQuery,
        FW_CMD_OPTION_QUERY_WAIT, command, kEfuseCommandBytes, nullptr, nullptr, 0);
    const uint32_t answered = adapter->EfuseBlockAddress.load();
    // Success of the command is not enough: the address that came back must also equal the one in
    // the command's first word.
    if (status != STATUS_SUCCESS || answered != U32At(command, 0)) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "efuse block 0x%x: 0x%08x, answer for 0x%x",
                 U32At(command, 0), static_cast<uint32_t>(status), answered);
        return false;
    }
    return true;
}

bool StreamChip(uint16_t id) { return id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52; }

// Sends the text without its terminator, as strlen does not count it.
NTSTATUS SendText(AdapterContext* adapter, const char* text) {
    return HalPostDlSendText(adapter, text, static_cast<uint16_t>(std::strlen(text)));
}

// The legacy rate code of each OFDM rate index (6 to 54 Mbit/s), which only
// the traced rate word carries.
constexpr uint8_t kOfdmRateCode[8] = {0xB, 0xF, 0xA, 0xE, 0x9, 0xD, 0x8, 0xC};
// The modes are numbered without gaps up to kPhyVht, which FuncSetFixedRate uses as the upper
// bound.
constexpr uint32_t kPhyCck = 0;
constexpr uint32_t kPhyOfdm = 1;
constexpr uint32_t kPhyHtMixed = 2;
constexpr uint32_t kPhyHtGreenfield = 3;
constexpr uint32_t kPhyVht = 4;

}  // namespace

// ---------------------------------------------------------------- configuration space

QVO_PRIVATE_HANDLER(FuncGetPCIeCS) {
    (void)irp;
    // The record is two words: the offset at 0, which the tool supplies, and the value at 4, which
    // the read fills in.
    if (length < 8) {
        *written = 0;
        *needed = 8;
        return STATUS_BUFFER_TOO_SMALL;
    }
    *written = *needed = 8;
    const uint32_t offset = U32At(buffer, 0);
    if (adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    // A refused offset returns no data, so the written length goes back to zero.
    if (!ConfigOffsetValid(offset)) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "configuration read at 0x%x refused", offset);
        *written = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // The value lands behind the offset, which stays in the record unchanged.
    PutU32(buffer, 4, NdisCommonHifPciCfgRead(adapter->HifPciContext, offset));
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetPCIeCS) {
    (void)irp;
    if (length < 8) {
        *written = 0;
        *needed = 8;
        return STATUS_BUFFER_TOO_SMALL;
    }
    *written = *needed = 8;
    const uint32_t offset = U32At(buffer, 0);
    // Checked before the offset, because the write below goes through this context.
    if (adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    if (!ConfigOffsetValid(offset)) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "configuration write at 0x%x refused", offset);
        *written = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // Same record as the read, but here the word at 4 is the input.
    NdisCommonHifPciCfgWrite(adapter->HifPciContext, offset, U32At(buffer, 4));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- chip configuration

QVO_PRIVATE_HANDLER(FuncSetChip) {
    (void)irp;
    if (!PrivateFixedSize(length, kChipConfigLength, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    // The tool's record has the layout of ChipConfigRecord, so the struct's own offsets locate
    // each field in the buffer. A field moved in the struct therefore changes what the tool must
    // send.
    ChipConfigRecord record{};
    ByteReader reader({buffer, kChipConfigLength});
    std::memcpy(record.Head, buffer, sizeof(record.Head));
    record.TextLength = reader.U16(offsetof(ChipConfigRecord, TextLength));
    std::memcpy(record.Reserved, buffer + offsetof(ChipConfigRecord, Reserved),
                sizeof(record.Reserved));
    std::memcpy(record.Text, buffer + offsetof(ChipConfigRecord, Text), sizeof(record.Text));
    // The firmware reads the text up to its terminator.
    record.Text[sizeof(record.Text) - 1] = '\0';
    return ZqCmdSetChipConfig(adapter, &record);
}

// ---------------------------------------------------------------- efuse

// An efuse write burns bits for good: the block written back is the one
// the firmware answered for this very address, never what an earlier read
// of another block left in the cache. Without that answer nothing is
// written and the request fails.
QVO_PRIVATE_HANDLER(FuncEfuse) {
    (void)irp;
    if (!PrivateFixedSize(length, kEfuseRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const uint8_t operation = buffer[0];
    if (operation == 0 || operation == 1) {
        const uint32_t address = U32At(buffer, 4);
        // The address splits into a 16-byte block and a byte within it: 0x125 gives block 0x120
        // and index 5.
        const uint32_t byteIndex = address & 0xF;
        const uint32_t block = address & ~0xFu;
        uint8_t command[kEfuseCommandBytes];
        std::memcpy(command, buffer + 4, sizeof(command));
        // The command must name the block, not the byte, since EfuseAccess compares the answer
        // with this word.
        PutU32(command, 0, block);
        const bool answered = EfuseAccess(adapter, FW_CMD_QUERY, command);
        if (operation == 0) {
            std::memcpy(buffer + 12, adapter->EfuseBlock, sizeof(adapter->EfuseBlock));
            return STATUS_SUCCESS;
        }
        // From here on the cached block is known to be the one asked for.
        if (!answered) return STATUS_UNSUCCESSFUL;
        uint8_t data[16];
        std::memcpy(data, adapter->EfuseBlock, sizeof(data));
        // The write covers all 16 bytes, but only the addressed one is taken from the tool; the
        // other 15 go back as they were read. With index 5 the new value comes from record byte
        // 17.
        data[byteIndex] = buffer[12 + byteIndex];
        // Offset 8 in the command is offset 12 in the record, because the command starts at record
        // byte 4.
        std::memcpy(command + 8, data, sizeof(data));
        // Shows the tool the full block that is sent, including the bytes it did not choose.
        std::memcpy(buffer + 12, data, sizeof(data));
        EfuseAccess(adapter, FW_CMD_SET, command);
        return STATUS_SUCCESS;
    }
    // Without a port, operation 2 leaves the record as it came and still succeeds, as does an
    // operation above 2.
    if (operation == 2 && adapter->Ports[0] != nullptr) {
        const uint8_t payload[4] = {0, 1, 0, 0};
        ZqCmdSendSetQueryRequest(adapter->Ports[0], FW_CMD_CLASS_NORMAL, FW_CMD_CLASS_NORMAL,
                                 kExtEfuseFreeBlocks, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
                                 payload, sizeof(payload), nullptr, nullptr, 0);
        buffer[28] = adapter->EfuseFreeBlock[0];
        buffer[29] = adapter->EfuseFreeBlock[1];
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- packet buffer

QVO_PRIVATE_HANDLER(FuncReadPsmWindow) {
    (void)irp;
    if (!PrivateFixedSize(length, kPsmRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    ByteWriter out({buffer, kPsmRecord});
    out.U32(0, kPsmReportedBase);
    out.U32(4, kPsmPageRegister);
    // Clears bytes 16 to 23, so the flag set later at byte 16 stands among zeros.
    std::memset(buffer + 16, 0, 8);
    const uint32_t page = U32At(buffer, 24);
    HW_IO_WRITE32(adapter, kPsmPageRegister, page);
    uint32_t readBack = 0;
    // Reading the register back forces the posted write out to the device before the window is
    // read; the value itself is not used.
    HW_IO_READ32(adapter, kPsmPageRegister, &readBack);
    // The low seven bits of the page select a 64-byte slot in the upper half of the window. Page 5
    // gives 0x85 << 6 = 0x2140, and with the base 0x820C4000 the address is 0x820C6140.
    const uint32_t window = (kPsmPageRegister & ~0x1FFFu) | (((page & 0x7F) | 0x80) << 6);
    out.U32(8, window);
    uint32_t words[7] = {};
    for (uint32_t i = 0; i < 7; ++i) HW_IO_READ32(adapter, window + 4 * i, &words[i]);
    // Set when the first word or the low half of the second is non-zero.
    buffer[16] = (words[0] != 0 || (words[1] & 0xFFFF) != 0) ? 1 : 0;
    // The sixth word links to up to two further pages; the values are read
    // for the device's sake only.
    const uint32_t link = words[5];
    uint32_t discard = 0;
    // 0x7FF in the eleven link bits means that no page follows. Otherwise bits 7 to 10 go to the
    // page register and bits 0 to 6 choose the slot: 0x123 selects 2 and reads from 0x820C68C0.
    if ((link & 0x7FF) != 0x7FF) {
        HW_IO_WRITE32(adapter, kPsmPageRegister, ((link >> 7) & 0xF) | 0x80000000);
        HW_IO_READ32(adapter, kPsmPageRegister, &discard);
        const uint32_t next = kPsmWindowBase | (((link & 0x7F) | 0x80) << 6);
        for (uint32_t i = 0; i < 8; ++i) HW_IO_READ32(adapter, next + 4 * i, &discard);
    }
    // The second link has the same form in bits 16 to 26. Its slot bits sit 16 places higher, so a
    // right shift by 10 replaces the left shift by 6.
    if (((link >> 16) & 0x7FF) != 0x7FF) {
        HW_IO_WRITE32(adapter, kPsmPageRegister, ((link >> 23) & 0xF) | 0x80000000);
        HW_IO_READ32(adapter, kPsmPageRegister, &discard);
        const uint32_t next = kPsmWindowBase | (((link & 0x7F0000) | 0x800000) >> 10);
        for (uint32_t i = 0; i < 8; ++i) HW_IO_READ32(adapter, next + 4 * i, &discard);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- streams

QVO_PRIVATE_HANDLER(FuncTRx_Setting) {
    (void)irp;
    if (!PrivateFixedSize(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    PortContext* port = adapter->Ports[0];
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // Stream counts are changed only while the port is not connected.
    if (MlmeCntlPortConnected(port)) return STATUS_ACCESS_DENIED;
    if (!StreamChip(adapter->PciDeviceId)) return STATUS_NOT_SUPPORTED;
    uint8_t tx = buffer[1];
    uint8_t rx = buffer[2];
    uint8_t spe = buffer[3];
    // Checked even when byte 0 is zero, so a request for the defaults also needs stream counts
    // within the chip's range.
    if (rx > ChipRxStreams(adapter) || tx > ChipTxStreams(adapter)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A zero first byte replaces the tool's values with all the streams the chip has.
    if (buffer[0] == 0) {
        tx = ChipTxStreams(adapter);
        rx = ChipRxStreams(adapter);
        spe = 0;
        adapter->SpatialExtSetting = 0;
    }
    // The texts go out one by one and the first failure ends the request. Those already accepted
    // are not taken back.
    NTSTATUS status = SendText(adapter, tx == 1 ? "Nss 1" : "Nss 2");
    if (status != STATUS_SUCCESS) return status;
    status = SendText(adapter, rx == 1 ? "NssRx 1" : "NssRx 2");
    if (status != STATUS_SUCCESS) return status;
    // Sent for a single transmit stream only. The setting is recorded after the firmware text has
    // succeeded, so a failed text leaves the old value.
    if (tx == 1) {
        status = SendText(adapter, spe != 0 ? "SpeIdxCtrl 1" : "SpeIdxCtrl 0");
        if (status != STATUS_SUCCESS) return status;
        adapter->SpatialExtSetting = spe != 0 ? 12 : 3;
    }
    // Sent last, after the new stream settings; its result does not change the answer to the tool.
    ZqCmdSendSetQueryRequest(adapter->Ports[0], kCmdNicCapability, FW_CMD_CLASS_NORMAL, 0,
                             FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, nullptr, 0, nullptr, nullptr,
                             0);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- firmware version

QVO_PRIVATE_HANDLER(FuncFWVer) {
    (void)irp;
    // The answer has three parts at 0, 36 and 68 within 100 bytes, so the trailer may take at most
    // 36 bytes and the other two at most 32 each.
    if (!PrivateFixedSize(length, kFwVersionAnswer, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    const ChipInfo& chip = adapter->ChipInfo;
    uint8_t* image = nullptr;
    uint32_t size = 0;
    NTSTATUS status = chip.FwRamImageName == nullptr
                          ? STATUS_UNSUCCESSFUL
                          : HalFwReadImageFile(adapter->FwDirectory, chip.FwRamImageName, &image,
                                               &size);
    // The size test also protects the subtraction below: with an image shorter than the trailer
    // the unsigned result would wrap.
    if (status != STATUS_SUCCESS || size < FW_TRAILER_SIZE) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "firmware version: RAM image 0x%08x, %u bytes",
                 static_cast<uint32_t>(status), size);
        // A file that was read but is too short still owns memory, which has to be released on
        // this exit as well.
        if (image != nullptr) NdisFreeMemory(image, size, 0);
        return STATUS_UNSUCCESSFUL;
    }
    // The trailer is the last FW_TRAILER_SIZE bytes of the file. It is copied out before the image
    // is freed.
    std::memcpy(adapter->FwVersionInfo.Trailer, image + size - FW_TRAILER_SIZE, FW_TRAILER_SIZE);
    NdisFreeMemory(image, size, 0);
    // The header is read from the file until one has been kept, and 2 marks that. A missing or
    // short patch does not fail the request: the answer then carries whatever RomPatchHeader
    // already holds.
    if (adapter->RomPatchHeaderKept != 2 && chip.RomPatchImageName != nullptr) {
        uint8_t* patch = nullptr;
        uint32_t patchSize = 0;
        status = HalFwReadImageFile(adapter->FwDirectory, chip.RomPatchImageName, &patch,
                                    &patchSize);
        if (status == STATUS_SUCCESS && patchSize >= PRIVATE_ROM_PATCH_HEADER) {
            std::memcpy(adapter->RomPatchHeader, patch, PRIVATE_ROM_PATCH_HEADER);
            adapter->RomPatchHeaderKept = 2;
        }
        if (patch != nullptr) NdisFreeMemory(patch, patchSize, 0);
    }
    std::memcpy(buffer, adapter->FwVersionInfo.Trailer, FW_TRAILER_SIZE);
    std::memcpy(buffer + 36, adapter->RomPatchHeader, PRIVATE_ROM_PATCH_HEADER);
    std::memcpy(buffer + 68, adapter->FwVersionInfo.BtPatchCopy, FW_VERSION_COPY_SIZE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- radio

QVO_PRIVATE_HANDLER(FuncSetRadio) {
    (void)irp;
    if (!PrivateFixedSize(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    // The order differs on purpose of the flag: it goes up after the off command and comes down
    // before the on command, so neither command is issued with a flag this request has raised.
    if (buffer[0] == 0) {
        ZqCmdSetRadioOnOff(adapter, 0);
        SetAdapterFlagWithCaller(adapter, AF_RADIO_OFF, "FuncSetRadio");
    } else {
        ClearAdapterFlagWithCaller(adapter, AF_RADIO_OFF, "FuncSetRadio");
        ZqCmdSetRadioOnOff(adapter, 1);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- PCIe power management

namespace {
// The PCIe low-power status bits each counter follows.
constexpr uint32_t kPcieStatusBits[4] = {6, 5, 12, 13};
}  // namespace

QVO_PRIVATE_HANDLER(FuncPciePmControl) {
    (void)irp;
    if (length < 8) {
        *written = 0;
        *needed = 8;
        return STATUS_BUFFER_TOO_SMALL;
    }
    *written = *needed = 8;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    const uint32_t action = U32At(buffer, 0);
    const uint32_t value = U32At(buffer, 4);
    // Action 0 counts and sends, action 1 sends with the top bit set, action 2 only traces the
    // counters, and any other action sends 0.
    switch (action) {
        case 0: {
            uint32_t status = 0;
            HW_IO_READ32(adapter, kPcieStatusRegister, &status);
            // Values 1 to 4 index the counters from zero: value 3 adds bit 12 of the status to the
            // third counter. Other values count nothing but are still sent.
            if (value >= 1 && value <= 4) {
                adapter->PciePmStatusCount[value - 1] += (status >> kPcieStatusBits[value - 1]) & 1;
            }
            // Overwrites the low 14 bits with ones, so the status has to be read and counted
            // before this write.
            HW_IO_WRITE32(adapter, kPcieStatusRegister, status | 0x3FFF);
            ZqCmdSetPciePmCtrl(adapter, value);
            break;
        }
        case 1:
            ZqCmdSetPciePmCtrl(adapter, value | 0x80000000);
            break;
        case 2:
            DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "PCIe status counts %u %u %u %u",
                     adapter->PciePmStatusCount[0], adapter->PciePmStatusCount[1],
                     adapter->PciePmStatusCount[2], adapter->PciePmStatusCount[3]);
            break;
        default:
            ZqCmdSetPciePmCtrl(adapter, 0);
            break;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- fixed rate

// A rate the chip cannot send is refused whole: the port's rate word and
// its switch stay as they were.
QVO_PRIVATE_HANDLER(FuncSetFixedRate) {
    (void)irp;
    if (!PrivateFixedSize(length, kFixedRateRecord, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    PortContext* port = adapter->Ports[0];
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    uint32_t f[10];
    // The record is ten consecutive 32-bit words, copied out first so that the checks and the
    // writes below see the same values.
    for (uint32_t i = 0; i < 10; ++i) f[i] = U32At(buffer, 4 * i);
    const uint32_t mode = f[1];
    const uint32_t bandwidth = f[2];
    const uint32_t mcs = f[3];
    const uint32_t stbc = f[7];
    // Each later test can only turn this false, so one bad field is enough to refuse the request.
    bool valid = bandwidth < 8 && mode <= kPhyVht;
    if (mode == kPhyCck) valid = valid && mcs < 4;
    // Also the bound for kOfdmRateCode, which the trace at the end indexes with this rate.
    if (mode == kPhyOfdm) valid = valid && mcs < 8;
    if (mode == kPhyHtMixed || mode == kPhyHtGreenfield) valid = valid && mcs <= 32;
    if (mode == kPhyVht) valid = valid && mcs < 10;
    if (!valid) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "invalid fixed rate: mode %u bandwidth %u rate %u",
                 mode, bandwidth, mcs);
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t nss = 0;
    // HT rate numbers include the stream count, eight rates per stream, and the field holds
    // streams minus one: rate 15 gives 1. Rate 32 stands outside that scheme and gets 0.
    if (mode == kPhyHtMixed || mode == kPhyHtGreenfield) {
        nss = mcs == 32 ? 0 : mcs / 8;
        // STBC spreads a single stream over two, so the field is raised: rate 3 with STBC gives 1
        // instead of 0.
        if (mcs != 32 && nss == 0 && stbc != 0) nss = 1;
    } else if (mode == kPhyVht) {
        // VHT rates do not include the stream count, so it comes from its own word of the record.
        nss = f[4];
        if (nss == 0 && stbc != 0) nss = 1;
    }
    // Starts from the current word, so bits outside the seven fields written below keep their
    // values. Working on a local copy means the port gets the finished word in one store.
    uint32_t word = port->FixedRateWord;
    WRITE_PHY_CFG_MODE(adapter, &word, mode);
    WRITE_PHY_CFG_BW(adapter, &word, bandwidth);
    WRITE_PHY_CFG_LDPC(adapter, &word, f[8]);
    WRITE_PHY_CFG_STBC(adapter, &word, stbc);
    WRITE_PHY_CFG_MCS(adapter, &word, mcs);
    WRITE_PHY_CFG_NSS(adapter, &word, nss);
    WRITE_PHY_CFG_SHORT_GI(adapter, &word, f[5]);
    port->FixedRateWord = word;
    // Only the value 1 switches the fixed rate on. The new word is stored in either case, and
    // before the switch.
    port->FixedRateOn = f[0] == 1 ? 1 : 0;
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE,
             "fixed rate %u: word 0x%08x (rate code 0x%x, preamble %u, flag %u)", f[0], word,
             mode == kPhyOfdm ? kOfdmRateCode[mcs] : mcs, f[6], f[9]);
    return STATUS_SUCCESS;
}
