/*
 * Keeps a table of the BSSs heard, with a hash index over their BSSIDs, and merges parsed beacons
 * and probe responses into its entries. BssTableSetEntry is the way in: it reuses a matching
 * entry, else appends, else replaces one, and BssEntrySet copies the fields, derives centre
 * channel, width and streams, and has BssCipherParse read the security settings from the stored
 * elements. Lookups by BSSID rely on the index agreeing with the entries, so code that moves an
 * entry or changes its BSSID must rebuild it. The code also allocates and frees a separate
 * repository table guarded by a lock word, and picks the filter action for 6 GHz channels from
 * rule tables.
 */
#include "driver/Common/mlme/mlme_bss.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/Common/ap/ap_wps.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/he/he.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/clock.h"

namespace {

// A WPS session under way, and its step that searches for the registrar.
constexpr uint32_t kWpsRunning = 2;
constexpr uint32_t kWpsPhaseRegistrarSearch = 3;

// Splits by channel number alone, so a 6 GHz channel such as 5 falls in the lower half. Lookups
// that must tell the bands apart compare Band instead.
bool HighBand(uint8_t channel) { return channel > 14; }
bool EntryHighBand(const BssEntry& e) { return HighBand(e.Channel); }
bool SameBssid(const BssEntry& e, const uint8_t* b) { return std::memcmp(e.Bssid, b, 6) == 0; }
// Clamped so that loops over the entries stay inside the array whatever Count holds.
uint32_t CountOf(const BssTable* t) { return std::min<uint32_t>(t->Count, BSS_TABLE_SIZE); }

// True for n of 0 as well, which lets SsidMatchForSet treat an empty SSID and a zero-filled one
// alike as hidden.
bool AllZero(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The BSSID index: open addressing over BSS_INDEX_BUCKETS buckets keyed by
// the BSSID alone, so every entry of one BSSID sits on one probe run.
uint32_t Bucket(const uint8_t* bssid) {
    // 32-bit FNV-1a; the unsigned multiplication is meant to wrap.
    uint32_t h = 2166136261u;
    for (int i = 0; i < 6; ++i) h = (h ^ bssid[i]) * 16777619u;
    return h % BSS_INDEX_BUCKETS;
}

// Linear probing from the home bucket, wrapping at the end of the array. The entry's BSSID must
// already be stored, since it is read from the table to find the bucket.
void IndexInsert(BssTable* t, uint32_t entry) {
    uint32_t b = Bucket(t->Entries[entry].Bssid);
    for (uint32_t n = 0; n < BSS_INDEX_BUCKETS; ++n, b = (b + 1) % BSS_INDEX_BUCKETS) {
        if (t->Index[b] == 0) {
            // Stored one higher than the entry number so that 0, which clearing the table leaves
            // behind, can mean an empty bucket: entry 0 is stored as 1.
            t->Index[b] = static_cast<uint16_t>(entry + 1);
            return;
        }
    }
}

// The lowest valid entry index of this BSSID that satisfies the test.
template <typename Test>
int IndexFind(const BssTable* t, const uint8_t* bssid, Test test) {
    const uint32_t count = CountOf(t);
    int best = BSS_NOT_FOUND;
    uint32_t b = Bucket(bssid);
    for (uint32_t n = 0; n < BSS_INDEX_BUCKETS; ++n, b = (b + 1) % BSS_INDEX_BUCKETS) {
        const uint16_t v = t->Index[b];
        // An empty bucket ends the probe run. This holds because buckets are never emptied one at
        // a time; the index is cleared and rebuilt whole. Zeroing a single bucket would hide the
        // entries behind it.
        if (v == 0) break;
        // The walk goes on after a hit, since the order of the buckets need not be the order of
        // the entries and the lowest entry is wanted.
        const uint32_t i = v - 1u;
        if (i < count && SameBssid(t->Entries[i], bssid) && test(t->Entries[i]) &&
            (best < 0 || static_cast<int>(i) < best))
            best = static_cast<int>(i);
    }
    return best;
}

// A hidden SSID on either side matches any name, so a beacon without a name and the probe response
// that reveals it land in one entry. Otherwise length and bytes must agree: a stored "home"
// matches an empty SSID but not "cafe".
bool SsidMatchForSet(const BssEntry& e, const uint8_t* ssid, uint8_t len) {
    if (len > MAX_LEN_OF_SSID || e.SsidLen > MAX_LEN_OF_SSID) return false;
    if (AllZero(ssid, len) || AllZero(e.Ssid, e.SsidLen)) return true;
    return e.SsidLen == len && std::memcmp(e.Ssid, ssid, len) == 0;
}

void WriteEntry(AdapterContext* adapter, PortContext* port, BssTable* t, uint32_t slot,
                const uint8_t* bssid, const BeaconParseResult& p, const BssRxData& rx) {
    // BssEntrySet keeps old values where a frame lacks them, such as the SSID or the WPS copies.
    // Without this clearing, a replaced entry would pass those on to the new BSS.
    t->Entries[slot] = BssEntry{};
    BssEntrySet(adapter, port, &t->Entries[slot], bssid, p, rx);
}

bool IsConnectTarget(AdapterContext* adapter, const uint8_t* bssid, const BeaconParseResult& p) {
    const ConnectAttempt& c = adapter->ConnectAttempt;
    // The BSSID or the desired SSID is enough. A frame with a hidden zero-length SSID can match by
    // BSSID only, so an unset name never counts as equal.
    if (std::memcmp(c.TargetBssid, bssid, 6) == 0) return true;
    return p.SsidLen != 0 && p.SsidLen == c.DesiredSsidLen &&
           std::memcmp(p.Ssid, c.DesiredSsid, p.SsidLen) == 0;
}

// Walks WSC attributes (type and length big-endian) until the bytes are used
// up or an attribute would overrun them.
template <typename Visit>
void ForEachWscAttribute(const uint8_t* attrs, uint32_t length, Visit visit) {
    uint32_t off = 0;
    while (off + 4 <= length) {
        const uint16_t type = static_cast<uint16_t>((attrs[off] << 8) | attrs[off + 1]);
        const uint16_t len = static_cast<uint16_t>((attrs[off + 2] << 8) | attrs[off + 3]);
        // An attribute that claims more than is left ends the walk unvisited: at offset 0 of 8
        // bytes, a length of 5 would need 9.
        if (off + 4 + len > length) break;
        visit(type, attrs + off + 4, len);
        off += 4 + len;
    }
}

// The version2 subelement of a Wi-Fi Alliance vendor extension attribute;
// false when there is none.
bool WscVersion2Of(const uint8_t* v, uint16_t len, uint8_t* version) {
    // The version is written only when the subelement is found, so the caller's value stands
    // otherwise; WscCheckWPSAP relies on this for its default. The three bytes tested are the
    // vendor's OUI, and the subelements start after them.
    if (len < 3 || v[0] != 0x00 || v[1] != 0x37 || v[2] != 0x2A) return false;
    constexpr uint8_t kVersion2 = 0;
    bool found = false;
    WalkElements(std::span<const uint8_t>(v, len), 3,
                 [&](uint8_t id, std::span<const uint8_t> body) {
                     if (id == kVersion2 && !body.empty()) {
                         *version = body[0];
                         found = true;
                     }
                 });
    return found;
}

// WSC attributes of the reassembled WPS element.
void ParseWscAttributes(BssEntry* e, const uint8_t* wps, uint32_t length) {
    // The attributes start after six bytes: element id, length, and the four bytes of OUI and
    // type.
    if (length < 6) return;
    ForEachWscAttribute(wps + 6, length - 6, [e](uint16_t type, const uint8_t* v, uint16_t len) {
        if (type == 0x1049) {
            WscVersion2Of(v, len, &e->WscVersion2);
        } else if (type == 0x1057 && len >= 1) {
            e->WpsApSetupLocked = v[0];
        } else if (type == 0x1012 && len >= 2) {
            e->WpsDevicePasswordId[0] = v[0];
            e->WpsDevicePasswordId[1] = v[1];
        }
    });
}

// Both WEP suite types share one value. An unknown type gives 0, which PairwiseInto puts in the
// second field and never in the first.
uint32_t MapSuite(uint8_t type) {
    switch (type) {
        case 1:
        case 5: return CIPHER_WEP;
        case 2: return CIPHER_TKIP;
        case 4: return CIPHER_CCMP;
        case 9: return CIPHER_GCMP256;
        default: return 0;
    }
}

// The first suite offered takes the main field; later ones can only raise the second, by the
// numeric order of the AUTH_ constants. The order of the list in the element therefore matters.
void Offer(BssEntry* e, uint32_t a) {
    if (e->AuthAlgorithm == AUTH_OPEN) e->AuthAlgorithm = a;
    else if (e->AuthAlgorithm2 < a) e->AuthAlgorithm2 = a;
}

// Keeps the higher value in the first field and moves the one it displaces to the second. GCMP-256
// is never promoted here; ParseRsn puts it in the first field itself before calling.
void PairwiseInto(uint32_t c, uint32_t& first, uint32_t& second) {
    if (first < c && c != CIPHER_GCMP256) {
        second = first;
        first = c;
    } else {
        second = c;
    }
}

// Reads version, group suite, pairwise list, AKM list and capabilities in that order. An element
// that ends early leaves the later fields at their defaults, and the unicast cipher as it was,
// unless the AKM list was read through. The element is writable because its capability bytes may
// be changed in place.
void ParseRsn(AdapterContext* adapter, BssEntry* e, uint8_t* elem, uint32_t len) {
    // A WPA element that came first has already filled the main field; it moves to the second so
    // that the RSN suites can claim the main one.
    if (e->AuthAlgorithm != AUTH_OPEN) {
        e->AuthAlgorithm2 = e->AuthAlgorithm;
        e->AuthAlgorithm = AUTH_OPEN;
    }
    // CCMP is the default for short elements. As the first field already holds it, a list of CCMP
    // alone puts CCMP in the second field too, and the single-suite tests in BssCipherParse expect
    // just that.
    e->RsnPairwiseCipher = CIPHER_CCMP;
    e->RsnGroupCipher = CIPHER_CCMP;
    const uint8_t* d = elem + 2;
    // Version 1 and a group suite under OUI 00-0F-AC are required; anything else leaves the
    // defaults in place.
    if (len < 6 || d[0] != 1 || d[1] != 0 || d[2] != 0x00 || d[3] != 0x0F || d[4] != 0xAC) return;
    switch (d[5]) {
        case 1: e->RsnGroupCipher = 1; e->LegacyGroupCipher = 1; break;
        case 2: e->RsnGroupCipher = 2; break;
        case 4: e->RsnGroupCipher = 4; break;
        case 5: e->RsnGroupCipher = 5; e->LegacyGroupCipher = 5; break;
        case 9: e->RsnGroupCipher = 9; break;
        default: break;
    }
    // The pairwise count takes bytes 6 and 7, so at least 8 bytes are needed to read it.
    if (len <= 7) return;
    uint32_t off = 6;
    uint32_t lastPairwise = 0;
    const uint32_t pc = d[off] | (d[off + 1] << 8);
    off += 2;
    for (uint32_t i = 0; i < pc; ++i) {
        // The count comes off the air, so each 4-byte suite is checked against the element's end
        // before it is read.
        if (off + 4 > len) return;
        const uint32_t c = MapSuite(d[off + 3]);
        if (c == CIPHER_GCMP256) e->RsnPairwiseCipher = CIPHER_GCMP256;
        PairwiseInto(c, e->RsnPairwiseCipher, e->RsnPairwiseCipher2);
        lastPairwise = c;
        off += 4;
    }
    if (off + 2 > len) return;
    const uint32_t ac = d[off] | (d[off + 1] << 8);
    off += 2;
    for (uint32_t i = 0; i < ac; ++i) {
        if (off + 4 > len) return;
        const uint8_t* s = d + off;
        // Moved on before the OUI test, so that a vendor's own suite is skipped without shifting
        // the ones after it.
        off += 4;
        if (!(s[0] == 0x00 && s[1] == 0x0F && s[2] == 0xAC)) continue;
        switch (s[3]) {
            case 1: Offer(e, AUTH_RSNA); break;
            case 2: Offer(e, AUTH_RSNA_PSK); break;
            case 3: e->RsnFt8021xAkm = 1; Offer(e, AUTH_RSNA); break;
            case 5: e->RsnSha256Akm = 1; Offer(e, AUTH_RSNA); break;
            case 6: e->RsnSha256Akm = 1; Offer(e, AUTH_RSNA_PSK); break;
            case 8:
                // SAE claims the main field even when it is listed late: PSK followed by SAE ends
                // with SAE in the main field and PSK in the second. A repeated SAE goes into the
                // second field.
                if (e->AuthAlgorithm == AUTH_OPEN) {
                    e->AuthAlgorithm = AUTH_WPA3_SAE;
                } else if (e->AuthAlgorithm2 < AUTH_WPA3_SAE) {
                    if (e->AuthAlgorithm == AUTH_WPA3_SAE) {
                        e->AuthAlgorithm2 = AUTH_WPA3_SAE;
                    } else {
                        e->AuthAlgorithm2 = e->AuthAlgorithm;
                        e->AuthAlgorithm = AUTH_WPA3_SAE;
                    }
                }
                break;
            case 11:
            case 12:
            case 13:
                // These suites override whatever was read before, in both algorithm and both
                // cipher fields; BssCipherParse looks for that pairing.
                e->AuthAlgorithm = e->AuthAlgorithm2 = AUTH_WPA3_192;
                e->RsnPairwiseCipher = e->RsnPairwiseCipher2 = e->UnicastCipher = CIPHER_GCMP256;
                break;
            case 18:
                if (e->AuthAlgorithm == AUTH_OPEN) e->AuthAlgorithm = AUTH_OWE;
                else e->AuthAlgorithm2 = AUTH_OWE;
                break;
            default:
                break;
        }
    }
    // Reached only when the AKM list was read to its end; a truncated list returns before this.
    e->UnicastCipher = e->RsnPairwiseCipher;
    // The capabilities are optional; without them the group-differs flag also stays at the 0 set
    // by BssCipherParse.
    if (off + 2 <= len) {
        uint16_t caps = static_cast<uint16_t>(d[off] | (d[off + 1] << 8));
        // Only bit 6 survives the mask: 0x00C0 becomes 0x0040, and the test for both bits in
        // BssCipherParse then fails for this element.
        if (adapter->Registry.MFPM3 == 1 && lastPairwise == CIPHER_CCMP && e->RsnGroupCipher == CIPHER_TKIP) {
            // The stored element copy carries the masked field too.
            caps &= 0x40;
            // The offset counts from the element's body while elem points at its id byte, hence
            // the 2.
            elem[2 + off] = static_cast<uint8_t>(caps);
            elem[2 + off + 1] = 0;
        }
        e->RsnCapabilities = caps;
        e->RsnGroupDiffers = e->RsnGroupCipher != e->RsnPairwiseCipher ? 1 : 0;
    }
}

void ParseWpa(BssEntry* e, const uint8_t* d, uint32_t len) {
    // d: OUI 00-50-F2, type 1, version (2), group suite (4), counts and lists.
    if (len < 10) return;
    switch (d[9]) {
        case 1: e->WpaGroupCipher = 1; e->LegacyGroupCipher = 1; break;
        case 2: e->WpaGroupCipher = 2; break;
        case 4: e->WpaGroupCipher = 4; break;
        case 5: e->WpaGroupCipher = 5; e->LegacyGroupCipher = 5; break;
        default: break;
    }
    // From here each list is bounded by its count and by the element's end, so a truncated element
    // yields the suites that fit.
    uint32_t off = 10;
    if (off + 2 <= len) {
        const uint32_t pc = d[off] | (d[off + 1] << 8);
        off += 2;
        for (uint32_t i = 0; i < pc && off + 4 <= len; ++i, off += 4) {
            const uint8_t t = d[off + 3];
            const uint32_t c = (t == 1 || t == 5) ? CIPHER_WEP : t == 2 ? CIPHER_TKIP : t == 4 ? CIPHER_CCMP : 0;
            // The fields start at 0 here, not at CCMP as for RSN, so a single TKIP suite fills the
            // first field and leaves the second at 0.
            PairwiseInto(c, e->WpaPairwiseCipher, e->WpaPairwiseCipher2);
        }
        if (off + 2 <= len) {
            const uint32_t ac = d[off] | (d[off + 1] << 8);
            off += 2;
            for (uint32_t i = 0; i < ac && off + 4 <= len; ++i, off += 4) {
                if (d[off + 3] == 1) Offer(e, AUTH_WPA);
                else if (d[off + 3] == 2) Offer(e, AUTH_WPA_PSK);
            }
        }
    }
    // A BSS of type 2 has its unicast traffic under the group cipher as well, and the key
    // management list read above is overridden.
    if (e->BssType == 2) {
        e->AuthAlgorithm = e->AuthAlgorithm2 = AUTH_WPA_NONE;
        e->UnicastCipher = e->WpaGroupCipher;
        if (e->WpaPairwiseCipher2 == 0) e->WpaPairwiseCipher2 = e->WpaGroupCipher;
    } else {
        e->UnicastCipher = e->WpaPairwiseCipher;
    }
    e->WpaGroupDiffers = e->WpaGroupCipher != e->WpaPairwiseCipher ? 1 : 0;
}

}  // namespace

void BssTableInit(BssTable* table) {
    if (table == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "BssTableInit: no table");
        return;
    }
    // Zeroes are a complete empty table: Count is 0 and each index bucket reads as empty, so no
    // reindexing is needed.
    std::memset(static_cast<void*>(table), 0, sizeof(BssTable));
}

