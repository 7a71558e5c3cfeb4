// A simulated client station on the air, built from the standard with the
// simulator's own frames: it scans (a probe request, then what it hears),
// authenticates with an access point by open system or shared key (its own
// WEP for the challenge), and keeps a log of every frame it heard and sent.
// Association and the WPA2 supplicant follow the authentication as further
// steps of the same exchange: the state says how far it got.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

struct StationLogEntry {
    uint64_t timeUs = 0;
    bool sent = false;  // sent by the station, else heard
    uint8_t subtype = 0;
    Mac peer{};           // the other side: receiver when sent, transmitter when heard
    std::vector<uint8_t> mpdu;
};

struct HeardBss {
    Mac bssid{};
    std::string ssid;
    AirChannel channel;
    uint16_t capability = 0;
};

class Station final : public AirListener {
  public:
    enum class AuthAlgorithm : uint16_t { Open = 0, SharedKey = 1 };
    enum class State : uint8_t { Idle, Authenticating, Authenticated, Refused };

    Station(Air& air, const Mac& address, const AirChannel& channel);
    ~Station() override;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const Mac& Address() const { return address_; }
    void Tune(const AirChannel& channel);

    // A wildcard probe request (or one for the SSID); beacons and probe
    // responses heard from then on make the scan's BSS list.
    void Scan(const std::string& ssid = "");
    std::vector<HeardBss> ScanResults() const;

    // Starts the authentication with the BSS; the key is the WEP key of a
    // shared-key exchange (key index 0 unless given).
    void Authenticate(const Mac& bssid, AuthAlgorithm algorithm,
                      std::vector<uint8_t> wepKey = {}, uint8_t keyIndex = 0);
    State AuthState() const;
    // The status of the access point's last authentication answer.
    std::optional<uint16_t> AuthStatus() const;
    std::vector<StationLogEntry> Log() const;

    void Hear(const AirFrame& frame) override;

  private:
    void Put(std::vector<uint8_t> mpdu);
    std::vector<uint8_t> AuthFrame(uint16_t sequence, std::span<const uint8_t> elements) const;

    Air& air_;
    const Mac address_;
    mutable std::mutex mutex_;
    AirChannel channel_;
    uint16_t sequence_ = 0;
    std::vector<StationLogEntry> log_;
    bool scanning_ = false;
    std::vector<HeardBss> heard_;
    Mac target_{};
    AuthAlgorithm algorithm_ = AuthAlgorithm::Open;
    std::vector<uint8_t> wepKey_;
    uint8_t keyIndex_ = 0;
    State state_ = State::Idle;
    std::optional<uint16_t> authStatus_;
};

}  // namespace sim
