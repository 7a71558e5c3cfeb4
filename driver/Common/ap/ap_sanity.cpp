/*
 * Turns raw management frames into the records the access point's MLME works from. Each public
 * parser checks its pointers, clears its record, bounds the frame's size with SizeOk, copies the
 * fixed fields at their offsets and, apart from authentication and deauthentication, hands the
 * rest to WalkElements with a callback that fills the record. Association and reassociation share
 * ParseAssoc, where a flag selects the places in which the two differ. Nothing is kept between
 * calls; the client table, the port's state and the current channel are only read. A refusal can
 * come after some fields were stored, so a record counts only when its parser returned true.
 */
#include "driver/Common/ap/ap_sanity.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/he/he.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Offsets from the frame's start. The fixed fields end at 28 for association (capability, listen
// interval), 34 for reassociation (the current AP's address added), 30 for authentication, 26 for
// deauthentication and 36 for a beacon (8-byte timestamp, interval, capability). Each value is
// both the shortest frame accepted and, where elements follow, the place they start.
constexpr size_t kHeader = 24;
constexpr size_t kAssocFixed = kHeader + 4;
constexpr size_t kReassocFixed = kHeader + 10;
constexpr size_t kAuthFixed = kHeader + 6;
constexpr size_t kDeauthFixed = kHeader + 2;
constexpr size_t kBeaconFixed = kHeader + 12;
// The challenge element has its id at byte 30, its length at 31 and its text at 32 to 159, so a
// frame that carries it has at least 160 bytes.
constexpr size_t kChallengeAt = kAuthFixed;
constexpr uint8_t kChallengeLength = 128;

constexpr uint8_t kOuiP2p[4] = {0x50, 0x6F, 0x9A, 0x09};
constexpr uint8_t kOuiOwnCap[3] = {0x02, 0x5A, 0x11};
constexpr uint8_t kOuiVendorHt[3] = {0x00, 0x90, 0x4C};
constexpr uint8_t kWmmInfo[6] = {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01};
constexpr uint8_t kOuiWps[4] = {0x00, 0x50, 0xF2, 0x04};
constexpr uint8_t kOuiWpa[4] = {0x00, 0x50, 0xF2, 0x01};
constexpr uint8_t kVendorHtCapType = 51;
// Shortest security body that is stored. RSN bodies of 2 bytes (version alone) or 6 bytes (version
// and group suite) are well formed but fall below it, so they are neither stored nor marked
// invalid.
constexpr uint8_t kRsnMin = 9;

// Rates given to an association request whose supported-rates element is empty or longer than
// twelve bytes; reassociation does not use them.
constexpr uint8_t kDefaultRates[8] = {0x82, 0x84, 0x8B, 0x96, 0x12, 0x24, 0x48, 0x6C};

// Traces the reason and returns false from the enclosing function. Inside an element callback it
// would leave only the lambda, which is why the callbacks set a flag and the REFUSE follows after
// the walk. The do/while wrapper makes it one statement, so it can stand after an if without
// braces.
#define REFUSE(why)                                                          \
    do {                                                                     \
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "%s: %s", __func__, why);         \
        return false;                                                        \
    } while (0)

// Little-endian, as 802.11 sends its fields: bytes 01 00 give 1. There is no bounds check here, so
// the caller must already know that at + 1 lies inside the span.
uint16_t U16(std::span<const uint8_t> f, size_t at) {
    return static_cast<uint16_t>(f[at] | f[at + 1] << 8);
}

bool HtPhyMode(const PortContext* port) { return port->PhyMode >= 5 && port->PhyMode <= 13; }

bool Starts(std::span<const uint8_t> body, const uint8_t* prefix, size_t n) {
    return body.size() >= n && std::memcmp(body.data(), prefix, n) == 0;
}

// Supported rates then extended rates, at most twelve in all.
void AppendRates(uint8_t* rates, uint8_t* count, std::span<const uint8_t> body) {
    // Rates beyond the room left are dropped silently: with 8 stored and 6 more offered, room is 4
    // and the count ends at 12. The min keeps the subtraction from wrapping should the count ever
    // exceed the limit.
    const size_t room = AP_RATES_MAX - std::min<size_t>(*count, AP_RATES_MAX);
    const size_t n = std::min(room, body.size());
    std::memcpy(rates + *count, body.data(), n);
    *count = static_cast<uint8_t>(*count + n);
}

