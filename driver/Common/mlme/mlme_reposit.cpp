/*
 * Keeps a repository of heard BSSs that outlives single scans, along with two smaller ageing
 * tables for preferred SSIDs and for BSSs that connections failed on. Scan results pass through
 * MergeLocked to MergeOne, which updates a known entry, appends a new one or replaces the weakest,
 * after which old entries may be aged out. A hash index leads from a BSSID to its entries and has
 * to be rebuilt whenever an entry moves or a slot receives another BSSID. Merging, ageing and
 * deleting run under a lock word that is not recursive, so the functions ending in Locked expect
 * their caller to hold it.
 */
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_candidate.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/clock.h"
#include "os/kernel/trace.h"

namespace {

// Together with kLockWaitUs this bounds the wait for the lock word: 100 tries of 100 us, about 10
// ms, before MlmeRepositLock gives up.
constexpr uint32_t kLockTries = 100;
constexpr uint32_t kLockWaitUs = 100;
// Time stamps count units of 100 ns, so ages given in seconds are multiplied by this before they
// are compared.
constexpr uint64_t kUnitsPerSecond = 10'000'000;

uint64_t Now() { return static_cast<uint64_t>(os::Clock::SystemTime()); }

bool Aged(uint64_t now, uint64_t stamp, uint64_t ageSeconds) {
    // A stamp from the future (a clock set back) counts as aged: the entry
    // would otherwise stay for ever.
    if (stamp > now) return true;
    // The limit itself already counts as aged. With an age of 5 s, a stamp of 100,000,000 and a
    // time of 150,000,000, the difference equals 5 * 10,000,000 and the entry goes.
    return now - stamp >= ageSeconds * kUnitsPerSecond;
}

// Judges by channel number alone. The 6 GHz band numbers its channels from 1 again, so a 6 GHz
// channel 5 falls on the low side here; where the exact band matters, compare Band.
bool HighBand(uint8_t channel) { return channel > 14; }

bool AllZero(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// A 32-bit FNV-1a hash over the six address bytes. The band is left out, so entries of one BSSID
// on several bands start at the same bucket and IndexFind meets them all in one walk.
uint32_t Bucket(const uint8_t* bssid) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 6; ++i) h = (h ^ bssid[i]) * 16777619u;
    return h % BSS_INDEX_BUCKETS;
}

// Open addressing with linear probing: the entry takes the first empty bucket from its hash
// position onwards, wrapping at the end. Zero means empty, so the position is stored plus one,
// entry 0 as 1. The BSSID must already be in the table, because the hash is read from there.
void IndexInsert(AdapterContext* adapter, uint32_t entry) {
    uint32_t b = Bucket(adapter->BssRepositTab.Entries[entry].Bssid);
    for (uint32_t n = 0; n < BSS_INDEX_BUCKETS; ++n, b = (b + 1) % BSS_INDEX_BUCKETS) {
        if (adapter->RepositIndex[b] == 0) {
            adapter->RepositIndex[b] = static_cast<uint16_t>(entry + 1);
            return;
        }
    }
}

// Starts from an empty index instead of clearing single buckets. A bucket emptied in the middle of
// a probe chain would end later searches too early and hide the entries behind it.
void IndexRebuild(AdapterContext* adapter) {
    std::memset(adapter->RepositIndex, 0, sizeof adapter->RepositIndex);
    const BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr) return;
    for (uint32_t i = 0; i < std::min<uint32_t>(r.Count, BSS_TABLE_SIZE); ++i) IndexInsert(adapter, i);
}

// The lowest repository index of this BSSID that passes the test.
template <typename Test>
int IndexFind(AdapterContext* adapter, const uint8_t* bssid, Test test) {
    const BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr || bssid == nullptr) return BSS_NOT_FOUND;
    const uint32_t count = std::min<uint32_t>(r.Count, BSS_TABLE_SIZE);
    int best = BSS_NOT_FOUND;
    uint32_t b = Bucket(bssid);
    for (uint32_t n = 0; n < BSS_INDEX_BUCKETS; ++n, b = (b + 1) % BSS_INDEX_BUCKETS) {
        const uint16_t v = adapter->RepositIndex[b];
        // An empty bucket ends the chain: IndexInsert would have used it before going any further,
        // so no entry of this BSSID lies beyond it.
        if (v == 0) break;
        const uint32_t i = v - 1u;
        // The bound on i comes first and keeps a leftover index value from reaching past the
        // filled entries. The memcmp then sorts out other BSSIDs that share the chain, and the
        // caller's test sees only entries of the wanted one.
        if (i < count && std::memcmp(r.Entries[i].Bssid, bssid, 6) == 0 && test(r.Entries[i]) &&
            (best < 0 || static_cast<int>(i) < best))
            best = static_cast<int>(i);
    }
    return best;
}

