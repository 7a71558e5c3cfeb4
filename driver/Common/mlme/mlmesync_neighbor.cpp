// The neighbour-AP list, the reduced neighbour report parser and the scan
// request of a record.
#include "driver/Common/mlme/mlmesync_neighbor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"

namespace {

// ReadFields accepts an entry length below 13 only together with one of these classes, and the
// parser keeps a channel only for them. Both ends count: 131 and 137 pass, 130 and 138 do not.
constexpr uint8_t kOpClass6gFirst = 131;
constexpr uint8_t kOpClass6gLast = 137;
constexpr uint32_t kFieldHeader = 4;  // TBTT information header, operating class, channel
// Longer entries are still stepped over by their own length, but only their first 12 bytes are
// read. With a stride of 16, entries start at 0, 16, 32, and bytes 12 to 15 of each are skipped.
constexpr uint8_t kTbttReadMax = 12;
constexpr uint8_t kTbttLongest = 13;
constexpr uint8_t kBssParamSameSsid = 0x02;
constexpr uint16_t kEmptyShortSsidList = 3;
// An element with n short SSIDs is 3 + 4n bytes long, so one more may be added at 27 bytes (giving
// 31), and the result stays within the 34 bytes of Elements.
constexpr uint16_t kShortSsidRoom = 28;  // element length that still takes one more

// A broken list is memory corruption, not input: stop at once rather than
// walk it further.
[[noreturn]] void ListBroken(const char* where) {
    DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "neighbour-AP list broken in %s", where);
    std::abort();
}

// Before the list's init and after its de-init there is no lock to take, so the primitives then
// run unlocked and rely on having the list to themselves.
void Lock(NeighborAPInfoList& list) {
    if (list.LockReady != 0) NdisAcquireSpinLock(&list.Lock);
}
void Unlock(NeighborAPInfoList& list) {
    if (list.LockReady != 0) NdisReleaseSpinLock(&list.Lock);
}

// The caller holds the lock. Both neighbours, or the list's ends where there is none, must point
// back at the node before anything is written, so a node that is not on this list stops the driver
// instead of corrupting the links.
void UnlinkLocked(NeighborAPInfoList& list, NeighborAPInfo* node) {
    const bool backOk = node->Blink != nullptr ? node->Blink->Flink == node : list.First == node;
    const bool foreOk = node->Flink != nullptr ? node->Flink->Blink == node : list.Last == node;
    if (!backOk || !foreOk || list.Count == 0) ListBroken("unlink");
    if (node->Blink != nullptr) {
        node->Blink->Flink = node->Flink;
    } else {
        list.First = node->Flink;
    }
    if (node->Flink != nullptr) {
        node->Flink->Blink = node->Blink;
    } else {
        list.Last = node->Blink;
    }
    node->Flink = node->Blink = nullptr;
    --list.Count;
}

bool AllZero(const uint8_t* mac) {
    return std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0; });
}

bool Valid6gClass(uint8_t opClass) {
    return opClass >= kOpClass6gFirst && opClass <= kOpClass6gLast;
}
// Lengths such as 0, 3, 4 and 10 are not taken: a field with one of them ends the parsing, though
// the fields read before it stay valid.
bool ValidTbttLength(uint8_t length) {
    return length == 1 || length == 2 || (length >= 5 && length <= 9) || length == 11 ||
           length == 12;
}

// One Neighbor AP Information field of an element.
struct RnrField {
    uint8_t Count = 0;
    uint8_t Stride = 0;  // bytes of each entry in the element
    uint8_t Length = 0;  // bytes of each entry read
    uint8_t OpClass = 0;
    uint8_t Channel = 0;
    // A view into the caller's element, not a copy, so it is usable only while those bytes are.
    std::span<const uint8_t> Entries;
};

