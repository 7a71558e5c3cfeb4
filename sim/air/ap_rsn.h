// The security side of a simulated access point: the authenticator of the
// 4-way and group-key handshakes (ANonce from the system's random source,
// optional PMKID in message 1, GTK and IGTK wrapped in message 3, replay
// counters per station, group rekey), and the link ciphers on its data and
// management frames: CCMP (or GCMP-256) with each station's PTK, the GTK for
// group data, BIP for group management frames under PMF. Received data is
// decrypted, replay-checked and recorded.
//
// Threads: Hear-side calls come on the sender's thread; frames go out
// through the sender callback with no lock held.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/crypto/wpa.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

// A data MPDU with an LLC/SNAP header: FromDS (A1 = station, A2 = BSSID,
// A3 = source) from an access point, ToDS (A1 = BSSID, A2 = station, A3 =
// destination) from a station; QoS data with the TID when asked.
struct DataFrameSpec {
    Mac a1{}, a2{}, a3{};
    bool fromDs = false;
    bool qos = false;
    uint8_t tid = 0;
    uint16_t sequence = 0;
    uint16_t etherType = 0;
};
std::vector<uint8_t> BuildDataFrame(const DataFrameSpec& spec, std::span<const uint8_t> payload);

struct DataFrameView {
    Mac a1{}, a2{}, a3{};
    bool fromDs = false;
    bool toDs = false;
    bool isProtected = false;
    uint16_t etherType = 0;
    std::span<const uint8_t> payload;  // after the LLC/SNAP header
};
// A plaintext data frame with an LLC/SNAP header; none for anything else
// (the protected bit is reported, the body is not decrypted).
std::optional<DataFrameView> ReadDataFrame(std::span<const uint8_t> mpdu);

struct ApRsnConfig {
    os::crypto::Akm akm = os::crypto::Akm::Psk;
    os::crypto::Cipher pairwise = os::crypto::Cipher::Ccmp128;
    os::crypto::Cipher groupMgmt = os::crypto::Cipher::BipCmac128;
    std::string passphrase;       // with the SSID gives the PMK ...
    os::crypto::SecretBytes pmk;  // ... unless the PMK is given (SAE, OWE)
    bool pmf = false;             // IGTK in message 3, management frames protected
    bool pmfRequired = false;
    bool pmkidInMessage1 = false;
};

class ApRsn {
  public:
    using Sender = std::function<void(std::vector<uint8_t> mpdu)>;

    ApRsn(const Mac& bssid, std::span<const uint8_t> ssid, ApRsnConfig config, Sender send);
    ~ApRsn();
    ApRsn(const ApRsn&) = delete;
    ApRsn& operator=(const ApRsn&) = delete;

    // False when the configuration gives no PMK (a bad passphrase).
    bool Ready() const { return !pmk_.empty(); }
    // The RSN element the AP puts in message 3 (and should beacon).
    std::vector<uint8_t> RsnElement() const;

    // Message 1 to the station (after association); a new handshake
    // replaces one in progress and forgets the station's old keys.
    void StartHandshake(const Mac& sta);
    // A frame heard on the channel: true when it was a data frame for this
    // BSS (EAPOL runs the handshake; other data is decrypted and recorded).
    bool OnData(std::span<const uint8_t> mpdu);
    // A new GTK (key id 1 and 2 in turn) to every station that finished
    // its handshake; transmission moves to it once each has answered.
    void RekeyGroup();
    // Forgets the station and zeroes its keys (deauthentication).
    void Forget(const Mac& sta);
    // The handshake's time-outs on the stand-in clock (100 ns ticks): a
    // message 1 or 3 unanswered for a second goes again with the next
    // replay counter, three times; then the station's handshake fails.
    void Tick(int64_t now);
    static constexpr int64_t kRetryTicks = 10'000'000;
    static constexpr uint32_t kMaxRetries = 3;
    uint64_t HandshakeTimeouts() const;

    // Data to a station (CCMP/GCMP once its keys are installed, plaintext
    // before) or to every station under the GTK. False when not possible.
    bool SendData(const Mac& sta, uint16_t etherType, std::span<const uint8_t> payload,
                  bool qos = true, uint8_t tid = 0);
    bool SendGroupData(uint16_t etherType, std::span<const uint8_t> payload);
    // A management frame protected as PMF asks: CCMP under the receiver's
    // PTK for a unicast one, BIP with the IGTK for a group one.
    std::optional<std::vector<uint8_t>> ProtectManagement(std::span<const uint8_t> mpdu);
    // A protected unicast management frame from a station, decrypted and
    // replay-checked; none when it does not check.
    std::optional<std::vector<uint8_t>> UnprotectManagement(std::span<const uint8_t> mpdu);

    struct Received {
        Mac sta{};
        uint16_t etherType = 0;
        std::vector<uint8_t> payload;
        bool wasProtected = false;
        uint64_t packetNumber = 0;
    };
    std::vector<Received> ReceivedData() const;
    // How many ReceivedData() holds, without copying them.
    size_t ReceivedCount() const;
    bool HandshakeDone(const Mac& sta) const;
    bool GroupAcknowledged(const Mac& sta) const;
    uint8_t GroupKeyId() const;
    std::vector<uint8_t> GroupKey() const;  // tests that check a receiver
    std::vector<uint8_t> TemporalKey(const Mac& sta) const;
    uint64_t RefusedEapol() const;  // handshake frames that failed a check
    uint64_t DroppedData() const;   // MIC failures, replays, plaintext after the keys

  private:
    struct Station {
        enum class State : uint8_t { Idle, Message1Sent, Message3Sent, Done } state = State::Idle;
        uint64_t counter = 0;  // replay counter of the last request sent
        os::crypto::Nonce anonce{};
        os::crypto::Ptk ptk;
        bool groupAcked = false;
        uint64_t txPn = 0;
        uint64_t rxPn = 0;
        bool rxPnSeen = false;
        uint64_t mgmtRxPn = 0;
        int64_t sentAt = 0;  // when the pending message 1 or 3 went out
        uint32_t retries = 0;
    };

    std::optional<std::vector<uint8_t>> OnEapolLocked(const Mac& sta,
                                                      std::span<const uint8_t> eapol);
    std::vector<uint8_t> Message1Locked(const Mac& sta, Station& s);
    std::vector<uint8_t> Message3Locked(Station& s);
    std::vector<uint8_t> GroupMessage1Locked(Station& s);
    std::vector<uint8_t> GroupKeyDataLocked() const;
    std::vector<uint8_t> EapolFrameLocked(const Mac& sta, Station* s,
                                          std::span<const uint8_t> eapol);
    uint16_t NextSequenceLocked();
    void MaybeSwitchGroupLocked();

    const Mac bssid_;
    const ApRsnConfig config_;
    os::crypto::SecretBytes pmk_;
    const Sender send_;
    mutable std::mutex mutex_;
    std::map<Mac, Station> stations_;
    uint16_t sequence_ = 0;
    uint8_t gtkId_ = 1;
    os::crypto::SecretBytes gtk_;
    uint64_t groupTxPn_ = 0;
    bool rekeying_ = false;
    uint8_t nextGtkId_ = 0;
    os::crypto::SecretBytes nextGtk_;
    uint16_t igtkId_ = 4;
    os::crypto::SecretBytes igtk_;
    uint64_t ipn_ = 0;
    std::vector<Received> received_;
    uint64_t refusedEapol_ = 0;
    uint64_t droppedData_ = 0;
    uint64_t handshakeTimeouts_ = 0;
};

}  // namespace sim
