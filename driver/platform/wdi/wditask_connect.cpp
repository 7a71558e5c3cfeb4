/*
 * Turns the OS's connect and roam requests into port and adapter state, then has the MLME start
 * the attempt from that state. Both tasks screen the request, end a live link, claim the message
 * handler, store the request and call MlmeConnectRequest, releasing only a claim they obtained.
 * Storing is bound to an order: the algorithm and SSID precede the marks that read them, and the
 * allowed BSSIDs precede the PMKIDs, which are filtered against them. The setters near the end
 * apply single values for that storing step. Element buffers belong to the port, which keeps each
 * pointer together with the length needed to free it.
 */
#include "driver/platform/wdi/wditask_connect.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_rsn.h"
#include "driver/Common/common.h"
#include "driver/Common/common_defaults.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/Common/mlme/mlmeassoc_frame.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "os/kernel/clock.h"

namespace {

using os::wdi::TlvArray;
using os::wdi::WdiConnectBssEntry;
using os::wdi::WdiConnectParameters;

// Both tasks return this when the request arrives without a parameter block.
constexpr NTSTATUS kNoParameters = MakeStatus(0xC0010015);
constexpr uint32_t kCipherGcmpAlias = 0x80000008;
constexpr uint32_t kAuthSha256Alias = 0x80000009;
constexpr uint32_t kAuthEnterprise192 = 11;
constexpr uint32_t kCipherWepAny = 257;
constexpr uint32_t kConnectedState = 4;
// Replaces the plain SAE value 1 in SaeMark once a PMKID for an allowed BSSID is in the table.
constexpr uint16_t kSaeWithPmkid = 256;
// A mobility domain element is a 2-byte header, a 2-byte domain identifier and 1 capability byte,
// 5 in all. Elements of another size are not stored.
constexpr uint8_t kMdeLength = 5;
constexpr uint32_t kFtElementTraceLength = 82;
constexpr uint32_t kBetterApMode = 14;
constexpr uint32_t kRoamCallerCode = 116;

// A port without a type counts as an access point here, so the station-only paths in the setters
// skip it too.
bool IsApPort(const PortContext* port) {
    return port->PortType == PORT_TYPE_AP || port->PortType == PORT_TYPE_NONE;
}
// The range test relies on the P2P port types having consecutive values from device to client.
bool IsP2pPort(const PortContext* port) {
    return port->PortType >= PORT_TYPE_P2P_DEVICE && port->PortType <= PORT_TYPE_P2P_CLIENT;
}
bool Connected(const PortContext* port) {
    return (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
}

bool AllZero(const uint8_t* b, size_t n) {
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}
bool AllFf(const uint8_t* b, size_t n) {
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0xFF; });
}

// The cast is unchecked: the caller must name the type the list really holds. For byte lists Count
// is a byte count, for the others a number of entries.
template <typename T>
const T* Elements(const TlvArray& a) {
    return static_cast<const T*>(a.Elements);
}

// The SSID is counted, not null-terminated, so the length test must come before the compare. Text
// after the prefix is ignored: "Wi-Fi-5.2.1" also matches "Wi-Fi-5.2.1-test".
bool StartsWith(const PortContext* port, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return port->DesiredSsidRecord.Length >= n &&
           std::memcmp(port->DesiredSsidRecord.Ssid, prefix, n) == 0;
}

// Replaces a port buffer with a copy of the bytes; on allocation failure the
// buffer stays empty.
void ReplaceCopy(AdapterContext* adapter, uint8_t** buffer, uint32_t* length,
                 const TlvArray& bytes) {
    // A null list counts as zero bytes whatever its Count says, and zero bytes make the
    // replacement free the old buffer and leave it null.
    const uint32_t n = bytes.Elements != nullptr ? bytes.Count : 0;
    if (WdiConnectReplaceElements(adapter, buffer, length,
                                  {static_cast<const uint8_t*>(bytes.Elements), n},
                                  UINT16_MAX) != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "connect: %u element bytes not kept", n);
    }
}

// The blobs must be freed before the entry is reset, because the reset overwrites the pointers to
// them. The loop covers the whole array rather than FtOsEntryCount, and the Store functions rely
// on finding default entries afterwards.
void FreeFtEntries(PortContext* port) {
    for (FtOsEntry& entry : port->FtOsEntries) {
        MlmeFreeBlob(&entry.First);
        MlmeFreeBlob(&entry.Second);
        entry = FtOsEntry{};
    }
    port->FtOsEntryCount = 0;
}

// The presence bit decides whether BssEntries may be read at all, and the cap bounds every loop
// over the candidates. Code that indexes candidates takes its limit from here.
uint32_t CandidateCount(const WdiConnectParameters* p) {
    if ((p->Presence & os::wdi::WDI_CONNECT_BSS_LIST_PRESENT) == 0) return 0;
    return std::min<uint32_t>(p->BssEntries.Count, CONNECT_MAX_CANDIDATES);
}
// There is no range check: i must be below CandidateCount, so a caller that reads entry 0 tests
// for a nonzero count first.
const WdiConnectBssEntry* Candidate(const WdiConnectParameters* p, uint32_t i) {
    return Elements<WdiConnectBssEntry>(p->BssEntries) + i;
}