// The fields the parser reads, in order, up to the first one that ends the
// parsing. False when one of them runs past the element.
bool ReadFields(std::span<const uint8_t> body, RnrField* out, uint32_t capacity, uint32_t* n) {
    *n = 0;
    size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < kFieldHeader) return false;
        RnrField f;
        // The high four bits hold the number of entries less one: 0x00 means 1 entry, 0x10 means
        // 2, 0xF0 means 16. A field therefore has at least one entry.
        f.Count = static_cast<uint8_t>((body[at] >> 4) + 1);
        f.Stride = body[at + 1];
        f.OpClass = body[at + 2];
        f.Channel = body[at + 3];
        const size_t bytes = size_t{f.Count} * f.Stride;
        // The header check above guarantees four bytes, so this subtraction cannot wrap. Two
        // entries of 13 bytes need 26: a remainder of 30 bytes just fits them, one of 29 spoils
        // the element.
        if (body.size() - at - kFieldHeader < bytes) return false;
        if (f.Stride < kTbttLongest && !(ValidTbttLength(f.Stride) && Valid6gClass(f.OpClass))) {
            return true;  // an invalid field ends the parsing
        }
        f.Length = std::min(f.Stride, kTbttReadMax);
        f.Entries = body.subspan(at + kFieldHeader, bytes);
        // Fields beyond the capacity are not stored, but the walk goes on, so an overrun further
        // along is still found.
        if (*n < capacity) out[(*n)++] = f;
        at += kFieldHeader + bytes;
    }
    return true;
}

// Puts the record into its empty starting state while keeping its list links. The short-SSID
// element starts as a bare three-byte header whose length byte is 1, and each short SSID added
// later raises that byte and ElementLength by 4.
void InitRecord(AdapterContext* adapter, PortContext* port, NeighborAPInfo* r) {
    NeighborAPInfo* flink = r->Flink;
    NeighborAPInfo* blink = r->Blink;
    *r = NeighborAPInfo{};
    r->Flink = flink;
    r->Blink = blink;
    r->ElementLength = kEmptyShortSsidList;
    r->Elements[0] = kEidExtension;
    r->Elements[1] = 1;
    r->Elements[2] = kEidExtShortSsidList;
    r->ScanType = SCAN_TYPE_ACTIVE;
    // Index 0 names the first SSID, so the zeros left by the reset would tie every BSSID to it;
    // the mark has to be written explicitly.
    std::fill(std::begin(r->BssidSsidIndex), std::end(r->BssidSsidIndex), NEIGHBOR_AP_NO_SSID);
    r->BssIndex = GetPortBssIndex(adapter, port);
}

NeighborAPInfo* NewRecord(AdapterContext* adapter, PortContext* port) {
    NeighborAPInfo* r = ScanAllocNeighborAPInfo(adapter);
    if (r != nullptr) InitRecord(adapter, port, r);
    return r;
}

// The list's last record when it has room for a BSSID, else a new one.
NeighborAPInfo* RecordWithRoom(AdapterContext* adapter, PortContext* port) {
    // The record comes off the list and belongs to the caller until FinishRecord puts it back or
    // frees it. A full one goes straight back to the tail, which keeps the list's order.
    NeighborAPInfo* last = ScanRemoveTailNeighborAPInfo(adapter);
    if (last != nullptr) {
        if (last->BssidCount < NEIGHBOR_AP_BSSIDS) return last;
        ScanInsertNeighborAPInfo(adapter, last);
    }
    return NewRecord(adapter, port);
}

bool HasChannel(const NeighborAPInfo* r, uint8_t channel) {
    for (uint32_t i = 0; i < r->ChannelCount && i < NEIGHBOR_AP_CHANNELS; ++i) {
        if (r->Channels[i].Channel == channel) return true;
    }
    return false;
}

// Adds the field's channel to the record; true when it was added now.
bool RnrAddChannel(NeighborAPInfo* r, uint8_t channel) {
    // Channel 0 stands for a field without a usable channel. Since a channel stays only if a BSSID
    // was taken on it, a record never has more channels than BSSIDs, and one with room for a BSSID
    // has room for its channel too.
    if (channel == 0 || HasChannel(r, channel) || r->BssidCount > 3 ||
        r->ChannelCount >= NEIGHBOR_AP_CHANNELS) {
        return false;
    }
    r->Channels[r->ChannelCount++] = ScanChannel{BAND_6G, channel};
    return true;
}

// The index of the reporting access point's SSID in the record, added
// when new.
uint8_t RnrAddSsid(NeighborAPInfo* r, const uint8_t* ssid, uint8_t length) {
    for (uint8_t i = 0; i < r->SsidCount && i < NEIGHBOR_AP_SSIDS; ++i) {
        if (r->Ssids[i].Length == length && std::memcmp(r->Ssids[i].Ssid, ssid, length) == 0) {
            return i;
        }
    }
    if (r->SsidCount >= NEIGHBOR_AP_SSIDS) return NEIGHBOR_AP_NO_SSID;
    NeighborAPSsid& s = r->Ssids[r->SsidCount];
    s.Length = length;
    std::memcpy(s.Ssid, ssid, length);
    // The old count is the new entry's index: the first SSID gets 0 and leaves the count at 1.
    return r->SsidCount++;
}