PortContext* Port0(AdapterContext* adapter) { return adapter->Ports[0]; }

// Port 0's current BSS while it is connected: kept through ageing and never
// the one a full table gives up.
bool IsPort0CurrentBss(AdapterContext* adapter, const BssEntry& e) {
    // Compares the address only, so an entry with the same BSSID on another band is protected as
    // well.
    PortContext* port0 = Port0(adapter);
    return port0 != nullptr && MlmeCntlPortConnected(port0) &&
           std::memcmp(e.Bssid, port0->CurrentBssid, 6) == 0;
}

// Replaces repository entry ri by scan entry se, keeping what the scan
// entry lacks: the WPS copies of earlier frames and a known SSID.
void MergeOver(BssEntry& re, const BssEntry& se) {
    // The three decisions are made before the assignment below, which overwrites the very lengths
    // they compare.
    const bool keepProbeWps = se.WpsProbeRspLen == 0 && re.WpsProbeRspLen != 0;
    const bool keepBeaconWps = se.WpsBeaconLen == 0 && re.WpsBeaconLen != 0;
    const bool keepSsid = se.SsidLen == 0 && re.SsidLen != 0;
    // The hidden-by-beacon mark lives only in the repository: the scan
    // entry never carries it, and a whole copy would wipe it at every frame.
    const uint8_t hiddenSeen = re.HiddenBeaconSeen | se.HiddenBeaconSeen;
    // Nothing else to keep: the whole entry goes over as it stands.
    if (!keepProbeWps && !keepBeaconWps && !keepSsid) {
        re = se;
        re.HiddenBeaconSeen = hiddenSeen;
        return;
    }
    // What is kept has to be parked outside the entry, because re = se replaces the whole
    // structure, these buffers included. The lengths are clamped so that a copy never exceeds the
    // local arrays.
    std::array<uint8_t, BSS_FRAME_COPY_SIZE> probeWps{}, beaconWps{};
    uint16_t probeLen = 0, beaconLen = 0;
    uint8_t ssid[MAX_LEN_OF_SSID] = {};
    uint8_t ssidLen = 0;
    if (keepProbeWps) {
        probeLen = std::min<uint16_t>(re.WpsProbeRspLen, BSS_FRAME_COPY_SIZE);
        std::memcpy(probeWps.data(), re.WpsProbeRsp, probeLen);
    }
    if (keepBeaconWps) {
        beaconLen = std::min<uint16_t>(re.WpsBeaconLen, BSS_FRAME_COPY_SIZE);
        std::memcpy(beaconWps.data(), re.WpsBeacon, beaconLen);
    }
    if (keepSsid) {
        ssidLen = std::min<uint8_t>(re.SsidLen, MAX_LEN_OF_SSID);
        std::memcpy(ssid, re.Ssid, ssidLen);
    }
    re = se;
    re.HiddenBeaconSeen = hiddenSeen;
    if (keepProbeWps) {
        std::memcpy(re.WpsProbeRsp, probeWps.data(), probeLen);
        re.WpsProbeRspLen = probeLen;
    }
    if (keepBeaconWps) {
        std::memcpy(re.WpsBeacon, beaconWps.data(), beaconLen);
        re.WpsBeaconLen = beaconLen;
    }
    if (keepSsid) {
        std::memcpy(re.Ssid, ssid, ssidLen);
        // The terminator lands at index ssidLen, which can equal MAX_LEN_OF_SSID, so the Ssid
        // field needs one byte more than the longest SSID.
        re.Ssid[ssidLen] = 0;
        re.SsidLen = ssidLen;
    }
}

// The weakest repository entry a full table may give up: the lowest RSSI
// below 0 dBm, the first on ties, never port 0's current BSS.
int WeakestReplaceable(AdapterContext* adapter) {
    const BssRepositTable& r = adapter->BssRepositTab;
    int worst = BSS_NOT_FOUND;
    for (uint32_t i = 0; i < std::min<uint32_t>(r.Count, BSS_TABLE_SIZE); ++i) {
        const BssEntry& e = r.Entries[i];
        if (e.Rssi >= 0 || IsPort0CurrentBss(adapter, e)) continue;
        // The strict comparison keeps the earlier entry on ties: with -40, -80 and -80 dBm the
        // result is index 1.
        if (worst < 0 || e.Rssi < r.Entries[worst].Rssi) worst = static_cast<int>(i);
    }
    return worst;
}

