// The native status records of an ad hoc peer's association: the start
// (port 0's SSID) and the completion (port 0's security, the current
// beacon as the peer's, the PHY list), handed to the OS's native status
// path for port 0.
#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"

namespace {

constexpr uint32_t kHeader = 24;
constexpr uint32_t kPhyListBytes = 4;
constexpr uint32_t kDsInformation = 2;
constexpr uint32_t kStatusAssocStart = 0x40030002;
constexpr uint32_t kStatusAssocComplete = 0x40030003;
constexpr uint32_t kRecordTag = os::PoolTag("02ZQ");

// Stores v low byte first, one byte at a time, so offsets need no alignment; a total of 300
// becomes 2C 01 00 00. The caller must have checked that at + 3 lies inside the record.
void Put32(std::span<uint8_t> r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The size field is 16 bits wide: 56 is stored as 38 00 in bytes 2 and 3, and higher bits would be
// dropped.
void ObjectHeader(std::span<uint8_t> r, uint32_t size) {
    r[0] = 0x80;
    r[1] = 1;
    r[2] = static_cast<uint8_t>(size);
    r[3] = static_cast<uint8_t>(size >> 8);
}

// The view points into the frame held by the adapter's access-point port, although the records
// describe port 0. It is empty when there is no such port.
std::span<const uint8_t> CurrentBeacon(const AdapterContext* adapter) {
    const PortContext* ap = adapter != nullptr ? adapter->ApPort : nullptr;
    if (ap == nullptr) return {};
    const uint32_t n = std::min<uint32_t>(ap->BeaconLength, AP_BEACON_MAX);
    // A frame shorter than its MAC header counts as no beacon, because the completion builder
    // overwrites bytes 10 to 15 of its copy and needs them to exist.
    if (n < kHeader) return {};
    return {ap->BeaconFrame, n};
}

}  // namespace

bool APBuildAdhocAssocStartParams(const PortContext* port0, const uint8_t peer[6],
                                  std::span<uint8_t> record) {
    if (port0 == nullptr || peer == nullptr || record.size() < AP_ADHOC_ASSOC_START_RECORD) {
        return false;
    }
    // Zeroing comes first because APIndicateAssociationStatus passes an uninitialised stack array;
    // gaps and the tail of a short SSID then go out as zeros.
    std::memset(record.data(), 0, AP_ADHOC_ASSOC_START_RECORD);
    ObjectHeader(record, AP_ADHOC_ASSOC_START_RECORD);
    std::memcpy(record.data() + 4, peer, 6);
    // With the limit of 32 the SSID ends at byte 48 at the latest, inside the 56-byte record.
    const uint32_t ssidLength = std::min<uint32_t>(port0->CurrentSsidLen, 32);
    Put32(record, 12, ssidLength);
    std::memcpy(record.data() + 16, port0->CurrentSsid, ssidLength);
    return true;
}

// A 200-byte beacon gives 96 + 200 + 4 = 300, and no beacon gives 100. The indication allocates by
// this figure and the builder checks the record against it.
uint32_t APAdhocAssocCompleteSize(const AdapterContext* adapter) {
    return AP_ADHOC_ASSOC_COMPLETE_HEAD + static_cast<uint32_t>(CurrentBeacon(adapter).size()) +
           kPhyListBytes;
}

bool APBuildAdhocAssocCompleteParams(AdapterContext* adapter, const uint8_t peer[6],
                                     std::span<uint8_t> record, uint32_t* size) {
    if (size != nullptr) *size = 0;
    if (adapter == nullptr || peer == nullptr || size == nullptr) return false;
    const PortContext* port0 = adapter->Ports[0];
    const std::span<const uint8_t> beacon = CurrentBeacon(adapter);
    const uint32_t total = APAdhocAssocCompleteSize(adapter);
    if (port0 == nullptr || record.size() < total) return false;
    std::memset(record.data(), 0, total);
    ObjectHeader(record, total);
    std::memcpy(record.data() + 4, peer, 6);
    const auto beaconLength = static_cast<uint32_t>(beacon.size());
    // Without a beacon, its offset and length fields stay zero and the PHY list follows the head
    // directly, at 96.
    if (beaconLength != 0) {
        Put32(record, 36, AP_ADHOC_ASSOC_COMPLETE_HEAD);
        Put32(record, 40, beaconLength);
        uint8_t* copy = record.data() + AP_ADHOC_ASSOC_COMPLETE_HEAD;
        std::memcpy(copy, beacon.data(), beaconLength);
        std::memcpy(copy + 10, peer, 6);  // the beacon as the peer's
    }
    Put32(record, 52, port0->Cipher.AuthAlgorithm);
    Put32(record, 56, port0->Cipher.UnicastCipher);
    Put32(record, 60, port0->Cipher.MulticastCipher);
    // For a 200-byte beacon the list starts at 296 and its 4 bytes end at 300, exactly the total.
    const uint32_t phyAt = AP_ADHOC_ASSOC_COMPLETE_HEAD + beaconLength;
    Put32(record, 64, phyAt);
    Put32(record, 68, kPhyListBytes);
    Put32(record, 76, kDsInformation);
    Put32(record, phyAt, adapter->AssocPhyType);
    *size = total;
    return true;
}

void APIndicateAssociationStatus(AdapterContext* adapter, const uint8_t peer[6],
                                 uint32_t callerCode) {
    if (adapter == nullptr || peer == nullptr || adapter->Ports[0] == nullptr) return;
    PortContext* port0 = adapter->Ports[0];
    // The completion record is allocated before anything is indicated, so when memory runs out the
    // OS hears neither record rather than a start without its completion.
    const uint32_t size = APAdhocAssocCompleteSize(adapter);
    void* block = nullptr;
    if (ALLOC_MEM(adapter, &block, size, kRecordTag) != STATUS_SUCCESS || block == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "ad hoc association record: no memory (caller 0x%08x)",
                 callerCode);
        return;
    }
    uint8_t start[AP_ADHOC_ASSOC_START_RECORD];
    if (APBuildAdhocAssocStartParams(port0, peer, start)) {
        PlatformIndicateDot11Status(adapter, port0, kStatusAssocStart, start, sizeof start);
    }
    uint32_t built = 0;
    const std::span<uint8_t> record(static_cast<uint8_t*>(block), size);
    if (APBuildAdhocAssocCompleteParams(adapter, peer, record, &built)) {
        PlatformIndicateDot11Status(adapter, port0, kStatusAssocComplete, block, built);
    }
    FreeMemoryWithMetaData(block, size);
}
