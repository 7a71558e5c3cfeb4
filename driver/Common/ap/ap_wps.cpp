/*
 * Ends WPS sessions, builds the WSC elements of the station's probe and association requests,
 * classifies EAP frames for the WSC machine and picks the one access point ready for registration.
 * The builders read the session fields of the port and, for probes, the adapter's registry, and
 * report a length of 0 when nothing usable was written. Both searches share one template and
 * differ only in the test they hand it; besides reading the scan table, they store in its entries
 * the WPS version they parsed.
 */
#include "driver/Common/ap/ap_wps.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/p2p/p2p_wsc.h"
#include "driver/Common/p2p/wsc_attr_writer.h"
#include "driver/platform/ndiscommon/dbg.h"

void WscStop(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "WPS on port %u stops (state %u)", port->PortNumber,
             port->WpsStateWord);
    port->WpsStateWord = 0;
    port->WpsPhase = 0;
    port->WpsResult = 0;
    port->WpsDirectTake = 0;
    std::memset(port->WpsTargetBssid, 0, sizeof(port->WpsTargetBssid));
    // A WPS session narrows port 0 to the registrar it found.
    if (PortContext* port0 = adapter->Ports[0]; port0 != nullptr) {
        // All ones is the wildcard BSSID. Port 0 is widened whichever port's session ends, so a
        // stop on another port also drops the BSSID that port 0 was held to.
        std::memset(port0->DesiredBssid, 0xFF, sizeof(port0->DesiredBssid));
    }
}

namespace {

constexpr uint8_t kWscOui[4] = {0x00, 0x50, 0xF2, 0x04};
constexpr uint16_t kAttrVersion = 0x104A;
constexpr uint16_t kAttrRequestType = 0x103A;
constexpr uint16_t kAttrVendorExtension = 0x1049;
constexpr uint8_t kWfaVendor[3] = {0x00, 0x37, 0x2A};
constexpr uint8_t kWps10 = 0x10;
constexpr uint8_t kWps20 = 0x20;
constexpr uint16_t kPasswordPushButton = 0x0004;
constexpr uint32_t kWpsRegistrar = 2;

// Appends one attribute at *at and moves *at past it: type and length as two big-endian bytes
// each, then the value. The high length byte is fixed at 0, so a value may have at most 255 bytes.
// The space in out is the caller's to ensure; WscMakeAssocReqIE does so by checking for its
// longest element first.
void Attribute(std::span<uint8_t> out, size_t* at, uint16_t type,
               std::initializer_list<uint8_t> value) {
    uint8_t* p = out.data() + *at;
    p[0] = static_cast<uint8_t>(type >> 8);
    p[1] = static_cast<uint8_t>(type);
    p[2] = 0;
    p[3] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), p + 4);
    *at += 4 + value.size();
}

// What the search reads of an access point's WSC element.
struct WscAp {
    bool parsed = false;
    uint8_t version = kWps10;
    bool selectedRegistrar = false;
    uint16_t passwordId = 0xFFFF;
    uint8_t uuid[16] = {};
};

// Parses one stored copy of a WSC element. An empty or unparsable copy returns the defaults with
// parsed false, which both tests refuse. The length is capped at the size of the copy, as the
// recorded length may exceed what was kept.
WscAp ReadAp(const uint8_t* copy, uint16_t length) {
    WscAp ap;
    WscParsed parsed;
    const size_t n = std::min<size_t>(length, BSS_FRAME_COPY_SIZE);
    if (n == 0 || !P2PParseWPSIE(std::span<const uint8_t>(copy, n), &parsed)) return ap;
    ap.parsed = true;
    if ((parsed.Seen & WSC_SEEN_VERSION2) != 0) ap.version = parsed.Version2;
    ap.selectedRegistrar = (parsed.Seen & WSC_SEEN_SELECTED_REGISTRAR) != 0;
    if ((parsed.Seen & WSC_SEEN_DEV_PASS_ID) != 0) ap.passwordId = parsed.DevPassId;
    if ((parsed.Seen & WSC_SEEN_UUID_E) != 0) std::memcpy(ap.uuid, parsed.UuidE, 16);
    return ap;
}

