#include "driver/Common/ap/ap_beacon.h"

#include <algorithm>
#include <cstring>

#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint8_t kEidSsid = 0;
constexpr uint8_t kEidRates = 1;
constexpr uint8_t kEidDs = 3;
constexpr uint8_t kEidTim = 5;
constexpr uint8_t kEidErp = 42;
constexpr uint8_t kEidHtCap = 45;
constexpr uint8_t kEidRsn = 48;
constexpr uint8_t kEidExtRates = 50;
constexpr uint8_t kEidHtOp = 61;
constexpr uint8_t kEidVhtCap = 191;
constexpr uint8_t kEidVhtOp = 192;
constexpr uint8_t kEidExtension = 255;
constexpr uint8_t kExtHeCap = 35;
constexpr uint8_t kExtHeOp = 36;
constexpr uint8_t kExtHe6gCap = 59;

constexpr uint16_t kCapEss = 0x0001;
constexpr uint16_t kCapPrivacy = 0x0010;
constexpr uint16_t kCapShortPreamble = 0x0020;
constexpr uint16_t kCapShortSlot = 0x0400;

constexpr uint32_t kAuthShared = 2;
constexpr uint32_t kAuthRsnaPsk = 7;
constexpr uint32_t kCipherWep40 = 1;
constexpr uint32_t kCipherWep104 = 5;
constexpr uint32_t kCipherWep = 0x101;

// Appends bytes while they fit; a frame that overflows is refused whole.
struct FrameWriter {
    std::span<uint8_t> out;
    size_t at = 0;
    bool overflow = false;
    void Bytes(const uint8_t* data, size_t n) {
        if (overflow || n > out.size() - at) {
            overflow = true;
            return;
        }
        if (n != 0) std::memcpy(out.data() + at, data, n);
        at += n;
    }
    void U8(uint8_t v) { Bytes(&v, 1); }
    void U16(uint16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        Bytes(b, 2);
    }
    void Element(uint8_t id, const uint8_t* body, size_t n) {
        U8(id);
        U8(static_cast<uint8_t>(n));
        Bytes(body, n);
    }
};

bool Secured(const PortContext* port) {
    return port->Cipher.AuthAlgorithm != 0 && port->Cipher.AuthAlgorithm != 1;
}
bool WepCipher(uint32_t cipher) {
    return cipher == kCipherWep40 || cipher == kCipherWep104 || cipher == kCipherWep;
}

// The RSN element of a PSK network with CCMP for unicast and group.
void PutRsn(FrameWriter& w) {
    const uint8_t body[] = {1,    0,    0x00, 0x0F, 0xAC, 4,    1, 0, 0x00, 0x0F,
                            0xAC, 4,    1,    0,    0x00, 0x0F, 0xAC, 2, 0,   0};
    w.Element(kEidRsn, body, sizeof body);
}

void PutHt(FrameWriter& w, const PortContext* port) {
    uint8_t cap[26] = {};
    std::memcpy(cap, port->HtCapBody, sizeof cap);
    // A 20 MHz BSS: the capability says what it can, the operation that it
    // runs on its primary channel only.
    cap[0] &= static_cast<uint8_t>(~0x02);
    if (cap[3] == 0) cap[3] = 0xFF;  // MCS 0-7 at least
    w.Element(kEidHtCap, cap, sizeof cap);
    uint8_t op[22] = {};
    op[0] = port->Channel;
    w.Element(kEidHtOp, op, sizeof op);
}

void PutVht(FrameWriter& w, const PortContext* port) {
    uint8_t cap[12] = {};
    std::memcpy(cap, port->VhtCapBody, sizeof cap);
    // Receive and transmit MCS maps: MCS 0-9 on one stream, none beyond.
    const uint8_t mcs[2] = {0xFE, 0xFF};
    if (cap[4] == 0 && cap[5] == 0) std::memcpy(cap + 4, mcs, 2);
    if (cap[8] == 0 && cap[9] == 0) std::memcpy(cap + 8, mcs, 2);
    w.Element(kEidVhtCap, cap, sizeof cap);
    const uint8_t op[5] = {0, 0, 0, 0xFC, 0xFF};  // 20/40 MHz, basic MCS 0-7 on one stream
    w.Element(kEidVhtOp, op, sizeof op);
}