// The first candidate's BSSID restricts the port unless it is a wildcard.
void StoreAllowed(PortContext* port, const WdiConnectParameters* p, bool roam,
                  uint8_t roamToSame) {
    const uint32_t n = CandidateCount(p);
    // The port starts out unrestricted, and the early returns below leave it so. AllowedBssids and
    // its count then still hold what an earlier request wrote, so readers must look at
    // ConnectAnyBssid first.
    port->ConnectAnyBssid = 1;
    if (n == 0) return;
    const uint8_t* first = Candidate(p, 0)->Bssid;
    if (AllZero(first, 6) || AllFf(first, 6)) return;
    // A roam is restricted as soon as its first BSSID is a real one. A connect also needs some
    // candidate with a nonzero BSSID and a PMKID: two plain access points without PMKIDs leave
    // ConnectAnyBssid at 1.
    bool restricted = roam;
    for (uint32_t i = 0; !roam && i < n; ++i) {
        const WdiConnectBssEntry* c = Candidate(p, i);
        if (!AllZero(c->Bssid, 6) && (c->Presence & os::wdi::WDI_CONNECT_BSS_PMKID_PRESENT) != 0) {
            restricted = true;
            break;
        }
    }
    if (!restricted) return;
    port->ConnectAnyBssid = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* bssid = Candidate(p, i)->Bssid;
        // A roam keeps the slot of the current AP as it was, unless asked to
        // roam to the same AP.
        if (roam && roamToSame != 1 && std::memcmp(bssid, port->CurrentBssid, 6) == 0) continue;
        std::memcpy(port->AllowedBssids[i], bssid, 6);
    }
    port->AllowedBssidCount = n;
}

// Without the presence bit the earlier list stays in force. The list is packed, 6 bytes to an
// address, so entry 2 is read from byte 12.
void StoreDisallowed(PortContext* port, const WdiConnectParameters* p) {
    if ((p->Presence & os::wdi::WDI_CONNECT_DISALLOWED_PRESENT) == 0) return;
    const uint32_t n = std::min<uint32_t>(p->Disallowed.Count, CONNECT_DISALLOWED_BSSID_SLOTS);
    const auto* list = Elements<uint8_t>(p->Disallowed);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(port->DisallowedBssids[i], list + 6 * i, 6);
    // The count names the slots written by this request: a count that grew
    // with every request would name slots no request filled.
    port->DisallowedBssidCount = n;
}

// Rebuilds the adapter's PMKID table from the candidates that have both a nonzero BSSID and a
// PMKID. If there is no such candidate, the table from before is kept. StoreAllowed must have run
// for the same request, since the last step drops entries whose BSSID is not allowed.
void StorePmkids(AdapterContext* adapter, PortContext* port, const WdiConnectParameters* p,
                 bool certContinue) {
    const uint32_t n = CandidateCount(p);
    if (n == 0) return;
    uint32_t running = 0;
    bool emptied = false;
    for (uint32_t i = 0; i < n; ++i) {
        const WdiConnectBssEntry* c = Candidate(p, i);
        if (AllZero(c->Bssid, 6) || (c->Presence & os::wdi::WDI_CONNECT_BSS_PMKID_PRESENT) == 0) {
            if (certContinue && !emptied) running = adapter->PmkidCount;
            continue;
        }
        // The old table is wiped only when the first usable PMKID turns up, so a request without
        // one does not lose the cached entries.
        if (!emptied) {
            adapter->PmkidCount = 0;
            for (PmkidEntry& entry : adapter->PmkidTable) entry = PmkidEntry{};
            std::memset(adapter->PmkidValid, 0, sizeof(adapter->PmkidValid));
            emptied = true;
        }
        // The index keeps counting once the table is full, while the extra entries are not
        // written. The minimum taken after the loop brings the count back to the number of slots.
        if (running < CONNECT_PMKID_SLOTS) {
            std::memcpy(adapter->PmkidTable[running].Bssid, c->Bssid, 6);
            std::memcpy(adapter->PmkidTable[running].Pmkid, c->Pmkid, 16);
            adapter->PmkidValid[running] = 1;
        }
        ++running;
    }
    if (!emptied) return;
    adapter->PmkidCount = std::min(running, CONNECT_PMKID_SLOTS);
    // On an unrestricted port the table stays unfiltered, and SaeMark keeps the value the
    // authentication setter gave it.
    if (port->ConnectAnyBssid != 0) return;
    // Entries that are not allowed are removed by moving the last one into their place, so i
    // advances only past a kept entry. With A, B, C and only B not allowed, C moves to slot 1,
    // slot 2 is blanked, the count becomes 2, and slot 1 is tested again, now holding C.
    for (uint32_t i = 0; i < adapter->PmkidCount;) {
        bool allowed = false;
        for (uint32_t k = 0; k < std::min(port->AllowedBssidCount, CONNECT_ALLOWED_BSSID_SLOTS); ++k) {
            if (std::memcmp(port->AllowedBssids[k], adapter->PmkidTable[i].Bssid, 6) == 0) {
                allowed = true;
            }
        }
        if (!allowed) {
            const uint32_t last = adapter->PmkidCount - 1;
            adapter->PmkidTable[i] = adapter->PmkidTable[last];
            adapter->PmkidValid[i] = adapter->PmkidValid[last];
            adapter->PmkidTable[last] = PmkidEntry{};
            adapter->PmkidValid[last] = 0;
            adapter->PmkidCount--;
            continue;
        }
        if (port->Cipher.AuthAlgorithm == AUTH_WPA3_SAE) port->SaeMark = kSaeWithPmkid;
        ++i;
    }
}

// Null and zero-length lists both become an empty span, so callees get a single form of "nothing".
std::span<const uint8_t> BytesOf(const TlvArray& a) {
    if (a.Elements == nullptr || a.Count == 0) return {};
    return {static_cast<const uint8_t*>(a.Elements), a.Count};
}