bool PushButtonAp(const WscAp& ap) {
    if (!ap.parsed || ap.passwordId != kPasswordPushButton) return false;
    // A WPS 1.0 access point qualifies by its password id alone, while 2.0 must also show Selected
    // Registrar. Versions between the two, such as 0x11, match neither branch and are refused.
    return ap.version <= kWps10 || (ap.version >= kWps20 && ap.selectedRegistrar);
}

bool PinAp(const WscAp& ap) {
    // Default PIN, user-specified, registrar-specified; WPS 1.0 only.
    return ap.parsed && ap.version <= kWps10 &&
           (ap.passwordId == 0x0000 || ap.passwordId == 0x0001 || ap.passwordId == 0x0005);
}

// Walks the table with the test it is given and returns an index only if the qualifying entries
// come down to one access point. The index belongs to the searched table, so the caller must use
// it with that same table and before its entries move.
template <typename Takes>
int Search(AdapterContext* adapter, BssTable* searched, uint32_t* taken, Takes takes) {
    if (taken != nullptr) *taken = 0;
    if (searched == nullptr && adapter != nullptr) searched = &adapter->ScanTab;
    if (searched == nullptr) return WSC_AP_NOT_FOUND;
    BssTable& table = *searched;
    const uint32_t count = std::min<uint32_t>(table.Count, BSS_TABLE_SIZE);
    uint8_t uuids[BSS_TABLE_SIZE][16];
    uint32_t found = 0;
    int last = WSC_AP_NOT_FOUND;
    for (uint32_t i = 0; i < count; ++i) {
        BssEntry& e = table.Entries[i];
        if (e.WpsBeaconLen == 0 && e.WpsProbeRspLen == 0) continue;
        // The beacon's element first, then the probe response's.
        WscAp ap = ReadAp(e.WpsBeacon, e.WpsBeaconLen);
        // The version is stored even when the entry then fails the test. If the probe response is
        // read as well and parses, its version replaces the beacon's.
        if (ap.parsed) e.WpsVersion = ap.version;
        if (!takes(ap)) {
            ap = ReadAp(e.WpsProbeRsp, e.WpsProbeRspLen);
            if (ap.parsed) e.WpsVersion = ap.version;
            if (!takes(ap)) continue;
        }
        // The UUIDs are packed by order of acceptance, not by table index, so the comparison below
        // runs over found rows only.
        std::memcpy(uuids[found], ap.uuid, 16);
        ++found;
        last = static_cast<int>(i);
    }
    // One access point heard twice (the same non-zero UUID-E) counts once.
    static constexpr uint8_t kZero[16] = {};
    uint32_t pairs = 0;
    for (uint32_t a = 0; a < found; ++a) {
        // Entries without a UUID-E cannot be shown to be the same device, so two of them stay two
        // and the search fails.
        if (std::memcmp(uuids[a], kZero, 16) == 0) continue;
        for (uint32_t b = a + 1; b < found; ++b) {
            if (std::memcmp(uuids[a], uuids[b], 16) == 0) ++pairs;
        }
    }
    if (taken != nullptr) *taken = found;
    // Two entries with one UUID give found 2 and pairs 1, so 2 - 1 = 1 and the later index is
    // returned, while *taken still says 2. Two different UUIDs give 2 - 0 = 2, an overlap, and no
    // index.
    return found - pairs == 1 ? last : WSC_AP_NOT_FOUND;
}

}  // namespace

namespace {

constexpr uint16_t kConfigMethodsPushButton = 0x638C;
constexpr uint16_t kConfigMethodsNoWps = 0x228C;
constexpr uint16_t kAttrUuidR = 0x1048;
constexpr uint32_t kTestAttribute = 0x1;
constexpr uint32_t kTestSplit = 0x2;
// The name a WPS session announces (20 bytes).
constexpr char kSessionName[] = "Qvo WPS Enrollee    ";
// The name goes out without its terminator and padded with spaces, so an edit that changes its
// length stops the build here.
static_assert(sizeof kSessionName - 1 == 20);
constexpr uint8_t kTestValue[8] = {'V', '5', '.', '7', 'T', 'E', 'S', 'T'};

using AttrWriter = WscAttrWriter;

}  // namespace

