/*
 * Builds 802.11 management frames by appending bytes to a vector, and reads received ones through
 * bounded views. A frame is a 24-byte header followed by a body; BssBody writes the fixed fields
 * and then picks elements by band, security and the flags of the BSS description. The element
 * builders share nothing but the output vector and that description, so the order of calls is the
 * order on the air. ReadMgmt and FindElement go the other way and return spans into the caller's
 * bytes.
 */
#include "sim/air/mgmt_frames.h"

#include <algorithm>

namespace sim {
namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}
void PutMac(std::vector<uint8_t>& b, const Mac& m) {
    b.insert(b.end(), m.begin(), m.end());
}
// The length field is one byte, so data must not exceed 255 bytes; a longer span would be appended
// whole behind a wrapped length and mislead every reader after it.
void Element(std::vector<uint8_t>& b, uint8_t id, std::span<const uint8_t> data) {
    b.push_back(id);
    b.push_back(static_cast<uint8_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}
// The extension id counts as the first data byte: 21 bytes of data give a length of 22, and 254
// bytes are the most that fit.
void ExtElement(std::vector<uint8_t>& b, uint8_t ext, std::span<const uint8_t> data) {
    b.push_back(kEidExtension);
    b.push_back(static_cast<uint8_t>(data.size() + 1));
    b.push_back(ext);
    b.insert(b.end(), data.begin(), data.end());
}

std::vector<uint8_t> Header(uint8_t subtype, const Mac& a1, const Mac& a2, const Mac& a3,
                            uint16_t seq) {
    std::vector<uint8_t> b;
    b.push_back(static_cast<uint8_t>(subtype << 4));
    b.push_back(0);
    Put16(b, 0);  // duration
    PutMac(b, a1);
    PutMac(b, a2);
    PutMac(b, a3);
    // The sequence number fills the upper 12 bits and the fragment number below it stays 0: 0x123
    // becomes 0x1230, sent as 0x30, 0x12. Higher bits of seq are dropped.
    Put16(b, static_cast<uint16_t>((seq & 0xFFF) << 4));
    return b;
}

// Rates in 500 kb/s units, basic rates marked with 0x80.
constexpr uint8_t kRates24[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
constexpr uint8_t kExtRates24[] = {0x30, 0x48, 0x60, 0x6C};
constexpr uint8_t kRatesOfdm[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

void Rates(std::vector<uint8_t>& b, AirBand band) {
    if (band == AirBand::Band2G4) {
        Element(b, kEidRates, kRates24);
        Element(b, kEidExtRates, kExtRates24);
    } else {
        Element(b, kEidRates, kRatesOfdm);
    }
}

// First channel of the 40/80 MHz block the primary channel lies in.
uint8_t BlockStart(AirBand band, uint8_t primary, uint16_t width) {
    // Channel numbers step by 5 MHz, so 20 MHz spans 4 numbers, 40 spans 8 and 80 spans 16.
    const uint8_t span = static_cast<uint8_t>(width / 5);  // channel numbers per block
    if (span <= 4) return primary;
    // The 6 GHz blocks count from channel 1: primary 37 at 80 MHz gives 36 / 16 * 16 + 1 = 33.
    if (band == AirBand::Band6G) return static_cast<uint8_t>((primary - 1) / span * span + 1);
    // The 5 GHz blocks count from 36, and again from 149 because the upper channels are off the
    // first grid. Primary 157 at 80 MHz gives 157 - 8 % 16 = 149; counted from 36 it would give
    // 148.
    const uint8_t base = primary >= 149 ? 149 : 36;
    if (primary < base) return primary;
    return static_cast<uint8_t>(primary - (primary - base) % span);
}
// The centre lies half a block above the first channel, less the half width of that channel:
// primary 40 at 80 MHz starts at 36, and 36 + (16 - 4) / 2 = 42.
uint8_t CenterChannel(AirBand band, uint8_t primary, uint16_t width) {
    if (width <= 20 || band == AirBand::Band2G4) return primary;
    return static_cast<uint8_t>(BlockStart(band, primary, width) + (width / 5 - 4) / 2);
}

void HtElements(std::vector<uint8_t>& b, const BssDescription& bss) {
    // Capabilities follow the configured width even while narrowedTo20 is set; that flag changes
    // only the operation element below.
    const bool wide = bss.channel.widthMhz >= 40;
    std::vector<uint8_t> cap;
    Put16(cap, static_cast<uint16_t>(0x006C | (wide ? 0x0002 : 0)));  // SGI 20/40, width
    cap.push_back(0x17);                                              // A-MPDU parameters
    std::vector<uint8_t> mcs(16, 0);
    mcs[0] = 0xFF;
    mcs[1] = 0xFF;
    cap.insert(cap.end(), mcs.begin(), mcs.end());
    Put16(cap, 0);
    Put32(cap, 0);
    cap.push_back(0);
    Element(b, kEidHtCap, cap);

    std::vector<uint8_t> op(22, 0);
    op[0] = bss.channel.number;
    if (wide && !bss.narrowedTo20 && bss.channel.band != AirBand::Band2G4) {
        // The secondary channel is above the primary (1) when the primary starts its 40 MHz block,
        // else below (3). Channel 36 gives 1 | 4 = 5 and channel 40 gives 3 | 4 = 7. Without this
        // branch the byte stays 0, which announces 20 MHz.
        const bool lower =
            BlockStart(bss.channel.band, bss.channel.number, 40) == bss.channel.number;
        op[1] = static_cast<uint8_t>((lower ? 1 : 3) | 0x04);
    }
    op[2] = static_cast<uint8_t>(bss.htProtection & 3);
    Element(b, kEidHtOp, op);
}

// The WMM parameter element: the set count in the QoS info, then best
// effort, background, video and voice with the usual defaults.
void WmmParameters(std::vector<uint8_t>& b, uint8_t setCount) {
    // The set count has four bits, so 17 goes out as 1. Stations compare it with the last one they
    // saw to notice changed parameters.
    std::vector<uint8_t> w = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01,
                              static_cast<uint8_t>(setCount & 0x0F), 0x00};
    const uint8_t acs[4][4] = {
        {0x03, 0xA4, 0x00, 0x00}, {0x27, 0xA4, 0x00, 0x00},
        {0x42, 0x43, 0x5E, 0x00}, {0x62, 0x32, 0x2F, 0x00}};
    for (const auto& ac : acs) w.insert(w.end(), std::begin(ac), std::end(ac));
    Element(b, 221, w);
}

void VhtElements(std::vector<uint8_t>& b, const BssDescription& bss) {
    std::vector<uint8_t> cap;
    Put32(cap, 0x00000062);  // max MPDU 11454, SGI 80, RX LDPC
    Put16(cap, 0xFFFA);      // two streams, MCS 0-9
    Put16(cap, 0);
    Put16(cap, 0xFFFA);
    Put16(cap, 0);
    Element(b, kEidVhtCap, cap);
    std::vector<uint8_t> op;
    // Below 80 MHz the width and centre stay 0 and the HT operation element alone tells 20 from 40
    // MHz. Any width from 80 up is announced here as 80 MHz, with the centre of the primary's 80
    // MHz block.
    const bool w80 = bss.channel.widthMhz >= 80;
    op.push_back(w80 ? 1 : 0);
    op.push_back(w80 ? CenterChannel(bss.channel.band, bss.channel.number, 80) : 0);
    op.push_back(0);
    Put16(op, 0xFFFC);
    Element(b, kEidVhtOp, op);
}

void HeElements(std::vector<uint8_t>& b, const BssDescription& bss) {
    const AirBand band = bss.channel.band;
    std::vector<uint8_t> cap = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};  // MAC: +HTC
    if (bss.twtResponder) cap[0] |= 0x04;
    std::vector<uint8_t> phy(11, 0);
    // The 40 MHz support bit differs by band: one bit serves 2.4 GHz, another covers 40 and 80 MHz
    // in the 5 and 6 GHz bands.
    if (band == AirBand::Band2G4) {
        phy[0] = bss.channel.widthMhz >= 40 ? 0x02 : 0x00;
    } else {
        phy[0] = bss.channel.widthMhz >= 40 ? 0x04 : 0x00;
    }
    cap.insert(cap.end(), phy.begin(), phy.end());
    Put16(cap, 0xFFFA);  // RX HE-MCS, up to 80 MHz
    Put16(cap, 0xFFFA);  // TX HE-MCS
    ExtElement(b, kExtHeCap, cap);

    std::vector<uint8_t> op;
    const bool sixG = band == AirBand::Band6G;
    // Bit 17 says that the 6 GHz fields follow, so it must be set exactly when the block below
    // appends them; otherwise a reader misplaces the rest. The value is 24 bits wide, hence three
    // single bytes.
    const uint32_t params = (0x3FFu << 4) | (sixG ? 1u << 17 : 0u);
    op.push_back(static_cast<uint8_t>(params));
    op.push_back(static_cast<uint8_t>(params >> 8));
    op.push_back(static_cast<uint8_t>(params >> 16));
    // The colour stays within 1 to 63, as 0 is no valid colour: a last address byte of 200 gives 1
    // + 200 % 63 = 12.
    op.push_back(static_cast<uint8_t>(1 + bss.bssid[5] % 63));  // BSS colour
    Put16(op, 0xFFFC);
    if (sixG) {
        const uint16_t w = bss.channel.widthMhz;
        op.push_back(bss.channel.number);
        const uint8_t widthCode = w >= 160 ? 3 : w >= 80 ? 2 : w >= 40 ? 1 : 0;
        // The width code takes bits 0-1 and the regulatory information bits 3-5: 80 MHz with
        // information 1 gives 2 | 8 = 0x0A.
        op.push_back(static_cast<uint8_t>(widthCode | (bss.sixGhzRegulatoryInfo & 7) << 3));
        // The width is capped at 80 so that a 160 MHz BSS still names the centre of its primary 80
        // MHz block: channel 37 gives 33 + 6 = 39.
        op.push_back(CenterChannel(band, bss.channel.number, std::min<uint16_t>(w, 80)));
        op.push_back(0);
        op.push_back(6);  // minimum rate, Mb/s
    }
    ExtElement(b, kExtHeOp, op);
    // BssBody sends no HT or VHT element on 6 GHz, so the MPDU and A-MPDU limits those would carry
    // travel here.
    if (sixG) {
        std::vector<uint8_t> caps6;
        Put16(caps6, 0x06B8);  // A-MPDU exponent 7, MPDU 11454, SM power save off
        ExtElement(b, kExtHe6GhzCap, caps6);
    }
}

void Rsn(std::vector<uint8_t>& b, const BssDescription& bss) {
    const uint8_t akm = bss.security == ApSecurity::Wpa3Sae ? 8
                        : bss.security == ApSecurity::Owe   ? 18
                                                            : 2;
    // A BSS that requires frame protection must also announce that it is capable of it. WPA3 alone
    // gives 0x80, and pmfRequired gives 0xC0 with any security.
    const bool mfpc = bss.pmfRequired || bss.security == ApSecurity::Wpa3Sae;
    std::vector<uint8_t> r;
    Put16(r, 1);
    r.insert(r.end(), {0x00, 0x0F, 0xAC, 0x04});
    Put16(r, 1);
    r.insert(r.end(), {0x00, 0x0F, 0xAC, 0x04});
    Put16(r, 1);
    r.insert(r.end(), {0x00, 0x0F, 0xAC, akm});
    Put16(r, static_cast<uint16_t>((mfpc ? 0x80 : 0) | (bss.pmfRequired ? 0x40 : 0)));
    Element(b, kEidRsn, r);
}

void Country(std::vector<uint8_t>& b, const BssDescription& bss) {
    // Without a two-letter code the power constraint is left out as well, even when one is given.
    if (bss.country.size() != 2) return;
    std::vector<uint8_t> c = {static_cast<uint8_t>(bss.country[0]),
                              static_cast<uint8_t>(bss.country[1]), 0x20};
    switch (bss.channel.band) {
        case AirBand::Band2G4:
            c.insert(c.end(), {1, 13, 20});
            break;
        case AirBand::Band5G:
            // Each triplet is first channel, number of channels and maximum power in dBm: 36, 8,
            // 23 covers the eight channels from 36 to 64.
            c.insert(c.end(), {36, 8, 23, 100, 12, 23, 149, 5, 30});
            break;
        case AirBand::Band6G:
            c.insert(c.end(), {1, 59, 23});
            break;
    }
    if (bss.countryMaxPower.has_value()) {
        // Three country bytes come first and the power is third in each triplet, so the powers sit
        // at 5, 8 and 11.
        for (size_t at = 5; at < c.size(); at += 3) c[at] = *bss.countryMaxPower;
    }
    // The element is padded to an even length. The present lists need no pad (3 + 3 = 6, 3 + 9 =
    // 12); an even number of triplets would.
    if (c.size() % 2 != 0) c.push_back(0);
    Element(b, kEidCountry, c);
    if (bss.powerConstraint.has_value()) {
        const uint8_t constraint[] = {*bss.powerConstraint};
        Element(b, kEidPowerConstraint, constraint);
    }
}

}  // namespace

