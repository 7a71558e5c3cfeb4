/*
 * Filters heard probe requests in two stages and sends at most one P2P probe response for each.
 * Port and group state are judged first, so a port that must stay silent costs no parsing. One
 * walk over the elements then gathers the SSID, the P2P attributes and the WSC data into the
 * caller's buffers and gives the verdict. The response is built in an allocated block, which is
 * freed here if the build yields nothing and otherwise goes to the miniport request.
 */
#include "driver/Common/p2p/p2p_probe.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/p2p/p2p_frames.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr size_t kHeader = 24;
constexpr uint8_t kSubStateClient = 1;
constexpr uint8_t kSubStateGo = 3;
// Seven characters with no terminator, so sizeof gives the length of the prefix.
constexpr uint8_t kWildcard[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
constexpr uint32_t kP2pBuffer = 2048;
constexpr uint32_t kWscBuffer = 1024;
constexpr uint32_t kMlmeCaller = 0xC0120A;

bool Vendor(std::span<const uint8_t> e, const uint8_t (&oui)[4]) {
    return e.size() >= 6 && e[0] == kEidVendorSpecific && std::memcmp(e.data() + 2, oui, 4) == 0;
}

bool Append(std::span<uint8_t> out, uint32_t* length, std::span<const uint8_t> bytes) {
    // An append is whole or not at all: with 1,000 of 1,024 bytes used, a 30-byte piece is refused
    // and the length stays 1,000, while a later 20-byte piece still goes in.
    if (*length + bytes.size() > out.size()) return false;
    std::memcpy(out.data() + *length, bytes.data(), bytes.size());
    *length += static_cast<uint32_t>(bytes.size());
    return true;
}

}  // namespace

uint8_t PeerP2pProbeReqSanity(AdapterContext*, PortContext*, std::span<const uint8_t> frame,
                              uint8_t* sender, uint8_t* ssid, uint8_t* ssidLength,
                              uint32_t* p2pLength, std::span<uint8_t> p2p, uint32_t* wscLength,
                              std::span<uint8_t> wsc) {
    uint32_t p2pBytes = 0;
    uint32_t wscBytes = 0;
    uint8_t localSsid[32] = {};
    uint8_t localSsidLength = 0;
    bool p2pSeen = false;
    bool wscSeen = false;
    bool only11b = true;  // until a rate says otherwise; no rates: 802.11b only
    if (frame.size() >= kHeader) {
        if (sender != nullptr) std::memcpy(sender, frame.data() + 10, 6);
        WalkElements(frame, kHeader, [&](uint8_t id, std::span<const uint8_t> body, size_t at) {
            const size_t size = 2 + body.size();
            const std::span<const uint8_t> e = frame.subspan(at, size);
            // An SSID body over 32 bytes is passed over, which keeps what was read before; a
            // second valid SSID element replaces the first.
            if (id == kEidSsid && body.size() <= 32) {
                std::memcpy(localSsid, body.data(), body.size());
                localSsidLength = static_cast<uint8_t>(body.size());
            } else if (id == kEidSupportedRates || id == kEidExtendedSupportedRates) {
                for (const uint8_t b : body) {
                    // Bit 7 only marks a basic rate; the rest counts units of 500 kb/s. 0x82 gives
                    // 2, which is 1 Mb/s and 802.11b, while 0x8C gives 12, which is 6 Mb/s and
                    // clears the flag for the whole frame.
                    const uint8_t rate = b & 0x7F;
                    if (rate != 2 && rate != 4 && rate != 11 && rate != 22) only11b = false;
                }
            } else if (Vendor(e, WSC_OUI) && size > 6) {
                // Bounded by the buffer: bytes that would pass it are left out.
                if (!wscSeen) {
                    // The flag follows the append, so if the first element does not fit, the next
                    // one is stored as the first, header included.
                    wscSeen = Append(wsc, &wscBytes, e);
                } else {
                    Append(wsc, &wscBytes, e.subspan(6));
                }
            } else if (Vendor(e, P2P_OUI) && size > 6) {
                if (!p2pSeen) {
                    // Id and length are dropped, but the OUI and type stay as the first four
                    // bytes. Elements of 30 and 20 bytes give 28 + 14 = 42 bytes, so an attribute
                    // split across the two is whole again.
                    p2pSeen = Append(p2p, &p2pBytes, e.subspan(2));
                } else {
                    Append(p2p, &p2pBytes, e.subspan(6));
                }
            }
        });
    }
    // The results go out even when the verdict is 0. The SSID gets no terminator, and its buffer
    // needs room for 32 bytes.
    if (ssid != nullptr) std::memcpy(ssid, localSsid, localSsidLength);
    if (ssidLength != nullptr) *ssidLength = localSsidLength;
    if (p2pLength != nullptr) *p2pLength = p2pBytes;
    if (wscLength != nullptr) *wscLength = wscBytes;
    const bool direct = localSsidLength >= sizeof kWildcard &&
                        std::memcmp(localSsid, kWildcard, sizeof kWildcard) == 0;
    if (p2pSeen && !direct) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "P2P probe request for another SSID (%u bytes)",
                 localSsidLength);
    }
    return (p2pSeen && p2pBytes > 4 && !only11b && direct) ? 1 : 0;
}

