// SMBIOS data through WMI. The table is outside input: every structure's
// formatted part and string set is checked against the table size the
// record gives and the bytes the query returned.
#include "driver/hal/common/biossar_smbios.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/platform/wmi.h"

namespace {

constexpr uint32_t kSmbiosTag = os::PoolTag("52ZQ");
// A raw table record larger than this is not taken (a structure table is a
// few kilobytes; the size comes from outside).
constexpr uint32_t kMaxRecord = 1u << 20;
constexpr size_t kRecordHead = 8;
constexpr uint8_t kTypeSystem = 1;
constexpr uint8_t kTypeProcessor = 4;
// The SKU index sits at 0x19, so a formatted part of 0x1B bytes is long enough to hold it along
// with the two lower indexes.
constexpr uint8_t kSystemMinLength = 0x1B;
constexpr uint8_t kProcessorMinLength = 0x23;
constexpr uint32_t kMaxStringsExamined = 9;
constexpr uint32_t kMaxStringBytes = 127;

// The structure table of a record, bounded by the size it gives and the
// bytes present.
std::span<const uint8_t> TableOf(std::span<const uint8_t> record) {
    ByteReader r(record);
    const uint32_t size = r.U32(4);
    // A successful read of the u32 at offset 4 proves that at least 8 bytes are present, so the
    // subtraction below cannot wrap. A record of 108 bytes that claims a table of 4000 yields the
    // 100 bytes it really has.
    if (!r.Ok()) return {};
    const size_t present = record.size() - kRecordHead;
    return record.subspan(kRecordHead, std::min<size_t>(size, present));
}

// End of a string set that starts at `at`: the offset after its double
// zero, or the table's end when it has none.
size_t StringSetEnd(std::span<const uint8_t> table, size_t at) {
    // A structure without strings has its two zeros right after the formatted part, so the search
    // starts there and returns that offset plus 2.
    for (size_t i = at; i + 1 < table.size(); ++i) {
        if (table[i] == 0 && table[i + 1] == 0) return i + 2;
    }
    return table.size();
}

struct Structure {
    std::span<const uint8_t> formatted;
    std::span<const uint8_t> strings;
};

// The first structure of a type; false when there is none.
bool FindStructure(std::span<const uint8_t> table, uint8_t type, Structure* out) {
    size_t at = 0;
    while (at + 4 <= table.size()) {
        const uint8_t length = table[at + 1];
        // The length byte covers the four-byte header too, so a smaller value is malformed.
        // Refusing it also keeps the walk moving forward, and the second test keeps both subspans
        // inside the table.
        if (length < 4 || at + length > table.size()) return false;
        const size_t end = StringSetEnd(table, at + length);
        if (table[at] == type) {
            out->formatted = table.subspan(at, length);
            out->strings = table.subspan(at + length, end - (at + length));
            return true;
        }
        at = end;
    }
    return false;
}

void CopyField(const Structure& s, size_t offset, char* field) {
    // An offset past the formatted part acts as index 0, which means no string and leaves the
    // field empty. The field must have room for SMBIOS_FIELD_SIZE bytes, as the pointer carries no
    // size.
    const uint8_t index = offset < s.formatted.size() ? s.formatted[offset] : 0;
    SmBiosGetStringByIndex(s.strings, index, field, SMBIOS_FIELD_SIZE);
}

// Opens the raw table's block and reads its all-data record into a pool
// buffer the caller frees (size bytes). The status of the last WMI call.
NTSTATUS QueryRecord(AdapterContext* adapter, void** object, uint8_t** buffer, uint32_t* size) {
    *object = nullptr;
    *buffer = nullptr;
    *size = 0;
    if (os::MmGetSystemRoutineAddress(u"IoWMIOpenBlock") == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = os::IoWMIOpenBlock(os::kSmbiosRawDataGuid, os::WMIGUID_QUERY, object);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SMBIOS block open 0x%08x", static_cast<uint32_t>(status));
        *object = nullptr;
        return status;
    }
    uint32_t needed = 0;
    status = os::IoWMIQueryAllData(*object, &needed, nullptr);
    // The size comes from the platform, so it is bounded before memory is taken for it. From here
    // on a failure returns with the block object still open, and the caller has to release it.
    if (status != STATUS_BUFFER_TOO_SMALL || needed == 0 || needed > kMaxRecord) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SMBIOS size query 0x%08x, %u bytes",
                 static_cast<uint32_t>(status), needed);
        return status == STATUS_SUCCESS ? STATUS_UNSUCCESSFUL : status;
    }
    if (ALLOC_MEM(adapter, buffer, needed, kSmbiosTag) != STATUS_SUCCESS) {
        *buffer = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(*buffer, 0, needed);
    // The second query gets its own size variable because it may change it, while the caller needs
    // the allocated size for the free. A failed query still hands the buffer back to be freed.
    uint32_t got = needed;
    status = os::IoWMIQueryAllData(*object, &got, *buffer);
    *size = needed;
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SMBIOS query 0x%08x", static_cast<uint32_t>(status));
    }
    return status;
}

// The SMBIOS data record inside an all-data record.
std::span<const uint8_t> DataOf(std::span<const uint8_t> allData) {
    ByteReader r(allData);
    const uint32_t offset = r.U32(os::kWmiAllDataOffsetAt);
    const uint32_t length = r.U32(os::kWmiAllDataLengthAt);
    // Checking the offset first keeps the subtraction from wrapping. With 200 bytes, an offset of
    // 72 and a claimed length of 500, the result is the 128 bytes that remain.
    if (!r.Ok() || offset > allData.size()) return {};
    return allData.subspan(offset, std::min<size_t>(length, allData.size() - offset));
}

}  // namespace