// An RSN element's body holds together: version 1, then each field in
// its order whole or the body ends before it: the group suite, the
// pairwise and AKM suite lists (a count of at least one and every suite it
// counts), the capabilities, the PMKID list and the group management
// suite. What follows the last field is left alone.
bool RsnBodyWellFormed(std::span<const uint8_t> body) {
    // A common body with one pairwise and one AKM suite adds up to 2 + 4 + (2 + 4) + (2 + 4) + 2 =
    // 20 bytes and ends after the capabilities.
    constexpr size_t kSuite = 4;
    constexpr size_t kPmkid = 16;
    if (body.size() < 2 || U16(body, 0) != 1) return false;
    size_t at = 2;
    // Cannot wrap, because at moves forward only after the bytes it skips were found to be there.
    // A new field must keep that order.
    const auto left = [&] { return body.size() - at; };
    if (left() == 0) return true;
    if (left() < kSuite) return false;
    at += kSuite;
    for (int list = 0; list < 2; ++list) {  // pairwise, then AKM
        if (left() == 0) return true;
        if (left() < 2) return false;
        const size_t count = U16(body, at);
        at += 2;
        // Dividing what is left avoids multiplying a count taken from the frame. The division
        // rounds down, so a count of 2 with 7 bytes left is refused: 7 / 4 is 1.
        if (count == 0 || count > left() / kSuite) return false;
        at += count * kSuite;
    }
    if (left() == 0) return true;
    if (left() < 2) return false;
    at += 2;  // capabilities
    if (left() == 0) return true;
    if (left() < 2) return false;
    const size_t pmkids = U16(body, at);
    at += 2;
    // Unlike the suite lists, a PMKID count of zero is accepted; the group management suite may
    // follow it directly.
    if (pmkids > left() / kPmkid) return false;
    at += pmkids * kPmkid;
    // The group management suite is either absent or whole, so 1 to 3 leftover bytes make the body
    // malformed.
    return left() == 0 || left() >= kSuite;
}

// Has to pass before any fixed field is read, since U16 and the copies rely on it. The caller
// passes its own __func__, because the name taken here would be SizeOk for every trace.
bool SizeOk(std::span<const uint8_t> frame, size_t fixed, const char* func) {
    if (frame.size() < fixed) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "%s: %zu bytes, shorter than its fixed fields", func,
                 frame.size());
        return false;
    }
    if (frame.size() > MAX_MLME_MSG_LEN) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "%s: %zu bytes, longer than a message", func,
                 frame.size());
        return false;
    }
    return true;
}

