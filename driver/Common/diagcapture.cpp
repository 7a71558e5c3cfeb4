/*
 * Splits firmware diagnostics into an event side that checks and queues data and a command side
 * that does the file work. Event handlers post open, write and close commands, and
 * DiagCaptureControlCmd carries them out on the files held in the adapter. For a core dump, the
 * first piece posts the open, each accepted piece posts its bytes and restarts a timer, and the
 * time-out posts the close. The commands must run in the order posted, because dump bytes handled
 * before the open are dropped. The open flags in the adapter gate the writes, and
 * DiagCaptureRelease closes what is left.
 */
#include "driver/Common/diagcapture.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "os/kernel/files.h"
#include "os/kernel/irql.h"

namespace {

constexpr uint32_t kIcsRecordTag = os::PoolTag("19ZQ");
constexpr uint32_t kIcsRawTag = os::PoolTag("20ZQ");
constexpr uint32_t kHeaderLength = sizeof(LegacyEventHeader);
// The mark is 12 bytes with its zero, so a text that merely begins with these letters and runs on
// does not count as a Bluetooth dump.
constexpr char kBtDumpMark[] = "bt_coredump";  // compared with its terminating zero
constexpr char kDumpMoreLog[] = ";more log added here";
constexpr char kDumpStart[] = ";[core dump start]";
// Five bytes are enough to tell the two marks apart: ";more" and ";[cor".
constexpr size_t kDumpMarkCompare = 5;

// Opens a capture file for writing, readable by administrators only: dumps
// hold firmware memory and the logs raw air data.
NTSTATUS OpenCaptureFile(const std::u16string& name, os::FileAccess access, os::FileObject** file) {
    return os::FileOpen(name, access, file, os::FileAcl::AdminsOnly);
}

// Closes (open 0) or opens (open 1) a log under a time-stamped name.
NTSTATUS OpenTimedLog(const char16_t* stem, os::FileObject** file, uint8_t open) {
    if (open == 0) {
        os::FileClose(*file);
        *file = nullptr;
        return STATUS_SUCCESS;
    }
    // An open on a log that is already open succeeds and keeps the current file, so a repeated
    // request does not start a second one.
    if (*file != nullptr) return STATUS_SUCCESS;
    char16_t buffer[DIAG_FILE_NAME_BYTES / sizeof(char16_t)] = {};
    const std::u16string_view stemView(stem);
    // Keeps four char16_t free behind the stem, which limits it to 96 characters. The ICS stem has
    // 35, so 70 + 8 = 78 of the 200 bytes are claimed here.
    if (stemView.size() * sizeof(char16_t) + 8 > DIAG_FILE_NAME_BYTES) return STATUS_BUFFER_TOO_SMALL;
    std::copy(stemView.begin(), stemView.end(), buffer);
    // Length starts at the stem and BuildFileNameWithTimeFields works on the same buffer; the path
    // below is cut from the Length it leaves. The maximum of 192 bytes leaves the last four
    // characters of the buffer out of its reach.
    CountedWideString name{buffer, static_cast<uint16_t>(stemView.size() * sizeof(char16_t)),
                           static_cast<uint16_t>(DIAG_FILE_NAME_BYTES - 4 * sizeof(char16_t))};
    NTSTATUS status = BuildFileNameWithTimeFields(&name);
    if (!NT_SUCCESS(status)) return status;
    std::u16string path(buffer, name.Length / sizeof(char16_t));
    path += u".bin";
    return OpenCaptureFile(path, os::FileAccess::OpenIf, file);
}

// The outcome goes to the trace only: callers are not told of a failed write and nothing is
// retried, so a capture file can have gaps.
void WriteTo(os::FileObject* file, const uint8_t* bytes, uint32_t length, const char* what) {
    const NTSTATUS status = os::FileWrite(file, bytes, length);
    if (!NT_SUCCESS(status)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: write of %u bytes failed (0x%08x)", what, length,
                 static_cast<uint32_t>(status));
    } else {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: %u bytes written", what, length);
    }
}

