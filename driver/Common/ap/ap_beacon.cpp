/*
 * Builds management frames from port state: the access point's beacon, and the beacon and probe
 * response of an ad hoc network. MgntPktSendBeacon chooses a builder by port type, has it write
 * into the port's own BeaconFrame, and stores the length and TIM offset only when the build
 * succeeds. The builders append elements in order through an ApFrameWriter, whose overflow flag
 * stays set, so one check at the end covers the whole frame. Building is not read-only: the access
 * point path steps the DTIM count, and the ad hoc paths change rate and HT protection fields that
 * later code sees.
 */
#include "driver/Common/ap/ap_beacon.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_go_beacon.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint8_t kExtHe6gCap = 59;

constexpr uint16_t kCapEss = 0x0001;
constexpr uint16_t kCapPrivacy = 0x0010;
constexpr uint16_t kCapShortPreamble = 0x0020;
constexpr uint16_t kCapShortSlot = 0x0400;

constexpr uint32_t kCipherWep40 = 1;
constexpr uint32_t kCipherWep104 = 5;
constexpr uint32_t kCipherWep = 0x101;

// Algorithms 0 and 1 count as unsecured here, so a WEP network has to be recognised by its cipher
// instead; ApCapabilityOf tests both.
bool Secured(const PortContext* port) {
    return port->Cipher.AuthAlgorithm != 0 && port->Cipher.AuthAlgorithm != 1;
}
bool WepCipher(uint32_t cipher) {
    return cipher == kCipherWep40 || cipher == kCipherWep104 || cipher == kCipherWep;
}

}  // namespace

// Works on copies, so the port's stored capability stays as it was. The protection value lands in
// byte 2 of the operation body: 0x6 gives 0x02 from the low two bits, then 0x04, so 0x06.
void ApHtBodies(const PortContext* port, uint8_t cap[26], uint8_t op[22]) {
    std::memcpy(cap, port->HtCapBody, 26);
    // A 20 MHz BSS: the capability says what it can, the operation that it
    // runs on its primary channel only.
    cap[0] &= static_cast<uint8_t>(~0x02);
    // Byte 3 is the first byte of the receive MCS set; left at zero it would announce no
    // single-stream rates.
    if (cap[3] == 0) cap[3] = 0xFF;  // MCS 0-7 at least
    // Clearing the body also leaves op[1] at zero, which means no secondary channel and matches
    // the 20 MHz capability above.
    std::memset(op, 0, 22);
    op[0] = port->Channel;
    // The protection the BSS's clients call for.
    op[2] = static_cast<uint8_t>(port->ApHtProtection & 0x3);
    if ((port->ApHtProtection & 0x4) != 0) op[2] |= 0x04;
}

namespace {

void PutHt(ApFrameWriter& w, const PortContext* port) {
    uint8_t cap[26];
    uint8_t op[22];
    ApHtBodies(port, cap, op);
    w.Element(kEidHtCapabilities, cap, sizeof cap);
    w.Element(kEidHtOperation, op, sizeof op);
}

}  // namespace

// The MCS maps are filled in only when both of their bytes are zero, so a map the port already
// holds is kept. A map has two bits per stream, lowest stream first: 0xFFFE is 10 for stream one
// (MCS 0-9) and 11, not supported, for the other seven.
void ApVhtBodies(const PortContext* port, uint8_t cap[12], uint8_t op[5]) {
    std::memcpy(cap, port->VhtCapBody, 12);
    // Receive and transmit MCS maps: MCS 0-9 on one stream, none beyond.
    const uint8_t mcs[2] = {0xFE, 0xFF};
    if (cap[4] == 0 && cap[5] == 0) std::memcpy(cap + 4, mcs, 2);
    if (cap[8] == 0 && cap[9] == 0) std::memcpy(cap + 8, mcs, 2);
    const uint8_t basic[5] = {0, 0, 0, 0xFC, 0xFF};  // 20/40 MHz, basic MCS 0-7 on one stream
    std::memcpy(op, basic, 5);
}

namespace {

void PutVht(ApFrameWriter& w, const PortContext* port) {
    uint8_t cap[12];
    uint8_t op[5];
    ApVhtBodies(port, cap, op);
    w.Element(kEidVhtCapabilities, cap, sizeof cap);
    w.Element(kEidVhtOperation, op, sizeof op);
}

}  // namespace


