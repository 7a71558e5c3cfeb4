// Scan channel lists and split scans, the 20/40 MHz marks of the channel
// list, and the MLME's derived channel tables (all-channel table, 5 GHz
// clean-channel list, group-owner preferred channel, SSID-directed lists).
#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_candidate.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"

namespace {

// Fills the scan request with channels, hands it out in windows of three, and picks quiet channels
// from tables derived from the adapter's channel list. The request in adapter->ScanReq is the
// shared state: a build routine fills Channels and ChannelCount, then the split routines move
// SplitStart and SplitCount across them. The channel choices need their tables filled first, since
// an update recounts scan-table entries only for rows already there. The SSID-directed list clears
// the marks in the all-channel table, lets two sources set them again and writes out the marked
// rows.
constexpr uint8_t kSkipList[10] = {165, 169, 173, 177, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kSplitStep = 3;
constexpr uint32_t kNoCount = 100;

// Judges by the number alone: 48 and 149 fall outside, 52 and 100 inside. The walks over the
// channel list test the band as well, because other bands reuse these numbers.
bool IsDfsChannel(uint8_t channel) {
    return (channel >= 50 && channel <= 64) || (channel >= 100 && channel <= 144);
}

// The scan table's entries per channel number, counted in one walk for
// all the rows of a list.
struct ChannelCounts {
    // The counters are zeroed by their member initializer before this body runs. The walk stops at
    // BSS_TABLE_SIZE even if Count is larger.
    explicit ChannelCounts(const AdapterContext* adapter) {
        const BssTable& t = adapter->ScanTab;
        for (uint32_t i = 0; i < t.Count && i < BSS_TABLE_SIZE; ++i) ++n[t.Entries[i].Channel];
    }
    // A uint8_t index cannot pass the 256 counters, so no range check is needed; a channel without
    // entries gives 0.
    uint32_t On(uint8_t channel) const { return n[channel]; }
    uint32_t n[256] = {};
};

// The first entry with the smallest count below 100 among those the filter
// takes; -1 for none.
template <typename Rows, typename Filter>
int FirstSmallest(const Rows& rows, uint32_t count, Filter take) {
    int best = -1;
    uint32_t bestCount = kNoCount;
    for (uint32_t i = 0; i < count; ++i) {
        if (!take(rows[i])) continue;
        // The strict comparison keeps the earlier row on a tie: counts 3, 1, 1 give index 1. A row
        // with 100 or more entries never beats the starting value, so a list of such rows gives
        // -1.
        if (rows[i].ApCount < bestCount) {
            bestCount = rows[i].ApCount;
            best = static_cast<int>(i);
        }
    }
    return best;
}

void AppendChannel(ScanReqParams& req, uint32_t band, uint8_t channel) {
    // ChannelCount is both the write position and the bound. Channels past the limit are dropped
    // without an error, so whatever is appended first has priority.
    if (req.ChannelCount >= SCAN_CHANNEL_MAX) return;
    req.Channels[req.ChannelCount++] = ScanChannel{band, channel};
}

}  // namespace

// ---------------------------------------------------------------- scan channel lists

uint8_t MlmeSyncBuildChannelListForScan(AdapterContext* adapter) {
    ScanReqParams& req = adapter->ScanReq;
    // A non-zero count means a list is already prepared. It is returned untouched, and so are its
    // kind and split position.
    if (req.ChannelCount != 0) return req.ChannelCount;
    // With the setting at 0 the driver copies its own list, every band included. Otherwise only
    // the kind is set, the count stays 0, and the caller gets 0 back although a scan is described.
    if (adapter->Registry.FWBuildScnChList == 0) {
        NdisAcquireSpinLock(&adapter->ChannelListLock);
        // The smaller of the two sizes keeps the copy inside the request's array.
        const uint32_t n = std::min<uint32_t>(adapter->ChannelListNum, SCAN_CHANNEL_MAX);
        for (uint32_t i = 0; i < n; ++i) {
            req.Channels[i] = ScanChannel{adapter->ChannelList[i].Band,
                                          adapter->ChannelList[i].ChannelNum};
        }
        NdisReleaseSpinLock(&adapter->ChannelListLock);
        req.ChannelCount = static_cast<uint8_t>(n);
        req.ChannelKind = SCAN_CHANNEL_LISTED;
    } else if (adapter->SingleBand != 0) {
        req.ChannelKind = SCAN_CHANNEL_2G4;
    } else {
        switch (adapter->Registry.BandSelection) {
            case 1: req.ChannelKind = SCAN_CHANNEL_2G4; break;
            case 2: req.ChannelKind = SCAN_CHANNEL_5G; break;
            default: req.ChannelKind = SCAN_CHANNEL_ALL; break;
        }
    }
    req.SplitStart = 0;
    return req.ChannelCount;
}

// Appends to whatever the request already holds and does not reset ChannelCount, so a caller
// wanting a fresh list must clear it first. For a channel list of 1, 6, 36, 52 and a port
// connected on 52, the result is 1, 6, 36, 52; with a group on 36 it is 36, 52, 1, 6.
NTSTATUS MlmeSyncScanBuildChannelList(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    ScanReqParams& req = adapter->ScanReq;
    PortContext* group = adapter->Ports[2];
    // A group channel above 14 puts the 5 GHz channels first, so they are also the ones kept if
    // the request fills up.
    const bool group5g = group != nullptr && group->GroupOperatingChannel > 14;
    const bool connectedOnDfs = (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0 &&
                                IsDfsChannel(port->Channel);
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    const uint32_t n = std::min<uint32_t>(adapter->ChannelListNum, CHANNEL_LIST_MAX);
    auto appendBand = [&](uint32_t band) {
        for (uint32_t i = 0; i < n; ++i) {
            const ChannelListEntry& e = adapter->ChannelList[i];
            if (e.Band != band) continue;
            // DFS channels are left out here; the one the port is connected on is added back after
            // the 5 GHz pass.
            if (band == RLM_BAND_5G && IsDfsChannel(e.ChannelNum)) continue;
            AppendChannel(req, band, e.ChannelNum);
        }
    };
    if (group5g) {
        appendBand(RLM_BAND_5G);
        if (connectedOnDfs) AppendChannel(req, RLM_BAND_5G, port->Channel);
        appendBand(RLM_BAND_2G4);
    } else {
        appendBand(RLM_BAND_2G4);
        appendBand(RLM_BAND_5G);
        if (connectedOnDfs) AppendChannel(req, RLM_BAND_5G, port->Channel);
    }
    NdisReleaseSpinLock(&adapter->ChannelListLock);
    return STATUS_SUCCESS;
}

void MlmeSyncDecideSplitScanChList(AdapterContext* adapter, PortContext* port) {
    ScanReqParams& req = adapter->ScanReq;
    if (port->CntlMachine.CurrState != CntlStateWaitOidSplitScan) {
        // Outside the split-scan state the whole list goes out as one window.
        req.SplitCount = req.ChannelCount;
        req.SplitStart = 0;
        return;
    }
    if (req.ChannelCount == 0) {
        req.SplitStart = 0;
        req.SplitCount = 0;
        return;
    }
    // While a client or group-owner port is connecting, the device port's scan is held: the return
    // leaves start and count as they were, so no window is skipped.
    if (port->PortType == PORT_TYPE_P2P_DEVICE) {
        for (PortContext* other : adapter->Ports) {
            if (other == nullptr || other->ConnectionState != 2) continue;
            if (other->PortType == PORT_TYPE_P2P_CLIENT || other->PortType == PORT_TYPE_P2P_GO) {
                DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "split scan held: a group is connecting");
                return;
            }
        }
    }
    const bool discovery = port->P2pDiscoveryState == 4;
    const bool phaseOneOrThree = port->SplitScanPhase == 1 || port->SplitScanPhase == 3;
    // The window advances while the sync machine is busy, or while discovery is in a phase other
    // than 1 or 3. In the remaining cases the else branch sets an empty window.
    if (port->SyncMachine.CurrState != SyncStateIdle || (discovery && !phaseOneOrThree)) {
        req.SplitStart = static_cast<uint8_t>(req.SplitStart + kSplitStep);
        req.SplitStep = kSplitStep;
        // A start past the list sends nothing more rather than a wrapped count.
        const int remaining = static_cast<int>(req.ChannelCount) - req.SplitStart;
        // With 8 channels, start 3 leaves 5 and sends 3, start 6 leaves 2 and sends 2, and start 9
        // gives -1, which the clamp turns into 0.
        req.SplitCount = static_cast<uint8_t>(std::clamp(remaining, 0, int{kSplitStep}));
    } else {
        // Discovery in phase 1 or 3 moves on to phase 2. As this branch handles only 1 and 3, the
        // next call in discovery advances the window.
        if (discovery && phaseOneOrThree) port->SplitScanPhase = 2;
        req.SplitCount = 0;
    }
}

// Says whether another window may follow, from the channels left and the time left. Wi-Fi Direct
// ports are measured against their discovery time, other ports against the request's
// ChannelDwellTime.
bool MlmeSyncIsSplitScanAllowed(AdapterContext* adapter, PortContext* port) {
    const ScanReqParams& req = adapter->ScanReq;
    const uint32_t elapsed = GetTimeElapsedInMsec(adapter, adapter->OsScanRequestTime);
    const bool p2p = port->PortType >= PORT_TYPE_P2P_DEVICE && port->PortType <= PORT_TYPE_P2P_CLIENT;
    const uint32_t budget = p2p ? port->P2pDiscoveryTimeMs : req.ChannelDwellTime;
    // Stops once the current window reaches the end of the list: with 8 channels and step 3, start
    // 3 ends at 6 and goes on, start 6 ends at 9 and stops. Start 0 is exempt from this test.
    if (req.SplitStart != 0 && req.SplitStart + req.SplitStep >= req.ChannelCount) return false;
    // The first test keeps the unsigned subtraction from wrapping. At least 100 ms must remain: a
    // budget of 500 passes at 400 elapsed and fails at 401.
    return elapsed < budget && budget - elapsed > 99;
}

void MlmeSyncChListMarkObssChannels(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        ChannelListEntry& e = adapter->ChannelList[i];
        // The band is tested too, since a low channel number alone does not identify 2.4 GHz.
        if (e.Band == RLM_BAND_2G4 && e.ChannelNum <= 14) e.Coexistence2040 = 1;
    }
    NdisReleaseSpinLock(&adapter->ChannelListLock);
}