// Internal command payloads hold at most INTERNAL_CMD_PAYLOAD_SIZE bytes: a
// longer dump piece goes in several commands, in order.
void PostDumpBytes(AdapterContext* adapter, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const size_t n = std::min<size_t>(bytes.size(), INTERNAL_CMD_PAYLOAD_SIZE);
        const NTSTATUS status = ZQEnqueueInternalCmd(adapter, adapter->Ports[0],
                                                     INTERNAL_CMD_CORE_DUMP_WRITE, bytes.data(),
                                                     static_cast<uint32_t>(n));
        // A piece that cannot be queued is lost, but the loop goes on with the next one, so the
        // rest of the dump still reaches the file.
        if (!NT_SUCCESS(status)) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "core dump: %zu bytes lost (0x%08x)", n,
                     static_cast<uint32_t>(status));
        }
        bytes = bytes.subspan(n);
    }
}

void PostDumpFile(AdapterContext* adapter, uint8_t open) {
    const NTSTATUS status = ZQEnqueueInternalCmd(adapter, adapter->Ports[0],
                                                 INTERNAL_CMD_CORE_DUMP_FILE, &open, 1);
    if (!NT_SUCCESS(status)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "core dump: file %s not posted (0x%08x)",
                 open != 0 ? "open" : "close", static_cast<uint32_t>(status));
    }
}

// The dump stayed quiet for its time-out: the control thread closes the file.
void McuCorDumpTimeOut(void*, PortContext* port, PlatformTimer*, void*) {
    // The timer belongs to port 0, and the adapter is reached through that port. Only a command is
    // posted here; the file itself is left to the thread that also writes it.
    if (port == nullptr || port->Adapter == nullptr) return;
    DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "core dump quiet: closing the file");
    PostDumpFile(port->Adapter, 0);
}

// Shared end of Wi-Fi and Bluetooth dumps. Clearing CoreDumpInProgress makes the next assert piece
// start a new dump with its own open command. The byte count is traced before it is reset.
void CloseCoreDump(AdapterContext* adapter) {
    DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "core dump closed after %u bytes",
             adapter->CoreDumpBytes.load());
    adapter->CoreDumpInProgress.store(0);
    PlatformOpenCoreDumpFile(adapter, 0);
    adapter->CoreDumpOpen = 0;
    adapter->CoreDumpBytes.store(0);
}

void CoreDumpFileCmd(AdapterContext* adapter, uint8_t open) {
    // Only 1 opens; any other value is taken as a close.
    if (open == 1) {
        const NTSTATUS status = PlatformOpenCoreDumpFile(adapter, 1);
        if (NT_SUCCESS(status)) {
            adapter->CoreDumpOpen = 1;
        } else {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "core dump file not opened (0x%08x)",
                     static_cast<uint32_t>(status));
        }
        return;
    }
    // The exchange reads and clears the Bluetooth mark in one step, so it applies to one dump
    // only. A Bluetooth dump returns here and so never reaches the firmware recovery queued below.
    if (adapter->CoreDumpBt.exchange(0) != 0) {
        CloseCoreDump(adapter);
        return;
    }
    // With no file open there is no dump to finish. This also keeps a second close, posted after
    // the first was handled, from queueing a second recovery.
    if (adapter->CoreDumpOpen == 0) return;
    CloseCoreDump(adapter);
    // Every Wi-Fi core dump written out is followed by a firmware recovery.
    ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_STALL_CORE_DUMP);
}