// Merges one scan entry; true when entries were added or replaced so that
// the index must be rebuilt.
bool MergeOne(AdapterContext* adapter, const BssEntry& se, uint64_t now, bool* appended) {
    BssRepositTable& r = adapter->BssRepositTab;
    // An entry is as old as the frame that last filled it, not as the merge:
    // a scan that never started ends with the last scan's table, merged
    // again, and that must not make what was heard then look fresh.
    const uint64_t seen = se.LastSeenTime != 0 && se.LastSeenTime <= now ? se.LastSeenTime : now;
    const int ri = IndexFind(adapter, se.Bssid, [&](const BssEntry& e) { return e.Band == se.Band; });
    if (ri >= 0) {
        if (seen < r.UpdateTime[ri]) return false;  // the repository knows better
        MergeOver(r.Entries[ri], se);
        r.UpdateTime[ri] = seen;
        // The slot keeps its BSSID, so the index still points to it correctly and needs no
        // rebuild. The same holds when the stored data is newer and the scan entry is ignored.
        return false;
    }
    if (r.Count < BSS_TABLE_SIZE) {
        const uint32_t slot = r.Count;
        r.Entries[slot] = se;
        r.UpdateTime[slot] = seen;
        ++r.Count;
        // Comes after the entry is written, because IndexInsert hashes the BSSID found in that
        // slot. An append disturbs no existing bucket, so this one insertion is enough.
        IndexInsert(adapter, slot);
        *appended = true;
        return false;
    }
    const int worst = WeakestReplaceable(adapter);
    // The newcomer has to be strictly stronger. With the weakest entry at -85 dBm, another -85 is
    // refused and -84 takes its place. If no entry may be given up, the scan entry is left out.
    if (worst < 0 || se.Rssi <= r.Entries[worst].Rssi) return false;
    r.Entries[worst] = se;
    r.UpdateTime[worst] = seen;
    // The index still leads from the replaced BSSID to this slot, so the caller has to rebuild it.
    return true;
}

// Fills the gap with the last entry, which changes the order: removing 1 out of five moves entry 4
// to place 1 and leaves four. The table must not be empty, as Count - 1 would wrap. The index is
// stale afterwards, and callers rebuild it once after their whole loop.
void RemoveAt(AdapterContext* adapter, uint32_t i) {
    BssRepositTable& r = adapter->BssRepositTab;
    const uint32_t last = r.Count - 1u;
    if (i != last) {
        r.Entries[i] = r.Entries[last];
        r.UpdateTime[i] = r.UpdateTime[last];
    }
    r.Entries[last] = BssEntry{};
    r.UpdateTime[last] = 0;
    --r.Count;
}

void AgeOutLocked(AdapterContext* adapter) {
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr) return;
    const uint64_t now = Now();
    bool removed = false;
    // Walks downwards because RemoveAt pulls the last entry into the gap. That entry has a higher
    // index and was already examined and kept, so none is skipped or visited twice.
    for (int i = static_cast<int>(std::min<uint32_t>(r.Count, BSS_TABLE_SIZE)) - 1; i >= 0; --i) {
        const BssEntry& e = r.Entries[i];
        // An entry whose beacon was seen hiding its SSID has an age limit of its own; the others
        // follow the configurable ScanAge.
        const uint64_t age = e.HiddenBeaconSeen ? REPOSIT_HIDDEN_AGE_SECONDS : r.ScanAge;
        if (!Aged(now, r.UpdateTime[i], age)) continue;
        if (IsPort0CurrentBss(adapter, e)) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "repository: current BSS %d kept past its age", i);
            continue;
        }
        RemoveAt(adapter, static_cast<uint32_t>(i));
        removed = true;
    }
    if (removed) IndexRebuild(adapter);
}

// Uses the same downward walk as the ageing, but without an exception for port 0's current BSS: an
// entry on another band goes even while connected to it.
void Keep6gOnlyLocked(AdapterContext* adapter) {
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr) return;
    bool removed = false;
    for (int i = static_cast<int>(std::min<uint32_t>(r.Count, BSS_TABLE_SIZE)) - 1; i >= 0; --i) {
        if (r.Entries[i].Band == BAND_6G) continue;
        RemoveAt(adapter, static_cast<uint32_t>(i));
        removed = true;
    }
    if (removed) IndexRebuild(adapter);
}

}  // namespace