void MlmeBssTableInit(BssTable* table) {
    if (table == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeBssTableInit: no table");
        return;
    }
    std::memset(static_cast<void*>(table), 0, sizeof(BssTable));
}

namespace {

// With a wait of 100 us per try, the first warning comes after about 10 ms.
constexpr uint32_t kRepositLockTries = 100;
constexpr uint32_t kRepositLockWaitUs = 100;
constexpr uint32_t kRepositLockTraceTries = 10000;  // one trace a second

}  // namespace

// May be called again: an existing allocation is kept and only cleared. The lock word is simply
// set to free, so no reader may hold the table during the call.
NTSTATUS MlmeRepositTableInit(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr) {
        const NTSTATUS status =
            ALLOC_MEM(adapter, &r.Entries, BSS_REPOSIT_BYTES, os::PoolTag("05ZQ"));
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "repository table not allocated: 0x%x", status);
            r.Entries = nullptr;
            return status;
        }
    }
    std::memset(static_cast<void*>(r.Entries), 0, BSS_REPOSIT_BYTES);
    r.Count = 0;
    std::fill(std::begin(r.UpdateTime), std::end(r.UpdateTime), uint64_t{0});
    r.LockWord.store(0);
    r.ScanAge = adapter->Defaults.BssRepositAgeOutTime;
    r.UpdatePending = 0;
    // Without its side tables the repository still works: the scan action
    // then drops frames and the preferred-SSID table stays empty.
    MlmeRepositSideTablesInit(adapter);
    return STATUS_SUCCESS;
}

