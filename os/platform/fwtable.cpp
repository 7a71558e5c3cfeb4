/*
 * Keeps firmware tables in a process-wide map keyed by provider and table id, and answers queries
 * by copying out of it. The installers in fwtable and the kernel-style calls share one mutex, so a
 * query copies a whole table and never a half-replaced one. The initialisation status is separate
 * state: queries do not consult it.
 */
#include "os/platform/fwtable.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace os {
namespace {

std::mutex gLock;
std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> gTables;
NTSTATUS gAccessFailure = STATUS_SUCCESS;

}  // namespace

NTSTATUS FirmwareTableAccessInitialize() {
    std::lock_guard<std::mutex> guard(gLock);
    return gAccessFailure;
}

NTSTATUS QuerySystemFirmwareTable(uint32_t provider, uint32_t tableId, std::span<uint8_t> buffer,
                                  uint32_t* returnLength) {
    std::lock_guard<std::mutex> guard(gLock);
    if (returnLength != nullptr) *returnLength = 0;
    const auto it = gTables.find({provider, tableId});
    if (it == gTables.end()) return STATUS_NOT_FOUND;
    const std::vector<uint8_t>& table = it->second;
    // The length is stored before the size check, so a caller can ask with an empty buffer,
    // allocate and ask again.
    if (returnLength != nullptr) *returnLength = static_cast<uint32_t>(table.size());
    if (buffer.size() < table.size()) return STATUS_BUFFER_TOO_SMALL;
    if (!table.empty()) std::memcpy(buffer.data(), table.data(), table.size());
    return STATUS_SUCCESS;
}

namespace fwtable {

void SetTable(uint32_t provider, uint32_t tableId, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(gLock);
    gTables[{provider, tableId}] = std::move(bytes);
}

void RemoveTable(uint32_t provider, uint32_t tableId) {
    std::lock_guard<std::mutex> guard(gLock);
    gTables.erase({provider, tableId});
}

void SetAccessFailure(NTSTATUS status) {
    std::lock_guard<std::mutex> guard(gLock);
    gAccessFailure = status;
}

void Clear() {
    std::lock_guard<std::mutex> guard(gLock);
    gTables.clear();
    gAccessFailure = STATUS_SUCCESS;
}

std::vector<uint8_t> AcpiFacp(uint32_t flags, uint32_t length) {
    // 116 is the flags offset 112 plus its four bytes, so the writes below stay inside the table.
    if (length < 116) length = 116;
    std::vector<uint8_t> table(length, 0);
    std::memcpy(table.data(), "FACP", 4);
    // Lowest byte first: a length of 276 (0x114) is stored as 14 01 00 00.
    for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    table[8] = 6;  // revision
    for (int i = 0; i < 4; ++i) table[112 + i] = static_cast<uint8_t>(flags >> (8 * i));
    return table;
}

}  // namespace fwtable
}  // namespace os