// A copy that fails to allocate leaves its blob empty; the entry still counts.
void SaveElement(AdapterContext* adapter, MlmeBlob* blob, const TlvArray& bytes) {
    if (!MlmeSaveBlob(adapter, blob, BytesOf(bytes), CONNECT_ELEMENT_POOL_TAG)) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "connect: no memory for a fast-transition element");
    }
}

// The entries connection control takes the target's elements from at the join.
void StoreFtInitial(AdapterContext* adapter, PortContext* port, const WdiConnectParameters* p) {
    // With fast transition off no entry is filled, and the count stays at the 0 that FreeFtEntries
    // has just set.
    if (adapter->Registry.FastTransition == 0) return;
    const uint32_t n = CandidateCount(p);
    uint32_t slot = 0;
    for (uint32_t i = 0; i < n && slot < FT_OS_ENTRY_COUNT; ++i) {
        const WdiConnectBssEntry* c = Candidate(p, i);
        if ((c->Presence & os::wdi::WDI_CONNECT_BSS_FT_INITIAL_PRESENT) == 0) continue;
        const TlvArray& mde = c->FtInitial.Mde;
        // A candidate is skipped before a slot is taken, so the entries stay dense: if only
        // candidates 0 and 2 have a valid element, they fill slots 0 and 1.
        if (mde.Count != kMdeLength) continue;
        FtOsEntry& e = port->FtOsEntries[slot++];
        SaveElement(adapter, &e.First, mde);
        std::memcpy(e.Bssid, c->Bssid, 6);
        // The copy starts after the element's id and length bytes and takes the remaining 3 of its
        // 5 bytes: the domain identifier and the capability byte.
        std::memcpy(e.MdId, Elements<uint8_t>(mde) + 2, 3);
    }
    port->FtOsEntryCount = slot;
}

// Fills the entries for a roam. Unlike the initial case, a candidate takes its slot as soon as it
// has the reassociation block, and each part is then stored only if present. FreeFtEntries must
// run first, or a part that is not supplied would keep the previous roam's value.
void StoreFtReassoc(AdapterContext* adapter, PortContext* port, const WdiConnectParameters* p) {
    const uint32_t n = CandidateCount(p);
    uint32_t slot = 0;
    for (uint32_t i = 0; i < n && slot < FT_OS_ENTRY_COUNT; ++i) {
        const WdiConnectBssEntry* c = Candidate(p, i);
        if ((c->Presence & os::wdi::WDI_CONNECT_BSS_FT_REASSOC_PRESENT) == 0) continue;
        const os::wdi::WdiFtReassocParameters& ft = c->FtReassoc;
        FtOsEntry& e = port->FtOsEntries[slot++];
        if ((ft.Presence & os::wdi::WDI_FT_REASSOC_MDE_PRESENT) != 0 && ft.Mde.Count == kMdeLength) {
            SaveElement(adapter, &e.First, ft.Mde);
            std::memcpy(e.Bssid, c->Bssid, 6);
            std::memcpy(e.MdId, Elements<uint8_t>(ft.Mde) + 2, 3);
        }
        if ((ft.Presence & os::wdi::WDI_FT_REASSOC_FTE_PRESENT) != 0 && ft.Fte.Count != 0) {
            if (ft.Fte.Count >= kFtElementTraceLength) {
                DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "roam: FT element of %u bytes", ft.Fte.Count);
            }
            SaveElement(adapter, &e.Second, ft.Fte);
        }
        // An all-zero key name is treated as not supplied, and the field keeps its default.
        if ((ft.Presence & os::wdi::WDI_FT_REASSOC_PMKR0NAME_PRESENT) != 0 &&
            !AllZero(ft.PmkR0Name, 16)) {
            std::memcpy(e.PmkR0Name, ft.PmkR0Name, 16);
        }
    }
    port->FtOsEntryCount = slot;
}

// The marks the connection road reads: SAE and OWE by the algorithm, and
// a PMKID tried before a full SAE.
void StoreConnectionMarks(PortContext* port) {
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    port->SaeAuth.store(auth == AUTH_WPA3_SAE ? 1 : 0);
    port->OweAuth = auth == AUTH_OWE ? 1 : 0;
    port->FullSae = 0;
    port->TryPmkid = 1;
}