void WscMakeProbeReqIE(AdapterContext* adapter, PortContext* port, uint8_t shortForm,
                       std::span<uint8_t> out, uint16_t* length) {
    // Cleared before the other checks, so every early return leaves the caller with an empty
    // element.
    if (length != nullptr) *length = 0;
    if (adapter == nullptr || port == nullptr || length == nullptr) return;
    const bool enabled = port->WpsEnabled != 0 || port->WpsStateWord != 0;
    const bool enrollee = port->WpsRunningKind != kWpsRegistrar;
    const bool registrar = port->WpsRunningKind == kWpsRegistrar;
    const bool pushButton = adapter->Registry.WscHwPBCMode != 0;
    // The port's own version wins; 0 means that none is set and the registry's value decides
    // whether the 2.0 attributes are added.
    const uint8_t version = port->WpsVersion != 0 ? port->WpsVersion : adapter->Registry.WSCVersion2;
    const uint32_t test = adapter->Registry.WSC20Testbed;
    WscDevInfo record;
    WscSetDevInfo(adapter, port, &record);

    uint8_t attrs[WSC_PROBE_REQ_IE_MAX];
    // The length byte of an element also counts the four bytes of OUI and type, which leaves 255 -
    // 4 = 251 for the attributes.
    AttrWriter w{std::span<uint8_t>(attrs, 255 - 4)};
    w.U8(kAttrVersion, kWps10);
    // Outside a session, and in short form, the request type is 0 whatever the port's role;
    // otherwise it is 1 for an enrollee and 3 for a registrar.
    w.U8(kAttrRequestType, enabled && shortForm == 0 ? (enrollee ? 1 : 3) : 0);
    uint16_t methods = enabled ? port->ConfigMethods : kConfigMethodsNoWps;
    // The hardware button outranks both the port's methods and the value used without WPS.
    if (pushButton) methods = kConfigMethodsPushButton;
    w.U16(WSC_ATTR_CONFIG_METHODS, methods);
    // Only the attribute type changes with the role; the value is the record's UuidE in either
    // case. Short form always uses the enrollee's type.
    w.Attr(shortForm != 0 || enrollee ? WSC_ATTR_UUID_E : kAttrUuidR, record.UuidE);
    w.Attr(WSC_ATTR_PRIMARY_DEV_TYPE, record.PrimaryDevType);
    if (shortForm == 0) {
        w.U8(WSC_ATTR_RF_BANDS, record.RfBands);
        w.Attr(WSC_ATTR_ASSOC_STATE, record.AssocState);
        w.Attr(WSC_ATTR_CONFIG_ERROR, record.ConfigError);
        const uint16_t passwordId = port->WpsSessionTail.DevPassId;
        // The "none" marker is internal to the session and goes on the air as 0, the default PIN.
        w.U16(WSC_ATTR_DEV_PASS_ID, pushButton                           ? kPasswordPushButton
                                    : passwordId == P2P_DEV_PASS_ID_NONE ? uint16_t{0}
                                                                         : passwordId);
        if (registrar) w.U8(WSC_ATTR_SELECTED_REGISTRAR, 1);
    }
    if (version >= kWps20) {
        const size_t named = std::min<size_t>(adapter->WpsDeviceNameLength, WPS_DEVICE_NAME_SIZE);
        if (enabled || named == 0) {
            w.Text(WSC_ATTR_DEV_NAME, kSessionName, sizeof kSessionName - 1);
        } else {
            w.Text(WSC_ATTR_DEV_NAME, adapter->WpsDeviceName, named);
        }
        w.Text(WSC_ATTR_MANUFACTURER, record.Manufacturer, sizeof record.Manufacturer);
        w.Text(WSC_ATTR_MODEL_NAME, record.ModelName, sizeof record.ModelName);
        w.Text(WSC_ATTR_MODEL_NUMBER, record.ModelNumber, sizeof record.ModelNumber);
        // After the three vendor bytes comes one subelement: id 0, length 1 and the version.
        const uint8_t ext[6] = {kWfaVendor[0], kWfaVendor[1], kWfaVendor[2], 0x00, 0x01, version};
        w.Attr(kAttrVendorExtension, ext);
        if ((test & kTestAttribute) != 0) w.Attr(WSC_ATTR_TEST, kTestValue);
    }
    // One check covers all the writes above, so a failed write drops the whole element instead of
    // sending a shortened one.
    if (!w.ok || w.at == 0) return;
    const bool split = version >= kWps20 && (test & kTestSplit) != 0;
    // Split: the first element holds the OUI and type and the first byte of
    // the attributes, the second the rest.
    const size_t first = split ? 1 : w.at;
    // Each element costs six bytes of framing. 100 attribute bytes take 106 in one element, and 7
    // + 105 = 112 when split.
    const size_t total = 6 + first + (split ? 6 + (w.at - first) : 0);
    if (total > out.size()) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "WSC probe element of %zu bytes does not fit", total);
        return;
    }
    size_t at = 0;
    auto element = [&](const uint8_t* body, size_t n) {
        out[at] = 221;
        out[at + 1] = static_cast<uint8_t>(4 + n);
        std::copy(kWscOui, kWscOui + 4, out.begin() + at + 2);
        std::memcpy(out.data() + at + 6, body, n);
        at += 6 + n;
    };
    element(attrs, first);
    if (split) element(attrs + first, w.at - first);
    *length = static_cast<uint16_t>(at);
}