void MlmeSyncChListClearObssMark(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    // Clears the whole array rather than the first ChannelListNum rows, so no mark survives in a
    // row beyond the current count.
    for (ChannelListEntry& e : adapter->ChannelList) e.Coexistence2040 = 0;
    NdisReleaseSpinLock(&adapter->ChannelListLock);
}

// ---------------------------------------------------------------- MLME channel tables

void MlmeCreateAllChannelList(AdapterContext* adapter) {
    const uint32_t n = std::min<uint32_t>(adapter->ChannelListNum, ALL_CHANNEL_TABLE_SIZE);
    // An empty channel list keeps the previous table instead of clearing it.
    if (n == 0) return;
    for (uint32_t i = 0; i < n; ++i) {
        adapter->AllChannels[i] = AllChannelRow{adapter->ChannelList[i].ChannelNum,
                                                static_cast<uint8_t>(adapter->ChannelList[i].Band),
                                                0, 0};
    }
    adapter->AllChannelCount = n;
}

void MlmeCreateABChannelList(AdapterContext* adapter) {
    // Built on the stack first, so the stored list survives when no channel qualifies.
    AbCleanRow rows[AB_CLEAN_LIST_SIZE] = {};
    uint32_t kept = 0;
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        if (e.Band != RLM_BAND_5G || IsDfsChannel(e.ChannelNum)) continue;
        if (e.ChannelNum >= 166) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "clean list: channel %u left out", e.ChannelNum);
            continue;
        }
        // The DFS and 166 tests above have already removed the skip list's higher channels, so in
        // this walk the call takes out 165 alone.
        if (adapter->Defaults.P2P_GO_Band == 2 && MlmeCheckABSkipChannel(e.ChannelNum)) continue;
        if (kept < AB_CLEAN_LIST_SIZE) rows[kept++] = AbCleanRow{e.ChannelNum, 0};
    }
    if (kept == 0) return;
    // Copies the full array, so rows past the new count become zero and nothing of a longer
    // earlier list remains.
    std::copy(std::begin(rows), std::end(rows), adapter->AbClean);
    adapter->AbCleanCount = kept;
}

