/*
 * Builds the ordered list of BSSs a port may connect to, and separately the list of BSSs that
 * belong to its current network. BssTableSsidSort runs each repository entry through the filters,
 * copies the survivors into the caller's table and then orders them; a later ordering pass
 * overrides an earlier one, so the sequence matters. Entries are judged against the port's Cipher
 * settings, but while WPS is active the flow reverses and the entry's security is written into the
 * port. ConnectAttempt.CipherMismatch is a side result of the same pass. scanSsidTabSort filters a
 * given table by security and by SSID, with CheckVaildOweSsid admitting partners whose names
 * differ.
 */
#include "driver/Common/mlme/mlme_candidate.h"

#include <cstring>

#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "os/kernel/clock.h"

namespace {

const uint32_t kCandidatePoolTag = os::PoolTag("05ZQ");
constexpr uint32_t kMaxCandidates = 255;
// The major version sits in the upper 16 bits and the minor in the lower: 0x55 is 85, hence 6.85.
constexpr uint32_t kNdisVersion685 = 0x00060055;
constexpr uint32_t kCipherWep40 = 1;
constexpr uint32_t kCipherTkip = 2;
constexpr uint32_t kCipherWep104 = 5;
constexpr uint32_t kCipherWep = 0x101;
constexpr uint16_t kEapolEtherType = 0x888E;

bool IsWepFamily(uint32_t cipher) {
    return cipher == kCipherWep40 || cipher == kCipherWep104 || cipher == kCipherWep;
}

// Lengths are compared first, so a null pointer is harmless with length 0. Two empty SSIDs count
// as equal, which callers have to handle themselves.
bool SameSsid(const uint8_t* a, uint8_t aLen, const uint8_t* b, uint8_t bLen) {
    if (aLen != bLen || aLen > MAX_LEN_OF_SSID) return false;
    return aLen == 0 || std::memcmp(a, b, aLen) == 0;
}

// The count is cut to the array's slots so that a larger stored count cannot read past the end. An
// empty list matches nothing: as an allow list it therefore rejects every BSSID, as a deny list
// none.
bool InList(const uint8_t (*list)[6], uint32_t count, uint32_t slots, const uint8_t bssid[6]) {
    if (count > slots) count = slots;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::memcmp(list[i], bssid, 6) == 0) return true;
    }
    return false;
}

bool AllZero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

bool Is6gSecurityChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52 || id == 0x3A43;
}

// Either group-differs flag, or U one of the two group ciphers.
bool GroupMatches(const BssEntry& e, uint32_t u) {
    return e.WpaGroupDiffers != 0 || e.RsnGroupDiffers != 0 || u == e.WpaGroupCipher ||
           u == e.RsnGroupCipher;
}

// A TKIP connect needs TKIP among the four pairwise fields.
bool TkipOk(const BssEntry& e, uint32_t u) {
    if (u != kCipherTkip) return true;
    return e.WpaPairwiseCipher == kCipherTkip || e.WpaPairwiseCipher2 == kCipherTkip ||
           e.RsnPairwiseCipher == kCipherTkip || e.RsnPairwiseCipher2 == kCipherTkip;
}

// Passes a group cipher whose number is not above the unicast one, so u = 4 accepts group 2 but u
// = 2 refuses group 4. Values over 255, such as kCipherWep (0x101), pass regardless. The flag must
// be exactly 1 here, while GroupMatches takes any non-zero value.
bool RsnGroupOk(const BssEntry& e, uint32_t u) {
    return e.RsnGroupCipher <= u || e.RsnGroupCipher > 255 || e.RsnGroupDiffers == 1;
}

// All conditions must hold before SixGhzSecurityOk is consulted; otherwise the entry skips that
// test. Config_6G needs both bit 0 and bit 4, so 0x11 enables the rule and 0x01 does not.
// Win10dis6G counts only up to NDIS 6.85; above that it is ignored.
bool SixGhzRuleApplies(const AdapterContext* adapter, const BssEntry& e) {
    const uint32_t config = adapter->Registry.Config_6G;
    return Is6gSecurityChip(adapter->PciDeviceId) && adapter->Fw6gOff == 0 &&
           (config & 0x1) != 0 && adapter->FwCap6Ghz != 0 &&
           (AdapterNdisVersion(adapter) > kNdisVersion685 || adapter->Registry.Win10dis6G == 0) &&
           (config & 0x10) != 0 && e.Band == BAND_6G;
}

