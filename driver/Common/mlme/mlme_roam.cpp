/*
 * Decides whether the signal is bad enough to roam, whether a better or at least a usable AP is
 * known, whether a lost link starts a roam, and whether an OS scan may be skipped. The score
 * comparison reads the BSS repository under its lock word; the usable-AP test reads the
 * preferred-SSID table, and the link-loss and scan decisions build on it. Both walks pass over the
 * current BSSID, then want the port's SSID or an OWE match, then a fitting authentication
 * algorithm. Callers act on the answers, though the link-loss test also marks the port and the
 * reconnect posts a connect request.
 */
#include "driver/Common/mlme/mlme_roam.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_candidate.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/clock.h"

namespace {

// A table whose count exceeds this is not walked at all; an accepted count is still cut to
// BSS_TABLE_SIZE before it indexes entries.
constexpr uint32_t kTableLimit = 256;
constexpr uint32_t kBetterMargin = 8;
constexpr uint64_t kSecond100ns = 10'000'000;
constexpr uint32_t kLinkLossRoamBit = 0x20;  // Hlk_feature_optional
constexpr uint32_t kPortTypeNoRoam = 5;
constexpr int8_t kSortLastRssi = -99;

bool SameBssid(const uint8_t a[6], const uint8_t b[6]) { return std::memcmp(a, b, 6) == 0; }

// Lengths must be equal before bytes are compared, so an SSID that is a mere prefix of the other
// does not match; the bound keeps the compare inside the SSID arrays.
bool SameSsidAsPort(const PortContext* port, const BssEntry& e) {
    return e.SsidLen == port->CurrSsidLen && e.SsidLen <= MAX_LEN_OF_SSID &&
           std::memcmp(e.Ssid, port->CurrSsid, e.SsidLen) == 0;
}

// At most 32 bytes, none of them a control character (empty is usable).
bool UsableSsid(const uint8_t* ssid, uint8_t length) {
    if (length > MAX_LEN_OF_SSID) return false;
    return std::none_of(ssid, ssid + length, [](uint8_t b) { return b < 0x20; });
}

// Without ConnectAnyBssid the list is exclusive: an empty list refuses every BSSID. The count is
// cut to the array's slots before the walk.
bool AllowedBssid(const PortContext* port, const uint8_t bssid[6]) {
    if (port->ConnectAnyBssid != 0) return true;
    const uint32_t n = std::min<uint32_t>(port->AllowedBssidCount, CONNECT_ALLOWED_BSSID_SLOTS);
    for (uint32_t i = 0; i < n; ++i) {
        if (SameBssid(port->AllowedBssids[i], bssid)) return true;
    }
    return false;
}

}  // namespace

// RoamIndicateTh picks a limit from 85 (value 1) down to 65 (value 5), and other values switch the
// test off. SignalTerm settles the extremes first: 160 or more is good enough, 30 or less is bad,
// whatever the limit says.
bool NeedRoamBadAvgRssi(AdapterContext* adapter, PortContext* port, int8_t averageRssi) {
    if (adapter == nullptr || port == nullptr) return false;
    int limit = 0;
    switch (adapter->Registry.RoamIndicateTh) {
        case 1: limit = 85; break;
        case 2: limit = 80; break;
        case 3: limit = 75; break;
        case 4: limit = 70; break;
        case 5: limit = 65; break;
        default: return false;
    }
    const int s = SignalTerm(averageRssi);
    if (s >= 160) return false;
    if (s <= 30) return true;
    // The sign is flipped, so a larger number is a weaker signal. With RoamIndicateTh 3 and
    // RoamCounter 2 the limit is 75 + 10 = 85: an average of -86 dBm asks for a roam, -85 does
    // not.
    return -averageRssi > limit + 5 * static_cast<int>(port->RoamCounter);
}