// Takes the lock word by polling with a bounded wait. A holder that calls this again only waits
// for itself and then gets false, so code already under the word must use the Locked functions. On
// false the caller must neither touch the repository nor unlock it.
bool MlmeRepositLock(AdapterContext* adapter) {
    auto& word = adapter->BssRepositTab.LockWord;
    for (uint32_t tries = 0; tries < kLockTries; ++tries) {
        // Reset on every try, because a failed exchange writes the value it found into expected; a
        // leftover 1 would let the next try succeed on a word that is held.
        uint32_t expected = 0;
        if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return true;
        NdisCommonDelayUs(kLockWaitUs);
    }
    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "repository lock word still held after %u tries", kLockTries);
    return false;
}

// Clears the word without checking who holds it, so only a successful MlmeRepositLock may be
// followed by this call. The release order makes the holder's changes visible to whoever takes the
// word next.
void MlmeRepositUnlock(AdapterContext* adapter) {
    adapter->BssRepositTab.LockWord.exchange(0, std::memory_order_release);
}

// May be called again: tables that already exist are kept and only cleared. When an allocation
// fails, the earlier ones stay in place for MlmeRepositSideTablesFree or for another attempt, and
// the failed pointer is set to null so that both can tell them apart.
NTSTATUS MlmeRepositSideTablesInit(AdapterContext* adapter) {
    if (adapter->ScanFrameScratch == nullptr &&
        ALLOC_MEM(adapter, &adapter->ScanFrameScratch, SCAN_FRAME_SCRATCH_BYTES,
                  os::PoolTag("08ZQ")) != STATUS_SUCCESS) {
        adapter->ScanFrameScratch = nullptr;
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "scan frame buffers not allocated");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (adapter->PreferSsidTab == nullptr &&
        ALLOC_MEM(adapter, &adapter->PreferSsidTab, sizeof(PreferSsidTable),
                  os::PoolTag("05ZQ")) != STATUS_SUCCESS) {
        adapter->PreferSsidTab = nullptr;
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "preferred-SSID table not allocated");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (adapter->SsidTab == nullptr &&
        ALLOC_MEM(adapter, &adapter->SsidTab, sizeof(BssTable), os::PoolTag("05ZQ")) !=
            STATUS_SUCCESS) {
        adapter->SsidTab = nullptr;
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "SSID table not allocated");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void*>(adapter->PreferSsidTab), 0, sizeof(PreferSsidTable));
    std::memset(static_cast<void*>(adapter->SsidTab), 0, sizeof(BssTable));
    adapter->FailBssTab = FailBssTable{};
    std::memset(adapter->RepositIndex, 0, sizeof adapter->RepositIndex);
    MlmeRepositForgetScanEntries(adapter);
    return STATUS_SUCCESS;
}

// Each size matches the one used for the allocation, so a change there has to be repeated here.
// Null pointers are skipped and freed ones set to null, which makes a second call harmless.
void MlmeRepositSideTablesFree(AdapterContext* adapter) {
    if (adapter->ScanFrameScratch != nullptr) {
        FreeMemoryWithMetaData(adapter->ScanFrameScratch, SCAN_FRAME_SCRATCH_BYTES);
        adapter->ScanFrameScratch = nullptr;
    }
    if (adapter->PreferSsidTab != nullptr) {
        FreeMemoryWithMetaData(adapter->PreferSsidTab, sizeof(PreferSsidTable));
        adapter->PreferSsidTab = nullptr;
    }
    if (adapter->SsidTab != nullptr) {
        FreeMemoryWithMetaData(adapter->SsidTab, sizeof(BssTable));
        adapter->SsidTab = nullptr;
    }
}

void MlmeRepositTableReset(AdapterContext* adapter) {
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "repository reset: no repository");
        return;
    }
    // The word is taken like any other change; clearing it under another
    // holder would let two writers in.
    if (!MlmeRepositLock(adapter)) return;
    std::memset(static_cast<void*>(r.Entries), 0, BSS_REPOSIT_BYTES);
    std::fill(std::begin(r.UpdateTime), std::end(r.UpdateTime), uint64_t{0});
    r.Count = 0;
    std::memset(adapter->RepositIndex, 0, sizeof adapter->RepositIndex);
    MlmeRepositUnlock(adapter);
}

// Records that a frame wrote this scan entry, one bit per entry, so that the frame's merge can
// find it without walking the table. Index 70 sets bit 6 of word 1. A negative index, as a failed
// search returns, is ignored.
void MlmeRepositMarkScanEntry(AdapterContext* adapter, int index) {
    if (index < 0 || index >= static_cast<int>(BSS_TABLE_SIZE)) return;
    adapter->ScanEntriesWritten[index / 64] |= uint64_t{1} << (index % 64);
}