bool InRecord(const NeighborAPInfo* r, const uint8_t* bssid) {
    for (uint32_t i = 0; i < r->BssidCount && i < NEIGHBOR_AP_BSSIDS; ++i) {
        if (std::memcmp(r->Bssid[i], bssid, 6) == 0) return true;
    }
    return false;
}

// Looks only at records that are linked. The one the parser is filling is off the list, which is
// why the parser also asks InRecord about it.
bool InList(AdapterContext* adapter, const uint8_t* bssid) {
    NeighborAPInfoList& list = adapter->NeighborAPList;
    bool found = false;
    Lock(list);
    for (const NeighborAPInfo* r = list.First; r != nullptr && !found; r = r->Flink) {
        if (r->BssidCount > NEIGHBOR_AP_BSSIDS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "neighbour record claims %u BSSIDs", r->BssidCount);
            continue;
        }
        found = InRecord(r, bssid);
    }
    Unlock(list);
    return found;
}

// Ends the record's part in a field: a channel the field added without a
// BSSID taken on it goes again; a record with BSSIDs goes (back) on the
// list, an empty one is freed.
void FinishRecord(AdapterContext* adapter, NeighborAPInfo* r, bool channelAdded, uint32_t taken) {
    // RnrAddChannel appends, and nothing else adds channels during the field, so the last channel
    // is the one to take back. Without this the record would scan a channel on which it has no
    // BSSID.
    if (channelAdded && taken == 0 && r->ChannelCount > 0) {
        r->Channels[--r->ChannelCount] = ScanChannel{};
    }
    if (r->BssidCount > 0) {
        ScanInsertNeighborAPInfo(adapter, r);
    } else {
        ScanFreeNeighborAPInfo(adapter, r);
    }
}

}  // namespace

// ---------------------------------------------------------------- the list

void ScanInitNeighborAPInfoList(AdapterContext* adapter) {
    NeighborAPInfoList& list = adapter->NeighborAPList;
    // The links are overwritten, not freed, so the list must hold no records here. The lock is
    // created only once; a repeated init keeps the one it has.
    list.First = list.Last = nullptr;
    list.Count = 0;
    list.ReportsCollected = 0;
    if (list.LockReady == 0) {
        NdisAllocateSpinLock(&list.Lock);
        list.LockReady = 1;
    }
}

NeighborAPInfo* ScanAllocNeighborAPInfo(AdapterContext* adapter) {
    NeighborAPInfo* r = nullptr;
    if (ALLOC_MEM(adapter, &r, sizeof(NeighborAPInfo), NEIGHBOR_AP_POOL_TAG) != STATUS_SUCCESS ||
        r == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "no memory for a neighbour-AP record");
        return nullptr;
    }
    // The allocation yields raw memory. Constructing the record gives null links and zero counts,
    // which InitRecord, saving the links, depends on.
    new (r) NeighborAPInfo{};
    return r;
}

void ScanFreeNeighborAPInfo(AdapterContext*, NeighborAPInfo* record) {
    if (record != nullptr) FreeMemoryWithMetaData(record, sizeof(NeighborAPInfo));
}

void ScanInsertNeighborAPInfo(AdapterContext* adapter, NeighborAPInfo* record) {
    if (record == nullptr) return;
    NeighborAPInfoList& list = adapter->NeighborAPList;
    Lock(list);
    // The last record must have no successor, and a list without a last record must have no first
    // one either; anything else means the links are damaged.
    if (list.Last != nullptr ? list.Last->Flink != nullptr : list.First != nullptr) {
        ListBroken("insert");
    }
    record->Flink = nullptr;
    record->Blink = list.Last;
    if (list.Last != nullptr) {
        list.Last->Flink = record;
    } else {
        list.First = record;
    }
    list.Last = record;
    ++list.Count;
    Unlock(list);
}

NeighborAPInfo* ScanRemoveNeighborAPInfo(AdapterContext* adapter) {
    NeighborAPInfoList& list = adapter->NeighborAPList;
    Lock(list);
    NeighborAPInfo* r = list.Count == 0 ? nullptr : list.First;
    if (r != nullptr) UnlinkLocked(list, r);
    Unlock(list);
    return r;
}