// Waits without limit for the lock word, warning at try 100 and then at every 10000th. The calling
// thread is held up for as long as a reader keeps the table.
void MlmeFreeRepositTable(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    BssRepositTable& r = adapter->BssRepositTab;
    // The OS's BSS-list query may still read the table: it is released only
    // once the lock word is ours, however long the reader takes.
    for (uint32_t tries = 1;; ++tries) {
        uint32_t expected = 0;
        if (r.LockWord.compare_exchange_strong(expected, 1)) break;
        if (tries % kRepositLockTraceTries == 0 || tries == kRepositLockTries) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "repository still held after %u tries", tries);
        }
        NdisCommonDelayUs(kRepositLockWaitUs);
    }
    // Side tables and entries are released while the lock word is still held, and the pointer and
    // count are reset before it is given back. Whoever takes it next finds an empty table, not a
    // dangling pointer.
    MlmeRepositSideTablesFree(adapter);
    if (r.Entries != nullptr) {
        FreeMemoryWithMetaData(r.Entries, BSS_REPOSIT_BYTES);
        r.Entries = nullptr;
    }
    r.Count = 0;
    r.LockWord.store(0);
}

// A linear search, as the repository has no BSSID index. It compares the exact band, where
// RepositTabSearchByBssid only tells channels up to 14 from those above.
int RepositTabSearch(AdapterContext*, PortContext*, const BssRepositTable* table, uint32_t band,
                     const uint8_t bssid[6]) {
    if (table == nullptr || table->Entries == nullptr || bssid == nullptr) return BSS_NOT_FOUND;
    const uint32_t count = std::min<uint32_t>(table->Count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = table->Entries[i];
        if (e.Band == band && std::memcmp(e.Bssid, bssid, 6) == 0) return static_cast<int>(i);
    }
    return BSS_NOT_FOUND;
}