// Both request kinds go through here and return true even when the security element is unusable:
// RsnInvalid reports that, and the caller has to look at it. With reassoc set, the elements start
// 6 bytes later, a later SSID replaces an earlier one, too many supported rates refuse the frame
// instead of selecting the defaults, and the P2P data is stored in another form.
bool ParseAssoc(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> frame,
                bool reassoc, ApAssocReqInfo* out) {
    if (adapter == nullptr || port == nullptr || out == nullptr) return false;
    *out = ApAssocReqInfo{};
    if (!SizeOk(frame, reassoc ? kReassocFixed : kAssocFixed, __func__)) return false;
    std::memcpy(out->Addr2, frame.data() + 10, 6);
    out->CapabilityInfo = U16(frame, kHeader);
    out->ListenInterval = U16(frame, kHeader + 2);
    if (reassoc) std::memcpy(out->CurrentAp, frame.data() + kHeader + 4, 6);
    // A sender without an entry is still parsed, but its RSN or WPA element is not stored, so
    // RsnId stays 0 for it.
    const MacTableEntry* entry = MacTableLookup(adapter, port, out->Addr2);
    if (entry == nullptr) DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "association request of a stranger");

    bool defaultRates = false;
    bool tooLong = false;
    uint32_t rsnElements = 0;
    const bool walked = WalkElements(
        frame, reassoc ? kReassocFixed : kAssocFixed,
        [&](uint8_t id, std::span<const uint8_t> body, size_t at) {
            // The element with its id and length bytes, for the uses below that need more than the
            // body.
            const std::span<const uint8_t> element = frame.subspan(at, 2 + body.size());
            switch (id) {
                case kEidSsid:
                    if (body.size() > 32) {
                        tooLong = true;
                        return false;
                    }
                    // In an association request the first SSID holds; in a reassociation request
                    // the last one does, and the clearing below removes the tail of a longer
                    // earlier one.
                    if (out->SsidSeen && !reassoc) break;
                    std::memset(out->Ssid, 0, sizeof out->Ssid);
                    std::memcpy(out->Ssid, body.data(), body.size());
                    out->SsidLength = static_cast<uint8_t>(body.size());
                    out->SsidSeen = true;
                    break;
                case kEidSupportedRates:
                    if (body.size() > AP_RATES_MAX && reassoc) {
                        tooLong = true;
                        return false;
                    }
                    out->RatesSeen = true;
                    if (!reassoc && (body.empty() || body.size() > AP_RATES_MAX)) {
                        // Stays set for the rest of the walk: extended rates that follow are
                        // skipped, and the defaults replace whatever was collected once the walk
                        // has ended.
                        defaultRates = true;
                        break;
                    }
                    // Restarts the list, so rates from an extended element that came before this
                    // one are lost; the usual order, supported then extended, keeps both.
                    out->RatesLength = 0;
                    AppendRates(out->Rates, &out->RatesLength, body);
                    break;
                case kEidExtendedSupportedRates:
                    if (!defaultRates) AppendRates(out->Rates, &out->RatesLength, body);
                    break;
                case kEidHtCapabilities:
                    if (!HtPhyMode(port)) break;
                    // A longer body is accepted and cut to the 26 bytes the record holds; a
                    // shorter one is traced and ignored without refusing the request.
                    if (body.size() >= sizeof out->HtCapabilities) {
                        std::memcpy(out->HtCapabilities, body.data(), sizeof out->HtCapabilities);
                        out->HtLength = sizeof out->HtCapabilities;
                    } else {
                        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "HT capabilities of %zu bytes",
                                 body.size());
                    }
                    break;
                case kEidVhtCapabilities:
                    // Only the exact 12 bytes are taken here, while the beacon parser accepts a
                    // longer body.
                    if (body.size() == sizeof out->VhtCapabilities) {
                        std::memcpy(out->VhtCapabilities, body.data(), body.size());
                        out->VhtLength = sizeof out->VhtCapabilities;
                    }
                    break;
                case kEidExtendedCapabilities:
                    // A body of more than 16 bytes is ignored as a whole, not truncated.
                    if (body.size() <= sizeof out->ExtCapabilities) {
                        std::memcpy(out->ExtCapabilities, body.data(), body.size());
                        out->ExtCapLength = static_cast<uint8_t>(body.size());
                    }
                    break;
                case kEidOperatingModeNotification:
                    if (body.size() == 1) {
                        out->OperatingModeSeen = true;
                        out->OperatingMode = body[0];
                    }
                    break;
                case kEidExtension:
                    if (body.empty()) break;
                    // Elements with id 255 name their real kind in the first body byte, so an
                    // empty body has to be ruled out before it is read.
                    if (body[0] == kEidExtHeCapabilities) {
                        out->HeSeen = HeParsePeerCapIE(adapter, port, out->HeCapabilities, element);
                    } else if (body[0] == kEidExtMuEdcaParameterSet ||
                               body[0] == kEidExtSpatialReuseParameterSet) {
                        // A client's MU EDCA and spatial-reuse sets are the
                        // AP's own to give, not to take: nothing is applied.
                        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "client element 255/%u ignored",
                                 body[0]);
                    }
                    break;
                case kEidRsn:
                    // One element, well formed: a second one could hide a
                    // refused element behind a good one.
                    if (++rsnElements > 1 || !RsnBodyWellFormed(body)) {
                        // The walk goes on and the parse can still succeed. Malformed elements
                        // count as well, so a good one after a bad one does not clear the mark,
                        // and a good first one stays in Rsn beside the mark.
                        out->RsnInvalid = true;
                        break;
                    }
                    if (body.size() >= kRsnMin && body.size() <= AP_RSN_IE_MAX && entry != nullptr) {
                        // Overwrites a WPA element stored earlier, while the WPA branch below
                        // stores only when RsnId is still 0. RSN therefore wins over WPA in either
                        // order.
                        out->RsnId = kEidRsn;
                        std::memcpy(out->Rsn, body.data(), body.size());
                        out->RsnLength = static_cast<uint8_t>(body.size());
                    }
                    break;
                case kEidVendorSpecific:
                    if (Starts(body, kOuiP2p, sizeof kOuiP2p)) {
                        // The two forms of P2pIe differ. Reassociation keeps the body of the last
                        // P2P element, without its id and length bytes. Association appends whole
                        // elements one after another and drops one that would not fit: after 202
                        // bytes, a 60-byte element would make 262 and is left out.
                        if (reassoc && body.size() > 4) {
                            std::memcpy(out->P2pIe, body.data(), body.size());
                            out->P2pLength = static_cast<uint32_t>(body.size());
                        } else if (!reassoc && body.size() > 3 &&
                                   out->P2pLength + element.size() <= AP_P2P_IE_MAX) {
                            std::memcpy(out->P2pIe + out->P2pLength, element.data(),
                                        element.size());
                            out->P2pLength += static_cast<uint32_t>(element.size());
                        }
                    } else if (Starts(body, kOuiOwnCap, sizeof kOuiOwnCap) && body.size() == 7) {
                        // A zero byte in a reassociation request gets a marker value, so it can be
                        // told from no such element at all; in an association request both read as
                        // 0.
                        out->VendorCapability =
                            reassoc && body[3] == 0 ? AP_VENDOR_CAP_ZERO_REASSOC : body[3];
                    } else if (Starts(body, kOuiVendorHt, sizeof kOuiVendorHt) &&
                               body.size() >= 4 && out->HtLength == 0) {
                        // Fallback for clients without a standard HT element before this one. The
                        // capabilities start after the 3-byte OUI and the type byte, so 4 + 26 =
                        // 30 body bytes are needed, which is what the size test demands.
                        if (body[3] == kVendorHtCapType && body.size() > 29) {
                            std::memcpy(out->HtCapabilities, body.data() + 4,
                                        sizeof out->HtCapabilities);
                            out->HtLength = sizeof out->HtCapabilities;
                        }
                    } else if (Starts(body, kWmmInfo, sizeof kWmmInfo) && body.size() == 7) {
                        out->Wmm = true;
                    } else if (Starts(body, kOuiWps, sizeof kOuiWps)) {
                        // Fits without a test of its own: an element's length is one byte, so a
                        // body has at most 255 bytes and the buffer holds 256.
                        std::memcpy(out->Wps, body.data(), body.size());
                        out->WpsLength = static_cast<uint32_t>(body.size());
                        out->WpsSeen = true;
                    } else if (Starts(body, kOuiWpa, sizeof kOuiWpa) && out->RsnId == 0 &&
                               body.size() >= kRsnMin && body.size() <= AP_RSN_IE_MAX &&
                               entry != nullptr) {
                        out->RsnId = kEidVendorSpecific;
                        std::memcpy(out->Rsn, body.data(), body.size());
                        out->RsnLength = static_cast<uint8_t>(body.size());
                    }
                    break;
                default:
                    break;
            }
            return true;
        });
    // Tested before the walk's result, so a walk stopped by the callback is traced with its own
    // reason.
    if (tooLong) REFUSE("an element longer than its kind allows");
    if (!walked) REFUSE("an element runs past the frame");
    if (defaultRates) {
        std::memcpy(out->Rates, kDefaultRates, sizeof kDefaultRates);
        out->RatesLength = sizeof kDefaultRates;
    }
    if (!out->SsidSeen || !out->RatesSeen) REFUSE("no SSID or no supported rates");
    return true;
}

}  // namespace

