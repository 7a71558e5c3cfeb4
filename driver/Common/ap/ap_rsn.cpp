/*
 * Builds the port's WPA and RSN element bodies from its authentication mode and cipher, then
 * judges a client by comparing four-byte suites at fixed offsets in its element with the port's
 * own bytes. ApSetupRsnIe fills the bodies and has to run before the checks, since every compare
 * against an empty body fails. A client's element is checked for group cipher, pairwise cipher and
 * AKM in that order; the checks note its mode and cipher in its table entry and end in a reason
 * code or 0. ApWpaDisassocPeer tells a client the reason and removes its records.
 */
#include "driver/Common/ap/ap_rsn.h"

#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr uint8_t kWpaOui[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kRsnOui[3] = {0x00, 0x0F, 0xAC};
constexpr uint8_t kSuiteTkip = 2;
constexpr uint8_t kSuiteCcmp = 4;
constexpr uint8_t kAkm8021x = 1;
constexpr uint8_t kAkmPsk = 2;
constexpr uint32_t kCallerWpa = 0x00C30000;
constexpr uint32_t kMgmtTokenCounter = 3;
constexpr uint8_t kSubtypeDisassoc = 10;

// Where a client's fields lie, counted from the element's id.
constexpr size_t kRsnGroupAt = 4, kRsnPairwiseAt = 10, kRsnAkmAt = 16;
// Each WPA offset is 4 more than its RSN counterpart because a WPA body opens with an OUI and a
// type byte before the version. All of them assume a single pairwise suite in the client's
// element.
constexpr size_t kWpaGroupAt = 8, kWpaPairwiseAt = 14, kWpaAkmAt = 20;
// And in the port's bodies (counted from the body's start).
constexpr size_t kBodyRsnGroup = 2, kBodyWpaGroup = 6;

bool Mixed(uint32_t auth) { return auth == AP_AUTH_MIXED || auth == AP_AUTH_MIXED_PSK; }
// The mixed modes count as WPA here and as RSN in RsnAuth, which is why ApSetupRsnIe builds two
// bodies for them.
bool WpaAuth(uint32_t auth) { return auth == AP_AUTH_WPA || auth == AP_AUTH_WPA_PSK || Mixed(auth); }
bool RsnAuth(uint32_t auth) {
    return auth == AP_AUTH_RSNA || auth == AP_AUTH_RSNA_PSK || Mixed(auth);
}
bool EnterpriseAkm(uint32_t auth) {
    return auth == AP_AUTH_WPA || auth == AP_AUTH_RSNA || auth == AP_AUTH_MIXED;
}

// Appends without a bounds check, so the buffer must hold the longest body BuildBody makes: 28
// bytes, for WPA with the mixed cipher. Integers go low byte first, as the elements need.
struct BodyWriter {
    uint8_t* out;
    size_t at = 0;
    void U8(uint8_t v) { out[at++] = v; }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void Suite(const uint8_t oui[3], uint8_t type) {
        for (int i = 0; i < 3; ++i) U8(oui[i]);
        U8(type);
    }
};

// Builds one body; false (nothing written) for a cipher it cannot name.
bool BuildBody(uint8_t* body, uint8_t* length, bool wpa, uint32_t auth, uint32_t cipher,
               uint8_t preAuth) {
    const uint8_t* oui = wpa ? kWpaOui : kRsnOui;
    BodyWriter w{body};
    if (wpa) w.Suite(kWpaOui, 1);
    w.U16(1);
    // With a single cipher the same suite serves as group and pairwise cipher. An RSN body is then
    // 20 bytes: version 2, group 4, count 2, pairwise 4, count 2, AKM 4, capabilities 2.
    if (cipher == AP_CIPHER_TKIP || cipher == AP_CIPHER_CCMP) {
        const uint8_t suite = cipher == AP_CIPHER_TKIP ? kSuiteTkip : kSuiteCcmp;
        w.Suite(oui, suite);
        w.U16(1);
        w.Suite(oui, suite);
    } else if (cipher == AP_CIPHER_MIXED) {
        // The group suite is TKIP so that clients of either cipher can read group frames; it
        // agrees with the ApGroupCipher that ApSetupRsnIe sets. The second pairwise suite moves
        // the AKM 4 bytes on.
        w.Suite(oui, kSuiteTkip);
        w.U16(2);
        w.Suite(oui, kSuiteTkip);
        w.Suite(oui, kSuiteCcmp);
    } else {
        // The length is left untouched; ApSetupRsnIe clears whatever bytes the body got before
        // this point.
        return false;
    }
    w.U16(1);
    w.Suite(oui, EnterpriseAkm(auth) ? kAkm8021x : kAkmPsk);
    // Bit 0 of the RSN capabilities announces pre-authentication; a WPA body carries zero here.
    w.U16(wpa ? 0 : static_cast<uint16_t>(preAuth != 0 ? 1 : 0));
    *length = static_cast<uint8_t>(w.at);
    return true;
}