bool MlmeAuthModeRoamAllowed(uint32_t portAlgorithm, const BssEntry* current,
                             const BssEntry* candidate) {
    if (current == nullptr || candidate == nullptr) return false;
    if (portAlgorithm == candidate->AuthAlgorithm) return true;
    // A candidate offering two algorithms may match with its second one, but then the current
    // entry's first algorithm must be the link's too. A second algorithm of 1 does not count as a
    // match.
    if (candidate->AuthAlgorithm2 != 1 && candidate->AuthAlgorithm2 == portAlgorithm &&
        current->AuthAlgorithm == portAlgorithm) {
        return true;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE,
             "roam refused: link %u, current %u, candidate %u/%u (current second %u)",
             portAlgorithm, current->AuthAlgorithm, candidate->AuthAlgorithm,
             candidate->AuthAlgorithm2, current->AuthAlgorithm2);
    return false;
}

// Finds the current AP's entry and score in a first walk, then stops at the first candidate that
// passes all filters and beats that score. It is a yes or no, not a choice of the best AP. A port
// without an SSID gets true before any table is looked at.
bool CheckHasBetterAp(AdapterContext* adapter, PortContext* port, uint32_t bandMask) {
    if (adapter == nullptr || port == nullptr) return false;
    if (port->CurrSsidLen == 0) return true;
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries == nullptr || r.Count == 0 || r.Count > kTableLimit) return false;
    // The scan merges into the repository on the MLME thread: read it under
    // its lock word.
    if (!MlmeRepositLock(adapter)) return false;
    // Read again under the lock word, since a merge may have changed the count after the test
    // above.
    const uint32_t count = std::min<uint32_t>(r.Count, BSS_TABLE_SIZE);
    const BssEntry* current = nullptr;
    uint32_t currentScore = 0;
    bool scored = false;
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = r.Entries[i];
        if (!SameBssid(e.Bssid, port->CurrentBssid)) continue;
        // The entry used for the authentication and OWE tests is the first with this BSSID on
        // whatever band, while the score must come from the port's own band. If no entry has the
        // BSSID, the authentication test refuses every candidate and the answer is false.
        if (current == nullptr) current = &e;
        if (!scored && e.Band == port->Band) {
            currentScore = BssEntAddRssiWeight(adapter, &e, 0);
            scored = true;
        }
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "better AP: current entry %s, score %u",
             current != nullptr ? "found" : "absent", currentScore);
    const uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    // Widened before multiplying so the product is 64 bits: a RoamScanPeriod of 30 seconds gives
    // 300,000,000 units of 100 ns.
    const uint64_t fresh = uint64_t{adapter->Registry.RoamScanPeriod} * kSecond100ns;
    bool better = false;
    for (uint32_t i = 0; i < count && !better; ++i) {
        const BssEntry& e = r.Entries[i];
        if (SameBssid(e.Bssid, port->CurrentBssid)) continue;
        if (!SameSsidAsPort(port, e) && !CheckVaildOweSsid(current, &e)) continue;
        if (!MlmeAuthModeRoamAllowed(port->Cipher.AuthAlgorithm, current, &e)) continue;
        if (!AllowedBssid(port, e.Bssid)) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "better AP: %02x:%02x not allowed", e.Bssid[4],
                     e.Bssid[5]);
            continue;
        }
        // The range test must come first, because shifting a 32-bit value by 32 or more is
        // undefined.
        if (e.Band >= 32 || (bandMask & (1u << e.Band)) == 0) continue;
        if (e.LastSeenTime + fresh < now) continue;
        const uint32_t score = BssEntAddRssiWeight(adapter, &e, 0);
        // The margin keeps near-equal APs from triggering a roam: against a current score of 100,
        // 108 is passed over and 109 wins. A current score left at 0 needs at least 9.
        if (score <= currentScore + kBetterMargin) continue;
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "better AP %02x:%02x: score %u against %u", e.Bssid[4],
                 e.Bssid[5], score, currentScore);
        better = true;
    }
    MlmeRepositUnlock(adapter);
    return better;
}