// On success the caller still has to check RsnInvalid and whether RsnId is 0 before it relies on
// Rsn.
bool ApSanityPeerAssocReqSanity(AdapterContext* adapter, PortContext* port,
                                std::span<const uint8_t> frame, ApAssocReqInfo* out) {
    return ParseAssoc(adapter, port, frame, false, out);
}

bool ApSanityPeerReassocReqSanity(AdapterContext* adapter, PortContext* port,
                                  std::span<const uint8_t> frame, ApAssocReqInfo* out) {
    return ParseAssoc(adapter, port, frame, true, out);
}

bool ApSanityPeerAuthSanity(AdapterContext*, std::span<const uint8_t> frame, ApAuthInfo* out) {
    if (out == nullptr) return false;
    *out = ApAuthInfo{};
    if (!SizeOk(frame, kAuthFixed, __func__)) return false;
    std::memcpy(out->Addr2, frame.data() + 10, 6);
    out->Algorithm = U16(frame, kHeader);
    out->Sequence = U16(frame, kHeader + 2);
    out->Status = U16(frame, kHeader + 4);
    // Open system carries no challenge, so the fixed fields settle it and any elements behind them
    // are not looked at.
    if (out->Algorithm == 0) {
        if (out->Sequence == 1 || out->Sequence == 2) return true;
        REFUSE("open system out of sequence");
    }
    if (out->Algorithm != 1) REFUSE("unknown algorithm");
    // The first and last frames of the shared-key exchange have no challenge; ChallengePresent
    // stays false for them.
    if (out->Sequence == 1 || out->Sequence == 4) return true;
    if (out->Sequence != 2 && out->Sequence != 3) REFUSE("shared key out of sequence");
    // The challenge element is checked whole before it is read.
    if (frame.size() < kChallengeAt + 2 + kChallengeLength ||
        frame[kChallengeAt] != kEidChallengeText || frame[kChallengeAt + 1] != kChallengeLength) {
        REFUSE("no whole challenge element");
    }
    std::memcpy(out->Challenge, frame.data() + kChallengeAt + 2, kChallengeLength);
    out->ChallengePresent = true;
    return true;
}