NeighborAPInfo* ScanRemoveTailNeighborAPInfo(AdapterContext* adapter) {
    NeighborAPInfoList& list = adapter->NeighborAPList;
    Lock(list);
    NeighborAPInfo* r = list.Count == 0 ? nullptr : list.Last;
    if (r != nullptr) UnlinkLocked(list, r);
    Unlock(list);
    return r;
}

void ScanResetNeighborAPInfoList(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // The mark is stored atomically because it is not covered by the list's lock. The loop below
    // then takes the lock once per record and frees each one outside it.
    std::atomic_ref<uint8_t>(adapter->NeighborAPList.ReportsCollected).store(0);
    while (NeighborAPInfo* r = ScanRemoveNeighborAPInfo(adapter)) ScanFreeNeighborAPInfo(adapter, r);
}

// The records go first, because removing them still uses the lock. Clearing LockReady makes a
// second call harmless and lets a later init create the lock again.
void ScanDeInitNeighborAPInfoList(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    ScanResetNeighborAPInfoList(adapter);
    NeighborAPInfoList& list = adapter->NeighborAPList;
    if (list.LockReady != 0) {
        NdisFreeSpinLock(&list.Lock);
        list.LockReady = 0;
    }
}

// ---------------------------------------------------------------- the parser

void scanParseRnrElement(AdapterContext* adapter, PortContext* port, const uint8_t* element,
                         uint32_t length, const uint8_t* ssid, uint8_t ssidLength) {
    if (adapter == nullptr || port == nullptr || element == nullptr || length < 2) return;
    // The two header bytes are known to be there from the check above. The element may be shorter
    // than the length given, and what follows it is ignored, but it may not claim more.
    if (element[0] != kEidReducedNeighborReport || uint32_t{element[1]} + 2 > length) return;
    const std::span<const uint8_t> body(element + 2, element[1]);
    // At most 255 bytes: no more fields than that in four-byte headers.
    RnrField fields[64];
    uint32_t count = 0;
    if (!ReadFields(body, fields, 64, &count)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "reduced neighbour report of %zu bytes overruns, ignored",
                 body.size());
        return;
    }
    // Without an SSID the length becomes 0, which switches off the SSID step further down; the
    // BSSIDs are still taken.
    ssidLength = ssid == nullptr ? 0 : std::min<uint8_t>(ssidLength, SCAN_SSID_MAX);

    for (uint32_t k = 0; k < count; ++k) {
        const RnrField& f = fields[k];
        NeighborAPInfo* r = RecordWithRoom(adapter, port);
        if (r == nullptr) return;
        // ReadFields lets entries of 13 bytes and more through whatever their class, so the class
        // is tested again here. A class or channel that is not usable gives 0, and the field then
        // adds nothing.
        const uint8_t channel =
            Valid6gClass(f.OpClass) && ChannelInListLookup(adapter, f.Channel, 0) ? f.Channel : 0;
        bool added = RnrAddChannel(r, channel);
        uint32_t taken = 0;
        for (uint32_t e = 0; e < f.Count; ++e) {
            const std::span<const uint8_t> entry = f.Entries.subspan(size_t{e} * f.Stride, f.Length);
            // An entry holds one leading byte and then the six of the BSSID, so fewer than seven
            // bytes name no BSSID to scan for.
            if (f.Length < 7 || f.Length == 10) continue;
            const uint8_t* bssid = entry.data() + 1;
            const bool hasShortSsid = f.Length >= 11;
            const bool hasParams = f.Length == 8 || f.Length == 9 || f.Length == 12;
            // The parameter byte follows the BSSID at offset 7 in entries of 8 or 9 bytes. In
            // 12-byte entries the four-byte short SSID takes offsets 7 to 10 and pushes it to 11.
            const uint8_t params = hasParams ? entry[f.Length == 12 ? 11 : 7] : 0;
            // Skips neighbours the scan table already knows and those recorded earlier, so that
            // each BSSID is scanned for once even when several access points report it.
            if (channel == 0 || AllZero(bssid) ||
                BssTableSearchByBssidOnly(&adapter->ScanTab, bssid) != BSS_NOT_FOUND ||
                InRecord(r, bssid) || InList(adapter, bssid)) {
                continue;
            }
            if (r->BssidCount >= NEIGHBOR_AP_BSSIDS) {
                // A fifth BSSID of one field opens the next record, so that
                // no neighbour is dropped.
                FinishRecord(adapter, r, added, taken);
                // The full record is already back on the list. If no new one can be had, parsing
                // stops with nothing held and the neighbours taken so far are kept.
                r = NewRecord(adapter, port);
                if (r == nullptr) return;
                added = RnrAddChannel(r, channel);
                taken = 0;
            }
            const uint8_t slot = r->BssidCount++;
            std::memcpy(r->Bssid[slot], bssid, 6);
            r->BssidChannel[slot] = channel;
            ++taken;
            // Each BSSID adds at most one short SSID, so a record has three at most before this
            // one. Two of them make the element 11 bytes long with a length byte of 9.
            if (hasShortSsid && r->ShortSsidCount < NEIGHBOR_AP_SSIDS &&
                r->ElementLength <= kShortSsidRoom) {
                std::memcpy(r->Elements + r->ElementLength, entry.data() + 7, 4);
                r->Elements[1] = static_cast<uint8_t>(r->Elements[1] + 4);
                r->ElementLength = static_cast<uint16_t>(r->ElementLength + 4);
                ++r->ShortSsidCount;
            }
            // The neighbour shares the reporting access point's SSID, so that SSID is stored once
            // and the BSSID refers to it by index. Otherwise the slot keeps the no-SSID mark.
            if ((params & kBssParamSameSsid) != 0 && ssidLength > 0 &&
                r->SsidCount < NEIGHBOR_AP_SSIDS) {
                r->BssidSsidIndex[slot] = RnrAddSsid(r, ssid, ssidLength);
            }
        }
        FinishRecord(adapter, r, added, taken);
    }
}

