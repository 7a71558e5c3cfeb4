/*
 * Answers the beam-forming, channel-state, MBO and error-recovery requests of the private control
 * device and stores the firmware's beam-forming answers. Data arrives on two paths: firmware
 * events enter at ProcessBfEvent, which sorts them by kind and leaves a fixed-length copy in the
 * adapter, while tool requests enter through the handlers, which check the buffer length before
 * they read it. Both paths share adapter state (kept records, MBO entries, channel-state
 * settings), and that state is written only under PrivateStateLock. Commands to the firmware are
 * sent outside that lock.
 */
#include "driver/platform/ndiscommon/ndiscommonioctl_bf.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

namespace {

// Event spans start at the legacy header, so payload offsets are counted from here.
constexpr size_t kHeader = sizeof(LegacyEventHeader);
constexpr uint8_t kCmdExtended = 0xED;
constexpr uint8_t kExtBfProfile = 0x1E;
constexpr uint32_t kCsiLogSwitch = 0x90000001;
constexpr uint8_t kMboClear = 1;
constexpr uint8_t kMboAddEntry = 2;
constexpr uint8_t kMboSetBssid = 3;
constexpr uint8_t kMboTrigger = 4;
// Bounds the index into adapter->MboEntries, so it must not exceed that array's length.
constexpr uint32_t kMboEntries = 10;

// The kept record of a beam-forming answer: `length` bytes behind the head,
// or none when the event is shorter.
std::span<const uint8_t> BfRecord(std::span<const uint8_t> event, uint32_t length) {
    // A profile tag, for example, needs kHeader + 4 + 56 bytes. A longer event passes too, and its
    // tail is ignored.
    ByteReader r(event);
    return r.Has(kHeader + BF_EVENT_HEAD, length) ? event.subspan(kHeader + BF_EVENT_HEAD, length)
                                                  : std::span<const uint8_t>{};
}

// Copies a whole record under the lock, so that a reader holding the same lock never sees half of
// an old and half of a new one. The destination must hold record.size() bytes; the callers pass
// records whose length BfRecord has already fixed.
void Keep(AdapterContext* adapter, uint8_t* into, std::span<const uint8_t> record) {
    NdisAcquireSpinLock(&adapter->PrivateStateLock);
    std::memcpy(into, record.data(), record.size());
    NdisReleaseSpinLock(&adapter->PrivateStateLock);
}

bool IsZeroAddress(const uint8_t* a) {
    static constexpr uint8_t kZero[6] = {};
    return std::memcmp(a, kZero, 6) == 0;
}

// One tool mode and the three arguments it becomes in ZqCmdSerControl.
struct SerRow {
    uint32_t Mode;
    uint8_t Action, First, Second;
};
// Searched by Mode, so the rows may stand in any order, but a repeated Mode would never be
// reached. Mode 204, for example, sends action 2 with the arguments 17 and 0.
constexpr SerRow kSerModes[] = {
    {0, 1, 0, 0},   {1, 1, 1, 0},   {200, 2, 1, 0}, {201, 2, 3, 0},  {202, 2, 5, 0},
    {203, 2, 9, 0}, {204, 2, 17, 0}, {205, 2, 33, 0}, {206, 2, 65, 0}, {207, 2, 127, 0},
    {300, 3, 2, 0}, {301, 3, 2, 1}, {302, 3, 3, 0}, {303, 3, 3, 1},  {304, 3, 4, 0},
    {305, 3, 4, 1}, {306, 3, 5, 0}, {307, 3, 5, 1}, {308, 3, 6, 0},  {400, 4, 0, 0},
    {401, 4, 1, 0}, {444, 4, 2, 0}, {956, 3, 0, 0}, {995, 3, 1, 0},
};

}  // namespace

void ProcessBfEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader r(event);
    // The read comes before the length test: the value counts only once Ok() confirms that the
    // byte was inside the event.
    const uint8_t kind = r.U8(kHeader);
    if (!r.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "beam-forming answer of %zu bytes dropped", event.size());
        return;
    }
    // Both handlers get the whole event, not the payload, because BfRecord skips the header and
    // the head itself.
    if (kind == BF_EVENT_PROFILE_TAG) ProcessBfTagReadEvent(adapter, event);
    else if (kind == BF_EVENT_REPORT) ProcessBfInfoEvent(adapter, event);
    else DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "beam-forming answer of kind %u", kind);
}

void ProcessBfInfoEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    const std::span<const uint8_t> record = BfRecord(event, BF_REPORT_LENGTH);
    if (record.empty()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "beam-forming report of %zu bytes dropped",
                 event.size());
        return;
    }
    // The kept copy is replaced only after the length check. The trace below decodes the event's
    // own bytes, so it needs no lock.
    Keep(adapter, adapter->BfReport, record);
    ByteReader r(record);
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "beam-forming report: 0x%08x 0x%08x, SNR 0x%08x",
             r.U32(0), r.U32(4), r.U32(112));
}

void ProcessBfTagReadEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    const std::span<const uint8_t> record = BfRecord(event, BF_PROFILE_TAG_LENGTH);
    if (record.empty()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "beam-forming profile tag of %zu bytes dropped",
                 event.size());
        return;
    }
    Keep(adapter, adapter->BfProfileTag, record);
    ByteReader r(record);
    // The first word packs the whole description. 0x00098C05, for example, reads as profile 5,
    // explicit, bandwidth 1, MU, Nrow 1, Ncol 1, invalid 0.
    const uint32_t w0 = r.U32(0);
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE,
             "beam-forming profile %u: %s, bandwidth %u, %s, Nrow %u, Ncol %u, invalid %u",
             w0 & 0x3FF, (w0 >> 10) & 1 ? "explicit" : "implicit", (w0 >> 11) & 3,
             (w0 >> 15) & 1 ? "MU" : "SU", (w0 >> 16) & 7, (w0 >> 19) & 7, (w0 >> 28) & 1);
}

// Byte 0 picks the command and bytes 1 to 6 carry its argument, whose layout depends on the
// command. Nothing is returned, so a request ignored here still ends as success in FuncSetMbo.
void QvoOidSetMBOParameter(AdapterContext* adapter,
                           std::span<const uint8_t, MBO_REQUEST_LENGTH> record) {
    if (adapter == nullptr) return;
    const uint8_t* b = record.data();
    switch (b[0]) {
        case kMboClear:
            // Count, entries and address are cleared in one locked step, so that no holder of the
            // lock finds a zero count beside leftover data.
            NdisAcquireSpinLock(&adapter->PrivateStateLock);
            adapter->MboEntryCount = 0;
            std::memset(adapter->MboEntries, 0, sizeof adapter->MboEntries);
            std::memset(adapter->MboBssid, 0, sizeof adapter->MboBssid);
            NdisReleaseSpinLock(&adapter->PrivateStateLock);
            return;
        case kMboAddEntry:
            // An entry needs a non-zero byte 1 and a byte 2 of 0 or 1; otherwise it is ignored.
            if (b[2] >= 2 || b[1] == 0) return;
            NdisAcquireSpinLock(&adapter->PrivateStateLock);
            // The bound is tested under the lock, since another request could add an entry between
            // the test and the copy. With ten entries stored, an eleventh is dropped silently.
            if (adapter->MboEntryCount < kMboEntries) {
                std::memcpy(adapter->MboEntries[adapter->MboEntryCount], b + 1, 4);
                ++adapter->MboEntryCount;
            }
            NdisReleaseSpinLock(&adapter->PrivateStateLock);
            return;
        case kMboSetBssid:
            // An all-zero address is ignored; command 1 is the way to empty the field.
            if (IsZeroAddress(b + 1)) return;
            NdisAcquireSpinLock(&adapter->PrivateStateLock);
            std::memcpy(adapter->MboBssid, b + 1, 6);
            NdisReleaseSpinLock(&adapter->PrivateStateLock);
            return;
        case kMboTrigger: {
            PortContext* port = adapter->Ports[0];
            if (adapter->MboEnabled == 0) {
                DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "MBO trigger: the AP did not announce MBO");
                return;
            }
            // The null test must stay first, as both later conditions use the port. The address in
            // the request must equal the one the port is connected to, so a request naming another
            // access point queues nothing.
            if (port == nullptr || !MlmeCntlPortConnected(port) ||
                std::memcmp(b + 1, port->CurrentBssid, 6) != 0) {
                DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "MBO trigger: not the connected AP");
                return;
            }
            // Only the six address bytes go into the message; the action state machine takes it
            // from there.
            MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_MBO_NOTIFICATION, 6, 0,
                        b + 1);
            return;
        }
        default:
            return;
    }
}