// Steps 7 to 10 of a connect, shared with the roam.
void StoreSecurityAndSsid(AdapterContext* adapter, PortContext* port,
                          const WdiConnectParameters* p) {
    // The algorithm goes first: a change of it runs KVDXSetDefaultCipher, and the request's own
    // ciphers are written after that. Only the first algorithm in the list is used.
    if (p->AuthAlgorithms.Count != 0) {
        WdiSetAuthenticationAlgorithm(adapter, port, Elements<uint32_t>(p->AuthAlgorithms)[0]);
    }
    // The station announces management-frame protection capability unless
    // the MFPC setting turns it off; the association's agreement with the
    // access point narrows it for that link, so each attempt starts afresh.
    constexpr uint16_t kRsnMfpCapable = 0x80;
    port->OwnRsnCapabilities = adapter->Registry.MFPC != 0 ? kRsnMfpCapable : 0;
    // These elements must be stored before the unicast cipher is set, because that setter searches
    // ExtraAssocIes for a WPS element when it decides about the PHY mode.
    if ((p->Presence & os::wdi::WDI_CONNECT_EXTRA_IES_PRESENT) != 0) {
        ReplaceCopy(adapter, &port->ExtraAssocIes, &port->ExtraAssocIesLen, p->ExtraAssocIes);
        if (CandidateCount(p) != 0) std::memcpy(port->ExtraAssocIesBssid, Candidate(p, 0)->Bssid, 6);
    }
    if (p->UnicastCiphers.Count != 0) {
        WdiSettUnicastCipherAlgorithm(adapter, port, Elements<uint32_t>(p->UnicastCiphers)[0]);
    }
    if (p->MulticastCiphers.Count != 0) {
        WdiSetMulticastCipherAlgorithm(adapter, port, p->MulticastCiphers.Count,
                                       Elements<uint32_t>(p->MulticastCiphers));
    }
    if ((p->Presence & os::wdi::WDI_CONNECT_PHY_TYPES_PRESENT) != 0 && p->PhyTypes.Count != 0) {
        port->PhyTypeFirst = Elements<uint32_t>(p->PhyTypes)[0];
    }
    // An SSID that is empty or longer than MAX_LEN_OF_SSID leaves this record zeroed, so a
    // zero-length name replaces the old one rather than a truncated one.
    SsidRecord ssid{};
    if (p->Ssid.Count != 0 && p->Ssid.Count <= MAX_LEN_OF_SSID) {
        ssid.Length = p->Ssid.Count;
        std::memcpy(ssid.Ssid, p->Ssid.Elements, p->Ssid.Count);
    }
    WdiSetDesiredSsidList(adapter, port, &ssid);
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "WdiTaskConnect: DesiredSsid %.*s",
             static_cast<int>(ssid.Length), reinterpret_cast<const char*>(ssid.Ssid));
}

// The direct disconnect is used only below DISPATCH_LEVEL, since code at that level must not
// block. At or above it the work is queued, so the link may still be up when this returns.
void EndCurrentLink(AdapterContext* adapter, PortContext* port) {
    port->DisconnectWaitByte = 0;
    if (port->PortNumber < WDI_MAX_PORTS) adapter->DisconnectWait[port->PortNumber] = 0;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DISCONNECT, nullptr, 0);
    } else {
        DisconnectRequest(adapter, port, 0);
    }
}

bool AllZero6(const uint8_t* a) {
    return std::all_of(a, a + 6, [](uint8_t b) { return b == 0; });
}

// A WPS vendor element (00:50:F2 type 4) among the OS's association
// elements: the WEP link is a registration, its PHY mode stays.
bool HoldsWpsElement(const uint8_t* elements, uint32_t length) {
    if (elements == nullptr) return false;
    bool found = false;
    WalkElements(std::span<const uint8_t>(elements, length), 0,
                 [&](uint8_t id, std::span<const uint8_t> body) {
                     // The body length is tested before the four bytes are read. The walk has to
                     // stop at the first match, because found is assigned anew for each element
                     // and a later one would set it back to false.
                     found = id == kEidVendorSpecific && body.size() >= 4 && body[0] == 0x00 &&
                             body[1] == 0x50 && body[2] == 0xF2 && body[3] == 0x04;
                     return !found;
                 });
    return found;
}

// The PHY mode a protected link may run: TKIP and WEP links (and an
// encryption status that says so) leave the HT and VHT modes.
uint8_t ReviewedPhyMode(uint32_t cipher, uint8_t encryptionStatus, uint8_t wirelessMode) {
    const bool legacyCipher = cipher == 1 || cipher == CIPHER_CCMP || cipher == 5 ||
                              cipher == kCipherWepAny;
    if (!legacyCipher && encryptionStatus != 3 && encryptionStatus != 12) return wirelessMode;
    // Modes in the first group stay as they are, and the rest are lowered: 7 becomes 4, 8 becomes
    // 2, and an unlisted mode below 14, such as 10, becomes 3. Values from 14 up pass unchanged.
    switch (wirelessMode) {
        case 0: case 1: case 2: case 3: case 4: case 9: case 12:
            return wirelessMode;
        case 6: case 7:
            return 4;
        case 8:
            return 2;
        default:
            return wirelessMode >= 14 ? wirelessMode : 3;
    }
}

bool HwTestModeChip(uint16_t id) { return id == 0x3A42 || id == 0x3A43 || id == 0x3A52; }

// False when a pending register restore refuses the task.
bool HwTestModeAllows(AdapterContext* adapter, bool mayRestore) {
    // The gate applies only to the listed chips with the test mode enabled and a nonzero stamp. A
    // stamp of 0 means that no restore is pending.
    if (!HwTestModeChip(adapter->PciDeviceId) || adapter->Registry.HwedTestModeEn == 0 ||
        adapter->RegRestoreStamp == 0) {
        return true;
    }
    const uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    // Only a connect may do the restore, and only once the stamp is older than
    // CONNECT_REG_RESTORE_AGE. Clearing the stamp afterwards lets later tasks through. A roam
    // passes false and is refused for as long as the stamp is set.
    if (mayRestore && now - adapter->RegRestoreStamp > CONNECT_REG_RESTORE_AGE) {
        FwRegisterRecord record{CONNECT_REG_RESTORE_ADDRESS, adapter->RegRestoreValue | 0x10000};
        ZqFwCmdSetCr(adapter, &record);
        adapter->RegRestoreStamp = 0;
        return true;
    }
    return false;
}

