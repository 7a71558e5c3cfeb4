// Scan elements, received probe requests and BSS colour changes.
#include "driver/Common/mlme/mlmesync_probe.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_beacon.h"
#include "driver/Common/ap/ap_wps.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/he/he.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

// Builds the information elements a port sends while scanning, screens and answers incoming probe
// requests, and applies announced BSS colour changes to a peer entry. The probe request builder
// starts with the MAC header, adds elements in a set order through one appender and reports length
// zero if anything failed to fit. Received requests first go to the Wi-Fi Direct handler according
// to the discovery state; only an independent BSS port then checks and answers them. Some builders
// also write to shared port state: the extended capability bits stay set for later frames.
constexpr uint8_t kMboOceTemplate[MBO_OCE_IE_LENGTH] = {0xDD, 0x07, 0x50, 0x6F, 0x9A,
                                                        0x16, 0x03, 0x01, 0x03};
constexpr uint8_t kEmptyNonPrefSubelement[6] = {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x02};
constexpr uint32_t kExtCapBytes = 10;
constexpr uint32_t kCoexistence2040Bit = 0x08000000;
constexpr uint8_t kBssColorMask = 0x3F;

// Bits count from the low bit of byte 0, so bit 19 is mask 0x08 in byte 2 and bit 46 is mask 0x40
// in byte 5. The caller must keep the bit inside the field, as no size is passed.
void SetBit(uint8_t* field, uint32_t bit) { field[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
void ClearBit(uint8_t* field, uint32_t bit) {
    field[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
}

// Sent in place of the port's own rate set whenever the port is not on a 2.4 GHz channel.
constexpr uint8_t kDefaultRates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kSubtypeProbeReq = 4;
constexpr uint32_t kCertRegScanElements = 0x1;
// Discovery states of a Wi-Fi Direct port.
constexpr uint32_t kP2pDiscoveryEnableListen = 1;
constexpr uint32_t kP2pDiscoveryIdle = 2;
constexpr uint32_t kP2pDiscoverySearch = 4;
constexpr uint32_t kP2pDiscoveryListen = 7;
constexpr uint8_t kSubtypeProbeReqIe = 4;

// Appends to a frame under construction; once something does not fit the
// frame is spoilt and nothing more is written.
struct FrameAppender {
    std::span<uint8_t> out;
    size_t at = 0;
    bool ok = true;
    // Since at never passes out.size(), the subtraction cannot wrap. The builder keeps this true
    // by checking for a whole header before it starts the appender at MGMT_HEADER_LENGTH.
    void Raw(const uint8_t* data, size_t n) {
        if (!ok || n > out.size() - at) {
            ok = false;
            return;
        }
        if (n != 0) std::memcpy(out.data() + at, data, n);
        at += n;
    }
    // The length must fit the one-byte length field. If the head fits but the body does not, the
    // two head bytes stay in the buffer, so the frame is usable only while ok holds.
    void Element(uint8_t id, const uint8_t* body, size_t n) {
        const uint8_t head[2] = {id, static_cast<uint8_t>(n)};
        if (n > 255) {
            ok = false;
            return;
        }
        Raw(head, 2);
        Raw(body, n);
    }
};

}  // namespace

// Returns the frame length through length, or zero on a missing port or adapter, a buffer shorter
// than the header, or an overflow. Success also refreshes the adapter's stored copy when one is
// allocated. On a station port the call changes ExtCapabilities too.
void MgntPktConstructProbeReqFrame(PortContext* port, std::span<uint8_t> buffer, uint32_t* length) {
    *length = 0;
    if (port == nullptr || port->Adapter == nullptr || buffer.size() < MGMT_HEADER_LENGTH) return;
    AdapterContext* adapter = port->Adapter;
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    // A join to a BSS of type 1 addresses the request to that BSSID; every other type goes to
    // broadcast. The same address fills both target arguments.
    const uint8_t* target = attempt.TargetBssType == 1 ? attempt.TargetBssid : kBroadcast;
    FillMgmtMacHeader(adapter, port, buffer.first<MGMT_HEADER_LENGTH>(), kSubtypeProbeReq, 0,
                      target, target);
    FrameAppender f{buffer, MGMT_HEADER_LENGTH};

    f.Element(kEidSsid, port->DesiredSsid, std::min<uint8_t>(port->DesiredSsidLength, 32));
    const uint8_t channel = port->JoinChannel;
    // The band has to be tested along with the number because 6 GHz channels also start low:
    // channel 5 on 6 GHz must take the fixed rates, not the 2.4 GHz set.
    const bool twoGhz = channel <= 14 && port->Band == BAND_24G;
    const PortRateSets& rates = port->RateSets;
    const uint8_t supLen = std::min<uint8_t>(rates.SupRateLen, MAX_RATE_BYTES);
    const uint8_t extLen = std::min<uint8_t>(rates.ExtRateLen, MAX_RATE_BYTES);
    if (!twoGhz) {
        f.Element(kEidSupportedRates, kDefaultRates, sizeof kDefaultRates);
    } else if (channel == 14 && port->Channel14Rule != 0) {
        // Under this rule channel 14 gets at most the first four supported rates and no extended
        // rates element.
        f.Element(kEidSupportedRates, rates.SupRate, std::min<uint8_t>(supLen, 4));
    } else {
        f.Element(kEidSupportedRates, rates.SupRate, supLen);
        if (extLen != 0) f.Element(kEidExtendedSupportedRates, rates.ExtRate, extLen);
    }

    const bool htBand = port->Band == BAND_24G || port->Band == BAND_5G;
    const bool htConsidered = port->PhyMode >= PHY_11ABGN_MIXED && htBand;
    const bool adhoc = adapter->DesiredBssType == 2;
    if (htConsidered && !adhoc)
        f.Element(kEidHtCapabilities, port->HtCapBody, sizeof port->HtCapBody);

    const bool station = port->PortType == PORT_TYPE_STATION;
    if (station) {
        // These bits are set in the port itself, not in a copy, so they remain for whatever uses
        // the field afterwards.
        SetBit(port->ExtCapabilities, 2);
        SetBit(port->ExtCapabilities, 19);
        SetBit(port->ExtCapabilities, 46);
    }
    const bool coexistence = htConsidered && channel <= 14 &&
                             (port->ExtFlagWord & kCoexistence2040Bit) != 0;
    // A station sends the element in every band; other port types only when 20/40 coexistence
    // applies on a channel up to 14.
    if (station || coexistence) {
        f.Element(kEidExtendedCapabilities, port->ExtCapabilities, kExtCapBytes);
    }
    if (port->InterworkingEnable != 0) {
        // One options byte is followed by a six-byte all-ones address, the wildcard that matches
        // any network.
        const uint8_t body[7] = {port->AccessNetworkOptions, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        f.Element(kEidInterworking, body, sizeof body);
    }
    if (station) {
        uint8_t mbo[MBO_OCE_IE_MAX];
        uint32_t n = 0;
        // The scan frame kind keeps the non-preferred channel report out, so only the fixed
        // element is added here.
        MboMakeMBOOceIE(adapter, port, MBO_FRAME_SCAN, mbo, &n);
        f.Raw(mbo, n);
    }
    if (port->VhtEnable != 0 && channel > 14 && port->Band == BAND_5G && port->PhyMode >= 5 &&
        port->PhyMode <= 13) {
        f.Element(kEidVhtCapabilities, port->VhtCapBody, sizeof port->VhtCapBody);
    }
    const uint32_t wfd = adapter->Defaults.WfdPhyMode;
    if (port->HeEnable != 0 && (wfd == 2 || wfd == 3 || station)) {
        uint8_t he[HE_CAP_IE_MAX];
        uint32_t n = 0;
        HeBuildCapIE(adapter, port, he, &n);
        f.Raw(he, n);
        // A client of an HE group owner on 5 GHz sends them a second time.
        if (port->PortType == PORT_TYPE_P2P_CLIENT && port->Band == BAND_5G &&
            attempt.HePresent != 0) {
            f.Raw(he, n);
        }
        if (station && port->Band == BAND_6G && adapter->FwCap6Ghz != 0) {
            f.Raw(he, n);
            uint8_t band6[16];
            n = 0;
            HeBuild6gBandCapIE(adapter, port, band6, &n);
            f.Raw(band6, n);
        }
    }
    const bool client = port->PortType == PORT_TYPE_P2P_CLIENT;
    // A station in a WPS session tells the registrars it looks for one.
    if (client || port->WpsStateWord != 0) {
        uint8_t wsc[WSC_PROBE_REQ_IE_MAX];
        uint16_t n = 0;
        WscMakeProbeReqIE(adapter, port, 0, wsc, &n);
        // The builder's reported length is capped at the local array, so the copy never reads past
        // it.
        f.Raw(wsc, std::min<uint32_t>(n, sizeof wsc));
    }
    if ((adapter->Registry.CertReg & kCertRegScanElements) != 0 && port->ScanExtraIe != nullptr &&
        port->ScanExtraIeLength != 0) {
        f.Raw(port->ScanExtraIe, port->ScanExtraIeLength);
    }
    if (client) {
        uint8_t p2p[P2P_IE_MAX];
        uint32_t n = 0;
        P2pMakeP2pIE(adapter, port, 1, kSubtypeProbeReqIe, p2p, &n);
        f.Raw(p2p, std::min<uint32_t>(n, sizeof p2p));
    }
    // Checked once, after the last element, because the appender remembers an earlier failure.
    // Length is still zero here and the stored copy has not been touched.
    if (!f.ok) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "probe request does not fit %zu bytes", buffer.size());
        return;
    }
    if (adapter->ProbeReqCopy != nullptr) {
        // A frame too long for the copy is still returned to the caller; the previous copy and its
        // length then stay in place.
        if (f.at > PROBE_REQ_COPY_SIZE) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "probe request of %zu bytes not stored", f.at);
        } else {
            std::memcpy(adapter->ProbeReqCopy, buffer.data(), f.at);
            adapter->ProbeReqCopyLength = static_cast<uint32_t>(f.at);
        }
    }
    *length = static_cast<uint32_t>(f.at);
}