void IcsRecordCmd(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    const std::span<const uint8_t> packet(payload, length);
    uint16_t n = 0;
    // The payload is parsed again on this side because the record size below is computed from its
    // leading word, not from the command length.
    if (!NT_SUCCESS(DiagParseIcsLogPacket(packet, &n))) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ICS record of %u bytes claims more: dropped", length);
        return;
    }
    void* memory = nullptr;
    // Head plus data: n = 100 gives 112 bytes. Since n is 16 bits wide, the size cannot exceed
    // 65547.
    const uint32_t size = ICS_RECORD_HEAD_SIZE + n;
    if (!NT_SUCCESS(ALLOC_MEM(adapter, &memory, size, kIcsRecordTag))) return;
    auto* record = static_cast<uint8_t*>(memory);
    uint32_t written = 0;
    // The result needs no check: the same packet has just passed the parser and the buffer has
    // exactly the size the builder asks for.
    DiagBuildIcsLogRecord(packet, {record, size}, &written);
    if (adapter->IcsLogOpen != 0 && adapter->IcsLogFile != nullptr) {
        WriteTo(adapter->IcsLogFile, record, written, "ICS log");
    } else {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "ICS log not open: record dropped");
    }
    // The size handed back must be the one allocated, so it is kept in a variable and not taken
    // from written.
    FreeMemoryWithMetaData(record, size);
}

// Raw PHY data arrives on the receive path, at any IRQL; the record goes to
// the ICS thread like every other ICS record, so that only that thread
// touches the log file (the halt closes it after the thread has stopped).
void PostIcsRaw(AdapterContext* adapter, std::span<const uint8_t> payload, uint32_t shift) {
    uint32_t value = 0;
    uint32_t words = 0;
    // Parsing first gives the word count that sizes the allocation. At most 256 words pass, so the
    // record stays within 12 + 1024 = 1036 bytes.
    if (!NT_SUCCESS(DiagParseIcsRawData(payload, shift, &value, &words))) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ICS raw data of %zu bytes malformed: dropped",
                 payload.size());
        return;
    }
    void* memory = nullptr;
    const uint32_t size = ICS_RECORD_HEAD_SIZE + 4 * words;
    if (!NT_SUCCESS(ALLOC_MEM(adapter, &memory, size, kIcsRawTag))) return;
    auto* record = static_cast<uint8_t*>(memory);
    uint32_t written = 0;
    DiagBuildIcsRawRecord(payload, shift, {record, size}, &written);
    // The finished record is posted, not the event payload, so the ICS thread writes it without
    // knowing which event format it came from.
    const NTSTATUS status = ZQEnqueueIcsCmd(adapter, adapter->Ports[0],
                                            INTERNAL_CMD_ICS_RAW_RECORD, record, written);
    if (!NT_SUCCESS(status)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ICS raw data not posted (0x%08x): dropped",
                 static_cast<uint32_t>(status));
    }
    FreeMemoryWithMetaData(record, size);
}

// On the ICS thread: raw data opens the log when it is not open yet.
void IcsRawRecordCmd(AdapterContext* adapter, const uint8_t* record, uint32_t length) {
    if (adapter->IcsLogOpen == 0) {
        // After a failed open the flag stays 0: this record is dropped and the next raw record
        // tries again.
        if (NT_SUCCESS(PlatformOpenIcsLogFile(adapter, 1))) {
            adapter->IcsLogOpen = 1;
        } else {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ICS log not opened: raw data dropped");
        }
    }
    if (adapter->IcsLogOpen != 0) WriteTo(adapter->IcsLogFile, record, length, "ICS raw data");
}

}  // namespace

// ---------------------------------------------------------------- parsers

NTSTATUS DiagParseIcsLogPacket(std::span<const uint8_t> packet, uint16_t* recordBytes) {
    ByteReader r(packet);
    const uint16_t n = r.U16(0);
    // Ok() covers a packet too short for the word itself. The comparison then makes sure that a
    // later copy of n bytes stays inside the packet.
    if (!r.Ok() || n > packet.size()) return STATUS_INVALID_PARAMETER;
    *recordBytes = n;
    return STATUS_SUCCESS;
}