// Called for a connect only. A roam keeps LastRoamAddr and RoamCounter, which carry over from one
// roam to the next.
void ResetRoamingState(AdapterContext* adapter, PortContext* port, const WdiConnectParameters* p) {
    port->RoamMark = 0;
    port->RoamFlag = 0;
    port->RoamCounter = 0;
    port->RoamTriggered = 0;
    port->RoamIndicationCount = 0;
    if (port->PortNumber < MAX_PORT_NUM) adapter->RoamingNeeded[port->PortNumber] = 0;
    std::memset(port->LastRoamAddr, 0, 6);
    port->PortMark = p->Settings.PortMark == 1 ? 1 : 0;
}

// Bit 7 turns the control on, and bit 6 follows the registry bit only while it is on. With the
// registry bit clear, 0x41 becomes 0x81. Turning the control off clears bit 7 alone, so 0xC1
// becomes 0x41.
void SetRoamingControl(AdapterContext* adapter, const WdiConnectParameters* p) {
    if (p->Settings.RoamingControl != 0) {
        if ((adapter->Registry.Hlk_feature_optional & 0x40) != 0) {
            adapter->RoamingControl |= 0xC0;
        } else {
            adapter->RoamingControl = static_cast<uint8_t>((adapter->RoamingControl | 0x80) & ~0x40);
        }
    } else {
        adapter->RoamingControl &= static_cast<uint8_t>(~0x80);
    }
}

// Ends the task at once with its own completion and the given status.
void CompleteNow(AdapterContext* adapter, PortContext* port, NDIS_STATUS code, NDIS_STATUS status) {
    // The header, request id and transaction id are copied under one hold of the lock, so they
    // belong to the same task. The indication is sent after the release, so the spin lock is not
    // held across the call.
    NdisAcquireSpinLock(&adapter->TaskLock);
    WdiMessageHeader header = adapter->TaskCb.HeaderCopy;
    void* requestId = adapter->TaskCb.RequestId;
    const uint32_t transactionId = adapter->TaskCb.TransactionId;
    NdisReleaseSpinLock(&adapter->TaskLock);
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, requestId, code, transactionId,
                                   status, nullptr, 0, 0);
}

uint8_t PhyModeOfWirelessMode(uint8_t mode) {
    switch (mode) {
        case 7:
            return 4;
        case 9:
            return 0;
        case 8:
        case 12:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

// ---------------------------------------------------------------- tasks

NTSTATUS WdiTaskConnect(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (gWdiTaskStandIn != nullptr) {
        adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_CONNECT] = 0;
        return gWdiTaskStandIn(adapter, request, parameters);
    }
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // Cleared before the first path that can complete the task, so this request does not start
    // with an earlier task's completion marked as sent.
    adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_CONNECT] = 0;
    // With the radio off no connection can start: the OS hears so at once.
    if ((adapter->AdapterFlags.load() & AF_RADIO_OFF) != 0) {
        CompleteNow(adapter, port, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE,
                    STATUS_NDIS_DOT11_POWER_STATE_INVALID);
        return STATUS_NDIS_DOT11_POWER_STATE_INVALID;
    }
    const auto* p = static_cast<const WdiConnectParameters*>(parameters);
    if (p == nullptr) return kNoParameters;
    if (!HwTestModeAllows(adapter, true)) return STATUS_UNSUCCESSFUL;

    if (Connected(port)) EndCurrentLink(adapter, port);
    // The stored request is what the MLME thread's connection control reads:
    // it changes only while no message runs (the tail of an earlier attempt
    // may still be on the machines).
    const bool claimed = MlmeClaimHandler(adapter);
    WdiConnectStoreRequest(adapter, port, p);
    if (port->PhyModeMark == 1) {
        // The port's own mode comes back at its next reset.
        if (port->PhyModeSaved == 0) {
            port->SavedPhyMode = port->PhyMode;
            port->PhyModeSaved = 1;
        }
        MlmeInfoSetPhyMode(adapter, port, PhyModeOfWirelessMode(port->WirelessMode), 0);
    }
    MlmeCancelPeriodicExecTimer(adapter);
    MlmeArmPeriodicExecTimer(adapter, 100);
    const NTSTATUS status = MlmeConnectRequest(adapter, port);
    // The handler is released only if this call claimed it, and only after MlmeConnectRequest, so
    // the stored request is complete before other messages run.
    if (claimed) MlmeReleaseHandler(adapter);
    return status;
}