bool MlmeCheckABSkipChannel(uint8_t channel) {
    // The skip list is padded with zeros, so without this test channel 0 would be found in it.
    if (channel == 0) return false;
    return std::find(std::begin(kSkipList), std::end(kSkipList), channel) != std::end(kSkipList);
}

// Recounts the entries per row, finds the quietest channel from 100 up and the quietest below 100,
// and stores the better of the two in AbCleanChannel.
void MlmeUpdateABCleanChannelList(AdapterContext* adapter) {
    const uint32_t n = std::min<uint32_t>(adapter->AbCleanCount, AB_CLEAN_LIST_SIZE);
    const ChannelCounts aps(adapter);
    for (uint32_t i = 0; i < n; ++i) {
        AbCleanRow& row = adapter->AbClean[i];
        if (row.Channel != 0) {
            // Limits the count before narrowing: 300 entries are stored as 255, whereas a bare
            // cast would make them 44 and the channel would look quiet.
            row.ApCount = static_cast<uint8_t>(std::min<uint32_t>(aps.On(row.Channel), 255));
        }
    }
    const int high = FirstSmallest(adapter->AbClean, n,
                                   [](const AbCleanRow& r) { return r.Channel >= 100; });
    const int low = FirstSmallest(adapter->AbClean, n, [](const AbCleanRow& r) {
        return r.Channel != 0 && r.Channel < 100;
    });
    int pick = -1;
    if (high >= 0 && low >= 0) {
        // The low channel must be strictly quieter. With two entries each on 36 and 149, the
        // choice is 149.
        pick = adapter->AbClean[low].ApCount < adapter->AbClean[high].ApCount ? low : high;
    } else {
        pick = high >= 0 ? high : low;
    }
    // No pick means that no row with a channel had fewer than 100 entries; the first row then
    // serves as the default.
    adapter->AbCleanChannel = pick >= 0 ? adapter->AbClean[pick].Channel : adapter->AbClean[0].Channel;
}