uint16_t ChannelCenterMhz(AirBand band, uint8_t number) {
    switch (band) {
        case AirBand::Band2G4:
            // Channel 14 lies off the 5 MHz grid: channel 6 is 2407 + 30 = 2437, but the formula
            // would put 14 at 2477.
            return number == 14 ? 2484 : static_cast<uint16_t>(2407 + 5 * number);
        case AirBand::Band5G:
            return static_cast<uint16_t>(5000 + 5 * number);
        case AirBand::Band6G:
            return static_cast<uint16_t>(5950 + 5 * number);
    }
    return 0;
}

AirChannel MakeChannel(AirBand band, uint8_t number, uint16_t widthMhz) {
    return AirChannel{band, number, ChannelCenterMhz(band, number), widthMhz};
}

AirRate ManagementRate(AirBand band) {
    AirRate r;
    if (band == AirBand::Band2G4) {
        r.mode = AirRateMode::Cck;
        r.legacyKbps = 1000;
    } else {
        r.mode = AirRateMode::Ofdm;
        r.legacyKbps = 6000;
    }
    return r;
}

std::vector<uint8_t> BssBody(const BssDescription& bss, uint64_t tsfUs, bool beacon) {
    std::vector<uint8_t> b;
    Put32(b, static_cast<uint32_t>(tsfUs));
    Put32(b, static_cast<uint32_t>(tsfUs >> 32));
    Put16(b, bss.beaconIntervalTu);
    uint16_t capability = 0x0001;  // ESS
    // The privacy bit is set for every security but Open, together with the RSN element below.
    if (bss.security != ApSecurity::Open) capability |= 0x0010;
    if (bss.channel.band == AirBand::Band2G4) capability |= 0x0420;  // short preamble, slot
    if (bss.spectrumManagement) capability |= 0x0100;
    Put16(b, capability);

    // A probe response names the SSID even for a hidden BSS; only the beacon leaves it empty.
    const bool emptySsid = beacon && bss.hidden;
    const size_t ssidLength = emptySsid ? 0 : std::min<size_t>(bss.ssid.size(), 32);
    Element(b, kEidSsid, std::span(reinterpret_cast<const uint8_t*>(bss.ssid.data()), ssidLength));
    const AirBand band = bss.channel.band;
    if (band == AirBand::Band2G4) {
        Element(b, kEidRates, kRates24);
    } else {
        Element(b, kEidRates, kRatesOfdm);
    }
    // On 6 GHz the primary channel is named in the HE operation element instead.
    if (band != AirBand::Band6G) {
        const uint8_t ds[] = {bss.channel.number};
        Element(b, kEidDsParams, ds);
    }
    if (beacon) {
        // The DTIM count is 0 in each beacon and the bitmap is empty, so no station is told of
        // buffered frames.
        const uint8_t tim[] = {0, bss.dtimPeriod, 0, 0};
        Element(b, kEidTim, tim);
    }
    Country(b, bss);
    if (bss.channelSwitch.has_value()) {
        // Mode 1: stations stop sending until the switch.
        const uint8_t csa[] = {1, bss.channelSwitch->channel, bss.channelSwitch->count};
        Element(b, kEidChannelSwitch, csa);
    }
    if (bss.security != ApSecurity::Open) Rsn(b, bss);
    // Rates would write both rate elements side by side; here the extended rates have to come
    // after the RSN element, so the two are written apart.
    if (band == AirBand::Band2G4) Element(b, kEidExtRates, kExtRates24);
    if (bss.ht && band != AirBand::Band6G) HtElements(b, bss);
    if (bss.vht && band == AirBand::Band5G) VhtElements(b, bss);
    if (bss.he) HeElements(b, bss);
    if (bss.edcaSetCount.has_value()) WmmParameters(b, *bss.edcaSetCount);
    // These bytes are not checked, so they must be whole elements for FindElement to walk them.
    b.insert(b.end(), bss.extraElements.begin(), bss.extraElements.end());
    return b;
}