// Writes the whole connect request into the port and adapter without starting anything. The steps
// depend on each other: the security step supplies the algorithm and SSID for the marks, the old
// fast-transition entries are freed before new ones are stored, and the PMKIDs come after the
// allowed BSSIDs.
void WdiConnectStoreRequest(AdapterContext* adapter, PortContext* port,
                            const WdiConnectParameters* p) {
    if (adapter == nullptr || port == nullptr || p == nullptr) return;
    adapter->RoamToSame = 0;
    adapter->ConnectionType = 1;
    if (p->Settings.PhyModeMark == 1) port->PhyModeMark = 1;

    if ((p->Presence & os::wdi::WDI_CONNECT_HESSID_PRESENT) != 0 &&
        adapter->Registry.Hotspot20Enable != 0) {
        port->AccessNetworkType = p->Hessid.AccessNetworkType;
        WdiSetHotspotIe(port, Elements<uint8_t>(p->Hessid.HotspotIe), p->Hessid.HotspotIe.Count);
        WdiSetHessidList(adapter, port, Elements<uint8_t>(p->Hessid.Hessids), p->Hessid.Hessids.Count);
    }
    ResetRoamingState(adapter, port, p);
    StoreSecurityAndSsid(adapter, port, p);
    StoreConnectionMarks(port);

    const uint32_t mode = port->Cipher.AuthAlgorithm;
    // Both inputs come from the stored port state, so this has to follow StoreSecurityAndSsid. The
    // SSID prefix alone is not enough; the algorithm must match it.
    port->CertTestMark = (StartsWith(port, "Wi-Fi-5.2.1") && mode == AUTH_WPA3_SAE) ||
                                 (StartsWith(port, "Wi-Fi-5.2.2") && mode == AUTH_OWE)
                             ? 1
                             : 0;
    if ((p->Presence & os::wdi::WDI_CONNECT_OWE_DH_PRESENT) != 0) {
        ReplaceCopy(adapter, &port->OweDhIe, &port->OweDhIeLen, p->OweDhIe);
        // The attempt counter of the certification test still runs, but
        // the element sent is the OS's, never altered by a name prefix.
        if (port->OweDhIe != nullptr && (adapter->Registry.CertReg & 0x2) != 0 &&
            StartsWith(port, "Wi-Fi-5.2.5")) {
            // The counter runs 0, 1, 2 and then back to 0 on successive requests for that test
            // network. Any other request that supplies the element sets it to 0.
            adapter->OweCertCounter = adapter->OweCertCounter >= 2 ? 0 : adapter->OweCertCounter + 1;
        } else if (port->OweDhIe != nullptr) {
            adapter->OweCertCounter = 0;
        }
    }
    StoreAllowed(port, p, false, 0);
    StoreDisallowed(port, p);
    FreeFtEntries(port);
    StoreFtInitial(adapter, port, p);
    StorePmkids(adapter, port, p, (adapter->Registry.CertReg & 0x2) != 0);

    port->SettingsBytes[0] = p->Settings.HiddenNetwork;
    port->SettingsBytes[1] = p->Settings.ExcludeUnencrypted;
    SetRoamingControl(adapter, p);
}

NTSTATUS WdiTaskRoam(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (gWdiTaskStandIn != nullptr) {
        adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_ROAM] = 0;
        return gWdiTaskStandIn(adapter, request, parameters);
    }
    std::memset(adapter->RoamRecord, 0, sizeof(adapter->RoamRecord));
    adapter->RoamEndTime = os::Clock::ToLocalTime(os::Clock::SystemTime());
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_ROAM] = 0;
    const auto* p = static_cast<const WdiConnectParameters*>(parameters);
    if (p == nullptr) return kNoParameters;
    if (!HwTestModeAllows(adapter, false)) return STATUS_UNSUCCESSFUL;
    // Each roam the OS asks for raises the signal limit of the next
    // roaming hint until a link comes up.
    port->RoamCounter++;
    port->RoamTriggered = 0;
    port->RoamIndicationCount = 0;

    // All four conditions must hold to end the roam here: no better access point, no bypass in the
    // request, no roam to the same AP asked for, and no roam target remembered. The task is then
    // completed with success while the failure is kept in the port's fields, and the current link
    // is left alone.
    if (!CheckHasBetterAp(adapter, port, kBetterApMode) && p->Settings.BypassBetterApCheck != 1 &&
        adapter->RoamToSame != 1 && AllZero(port->LastRoamAddr, 6)) {
        port->FailedRoamCount++;
        port->RoamFailed = 1;
        PlatformIndicateConnectionCompletion(adapter, port, STATUS_SUCCESS, kRoamCallerCode);
        return STATUS_SUCCESS;
    }
    port->FailedRoamCount = 0;
    port->RoamFailed = 0;
    if (port->PortNumber < MAX_PORT_NUM) adapter->RoamingNeeded[port->PortNumber] = 0;

    port->RoamRequestKind = p->Settings.RequestKind;
    port->RoamNeededReason = p->Settings.BypassBetterApCheck;
    // Sent before the link is ended, while this task has not yet touched the connection that
    // CurrentBssid names.
    WdiEventIndicationDisassociation(adapter, port, port->CurrentBssid, 2);
    if (MlmeSyncMacTabMatchedRoleType(port, 1) == nullptr) return STATUS_UNSUCCESSFUL;
    if (Connected(port)) EndCurrentLink(adapter, port);

    // As for a connect: the stored request changes only while no message
    // runs.
    const bool claimed = MlmeClaimHandler(adapter);
    StoreAllowed(port, p, true, adapter->RoamToSame);
    if (p->Settings.RequestKind == 1 && port->ConnectAnyBssid == 0 && CandidateCount(p) != 0) {
        // The first candidate is remembered as the target if some candidate is not the current
        // access point, or if a roam to the same one was asked for. A remembered target keeps the
        // next roam from ending early in the better-AP check.
        bool differs = adapter->RoamToSame == 1;
        for (uint32_t i = 0; i < CandidateCount(p); ++i) {
            if (std::memcmp(Candidate(p, i)->Bssid, port->CurrentBssid, 6) != 0) differs = true;
        }
        if (differs) std::memcpy(port->LastRoamAddr, Candidate(p, 0)->Bssid, 6);
    }
    std::memset(port->SecondRoamAddr, 0, 6);
    // The request to roam to the same AP holds for one roam, so it is cleared only after
    // StoreAllowed and the test above have read it.
    adapter->RoamToSame = 0;
    port->RoamMark = 1;
    port->RoamFlag = 1;
    StoreSecurityAndSsid(adapter, port, p);
    StoreConnectionMarks(port);
    StoreDisallowed(port, p);
    StorePmkids(adapter, port, p, false);
    FreeFtEntries(port);
    StoreFtReassoc(adapter, port, p);
    port->SettingsBytes[0] = p->Settings.HiddenNetwork;
    port->SettingsBytes[1] = p->Settings.ExcludeUnencrypted;
    if (p->Settings.PhyModeMark == 1) port->PhyModeMark = 1;
    SetRoamingControl(adapter, p);
    MlmeCancelPeriodicExecTimer(adapter);
    MlmeArmPeriodicExecTimer(adapter, 100);
    const NTSTATUS status = MlmeConnectRequest(adapter, port);
    if (claimed) MlmeReleaseHandler(adapter);
    return status;
}

