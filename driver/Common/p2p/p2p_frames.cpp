/*
 * Builds Wi-Fi Direct probe frames and the P2P element of management frames in buffers the caller
 * owns. P2pMakeP2pIE chooses attributes by frame subtype, port type and variant, gathers them in a
 * local array and then has them wrapped into elements. P2PMakeProbe writes a frame front to back
 * through FrameWriter: header, fixed fields, basic elements, provisioning elements, and last the
 * P2P element from P2pMakeP2pIE. Both report only through the length, which is zeroed first and
 * set at the end, so a caller has to check it before using the buffer.
 */
#include "driver/Common/p2p/p2p_frames.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_group_types.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_wsc.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"

namespace {

constexpr uint8_t kSubStateGo = 3;
constexpr uint32_t kNdisVersion630 = 0x6001E;
constexpr uint32_t kClientDiscoverability = 0x100000;  // WifiDirectControl bit 20
constexpr uint8_t kCapClientDiscoverability = 0x02;
constexpr uint32_t kNdisVersionManaged = 0x60014;
constexpr uint8_t kCapInfrastructureManaged = 0x08;
constexpr uint8_t kGroupCapCrossConnection = 0x10;
// Manageability bitmap: bit 0 managed, bit 1 cross connection permitted.
constexpr uint8_t kManagedNoCrossConnection = 0x01;
// Seven characters without a terminating zero, because the array size becomes the SSID element's
// length.
constexpr uint8_t kWildcard[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
// 6, 12, 24 Mb/s basic, 9, 18, 36, 48, 54.
constexpr uint8_t kRates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr size_t kHeader = 24;
// A P2P element body holds at most 255 bytes, 4 of them OUI and type, so 240 bytes of attributes
// still fit one element.
constexpr uint8_t kAttrsMax = 240;

bool IsP2pPort(const PortContext* port) {
    return port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_P2P_CLIENT;
}

// Falls back to the port's own address when the adapter has no Wi-Fi Direct context or no device
// port.
const uint8_t* DeviceAddress(AdapterContext* adapter, PortContext* port) {
    const PortContext* device =
        adapter->P2pContext != nullptr ? adapter->P2pContext->DevicePort : nullptr;
    return device != nullptr ? device->MacAddress : port->MacAddress;
}

// A bounded writer over a frame buffer: nothing is written past its end and
// Ok() says whether everything fitted.
struct FrameWriter {
    std::span<uint8_t> out;
    size_t at = 0;
    bool ok = true;
    // Failure is sticky: after one write that does not fit, later shorter ones are refused too, so
    // a frame never continues past a gap.
    void Bytes(std::span<const uint8_t> b) {
        if (!ok || at + b.size() > out.size()) {
            ok = false;
            return;
        }
        if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
        at += b.size();
    }
    void U8(uint8_t v) { Bytes(std::span<const uint8_t>(&v, 1)); }
    // Low byte first, as 802.11 fields are sent: 0x0011 goes out as 11 00.
    void U16(uint16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        Bytes(b);
    }
    // The length field is one byte, so body must not exceed 255 bytes.
    void Element(uint8_t id, std::span<const uint8_t> body) {
        U8(id);
        U8(static_cast<uint8_t>(body.size()));
        Bytes(body);
    }
};

}  // namespace

void P2pMakeP2pIE(AdapterContext* adapter, PortContext* port, uint8_t variant, uint8_t subtype,
                  std::span<uint8_t> out, uint32_t* length) {
    if (length != nullptr) *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    std::array<uint8_t, kAttrsMax> attrs{};
    size_t n = 0;
    auto add = [&](uint8_t id, const uint8_t* source) {
        n += InsertP2PSubElmt(adapter, port, id, source,
                              std::span<uint8_t>(attrs.data() + n, attrs.size() - n));
    };
    const bool p2pPort = IsP2pPort(port);
    // A local copy, so the per-frame changes below never reach the port's stored capabilities.
    uint8_t capability[2] = {port->P2pDevCapability, port->P2pGroupCapability};
    if (!p2pPort && (port->WifiDirectControl & kClientDiscoverability) != 0) {
        capability[0] |= kCapClientDiscoverability;
    }
    if (subtype == P2P_IE_SUBTYPE_ASSOC_RSP) {
        add(P2P_ATTR_CAPABILITY, capability);
    } else if (subtype == P2P_IE_SUBTYPE_ASSOC_REQ && variant == 0) {
        // To an access point: on the OS that asks for it, this device is
        // infrastructure managed, and it offers no cross connection where
        // the access point it associates with (its Manageability
        // attribute, read at the join) manages Wi-Fi Direct and forbids it.
        if (AdapterNdisVersion(adapter) == kNdisVersionManaged) {
            capability[0] |= kCapInfrastructureManaged;
            const P2pGroupState* g = P2pGroupOf(adapter, port);
            const PortContext* port0 = adapter->Ports[0];
            // The BSSID comparison keeps a Manageability value read from one access point from
            // being applied to another. Value 0x01 (managed, crossing not permitted) clears the
            // bit, turning a group capability of 0x18 into 0x08; 0x03 leaves it set.
            if ((capability[1] & kGroupCapCrossConnection) != 0 && g != nullptr &&
                port0 != nullptr && g->Manageability != 0xFF &&
                (g->Manageability & 0x03) == kManagedNoCrossConnection &&
                std::memcmp(port0->CurrentBssid, g->ManagedBssid, 6) == 0) {
                capability[1] &= static_cast<uint8_t>(~kGroupCapCrossConnection);
            }
        }
        add(P2P_ATTR_CAPABILITY, capability);
        const PortContext* linked = port;
        add(P2P_ATTR_INTERFACE, linked->MacAddress);
    } else {
        if (!p2pPort && (subtype == P2P_IE_SUBTYPE_ASSOC_REQ || subtype == P2P_IE_SUBTYPE_PROBE_REQ)) {
            capability[1] = 0;
        }
        add(P2P_ATTR_CAPABILITY, capability);
        // A P2P port searching for particular devices names the first filter entry as the device
        // sought. Any other probe request carries no device ID, since the sender's own address
        // there would read as the device being looked for.
        if (subtype == P2P_IE_SUBTYPE_PROBE_REQ && p2pPort &&
            (port->DiscoverFilterFlags & P2P_FILTER_DEVICES) != 0 && port->DiscoverFilterCount != 0) {
            add(P2P_ATTR_DEVICE_ID, port->DiscoverFilter[0].DeviceAddr);
        } else if (variant != 1 && subtype != P2P_IE_SUBTYPE_PROBE_REQ) {
            add(P2P_ATTR_DEVICE_ID, DeviceAddress(adapter, port));
        }
        if (subtype == P2P_IE_SUBTYPE_PROBE_REQ) {
            const uint8_t listen = port->ListenChannel != 0 ? port->ListenChannel : port->Channel;
            add(P2P_ATTR_LISTEN_CHANNEL, &listen);
            if (port->PortSubState == kSubStateGo) add(P2P_ATTR_OP_CHANNEL, &port->Channel);
        }
        // Subtype 2 is the reassociation request. An association request gets here only with a
        // nonzero variant, as variant 0 took the branch above.
        if (subtype == P2P_IE_SUBTYPE_ASSOC_REQ || subtype == P2P_IE_SUBTYPE_PROBE_RSP ||
            subtype == 2) {
            add(P2P_ATTR_DEVICE_INFO, DeviceAddress(adapter, port));
        }
    }
    const uint32_t written =
        P2pMakeP2pElements(std::span<const uint8_t>(attrs.data(), n), out);
    if (length != nullptr) *length = written;
}

void P2PMakeProbe(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> request,
                  uint8_t variant, uint8_t channel, uint8_t subtype, std::span<uint8_t> out,
                  uint32_t* length) {
    if (length != nullptr) *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    const bool response = subtype == P2P_IE_SUBTYPE_PROBE_RSP;
    // The requester's address is read from bytes 10 to 15, so a request shorter than a full header
    // is refused before anything is written.
    if (response && request.size() < kHeader) return;
    static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    FrameWriter w{out};
    // The subtype sits in the upper four bits and type 0 means management: 4 gives 0x40, 5 gives
    // 0x50.
    w.U8(static_cast<uint8_t>(subtype << 4));
    w.U8(0);
    w.U16(0);
    w.Bytes(response ? request.subspan(10, 6) : std::span<const uint8_t>(kBroadcast));
    w.Bytes(std::span<const uint8_t>(port->MacAddress, 6));
    w.Bytes(response ? std::span<const uint8_t>(port->MacAddress, 6)
                     : std::span<const uint8_t>(kBroadcast));
    w.U16(0);
    // In the listed discovery states the port answers for its listen channel. The result is only
    // written into a response, since a request carries no channel element here.
    if (channel == 0) {
        switch (port->P2pDiscoveryState) {
        case 1:
        case 2:
        case 5:
        case 7:
            channel = port->ListenChannel;
            break;
        default:
            channel = port->Channel;
            break;
        }
    }
    if (channel == 0) channel = port->Channel;
    if (response) {
        const uint8_t timestamp[8] = {};
        w.Bytes(timestamp);
        w.U16(100);
        // Bit 0 (ESS) is set only in the group owner sub-state; 0x10 is the privacy bit.
        w.U16(port->PortSubState == kSubStateGo ? 0x0011 : 0x0010);
        w.Element(0, kWildcard);
        w.Element(1, kRates);
        w.Element(3, std::span<const uint8_t>(&channel, 1));
    } else {
        w.Element(0, kWildcard);
        w.Element(1, kRates);
    }
    // Provisioning: the OS's probe-response elements when it gave some,
    // else the driver's WSC element.
    constexpr uint32_t kProbeRspIes = 1;
    const uint8_t* osIes = port->AdditionalIes[kProbeRspIes];
    const uint32_t osLength = port->AdditionalIeLengths[kProbeRspIes];
    if (response && AdapterNdisVersion(adapter) >= kNdisVersion630 && osIes != nullptr &&
        osLength != 0) {
        w.Bytes(std::span<const uint8_t>(osIes, osLength));
    } else if (w.ok) {
        // The builder writes straight into the remaining space, so the position is advanced by
        // hand. By now a request takes 43 bytes (24 + 9 + 10) and a response 58, with 12 of fixed
        // fields and 3 for the channel. A WSC length of 0 is accepted.
        uint32_t wsc = 0;
        P2pMakeWscProbeRspIE(adapter, port, subtype, w.out.subspan(w.at), &wsc);
        w.at += wsc;
    }
    if (w.ok) {
        uint32_t p2p = 0;
        P2pMakeP2pIE(adapter, port, variant, subtype, w.out.subspan(w.at), &p2p);
        // Unlike the WSC element, the P2P element is mandatory: a length of 0 fails the whole
        // frame.
        if (p2p == 0) w.ok = false;
        w.at += p2p;
    }
    // The buffer may already hold part of a frame here, but the length stays 0.
    if (!w.ok) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "probe frame does not fit %zu bytes", out.size());
        return;
    }
    if (length != nullptr) *length = static_cast<uint32_t>(w.at);
}