// Judges by the entry's first AuthAlgorithm alone, and an algorithm not listed here is refused.
// For OWE and WPA3_192 both bits of 0xC0 must be set: capabilities of 0x80 fail, 0xC0 pass.
bool SixGhzSecurityOk(const BssEntry& e) {
    if (e.AuthAlgorithm == AUTH_WPA3_SAE) {
        return e.PmfRequiredSingleSuite != 0 && (e.RsnxeCapabilities & 0x20) != 0;
    }
    if (e.AuthAlgorithm == AUTH_RSNA) return e.PmfRequiredSingleSuite != 0;
    if (e.AuthAlgorithm == AUTH_OWE || e.AuthAlgorithm == AUTH_WPA3_192) {
        return e.HiddenSsid == 0 && (e.RsnCapabilities & 0xC0) == 0xC0;
    }
    return false;
}

// The security test of a named-SSID entry; updates the cipher-mismatch flag.
bool NamedSecurityOk(AdapterContext* adapter, PortContext* port, const BssEntry& e) {
    const uint32_t a = port->Cipher.AuthAlgorithm;
    const uint32_t u = port->Cipher.UnicastCipher;
    // The flag is only ever set here. BssTableSsidSort clears it before its loop, so afterwards it
    // tells that at least one entry was let through with a differing cipher.
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    if (a < AUTH_WPA) {
        if (IsWepFamily(u)) {
            if (port->PrivacyRequired != 0 && e.Privacy == 0) return false;
            if (e.UnicastCipher != u) {
                // Without the strict check any differing cipher is accepted and flagged. With it,
                // another WEP variant passes unflagged (port 1, entry 5), and a cipher outside the
                // WEP family passes only under the EAPOL exemption, again flagged.
                if (port->Cfg.WepConnectCheckEncry == 0) {
                    attempt.CipherMismatch = 1;
                    return true;
                }
                if (IsWepFamily(e.UnicastCipher)) return true;
                if (port->PrivacyExemptEtherType == kEapolEtherType) {
                    attempt.CipherMismatch = 1;
                    return true;
                }
                return false;
            }
            return true;
        }
        if (u == CIPHER_NONE) return e.Privacy == 0;
        return true;
    }
    // The port's algorithm must be one of the entry's two, except that RSNA and RSNA_PSK go on to
    // the cipher tests without this match. AnySsidSecurityOk makes no such exception.
    if (a != e.AuthAlgorithm && a != e.AuthAlgorithm2 && a != AUTH_RSNA && a != AUTH_RSNA_PSK) {
        return false;
    }
    if (a == AUTH_WPA || a == AUTH_WPA_PSK || a == AUTH_WPA3_192 || a == AUTH_WPA3_SAE ||
        a == AUTH_OWE) {
        if (!GroupMatches(e, u)) return false;
        // GroupMatches can succeed on the RSN group alone, so the WPA group is still checked. With
        // u = 2, RSN group 2 and WPA group 4 the entry is refused unless LegacyGroupCipher is set.
        if (u < e.WpaGroupCipher && e.LegacyGroupCipher == 0) return false;
        return TkipOk(e, u);
    }
    if (a == AUTH_RSNA || a == AUTH_RSNA_PSK) {
        if (!GroupMatches(e, u)) return false;
        if (!RsnGroupOk(e, u)) return false;
        if (!TkipOk(e, u)) return false;
        // Fast transition needs an entry that offers the FT key management and a mobility domain.
        // The two identifier bytes follow the element's ID and length bytes, hence offset 2 and
        // the minimum length of 4; in the entry they follow byte 0. If the port holds no element,
        // or a shorter one, the comparison is left out and the entry passes.
        if (port->FtInUse != 0 && port->FtSecondFlag != 0) {
            if (e.RsnFt8021xAkm == 0 || e.MobilityDomain[0] == 0) return false;
            if (port->FtMdie.Data != nullptr && port->FtMdie.Length >= 4 &&
                std::memcmp(port->FtMdie.Data + 2, e.MobilityDomain + 1, 2) != 0) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// The security test of an entry when the connect names no SSID.
bool AnySsidSecurityOk(const PortContext* port, const BssEntry& e) {
    const uint32_t a = port->Cipher.AuthAlgorithm;
    const uint32_t u = port->Cipher.UnicastCipher;
    if (a < AUTH_WPA) return u == e.UnicastCipher;
    if (a != e.AuthAlgorithm && a != e.AuthAlgorithm2) return false;
    if (a == AUTH_WPA || a == AUTH_WPA_PSK || a == AUTH_WPA3_SAE) {
        return GroupMatches(e, u) && (e.WpaGroupCipher <= u || e.LegacyGroupCipher != 0) &&
               TkipOk(e, u);
    }
    if (a == AUTH_RSNA || a == AUTH_RSNA_PSK) {
        return GroupMatches(e, u) && RsnGroupOk(e, u) && TkipOk(e, u);
    }
    return false;
}

// Does no bounds check; the caller must have tested Count before calling.
void Append(BssTable* table, const BssEntry& entry) {
    std::memcpy(&table->Entries[table->Count], &entry, sizeof(BssEntry));
    table->Count++;
}

}  // namespace

// Rebuilds candidates from scratch, so earlier contents are lost. The table stays empty if the
// repository count is out of range. ssid may be null when ssidLength is 0, which asks for any
// named network.
void BssTableSsidSort(AdapterContext* adapter, PortContext* port, BssTable* candidates,
                      const uint8_t* ssid, uint8_t ssidLength) {
    if (adapter == nullptr || port == nullptr || candidates == nullptr) return;
    MlmeBssTableInit(candidates);
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    attempt.CipherMismatch = 0;
    const BssRepositTable& reposit = adapter->BssRepositTab;
    if (reposit.Count > BSS_TABLE_SIZE) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "candidates: repository count %u", reposit.Count);
        return;
    }
    if (ssidLength > MAX_LEN_OF_SSID) ssidLength = MAX_LEN_OF_SSID;
    const auto& reg = adapter->Registry;
    const int64_t now = os::Clock::SystemTime();
    const uint8_t desiredType = adapter->DesiredBssType;
    for (uint32_t i = 0; i < reposit.Count && reposit.Entries != nullptr; ++i) {
        // Tested before the append with a greater-than, so entry number 256 is still taken and the
        // loop stops after it.
        if (candidates->Count > kMaxCandidates) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "candidates: table full");
            break;
        }
        const BssEntry& e = reposit.Entries[i];
        if (desiredType == 2 && port->IbssNoDfs != 0 &&
            (e.Channel == 52 || e.Channel == 56 || e.Channel == 60 || e.Channel == 64)) {
            continue;
        }
        // While roaming, stale entries are dropped. With a RoamScanPeriod of 10, one last seen 12
        // seconds ago is skipped and one seen exactly 10 seconds ago is kept. The period is
        // widened to 64 bits so that the product in ticks does not overflow.
        if (port->RoamFlag.load() != 0 &&
            static_cast<int64_t>(e.LastSeenTime) +
                    int64_t{reg.RoamScanPeriod} * os::Clock::kTicksPerSecond <
                now) {
            continue;
        }
        if (reg.BandSelection != 0 && reg.BandSelection != e.Band) continue;

        const uint8_t entrySsidLen = e.SsidLen <= MAX_LEN_OF_SSID ? e.SsidLen : MAX_LEN_OF_SSID;
        if (e.BssType == desiredType && SameSsid(e.Ssid, entrySsidLen, ssid, ssidLength)) {
            // Under WPS the port adopts the entry's security and the remaining filters are
            // bypassed. With several matches the last one leaves its values in the port.
            // Algorithms above 5 supply the RSN ciphers, 3 to 5 the WPA ones, and lower ones leave
            // the pairwise and group fields as they were.
            if (port->WpsStateWord != 0) {
                port->Cipher.AuthAlgorithm = e.AuthAlgorithm;
                port->Cipher.UnicastCipher = e.UnicastCipher;
                if (e.AuthAlgorithm > 5) {
                    port->PairwiseCipher = e.RsnPairwiseCipher;
                    port->GroupCipher = e.RsnGroupCipher;
                } else if (e.AuthAlgorithm >= 3) {
                    port->PairwiseCipher = e.WpaPairwiseCipher;
                    port->GroupCipher = e.WpaGroupCipher;
                }
                Append(candidates, e);
                continue;
            }
            if (port->WpsDirectTake == 1) {
                Append(candidates, e);
                continue;
            }
            if (port->ConnectAnyBssid == 0 &&
                !InList(port->AllowedBssids, port->AllowedBssidCount, CONNECT_ALLOWED_BSSID_SLOTS,
                        e.Bssid)) {
                continue;
            }
            if (InList(port->DisallowedBssids, port->DisallowedBssidCount,
                       CONNECT_DISALLOWED_BSSID_SLOTS, e.Bssid)) {
                continue;
            }
            // An all-zero RequestedBssid means no particular BSS is wanted. The restriction is
            // lifted during fast transition, where the target may be another BSS.
            if (!AllZero(port->RequestedBssid, 6) && port->FtInUse == 0 &&
                std::memcmp(port->RequestedBssid, e.Bssid, 6) != 0) {
                continue;
            }
            if (SixGhzRuleApplies(adapter, e) && !SixGhzSecurityOk(e)) continue;
            if (reg.DualClientEnable == 0 && adapter->CountryCode[0] == 'U' &&
                adapter->CountryCode[1] == 'S' && e.He6gApType == 1) {
                continue;
            }
            if (!NamedSecurityOk(adapter, port, e)) continue;
            // With an empty request this branch is reached by entries whose own SSID is empty.
            // They are not appended, yet NamedSecurityOk has already run and may have set the
            // mismatch flag.
            if (ssidLength != 0) Append(candidates, e);
            continue;
        }
        // An any-network connect takes entries that have a name. The BSSID lists and the 6 GHz
        // rule above are not applied on this path.
        if (ssidLength == 0 && e.BssType == desiredType && entrySsidLen != 0 &&
            AnySsidSecurityOk(port, e)) {
            Append(candidates, e);
        }
    }
    BssTableReindex(candidates);
    BssTableSortByRssi(adapter, candidates);
    if (reg.PreferABand != 0 && candidates->Count != 0 && reg.ChannelMode == 1 &&
        port->PortNumber == 0) {
        BssTableABandFirst(adapter, candidates);
    }
    // Has to come last: a 2.4 GHz WPS target moved to the front earlier would be pushed back by
    // the band pass.
    BssTableWPSAPFirst(adapter, port, candidates);
}

