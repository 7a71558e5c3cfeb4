/*
 * Turns what a scan recorded about each access point into a number and orders tables by it. The
 * ScoreboardAlg registry value picks between two formulas: a sum of points for band, PHY, signal,
 * width, clients and channel crowding, less points for failed attempts, or an estimated data rate
 * scaled down by load, crowding and band. Both read the per-channel AP counts kept in the adapter,
 * so the channel records are set up first, then filled from the scan table, and scoring comes
 * after. The report order stands apart: it goes by RSSI and the wanted SSID and writes indexes,
 * leaving the entries in place.
 */
#include "driver/Common/mlme/mlme_score.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <span>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"

namespace {

// One step of a rate table. Rows run by rising threshold and the first one above the loss wins, so
// a new row must keep that order or it hides the rows after it.
struct RateRow {
    uint8_t Streams;
    uint8_t Code;
    uint8_t Threshold;  // applies while -RSSI is below it
};

constexpr RateRow kLegacy[] = {{1, 7, 79}, {1, 5, 81}, {1, 4, 86}, {1, 3, 89},
                               {1, 2, 92}, {1, 1, 95}, {1, 0, 127}};
constexpr RateRow kHt1[] = {{1, 7, 77}, {1, 6, 79}, {1, 5, 80}, {1, 4, 85}, {1, 3, 88},
                            {1, 2, 91}, {1, 1, 93}, {1, 0, 96}, {1, 0, 127}};
// The two-stream tables end in one-stream rows: a weak signal gives up the second stream before
// the table runs out.
constexpr RateRow kHt2[] = {{2, 7, 74}, {2, 6, 76}, {2, 5, 77}, {2, 4, 81}, {2, 3, 85},
                            {2, 2, 87}, {2, 1, 90}, {2, 0, 93}, {1, 0, 96}, {1, 0, 127}};
constexpr RateRow kVht1[] = {{1, 9, 68}, {1, 8, 70}, {1, 7, 74}, {1, 6, 76},
                             {1, 5, 77}, {1, 4, 81}, {1, 3, 85}, {1, 2, 87},
                             {1, 1, 90}, {1, 0, 93}, {1, 0, 127}};
constexpr RateRow kVht2[] = {{2, 9, 65}, {2, 8, 67}, {2, 7, 71}, {2, 6, 73},
                             {2, 5, 74}, {2, 4, 78}, {2, 3, 81}, {2, 2, 84},
                             {2, 1, 87}, {2, 0, 90}, {1, 0, 93}, {1, 0, 127}};
constexpr RateRow kHe1[] = {{1, 11, 63}, {1, 10, 65}, {1, 9, 68}, {1, 8, 70}, {1, 7, 74},
                            {1, 6, 76},  {1, 5, 77},  {1, 4, 81}, {1, 3, 85}, {1, 2, 87},
                            {1, 1, 90},  {1, 0, 93},  {1, 0, 127}};
constexpr RateRow kHe2[] = {{2, 11, 60}, {2, 10, 62}, {2, 9, 65}, {2, 8, 67}, {2, 7, 71},
                            {2, 6, 73},  {2, 5, 74},  {2, 4, 78}, {2, 3, 81}, {2, 2, 84},
                            {2, 1, 87},  {2, 0, 90},  {1, 0, 93}, {1, 0, 127}};


// Penalty points for n failures: 30 each up to 8 (240), then a flat 300 from the ninth on.
uint32_t FailPart(uint32_t n) { return n <= 8 ? 30 * n : 300; }

// The AP count of the channel's first record; false without a record.
bool ChannelApCount(AdapterContext* adapter, uint8_t channel, uint32_t* n) {
    const ScanChannelApCount& c = adapter->ScanChannelApCount;
    for (uint32_t i = 0; i < std::min<uint32_t>(c.Count, CHANNEL_LIST_MAX); ++i) {
        if (c.Records[i].Channel == channel) {
            *n = c.Records[i].ApCount;
            return true;
        }
    }
    return false;
}

// The capability bytes are joined low byte first, the order they have in the element, whatever the
// alignment of the array.
uint16_t HtCapInfo(const BssEntry* e) {
    return static_cast<uint16_t>(e->HtCapabilities[0] | (e->HtCapabilities[1] << 8));
}
uint32_t VhtCapInfo(const BssEntry* e) {
    return static_cast<uint32_t>(e->VhtCapabilities[0]) | (e->VhtCapabilities[1] << 8) |
           (e->VhtCapabilities[2] << 16) | (static_cast<uint32_t>(e->VhtCapabilities[3]) << 24);
}

}  // namespace

uint16_t SignalTerm(int8_t r) {
    // Both ends are cut off before the multiplication, so the result stays within 0..200; -70 dBm
    // gives 28 * 4 = 112.
    if (r <= -98) return 0;
    if (r >= -48) return 200;
    return static_cast<uint16_t>((r + 98) * 4);
}