// Takes no lock itself; it is for callers that changed or moved repository entries on their own.
void MlmeRepositRebuildIndex(AdapterContext* adapter) { IndexRebuild(adapter); }

void MlmeRepositForgetScanEntries(AdapterContext* adapter) {
    std::fill(std::begin(adapter->ScanEntriesWritten), std::end(adapter->ScanEntriesWritten),
              uint64_t{0});
}

namespace {

// The common merge body; the caller holds the lock word. Force skips the nothing-new shortcut, and
// oneFrame leaves out the channel-list updates and the ageing, which are too much work for every
// received frame. True also covers the case where there was nothing to do.
bool MergeLocked(AdapterContext* adapter, uint8_t force, bool oneFrame) {
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "repository merge: no repository");
        return false;
    }
    if ((adapter->AdapterFlags.load() & AF_HALTING) != 0) return false;
    const BssTable& scan = adapter->ScanTab;
    const uint32_t scanCount = std::min<uint32_t>(scan.Count, BSS_TABLE_SIZE);
    // The shortcut rests on equal entry counts and no owed merge; it does not compare contents. A
    // caller that knows entries changed without a change in their number has to pass force.
    if (!force && !r.UpdatePending && r.Count == scanCount) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "repository merge: nothing new");
        return true;
    }
    if (!oneFrame) {
        MlmeUpdateABCleanChannelList(adapter);
        MlmeUpdateGoPreferredCleanChannelList(adapter);
    }
    PortContext* port0 = Port0(adapter);
    if (adapter->Registry.SsidCLNum != 0 && MlmeCntlPortConnected(port0)) {
        MlmeUpdatePreferSsidTab(adapter, 0);
    }
    const uint64_t now = Now();
    bool reindex = false, appended = false;
    // After each frame only the entries it wrote have changed; every other
    // merge (scan end, connection control, a pending update) takes them all.
    const bool onlyWritten = force && !r.UpdatePending;
    const auto merge = [&](uint32_t i) {
        // An all-zero BSSID marks an unused scan slot, which must not become a repository entry.
        if (AllZero(scan.Entries[i].Bssid, 6)) return;
        // The |= evaluates MergeOne every time. A short-circuiting || would stop merging after the
        // first replacement.
        reindex |= MergeOne(adapter, scan.Entries[i], now, &appended);
    };
    if (onlyWritten) {
        // A frame's merge visits the entries it wrote by their marks, not
        // every entry of the table: its cost does not grow with the table.
        for (uint32_t w = 0; w < std::size(adapter->ScanEntriesWritten); ++w) {
            // Each round clears the lowest set bit and countr_zero names it: marks of binary 1010
            // visit entries 1 and 3 and then stop.
            for (uint64_t marks = adapter->ScanEntriesWritten[w]; marks != 0; marks &= marks - 1) {
                const uint32_t i = w * 64 + static_cast<uint32_t>(std::countr_zero(marks));
                // A mark may be older than a shrinking of the scan table, so positions beyond the
                // current count are passed over.
                if (i < scanCount) merge(i);
            }
        }
    } else {
        for (uint32_t i = 0; i < scanCount; ++i) merge(i);
    }
    // Cleared after a full merge too, since that one has covered the marked entries as well.
    MlmeRepositForgetScanEntries(adapter);
    if (reindex) IndexRebuild(adapter);
    if (!oneFrame) AgeOutLocked(adapter);
    // Only an unforced merge settles the owed one. While the mark stands, forced merges also take
    // every scan entry, because onlyWritten stays false.
    if (!force) r.UpdatePending = 0;
    return true;
}

}  // namespace

bool MlmeUpdateRepositTabLocked(AdapterContext* adapter, uint8_t force) {
    return MergeLocked(adapter, force, false);
}

bool MlmeUpdateRepositTabFromFrameLocked(AdapterContext* adapter) {
    // A merge still owed in full (one skipped while the word was held) is
    // not a frame's merge: it takes every entry and walks the tables.
    return MergeLocked(adapter, 1, adapter->BssRepositTab.UpdatePending == 0);
}