void SmBiosGetStringByIndex(std::span<const uint8_t> strings, uint8_t index, char* output,
                            uint32_t outputSize) {
    if (output == nullptr || outputSize == 0) return;
    std::memset(output, 0, outputSize);
    if (index == 0) return;
    size_t at = 0;
    uint32_t total = 0;
    for (uint32_t number = 1; number <= kMaxStringsExamined && at < strings.size(); ++number) {
        if (strings[at] == 0) return;  // the set's closing zero
        size_t length = 0;
        while (at + length < strings.size() && strings[at + length] != 0) ++length;
        if (at + length >= strings.size()) return;  // no terminating zero
        // The sum counts the terminating zeros of all strings passed so far, not just the wanted
        // one. Strings of 60, 60 and 10 characters add up to 61, 122 and 133, so the third is not
        // returned although it is short.
        total += static_cast<uint32_t>(length) + 1;
        if (total > kMaxStringBytes) return;
        if (number == index) {
            // A string that does not fit is dropped, not cut: a 64-byte field takes at most 63
            // characters. The zero after the copied text comes from the memset above.
            if (outputSize >= length + 1) std::memcpy(output, strings.data() + at, length);
            return;
        }
        at += length + 1;
    }
}

void SmBiosSysInfoType(AdapterContext* adapter, std::span<const uint8_t> record) {
    Structure s;
    if (!FindStructure(TableOf(record), kTypeSystem, &s)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SMBIOS: no system information");
        return;
    }
    // The length is checked before the first copy, so a structure that is too short leaves all
    // three strings as they were instead of filling some of them.
    if (s.formatted.size() < kSystemMinLength) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SMBIOS: system information of %zu bytes",
                 s.formatted.size());
        return;
    }
    CopyField(s, 0x05, adapter->SmbiosStrings[SMBIOS_PRODUCT_NAME]);
    CopyField(s, 0x04, adapter->SmbiosStrings[SMBIOS_MANUFACTURER]);
    CopyField(s, 0x19, adapter->SmbiosStrings[SMBIOS_SKU]);
}

void SmBiosProcessorInfoType(AdapterContext* adapter, std::span<const uint8_t> record) {
    Structure s;
    if (!FindStructure(TableOf(record), kTypeProcessor, &s)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SMBIOS: no processor information");
        return;
    }
    if (s.formatted.size() < kProcessorMinLength) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "SMBIOS: processor information of %zu bytes",
                 s.formatted.size());
        return;
    }
    CopyField(s, 0x07, adapter->SmbiosStrings[SMBIOS_PROCESSOR_MANUFACTURER]);
}

NTSTATUS SmBiosGetSysInfo(AdapterContext* adapter) {
    void* object = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    const NTSTATUS status = QueryRecord(adapter, &object, &buffer, &size);
    // The returned status speaks for the query alone. A table that was read but lacks a usable
    // structure still gives success, with the strings concerned left unchanged.
    if (status == STATUS_SUCCESS) {
        const std::span<const uint8_t> data = DataOf({buffer, size});
        SmBiosSysInfoType(adapter, data);
        SmBiosProcessorInfoType(adapter, data);
    }
    // Both releases depend on the pointers and not on the status, since a failed query can leave
    // the object, or the object and the buffer, behind.
    if (object != nullptr) os::ObDereferenceObject(object);
    if (buffer != nullptr) FreeMemoryWithMetaData(buffer, size);
    return status;
}

NTSTATUS SmBiosSarOpenObject(AdapterContext* adapter) {
    if (adapter->SmbiosRawObject != nullptr) return STATUS_SUCCESS;
    void* object = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    NTSTATUS status = QueryRecord(adapter, &object, &buffer, &size);
    if (status == STATUS_NOT_SUPPORTED || object == nullptr) return status;
    if (status != STATUS_SUCCESS || buffer == nullptr) {
        if (buffer != nullptr) FreeMemoryWithMetaData(buffer, size);
        os::ObDereferenceObject(object);
        // Failures of the size query and of the allocation are folded into STATUS_UNSUCCESSFUL,
        // while other WMI statuses pass through unchanged.
        return status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL ||
                       status == STATUS_INSUFFICIENT_RESOURCES
                   ? STATUS_UNSUCCESSFUL
                   : status;
    }
    // Ownership of the object and the buffer moves to the adapter here. SmbiosRawSize must stay
    // the allocated size, because SmBiosReleaseObject frees the copy with it.
    adapter->SmbiosRawObject = object;
    adapter->SmbiosRawSize = size;
    adapter->SmbiosRawCopy = buffer;
    return STATUS_SUCCESS;
}

void SmBiosReleaseObject(AdapterContext* adapter) {
    if (adapter->SmbiosRawObject != nullptr) os::ObDereferenceObject(adapter->SmbiosRawObject);
    if (adapter->SmbiosRawCopy != nullptr) {
        FreeMemoryWithMetaData(adapter->SmbiosRawCopy, adapter->SmbiosRawSize);
    }
    // Clearing the fields makes a second release harmless and lets SmBiosSarOpenObject, which
    // returns early while an object is stored, read the table again.
    adapter->SmbiosRawObject = nullptr;
    adapter->SmbiosRawCopy = nullptr;
    adapter->SmbiosRawSize = 0;
}