// Later tests override earlier ones: an HT entry with the 40 MHz bit starts at 60, and a VHT
// operation width of 1 then lifts it to 80. An unknown VHT width keeps the HT value, and HE on 6
// GHz ends at 80 whatever came before.
uint16_t scanCalculateScoreByBandwidth(const BssEntry* e) {
    uint16_t s = 20;
    if (e->HtCapLen != 0) s = (HtCapInfo(e) & 0x02) ? 60 : 40;
    if (e->VhtPresent) {
        switch (e->VhtOperation[0]) {
            case 0: s = 60; break;
            case 1: s = 80; break;
            case 2:
            case 3: s = 100; break;
            default: break;
        }
    }
    if (e->HePresent && e->Band == BAND_6G) s = 80;
    return s;
}

uint16_t scanCalculateScoreByClientCnt(const BssEntry* e) {
    // An access point that does not announce its load counts as empty and gets full points.
    if (!e->BssLoad.Present) return 100;
    const uint16_t n = e->BssLoad.StationCount;
    // The steps are uneven: 10 stations give 90, 11 to 29 give 50, and 30 or more give 0.
    if (n <= 10) return static_cast<uint16_t>(100 - n);
    if (n >= 30) return 0;
    return 50;
}

uint16_t scanCalculateScoreByChnlInfo(AdapterContext* adapter, uint8_t channel) {
    uint32_t n = 0;
    // A channel without a record scores 0, the same as one with 100 or more access points.
    if (!ChannelApCount(adapter, channel, &n)) return 0;
    return n < 100 ? static_cast<uint16_t>(100 - n) : 0;
}

uint16_t scanCalculateTotalScore(AdapterContext* adapter, const BssEntry* e, int8_t rssi) {
    if (adapter->GoPrefer5G && e->Band == BAND_6G) return 0;
    // The band bonus tests the entry's own RSSI, while the signal term uses the rssi argument; the
    // two can differ when a caller passes its own value.
    const uint16_t band = ((e->Band == BAND_5G || e->Band == BAND_6G) && e->Rssi >= -69) ? 200 : 0;
    const uint16_t phy = e->HePresent ? 100 : e->VhtPresent ? 80 : 20;
    // The sum cannot exceed 800, so the cast loses nothing. A 5 GHz VHT entry of width 1 at -60
    // dBm, with 5 stations and 10 access points on its channel, gets 200 + 80 + 152 + 80 + 95 + 90
    // = 697.
    return static_cast<uint16_t>(band + phy + SignalTerm(rssi) + scanCalculateScoreByBandwidth(e) +
                                 scanCalculateScoreByClientCnt(e) +
                                 scanCalculateScoreByChnlInfo(adapter, e->Channel));
}

// Picks the table by PHY and stream count, finds the row for the signal, and asks the rate helpers
// for the speed of that row's code and streams. For HE with two streams, -72 dBm stops at
// threshold 73 (code 6, two streams), and -91 dBm at 93 (code 0, one stream).
uint32_t scanCalculateDatarateByRssi(AdapterContext* adapter, const BssEntry* e, int8_t rssi) {
    enum class Phy { Legacy, Ht, Vht, He } phy = Phy::Legacy;
    std::span<const RateRow> table = kLegacy;
    const uint8_t streams = e->StreamCount;
    // Any other stream count has no table of its own and is rated as legacy, even for an HE or VHT
    // entry.
    if (streams == 1 || streams == 2) {
        const bool two = streams == 2;
        if (e->HePresent) {
            phy = Phy::He;
            table = two ? std::span<const RateRow>(kHe2) : std::span<const RateRow>(kHe1);
        } else if (e->VhtPresent) {
            phy = Phy::Vht;
            table = two ? std::span<const RateRow>(kVht2) : std::span<const RateRow>(kVht1);
        } else if (e->HtCapLen != 0) {
            phy = Phy::Ht;
            table = two ? std::span<const RateRow>(kHt2) : std::span<const RateRow>(kHt1);
        }
    }
    const uint8_t loss = static_cast<uint8_t>(-static_cast<int>(rssi));
    // These values stand when no row matches, which happens from a loss of 127 up: the lowest code
    // with the entry's own stream count.
    uint8_t code = 0, ss = streams;
    for (const RateRow& row : table) {
        if (loss < row.Threshold) {
            code = row.Code;
            ss = row.Streams;
            break;
        }
    }
    const uint8_t bw = e->BandwidthCode;
    const uint16_t ht = HtCapInfo(e);
    const uint32_t vht = VhtCapInfo(e);
    // The short guard interval counts only when the capability bit belongs to the width in use:
    // 0x20 for 20 MHz and 0x40 for 40 MHz in HT, the same bits for 80 and 160 MHz in VHT.
    const uint32_t htSgi = ((ht & 0x20) && bw == 0) || ((ht & 0x40) && bw == 1) ? 1 : 0;
    const uint32_t vhtSgi = ((vht & 0x20) && bw == 2) || ((vht & 0x40) && bw == 3) ? 1 : 0;
    switch (phy) {
        case Phy::He: return MlmeInfoGetHeRate(adapter, code, bw, ss, 0);
        case Phy::Vht:
            if (e->Band == BAND_24G) return MlmeInfoGetHtRate(adapter, code + (ss == 2 ? 8 : 0), bw, 0);
            return MlmeInfoGetVhtRate(adapter, code, bw, ss, vhtSgi);
        // HT folds the stream count into its index: code 7 on two streams becomes 15.
        case Phy::Ht: return MlmeInfoGetHtRate(adapter, code + (ss == 2 ? 8 : 0), bw, htSgi);
        case Phy::Legacy:
        default:
            // The legacy table's codes 0..7 name the OFDM rates from 6 to
            // 54 Mbit/s; they are turned into the OFDM code of the same rate.
            return MlmeInfoGetLegacyOfdmRate(adapter, code);
    }
}