// The head holds the magic at 0, a zero word at 4, the head size 12 at 8 and the data length at
// 10. Raw records share this layout but carry 13 at offset 8, which tells the two kinds apart in
// one log.
NTSTATUS DiagBuildIcsLogRecord(std::span<const uint8_t> packet, std::span<uint8_t> out,
                               uint32_t* written) {
    *written = 0;
    uint16_t n = 0;
    NTSTATUS status = DiagParseIcsLogPacket(packet, &n);
    if (!NT_SUCCESS(status)) return status;
    // Both builders set written to 0 first, so a refused call reports no bytes.
    if (out.size() < ICS_RECORD_HEAD_SIZE + size_t{n}) return STATUS_BUFFER_TOO_SMALL;
    ByteWriter w(out);
    w.U32(0, ICS_RECORD_MAGIC);
    w.U32(4, 0);
    w.U16(8, ICS_RECORD_HEAD_SIZE);
    w.U16(10, n);
    // The copy starts at the packet's first byte, so the leading count word is part of the
    // recorded data.
    std::memcpy(out.data() + ICS_RECORD_HEAD_SIZE, packet.data(), n);
    *written = ICS_RECORD_HEAD_SIZE + n;
    return STATUS_SUCCESS;
}

NTSTATUS DiagParseIcsRawData(std::span<const uint8_t> payload, uint32_t shift, uint32_t* value,
                             uint32_t* words) {
    ByteReader r(payload);
    const uint32_t v = r.U32(ICS_RAW_VALUE_OFFSET + shift);
    const uint32_t n = r.U32(ICS_RAW_COUNT_OFFSET + shift);
    // The word limit is tested before the block is, which keeps the byte count small. With shift 4
    // and the full 256 words, the payload must reach 40 + 1024 = 1064 bytes. The outputs are set
    // only after all checks have passed.
    if (!r.Ok() || n > ICS_RAW_BLOCK_WORDS ||
        !r.Has(ICS_RAW_BLOCK_OFFSET + shift, size_t{n} * 4)) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = v;
    *words = n;
    return STATUS_SUCCESS;
}