// Writes a complete element, id and length included. Bits 19 and 46 are set in the port for good,
// whereas the coexistence bit 0 is adjusted only in a local copy, because it depends on the
// current channel.
void MlmeBuildScanExtCapIE(PortContext* port, std::span<uint8_t, SCAN_EXT_CAP_IE_LENGTH> out,
                           uint32_t* length) {
    // BSS transition and WNM notification.
    SetBit(port->ExtCapabilities, 19);
    SetBit(port->ExtCapabilities, 46);
    uint8_t caps[kExtCapBytes];
    std::memcpy(caps, port->ExtCapabilities, kExtCapBytes);
    // Above channel 14 bit 0 is cleared only with VHT enabled; up to channel 14 it is only ever
    // set. In the remaining cases the port's own value passes through.
    if (port->Channel > 14) {
        if (port->VhtEnable != 0) ClearBit(caps, 0);
    } else if ((port->ExtFlagWord & kCoexistence2040Bit) != 0) {
        SetBit(caps, 0);
    }
    out[0] = kEidExtendedCapabilities;
    out[1] = kExtCapBytes;
    std::memcpy(out.data() + 2, caps, kExtCapBytes);
    *length = SCAN_EXT_CAP_IE_LENGTH;
}

// Gives length zero for a port that is not a station or a buffer smaller than the fixed element.
// Association and reassociation frames may carry the channel report behind it, which needs the
// larger MBO_OCE_IE_MAX buffer.
void MboMakeMBOOceIE(AdapterContext* adapter, PortContext* port, uint32_t frameKind,
                     std::span<uint8_t> out, uint32_t* length) {
    *length = 0;
    if (port == nullptr || port->PortType != PORT_TYPE_STATION || out.size() < MBO_OCE_IE_LENGTH) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "MBO-OCE element only for station ports");
        return;
    }
    std::memcpy(out.data(), kMboOceTemplate, MBO_OCE_IE_LENGTH);
    uint32_t report = 0;
    if ((frameKind == MBO_FRAME_ASSOC || frameKind == MBO_FRAME_REASSOC) &&
        adapter->NonPrefChannelCount != 0 && out.size() >= MBO_OCE_IE_MAX) {
        MboMakeNonPrefChnlReport(adapter, port, NON_PREF_FORM_MBO_ATTRIBUTE,
                                 out.subspan(MBO_OCE_IE_LENGTH), &report);
        // The element's length byte must grow with the attributes. Two reported channels add 12
        // bytes, taking it from 7 to 19. A report that failed adds zero and leaves the fixed
        // element valid.
        out[1] = static_cast<uint8_t>(out[1] + report);
    }
    *length = MBO_OCE_IE_LENGTH + report;
}

