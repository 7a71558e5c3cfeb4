// A test-side sender of 802.11 frames, built here from the standard's
// layouts (never with the driver's builders): data frames from an access
// point to a station (QoS or not, with LLC/SNAP and a payload), management
// frames, and the radio facts the air would add.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/air/air_frame.h"

namespace airtest {

using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct DataSpec {
    Mac da{};      // address 1 for frames from the access point
    Mac bssid{};   // address 2
    Mac sa{};      // address 3
    bool fromDs = true;
    bool qos = false;
    uint8_t tid = 0;
    bool amsdu = false;
    bool order = false;  // +HTC: a 4-byte HT control field behind the QoS field
    bool isProtected = false;
    bool nullData = false;
    uint16_t seq = 0;
    uint8_t frag = 0;
    bool moreFrag = false;
    uint16_t etherType = 0x0800;
    std::vector<uint8_t> payload;
};

inline void PutMac(std::vector<uint8_t>& b, const Mac& m) { b.insert(b.end(), m.begin(), m.end()); }

// An MPDU: header, QoS (and HT control), LLC/SNAP, payload.
inline std::vector<uint8_t> DataFrame(const DataSpec& s) {
    std::vector<uint8_t> b;
    uint8_t subtype = s.nullData ? 4 : 0;
    if (s.qos) subtype |= 8;
    b.push_back(static_cast<uint8_t>(0x08 | (subtype << 4)));
    uint8_t flags = s.fromDs ? 0x02 : 0x01;
    if (s.moreFrag) flags |= 0x04;
    if (s.isProtected) flags |= 0x40;
    if (s.order) flags |= 0x80;
    b.push_back(flags);
    b.push_back(0x2C);
    b.push_back(0x00);
    PutMac(b, s.da);
    PutMac(b, s.bssid);
    PutMac(b, s.sa);
    const uint16_t seqCtl = static_cast<uint16_t>((s.seq << 4) | (s.frag & 0xF));
    b.push_back(static_cast<uint8_t>(seqCtl));
    b.push_back(static_cast<uint8_t>(seqCtl >> 8));
    if (s.qos) {
        b.push_back(static_cast<uint8_t>((s.tid & 0xF) | (s.amsdu ? 0x80 : 0)));
        b.push_back(0);
        if (s.order) b.insert(b.end(), {0, 0, 0, 0});
    }
    if (s.nullData) return b;
    b.insert(b.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00});
    b.push_back(static_cast<uint8_t>(s.etherType >> 8));
    b.push_back(static_cast<uint8_t>(s.etherType));
    b.insert(b.end(), s.payload.begin(), s.payload.end());
    return b;
}

inline std::vector<uint8_t> MgmtFrame(uint8_t subtype, const Mac& a1, const Mac& a2, const Mac& a3,
                                      const std::vector<uint8_t>& body, bool isProtected = false,
                                      uint16_t seq = 0) {
    std::vector<uint8_t> b;
    b.push_back(static_cast<uint8_t>(subtype << 4));
    b.push_back(isProtected ? 0x40 : 0x00);
    b.insert(b.end(), {0x3A, 0x01});
    PutMac(b, a1);
    PutMac(b, a2);
    PutMac(b, a3);
    b.push_back(static_cast<uint8_t>(seq << 4));
    b.push_back(static_cast<uint8_t>(seq >> 4));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// An EAPOL-Key frame body behind LLC/SNAP (version 2, type 3, 95-byte key).
inline std::vector<uint8_t> EapolKeyPayload() {
    std::vector<uint8_t> p = {0x02, 0x03, 0x00, 0x5F, 0x02, 0x00, 0x8A, 0x00, 0x10};
    p.resize(4 + 95, 0x11);
    return p;
}

inline std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

inline sim::AirFrame OnAir(std::vector<uint8_t> mpdu, int8_t signalDbm = -50,
                           sim::AirChannel channel = {sim::AirBand::Band5G, 36, 5180, 80}) {
    sim::AirFrame f;
    f.channel = channel;
    f.rate = {sim::AirRateMode::He, 7, 2, 80, false, 0};
    f.signalDbm = signalDbm;
    f.mpdu = std::move(mpdu);
    return f;
}

}  // namespace airtest