NTSTATUS DiagBuildIcsRawRecord(std::span<const uint8_t> payload, uint32_t shift,
                               std::span<uint8_t> out, uint32_t* written) {
    *written = 0;
    uint32_t value = 0;
    uint32_t n = 0;
    NTSTATUS status = DiagParseIcsRawData(payload, shift, &value, &n);
    if (!NT_SUCCESS(status)) return status;
    if (out.size() < ICS_RECORD_HEAD_SIZE + size_t{n} * 4) return STATUS_BUFFER_TOO_SMALL;
    ByteReader r(payload);
    ByteWriter w(out);
    w.U32(0, ICS_RECORD_MAGIC);
    w.U32(4, value);
    w.U16(8, ICS_RAW_HEAD_WORD);
    // The length is in bytes and at most 1024, so the cast to 16 bits loses nothing.
    w.U16(10, static_cast<uint16_t>(4 * n));
    // Source words are read as big-endian and written through ByteWriter one at a time, so a plain
    // memcpy would not do. With shift 0 and n = 2, the words at 36 and 40 go to 12 and 16, and the
    // record is 20 bytes long.
    for (uint32_t i = 0; i < n; ++i) {
        w.U32(ICS_RECORD_HEAD_SIZE + 4 * i, r.U32Be(ICS_RAW_BLOCK_OFFSET + shift + 4 * i));
    }
    *written = ICS_RECORD_HEAD_SIZE + 4 * n;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- event handlers

void ProcessAssertDumpEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    // Runs once for each piece of a dump. The first piece sets up the shared state and posts the
    // open; that piece and all later ones are then posted as bytes and push the time-out back.
    ByteReader header(event);
    const uint8_t s2d = header.U8(offsetof(LegacyEventHeader, S2dIndex));
    if (adapter == nullptr || !header.Ok() || event.size() < kHeaderLength) return;
    if (s2d != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "assert dump of s2d index %u ignored", s2d);
        return;
    }
    const std::span<const uint8_t> text = event.subspan(kHeaderLength);
    if (adapter->CoreDumpInProgress.load() == 0) {
        // Only the first piece of a dump is checked for the mark, and only while the Bluetooth
        // export is enabled; otherwise the dump is handled as a Wi-Fi one.
        const bool bt = adapter->EnableBtCoredumpExport != 0 && text.size() >= sizeof(kBtDumpMark) &&
                        std::memcmp(text.data(), kBtDumpMark, sizeof(kBtDumpMark)) == 0;
        // Must be set before the open is posted, since PlatformOpenCoreDumpFile picks the file
        // name from it.
        if (bt) adapter->CoreDumpBt.store(1);
        adapter->CoreDumpHeaderPending.store(1);
        PostDumpFile(adapter, 1);
        adapter->CoreDumpBytes.store(0);
        adapter->CoreDumpInProgress.store(1);
        const FwVersionInfo& version = adapter->FwVersionInfo;
        // A Wi-Fi dump file begins with the firmware version text. It is posted after the open and
        // ahead of the first piece, and it is not counted in CoreDumpBytes.
        if (!bt && version.VersionTextValid != 0) {
            PostDumpBytes(adapter, version.VersionText);
        }
    }
    // Pieces are traced as text until one starts with either mark; that piece is still traced,
    // later ones are not. The precision in the format bounds the print, as the text need not end
    // in a zero.
    if (adapter->CoreDumpHeaderPending.load() != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "core dump header: %.*s", static_cast<int>(text.size()),
                 reinterpret_cast<const char*>(text.data()));
        if (text.size() >= kDumpMarkCompare &&
            (std::memcmp(text.data(), kDumpMoreLog, kDumpMarkCompare) == 0 ||
             std::memcmp(text.data(), kDumpStart, kDumpMarkCompare) == 0)) {
            adapter->CoreDumpHeaderPending.store(0);
        }
    }
    PostDumpBytes(adapter, text);
    // Counts what was received: bytes that could not be queued or written are included.
    adapter->CoreDumpBytes.fetch_add(static_cast<uint32_t>(text.size()));
    // Restarting the timer makes the quiet time run from the latest piece. With pieces at 0, 300
    // and 700 ms, the close is posted at about 1200 ms, not at 500.
    PlatformCancelTimer(&adapter->CoreDumpTimer, nullptr);
    PlatformArmTimer(adapter->Ports[0], &adapter->CoreDumpTimer, CORE_DUMP_QUIET_MS);
}

void DiagPostCoreDumpFile(AdapterContext* adapter, uint8_t open) { PostDumpFile(adapter, open); }

// Unlike ProcessAssertDumpEvent, these two helpers neither touch the dump timer nor set
// CoreDumpInProgress or CoreDumpBt.
void DiagPostCoreDumpBytes(AdapterContext* adapter, std::span<const uint8_t> bytes) {
    PostDumpBytes(adapter, bytes);
    adapter->CoreDumpBytes.fetch_add(static_cast<uint32_t>(bytes.size()));
}

void ProcessFwLogEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr || event.size() < kHeaderLength) return;
    const std::span<const uint8_t> payload = event.subspan(kHeaderLength);
    if (payload.size() > FW_LOG_TEXT_MAX) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "firmware log of %zu bytes dropped", payload.size());
        return;
    }
    ByteReader r(payload);
    const uint16_t word = r.U16(0);
    const uint8_t type = r.U8(2);
    const uint8_t byte3 = r.U8(3);
    const uint32_t value = r.U32(4);
    // One check covers the four reads above, which need the first 8 bytes of the payload.
    if (!r.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "firmware log of %zu bytes too short", payload.size());
        return;
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log 0x%04x type %u 0x%02x 0x%08x", word, type,
             byte3, value);
    if (type == 3) {
        // The text need not be terminated: it ends at a zero or the payload.
        const std::span<const uint8_t> rest = r.Tail(12);
        // With no zero in the text, find returns the end and n becomes the full length. One
        // trailing newline is cut as well: "ok", a newline and a zero give 3, then 2.
        size_t n = std::find(rest.begin(), rest.end(), 0) - rest.begin();
        if (n > 0 && rest[n - 1] == '\n') --n;
        DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "firmware: %.*s", static_cast<int>(n),
                 reinterpret_cast<const char*>(rest.data()));
    } else if (type <= 4) {
        // Types 0, 1, 2 and 4 come here; their content is not printed beyond the fixed fields
        // traced above.
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log of type %u", type);
    } else {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log of unlisted type %u", type);
    }
}

void nicExtEventPhyIcsRawData(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr || event.size() < kHeaderLength) return;
    // The fields sit at their base offsets once the event header is cut off; the unified twin
    // below has no such header to cut and passes 4 instead.
    PostIcsRaw(adapter, event.subspan(kHeaderLength), 0);
}

void nicExtUniEventPhyIcsRawData(AdapterContext* adapter, std::span<const uint8_t> payload) {
    if (adapter == nullptr) return;
    PostIcsRaw(adapter, payload, 4);
}

NTSTATUS ProcessIcsLogData(AdapterContext* adapter, std::span<const uint8_t> packet) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    const bool on = std::any_of(std::begin(adapter->IcsLogSwitch), std::end(adapter->IcsLogSwitch),
                                [](uint8_t s) { return s != 0; });
    if (!on) return STATUS_SUCCESS;
    uint16_t n = 0;
    NTSTATUS status = DiagParseIcsLogPacket(packet, &n);
    if (!NT_SUCCESS(status)) return status;
    // The open is queued ahead of the record so that the log exists when the record is handled.
    // Several packets may each queue an open before the first is carried out; the later ones find
    // IcsLogOpen set and do nothing.
    if (adapter->IcsLogOpen == 0) {
        const uint8_t open = 1;
        status = ZQEnqueueIcsCmd(adapter, adapter->Ports[0], INTERNAL_CMD_ICS_LOG_FILE, &open, 1);
        if (!NT_SUCCESS(status)) return status;
    }
    // Only the n bytes the packet claims are queued: a 200-byte packet with a leading word of 120
    // posts 120 bytes.
    return ZQEnqueueIcsCmd(adapter, adapter->Ports[0], INTERNAL_CMD_ICS_LOG_RECORD, packet.data(), n);
}

// ---------------------------------------------------------------- files

NTSTATUS PlatformOpenCoreDumpFile(AdapterContext* adapter, uint8_t open) {
    if (open == 0) {
        os::FileClose(adapter->CoreDumpFile);
        adapter->CoreDumpFile = nullptr;
        return STATUS_SUCCESS;
    }
    // A file left from an earlier dump is closed first, or its handle would be lost when the
    // pointer is overwritten.
    if (adapter->CoreDumpFile != nullptr) {
        os::FileClose(adapter->CoreDumpFile);
        adapter->CoreDumpFile = nullptr;
    }
    // A new dump replaces the last one whole: writing over a longer earlier
    // dump would leave its tail behind the new one.
    const char16_t* name = adapter->CoreDumpBt.load() != 0 ? CORE_DUMP_BT_FILE_NAME
                                                           : CORE_DUMP_FILE_NAME;
    return OpenCaptureFile(name, os::FileAccess::Overwrite, &adapter->CoreDumpFile);
}

// Changes only the file pointer; whoever calls it has to keep IcsLogOpen in step. The same holds
// for the CSI log and CsiLogOpen.
NTSTATUS PlatformOpenIcsLogFile(AdapterContext* adapter, uint8_t open) {
    return OpenTimedLog(ICS_LOG_FILE_STEM, &adapter->IcsLogFile, open);
}