// Writes one entry per channel, in table order, in the form the caller asks for: ten-byte vendor
// subelements or six-byte attributes. One failed write makes the whole report length zero, so a
// partial list is never announced.
void MboMakeNonPrefChnlReport(AdapterContext* adapter, PortContext* port, uint32_t form,
                              std::span<uint8_t> out, uint32_t* length) {
    *length = 0;
    if (port == nullptr || port->PortType != PORT_TYPE_STATION) return;
    ByteWriter w(out);
    const uint32_t count = std::min<uint32_t>(adapter->NonPrefChannelCount, NON_PREF_CHANNEL_MAX);
    // An empty list still yields a subelement in the WNM form, while the attribute form yields
    // nothing.
    if (form == NON_PREF_FORM_WNM_SUBELEMENT && count == 0) {
        w.Bytes(0, kEmptyNonPrefSubelement);
        if (w.Ok()) *length = sizeof kEmptyNonPrefSubelement;
        return;
    }
    const uint32_t cap = form == NON_PREF_FORM_WNM_SUBELEMENT ? NON_PREF_MAX_WNM_SUBELEMENTS
                                                              : NON_PREF_MAX_MBO_ATTRIBUTES;
    if (count > cap) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "non-preferred channels: %u of %u reported", cap, count);
    }
    size_t at = 0;
    for (uint32_t i = 0; i < std::min(count, cap); ++i) {
        const NonPrefChannel& e = adapter->NonPrefChannels[i];
        // The operating class is tested first because channel numbers repeat between bands.
        // Channel 5 with class 131 is 6 GHz; with class 81 it falls through to 2.4 GHz.
        const uint8_t band = (e.OperatingClass >= 131 && e.OperatingClass <= 137) ? RLM_BAND_6G
                             : e.Channel < 15                                    ? RLM_BAND_2G4
                                                                                 : RLM_BAND_5G;
        // The class sent is derived again from channel and band; the stored one serves only to
        // recognise 6 GHz.
        const uint8_t opClass = P2pOpClassOfChannel(e.Channel, band, 4);
        if (form == NON_PREF_FORM_WNM_SUBELEMENT) {
            const uint8_t sub[10] = {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x02,
                                     opClass, e.Channel, e.Preference, e.ReasonCode};
            w.Bytes(at, sub);
            at += sizeof sub;
        } else {
            const uint8_t attr[6] = {0x02, 0x04, opClass, e.Channel, e.Preference, e.ReasonCode};
            w.Bytes(at, attr);
            at += sizeof attr;
        }
    }
    *length = w.Ok() ? static_cast<uint8_t>(at) : 0;
}