uint32_t WscMakeAssocReqIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out) {
    // The sum is 2 for id and length, 4 for OUI and type, 5 each for version and request type, and
    // 10 for the vendor extension. This much space is required even when the 16-byte form results.
    constexpr size_t kLongest = 26;
    if (adapter == nullptr || port == nullptr || out.size() < kLongest) return 0;
    size_t at = 2;
    std::copy(kWscOui, kWscOui + 4, out.begin() + 2);
    at += 4;
    Attribute(out, &at, kAttrVersion, {kWps10});
    Attribute(out, &at, kAttrRequestType,
              {port->WpsRunningKind == kWpsRegistrar ? uint8_t{3} : uint8_t{1}});
    // Only the port's version counts here; unlike the probe request, there is no fallback to the
    // registry.
    if (port->WpsVersion >= kWps20) {
        Attribute(out, &at, kAttrVendorExtension,
                  {kWfaVendor[0], kWfaVendor[1], kWfaVendor[2], 0x00, 0x01, port->WpsVersion});
    }
    out[0] = 221;
    // Filled in last, when the size is known: 14 for the 16-byte form and 24 for the 26-byte one.
    out[1] = static_cast<uint8_t>(at - 2);
    return static_cast<uint32_t>(at);
}

// The EAP code matters only for EAPOL type 0, an EAP packet; a Start (type 1) carries none. EAP
// success, code 3, is not passed on, and *message is untouched whenever the result is false.
bool WscMsgTypeSubst(uint8_t eapolType, uint8_t eapCode, uint32_t* message) {
    if (message == nullptr) return false;
    if (eapolType == 1) {
        *message = 34;
        return true;
    }
    if (eapolType != 0) return false;
    switch (eapCode) {
        case 1:
            *message = 34;
            return true;
        case 2:
            *message = 35;
            return true;
        case 4:
            *message = 36;
            return true;
        default:
            return false;
    }
}

// The port takes no part in the search. With a null table the adapter's scan table is used; with
// neither given the answer is WSC_AP_NOT_FOUND.
int WscPBCModeAPSearch(AdapterContext* adapter, PortContext*, uint32_t* taken, BssTable* table) {
    return Search(adapter, table, taken, PushButtonAp);
}

int WscPINModeAPSearch(AdapterContext* adapter, PortContext*, uint32_t* taken, BssTable* table) {
    return Search(adapter, table, taken, PinAp);
}