void PutHe(FrameWriter& w, const PortContext* port, bool sixGhz) {
    // Capabilities: extension id, MAC (6), PHY (11) with no wide channel
    // set, the MCS maps of 80 MHz and below (4).
    uint8_t cap[1 + 6 + 11 + 4] = {kExtHeCap};
    cap[18] = 0xFE;  // receive: MCS 0-11 on one stream
    cap[19] = 0xFF;
    cap[20] = 0xFE;  // transmit
    cap[21] = 0xFF;
    w.Element(kEidExtension, cap, sizeof cap);
    // Operation: parameters (3), BSS colour, basic MCS set (2), and on
    // 6 GHz the 6 GHz operation information (5).
    uint8_t op[1 + 3 + 1 + 2 + 5] = {kExtHeOp};
    op[4] = 1;     // BSS colour 1
    op[5] = 0xFC;  // basic MCS 0-7 on one stream
    op[6] = 0xFF;
    size_t n = 7;
    if (sixGhz) {
        op[3] = 0x02;  // 6 GHz operation information present
        op[7] = port->Channel;
        op[8] = 0;  // 20 MHz
        op[9] = port->Channel;
        op[10] = 0;
        op[11] = 6;  // minimum rate, Mb/s
        n = sizeof op;
    }
    w.Element(kEidExtension, op, n);
    if (sixGhz) {
        const uint8_t band[3] = {kExtHe6gCap, 0x00, 0x00};
        w.Element(kEidExtension, band, sizeof band);
    }
}

}  // namespace

bool MgntPktConstructAPBeaconFrame(AdapterContext* adapter, PortContext* port,
                                   std::span<uint8_t> out, uint32_t* length, uint16_t* timOffset) {
    if (adapter == nullptr || port == nullptr || length == nullptr || timOffset == nullptr) {
        return false;
    }
    *length = 0;
    *timOffset = 0;
    FrameWriter w{out};
    const bool g24 = port->Band == BAND_24G;
    const bool sixGhz = port->Band == BAND_6G;
    // Header: beacon, broadcast, the BSSID as sender and BSS.
    const uint8_t fc[4] = {0x80, 0x00, 0x00, 0x00};
    w.Bytes(fc, sizeof fc);
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    w.Bytes(broadcast, 6);
    w.Bytes(port->CurrentBssid, 6);
    w.Bytes(port->CurrentBssid, 6);
    w.U16(0);
    // Fixed fields: the firmware fills the time stamp.
    const uint8_t timestamp[8] = {};
    w.Bytes(timestamp, sizeof timestamp);
    w.U16(port->BeaconInterval);
    uint16_t capability = kCapEss;
    if (Secured(port) || WepCipher(port->Cipher.UnicastCipher)) capability |= kCapPrivacy;
    if (g24) capability |= kCapShortPreamble | kCapShortSlot;
    w.U16(capability);

    w.Element(kEidSsid, port->GoSsid, port->HideSsid != 0 ? 0 : port->GoSsidLength);
    if (g24) {
        const uint8_t rates[8] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
        w.Element(kEidRates, rates, sizeof rates);
    } else {
        const uint8_t rates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        w.Element(kEidRates, rates, sizeof rates);
    }
    if (!sixGhz) w.Element(kEidDs, &port->Channel, 1);
    const size_t tim = w.at;
    const uint8_t timBody[4] = {0, std::max<uint8_t>(port->DtimPeriod, 1), 0, 0};
    w.Element(kEidTim, timBody, sizeof timBody);
    if (g24) {
        const uint8_t erp = 0;
        w.Element(kEidErp, &erp, 1);
        const uint8_t ext[4] = {0x30, 0x48, 0x60, 0x6C};
        w.Element(kEidExtRates, ext, sizeof ext);
    }
    if (port->Cipher.AuthAlgorithm == kAuthRsnaPsk) PutRsn(w);
    if (!sixGhz && port->Cfg.HtCapable != 0) PutHt(w, port);
    if (port->Band == BAND_5G && port->Cfg.VhtCapable != 0) PutVht(w, port);
    if (sixGhz) PutHe(w, port, true);
    w.Bytes(port->ApExtraIes, std::min<uint32_t>(port->ApExtraIesLength, AP_EXTRA_IE_MAX));
    if (w.overflow) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "beacon of port %u does not fit %zu bytes",
                 port->PortNumber, out.size());
        return false;
    }
    *length = static_cast<uint32_t>(w.at);
    *timOffset = static_cast<uint16_t>(tim);
    return true;
}

bool MgntPktSendBeacon(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return false;
    uint32_t length = 0;
    uint16_t tim = 0;
    if (!MgntPktConstructAPBeaconFrame(adapter, port, port->BeaconFrame, &length, &tim)) {
        port->BeaconLength = 0;
        return false;
    }
    port->BeaconLength = length;
    port->BeaconTimOffset = tim;
    return true;
}