bool ApSanityPeerDeauthSanity(AdapterContext*, std::span<const uint8_t> frame, uint8_t addr2[6],
                              uint16_t* reason) {
    if (addr2 == nullptr || reason == nullptr) return false;
    if (!SizeOk(frame, kDeauthFixed, __func__)) return false;
    // Byte 4 is the first byte of the receiver address, whose lowest bit marks group addresses,
    // broadcast included. The test comes before the outputs are written, so a refused frame leaves
    // both untouched.
    if ((frame[4] & 0x01) != 0) REFUSE("sent to a group address");
    std::memcpy(addr2, frame.data() + 10, 6);
    *reason = U16(frame, kHeader);
    return true;
}

bool ApSanityPeerProbeReqSanity(AdapterContext* adapter, PortContext* port,
                                std::span<const uint8_t> frame, ApProbeReqInfo* out) {
    if (adapter == nullptr || port == nullptr || out == nullptr) REFUSE("no port");
    *out = ApProbeReqInfo{};
    // The two extra bytes are the id and length of the first element, which are read below before
    // WalkElements has checked anything.
    if (!SizeOk(frame, kHeader + 2, __func__)) return false;
    std::memcpy(out->Addr2, frame.data() + 10, 6);
    if (port->PortSubState == 3 &&
        (port->PortFlags.load() & PORT_FLAG_AP_ASSOC_ACCEPTED) != 0 &&
        MacTableLookup(adapter, port, out->Addr2) == nullptr) {
        REFUSE("a stranger while the group takes associations");
    }
    // The SSID must come first and be whole. The subtraction cannot wrap, as at least 26 bytes are
    // present. A 30-byte frame has 4 bytes left after the element's header, so an SSID length of 5
    // is refused, while length 0, the wildcard SSID, passes.
    if (frame[kHeader] != kEidSsid || frame[kHeader + 1] > 32 ||
        frame.size() - kHeader - 2 < frame[kHeader + 1]) {
        REFUSE("the first element is no SSID");
    }
    out->SsidLength = frame[kHeader + 1];
    std::memcpy(out->Ssid, frame.data() + kHeader + 2, out->SsidLength);
    // Starts again at the SSID, which the callback passes over, so a second SSID element does not
    // replace the first.
    const bool walked =
        WalkElements(frame, kHeader, [&](uint8_t id, std::span<const uint8_t> body) {
            if (id == kEidHtCapabilities && HtPhyMode(port) &&
                body.size() >= sizeof out->HtCapabilities) {
                std::memcpy(out->HtCapabilities, body.data(), sizeof out->HtCapabilities);
                out->HtLength = sizeof out->HtCapabilities;
            } else if (id == kEidVhtCapabilities && body.size() == sizeof out->VhtCapabilities) {
                std::memcpy(out->VhtCapabilities, body.data(), body.size());
                out->VhtLength = sizeof out->VhtCapabilities;
            }
            return true;
        });
    if (!walked) REFUSE("an element runs past the frame");
    return true;
}