void MlmeUpdateGoPreferredCleanChannelList(AdapterContext* adapter) {
    // When disabled, the channel and companion chosen earlier stay in place.
    if (adapter->GoPreferredEnable == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "group-owner preferred channels off");
        return;
    }
    GoPreferredList& l5 = adapter->GoPreferred5g;
    const uint32_t n5 = std::min<uint32_t>(l5.Count, GO_PREFERRED_LIST_SIZE);
    const ChannelCounts aps(adapter);
    for (uint32_t i = 0; i < n5; ++i) l5.Rows[i].ApCount = aps.On(l5.Rows[i].Channel);
    // Channel 165 is passed over as soon as the list has a second row. It can still come out
    // through the row 0 default below.
    const bool skip165 = n5 > 1;
    auto take = [&](bool high) {
        // The inner lambda copies what it uses because it outlives the call that made it; a
        // reference to the parameter high would dangle.
        return [=](const GoPreferredRow& r) {
            if (skip165 && r.Channel == 165) return false;
            return high ? r.Channel >= 100 : (r.Channel != 0 && r.Channel < 100);
        };
    };
    const int high = FirstSmallest(l5.Rows, n5, take(true));
    const int low = FirstSmallest(l5.Rows, n5, take(false));
    uint8_t channel = 0;
    uint8_t companion = 0;
    int pick = -1;
    if (high >= 0 && low >= 0) {
        pick = l5.Rows[low].ApCount < l5.Rows[high].ApCount ? low : high;
    } else {
        pick = high >= 0 ? high : low;
    }
    // If the filters took nothing, the first 5 GHz row is used anyway, so a filled 5 GHz list
    // normally keeps the 2.4 GHz list out of play.
    if (pick < 0 && n5 > 0) pick = 0;
    if (pick >= 0) {
        channel = l5.Rows[pick].Channel;
        companion = l5.Rows[pick].Companion;
    }
    // The 2.4 GHz list is consulted only when the 5 GHz list gave no channel, either because it is
    // empty or because the row used holds 0.
    if (channel == 0) {
        GoPreferredList& l2 = adapter->GoPreferred2g;
        const uint32_t n2 = std::min<uint32_t>(l2.Count, GO_PREFERRED_LIST_SIZE);
        for (uint32_t i = 0; i < n2; ++i) {
            l2.Rows[i].ApCount = aps.On(l2.Rows[i].Channel);
        }
        const int p2 = FirstSmallest(l2.Rows, n2, [](const GoPreferredRow& r) { return r.Channel != 0; });
        if (p2 >= 0) {
            channel = l2.Rows[p2].Channel;
        } else if (n2 > 0) {
            channel = l2.Rows[0].Channel;
            companion = l2.Rows[0].Companion;
        }
    }
    adapter->GoPreferredChannel = channel;
    adapter->GoPreferredCompanion = companion;
    MlmeDumpGoPreferredChannelList(adapter);
}

