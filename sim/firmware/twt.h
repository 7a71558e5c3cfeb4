// The firmware's side of target wake time: it answers the TSF query with
// the BSS's time (the station keeps its access point's TSF: the stand-in
// clock in µs, as the simulated access points stamp their beacons), keeps
// every agreement-update command the host sends and the table of agreements
// they leave, and reports the transmit status of the management frames that
// ask for one. Written from the command layouts, independently of the
// driver's structs. Used under the firmware model's lock.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/firmware/fw_wire.h"

namespace sim::fw {

// One agreement-update command as the firmware read it (either format).
struct TwtAgreementCommand {
    Framing framing = Framing::Legacy;
    std::array<uint8_t, 28> fields{};  // the legacy payload's first 28 bytes
    uint8_t index = 0;
    uint8_t action = 0;  // 0 add, 2 delete, 3 tear down the peer's, 4 reset all
    uint8_t ownMacIndex = 0;
    uint8_t flowId = 0;
    uint16_t peerWlanIndex = 0;
    uint8_t duration = 0;
    uint8_t bssIndex = 0;
    uint64_t targetWakeTime = 0;
    uint16_t mantissa = 0;
    uint8_t exponent = 0;
    uint8_t flags = 0;  // bit 0 trigger, bit 1 announced, bit 2 protection
    bool malformed = false;
};

class TwtFirmware {
  public:
    // True when the command is a TSF query or an agreement update (then kept).
    bool IsTsfQuery(const Command& c) const;
    bool TakeCommand(const Command& c);
    // The answer body of a TSF query in the command's format.
    std::vector<uint8_t> TsfAnswer(const Command& c, uint64_t tsfUs) const;

    const std::vector<TwtAgreementCommand>& Commands() const { return commands_; }
    // The agreements the firmware holds, by table index.
    const std::map<uint8_t, TwtAgreementCommand>& Table() const { return table_; }
    void Clear() {
        commands_.clear();
        table_.clear();
    }

  private:
    std::vector<TwtAgreementCommand> commands_;
    std::map<uint8_t, TwtAgreementCommand> table_;
};

// The legacy transmit-status event's payload (28 bytes: packet id, status,
// WLAN index at 4), and its unified element form.
std::vector<uint8_t> TxStatusPayload(uint8_t packetId, uint8_t status, uint8_t wlanIndex);

}  // namespace sim::fw