// The port's body that a client's element of this kind is checked against.
std::span<const uint8_t> PortBody(const PortContext* port, uint8_t id) {
    // Any id other than RSN is taken as WPA. A port with one mode has only the first body, so an
    // element of the other kind meets different OUI bytes there and is refused.
    const bool wpaClient = id != kEidRsn;
    if (Mixed(port->Cipher.AuthAlgorithm) && !wpaClient) {
        return {port->ApRsnSecond, port->ApRsnSecondLength};
    }
    return {port->ApRsnFirst, port->ApRsnFirstLength};
}

// The client's four bytes at the offset counted from its element id.
bool ClientSuite(std::span<const uint8_t> body, size_t fromId, const uint8_t** suite) {
    // The body starts after id and length, hence the 2 taken off. For the RSN AKM, 16 becomes 14
    // and the body needs at least 18 bytes. An offset below 2 would wrap around in size_t, so it
    // is refused first.
    if (fromId < 2 || fromId - 2 + 4 > body.size()) return false;
    *suite = body.data() + (fromId - 2);
    return true;
}

// A port body too short for the suite, or empty, counts as a mismatch rather than being read past
// its length.
bool SameSuite(const uint8_t* client, std::span<const uint8_t> portBody, size_t at) {
    return at + 4 <= portBody.size() && std::memcmp(client, portBody.data() + at, 4) == 0;
}

}  // namespace

void ApSetupRsnIe(AdapterContext*, PortContext* port, uint32_t authentication, uint32_t cipher) {
    if (port == nullptr) return;
    // Set for every authentication mode, even those that leave the bodies alone: the mixed cipher
    // gives TKIP, any other cipher is its own group cipher.
    port->ApGroupCipher = cipher == AP_CIPHER_MIXED ? AP_CIPHER_TKIP : cipher;
    if (!WpaAuth(authentication) && !RsnAuth(authentication)) return;
    // Both bodies are cleared up front; otherwise going from a mixed mode to a single one would
    // leave the old RSN body in the second slot.
    port->ApRsnFirstLength = 0;
    port->ApRsnSecondLength = 0;
    std::memset(port->ApRsnFirst, 0, sizeof port->ApRsnFirst);
    std::memset(port->ApRsnSecond, 0, sizeof port->ApRsnSecond);
    bool built = true;
    if (WpaAuth(authentication)) {
        built = BuildBody(port->ApRsnFirst, &port->ApRsnFirstLength, true, authentication, cipher,
                          port->ApPreAuth);
    }
    if (built && RsnAuth(authentication)) {
        // RSN takes the second slot only in the mixed modes, where WPA already fills the first.
        // PortBody relies on this layout.
        const bool second = Mixed(authentication);
        built = BuildBody(second ? port->ApRsnSecond : port->ApRsnFirst,
                          second ? &port->ApRsnSecondLength : &port->ApRsnFirstLength, false,
                          authentication, cipher, port->ApPreAuth);
    }
    if (!built) {
        // A cipher these modes cannot announce: nothing half-built stays.
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "security element: cipher 0x%x with authentication %u",
                 cipher, authentication);
        port->ApRsnFirstLength = 0;
        port->ApRsnSecondLength = 0;
        std::memset(port->ApRsnFirst, 0, sizeof port->ApRsnFirst);
        std::memset(port->ApRsnSecond, 0, sizeof port->ApRsnSecond);
    }
}

bool ApWpaCheckMcast(AdapterContext*, PortContext* port, uint8_t id, std::span<const uint8_t> body,
                     MacTableEntry* entry) {
    if (port == nullptr || entry == nullptr) return false;
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    // Written before the element is judged, so the entry holds a mode even when the client is
    // refused. On a mixed port the element's id narrows it to WPA or RSNA, keeping the PSK or
    // 802.1X kind.
    entry->AuthMode = auth;
    if (Mixed(auth)) {
        const bool psk = auth == AP_AUTH_MIXED_PSK;
        entry->AuthMode = id == kEidRsn ? (psk ? AP_AUTH_RSNA_PSK : AP_AUTH_RSNA)
                                        : (psk ? AP_AUTH_WPA_PSK : AP_AUTH_WPA);
    }
    const uint8_t* suite = nullptr;
    // The element (id and length counted) must be longer than 5 bytes.
    if (body.size() + 2 <= 5 || !ClientSuite(body, id == kEidRsn ? kRsnGroupAt : kWpaGroupAt, &suite)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "element %u: too short for a group cipher", id);
        return false;
    }
    const std::span<const uint8_t> mine = PortBody(port, id);
    const bool ok = SameSuite(suite, mine, id == kEidRsn ? kBodyRsnGroup : kBodyWpaGroup);
    if (!ok) DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "element %u: group cipher refused", id);
    return ok;
}