void MlmeDumpGoPreferredChannelList(AdapterContext* adapter) {
    for (const GoPreferredList* l : {&adapter->GoPreferred5g, &adapter->GoPreferred2g}) {
        for (uint32_t i = 0; i < l->Count && i < GO_PREFERRED_LIST_SIZE; ++i) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "group-owner channel %u: %u APs, byte %u",
                     l->Rows[i].Channel, l->Rows[i].ApCount, l->Rows[i].Companion);
        }
    }
}

// Returns the number of channels written to out, in table order and once per table row. With rows
// 1, 6 and 36, a request for 6 and the port's network heard on 36, it writes 6 and 36.
uint32_t MlmeGetSsidChnlListForScan(AdapterContext* adapter, PortContext* port,
                                    std::span<const ScanChannel> scanChannels,
                                    std::span<ScanChannel> out) {
    const uint32_t rows = std::min<uint32_t>(adapter->AllChannelCount, ALL_CHANNEL_TABLE_SIZE);
    // Both marking passes add to these fields, so marks from an earlier call must go first or old
    // channels would come back.
    for (uint32_t i = 0; i < rows; ++i) {
        adapter->AllChannels[i].Mark = 0;
        adapter->AllChannels[i].ApCount = 0;
    }
    MlmeMarkPreferSsidChannels(adapter, port);
    for (const ScanChannel& ch : scanChannels) {
        for (uint32_t i = 0; i < rows; ++i) {
            AllChannelRow& row = adapter->AllChannels[i];
            // A channel handed in that has no row of the same number and band is dropped, as the
            // output is drawn from the table.
            if (row.Channel == ch.Channel && row.Band == ch.Band) {
                row.ApCount = static_cast<uint8_t>(row.ApCount + 1);
                row.Mark = 1;
            }
        }
    }
    uint32_t written = 0;
    // Stops at the end of the caller's buffer; marked rows beyond it are left out.
    for (uint32_t i = 0; i < rows && written < out.size(); ++i) {
        const AllChannelRow& row = adapter->AllChannels[i];
        if (row.Channel != 0 && row.Band != 0 && row.Mark == 1) {
            out[written++] = ScanChannel{row.Band, row.Channel};
        }
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "SsidCLNum %u", written);
    return written;
}

// The channels the port's own network was heard on: every BSS of the
// preferred-SSID table with the port's SSID (or the open partner of its
// OWE network) and its algorithm or cipher marks its channel's row.
void MlmeMarkPreferSsidChannels(AdapterContext* adapter, PortContext* port) {
    // Without a preferred-SSID table nothing is marked, and the caller's list rests on the
    // channels handed in.
    if (adapter == nullptr || port == nullptr || adapter->PreferSsidTab == nullptr) return;
    BssTable& table = adapter->PreferSsidTab->Table;
    const BssEntry* current = GetCurrentBssEntry(port, &table);
    const uint32_t rows = std::min<uint32_t>(adapter->AllChannelCount, ALL_CHANNEL_TABLE_SIZE);
    const uint32_t count = std::min<uint32_t>(table.Count, BSS_TABLE_SIZE);
    const uint8_t ssidLength = std::min<uint8_t>(port->SsidLen, MAX_LEN_OF_SSID);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = table.Entries[i];
        // One match is enough: an entry with the same cipher but another algorithm still counts.
        const bool security = e.AuthAlgorithm == port->Cipher.AuthAlgorithm ||
                              e.UnicastCipher == port->Cipher.UnicastCipher;
        // The lengths are compared first, which limits memcmp to the clamped length. Two empty
        // SSIDs compare as equal.
        const bool sameSsid =
            e.SsidLen == ssidLength && std::memcmp(e.Ssid, port->Ssid, ssidLength) == 0;
        // The OWE partner check needs the port's current entry; when that is not in the table,
        // only the SSID can match.
        if (!security || !(sameSsid || (current != nullptr && CheckVaildOweSsid(current, &e)))) {
            continue;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            AllChannelRow& row = adapter->AllChannels[r];
            if (row.Channel == e.Channel && row.Band == e.Band) {
                row.ApCount = static_cast<uint8_t>(row.ApCount + 1);
                row.Mark = 1;
            }
        }
    }
}