// A stable split: the RSSI order survives within each group. Bands 2.4 (a), 5 (b), 2.4 (c), 6 (d)
// become b, d, a, c. The entries are read from a copy because writing in place would overwrite
// ones not yet moved. If the allocation fails, the order stays as it was.
void BssTableABandFirst(AdapterContext* adapter, BssTable* table) {
    if (table == nullptr || table->Count == 0) return;
    const uint32_t count = table->Count <= BSS_TABLE_SIZE ? table->Count : BSS_TABLE_SIZE;
    BssEntry* copy = nullptr;
    const size_t bytes = sizeof(BssEntry) * count;
    if (ALLOC_MEM(adapter, &copy, static_cast<uint32_t>(bytes), kCandidatePoolTag) !=
        STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "band-first order: no memory");
        return;
    }
    std::memcpy(copy, table->Entries, bytes);
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (copy[i].Band != BAND_24G) std::memcpy(&table->Entries[out++], &copy[i], sizeof(BssEntry));
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (copy[i].Band == BAND_24G) std::memcpy(&table->Entries[out++], &copy[i], sizeof(BssEntry));
    }
    FreeMemoryWithMetaData(copy, static_cast<uint32_t>(bytes));
    BssTableReindex(table);
}

// Swaps rather than shifts, so the former first entry lands in the target's old slot: X, Y, T, Z
// becomes T, Y, X, Z. The loop starts at 1 because a target already in front needs no move. If
// several entries carry the BSSID, the last of them ends up first.
void BssTableWPSAPFirst(AdapterContext* adapter, PortContext* port, BssTable* table) {
    if (port == nullptr || table == nullptr || table->Count < 2) return;
    BssEntry* spare = nullptr;
    if (ALLOC_MEM(adapter, &spare, sizeof(BssEntry), kCandidatePoolTag) != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "WPS-first order: no memory");
        return;
    }
    const uint32_t count = table->Count <= BSS_TABLE_SIZE ? table->Count : BSS_TABLE_SIZE;
    bool moved = false;
    for (uint32_t i = 1; i < count; ++i) {
        if (std::memcmp(table->Entries[i].Bssid, port->WpsTargetBssid, 6) != 0) continue;
        std::memcpy(spare, &table->Entries[0], sizeof(BssEntry));
        std::memcpy(&table->Entries[0], &table->Entries[i], sizeof(BssEntry));
        std::memcpy(&table->Entries[i], spare, sizeof(BssEntry));
        moved = true;
    }
    FreeMemoryWithMetaData(spare, sizeof(BssEntry));
    if (moved) BssTableReindex(table);
}