int RepositTabSearchByBssid(const BssEntry* entries, uint32_t count, const uint8_t bssid[6],
                            uint8_t channel) {
    if (entries == nullptr || bssid == nullptr) return BSS_NOT_FOUND;
    count = std::min<uint32_t>(count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = entries[i];
        if (EntryHighBand(e) == HighBand(channel) && std::memcmp(e.Bssid, bssid, 6) == 0) {
            return static_cast<int>(i);
        }
    }
    return BSS_NOT_FOUND;
}

// Rebuilt from scratch because deletions shift entry numbers and replacements change BSSIDs, and
// single buckets can't be emptied without breaking probe runs.
void BssTableReindex(BssTable* table) {
    std::memset(table->Index, 0, sizeof table->Index);
    for (uint32_t i = 0; i < CountOf(table); ++i) IndexInsert(table, i);
}

int BssTableSearchForSet(const BssTable* table, const uint8_t bssid[6], const uint8_t* ssid,
                         uint8_t ssidLen, uint8_t channel) {
    if (ssidLen > MAX_LEN_OF_SSID) return BSS_NOT_FOUND;
    // The first choice for placing a received frame: the same BSSID in the same half of the
    // channel numbers, with a hidden SSID matching any name.
    return IndexFind(table, bssid, [&](const BssEntry& e) {
        return EntryHighBand(e) == HighBand(channel) && SsidMatchForSet(e, ssid, ssidLen);
    });
}

int BssTableSearchByBssidBand(AdapterContext*, PortContext*, const BssTable* table, uint32_t band,
                              const uint8_t bssid[6]) {
    return IndexFind(table, bssid, [&](const BssEntry& e) { return e.Band == band; });
}

int BssTableSearch(AdapterContext* adapter, PortContext* port, BssTable* table,
                   const uint8_t bssid[6], uint8_t channel) {
    if (table == nullptr || bssid == nullptr) return BSS_NOT_FOUND;
    // While WPS searches for its registrar, the WPS search chooses the AP, and the BSSID asked for
    // is found only if it is that AP. When the search yields none, the ordinary lookup below
    // applies.
    if (port != nullptr && port->WpsStateWord == kWpsRunning &&
        port->WpsPhase == kWpsPhaseRegistrarSearch) {
        int found = WSC_AP_NOT_FOUND;
        bool searched = true;
        switch (port->WpsMethodWord) {
            case WPS_METHOD_PBC:
                found = WscPBCModeAPSearch(adapter, port, nullptr, table);
                break;
            case WPS_METHOD_PIN_A:
            case WPS_METHOD_PIN_B:
            case WPS_METHOD_PIN_C:
                found = WscPINModeAPSearch(adapter, port, nullptr, table);
                break;
            default:
                searched = false;
                break;
        }
        // The search names an entry of the table it was given, so the
        // index is good for the caller's table whichever table that is.
        if (searched && found >= 0) {
            const BssEntry& e = table->Entries[found];
            return EntryHighBand(e) == HighBand(channel) && std::memcmp(e.Bssid, bssid, 6) == 0
                       ? found
                       : BSS_NOT_FOUND;
        }
    }
    return IndexFind(table, bssid,
                     [&](const BssEntry& e) { return EntryHighBand(e) == HighBand(channel); });
}

int BssSearchByBssidAndSsid(const BssTable* table, const uint8_t bssid[6], const uint8_t* ssid,
                            uint8_t ssidLen, uint8_t channel) {
    // Length and bytes are compared exactly; hidden names are no wildcard here, unlike in
    // BssTableSearchForSet. The length limit is tested ahead of the comparison so that it stays
    // inside the SSID field.
    return IndexFind(table, bssid, [&](const BssEntry& e) {
        return EntryHighBand(e) == HighBand(channel) && e.SsidLen == ssidLen &&
               ssidLen <= MAX_LEN_OF_SSID && std::memcmp(e.Ssid, ssid, ssidLen) == 0;
    });
}

int BssTableSearchBySsidBssid(const BssTable* table, const uint8_t* ssid, uint8_t ssidLen,
                              const uint8_t bssid[6]) {
    if (ssidLen > MAX_LEN_OF_SSID) return BSS_NOT_FOUND;
    return IndexFind(table, bssid, [&](const BssEntry& e) {
        return e.SsidLen == ssidLen && std::memcmp(e.Ssid, ssid, ssidLen) == 0;
    });
}

int BssTableSearchBySsidOnly(const BssTable* table, const uint8_t* ssid, uint8_t ssidLen) {
    if (ssidLen > MAX_LEN_OF_SSID) return BSS_NOT_FOUND;
    for (uint32_t i = 0; i < CountOf(table); ++i) {
        const BssEntry& e = table->Entries[i];
        if (e.SsidLen == ssidLen && std::memcmp(e.Ssid, ssid, ssidLen) == 0) return static_cast<int>(i);
    }
    return BSS_NOT_FOUND;
}

int BssTableSearchByBssidOnly(const BssTable* table, const uint8_t bssid[6]) {
    return IndexFind(table, bssid, [](const BssEntry&) { return true; });
}