// The entry point for callers that do not hold the lock word. False means that nothing was merged,
// and then the country decision and the 6 GHz filter are skipped as well.
bool MlmeUpdateRepositTabFromScanTab(AdapterContext* adapter, uint8_t force,
                                     uint8_t countryDecisionAllowed) {
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "repository merge: no repository");
        return false;
    }
    if (!MlmeRepositLock(adapter)) {
        // Skipped, not lost: the next merge takes every scan entry.
        r.UpdatePending = 1;
        return false;
    }
    const bool merged = MlmeUpdateRepositTabLocked(adapter, force);
    MlmeRepositUnlock(adapter);
    if (!merged) return false;
    // The decision itself is the regulatory side's, behind its own
    // conditions; a new country is applied before the merge returns.
    if (countryDecisionAllowed) DomainCountryDecisionAfterScan(adapter);
    // Has to come after the unlock: MlmeRepositKeep6gOnly takes the lock word itself and would
    // time out if this function still held it.
    if (adapter->Registry.BandSelection == 3) MlmeRepositKeep6gOnly(adapter);
    return true;
}

void MlmeRemoveAgeOutScanEntry(AdapterContext* adapter) {
    // If the word cannot be taken, the old entries simply stay until a later ageing.
    if (adapter->BssRepositTab.Entries == nullptr || !MlmeRepositLock(adapter)) return;
    AgeOutLocked(adapter);
    MlmeRepositUnlock(adapter);
    MlmeDumpScanTab(adapter, 4);
}

void MlmeRepositKeep6gOnly(AdapterContext* adapter) {
    if (adapter->BssRepositTab.Entries == nullptr || !MlmeRepositLock(adapter)) return;
    Keep6gOnlyLocked(adapter);
    MlmeRepositUnlock(adapter);
    MlmeDumpScanTab(adapter, 2);
}

// Removes the first entry that matches in channel, BSSID and SSID together. A zero length matches
// only entries stored without an SSID, and a null ssid is accepted only with that length.
void BssRepositTableDeleteEntryEx(AdapterContext* adapter, const uint8_t bssid[6], uint8_t channel,
                                  const uint8_t* ssid, uint8_t ssidLen) {
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr || bssid == nullptr || ssidLen > MAX_LEN_OF_SSID ||
        (ssid == nullptr && ssidLen != 0))
        return;
    if (!MlmeRepositLock(adapter)) return;
    const uint32_t count = std::min<uint32_t>(r.Count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = r.Entries[i];
        if (e.Channel != channel || std::memcmp(e.Bssid, bssid, 6) != 0 || e.SsidLen != ssidLen ||
            (ssidLen != 0 && std::memcmp(e.Ssid, ssid, ssidLen) != 0))
            continue;
        // Later entries move down one place with their times: the order of
        // the others is kept.
        for (uint32_t j = i; j + 1 < count; ++j) {
            r.Entries[j] = r.Entries[j + 1];
            r.UpdateTime[j] = r.UpdateTime[j + 1];
        }
        --r.Count;
        r.Entries[r.Count] = BssEntry{};
        r.UpdateTime[r.Count] = 0;
        // Every entry behind the gap has a new position, so the index is rebuilt before the word
        // is released.
        IndexRebuild(adapter);
        break;
    }
    MlmeRepositUnlock(adapter);
}

// Matches the BSSID on the same side of channel 14, not on the same channel: a search with channel
// 36 also finds an entry on 149. It takes no lock, and the index returned holds only until entries
// are moved or removed.
int MlmeRepositSearchByBandClass(AdapterContext* adapter, const uint8_t bssid[6], uint8_t channel) {
    return IndexFind(adapter, bssid,
                     [&](const BssEntry& e) { return HighBand(e.Channel) == HighBand(channel); });
}

// The strict variant, which compares the stored band instead of deriving it from the channel. As
// above, the caller has to keep the table from changing while it uses the index.
int MlmeRepositSearch(AdapterContext* adapter, const uint8_t bssid[6], uint32_t band) {
    return IndexFind(adapter, bssid, [&](const BssEntry& e) { return e.Band == band; });
}

// ---------------------------------------------------------------- preferred SSIDs

