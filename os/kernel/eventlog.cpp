/*
 * Hands out zeroed pool blocks for error-log records and, when one comes back, decodes its bytes
 * into an EventLogEntry, appends that to an in-memory list and frees the block. The write call
 * gets only a pointer, so a side table carries each block's size from allocation to write. The
 * list and the table have their own mutexes, and the code holds one at a time.
 */
#include "os/kernel/eventlog.h"

#include <cstring>
#include <mutex>

#include "os/kernel/irql.h"
#include "os/kernel/pool.h"
#include "os/kernel/verifier.h"
#include "os/bytes.h"

namespace os {
namespace {

constexpr uint32_t kEntryTag = PoolTag("IoEr");

struct Log {
    std::mutex mutex;
    std::vector<EventLogEntry> entries;
};
// Allocated once and not deleted, so the log stays usable while static objects are destroyed at
// exit.
Log& TheLog() {
    static auto* log = new Log;
    return *log;
}

// Entry sizes by address, so the write knows how much dump area it may read.
struct Sizes {
    std::mutex mutex;
    std::vector<std::pair<void*, uint32_t>> live;
};
Sizes& TheSizes() {
    static auto* s = new Sizes;
    return *s;
}

}  // namespace

std::vector<EventLogEntry> EventLogEntries() {
    std::lock_guard lock(TheLog().mutex);
    return TheLog().entries;
}

void EventLogClear() {
    std::lock_guard lock(TheLog().mutex);
    TheLog().entries.clear();
}

}  // namespace os

void* IoAllocateErrorLogEntry(void* ioObject, uint8_t entrySize) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        os::VerifierFail("error-log entry allocated at IRQL %u", KeGetCurrentIrql());
        return nullptr;
    }
    // Accepts 48 to 240 bytes, so the fixed fields that IoWriteErrorLogEntry reads back lie inside
    // the block.
    if (ioObject == nullptr || entrySize < sizeof(IO_ERROR_LOG_PACKET) ||
        entrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    void* entry = os::PoolAllocate(entrySize, os::kEntryTag);
    if (entry == nullptr) return nullptr;
    std::memset(entry, 0, entrySize);
    std::lock_guard lock(os::TheSizes().mutex);
    os::TheSizes().live.emplace_back(entry, entrySize);
    return entry;
}

void IoWriteErrorLogEntry(void* entry) {
    uint32_t size = 0;
    {
        std::lock_guard lock(os::TheSizes().mutex);
        auto& live = os::TheSizes().live;
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (it->first == entry) {
                size = it->second;
                live.erase(it);
                break;
            }
        }
    }
    // Recorded sizes are at least 48, so 0 means the address was not in the table.
    if (size == 0) {
        os::VerifierFail("error-log entry written that was never allocated");
        return;
    }
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(entry), size);
    os::EventLogEntry e;
    os::ByteReader r(bytes);
    uint16_t dumpSize = 0;
    // Offsets reached: 2 for DumpDataSize, 12 for ErrorCode, 24 for SequenceNumber, 28 for
    // IoControlCode.
    bool ok = r.Skip(2) && r.U16(&dumpSize) && r.Skip(8) && r.U32(&e.ErrorCode) && r.Skip(8) &&
              r.U32(&e.SequenceNumber) && r.U32(&e.IoControlCode);
    e.DumpDataSize = dumpSize;
    std::span<const uint8_t> dump;
    // The dump area starts at offset 40, so a 48-byte entry holds at most 8 dump bytes.
    os::ByteReader d(bytes.subspan(kErrorLogDumpOffset));
    if (!ok || !d.Span(dumpSize, &dump)) {
        os::VerifierFail("error-log entry: dump data of %u bytes overruns the %u-byte entry",
                         dumpSize, size);
    } else {
        e.DumpData.assign(dump.begin(), dump.end());
        std::lock_guard lock(os::TheLog().mutex);
        os::TheLog().entries.push_back(std::move(e));
    }
    os::PoolFree(entry, os::kEntryTag, size);
}