// Scales the estimated rate step by step in integers, each division rounding down. A rate of 4333
// with 12 stations, 20 access points and 5 GHz goes to 3683, 3167 and then 2850. A missing load
// element or channel record skips its step, and 6 GHz keeps the full value.
uint32_t scanCalculateTotalScoreV2(AdapterContext* adapter, const BssEntry* e, int8_t rssi) {
    uint64_t d = scanCalculateDatarateByRssi(adapter, e, rssi);
    if (e->BssLoad.Present) {
        const uint16_t n = e->BssLoad.StationCount;
        if (n >= 30) d = d * 7 / 10;
        else if (n > 10) d = d * 85 / 100;
    }
    uint32_t n = 0;
    if (ChannelApCount(adapter, e->Channel, &n)) {
        // The factor falls to 307/1000 at 99 access points and stays at 3/10 from 100 on; the
        // switch also keeps the unsigned 1000 - 7 * n from wrapping.
        d = n < 100 ? (1000 - 7 * n) * d / 1000 : d * 3 / 10;
    }
    if (e->Band == BAND_5G) d = d * 9 / 10;
    else if (e->Band == BAND_24G) d = d * 6 / 10;
    return static_cast<uint32_t>(d);
}

uint32_t BssEntAddRssiWeight(AdapterContext* adapter, const BssEntry* e, int8_t rssi) {
    if (adapter == nullptr || e == nullptr) return 0;
    if (rssi == 0) rssi = e->Rssi;
    const uint32_t alg = adapter->Registry.ScoreboardAlg;
    if (alg == 1) return scanCalculateTotalScoreV2(adapter, e, rssi);
    if (alg != 0) return 0;
    const uint32_t s = scanCalculateTotalScore(adapter, e, rssi);
    uint32_t p = 0;
    if (const FailBssEntry* f = GetCurrentFailBss(adapter->Ports[0], &adapter->FailBssTab)) {
        p = FailPart(f->AssocFailCount) + FailPart(f->AuthFailCount);
    }
    // Floors the result at 0, since the unsigned subtraction would otherwise wrap to a huge score:
    // 8 association and 9 authentication failures cost 240 + 300 = 540, which wipes out a score of
    // 400.
    return p < s ? s - p : 0;
}

// Rebuilds the records from the channel list with all counts at 0. It has to run before
// ScanTblApNumOfCh, which fills existing records and adds none.
void ScanTblApNumInit(AdapterContext* adapter) {
    ScanChannelApCount& c = adapter->ScanChannelApCount;
    c = ScanChannelApCount{};
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    const uint32_t n = std::min<uint32_t>(adapter->ChannelListNum, CHANNEL_LIST_MAX);
    for (uint32_t i = 0; i < n; ++i) c.Records[i].Channel = adapter->ChannelList[i].ChannelNum;
    c.Count = static_cast<uint16_t>(n);
    NdisReleaseSpinLock(&adapter->ChannelListLock);
}

void ScanTblApNumOfCh(AdapterContext* adapter) {
    // Channel numbers only: the bands are not told apart.
    uint16_t perChannel[256] = {};
    const BssTable& t = adapter->ScanTab;
    // The table changes under the repository lock (a private scan query
    // clears it): counts that cannot take it keep their last values.
    if (!MlmeRepositLock(adapter)) return;
    for (uint32_t i = 0; i < std::min<uint32_t>(t.Count, BSS_TABLE_SIZE); ++i)
        ++perChannel[t.Entries[i].Channel];
    MlmeRepositUnlock(adapter);
    ScanChannelApCount& c = adapter->ScanChannelApCount;
    // Every record is rewritten, so a channel that lost its last access point drops to 0 instead
    // of keeping an old count.
    for (uint32_t i = 0; i < std::min<uint32_t>(c.Count, CHANNEL_LIST_MAX); ++i)
        c.Records[i].ApCount = perChannel[c.Records[i].Channel];
}

