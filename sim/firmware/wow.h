// What the firmware keeps of the host's wake-on-WLAN set-up, read from either
// framing with the device's own offsets: the older generation's 176-byte
// control records (command 0xED, extended id 0x18: magic packet, bitmap
// pattern, ARP and NS offload, group-key rekey, suspend switch, TCP SYN
// filter), the newer generation's suspend (0x05: control, pattern, filter)
// and offload (0x06: ARP, NS, rekey) elements. While the host sleeps the
// firmware model matches heard frames against it.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/device/chip_models.h"
#include "sim/firmware/fw_wire.h"

namespace sim::fw {

struct WowPattern {
    uint8_t offset = 0;
    std::vector<uint8_t> mask;     // one bit per pattern byte, low bit first
    std::vector<uint8_t> pattern;  // an Ethernet frame image
};

struct WowRekey {
    std::array<uint8_t, 16> kck{};
    std::array<uint8_t, 16> kek{};
    std::array<uint8_t, 8> replayCounter{};  // most significant byte first
    uint32_t keyVersion = 0;                 // newer generation only
};

// A TCP SYN wake filter: the remote (source) and the host's (destination)
// address and ports of the connection asked for; zero matches anything.
struct WowSynFilter {
    std::vector<uint8_t> source;       // 4 bytes for IPv4, 16 for IPv6
    std::vector<uint8_t> destination;  // likewise
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
};

struct WowConfig {
    bool magic = false;
    std::map<uint8_t, WowPattern> patterns;  // by pattern index
    std::optional<std::array<uint8_t, 4>> arpIpv4;
    std::optional<std::array<uint8_t, 16>> nsIpv6;
    std::optional<WowRekey> rekey;
    std::optional<WowSynFilter> syn4;
    std::optional<WowSynFilter> syn6;
    bool enabled = false;  // the suspend switch (older) or the control record (newer)
    uint8_t triggers = 0;  // newer generation's trigger bitmap
};

// What woke the host.
enum class WakeKind : uint8_t { Magic, Pattern, Ipv4Syn, Ipv6Syn };
struct WakeMatch {
    WakeKind kind = WakeKind::Magic;
    uint8_t patternIndex = 0;
};

class WowModel {
  public:
    WowModel() = default;

    // True when the command is a wake-on-WLAN one: it is kept in the log
    // and its effect applied.
    bool OnCommand(const Command& c);
    const WowConfig& Config() const { return config_; }
    // The payloads of the wake-on-WLAN commands in order (golden checks).
    const std::vector<Command>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }
    // A group-key message the firmware answered: its counter is the one
    // to beat from now on.
    void AdvanceReplayCounter(uint64_t counter);
    void Reset() { config_ = {}; }

    // The match of an Ethernet frame image (destination, source, type,
    // payload) the radio heard for `own`; none when nothing wakes.
    std::optional<WakeMatch> Match(const std::vector<uint8_t>& ethernet,
                                   const std::array<uint8_t, 6>& own) const;

  private:
    bool Legacy(const Command& c);
    bool Unified(const Command& c);
    std::optional<WakeMatch> MatchSyn(const std::vector<uint8_t>& ethernet) const;
    // New rekey material; the counter never goes back for the same KCK
    // (a host re-sending what it knew before the firmware's last rekey
    // would let that message be replayed).
    void TakeRekey(WowRekey k);
    WowConfig config_;
    std::vector<Command> log_;
};

}  // namespace sim::fw
