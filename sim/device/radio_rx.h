// The receive side of the simulated adapter's radio: what the chip does with
// a frame it hears. It filters by receiver address, looks the transmitter up
// in its station table, and builds the receive descriptor of its register
// generation (explicit offsets, written from the chip's documentation and not
// from the driver's structures) with the groups the chip sets: packet number,
// time stamp, rate and received power, and on request the two groups the
// driver skips. The buffer goes to the data receive ring.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/air_frame.h"
#include "sim/device/antennas.h"
#include "sim/device/chip_models.h"

namespace sim {

inline constexpr uint32_t kDataRxRing = 2;  // hardware RX ring of received frames
inline constexpr uint8_t kNoWlanIndex = 255;
inline constexpr uint8_t kNotOwnBss = 15;

using MacAddress = std::array<uint8_t, 6>;

struct RadioRxOptions {
    bool promiscuous = false;     // keep unicast frames for other stations
    uint8_t headerPadding = 0;    // bytes between the groups and the header (even)
    bool extraGroups = false;     // also set groups 4 and 5
    bool nloMatch = false;        // mark frames as offload matches
    // Monitor mode: every frame heard is kept whole (an A-MSDU as one
    // buffer), with the receive vector (group 5) set.
    bool monitor = false;
    // A frame that failed its MIC goes up marked instead of being dropped
    // (a firmware that lets errors through; the driver must drop them).
    bool passSecurityErrors = false;
    // Every frame's descriptor claims a header the hardware translated,
    // though none was (a firmware fault the driver must not trust).
    bool claimHeaderTranslated = false;
};

// What the chip's security engine made of a heard frame, as the receive
// descriptor reports it: a protected frame decrypted (security header gone,
// packet number in group 1, cipher mode set), a protected frame with no key
// for it (a key miss), or one that failed its MIC; the last two go up as
// they were heard, marked in the descriptor's error bits.
enum class RxCipherOutcome : uint8_t { Decrypted, KeyMiss, MicFailure };

// Builds descriptors; the device owns one and feeds it what it hears.
class RadioRx {
public:
    explicit RadioRx(Generation generation) : generation_(generation) {}

    void SetOwnAddress(const MacAddress& address);
    MacAddress OwnAddress() const;
    // A second address the radio answers to while a scan probes from it
    // (a random source address); none clears it.
    void SetScanAddress(std::optional<MacAddress> address);
    // The chip's station table: the transmitter's WLAN index.
    void SetPeer(const MacAddress& address, uint8_t wlanIndex);
    void ClearPeers();
    // The transmitter's WLAN index, none when it is not in the table.
    std::optional<uint8_t> WlanIndexOf(const MacAddress& address) const;
    // The BSSIDs of the chip's own BSS slots (slot number = BSS field).
    void SetOwnBss(const std::vector<MacAddress>& bssids);
    // The BSSIDs the chip runs as access point: frames to them are its own.
    void SetApAddresses(const std::vector<MacAddress>& bssids);
    bool IsApAddress(const MacAddress& address) const;
    // The own addresses of the firmware's networks (the host's ports): a
    // frame to one of them is the chip's too.
    void SetPortAddresses(const std::vector<MacAddress>& addresses);
    bool IsPortAddress(const MacAddress& address) const;
    void SetOptions(const RadioRxOptions& options);
    // The antennas whose offsets the two chains' received power carries
    // (none: both chains report the level the air gives).
    void SetAntennas(const Antennas* antennas);
    RadioRxOptions Options() const;

    // The receive buffer for a heard frame, or empty when the chip keeps
    // nothing of it (a unicast frame for another station).
    std::vector<uint8_t> Build(const AirFrame& frame,
                               RxCipherOutcome security = RxCipherOutcome::Decrypted) const;
    // What the chip hands up for a heard frame: one buffer, or one per
    // subframe of an A-MSDU (part codes first, middle, last), each with the
    // 802.11 and QoS header, two pad bytes, the subframe header and its
    // body. A protected frame the engine decrypted arrives so: its security
    // header is gone and its packet number is in group 1; a key miss or a
    // MIC failure goes up whole and marked, never split.
    std::vector<std::vector<uint8_t>> BuildAll(
        const AirFrame& frame, RxCipherOutcome security = RxCipherOutcome::Decrypted) const;
    // The channel byte the descriptor carries for a channel.
    static uint8_t ChannelByte(const AirChannel& channel);
    // RCPI of a signal level.
    static uint8_t Rcpi(int8_t signalDbm);

private:
    std::vector<uint8_t> BuildLocked(const AirFrame& frame, uint8_t amsduPart,
                                     RxCipherOutcome security) const;
    Generation generation_;
    mutable std::mutex mutex_;
    MacAddress own_{};
    std::optional<MacAddress> scanAddress_;
    std::map<MacAddress, uint8_t> peers_;
    std::vector<MacAddress> ownBss_;
    std::vector<MacAddress> apAddresses_;
    std::vector<MacAddress> portAddresses_;
    RadioRxOptions options_{};
    const Antennas* antennas_ = nullptr;
};

}  // namespace sim