// Both arrays start zeroed after their extension id, so a capability bit not set here is announced
// as absent. The MCS maps begin at index 18, which is 1 + 6 + 11. The operation body is 7 bytes
// long, or 12 with the 6 GHz part.
void ApPutHe(ApFrameWriter& w, const PortContext* port, bool sixGhz) {
    // Capabilities: extension id, MAC (6), PHY (11) with no wide channel
    // set, the MCS maps of 80 MHz and below (4).
    uint8_t cap[1 + 6 + 11 + 4] = {kEidExtHeCapabilities};
    cap[18] = 0xFE;  // receive: MCS 0-11 on one stream
    cap[19] = 0xFF;
    cap[20] = 0xFE;  // transmit
    cap[21] = 0xFF;
    w.Element(kEidExtension, cap, sizeof cap);
    // Operation: parameters (3), BSS colour, basic MCS set (2), and on
    // 6 GHz the 6 GHz operation information (5).
    uint8_t op[1 + 3 + 1 + 2 + 5] = {kEidExtHeOperation};
    op[4] = 1;     // BSS colour 1
    op[5] = 0xFC;  // basic MCS 0-7 on one stream
    op[6] = 0xFF;
    size_t n = 7;
    if (sixGhz) {
        // This is the third parameter byte, so 0x02 is bit 17 of the field. It must agree with the
        // length: a receiver that sees it set expects the five extra bytes.
        op[3] = 0x02;  // 6 GHz operation information present
        op[7] = port->Channel;
        op[8] = 0;  // 20 MHz
        // At 20 MHz the centre channel is the primary channel, so both bytes carry the same
        // number.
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

// Each byte is a rate in units of 500 kb/s, with the top bit marking a basic rate: 0x82 is 1 Mb/s
// and basic, 0x0C is 6 Mb/s and optional. Outside 2.4 GHz the eight OFDM rates fit one element, so
// withExtended has no effect there.
void ApPutRates(ApFrameWriter& w, const PortContext* port, bool withExtended) {
    if (port->Band == BAND_24G) {
        const uint8_t rates[8] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
        w.Element(kEidSupportedRates, rates, sizeof rates);
        if (withExtended) {
            const uint8_t ext[4] = {0x30, 0x48, 0x60, 0x6C};
            w.Element(kEidExtendedSupportedRates, ext, sizeof ext);
        }
    } else {
        const uint8_t rates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        w.Element(kEidSupportedRates, rates, sizeof rates);
    }
}

// What ApRsnFirst holds depends on the algorithm: a vendor-specific WPA body for 3, 4 and the two
// mixed values, an RSN body for 6 and 7. Only the mixed values use ApRsnSecond, which is then the
// RSN body and is written ahead of the first. An empty body is left out rather than sent as an
// empty element.
void ApPutSecurity(ApFrameWriter& w, const PortContext* port) {
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    const bool mixed = auth == 0x80000000 || auth == 0x80000001;
    const bool wpaFirst = auth == 3 || auth == 4 || mixed;
    // Bodies left from an earlier secured start are not announced by an
    // open one.
    if (!wpaFirst && auth != 6 && auth != 7) return;
    const uint8_t first = std::min<uint8_t>(port->ApRsnFirstLength, AP_RSN_BODY_MAX);
    const uint8_t second = std::min<uint8_t>(port->ApRsnSecondLength, AP_RSN_BODY_MAX);
    if (mixed && second != 0) w.Element(kEidRsn, port->ApRsnSecond, second);
    if (first != 0) w.Element(wpaFirst ? kEidVendorSpecific : kEidRsn, port->ApRsnFirst, first);
}

// On 2.4 GHz, a secured port with short preamble and short slot gives 0x0001 + 0x0010 + 0x0020 +
// 0x0400 = 0x0431. On the other bands the two short bits stay clear whatever the port's settings
// say.
uint16_t ApCapabilityOf(const PortContext* port) {
    uint16_t capability = kCapEss;
    if (Secured(port) || WepCipher(port->Cipher.UnicastCipher)) capability |= kCapPrivacy;
    if (port->Band == BAND_24G) {
        if (port->ApShortPreamble != 0) capability |= kCapShortPreamble;
        if (port->ApShortSlot != 0) capability |= kCapShortSlot;
    }
    return capability;
}

// Bit k of word w stands for WLAN index 32 * w + k. With index 27 and the group bit set, byte 3 is
// 0x08, first is rounded down to 2 and last is 3; the control byte becomes 2 | 1 = 3, two bitmap
// bytes follow, and the length is 5.
size_t ApTimBody(const PortContext* port, uint8_t dtimCount, uint8_t out[AP_TIM_BODY_MAX]) {
    uint8_t bitmap[8];
    for (int word = 0; word < 2; ++word) {
        // Each word is read atomically, but the two loads are not one snapshot: a bit set in
        // between may show up only in the next build.
        const uint32_t v = port->TimBitmap[word].load(std::memory_order_relaxed);
        for (int i = 0; i < 4; ++i) bitmap[4 * word + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // Bit 0 of the bitmap flags waiting group traffic. It travels in the control byte, so it is
    // taken out before the search for client bits.
    const uint8_t group = bitmap[0] & 0x01;
    bitmap[0] &= 0xFE;  // WLAN index 0 is no client
    int first = -1;
    int last = -1;
    for (int i = 0; i < 8; ++i) {
        if (bitmap[i] == 0) continue;
        // The offset field counts byte pairs and starts at bit 1 of the control byte, so an even
        // byte index is already the encoded value and leaves bit 0 free for the group flag.
        if (first < 0) first = i & ~1;
        last = i;
    }
    out[0] = dtimCount;
    out[1] = std::max<uint8_t>(port->DtimPeriod, 1);
    if (first < 0) {
        out[2] = group;
        out[3] = 0;
        return 4;
    }
    out[2] = static_cast<uint8_t>(first | group);
    const size_t n = static_cast<size_t>(last - first + 1);
    std::memcpy(out + 3, bitmap + first, n);
    return 3 + n;
}

namespace {

constexpr uint8_t kFcBeacon = 0x80;
constexpr uint8_t kFcProbeResponse = 0x50;

// A beacon's or probe response's header and fixed fields: to the receiver,
// from the transmitter, in the BSS; the firmware fills in the timestamp.
void PutFrameHeader(ApFrameWriter& w, uint8_t fc0, const uint8_t* receiver,
                    const uint8_t* transmitter, const uint8_t* bssid, uint16_t beaconInterval,
                    uint16_t capability) {
    // Frame control and a zero duration together. With three addresses and the sequence field the
    // header is 24 bytes, and the fixed fields after it bring the first element to offset 36.
    const uint8_t fc[4] = {fc0, 0x00, 0x00, 0x00};
    w.Bytes(fc, sizeof fc);
    w.Bytes(receiver, 6);
    w.Bytes(transmitter, 6);
    w.Bytes(bssid, 6);
    w.U16(0);
    const uint8_t timestamp[8] = {};
    w.Bytes(timestamp, sizeof timestamp);
    w.U16(beaconInterval);
    w.U16(capability);
}

// Transmitter and BSSID are separate because an ad hoc station sends from its own address under
// the network's BSSID, while an access point passes the same address for both.
void PutBeaconHeader(ApFrameWriter& w, const uint8_t* transmitter, const uint8_t* bssid,
                     uint16_t beaconInterval, uint16_t capability) {
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    PutFrameHeader(w, kFcBeacon, broadcast, transmitter, bssid, beaconInterval, capability);
}

}  // namespace

void ApPutBeaconHeader(ApFrameWriter& w, const PortContext* port, uint16_t beaconInterval) {
    PutBeaconHeader(w, port->CurrentBssid, port->CurrentBssid, beaconInterval,
                    ApCapabilityOf(port));
}

// Both outputs are zeroed once the pointers pass the check, so a refused frame reports length 0
// and offset 0. The DTIM count moves before the fit is known, so a refused build steps it too.
bool MgntPktConstructAPBeaconFrame(AdapterContext* adapter, PortContext* port,
                                   std::span<uint8_t> out, uint32_t* length, uint16_t* timOffset) {
    if (adapter == nullptr || port == nullptr || length == nullptr || timOffset == nullptr) {
        return false;
    }
    *length = 0;
    *timOffset = 0;
    ApFrameWriter w{out};
    const bool g24 = port->Band == BAND_24G;
    const bool sixGhz = port->Band == BAND_6G;
    ApPutBeaconHeader(w, port, port->BeaconInterval);

    // A hidden network still sends the SSID element, only with length 0.
    w.Element(kEidSsid, port->GoSsid, port->HideSsid != 0 ? 0 : port->GoSsidLength);
    // The extended rates are held back here because they follow the ERP element further down.
    ApPutRates(w, port, false);
    if (!sixGhz) w.Element(kEidDsssParameterSet, &port->Channel, 1);
    // Taken before the element is written, so the offset points at the TIM's id byte, not at its
    // body.
    const size_t tim = w.at;
    // The count steps down with every beacon built, from period - 1 to 0.
    const uint8_t period = std::max<uint8_t>(port->DtimPeriod, 1);
    // With period 3 the count runs 2, 1, 0, 2. A count at or beyond the period, as after the
    // period was made smaller, restarts at period - 1.
    port->DtimCount = static_cast<uint8_t>(port->DtimCount == 0 || port->DtimCount >= period
                                               ? period - 1
                                               : port->DtimCount - 1);
    uint8_t timBody[AP_TIM_BODY_MAX];
    // ApTimBody fills timBody while the arguments are evaluated, so the body is complete before
    // Element copies it.
    w.Element(kEidTim, timBody, ApTimBody(port, port->DtimCount, timBody));
    if (g24) {
        const uint8_t erp = static_cast<uint8_t>(port->ErpInfo & 0x7);
        w.Element(kEidErp, &erp, 1);
        const uint8_t ext[4] = {0x30, 0x48, 0x60, 0x6C};
        w.Element(kEidExtendedSupportedRates, ext, sizeof ext);
    }
    ApPutSecurity(w, port);
    if (!sixGhz && port->Cfg.HtCapable != 0) PutHt(w, port);
    if (port->Band == BAND_5G && port->Cfg.VhtCapable != 0) PutVht(w, port);
    if (sixGhz) ApPutHe(w, port, true);
    // These bytes already carry their own ids and lengths, so they are appended raw instead of
    // through Element.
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

namespace {

constexpr uint16_t kCapIbss = 0x0002;
constexpr uint8_t kErpBarker = 0x04;
constexpr uint8_t kErpNone = 0x00;
constexpr uint8_t kHtGreenfield = 0x10;
constexpr uint16_t kHtProtectionNonGf = 0x4;
constexpr uint32_t kAuthWpaNone = 5;
constexpr uint32_t kAuthRsnPsk = 7;
constexpr uint32_t kCipherTkip = 2;
constexpr uint32_t kCipherCcmp = 4;
constexpr uint8_t kRateIndex6Mbps = 4;
constexpr uint8_t kRateIndex11Mbps = 3;
constexpr uint8_t kRateIndex24Mbps = 8;

// Privacy in an ad hoc network follows the cipher alone; the authentication algorithm is not
// consulted as it is in ApCapabilityOf.
bool AdhocPrivacy(uint32_t cipher) {
    return cipher == kCipherWep40 || cipher == kCipherTkip || cipher == kCipherCcmp ||
           cipher == kCipherWep104 || cipher == kCipherWep;
}

}  // namespace

namespace {

constexpr uint8_t kCck[4] = {0x82, 0x84, 0x8B, 0x96};
constexpr uint8_t kCckExt[8] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
constexpr uint8_t kOfdm[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

// The defaults describe a CCK-only network; AdhocRatesOf changes only what differs from that.
// ExtLength 0 means no extended rates, and PutAdhocElements then leaves out the ERP element as
// well.
struct AdhocRates {
    const uint8_t* Rates = kCck;
    uint8_t Length = 4;
    uint8_t ExtLength = 0;
    bool Ofdm = false;
};

bool CckOnly14(const PortContext* port) { return port->Channel == 14 && port->Channel14Rule != 0; }

// OFDM above channel 14; CCK below, with the OFDM rates as extended rates
// when the setting asks for them (never on channel 14 with the CCK-only
// rule).
AdhocRates AdhocRatesOf(const AdapterContext* adapter, const PortContext* port) {
    AdhocRates r;
    if (port->Channel > 14) {
        r.Rates = kOfdm;
        r.Length = 8;
        r.Ofdm = true;
    } else if (adapter->Registry.AdhocOfdm != 0 && !CckOnly14(port)) {
        r.ExtLength = 8;
    }
    return r;
}

uint16_t AdhocCapability(const PortContext* port) {
    uint16_t capability = kCapIbss;
    if (port->ApShortPreamble != 0) capability |= kCapShortPreamble;
    if (AdhocPrivacy(port->Cipher.UnicastCipher)) capability |= kCapPrivacy;
    return capability;
}

// What an ad hoc beacon and probe response share after the fixed fields:
// SSID, rates, DS and IBSS parameter sets, ERP with the extended rates, the
// WPA-None or RSN element and the OS's elements.
void PutAdhocElements(const AdapterContext* adapter, const PortContext* port, ApFrameWriter& w,
                      const AdhocRates& r, uint8_t erp) {
    // The stored length is capped at the array's size, so an oversized value cannot read past the
    // SSID.
    w.Element(kEidSsid, port->CurrSsid, std::min<size_t>(port->CurrSsidLen, sizeof port->CurrSsid));
    w.Element(kEidSupportedRates, r.Rates, r.Length);
    w.Element(kEidDsssParameterSet, &port->Channel, 1);
    // The ATIM window is sent low byte first.
    uint8_t atim[2] = {static_cast<uint8_t>(adapter->AdhocAtimWindow),
                       static_cast<uint8_t>(adapter->AdhocAtimWindow >> 8)};
    w.Element(kEidIbssParameterSet, atim, sizeof atim);
    if (r.ExtLength != 0) {
        w.Element(kEidErp, &erp, 1);
        w.Element(kEidExtendedSupportedRates, kCckExt, r.ExtLength);
    }
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    const uint32_t cipher = port->Cipher.UnicastCipher;
    if (auth == kAuthWpaNone && (cipher == kCipherTkip || cipher == kCipherCcmp)) {
        // The cipher constants 2 and 4 equal the WPA suite types for TKIP and CCMP, so the value
        // goes into the element unchanged. Renumbering those constants would break this element.
        const uint8_t suite = static_cast<uint8_t>(cipher);
        const uint8_t wpa[22] = {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50,
                                 0xF2, suite, 0x01, 0x00, 0x00, 0x50, 0xF2, suite,
                                 0x01, 0x00, 0x00, 0x50, 0xF2, 0x00};
        w.Element(kEidVendorSpecific, wpa, sizeof wpa);
    } else if (auth == kAuthRsnPsk && cipher == kCipherCcmp) {
        // Version 1, CCMP as group and pairwise cipher, PSK key management and zero capabilities:
        // 2 + 4 + 2 + 4 + 2 + 4 + 2 = 20 bytes.
        const uint8_t rsn[20] = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                                 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
        w.Element(kEidRsn, rsn, sizeof rsn);
    }
    w.Bytes(port->ApExtraIes, std::min<uint32_t>(port->ApExtraIesLength, AP_EXTRA_IE_MAX));
}

bool AdhocHt(const AdapterContext* adapter, const PortContext* port) {
    return !CckOnly14(port) && adapter->Registry.AdhocNMode != 0 && PhyModeIsHt(port->PhyMode);
}

// Greenfield is off in an ad hoc network, and its HT protection says so.
void AdhocHtBodies(PortContext* port, uint8_t cap[26], uint8_t op[22]) {
    // Both changes are made in the port itself and remain after the frame is built. They must come
    // before ApHtBodies, which copies these fields; the protection bit then appears as 0x04 in
    // op[2].
    port->HtCapBody[0] &= static_cast<uint8_t>(~kHtGreenfield);
    port->ApHtProtection |= kHtProtectionNonGf;
    ApHtBodies(port, cap, op);
}

}  // namespace

// The port's rate words, its own entry and the adapter's rate lists are updated before the frame
// is written, so they change even if it turns out not to fit. Only a missing own entry or a null
// argument stops the build before that.
uint32_t MgntPktConstructIBSSBeaconFrame(AdapterContext* adapter, PortContext* port,
                                         std::span<uint8_t> out) {
    if (adapter == nullptr || port == nullptr) return 0;
    MacTableEntry* own = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT0);
    if (own == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "ad hoc beacon of port %u: no own entry",
                 port->PortNumber);
        return 0;
    }
    const AdhocRates r = AdhocRatesOf(adapter, port);
    if (r.Ofdm) {
        port->BasicRateIndex = kRateIndex6Mbps;
        port->AdhocMaxRateIndex = kRateIndex6Mbps;
    } else {
        port->BasicRateIndex = 0;
        if (r.ExtLength != 0) port->AdhocMaxRateIndex = kRateIndex11Mbps;
    }
    WRITE_PHY_CFG_MODE(adapter, &port->TxRateWord, r.Ofdm ? PHY_CFG_MODE_OFDM : PHY_CFG_MODE_CCK);
    if (r.Ofdm) WRITE_PHY_CFG_MCS(adapter, &port->TxRateWord, LegacyRateCode[kRateIndex6Mbps]);
    // The own entry sends at 1 Mbit/s, or 24 Mbit/s on OFDM.
    own->TxRateCurrent = port->TxRateWord;
    WRITE_PHY_CFG_MCS(adapter, &own->TxRateCurrent, r.Ofdm ? LegacyRateCode[kRateIndex24Mbps] : 0);
    std::memcpy(adapter->AdhocRates, r.Rates, r.Length);
    adapter->AdhocRatesLength = r.Length;
    // With no extended rates this copies nothing, and the zero length stored next tells readers to
    // ignore whatever the array still holds.
    std::memcpy(adapter->AdhocExtRates, kCckExt, r.ExtLength);
    adapter->AdhocExtRatesLength = r.ExtLength;

    ApFrameWriter w{out};
    PutBeaconHeader(w, port->MacAddress, port->CurrentBssid, port->BeaconInterval,
                    AdhocCapability(port));
    PutAdhocElements(adapter, port, w, r, kErpBarker);
    if (AdhocHt(adapter, port)) {
        uint8_t cap[26];
        uint8_t op[22];
        AdhocHtBodies(port, cap, op);
        w.Element(kEidHtCapabilities, cap, sizeof cap);
        w.Element(kEidHtOperation, op, sizeof op);
        if (port->PhyMode >= 11) {
            DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "ad hoc beacon: no VHT or HE elements");
        }
    }
    if (w.overflow) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "ad hoc beacon of port %u does not fit %zu bytes",
                 port->PortNumber, out.size());
        return 0;
    }
    // Set only after the frame has fitted, so a failed build leaves the previous beaconing port in
    // place.
    adapter->ApPort = port;
    return static_cast<uint32_t>(w.at);
}

// There is no return value, so a length of 0 is the caller's only sign of failure. Unlike the
// beacon builder this leaves the rate words alone, but with HT on it still changes the port
// through AdhocHtBodies.
void MgntPktConstructProbRspFrame(PortContext* port, const uint8_t* address,
                                  std::span<uint8_t> buffer, uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (port == nullptr || port->Adapter == nullptr || address == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    const AdhocRates r = AdhocRatesOf(adapter, port);
    ApFrameWriter w{buffer};
    PutFrameHeader(w, kFcProbeResponse, address, port->MacAddress, port->CurrentBssid,
                   port->BeaconInterval, AdhocCapability(port));
    PutAdhocElements(adapter, port, w, r, kErpNone);
    if (AdhocHt(adapter, port)) {
        uint8_t cap[26];
        uint8_t op[22];
        AdhocHtBodies(port, cap, op);
        w.Element(kEidHtCapabilities, cap, sizeof cap);
        w.Element(kEidHtOperation, op, sizeof op);
        // Taken from the operation body so that the two elements agree. ApHtBodies leaves op[1] at
        // zero, so this announces no secondary channel.
        const uint8_t offset = static_cast<uint8_t>(op[1] & 0x03);
        w.Element(kEidSecondaryChannelOffset, &offset, 1);
        if (port->Channel > 14 && port->VhtEnable == 1) PutVht(w, port);
    }
    if (w.overflow) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "ad hoc probe response of port %u does not fit %zu bytes",
                 port->PortNumber, buffer.size());
        return;
    }
    *length = static_cast<uint32_t>(w.at);
}

// The buffer is rebuilt in place, so a failed build may leave part of a frame in it; the zero
// BeaconLength is what marks the template as unusable.
bool MgntPktSendBeacon(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return false;
    uint32_t length = 0;
    uint16_t tim = 0;
    bool built = false;
    if (port->PortType == PORT_TYPE_P2P_GO) {
        // A group owner's beacon adds the Wi-Fi Direct parts.
        built = P2pMakeBssBeacon(adapter, port, port->BeaconFrame, &length, &tim);
    } else if (port->PortType == PORT_TYPE_STATION &&
               (port->PortFlags.load() & PORT_FLAG_IBSS_JOINED) != 0) {
        // An ad hoc beacon has no TIM element, so tim keeps its 0 and BeaconTimOffset is stored as
        // 0.
        length = MgntPktConstructIBSSBeaconFrame(adapter, port, port->BeaconFrame);
        built = length != 0;
    } else {
        built = MgntPktConstructAPBeaconFrame(adapter, port, port->BeaconFrame, &length, &tim);
    }
    if (!built) {
        port->BeaconLength = 0;
        return false;
    }
    port->BeaconLength = length;
    port->BeaconTimOffset = tim;
    return true;
}