NTSTATUS PlatformOpenCsiLogFile(AdapterContext* adapter, uint8_t open) {
    return OpenTimedLog(CSI_LOG_FILE_STEM, &adapter->CsiLogFile, open);
}

bool DiagCaptureControlCmd(AdapterContext* adapter, uint32_t commandId, const uint8_t* payload,
                           uint32_t length) {
    // A missing or empty payload reads as 0, which the file commands below take as a close.
    const uint8_t switchByte = (payload != nullptr && length >= 1) ? payload[0] : 0;
    switch (commandId) {
        case INTERNAL_CMD_CORE_DUMP_FILE:
            CoreDumpFileCmd(adapter, switchByte);
            return true;
        case INTERNAL_CMD_CORE_DUMP_WRITE:
            if (adapter->CoreDumpOpen == 0 || adapter->CoreDumpFile == nullptr) {
                DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "core dump write while no file is open");
            } else if (payload != nullptr) {
                WriteTo(adapter->CoreDumpFile, payload, length, "core dump");
            }
            // True means that the id was recognised, not that the bytes were written.
            return true;
        case INTERNAL_CMD_ICS_LOG_FILE:
            if (switchByte == 1 && adapter->IcsLogOpen == 0) {
                if (NT_SUCCESS(PlatformOpenIcsLogFile(adapter, 1))) {
                    adapter->IcsLogOpen = 1;
                } else {
                    DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ICS log not opened");
                }
            } else if (switchByte != 1 && adapter->IcsLogOpen != 0) {
                // The flag drops before the file is closed, because ProcessIcsLogData reads it
                // from outside this command path to decide whether an open is needed.
                adapter->IcsLogOpen = 0;
                PlatformOpenIcsLogFile(adapter, 0);
            }
            return true;
        case INTERNAL_CMD_ICS_LOG_RECORD:
            if (payload != nullptr) IcsRecordCmd(adapter, payload, length);
            return true;
        case INTERNAL_CMD_ICS_RAW_RECORD:
            if (payload != nullptr) IcsRawRecordCmd(adapter, payload, length);
            return true;
        case INTERNAL_CMD_CSI_LOG_FILE:
            if (switchByte == 1 && adapter->CsiLogOpen == 0) {
                // On failure the flag stays 0, and ProcessCSIDataEvent tries to open the log
                // itself when its next record is ready.
                if (NT_SUCCESS(PlatformOpenCsiLogFile(adapter, 1))) adapter->CsiLogOpen = 1;
            } else if (switchByte != 1 && adapter->CsiLogOpen != 0) {
                adapter->CsiLogOpen = 0;
                PlatformOpenCsiLogFile(adapter, 0);
            }
            return true;
        default:
            return false;
    }
}

void DiagCaptureInit(AdapterContext* adapter) {
    // Must run before the first assert dump event, which cancels and arms this timer.
    PlatformCreateTimer(adapter->Ports[0], &adapter->CoreDumpTimer, McuCorDumpTimeOut, 0,
                        "wlanMcuCorDumpTimer");
}

void DiagCaptureRelease(AdapterContext* adapter) {
    // The timer goes before the files, as its time-out would post another close.
    PlatformReleaseTimer(&adapter->CoreDumpTimer);
    // The file is closed directly and not through CoreDumpFileCmd, which would queue a firmware
    // recovery during the halt.
    if (adapter->CoreDumpFile != nullptr) PlatformOpenCoreDumpFile(adapter, 0);
    adapter->CoreDumpOpen = 0;
    adapter->CoreDumpInProgress.store(0);
    if (adapter->IcsLogFile != nullptr) PlatformOpenIcsLogFile(adapter, 0);
    adapter->IcsLogOpen = 0;
    if (adapter->CsiLogFile != nullptr) PlatformOpenCsiLogFile(adapter, 0);
    adapter->CsiLogOpen = 0;
}