// Keeps the source order; no ranking is done. The destination is initialised before the other
// pointers are checked, so a null port or source still yields an initialised table.
void scanSsidTabSort(AdapterContext*, PortContext* port, const BssTable* source,
                     BssTable* destination) {
    if (destination == nullptr) return;
    BssTableInit(destination);
    if (port == nullptr || source == nullptr) return;
    BssTable* mutableSource = const_cast<BssTable*>(source);
    const BssEntry* current = GetCurrentBssEntry(port, mutableSource);
    const uint32_t a = port->Cipher.AuthAlgorithm;
    const uint32_t u = port->Cipher.UnicastCipher;
    const uint32_t count = source->Count <= BSS_TABLE_SIZE ? source->Count : BSS_TABLE_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        if (destination->Count > kMaxCandidates) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "SSID table full");
            break;
        }
        const BssEntry& e = source->Entries[i];
        if (e.BssType == 2 || e.SsidLen == 0) continue;
        if (a != e.AuthAlgorithm && a != e.AuthAlgorithm2) continue;
        // Only these algorithms have their cipher compared with the entry's group ciphers; for the
        // others the algorithm match is enough.
        const bool groupAuth = a == 3 || a == 4 || a == 6 || a == 7 || a == 9 || a == 10;
        if (groupAuth && e.WpaGroupDiffers == 0 && e.RsnGroupDiffers == 0 &&
            u != e.WpaGroupCipher && u != e.RsnGroupCipher) {
            continue;
        }
        const uint8_t len = e.SsidLen <= MAX_LEN_OF_SSID ? e.SsidLen : MAX_LEN_OF_SSID;
        // current may be null when no current entry is found; CheckVaildOweSsid then returns false
        // and only the plain SSID match counts.
        if (!SameSsid(e.Ssid, len, port->CurrSsid, port->CurrSsidLen) &&
            !CheckVaildOweSsid(current, &e)) {
            continue;
        }
        Append(destination, e);
    }
    BssTableReindex(destination);
}