// Falls back to entry 0 when no entry is in the band, so a result of 0 or more doesn't prove that
// the band matched. Only an empty table gives BSS_NOT_FOUND.
int BssTableFindPreferredBand(const BssTable* table, uint32_t band) {
    if (table->Count == 0) return BSS_NOT_FOUND;
    for (uint32_t i = 0; i < CountOf(table); ++i)
        if (table->Entries[i].Band == band) return static_cast<int>(i);
    return 0;
}

// Band and channel must equal the port's exactly. The result points into the table itself, so a
// later deletion or replacement can put another BSS behind it.
BssEntry* GetCurrentBssEntry(PortContext* port, BssTable* table) {
    if (port == nullptr || table == nullptr || table->Count == 0) return nullptr;
    const int i = IndexFind(table, port->CurrentBssid, [&](const BssEntry& e) {
        return e.Band == port->Band && e.Channel == port->Channel;
    });
    return i < 0 ? nullptr : &table->Entries[i];
}

int MlmeGetWorstRssiBssFromBssTab(AdapterContext*, const BssTable* table) {
    int worst = BSS_NOT_FOUND;
    for (uint32_t i = 0; i < CountOf(table); ++i) {
        const int8_t r = table->Entries[i].Rssi;
        // Readings of 0 or above don't count as signal strengths and are passed over; among equals
        // the lowest entry wins. With -60, 0 and -85 stored, the result is entry 2.
        if (r < 0 && (worst < 0 || r < table->Entries[worst].Rssi)) worst = static_cast<int>(i);
    }
    return worst;
}

namespace {
// The index must be below the count, or the length of the move would wrap. Deleting entry 1 of 5
// moves entries 2 to 4 down by one, leaves a count of 4 and clears slot 4.
void DeleteAt(BssTable* table, uint32_t i) {
    const uint32_t count = CountOf(table);
    std::memmove(static_cast<void*>(&table->Entries[i]), &table->Entries[i + 1],
                 (count - i - 1) * sizeof(BssEntry));
    if (table->Count >= 1 && table->Count <= BSS_TABLE_SIZE) --table->Count;
    if (table->Count < BSS_TABLE_SIZE) table->Entries[table->Count] = BssEntry{};
    BssTableReindex(table);
}
}  // namespace

// Requires the exact channel. If several entries share BSSID and channel, only the lowest goes;
// BssTableDeleteEntryEx narrows the choice by SSID.
void BssTableDeleteEntry(BssTable* table, const uint8_t bssid[6], uint8_t channel) {
    const int i = IndexFind(table, bssid, [&](const BssEntry& e) { return e.Channel == channel; });
    if (i >= 0) DeleteAt(table, static_cast<uint32_t>(i));
}

void BssTableDeleteEntryEx(BssTable* table, const uint8_t bssid[6], uint8_t channel,
                           const uint8_t* ssid, uint8_t ssidLen) {
    const int i = IndexFind(table, bssid, [&](const BssEntry& e) {
        return e.Channel == channel && e.SsidLen == ssidLen && ssidLen <= MAX_LEN_OF_SSID &&
               std::memcmp(e.Ssid, ssid, ssidLen) == 0;
    });
    if (i >= 0) DeleteAt(table, static_cast<uint32_t>(i));
}

// Returns the entry used, or BSS_NOT_FOUND when the table is full and the newcomer doesn't earn a
// slot. The returned number holds only until the next deletion.
int BssTableSetEntry(AdapterContext* adapter, PortContext* port, BssTable* table,
                     const uint8_t bssid[6], const BeaconParseResult& p, const BssRxData& rx) {
    int idx = BssTableSearchForSet(table, bssid, p.Ssid, p.SsidLen, p.Channel);
    // Catches a BSS whose name changed: a stored "home" now sent as "cafe" fails the first search,
    // but the same BSSID and band reuse its entry instead of adding another.
    if (idx < 0) idx = BssTableSearchByBssidBand(adapter, port, table, p.Band, bssid);
    if (idx >= static_cast<int>(BSS_TABLE_SIZE)) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "BssTableSetEntry: index %d at line %d", idx, __LINE__);
        return BSS_NOT_FOUND;
    }
    if (idx >= 0) {
        BssEntry& e = table->Entries[idx];
        // On 6 GHz a nameless frame other than a beacon doesn't update a named entry, but the
        // caller still gets its number.
        if (p.SsidLen == 0 && e.SsidLen != 0 && e.Band == BAND_6G && !rx.Beacon) return idx;
        BssEntrySet(adapter, port, &e, bssid, p, rx);
        return idx;
    }
    if (table->Count < BSS_TABLE_SIZE) {
        const uint32_t slot = table->Count;
        // The entry is written before it is indexed because the bucket is computed from the BSSID
        // stored in it.
        WriteEntry(adapter, port, table, slot, bssid, p, rx);
        ++table->Count;
        IndexInsert(table, slot);
        return static_cast<int>(slot);
    }
    int slot = BSS_NOT_FOUND;
    const bool associated = (port->PortFlags & 0x80) != 0;
    // While not associated, the BSS being connected to gets a slot however weak it is. The cursor
    // steps before each use, so successive newcomers don't keep overwriting one slot.
    if (!associated && IsConnectTarget(adapter, bssid, p)) {
        table->ReplaceCursor = static_cast<uint16_t>((table->ReplaceCursor + 1) % BSS_TABLE_SIZE);
        slot = table->ReplaceCursor;
    } else {
        const int worst = MlmeGetWorstRssiBssFromBssTab(adapter, table);
        // Others must be strictly stronger than the weakest entry: against a worst of -90, a frame
        // at -80 replaces it and one at -90 is refused.
        if (worst >= 0 && rx.Rssi > table->Entries[worst].Rssi) slot = worst;
    }
    if (slot < 0) return BSS_NOT_FOUND;
    WriteEntry(adapter, port, table, static_cast<uint32_t>(slot), bssid, p, rx);
    // The slot's former BSSID still has a bucket naming it, and the new one has none yet.
    BssTableReindex(table);
    return slot;
}