bool ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(AdapterContext* adapter, PortContext* port,
                                                 std::span<const uint8_t> frame,
                                                 ApPeerBeaconInfo* out) {
    if (adapter == nullptr || port == nullptr || out == nullptr) return false;
    *out = ApPeerBeaconInfo{};
    if (!SizeOk(frame, kBeaconFixed, __func__)) return false;
    std::memcpy(out->Addr2, frame.data() + 10, 6);
    std::memcpy(out->Bssid, frame.data() + 16, 6);
    // The timestamp is little-endian: going from byte 7 down to byte 0 shifts the highest byte in
    // first.
    for (int i = 7; i >= 0; --i) out->Timestamp = (out->Timestamp << 8) | frame[kHeader + i];
    out->BeaconInterval = U16(frame, kHeader + 8);
    out->CapabilityInfo = U16(frame, kHeader + 10);
    // Bit 0 of the capability word is the ESS bit, set by infrastructure networks.
    out->BssType = (out->CapabilityInfo & 0x1) != 0 ? 1 : 2;
    bool bad = false;
    const bool walked =
        WalkElements(frame, kBeaconFixed, [&](uint8_t id, std::span<const uint8_t> body) {
            switch (id) {
                case kEidSsid:
                    // The assignment yields true, so the negation returns false: one expression
                    // sets the mark and ends the walk.
                    if (body.size() > 32) return !(bad = true);
                    std::memcpy(out->Ssid, body.data(), body.size());
                    out->SsidLength = static_cast<uint8_t>(body.size());
                    out->SsidSeen = true;
                    break;
                case kEidSupportedRates:
                    if (body.size() > AP_RATES_MAX) return !(bad = true);
                    out->RatesLength = 0;
                    AppendRates(out->Rates, &out->RatesLength, body);
                    out->RatesSeen = true;
                    break;
                case kEidExtendedSupportedRates:
                    AppendRates(out->Rates, &out->RatesLength, body);
                    out->ExtRatesSeen = true;
                    break;
                case kEidDsssParameterSet:
                    if (body.size() != 1) return !(bad = true);
                    out->Channel = body[0];
                    break;
                case kEidErp:
                    if (body.size() == 1) {
                        out->ErpSeen = true;
                        out->Erp = body[0];
                    }
                    break;
                case kEidHtCapabilities:
                    // Only the presence of HT and VHT capabilities is recorded for another BSS, as
                    // a length; their bytes are not copied.
                    if (HtPhyMode(port) && body.size() >= 26) out->HtLength = 26;
                    break;
                case kEidVhtCapabilities:
                    if (body.size() >= 12) out->VhtLength = 12;
                    break;
                default:
                    break;
            }
            return true;
        });
    if (bad) REFUSE("an element of the wrong length");
    if (!walked) REFUSE("an element runs past the frame");
    const uint8_t current = adapter->CurrentChannel.load();
    // Above channel 14 the adapter's current channel replaces whatever the frame announced, since
    // beacons outside the 2.4 GHz band often carry no DSSS parameter set. At 14 or below that
    // element is required: without it Channel stays 0 and the frame is refused.
    if (current > 14) out->Channel = current;
    if (!out->SsidSeen || !out->RatesSeen || out->Channel == 0) {
        REFUSE("no SSID, rates or channel");
    }
    return true;
}
