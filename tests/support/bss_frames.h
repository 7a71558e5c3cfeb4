// Beacons and probe responses of test access points, built here from the
// standard's layouts (never with the driver's parser or builders): SSID
// (or hidden), rates, DS channel, RSN, a WSC element, an OWE transition
// element naming the partner, HE with 6 GHz operation, BSS load.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bsstest {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr uint8_t kBeacon = 8;
inline constexpr uint8_t kProbeResponse = 5;

struct ApSpec {
    Mac bssid{};
    std::string ssid{};
    bool hidden = false;  // empty SSID element
    uint8_t channel = 6;
    bool sixGhz = false;  // HE capabilities and HE operation with 6 GHz information
    bool rsn = false;     // WPA2-PSK, CCMP
    bool wps = false;
    bool oweLink = false;  // OWE transition element naming the partner
    Mac oweBssid{};
    std::string oweSsid{};
    int stations = -1;  // BSS load element when 0 or more
    uint8_t subtype = kBeacon;
    uint16_t capability = 0x0401;
};

inline Bytes Elem(uint8_t id, const Bytes& body) {
    Bytes e = {id, static_cast<uint8_t>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

inline Bytes Frame(const ApSpec& ap) {
    Bytes f(24, 0);
    f[0] = static_cast<uint8_t>(ap.subtype << 4);
    for (int i = 0; i < 6; ++i) {
        f[4 + i] = ap.subtype == kBeacon ? 0xFF : static_cast<uint8_t>(0x02 + i);
        f[10 + i] = f[16 + i] = ap.bssid[i];
    }
    // Time stamp, interval 100 TU, capability.
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(0x10 + i));
    f.insert(f.end(), {100, 0, static_cast<uint8_t>(ap.capability), static_cast<uint8_t>(ap.capability >> 8)});
    auto add = [&f](const Bytes& e) { f.insert(f.end(), e.begin(), e.end()); };
    add(Elem(0, ap.hidden ? Bytes{} : Bytes(ap.ssid.begin(), ap.ssid.end())));
    add(Elem(1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}));
    if (!ap.sixGhz) add(Elem(3, {ap.channel}));
    if (ap.stations >= 0)
        add(Elem(11, {static_cast<uint8_t>(ap.stations), static_cast<uint8_t>(ap.stations >> 8), 40, 0, 0}));
    if (ap.rsn) {
        add(Elem(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                      0x00, 0x00}));
    }
    if (ap.sixGhz) {
        Bytes heCap(22, 0);
        heCap[0] = 35;
        add(Elem(255, heCap));
        // HE operation with 6 GHz information: the primary channel, 80 MHz,
        // a low-power indoor AP.
        add(Elem(255, {36, 0, 0, 0x02, 0, 0, 0, ap.channel, 0x02,
                       static_cast<uint8_t>(ap.channel + 2), 0, 6}));
    }
    if (ap.wps) {
        // WSC: version 1.0, Wi-Fi Protected Setup state configured.
        add(Elem(221, {0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01,
                       0x02}));
    }
    if (ap.oweLink) {
        Bytes b = {0x50, 0x6F, 0x9A, 0x1C};
        b.insert(b.end(), ap.oweBssid.begin(), ap.oweBssid.end());
        b.push_back(static_cast<uint8_t>(ap.oweSsid.size()));
        b.insert(b.end(), ap.oweSsid.begin(), ap.oweSsid.end());
        add(Elem(221, b));
    }
    return f;
}

// The SSID element's value in a frame body (after the 24-byte header).
inline std::string SsidOfBody(const Bytes& body) {
    size_t off = 12;
    while (off + 2 <= body.size()) {
        const uint8_t id = body[off], len = body[off + 1];
        if (off + 2 + len > body.size()) break;
        if (id == 0) return std::string(body.begin() + off + 2, body.begin() + off + 2 + len);
        off += 2 + len;
    }
    return {};
}

inline Mac MacOf(uint8_t a, uint8_t b) { return {0x02, 0x00, 0x00, 0x00, a, b}; }

}  // namespace bsstest