void scanFillScanReqFromNeighborAPInfo(AdapterContext* adapter, PortContext* port,
                                       const NeighborAPInfo* record, ScanReqParams* out) {
    if (adapter == nullptr || record == nullptr || out == nullptr) return;
    *out = ScanReqParams{};
    out->ScanType = record->ScanType;
    out->ChannelKind = SCAN_CHANNEL_NEIGHBOUR;
    out->UseV2 = 1;
    out->BssIndex = port != nullptr ? GetPortBssIndex(adapter, port) : record->BssIndex;
    out->SsidType = SCAN_SSID_LISTED;
    out->SsidCount = std::min<uint8_t>(record->SsidCount, SCAN_SSID_SLOTS);
    for (uint32_t i = 0; i < out->SsidCount; ++i) {
        const uint32_t n = std::min<uint32_t>(record->Ssids[i].Length, SCAN_SSID_MAX);
        out->SsidLength[i] = static_cast<uint8_t>(n);
        std::memcpy(out->Ssid[i], record->Ssids[i].Ssid, n);
    }
    out->BssidCount = std::min<uint8_t>(record->BssidCount, SCAN_BSSID_SLOTS);
    // Every slot is copied, not just the used ones, so that unused slots carry the record's
    // no-SSID mark rather than the request's own default.
    for (uint32_t i = 0; i < SCAN_BSSID_SLOTS; ++i) {
        std::memcpy(out->Bssid[i], record->Bssid[i], 6);
        out->BssidChannel[i] = record->BssidChannel[i];
        out->BssidSsidIndex[i] = record->BssidSsidIndex[i];
    }
    const uint8_t shorts = std::min<uint8_t>(record->ShortSsidCount, SCAN_SSID_SLOTS);
    if (shorts > 0) {
        const uint16_t length = std::min<uint16_t>(record->ElementLength, NEIGHBOR_AP_ELEMENT_MAX);
        out->ShortSsidCount = shorts;
        out->ExtraIeLength = length;
        std::memcpy(out->ExtraIe, record->Elements, length);
        // The command's own short-SSID fields carry the same values as the
        // element, so that the firmware matches on what it was given.
        for (uint32_t i = 0; i < shorts && 3 + 4 * (i + 1) <= length; ++i) {
            // The first short SSID lies at offset 3. With two of them the length is 11: the second
            // ends at 3 + 4 * 2 = 11 and is still copied, and the bound stops a count larger than
            // the element.
            std::memcpy(out->ShortSsid[i], record->Elements + 3 + 4 * i, 4);
        }
    }
    out->ChannelCount = std::min<uint8_t>(record->ChannelCount, NEIGHBOR_AP_CHANNELS);
    for (uint32_t i = 0; i < out->ChannelCount; ++i) out->Channels[i] = record->Channels[i];
    out->DfsDwellTime = record->DfsDwellTime;
    out->ChannelDwellTime = record->ChannelDwellTime;
    out->MinDwellTime = record->MinDwellTime;
}