bool CheckVaildOweSsid(const BssEntry* current, const BssEntry* candidate) {
    if (current == nullptr || candidate == nullptr) return false;
    // Needed because SameSsid calls two empty names equal; without it, any two entries lacking an
    // OWE SSID would be paired.
    if (current->OweSsidLen == 0 && candidate->OweSsidLen == 0) return false;
    auto len = [](uint8_t l) { return l <= MAX_LEN_OF_SSID ? l : static_cast<uint8_t>(MAX_LEN_OF_SSID); };
    if (SameSsid(current->OweSsid, len(current->OweSsidLen), candidate->OweSsid,
                 len(candidate->OweSsidLen))) {
        return true;
    }
    // Covers an open BSS that points to its OWE partner: current has OweSsid "cafe-owe" and the
    // candidate is an OWE BSS named "cafe-owe". The last test is the mirror case, with the current
    // BSS being the OWE one.
    if (candidate->AuthAlgorithm == AUTH_OWE &&
        SameSsid(current->OweSsid, len(current->OweSsidLen), candidate->Ssid,
                 len(candidate->SsidLen))) {
        return true;
    }
    return current->AuthAlgorithm == AUTH_OWE &&
           SameSsid(current->Ssid, len(current->SsidLen), candidate->OweSsid,
                    len(candidate->OweSsidLen));
}
