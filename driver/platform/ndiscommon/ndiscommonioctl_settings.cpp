// The private requests of test settings: power-save and test modes, the
// association, block-ack, TWT and spatial-reuse settings of port 0, the
// firmware's debug items, coexistence type and scratch words, radar
// detection and the 6 GHz listen channel. Each checks the length it reads;
// the protocol work stays with the subsystems the settings belong to.
#include "driver/platform/ndiscommon/ndiscommonioctl_settings.h"

#include <atomic>
#include <cstring>

#include "driver/Common/he/he.h"
#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_fwitem.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

constexpr uint8_t kCmdFirmwareLog = 0xC5;
constexpr uint8_t kCmdRadar = 0xC0;
constexpr uint8_t kExtSpatialReuse = 0xA8;
constexpr uint32_t kCoexDebugItem = 0xD0000000;
// The whole 264 bytes must be there, though FuncSwDebug reads just the first eight: the item and
// its value.
constexpr uint32_t kSwDebugRecord = 264;
constexpr uint32_t kRoamReasonTool = 10;
constexpr uint32_t kTwtRecord = 12;

// Driver-wide words the tools keep between requests; 0 at load.
std::atomic<uint32_t> gScratch[2] = {0, 0};

// Copies the word out because a request buffer at a byte offset promises no alignment. The bytes
// are taken in the processor's own order: on a little-endian one 01 02 00 00 reads as 0x00000201.
uint32_t U32At(const uint8_t* buffer, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, buffer + offset, sizeof(v));
    return v;
}

// The one-parameter rule: the byte (or word) the handler reads must be
// there.
bool Has(uint32_t length, uint32_t n, uint32_t* written, uint32_t* needed) {
    return PrivateFixedSize(length, n, written, needed);
}

// The array reference fixes the record at eight bytes at compile time. Nothing waits for the
// firmware, so success means that port 0 existed and the command was handed over, not that the
// firmware has acted on it.
NTSTATUS SendRadar(AdapterContext* adapter, const uint8_t (&record)[8]) {
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    // The record is the request's own, sent and gone with it.
    ZqCmdSendSetQueryRequest(adapter->Ports[0], kCmdRadar, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                             FW_CMD_OPTION_NO_WAIT, record, sizeof(record), nullptr, nullptr, 0);
    return STATUS_SUCCESS;
}

// A list of PCI device IDs rather than a range: a new chip must be added here, or FuncListen6GAP
// answers success for it without doing anything.
bool SixGhzListenChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52 || id == 0x3A43;
}

// An entry of the BSS repository with this BSSID in port 0's network that
// is not the access point in use. The walk holds the repository's lock word,
// so the scan path cannot move entries under it.
bool RoamTargetKnown(AdapterContext* adapter, PortContext* port, const uint8_t* bssid) {
    // Both early refusals come before the lock is held, so neither has to release it.
    if (std::memcmp(bssid, port->CurrentBssid, 6) == 0) return false;
    if (!MlmeRepositLock(adapter)) return false;
    bool found = false;
    const BssRepositTable& t = adapter->BssRepositTab;
    // The walk ends at the first match, and at once when the repository has no table.
    for (uint32_t i = 0; t.Entries != nullptr && i < t.Count && !found; ++i) {
        const BssEntry& e = t.Entries[i];
        // The stored length is held against the size of the entry's SSID array before the last
        // comparison reads that many bytes. An entry with the right BSSID but length 0 does not
        // match a port whose SSID has 7 bytes.
        found = std::memcmp(e.Bssid, bssid, 6) == 0 && e.SsidLen == port->SsidLen &&
                e.SsidLen <= sizeof(e.Ssid) &&
                std::memcmp(e.Ssid, port->Ssid, e.SsidLen) == 0;
    }
    // Entries may move from here on, which is why a yes or no leaves this function and not a
    // reference to the entry.
    MlmeRepositUnlock(adapter);
    return found;
}