void MlmeUpdatePreferSsidTab(AdapterContext* adapter, uint8_t fromRepository) {
    // Sorts the source into SsidTab, which serves as a work table, and then carries each result
    // over to the preferred table by BSSID and band, renewing its time. The source is the scan
    // table or, with fromRepository, a temporary copy of the repository.
    PreferSsidTable* prefer = adapter->PreferSsidTab;
    if (prefer == nullptr || adapter->SsidTab == nullptr) return;
    const BssTable* source = &adapter->ScanTab;
    BssTable* copy = nullptr;
    if (fromRepository) {
        const BssRepositTable& r = adapter->BssRepositTab;
        if (r.Entries == nullptr) return;
        if (ALLOC_MEM(adapter, &copy, sizeof(BssTable), os::PoolTag("05ZQ")) != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "preferred-SSID update: no repository copy");
            return;
        }
        std::memset(static_cast<void*>(copy), 0, sizeof(BssTable));
        // The repository is a bare entry array with a count, while the sort expects a BssTable;
        // the copy supplies that form, and its index has to be built before it is used as one.
        copy->Count = std::min<uint16_t>(r.Count, BSS_TABLE_SIZE);
        std::copy_n(r.Entries, copy->Count, copy->Entries);
        BssTableReindex(copy);
        source = copy;
    }
    scanSsidTabSort(adapter, adapter->Ports[0], source, adapter->SsidTab);
    const uint64_t now = Now();
    BssTable& t = prefer->Table;
    const uint32_t n = std::min<uint32_t>(adapter->SsidTab->Count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < n; ++i) {
        const BssEntry& e = adapter->SsidTab->Entries[i];
        const int at = BssTableSearchByBssidBand(adapter, adapter->Ports[0], &t, e.Band, e.Bssid);
        if (at >= 0) {
            t.Entries[at] = e;
            prefer->UpdateTime[at] = now;
            continue;
        }
        if (t.Count >= BSS_TABLE_SIZE) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "preferred-SSID table full");
            break;
        }
        t.Entries[t.Count] = e;
        prefer->UpdateTime[t.Count] = now;
        ++t.Count;
        // Renewed after each append, so the search in the next round works on a table whose index
        // matches its entries.
        BssTableReindex(&t);
    }
    if (copy != nullptr) FreeMemoryWithMetaData(copy, sizeof(BssTable));
    // Small tables are left alone: with ten entries or fewer, old SSIDs stay however long ago they
    // were seen.
    if (t.Count > 10) MlmeRemoveAgeOutPreferSsidTab(adapter);
}

void MlmeRemoveAgeOutPreferSsidTab(AdapterContext* adapter) {
    PreferSsidTable* prefer = adapter->PreferSsidTab;
    if (prefer == nullptr) return;
    BssTable& t = prefer->Table;
    const uint64_t now = Now();
    bool removed = false;
    // Runs downwards for the same reason as the repository's ageing: the entry moved into a gap
    // has already been examined. The vacated last slot is not cleared, so only Count tells which
    // entries are valid.
    for (int i = static_cast<int>(std::min<uint32_t>(t.Count, BSS_TABLE_SIZE)) - 1; i >= 0; --i) {
        if (!Aged(now, prefer->UpdateTime[i], adapter->Registry.SsidUpTime)) continue;
        const uint32_t last = t.Count - 1u;
        if (static_cast<uint32_t>(i) != last) {
            t.Entries[i] = t.Entries[last];
            prefer->UpdateTime[i] = prefer->UpdateTime[last];
        }
        --t.Count;
        removed = true;
    }
    if (removed) BssTableReindex(&t);
}

// ---------------------------------------------------------------- failed BSSs

namespace {

// Band and channel count as well as the address, so an access point that moved to another channel
// gets a record of its own.
bool FailMatches(const FailBssEntry& f, const PortContext* port) {
    return std::memcmp(f.Bssid, port->CurrentBssid, 6) == 0 && f.Band == port->Band &&
           f.Channel == port->Channel;
}

bool SameSsidAsPort(const FailBssEntry& f, const PortContext* port) {
    // The lengths are compared first, which makes f.SsidLen a valid length for both sides. Two
    // empty SSIDs count as the same.
    return f.SsidLen == port->SsidLen && std::memcmp(f.Ssid, port->Ssid, f.SsidLen) == 0;
}

void FillFailRecord(FailBssEntry& f, const PortContext* port, uint64_t now) {
    // Starting from an empty record drops the failure counts of the BSS that used this slot
    // before; they must not be charged to the new one.
    f = FailBssEntry{};
    std::memcpy(f.Bssid, port->CurrentBssid, 6);
    f.SsidLen = std::min<uint8_t>(port->SsidLen, MAX_LEN_OF_SSID);
    std::memcpy(f.Ssid, port->Ssid, f.SsidLen);
    if (port->Band > 0) f.Band = port->Band;
    else DBGPRINT(DBG_MLME, DBG_LVL_WARN, "failed BSS recorded without a band");
    f.Channel = port->Channel;
    f.LastFailTime = now;
}

}  // namespace