// Merges one frame into an entry, keeping some stored values where the frame has nothing to offer.
// A slot taken over from another BSS must be cleared first, as WriteEntry does. The order matters:
// channel and band come before signal and width, and the elements before the security parse.
void BssEntrySet(AdapterContext* adapter, PortContext* port, BssEntry* e, const uint8_t bssid[6],
                 const BeaconParseResult& p, const BssRxData& rx) {
    std::memcpy(e->Bssid, bssid, 6);
    // A hidden SSID doesn't erase a name learned from an earlier frame.
    if (p.SsidLen >= 1 && p.SsidLen <= MAX_LEN_OF_SSID && !AllZero(p.Ssid, p.SsidLen)) {
        std::memset(e->Ssid, 0, MAX_LEN_OF_SSID);
        std::memcpy(e->Ssid, p.Ssid, p.SsidLen);
        e->SsidLen = p.SsidLen;
    }
    e->BssType = p.BssType;
    e->BeaconPeriod = p.BeaconPeriod;
    if (p.BssType == 1) {
        if (p.CfParams.Present) {
            e->CfpCount = p.CfParams.CfpCount;
            e->CfpPeriod = p.CfParams.CfpPeriod;
            e->CfpMaxDuration = p.CfParams.CfpMaxDuration;
            e->CfpDurRemaining = p.CfParams.CfpDurRemaining;
        }
    } else {
        e->AtimWindow = p.AtimWindow;
    }
    e->CapabilityInfo = p.CapabilityInfo;
    // Bit 4 of the capabilities: 0x0011 gives 1. BssCipherParse takes its starting cipher from
    // this.
    e->Privacy = (p.CapabilityInfo >> 4) & 1;
    std::memcpy(e->SupportedRates, p.SupportedRates, std::min<uint32_t>(p.SupportedRatesLen, 12));
    e->SupportedRatesLen = std::min<uint8_t>(p.SupportedRatesLen, 12);
    std::memcpy(e->ExtRates, p.ExtRates, std::min<uint32_t>(p.ExtRatesLen, 12));
    e->ExtRatesLen = std::min<uint8_t>(p.ExtRatesLen, 12);
    // The capabilities count only at their full 26 bytes, from the standard or the vendor element.
    // They are copied even if the port doesn't run HT, as the width and stream steps below read
    // the bytes directly.
    const uint8_t htCapLen = (p.HtCapLen == 26 || p.HtCapVendorLen == 26) ? 26 : 0;
    if (htCapLen) std::memcpy(e->HtCapabilities, p.HtCapabilities, 26);
    if (p.HtOperationLen) std::memcpy(e->HtOperation, p.HtOperation, 22);

    // A zeroed local copy stands in when the frame has no 6 GHz operation data, so the reads below
    // need no further test.
    uint8_t he6g[5] = {};
    if (p.He6gOperation != nullptr) std::memcpy(he6g, p.He6gOperation, 5);
    std::memcpy(e->He6gOperation, he6g, 5);
    e->HePresent = p.HePresent;
    e->SecondaryChannelOffset = p.SecondaryChannelOffset;
    e->Channel = e->CentreChannel = p.Channel;
    e->CountryLetters = p.CountryLetters;
    e->WpsApSetupLocked = 0;
    {
        const uint8_t maxBw = cnmGetBssMaxBw(adapter, port, port->Band);
        uint8_t width = 0, s0 = he6g[2], s1 = he6g[3], offset = 0;
        HeBwSecondaryChDecision(he6g[0], he6g[1] & 3, maxBw, &width, &s0, &s1, &offset);
        // Only the two width bits are replaced with the decided width; bits 3 to 5, which hold the
        // access point type, are kept.
        e->He6gOperation[1] = static_cast<uint8_t>((he6g[1] & ~3) | (width & 3));
        e->He6gOperation[2] = s0;
        e->He6gOperation[3] = s1;
        e->He6gSecondaryOffset = offset;
    }
    if (p.OweSsidLen <= MAX_LEN_OF_SSID) {
        std::memcpy(e->OweBssid, p.OweBssid, 6);
        e->OweSsidLen = p.OweSsidLen;
        std::memcpy(e->OweSsid, p.OweSsid, p.OweSsidLen);
    }
    // Band 0 means the frame didn't settle the band, so the stored one is kept.
    if (p.Band > 0) e->Band = p.Band;
    else DBGPRINT(DBG_MLME, DBG_LVL_WARN, "BssEntrySet: band %u kept", e->Band);
    if (p.HePresent && e->Band == BAND_6G) e->He6gApType = (he6g[1] >> 3) & 7;
    RateSetToBitmap({e->SupportedRates, e->SupportedRatesLen}, {e->ExtRates, e->ExtRatesLen},
                    &e->RateBitmap, &e->BasicRateBitmap, &e->UnlistedBasicRate);
    // A frame overheard on a neighbouring channel gives a misleading level. A beacon for channel 6
    // received on channel 5 is used only while no reading is stored.
    if (e->Channel == rx.RxChannel || e->Rssi == 0) {
        e->Rssi = rx.Rssi;
        e->RssiChain0 = rx.RssiChain0;
        e->RssiChain1 = rx.RssiChain1;
    }
    std::memcpy(e->MobilityDomain, p.MobilityDomain, 4);
    e->Timestamp = p.Timestamp;
    e->LastSeenTime = static_cast<uint64_t>(os::Clock::SystemTime());
    e->Reported = 0;
    e->Valid = 1;
    if (p.WpsBeaconLen != 0 && p.WpsBeacon != nullptr) {
        e->WpsBeaconLen = std::min<uint16_t>(p.WpsBeaconLen, BSS_FRAME_COPY_SIZE);
        std::memcpy(e->WpsBeacon, p.WpsBeacon, e->WpsBeaconLen);
    }
    if (p.WpsProbeRspLen != 0 && p.WpsProbeRsp != nullptr) {
        e->WpsProbeRspLen = std::min<uint16_t>(p.WpsProbeRspLen, BSS_FRAME_COPY_SIZE);
        std::memcpy(e->WpsProbeRsp, p.WpsProbeRsp, e->WpsProbeRspLen);
    }
    if (p.WpsBeaconLen != 0 || p.WpsProbeRspLen != 0) {
        // The probe response copy is preferred, including one kept from an earlier frame when the
        // current frame is a beacon.
        if (e->WpsProbeRspLen != 0) ParseWscAttributes(e, e->WpsProbeRsp, e->WpsProbeRspLen);
        else ParseWscAttributes(e, e->WpsBeacon, e->WpsBeaconLen);
    }
    // The newest frame's elements replace the stored ones whatever their
    // length: a shorter copy kept behind a longer one would leave elements
    // the BSS no longer sends (an RSN element it changed) to the security
    // parse below.
    if (p.ElementsLen == 0) {
        e->ElementsLen = 0;
    } else if (p.Elements != nullptr) {
        e->ElementsLen = std::min<uint16_t>(p.ElementsLen, BSS_FRAME_COPY_SIZE);
        std::memcpy(e->Elements, p.Elements, e->ElementsLen);
    }
    if (PhyModeIsHt(port->PhyMode) && htCapLen != 0) {
        e->HtCapLen = htCapLen;
        std::memcpy(e->HtCapabilities, p.HtCapabilities, 26);
        e->HtOperationLen = p.HtOperationLen;
        if (p.HtOperationLen) std::memcpy(e->HtOperation, p.HtOperation, 22);
    } else {
        e->HtCapLen = 0;
    }
    const bool ht40 = (e->HtCapabilities[0] & 0x02) != 0;
    if (e->HtCapLen && e->HtOperationLen) {
        // The centre lies two channels from the primary: 36 with offset 1 gives 38, and 40 with
        // offset 3 gives 38 too. The test for above 2 keeps the subtraction from reaching 0.
        const uint8_t pch = e->HtOperation[0], o = e->HtOperation[1] & 3;
        if (pch > 2 && o == 3 && ht40) e->CentreChannel = static_cast<uint8_t>(pch - 2);
        else if (o == 1 && ht40) e->CentreChannel = static_cast<uint8_t>(pch + 2);
        // For 40 MHz, primaries 13 and 12 are set to 11 and 10 whatever the offset says; this has
        // to follow the general rule to override it.
        if (ht40 && pch == 13) e->CentreChannel = 11;
        if (ht40 && pch == 12) e->CentreChannel = 10;
    }
    if (port->VhtEnable == 1) {
        std::memcpy(e->VhtCapabilities, p.VhtCapabilities, 12);
        std::memcpy(e->VhtOperation, p.VhtOperation, 5);
        // Both elements must hold something other than zeroes to count as present.
        e->VhtPresent = (!AllZero(p.VhtCapabilities, 12) && !AllZero(p.VhtOperation, 5)) ? 1 : 0;
    }
    // Bandwidth code.
    const uint8_t heCap160 = (p.HeCapabilities[6] >> 3) & 1;
    const uint8_t chip = adapter->ChipInfo.MaxBandwidth;
    auto vhtCode = [&]() -> uint8_t {
        const uint8_t w = e->VhtOperation[0];
        if (w == 1) {
            const uint8_t s0 = e->VhtOperation[1], s1 = e->VhtOperation[2];
            // The difference wraps in 8 bits, so a second centre below the first counts as well.
            // Centres 42 and 50 give 8, 58 and 50 give 248, and 42 and 155 give 113; all three
            // select code 3 if the HE bit and the chip allow it.
            const uint8_t d = static_cast<uint8_t>(s1 - s0);
            if (s1 != 0 && heCap160 && (chip == 3 || chip == 4) && (d == 8 || d > 16)) return 3;
            return 2;
        }
        if (w == 2 || w == 3) return 3;
        return ht40 ? 1 : 0;
    };
    uint8_t code;
    if (p.HePresent && e->Band == BAND_6G) code = he6g[1] & 3;
    else if (p.HePresent && e->Band == BAND_24G) code = ht40 ? 1 : 0;
    else if (p.HePresent && e->Band == BAND_5G) code = vhtCode();
    else if (e->VhtPresent) code = e->Band == BAND_5G ? vhtCode() : (ht40 ? 1 : 0);
    else code = (p.HtOperationLen && ht40) ? 1 : 0;
    // Limited to what the chip can do: code 3 on a chip whose maximum is 2 is stored as 2.
    e->BandwidthCode = std::min(code, chip);
    // Streams.
    if (p.HePresent && e->Band == BAND_6G) {
        const uint16_t tx80 = static_cast<uint16_t>(p.HeCapabilities[19] | (p.HeCapabilities[20] << 8));
        // Each stream has two bits, and 3 means not supported. A map of 0xFFFE has only the first
        // stream and gives 1; 0xFFFA has both and gives 2.
        e->StreamCount = (((tx80 >> 2) & 3) == 3 && (tx80 & 3) != 3) ? 1 : 2;
    } else {
        // Bytes 3 and 4 are the rate masks of the first and second stream. One stream is recorded
        // only if the first mask is set and the second is empty; with both empty, 2 is assumed.
        e->StreamCount = (e->HtCapabilities[4] != 0 || e->HtCapabilities[3] == 0) ? 2 : 1;
    }
    // Reads the privacy bit, the stored elements and the WPS copies, so it must come after all of
    // them are written.
    BssCipherParse(adapter, e);
    // Old parameters may remain in the entry, but clearing the low byte of Valid marks them as not
    // in use.
    if (p.Edca.Valid & 0xFF) e->Edca = p.Edca;
    else e->Edca.Valid &= ~0xFFu;
    if (p.BssLoad.Present) e->BssLoad = p.BssLoad;
    else e->BssLoad.Present = 0;
    // Has to follow BssCipherParse, which clears HasWps by way of WscCheckWPSAP and might not find
    // the element again.
    if (p.WpsBeaconLen != 0 || p.WpsProbeRspLen != 0) e->HasWps = 1;
    if (!rx.Frame.empty()) {
        // The copy keeps the fixed fields and the elements that fit whole:
        // the OS reads the body element by element, and one cut short would
        // give it a length that runs past the body.
        size_t n = rx.Frame.size();
        if (n > BSS_FRAME_COPY_SIZE) {
            n = WholeElementsEnd(rx.Frame.first(BSS_FRAME_COPY_SIZE), BEACON_FIXED_LEN);
        }
        if (rx.Beacon) {
            std::memcpy(e->BeaconFrame, rx.Frame.data(), n);
            e->BeaconFrameLen = static_cast<uint16_t>(n);
        } else {
            std::memcpy(e->ProbeRspFrame, rx.Frame.data(), n);
            e->ProbeRspFrameLen = static_cast<uint16_t>(n);
        }
    }
}

