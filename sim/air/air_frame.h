#pragma once
// What travels on the simulated medium: one MPDU with the radio facts a
// receiver and the capture need. Shared by the medium, the peers and the
// device's radio (both its transmit and its receive side).
#include <cstdint>
#include <vector>

namespace sim {

enum class AirBand : uint8_t { Band2G4 = 0, Band5G = 1, Band6G = 2 };

struct AirChannel {
    AirBand band = AirBand::Band2G4;
    uint8_t number = 1;
    uint16_t centerMhz = 2412;  // centre of the primary 20 MHz channel
    uint16_t widthMhz = 20;     // 20, 40, 80, 160, 320
    bool operator==(const AirChannel&) const = default;
};

enum class AirRateMode : uint8_t { Cck = 0, Ofdm = 1, Ht = 2, Vht = 3, He = 4, Eht = 5 };

struct AirRate {
    AirRateMode mode = AirRateMode::Ofdm;
    uint8_t mcs = 0;             // HT/VHT/HE/EHT index
    uint8_t nss = 1;             // spatial streams
    uint16_t bandwidthMhz = 20;  // of the PPDU
    bool shortGi = false;
    uint32_t legacyKbps = 6000;  // CCK/OFDM rate
};

struct AirFrame {
    AirChannel channel;
    AirRate rate;
    int8_t signalDbm = -50;
    uint64_t timeUs = 0;        // virtual clock when the frame went on the air
    std::vector<uint8_t> mpdu;  // 802.11 MAC header and body, without FCS
    bool inAmpdu = false;       // sent inside an A-MPDU
    bool badFcs = false;        // arrives with a broken FCS
};

// Anything with a radio: the device, an access point, a station, a peer.
class AirListener {
public:
    virtual ~AirListener() = default;
    // Called for each frame sent on the channel the listener is tuned to.
    virtual void Hear(const AirFrame& frame) = 0;
};

}  // namespace sim