bool ApWpaCheckUcast(AdapterContext*, PortContext* port, uint8_t id, std::span<const uint8_t> body,
                     MacTableEntry* entry) {
    if (port == nullptr || entry == nullptr) return false;
    // Starts as the port's setting, which is final for a single cipher. On a mixed port a match
    // below narrows it to TKIP or CCMP, while a refusal leaves it mixed.
    entry->Cipher = port->Cipher.UnicastCipher;
    const uint8_t* suite = nullptr;
    if (body.size() + 2 <= 15 ||
        !ClientSuite(body, id == kEidRsn ? kRsnPairwiseAt : kWpaPairwiseAt, &suite)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "element %u: too short for a pairwise cipher", id);
        return false;
    }
    const std::span<const uint8_t> mine = PortBody(port, id);
    // Offset of the port's first pairwise suite: 8 for RSN, 12 for WPA. On a mixed port TKIP lies
    // there and CCMP 4 bytes later, in the order BuildBody writes them.
    const size_t first = (id == kEidRsn ? kRsnPairwiseAt : kWpaPairwiseAt) - 2;
    if (port->Cipher.UnicastCipher == AP_CIPHER_MIXED) {
        if (SameSuite(suite, mine, first)) {
            entry->Cipher = AP_CIPHER_TKIP;
            return true;
        }
        if (SameSuite(suite, mine, first + 4)) {
            entry->Cipher = AP_CIPHER_CCMP;
            return true;
        }
    } else if (SameSuite(suite, mine, first)) {
        return true;
    }
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "element %u: pairwise cipher refused", id);
    return false;
}

bool ApWpaCheckAuth(AdapterContext*, PortContext* port, uint8_t id, std::span<const uint8_t> body,
                    MacTableEntry* entry) {
    if (port == nullptr || entry == nullptr) return false;
    const size_t at = id == kEidRsn ? kRsnAkmAt : kWpaAkmAt;
    const uint8_t* suite = nullptr;
    if (body.size() + 2 <= 15 || !ClientSuite(body, at, &suite)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "element %u: too short for an AKM", id);
        return false;
    }
    const std::span<const uint8_t> mine = PortBody(port, id);
    // The client's AKM at 16 from the id is compared with the port's RSN body at 14. With the
    // mixed cipher the port's AKM is at 18, which is the at + 2 tried next.
    bool ok = SameSuite(suite, mine, at - 2);
    // With two pairwise suites the port's AKM lies four bytes further.
    if (!ok && port->Cipher.UnicastCipher == AP_CIPHER_MIXED) ok = SameSuite(suite, mine, at + 2);
    if (!ok) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "element %u: AKM refused (cipher %s)", id,
                 entry->Cipher == AP_CIPHER_TKIP ? "TKIP" : "CCMP");
    }
    return ok;
}

// The first failed check decides the reason. The pairwise check has to precede the AKM check,
// whose refusal message reads the entry's Cipher. A null port or entry comes back as an invalid
// group cipher.
uint16_t ApWpaCheckClientElement(AdapterContext* adapter, PortContext* port, uint8_t id,
                                 std::span<const uint8_t> body, MacTableEntry* entry) {
    if (!ApWpaCheckMcast(adapter, port, id, body, entry)) return AP_REASON_INVALID_GROUP_CIPHER;
    if (!ApWpaCheckUcast(adapter, port, id, body, entry)) return AP_REASON_INVALID_PAIRWISE_CIPHER;
    if (!ApWpaCheckAuth(adapter, port, id, body, entry)) return AP_REASON_INVALID_ELEMENT;
    return 0;
}

void ApWpaDisassocPeer(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                       uint16_t reason) {
    if (adapter == nullptr || port == nullptr || entry == nullptr) return;
    uint8_t address[6];
    // Address and indexes are copied out first, so nothing after this depends on the entry, which
    // the last step deletes and resets.
    std::memcpy(address, entry->Addr, 6);
    const uint8_t wlanIndex = entry->WlanIndex;
    const uint8_t staRec = entry->StaRecIndex;
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerWpa, &block) != STATUS_SUCCESS || block == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "security refusal: no MLME block");
        return;
    }
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(block, MGMT_HEADER_LENGTH),
                      kSubtypeDisassoc, 0, address, port->CurrentBssid);
    // The frame body is just the reason code, low byte first: reason 18 goes out as 0x12 0x00.
    block[MGMT_HEADER_LENGTH] = static_cast<uint8_t>(reason);
    block[MGMT_HEADER_LENGTH + 1] = static_cast<uint8_t>(reason >> 8);
    const uint8_t token = NextSeqToken(adapter, kMgmtTokenCounter, true);
    // The frame is handed over while the client's records still exist. A failed send is only
    // logged, and the records are removed all the same.
    if (NdisCommonHifMiniportMMRequest(adapter, block, MGMT_HEADER_LENGTH + 2, token) !=
        STATUS_SUCCESS) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "security refusal: disassociation not sent");
    }
    // The client authenticated, so the firmware holds its record too.
    ZqCmdSendStaRecRemove(adapter, 0, staRec, port->BssIndex);
    MacTableDeleteAndResetEntry(adapter, port, wlanIndex, address, 1);
}