// Starts afresh on each call, with version 0x10 standing unless a version2 subelement is found.
// The stored elements are searched first, then the separately kept WPS copies.
void WscCheckWPSAP(BssEntry* e) {
    if (e == nullptr) return;
    e->HasWps = 0;
    e->WpsVersion = 0x10;
    auto take = [e](const uint8_t* attrs, uint32_t length) {
        e->HasWps = 1;
        ForEachWscAttribute(attrs, length, [e](uint16_t type, const uint8_t* v, uint16_t len) {
            if (type == 0x1049) WscVersion2Of(v, len, &e->WpsVersion);
        });
    };
    const uint32_t n = std::min<uint32_t>(e->ElementsLen, BSS_FRAME_COPY_SIZE);
    bool taken = false;
    WalkElements(std::span<const uint8_t>(e->Elements, n), 0,
                 [&](uint8_t id, std::span<const uint8_t> body) {
                     taken = id == kEidVendorSpecific && body.size() >= 4 && body[0] == 0x00 &&
                             body[1] == 0x50 && body[2] == 0xF2 && body[3] == 0x04;
                     if (taken) take(body.data() + 4, static_cast<uint32_t>(body.size() - 4));
                     // Stops at the first WSC element; going on would let the next element set the
                     // flag back to false.
                     return !taken;
                 });
    if (taken) return;
    // The WSC element kept apart, reassembled from its pieces: the beacon's
    // first.
    for (const auto& [copy, length] : {std::pair{e->WpsBeacon, e->WpsBeaconLen},
                                       std::pair{e->WpsProbeRsp, e->WpsProbeRspLen}}) {
        const uint32_t len = std::min<uint32_t>(length, BSS_FRAME_COPY_SIZE);
        // Shorter copies have no room for the six bytes ahead of the attributes, and would make
        // the length below wrap.
        if (len >= 6) {
            take(copy + 6, len - 6);
            return;
        }
    }
}