// ---------------------------------------------------------------- security setters

void WdiSetAuthenticationAlgorithm(AdapterContext* adapter, PortContext* port, uint32_t algorithm) {
    if (adapter == nullptr || port == nullptr || IsApPort(port)) return;
    // A port that is connecting or further along keeps its algorithm, so an attempt under way does
    // not change beneath the MLME. P2P ports are exempt.
    if (port->ConnectionState >= CONNECT_PORT_STATE_CONNECTING && !IsP2pPort(port)) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "port %u: authentication %u refused while connecting",
                 port->PortNumber, algorithm);
        return;
    }
    // The alias 0x80000009 is stored as AUTH_RSNA_PSK. Comparing the mapped value means that
    // repeating the same request does not run KVDXSetDefaultCipher again.
    const uint32_t mode = algorithm == kAuthSha256Alias ? AUTH_RSNA_PSK : algorithm;
    if (mode != port->Cipher.AuthAlgorithm) {
        port->Cipher.AuthAlgorithm = mode;
        KVDXSetDefaultCipher(adapter, port);
    }
    port->Enterprise192 = 0;
    // Value 11 is kept as AUTH_RSNA plus the Enterprise192 flag, so code that reads the algorithm
    // alone sees ordinary RSNA. The flag is reset just above, so a later request for another
    // algorithm drops it.
    if (algorithm == kAuthEnterprise192) {
        port->Cipher.AuthAlgorithm = AUTH_RSNA;
        port->Enterprise192 = 1;
    }
    port->SaeMark = algorithm == AUTH_WPA3_SAE ? 1 : 0;
}

void WdiSettUnicastCipherAlgorithm(AdapterContext* adapter, PortContext* port, uint32_t cipher) {
    if (adapter == nullptr || port == nullptr) return;
    // An access point stores the value as given and rebuilds its RSN element from it. That rebuild
    // reads the stored algorithm, so the algorithm has to be set before the cipher.
    if (IsApPort(port)) {
        port->Cipher.UnicastCipher = cipher;
        port->PairwiseCipher = cipher;
        ApSetupRsnIe(adapter, port, port->Cipher.AuthAlgorithm, cipher);
        return;
    }
    if (port->ConnectionState >= CONNECT_PORT_STATE_CONNECTING && !IsP2pPort(port)) return;
    if (cipher == kCipherGcmpAlias) cipher = CIPHER_CCMP;
    port->Cipher.UnicastCipher = cipher;
    port->PairwiseCipher = cipher;
    port->UnicastCipherCopy[0] = cipher;
    port->UnicastCipherCopy[1] = cipher;
    // EncryptionStatus must be set before the PHY mode is worked out below, because
    // ReviewedPhyMode tests it along with the cipher. Cipher 2, for example, gives status 3, which
    // limits the mode on its own.
    switch (cipher) {
        case 1:
            port->EncryptionStatus = 1;
            break;
        case 2:
            port->EncryptionStatus = 3;
            break;
        case 4:
            port->EncryptionStatus = 4;
            break;
        case 5:
        case kCipherWepAny:
            port->EncryptionStatus = 2;
            break;
        default:
            port->EncryptionStatus = 0;
            break;
    }
    if (port->PortType == PORT_TYPE_STATION && cipher == kCipherWepAny &&
        HoldsWpsElement(port->ExtraAssocIes, port->ExtraAssocIesLen)) {
        return;
    }
    // The mode is left alone for P2P ports and while no access point is recorded in CurrentBssid.
    if (IsP2pPort(port) || AllZero6(port->CurrentBssid)) return;
    const uint8_t mode = ReviewedPhyMode(cipher, port->EncryptionStatus, port->WirelessMode);
    // With the mark set the mode is applied within this call; otherwise it is queued as an
    // internal command and takes effect later.
    if (port->PhyModeMark == 1) {
        MlmeInfoSetPhyMode(adapter, port, mode, 0);
    } else {
        const uint32_t word = mode;
        ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_SET_PHY_MODE, &word, sizeof(word));
    }
}

// An access point takes only the first value. Other ports keep a list cut to
// MULTICAST_CIPHER_SLOTS, and the single MulticastCipher field is filled only when exactly one
// value is offered: one value is copied there, two leave it at 0.
void WdiSetMulticastCipherAlgorithm(AdapterContext* adapter, PortContext* port, uint32_t count,
                                    const uint32_t* values) {
    if (adapter == nullptr || port == nullptr || (count != 0 && values == nullptr)) return;
    auto normal = [](uint32_t v) { return v == kCipherGcmpAlias ? CIPHER_CCMP : v; };
    if (IsApPort(port)) {
        if (count == 0) return;
        port->Cipher.MulticastCipher = normal(values[0]);
        port->GroupCipher = normal(values[0]);
        return;
    }
    const uint32_t kept = std::min(count, MULTICAST_CIPHER_SLOTS);
    // The list is zeroed first, so a shorter list leaves no ciphers from an earlier request behind
    // its end.
    std::memset(port->Cipher.MulticastCiphers, 0, sizeof(port->Cipher.MulticastCiphers));
    for (uint32_t i = 0; i < kept; ++i) port->Cipher.MulticastCiphers[i] = normal(values[i]);
    port->Cipher.MulticastCipherCount = kept;
    port->Cipher.MulticastCipher = count == 1 ? normal(values[0]) : 0;
}