// Accepts a request only if the SSID element comes first and the supported rates element follows
// directly. The outputs may already be written when a later check fails, so they count only on
// true. The SSID is not terminated, and bytes past ssidLength are left alone.
bool PeerProbeReqSanity(AdapterContext* adapter, std::span<const uint8_t> frame,
                        uint8_t address[6], uint8_t ssid[32], uint8_t* ssidLength) {
    ByteReader r(frame);
    if (!r.Has(0, MGMT_HEADER_LENGTH + 2)) return false;
    // Offset 10 in a management header is the second address, the sender to whom the answer goes.
    std::memcpy(address, r.Bytes(10, 6).data(), 6);
    size_t at = MGMT_HEADER_LENGTH;
    const uint8_t id = r.U8(at);
    const uint8_t len = r.U8(at + 1);
    // The limit of 32 protects the caller's array, and the second test ensures the body really
    // lies within the frame.
    if (id != 0 || len > 32 || !r.Has(at + 2, len)) return false;
    if (len != 0) std::memcpy(ssid, r.Bytes(at + 2, len).data(), len);
    *ssidLength = len;
    // Skips id, length and body: a five-byte SSID puts the rates element seven bytes further on.
    at += 2 + len;
    if (!r.Has(at, 2) || r.U8(at) != 1) return false;
    const uint8_t ratesLen = r.U8(at + 1);
    if (!r.Has(at + 2, ratesLen)) return false;
    // In 802.11a-only mode a sender listing fewer than eight rates is turned away.
    if (adapter->Defaults.WirelessMode == PHY_11A && ratesLen <= 7) return false;
    return true;
}