void PeerP2pProbeReq(AdapterContext* adapter, const MlmeQueueElement* element, uint8_t respond) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || element == nullptr ||
        element->PortIndex >= MAX_PORT_NUM) {
        return;
    }
    const PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr || device->InUse == 0 || device->P2pDiscoveryState == P2P_DISABLE) return;
    PortContext* port = adapter->Ports[element->PortIndex];
    if (port == nullptr) return;
    const bool eligible = port->PortType == PORT_TYPE_P2P_DEVICE ||
                          port->PortType == PORT_TYPE_P2P_GO ||
                          (port->PortType == PORT_TYPE_STATION && port->PortSubState == kSubStateClient);
    if (!eligible || P2pGroupOwnerRunning(adapter)) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: probe request not for the device",
                 port->PortNumber);
        return;
    }
    if (port->PortType == PORT_TYPE_P2P_GO) return;  // the access point answers
    // The range relies on the numeric order of the states: 17 to 22 are silent, as is 29, while 24
    // still goes on.
    if (port->PortType == PORT_TYPE_STATION &&
        (port->P2pConnectState == P2P_I_AM_CLIENT_OP ||
         (port->P2pConnectState >= P2P_ANY_IN_FORMATION_AS_CLIENT &&
          port->P2pConnectState <= P2P_DO_GO_SCAN_DONE))) {
        return;
    }
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    std::array<uint8_t, kP2pBuffer> p2p{};
    std::array<uint8_t, kWscBuffer> wsc{};
    uint32_t p2pLength = 0;
    uint32_t wscLength = 0;
    if (PeerP2pProbeReqSanity(adapter, port, frame, nullptr, nullptr, nullptr, &p2pLength, p2p,
                              &wscLength, wsc) == 0) {
        return;
    }
    // The device id and requested type the request may carry do not limit
    // the answer; the attributes are read for the trace.
    P2pParsedAttributes parsed{};
    // As one long element: id, 16-bit length, OUI and type, attributes.
    std::array<uint8_t, kP2pBuffer + 3> merged{};
    merged[0] = kEidVendorSpecific;
    // The length takes 16 bits, low byte first, because joined attributes can pass the 255 of a
    // normal element: 300 is stored as 0x2C, 0x01.
    merged[1] = static_cast<uint8_t>(p2pLength);
    merged[2] = static_cast<uint8_t>(p2pLength >> 8);
    std::memcpy(merged.data() + 3, p2p.data(), p2pLength);
    P2pParseSubElmt(adapter, std::span<const uint8_t>(merged.data(), 3 + p2pLength), 0, &parsed);
    if (respond != 1) return;
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kMlmeCaller, &block) != STATUS_SUCCESS || block == nullptr) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: no block for the probe response",
                 port->PortNumber);
        return;
    }
    uint32_t length = 0;
    P2PMakeProbe(adapter, port, frame, port->PortSubState == kSubStateGo ? 3 : 1,
                 element->RecvChannel, P2P_IE_SUBTYPE_PROBE_RSP,
                 std::span<uint8_t>(block, MAX_MLME_MSG_LEN), &length);
    if (length == 0) {
        // Nothing was built, so the block still belongs to this function and has to be freed.
        MlmeFreeMemory(adapter, block);
        return;
    }
    // From here on the block is neither touched nor freed by this function.
    NdisCommonHifMiniportMMRequest(adapter, block, length, 0);
}