// Finds or makes the record for the port's current BSS and hands it back for the caller to count
// into. It prefers the existing record, then a free slot, then one that belongs to another SSID.
// The pointer leads into the table and is good only until the next ageing, which may move records.
FailBssEntry* SetFailBssInfo(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return nullptr;
    // Ageing comes first: run after the lookup it could move or drop the
    // record handed back, and the caller would count into another BSS.
    RemoveAgeOutFailBssTab(adapter);
    FailBssTable& t = adapter->FailBssTab;
    const uint64_t now = Now();
    if (FailBssEntry* f = GetCurrentFailBss(port, &t)) {
        f->LastFailTime = now;
        return f;
    }
    if (t.Count < FAIL_BSS_TABLE_SIZE) {
        FailBssEntry& f = t.Entries[t.Count++];
        FillFailRecord(f, port, now);
        return &f;
    }
    // With a full table, a record of a different SSID goes first, because those of the SSID now
    // being joined still matter for choosing among its access points.
    if (FailBssEntry* f = GetIrrelevantBssFromFailBssTab(port, &t)) {
        FillFailRecord(*f, port, now);
        return f;
    }
    FailBssEntry& last = t.Entries[FAIL_BSS_TABLE_SIZE - 1];
    last.LastFailTime = now;
    return &last;
}

// Uses the same SsidUpTime limit, in seconds, as the preferred SSIDs. The last record moves into
// each gap, so pointers obtained from SetFailBssInfo must not be used across this call.
void RemoveAgeOutFailBssTab(AdapterContext* adapter) {
    FailBssTable& t = adapter->FailBssTab;
    const uint64_t now = Now();
    for (int i = static_cast<int>(std::min<uint32_t>(t.Count, FAIL_BSS_TABLE_SIZE)) - 1; i >= 0;
         --i) {
        if (!Aged(now, t.Entries[i].LastFailTime, adapter->Registry.SsidUpTime)) continue;
        const uint32_t last = t.Count - 1u;
        if (static_cast<uint32_t>(i) != last) t.Entries[i] = t.Entries[last];
        t.Entries[last] = FailBssEntry{};
        --t.Count;
    }
    for (uint32_t i = 0; i < t.Count; ++i) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "failed BSS %u: assoc %u auth %u", i,
                 t.Entries[i].AssocFailCount, t.Entries[i].AuthFailCount);
    }
}

// Returns the first record whose SSID differs from the port's, or null when all records share it.
FailBssEntry* GetIrrelevantBssFromFailBssTab(const PortContext* port, FailBssTable* table) {
    if (port == nullptr || table == nullptr) return nullptr;
    for (uint32_t i = 0; i < std::min<uint32_t>(table->Count, FAIL_BSS_TABLE_SIZE); ++i) {
        if (!SameSsidAsPort(table->Entries[i], port)) return &table->Entries[i];
    }
    return nullptr;
}

FailBssEntry* GetCurrentFailBss(PortContext* port, FailBssTable* table) {
    if (port == nullptr || table == nullptr) return nullptr;
    FailBssEntry* found = nullptr;
    for (uint32_t i = 0; i < std::min<uint32_t>(table->Count, FAIL_BSS_TABLE_SIZE); ++i) {
        // The loop goes on after a hit, so the last match wins if there are several.
        if (FailMatches(table->Entries[i], port)) found = &table->Entries[i];
    }
    return found;
}

// Mode 1 prints the scan table, 2 the repository and 4 both. It takes no lock, and the callers in
// this file run it after releasing the word, so the slow printing does not hold up others.
void MlmeDumpScanTab(AdapterContext* adapter, uint32_t mode) {
    auto dump = [](const char* name, const BssEntry* entries, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const BssEntry& e = entries[i];
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE,
                     "%s %u: ch %u ssid %.*s bssid %02x:%02x:%02x:%02x:%02x:%02x auth %u cipher %u rssi %d",
                     name, i, e.Channel, static_cast<int>(std::min<uint8_t>(e.SsidLen, 32)),
                     reinterpret_cast<const char*>(e.Ssid), e.Bssid[0], e.Bssid[1], e.Bssid[2],
                     e.Bssid[3], e.Bssid[4], e.Bssid[5], e.AuthAlgorithm, e.UnicastCipher, e.Rssi);
        }
    };
    // Leaves before the tables are walked when the trace level is off, as a dump can run to two
    // full tables.
    if (!os::TraceEnabled(DBG_MLME, DBG_LVL_TRACE)) return;
    if (mode == 1 || mode == 4) {
        dump("scan", adapter->ScanTab.Entries, std::min<uint32_t>(adapter->ScanTab.Count, BSS_TABLE_SIZE));
    }
    if ((mode == 2 || mode == 4) && adapter->BssRepositTab.Entries != nullptr) {
        dump("repository", adapter->BssRepositTab.Entries,
             std::min<uint32_t>(adapter->BssRepositTab.Count, BSS_TABLE_SIZE));
    }
}