// Rewrites bytes of a WPS vendor element in place, so the caller's buffer changes. Elements with
// another id or vendor type are passed over.
void MlmeProbeRspSanityWpsQtTest(std::span<uint8_t> elements) {
    WalkElements(elements, 0, [&](uint8_t id, std::span<const uint8_t> body, size_t at) {
        if (id != kEidVendorSpecific || body.size() < 4 || body[0] != 0x00 || body[1] != 0x50 ||
            body[2] != 0xF2 || body[3] != 0x04) {
            return true;
        }
        // Offsets count from the first byte after the length byte and
        // stay inside the elements.
        const size_t base = at + 2;
        auto inside = [&](size_t offset) { return base + offset < elements.size(); };
        if (inside(23)) elements[base + 23] = 0x63;
        if (inside(24)) elements[base + 24] = 0x8C;
        if (!inside(28)) return false;
        // Each hop adds the value found plus four. If the byte at 28 is 5, pos starts at 37; a 2
        // found there moves it to 43. The hops stop once pos leaves the elements, and the two
        // writes below are then skipped as well.
        size_t pos = 32 + elements[base + 28];
        for (int step = 0; step < 4 && inside(pos); ++step) pos += elements[base + pos] + 4;
        if (inside(pos + 1)) elements[base + pos + 1] = 0;
        if (inside(pos + 2)) elements[base + pos + 2] = 4;
        return false;
    });
}

// The Wi-Fi Direct handling runs first and does not depend on the port's BSS, so it must stay
// ahead of the early return for ports without an independent BSS.
void MlmeSyncPeerProbeReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (element == nullptr || element->PortIndex >= MAX_PORT_NUM) return;
    PortContext* port = adapter->Ports[element->PortIndex];
    if (port == nullptr) return;
    // A Wi-Fi Direct device searching notes the request; one listening (or
    // waiting to, with no scan running) answers it.
    const uint32_t discovery = port->P2pDiscoveryState;
    const bool scanning = (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0;
    if (discovery == kP2pDiscoverySearch) {
        PeerP2pProbeReq(adapter, element, 0);
    } else if (discovery == kP2pDiscoveryListen ||
               ((discovery == kP2pDiscoveryEnableListen || discovery == kP2pDiscoveryIdle) &&
                !scanning)) {
        PeerP2pProbeReq(adapter, element, 1);
    }
    // Only a port running an independent BSS answers probe requests itself.
    if ((port->PortFlags.load() & PORT_FLAG_IBSS_JOINED) == 0) return;
    uint8_t address[6];
    uint8_t ssid[32];
    uint8_t ssidLength = 0;
    // The queued length is capped at the message size before any parsing.
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    if (!PeerProbeReqSanity(adapter, frame, address, ssid, &ssidLength)) return;
    // An empty SSID is a wildcard and matches; otherwise length and bytes must both equal the
    // port's SSID.
    const bool ours = ssidLength == 0 ||
                      (ssidLength == port->DesiredSsidLength &&
                       std::memcmp(ssid, port->DesiredSsid, ssidLength) == 0);
    if (!ours) return;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "probe request to answer from %02x:%02x:%02x:%02x:%02x:%02x",
             address[0], address[1], address[2], address[3], address[4], address[5]);
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, 0xC0087B, &block) != STATUS_SUCCESS || block == nullptr) {
        return;
    }
    uint32_t length = 0;
    MgntPktConstructProbRspFrame(port, address, std::span<uint8_t>(block, MAX_MLME_MSG_LEN),
                                 &length);
    // No answer was built, so the block is still owned here and has to be freed. Otherwise it is
    // handed to the transmit request below and not touched again.
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        return;
    }
    NdisCommonHifMiniportMMRequest(adapter, block, length, 0);
}

// Returns true only if the peer entry's colour was changed. Ports other than stations also need
// Wi-Fi Direct PHY mode 2 or 3, the same condition that governs HE capabilities in probe requests.
bool MlmeSyncRecBcnInfoForClient(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                                 const BssColorChange* change) {
    if (adapter == nullptr || port == nullptr || entry == nullptr || change == nullptr) return false;
    if (port->HeEnable == 0) return false;
    const uint32_t wfd = adapter->Defaults.WfdPhyMode;
    if (port->PortType != PORT_TYPE_STATION && wfd != 2 && wfd != 3) return false;
    const uint8_t current = entry->HeOperation[3] & kBssColorMask;
    const uint8_t next = change->NewColor & kBssColorMask;
    // Colour zero, an unchanged colour and a countdown of four or more are all ignored, so the
    // switch happens on the first report with three or fewer left.
    if (next == 0 || change->Countdown >= 4 || next == current) return false;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "BSS colour %u -> %u", current, next);
    // Only the low six bits hold the colour; the top two must survive. A byte of 0xC5 with new
    // colour 9 becomes 0xC9.
    entry->HeOperation[3] = static_cast<uint8_t>((entry->HeOperation[3] & ~kBssColorMask) | next);
    return true;
}