void BssTableSortByRssi(AdapterContext* adapter, BssTable* table) {
    if (adapter == nullptr || table == nullptr) return;
    BssEntry* spare = nullptr;
    // Without the spare the function leaves early: the order stays as it was and the scores are
    // not refreshed either.
    if (ALLOC_MEM(adapter, &spare, sizeof(BssEntry), os::PoolTag("05ZQ")) != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "BssTableSortByRssi: no spare entry, table unsorted");
        return;
    }
    const uint32_t count = std::min<uint32_t>(table->Count, BSS_TABLE_SIZE);
    uint16_t order[BSS_TABLE_SIZE];
    for (uint32_t i = 0; i < count; ++i) {
        // Scores are stored before sorting, so the comparison works on fixed values and stays
        // consistent throughout the sort.
        table->Entries[i].Score = BssEntAddRssiWeight(adapter, &table->Entries[i], 0);
        order[i] = static_cast<uint16_t>(i);
    }
    std::stable_sort(order, order + count, [table](uint16_t a, uint16_t b) {
        const BssEntry& x = table->Entries[a];
        const BssEntry& y = table->Entries[b];
        if (x.Score != y.Score) return x.Score > y.Score;
        return x.Rssi > y.Rssi;
    });
    // Position i takes entry order[i]: each cycle of the permutation is
    // walked once with the spare holding its first entry.
    bool placed[BSS_TABLE_SIZE] = {};
    // With order {2, 0, 1}, entry 0 goes to the spare, place 0 takes entry 2, place 2 takes entry
    // 1, and place 1 takes the spare.
    for (uint32_t start = 0; start < count; ++start) {
        if (placed[start] || order[start] == start) continue;
        *spare = table->Entries[start];
        uint32_t j = start;
        for (;;) {
            placed[j] = true;
            const uint32_t from = order[j];
            if (from == start) {
                table->Entries[j] = *spare;
                break;
            }
            table->Entries[j] = table->Entries[from];
            j = from;
        }
    }
    // Runs once all entries are in their final places; reindexing earlier would see a half-moved
    // table.
    BssTableReindex(table);
    FreeMemoryWithMetaData(spare, sizeof(BssEntry));
}

uint32_t BssListSortEntriesForReport(AdapterContext* adapter, const BssEntry* entries,
                                     uint32_t count, uint32_t order[BSS_TABLE_SIZE]) {
    if (adapter == nullptr || entries == nullptr || order == nullptr) return 0;
    // A return of 0 here leaves order unwritten, so the caller must not read it.
    if (!adapter->Registry.ScanListByRssi) return 0;
    count = std::min<uint32_t>(count, BSS_TABLE_SIZE);
    int key[BSS_TABLE_SIZE];
    const ConnectAttempt& c = adapter->ConnectAttempt;
    int wanted = -1;
    for (uint32_t i = 0; i < count; ++i) {
        order[i] = i;
        key[i] = entries[i].Rssi;
        // With no connect attempt there is no SSID to put first: an empty one
        // would pick a hidden network.
        if (c.DesiredSsidLen != 0 && c.DesiredSsidLen <= MAX_LEN_OF_SSID &&
            entries[i].SsidLen == c.DesiredSsidLen &&
            std::memcmp(entries[i].Ssid, c.DesiredSsid, c.DesiredSsidLen) == 0)
            wanted = static_cast<int>(i);
    }
    // 99 lies above any real signal level, which puts this entry first however weak it is.
    if (wanted >= 0) key[wanted] = 99;
    // Entries at -99 dBm or below stay behind, in their order.
    std::stable_sort(order, order + count, [&key](uint32_t a, uint32_t b) {
        // Raising lower keys to -99 makes them tie, and the stable sort keeps ties in place. RSSIs
        // -80 (wanted), -105, -100 and -60 give the order 0, 3, 1, 2.
        return std::max(key[a], -99) > std::max(key[b], -99);
    });
    return count;
}

uint32_t BssListSortForReport(AdapterContext* adapter, uint32_t order[BSS_TABLE_SIZE]) {
    if (adapter == nullptr) return 0;
    const BssRepositTable& r = adapter->BssRepositTab;
    // The pointer decides, not the count: a repository that exists but is empty gives 0 and does
    // not fall back to the scan table.
    if (r.Entries != nullptr) return BssListSortEntriesForReport(adapter, r.Entries, r.Count, order);
    return BssListSortEntriesForReport(adapter, adapter->ScanTab.Entries, adapter->ScanTab.Count,
                                       order);
}