// The buffer serves twice: its first `sent` bytes are the command, and from offset 8 it takes the
// answer. The caller must have checked room for 8 + answerLength bytes. The answer does not come
// through the send's response arguments, which are null, but from the adapter's own field.
NTSTATUS SpatialReuseQuery(AdapterContext* adapter, uint8_t* buffer, uint8_t subCommand,
                           uint32_t sent, const uint8_t* answer, uint32_t answerLength) {
    // Set before the send, because the buffer itself is the payload; its other bytes go out as the
    // caller filled them.
    buffer[0] = subCommand;
    buffer[2] = 0;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    ZqCmdSendSetQueryRequest(adapter->Ports[0], FW_CMD_CLASS_NORMAL, FW_CMD_CLASS_NORMAL,
                             kExtSpatialReuse, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, buffer,
                             static_cast<uint16_t>(sent), nullptr, nullptr, 0);
    // Taken after the waiting send and held for the copy alone: a spin lock raises the IRQL to
    // DISPATCH_LEVEL, where a thread must not wait.
    NdisAcquireSpinLock(&adapter->PrivateStateLock);
    std::memcpy(buffer + 8, answer, answerLength);
    NdisReleaseSpinLock(&adapter->PrivateStateLock);
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- power save and test modes

QVO_PRIVATE_HANDLER(FuncDynamicDtim) {
    (void)irp;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    MlmeModernStandbyEnable(adapter, adapter->Ports[0], buffer[0]);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncTpTestMode) {
    (void)irp;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Reduced to 0 or 1 first, so that 1 followed by 5 counts as a repeat and changes nothing.
    const uint8_t on = buffer[0] != 0 ? 1 : 0;
    if (on == adapter->Registry.TpTestMode) return STATUS_SUCCESS;
    adapter->Registry.TpTestMode = on;
    // Switching on also leaves low-power mode, and the mark is already 0 when the firmware is
    // updated. Switching off does not bring that mode back.
    if (on != 0 && adapter->LowPowerMode.load() == 1 && adapter->Ports[0] != nullptr) {
        adapter->LowPowerMode.store(0);
        MlmeUpdateKeepFullPwrToFw(adapter, adapter->Ports[0]);
    }
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncResetDefaul) {
    (void)irp;
    if (!Has(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    RegistrySettings& r = adapter->Registry;
    const uint32_t v = U32At(buffer, 0);
    r.SigmaEn |= 1;
    // The low four bits keep their present value and the rest comes from the request: 0x80000005
    // over a stored 0x0000000A gives 0x8000000A.
    r.Config_11AX = (v & ~0xFu) | (r.Config_11AX & 0xF);
    r.BaSize_11AX = 0x00400040;
    // Bit 6 mirrors bit 31 of Config_11AX, so this has to follow the assignment above; with
    // 0x8000000A it becomes 1.
    r.Hlk_feature_optional = (r.Hlk_feature_optional & ~(1u << 6)) |
                             (((r.Config_11AX >> 31) & 1) << 6);
    // Touched only with bit 0 set, and then only if bit 4 is clear or bit 5 is set. 0x61 becomes
    // 0x11, while 0x11 and 0x60 stay as they are.
    if ((r.Config_6G & 1) != 0 && ((r.Config_6G & 0x10) == 0 || (r.Config_6G & 0x20) != 0)) {
        r.Config_6G = (r.Config_6G & ~0x60u) | 0x10;
    }
    // Runs after the registry words are changed. Without port 0 the new words still stand and the
    // request succeeds.
    if (adapter->Ports[0] != nullptr) HeInitCtrl(adapter, adapter->Ports[0]);
    r.fgDoCertsEn = 0;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetBcc) {
    (void)irp;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "BCC request %u", buffer[0]);
    // Bit 7 is cleared for whatever byte was sent; the value itself goes to the trace alone.
    adapter->Registry.Config_11AX &= ~(1u << 7);
    if (adapter->Ports[0] != nullptr) HeInitCtrl(adapter, adapter->Ports[0]);
    return STATUS_SUCCESS;
}

// One byte carries it all: bit 0 the master switch, bits 1 to 4 one access category each, bits 5
// and 6 the port's UapsdMaxSp. 0x47 gives categories 1, 1, 0, 0, a UapsdMaxSp of 2 and the master
// on.
QVO_PRIVATE_HANDLER(FuncSetUapsd) {
    (void)irp;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const uint8_t b = buffer[0];
    for (uint32_t ac = 0; ac < 4; ++ac) adapter->UapsdAc[ac] = (b >> (1 + ac)) & 1;
    if (adapter->Ports[0] != nullptr) adapter->Ports[0]->UapsdMaxSp = (b >> 5) & 3;
    // The master bit counts only with at least one category: 0x01 alone leaves it 0.
    const uint8_t master = (b & 1) != 0 && (b & 0x1E) != 0 ? 1 : 0;
    adapter->UapsdMaster = master;
    RegistrySettings& r = adapter->Registry;
    // Each bit is cleared before the new value is put in, so that a 0 also takes effect.
    r.Hlk_feature_optional = (r.Hlk_feature_optional & ~(1u << 7)) | (uint32_t{master} << 7);
    r.SigmaEn = (r.SigmaEn & ~(1u << 1)) | (uint32_t{master} << 1);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetPwrSave) {
    (void)irp;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    PortContext* port = adapter->Ports[0];
    const uint8_t level = buffer[0];
    // Nothing to do is success too. The stored level is left alone here, so a level asked for
    // while power save is off is not remembered as applied.
    if (port == nullptr || adapter->PsEnabledPort0 != 1 || level == adapter->PsCurrentLevel) {
        return STATUS_SUCCESS;
    }
    // Level 1 sends 1; each other level, 0 included, sends the registry's PsEnable. What is
    // remembered is the level asked for, so going from 0 to 2 sends the same mode again.
    ZqCmdSetPowerCtrl(adapter, port,
                      level == 1 ? 1 : static_cast<uint8_t>(adapter->Registry.PsEnable));
    adapter->PsCurrentLevel = level;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetPsMode) {
    (void)irp;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Kept even without port 0. Unlike FuncSetPwrSave, a repeated mode is sent again, and
    // PsCurrentLevel is not updated.
    adapter->PrivatePsMode = buffer[0];
    adapter->PrivatePsActive = 1;
    if (adapter->Ports[0] != nullptr) ZqCmdSetPowerCtrl(adapter, adapter->Ports[0], buffer[0]);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- association, block ack, TWT, SR

QVO_PRIVATE_HANDLER(FuncSetReassociate) {
    (void)irp;
    if (!Has(length, 6, written, needed)) return STATUS_BUFFER_OVERFLOW;
    PortContext* port = adapter->Ports[0];
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // The connection is checked first, since the search compares against the port's current BSSID
    // and SSID.
    const bool found = MlmeCntlPortConnected(port) && RoamTargetKnown(adapter, port, buffer);
    if (!found) {
        // A refused request also drops the target of an earlier one.
        std::memset(adapter->ReassocTarget, 0, sizeof(adapter->ReassocTarget));
        adapter->ReassociateRequested = 0;
        return STATUS_UNSUCCESSFUL;
    }
    // Success means that the roam was asked for: nothing here waits for the new association.
    WdiEventIndicateRoamingNeeded(adapter, port, kRoamReasonTool);
    std::memcpy(adapter->ReassocTarget, buffer, 6);
    adapter->ReassociateRequested = 1;
    return STATUS_SUCCESS;
}

// Only stores the BSSID; no association is started here.
QVO_PRIVATE_HANDLER(FuncSetAssociate) {
    (void)irp;
    if (!Has(length, 6, written, needed)) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(adapter->AssocBssid, buffer, 6);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetAxBaSize) {
    (void)irp;
    if (!Has(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Two 16-bit values side by side: on a little-endian processor 40 00 00 01 gives 64 and 256.
    std::memcpy(&adapter->HeBaSize[0], buffer, 2);
    std::memcpy(&adapter->HeBaSize[1], buffer + 2, 2);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetTwt) {
    (void)irp;
    if (!Has(length, kTwtRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    QvoOidSetTwtParameter(adapter, std::span<const uint8_t>(buffer, kTwtRecord));
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetSrEnable) {
    (void)irp;
    if (!Has(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    // Four bytes are required, but the first alone is used, and it is passed on without being
    // reduced to 0 or 1.
    HeSetSrEnableToFw(adapter->Ports[0], buffer[0]);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetSrInfo15) {
    (void)irp;
    if (!Has(length, 20, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // The 20 bytes are both the command's length and the room for the reply, which leaves 12 after
    // the eight-byte head.
    return SpatialReuseQuery(adapter, buffer, 15, 20, adapter->SrAnswer15, PRIVATE_SR_ANSWER_15);
}

QVO_PRIVATE_HANDLER(FuncGetSrInfo18) {
    (void)irp;
    if (!Has(length, 32, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // As for 15, with 32 bytes: 24 are left for the answer.
    return SpatialReuseQuery(adapter, buffer, 18, 32, adapter->SrAnswer18, PRIVATE_SR_ANSWER_18);
}

// ---------------------------------------------------------------- firmware items, coexistence

QVO_PRIVATE_HANDLER(FuncSendCmdC5) {
    (void)irp;
    if (!Has(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (adapter->Ports[0] == nullptr) return STATUS_UNSUCCESSFUL;
    // The status of the send is the request's own here, unlike in SendRadar. With no wait and no
    // response buffer, no firmware answer reaches the caller.
    return ZqCmdSendSetQueryRequest(adapter->Ports[0], kCmdFirmwareLog, FW_CMD_CLASS_NORMAL, 0,
                                    FW_CMD_QUERY, FW_CMD_OPTION_NO_WAIT, buffer, 4, nullptr,
                                    nullptr, 0);
}

// The adapter is ignored: words set through one adapter are read back through another.
QVO_PRIVATE_HANDLER(FuncGetScratchPair) {
    (void)irp, (void)adapter;
    if (!Has(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const uint32_t words[2] = {gScratch[0].load(), gScratch[1].load()};
    std::memcpy(buffer, words, sizeof(words));
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetScratchPair) {
    (void)irp, (void)adapter;
    if (!Has(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    gScratch[0].store(U32At(buffer, 0));
    gScratch[1].store(U32At(buffer, 4));
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetCoextp) {
    (void)irp;
    if (!Has(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Both copies change together; FuncGetCoextp reads back the port 0 one.
    adapter->CoexType.store(buffer[0]);
    adapter->CoexTypePort0.store(buffer[0]);
    ZqCmdSwDbgCtrl(adapter, kCoexDebugItem, buffer[0]);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetCoextp) {
    (void)irp;
    if (!Has(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // One byte is written; the other three return as the caller sent them.
    buffer[0] = adapter->CoexTypePort0.load();
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSwDebug) {
    (void)irp;
    if (!Has(length, kSwDebugRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    ZqCmdSwDbgCtrl(adapter, U32At(buffer, 0), U32At(buffer, 4));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- radar and 6 GHz listen

QVO_PRIVATE_HANDLER(FunSetRadarDetectMode) {
    (void)irp;
    if (!Has(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Of the request's eight bytes only the one at offset 4 is used, and it moves to offset 3 of
    // the record.
    const uint8_t record[8] = {2, 0, 0, buffer[4], 0, 0, 0, 0};
    return SendRadar(adapter, record);
}

QVO_PRIVATE_HANDLER(FunSetRddReport) {
    (void)irp;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // The value goes out as it is, followed by a 0 or 1 flag made from it: 5 sends 3, 5, 1 and 0
    // sends 3, 0, 0, with zeros after.
    const uint8_t record[8] = {3, buffer[0], static_cast<uint8_t>(buffer[0] != 0 ? 1 : 0), 0,
                               0, 0, 0, 0};
    return SendRadar(adapter, record);
}

QVO_PRIVATE_HANDLER(FuncStubByte) {
    (void)irp, (void)adapter;
    if (!Has(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    buffer[0] = 0;
    return STATUS_SUCCESS;
}

// Checks the length alone; the buffer goes back unchanged.
QVO_PRIVATE_HANDLER(FuncStubQuery8) {
    (void)irp, (void)adapter, (void)buffer;
    if (!Has(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    return STATUS_SUCCESS;
}

// Listening works through the 6 GHz neighbour list: switching on replaces its content with one
// record holding the wanted channel, switching off empties it. Byte 0 is the switch, byte 1 the
// channel.
QVO_PRIVATE_HANDLER(FuncListen6GAP) {
    (void)irp;
    if (!Has(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    PortContext* port = adapter->Ports[0];
    const RegistrySettings& r = adapter->Registry;
    const bool sixGhz = (r.Config_6G & 1) != 0 && adapter->FwCap6Ghz != 0;
    // An adapter that cannot listen on 6 GHz still answers success, so the caller cannot tell from
    // the status whether anything changed.
    if (port == nullptr || port->HeEnable == 0 || !SixGhzListenChip(adapter->PciDeviceId) ||
        !sixGhz) {
        return STATUS_SUCCESS;
    }
    NeighborAPInfoList& list = adapter->NeighborAPList;
    if (buffer[0] == 0) {
        list.Listen6GMode = 0;
        ScanResetNeighborAPInfoList(adapter);
        return STATUS_SUCCESS;
    }
    const uint8_t channel = buffer[1];
    // Checked before anything is changed, so that a refused channel leaves the earlier listen
    // setting in force. Band 3 is 6 GHz, as in the record below.
    if (!ChannelInListLookup(adapter, channel, 3)) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "6 GHz listen: channel %u not in the list", channel);
        return STATUS_SUCCESS;
    }
    list.Listen6GMode = 1;
    // Emptied first, so that a second request replaces the channel instead of adding to it.
    ScanResetNeighborAPInfoList(adapter);
    NeighborAPInfo* record = ScanAllocNeighborAPInfo(adapter);
    if (record == nullptr) return STATUS_SUCCESS;
    // The record is filled in completely before it is inserted into the list.
    record->ChannelCount = 1;
    record->Channels[0].Band = 3;
    record->Channels[0].Channel = channel;
    ScanInsertNeighborAPInfo(adapter, record);
    return STATUS_SUCCESS;
}