// Translates a mode through kSerModes and sends at most one command. A mode without a row sends
// nothing and still succeeds.
NTSTATUS QvoOidSetSer(AdapterContext* adapter, uint32_t mode) {
    for (const SerRow& row : kSerModes) {
        if (row.Mode != mode) continue;
        ZqCmdSerControl(adapter, row.Action, row.First, row.Second);
        return STATUS_SUCCESS;
    }
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "SER mode %u: nothing to send", mode);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- handlers

QVO_PRIVATE_HANDLER(FuncSetMbo) {
    (void)irp;
    // The length is settled before the buffer is used: the fixed-extent span built below requires
    // exactly MBO_REQUEST_LENGTH bytes behind the pointer.
    if (!PrivateFixedSize(length, MBO_REQUEST_LENGTH, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    *written = *needed = MBO_REQUEST_LENGTH;
    QvoOidSetMBOParameter(adapter, std::span<const uint8_t, MBO_REQUEST_LENGTH>(buffer,
                                                                                MBO_REQUEST_LENGTH));
    return STATUS_SUCCESS;
}

// The mode is four bytes; a shorter buffer holds no mode and sends nothing.
QVO_PRIVATE_HANDLER(FuncSetSer) {
    (void)irp, (void)written, (void)needed;
    if (length < 4) return STATUS_SUCCESS;
    uint32_t mode = 0;
    // Copied bytewise, because a byte buffer promises no alignment for a 32-bit read.
    std::memcpy(&mode, buffer, 4);
    return QvoOidSetSer(adapter, mode);
}

// Forwards a profile command whose first byte is 5 or 7. Other values send nothing and report
// success, and a failed command is only traced.
QVO_PRIVATE_HANDLER(FuncBFProfile) {
    (void)irp;
    if (!PrivateFixedSize(length, BF_PROFILE_COMMAND_LENGTH, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (buffer[0] != 5 && buffer[0] != 7) return STATUS_SUCCESS;
    uint8_t command[BF_PROFILE_COMMAND_LENGTH];
    // Byte 3 is cleared in a local copy, so the tool's buffer keeps what it sent.
    std::memcpy(command, buffer, sizeof command);
    command[3] = 0;
    const NTSTATUS status =
        ZqCmdSendSetQueryRequest(adapter->Ports[0], kCmdExtended, FW_CMD_CLASS_NORMAL,
                                 kExtBfProfile, FW_CMD_QUERY,
                                 FW_CMD_OPTION_QUERY_WAIT, command, sizeof command, nullptr,
                                 nullptr, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "beam-forming profile command: 0x%08x",
                 static_cast<uint32_t>(status));
    }
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetCsi) {
    (void)irp;
    if (!PrivateFixedSize(length, CSI_CONTROL_LENGTH, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    const uint8_t mode = buffer[1];
    // Modes 0 to 2 exist; a higher one is refused before any state changes.
    if (mode >= 3) return STATUS_UNSUCCESSFUL;
    // Mode 0 first queues the log switch with the value 0, ahead of the control command that every
    // accepted mode sends at the end.
    if (mode == 0) {
        const uint8_t off = 0;
        ZQEnqueueCsiCmd(adapter, adapter->Ports[0], kCsiLogSwitch, &off, 1);
    }
    NdisAcquireSpinLock(&adapter->PrivateStateLock);
    adapter->CsiMode = mode;
    bool refused = false;
    // Modes 0 and 1 restart both counters, while mode 2 changes one slot in each table. With bytes
    // 2 to 4 holding 3, 10 and 20, slot 3 becomes 10 in the first table and 20 in the second.
    if (mode != 2) {
        adapter->CsiCounters[0] = adapter->CsiCounters[1] = 0;
    } else if (buffer[2] > 6) {
        // Noted in a flag rather than returned here, so that the lock is released on one common
        // path.
        refused = true;
    } else {
        adapter->CsiTables[0][buffer[2]] = buffer[3];
        adapter->CsiTables[1][buffer[2]] = buffer[4];
    }
    NdisReleaseSpinLock(&adapter->PrivateStateLock);
    if (refused) return STATUS_UNSUCCESSFUL;
    // Rebuilt from the checked fields: byte 0 goes out as zero whatever the tool put there.
    const uint8_t request[CSI_CONTROL_LENGTH] = {0, mode, buffer[2], buffer[3], buffer[4]};
    ZqCmdSetCSICtrl(adapter, std::span<const uint8_t, CSI_CONTROL_LENGTH>(request));
    return STATUS_SUCCESS;
}
