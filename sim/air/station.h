// A simulated client station on the air, built from the standard with the
// simulator's own frames: it scans (a probe request, then what it hears),
// authenticates with an access point by open system or shared key (its own
// WEP for the challenge), and keeps a log of every frame it heard and sent.
// After authentication it associates with the capabilities it is given
// (rates of 802.11b only or b/g or a, HT, VHT, HE, WMM, a security
// element) and reads the access point's answer; a disassociation or
// deauthentication it hears ends the association. With WPA2 enabled its
// own supplicant answers the access point's 4-way and group-key
// handshakes, and data both ways goes under the keys they gave (CCMP with
// the TK to and from the access point, the GTK for group data).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/air/station_rsn.h"

namespace sim {

// A log entry of a data frame carries this mark with its subtype.
inline constexpr uint8_t kDataLogMark = 0x80;

struct StationLogEntry {
    uint64_t timeUs = 0;
    bool sent = false;  // sent by the station, else heard
    uint8_t subtype = 0;  // management subtype, or kDataLogMark | data subtype
    Mac peer{};           // the other side: receiver when sent, transmitter when heard
    std::vector<uint8_t> mpdu;
};

// A data frame the client received from its access point.
struct StationData {
    Mac source{};  // address 3
    bool group = false;
    bool wasProtected = false;
    uint16_t etherType = 0;
    std::vector<uint8_t> payload;
};

struct HeardBss {
    Mac bssid{};
    std::string ssid;
    AirChannel channel;
    uint16_t capability = 0;
};

// What a client offers in its association request.
struct StationCapabilities {
    bool onlyB = false;  // 1, 2, 5.5 and 11 Mbit/s only (2.4 GHz)
    bool ht = true;
    bool ht40 = false;
    bool vht = false;
    bool he = false;
    bool wmm = true;
    uint16_t listenInterval = 10;
    // The whole security element (id and length first); none when empty.
    std::vector<uint8_t> securityElement;
    // Whole elements added last (a Wi-Fi Direct client's P2P element).
    std::vector<uint8_t> extraElements;
};

// The access point's answer as the client read it.
struct AssociationAnswer {
    uint8_t subtype = 0;  // 1 association, 3 reassociation response
    uint16_t capability = 0;
    uint16_t status = 0;
    uint16_t aid = 0;
    std::vector<uint8_t> elements;
};

class Station final : public AirListener {
  public:
    enum class AuthAlgorithm : uint16_t { Open = 0, SharedKey = 1 };
    enum class State : uint8_t {
        Idle,
        Authenticating,
        Authenticated,
        Refused,
        Associating,
        Associated,
        AssociationRefused,
        Disassociated,
    };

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
    // An association (or reassociation) request to the BSS for the SSID,
    // sent whatever the state: an access point must cope with a client
    // that did not authenticate.
    void Associate(const Mac& bssid, const std::string& ssid, const StationCapabilities& caps,
                   bool reassociation = false);
    // The request bytes the client would send (tests that bend them).
    std::vector<uint8_t> AssociationRequest(const Mac& bssid, const std::string& ssid,
                                            const StationCapabilities& caps,
                                            bool reassociation = false) const;
    // Sends a frame as this client, as it stands (bad input).
    void SendRaw(std::vector<uint8_t> mpdu);
    // The same with the frame's own sequence control (fragments of one
    // frame, a sequence number chosen by the test).
    void SendRawKeepSequence(std::vector<uint8_t> mpdu);
    std::optional<AssociationAnswer> Answer() const;
    // The reason of a disassociation or deauthentication the AP sent.
    std::optional<uint16_t> DropReason() const;
    // The status of the access point's last authentication answer.
    std::optional<uint16_t> AuthStatus() const;
    std::vector<StationLogEntry> Log() const;

    // WPA2-PSK with the passphrase: the PMK comes from it and the SSID of
    // the next association, whose security element the handshake repeats.
    void EnableRsn(const std::string& passphrase);
    bool HandshakeDone() const;
    std::vector<uint8_t> TemporalKey() const;
    std::vector<uint8_t> GroupKey() const;
    uint64_t RefusedEapol() const;
    // A data frame to the destination through the access point (QoS data,
    // ToDS), under the pairwise key once the handshake gave it.
    void SendData(const Mac& to, uint16_t etherType, std::span<const uint8_t> payload,
                  uint8_t tid = 0);
    // Data heard from the access point, decrypted; EAPOL frames excluded.
    std::vector<StationData> ReceivedData() const;
    // How many ReceivedData() holds, without copying them.
    size_t ReceivedCount() const;
    // Protected frames that did not decrypt or replayed an older number.
    uint64_t DroppedData() const;

    void Hear(const AirFrame& frame) override;

  private:
    void Put(std::vector<uint8_t> mpdu, bool keepSequence = false);
    void HearData(const AirFrame& frame);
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
    std::optional<AssociationAnswer> answer_;
    std::optional<uint16_t> dropReason_;
    // WPA2.
    std::string passphrase_;
    std::string ssid_;
    std::vector<uint8_t> securityElement_;
    std::unique_ptr<StationRsn> rsn_;
    bool pairwiseInstalled_ = false;
    uint64_t txPn_ = 0;
    uint64_t rxPn_ = 0;
    bool rxPnSeen_ = false;
    uint64_t groupRxPn_ = 0;
    bool groupRxPnSeen_ = false;
    uint64_t droppedData_ = 0;
    std::vector<StationData> received_;
};

}  // namespace sim