void BssCipherParse(AdapterContext* adapter, BssEntry* e) {
    WscCheckWPSAP(e);
    // The result for a BSS without RSN or WPA elements: open authentication, with WEP if the
    // privacy bit is set. Everything derived is reset first, so settings from an earlier frame
    // can't linger.
    e->UnicastCipher = e->Privacy ? CIPHER_WEP : CIPHER_NONE;
    e->AuthAlgorithm = e->AuthAlgorithm2 = AUTH_OPEN;
    e->LegacyGroupCipher = 0;
    e->WpaPairwiseCipher = e->WpaPairwiseCipher2 = e->WpaGroupCipher = 0;
    e->WpaGroupDiffers = 0;
    e->RsnPairwiseCipher = e->RsnPairwiseCipher2 = e->RsnGroupCipher = 0;
    e->RsnCapabilities = 0;
    e->RsnSha256Akm = e->RsnFt8021xAkm = e->RsnGroupDiffers = 0;
    e->PmfRequiredSingleSuite = 0;
    e->RsnxeCapabilities = 0;
    const uint32_t total = std::min<uint32_t>(e->ElementsLen, BSS_FRAME_COPY_SIZE);
    WalkElements(
        std::span<const uint8_t>(e->Elements, total), 0,
        [&](uint8_t id, std::span<const uint8_t> body, size_t off) {
            const auto len = static_cast<uint32_t>(body.size());
            const uint8_t* d = body.data();
            if (id == kEidRsn) {
                // Passes a pointer into the entry's own copy, not the read-only view, because
                // ParseRsn may rewrite the capability bytes there.
                ParseRsn(adapter, e, &e->Elements[off], len);
            } else if (id == kEidVendorSpecific && len >= 3) {
                if (d[0] == 0x00 && d[1] == 0x90 && d[2] == 0x4C && len == 7) {
                    e->Vendor904cSeen = 1;
                } else if (len >= 10 && d[0] == 0x00 && d[1] == 0x50 && d[2] == 0xF2 && d[3] == 1) {
                    ParseWpa(e, d, len);
                }
            } else if (id == kEidRsnExtension && len != 0) {
                e->RsnxeCapabilities = d[0];
            }
        });
    const uint16_t caps = e->RsnCapabilities;
    // Bits 6 and 7 of the RSN capabilities are management frame protection required and capable;
    // both must be set. The entry must then offer a single suite: 802.1X with CCMP alone
    // qualifies, while SAE offered next to PSK fills AuthAlgorithm2 and doesn't.
    if ((caps & 0xC0) == 0xC0) {
        const bool a = e->AuthAlgorithm == AUTH_RSNA && e->AuthAlgorithm2 == AUTH_OPEN &&
                       e->RsnPairwiseCipher == CIPHER_CCMP && e->RsnPairwiseCipher2 == CIPHER_CCMP;
        const bool b = e->AuthAlgorithm == AUTH_WPA3_SAE && e->AuthAlgorithm2 == AUTH_OPEN &&
                       e->RsnPairwiseCipher == CIPHER_CCMP;
        const bool c = e->AuthAlgorithm == AUTH_WPA3_192 && e->AuthAlgorithm2 == AUTH_WPA3_192 &&
                       e->RsnPairwiseCipher == CIPHER_GCMP256 && e->RsnPairwiseCipher2 == CIPHER_GCMP256;
        e->PmfRequiredSingleSuite = (a || b || c) ? 1 : 0;
    }
}

// Writes 0 when the port has HE off, the band isn't 6 GHz or the access point type has no rule
// table. If rules exist but none covers the channel, the action keeps the value the caller put
// there.
void BSSCheck6GFilterAction(AdapterContext* adapter, PortContext* port, uint8_t channel,
                            uint32_t band, const uint8_t* he6gOperation, uint8_t* action) {
    if (adapter == nullptr || port == nullptr || he6gOperation == nullptr || action == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "BSSCheck6GFilterAction: missing argument");
        if (action != nullptr) *action = 0;
        return;
    }
    if (port->HeEnable != 1 || band != BAND_6G) {
        *action = 0;
        return;
    }
    // The access point type is in bits 3 to 5: 0x08 gives 1 and selects the Sp rules, 0x10 gives 2
    // and selects the Vlp rules.
    const uint8_t reg = (he6gOperation[1] >> 3) & 7;
    const Domain6gRuleInfo* rules;
    uint8_t fallback;
    if (reg == 1) {
        rules = &adapter->Sp6gRuleInfo;
        fallback = adapter->Registry.SP6GDefaultAction;
    } else if (reg == 2) {
        rules = &adapter->Vlp6gRuleInfo;
        fallback = adapter->Registry.VLP6GDefaultAction;
    } else {
        *action = 0;
        return;
    }
    // The registry default applies only if the table has no rules at all, not when its rules miss
    // the channel.
    if (rules->EntryCount == 0) {
        *action = fallback;
        return;
    }
    for (uint32_t i = 0; i < DOMAIN_6G_RULE_MAX; ++i) {
        const Domain6gRuleEntry& r = rules->Entries[i];
        // An entry with band 0 ends the list; entries of other bands are just skipped.
        if (r.Band == 0) return;
        if (r.Band != BAND_6G) continue;
        // The end is exclusive: first channel 1 with 24 channels spaced 4 apart gives 97, so 93 is
        // the last real channel covered. Channels between the steps match too, as only the range
        // is tested.
        const uint8_t end = static_cast<uint8_t>(r.FirstChannel + r.ChannelCount * r.ChannelSpacing);
        if (channel >= r.FirstChannel && channel < end) {
            *action = static_cast<uint8_t>(r.Action);
            return;
        }
    }
}