// DesiredSsidRecord is updated on every call, but the DesiredSsid bytes only for a connected port
// or an access point. SsidChanged marks the connected case alone.
void WdiSetDesiredSsidList(AdapterContext* adapter, PortContext* port, const SsidRecord* ssid) {
    if (adapter == nullptr || port == nullptr || ssid == nullptr) return;
    const uint32_t length = std::min<uint32_t>(ssid->Length, MAX_LEN_OF_SSID);
    if (port->ConnectionState == kConnectedState || IsApPort(port)) {
        std::memset(port->DesiredSsid, 0, sizeof(port->DesiredSsid));
        std::memcpy(port->DesiredSsid, ssid->Ssid, length);
        port->DesiredSsidLength = static_cast<uint8_t>(length);
        if (port->ConnectionState == kConnectedState) port->SsidChanged = 1;
    }
    port->DesiredSsidRecord = *ssid;
    // The record is copied whole, so its length has to be replaced with the capped one afterwards.
    port->DesiredSsidRecord.Length = length;
}

void WdiSetHessidList(AdapterContext* adapter, PortContext* port, const uint8_t* list,
                      uint32_t count) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_STATION) return;
    // The size passed to the free comes from HessidCount, so the count may be zeroed only
    // afterwards. The old list is gone even if the new one is then refused or cannot be allocated.
    if (port->Hessids != nullptr) FreeMemoryWithMetaData(port->Hessids, port->HessidCount * 6);
    port->Hessids = nullptr;
    port->HessidCount = 0;
    // The limit keeps the byte size within 16 bits: 65535 / 6 gives at most 10922 entries, or
    // 65532 bytes.
    if (count == 0 || list == nullptr || count > UINT16_MAX / 6) return;
    uint8_t* copy = nullptr;
    if (ALLOC_MEM(adapter, &copy, count * 6, CONNECT_HESSID_POOL_TAG) != STATUS_SUCCESS) return;
    std::memcpy(copy, list, count * 6);
    port->Hessids = copy;
    port->HessidCount = count;
    DumpHessid(adapter, port);
}

// Longer elements are cut to HOTSPOT_IE_MAX. Bytes past the new length are not cleared, so readers
// must go by HotspotIeLength, which is 0 for a null element.
void WdiSetHotspotIe(PortContext* port, const uint8_t* element, uint32_t length) {
    if (port == nullptr || port->PortType != PORT_TYPE_STATION) return;
    const uint32_t n = std::min<uint32_t>(length, HOTSPOT_IE_MAX);
    port->HotspotIePresent = 1;
    if (element != nullptr && n != 0) std::memcpy(port->HotspotIe, element, n);
    port->HotspotIeLength = static_cast<uint8_t>(element != nullptr ? n : 0);
}

// Swaps a buffer and its length as a pair. Empty input succeeds and leaves null and 0, while input
// over the limit returns NDIS_STATUS_INVALID_LENGTH and changes nothing. As the copy is made
// before the free, the input may even point into the old buffer.
NTSTATUS WdiConnectReplaceElements(AdapterContext* adapter, uint8_t** buffer, uint32_t* length,
                                   std::span<const uint8_t> bytes, uint32_t limit) {
    // The old elements go only once the new ones are taken: a value too
    // long, or memory that cannot be had, leaves what was there.
    const bool none = bytes.empty() || bytes.data() == nullptr;
    if (!none && bytes.size() > limit) return NDIS_STATUS_INVALID_LENGTH;
    uint8_t* copy = nullptr;
    const auto n = none ? 0u : static_cast<uint32_t>(bytes.size());
    if (!none) {
        if (ALLOC_MEM(adapter, &copy, n, CONNECT_ELEMENT_POOL_TAG) != STATUS_SUCCESS ||
            copy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy, bytes.data(), n);
    }
    // The free needs the old length, so this has to come before the new pair is written.
    if (*buffer != nullptr) FreeMemoryWithMetaData(*buffer, *length);
    *buffer = copy;
    *length = n;
    return STATUS_SUCCESS;
}

// Releases the element buffers the port owns. Each one is freed with its recorded length before
// pointer and length are reset, so a repeated call finds null pointers and does not free them
// twice.
void WdiConnectFreePortElements(PortContext* port) {
    if (port == nullptr) return;
    if (port->ExtraAssocIes != nullptr) FreeMemoryWithMetaData(port->ExtraAssocIes, port->ExtraAssocIesLen);
    port->ExtraAssocIes = nullptr;
    port->ExtraAssocIesLen = 0;
    if (port->OweDhIe != nullptr) FreeMemoryWithMetaData(port->OweDhIe, port->OweDhIeLen);
    port->OweDhIe = nullptr;
    port->OweDhIeLen = 0;
    if (port->Hessids != nullptr) FreeMemoryWithMetaData(port->Hessids, port->HessidCount * 6);
    port->Hessids = nullptr;
    port->HessidCount = 0;
    FreeFtEntries(port);
}