bool MlmeChkHasValidRoamAp(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->PreferSsidTab == nullptr) return false;
    BssTable& t = adapter->PreferSsidTab->Table;
    if (t.Count == 0 || t.Count > kTableLimit) return false;
    // If the current AP is not found here, MlmeAuthModeRoamAllowed refuses every candidate and the
    // port counts as having nowhere to go.
    const BssEntry* current = GetCurrentBssEntry(port, &t);
    const uint32_t count = std::min<uint32_t>(t.Count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = t.Entries[i];
        if (SameBssid(e.Bssid, port->CurrentBssid)) continue;
        if (!SameSsidAsPort(port, e) && !CheckVaildOweSsid(current, &e)) continue;
        if (MlmeAuthModeRoamAllowed(port->Cipher.AuthAlgorithm, current, &e)) return true;
    }
    return false;
}

// The early refusals leave RoamTriggered as it was; only the test of connection and candidates
// clears it. The caller gets true only with the mark set.
bool LinkDownTriggerRoam(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || (adapter->Registry.Hlk_feature_optional & kLinkLossRoamBit) == 0) {
        return false;
    }
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "link-loss roam: no port");
        return false;
    }
    if (port->PortType == kPortTypeNoRoam) return false;
    // A protected link whose keys the firmware never confirmed has nothing
    // to roam with.
    const MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, 1);
    if (ap != nullptr && ap->Ba.PairwiseKeyInstalled == 0 && port->EncryptionStatus >= 3) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "link-loss roam: the AP's keys are not in place");
        return false;
    }
    if (!MlmeCntlPortConnected(port) || !MlmeChkHasValidRoamAp(adapter, port)) {
        port->RoamTriggered = 0;
        return false;
    }
    port->RoamTriggered = 1;
    // Demoting the old AP is a help, not a condition: if the lock word stays held, the roam starts
    // all the same with the entry's RSSI unchanged.
    if (MlmeRepositLock(adapter)) {
        const int i = RepositTabSearch(adapter, port, &adapter->BssRepositTab, port->Band,
                                       port->CurrentBssid);
        if (i >= 0) adapter->BssRepositTab.Entries[i].Rssi = kSortLastRssi;
        MlmeRepositUnlock(adapter);
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "link lost on port %u: a roam starts", port->PortNumber);
    return true;
}

// Tests run in order of precedence: TASScanDisable at 1 skips every scan, reasons 1 and 4
// otherwise run, and so does any scan while throughput is below TputScenario. On a busy link,
// reasons 3 and 6 run only if another usable AP is known, and the rest are skipped.
uint8_t MlmeIgnoreScanByThroughput(AdapterContext* adapter, PortContext* port, uint32_t reason) {
    if (adapter == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "scan-by-throughput: no adapter");
        return 0;
    }
    if (adapter->Registry.TASScanDisable == 1) return 1;
    if (reason == 1 || reason == 4) return 0;
    if (adapter->MeasuredThroughput < adapter->Registry.TputScenario) return 0;
    if (reason == 3 || reason == 6) return MlmeChkHasValidRoamAp(adapter, port) ? 0 : 1;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "scan of reason %u skipped at %u", reason,
             adapter->MeasuredThroughput);
    return 1;
}

void MlmeAutoReconnectLastSSID(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr ||
        (adapter->AdapterFlags.load() & AF_RADIO_OFF) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "reconnect: radio off or no port");
        return;
    }
    // Handled before the connected test, so an attempt in these WPS states is ended even on a
    // connected port.
    if (port->WpsStateWord >= 2 && port->WpsStateWord <= 17) {
        MlmeCntlPostConnectFailure(adapter, port);
        return;
    }
    if (MlmeCntlPortConnected(port)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "reconnect: port %u is connected", port->PortNumber);
        return;
    }
    if (port->CntlMachine.CurrState != CntlStateIdle) return;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    // A connect clears the saved SSID to zero bytes: only a client port,
    // which connects to its own wanted SSID, goes on without it.
    if (!UsableSsid(attempt.SavedSsid, attempt.SavedSsidLen) &&
        (port->PortType != PORT_TYPE_P2P_CLIENT ||
         !UsableSsid(attempt.DesiredSsid, attempt.DesiredSsidLen))) {
        return;
    }
    // The port is marked as connecting before the request is queued. The request carries no body.
    port->ConnectionState = CONNECT_PORT_STATE_CONNECTING;
    adapter->RepositUpdatePending = 1;
    MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgConnectRequest, 0, 0, nullptr);
}