void AppendRateElements(std::vector<uint8_t>& body, const BssDescription& bss) {
    Rates(body, bss.channel.band);
}

// The conditions must stay equal to those in BssBody, or an association response would contradict
// the beacon.
void AppendCapabilityElements(std::vector<uint8_t>& b, const BssDescription& bss) {
    const AirBand band = bss.channel.band;
    if (bss.ht && band != AirBand::Band6G) HtElements(b, bss);
    if (bss.vht && band == AirBand::Band5G) VhtElements(b, bss);
    if (bss.he) HeElements(b, bss);
}

std::vector<uint8_t> BeaconFrame(const BssDescription& bss, uint64_t tsfUs, uint16_t seq) {
    std::vector<uint8_t> f = Header(kSubtypeBeacon, kBroadcastMac, bss.bssid, bss.bssid, seq);
    const std::vector<uint8_t> body = BssBody(bss, tsfUs, true);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> ProbeResponseFrame(const BssDescription& bss, const Mac& to, uint64_t tsfUs,
                                        uint16_t seq) {
    std::vector<uint8_t> f = Header(kSubtypeProbeRsp, to, bss.bssid, bss.bssid, seq);
    const std::vector<uint8_t> body = BssBody(bss, tsfUs, false);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> ProbeRequestFrame(const Mac& from, const Mac& bssid,
                                       std::span<const uint8_t> ssid, AirBand band,
                                       std::span<const uint8_t> extraElements, uint16_t seq) {
    std::vector<uint8_t> f = Header(kSubtypeProbeReq, kBroadcastMac, from, bssid, seq);
    Element(f, kEidSsid, ssid.first(std::min<size_t>(ssid.size(), 32)));
    Rates(f, band);
    f.insert(f.end(), extraElements.begin(), extraElements.end());
    return f;
}

std::optional<MgmtView> ReadMgmt(std::span<const uint8_t> mpdu) {
    // Bits 2-3 of the first byte are the frame type, 0 for management. The size check comes first,
    // since the copies below read up to byte 21.
    if (mpdu.size() < 24 || (mpdu[0] & 0x0C) != 0) return std::nullopt;
    MgmtView v;
    v.subtype = static_cast<uint8_t>(mpdu[0] >> 4);
    std::copy_n(mpdu.begin() + 4, 6, v.a1.begin());
    std::copy_n(mpdu.begin() + 10, 6, v.a2.begin());
    std::copy_n(mpdu.begin() + 16, 6, v.a3.begin());
    // The body points into mpdu and is valid only as long as the caller keeps those bytes.
    v.body = mpdu.subspan(24);
    v.isProtected = (mpdu[1] & 0x40) != 0;
    return v;
}

std::optional<std::span<const uint8_t>> FindElement(std::span<const uint8_t> elements, uint8_t id,
                                                    int extensionId) {
    size_t at = 0;
    // The subtraction cannot wrap: the length check below keeps at within the size. A single
    // trailing byte ends the walk.
    while (elements.size() - at >= 2) {
        const uint8_t eid = elements[at];
        const size_t length = elements[at + 1];
        if (length > elements.size() - at - 2) return std::nullopt;
        const auto data = elements.subspan(at + 2, length);
        if (eid == id) {
            // With a negative extensionId the first element 255 is returned with its extension id
            // still in front; with a match on the next line the data starts after it. Another
            // extension id lets the walk go on.
            if (id != kEidExtension || extensionId < 0) return data;
            if (!data.empty() && data[0] == extensionId) return data.subspan(1);
        }
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace sim
