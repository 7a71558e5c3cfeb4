// Firmware faults of the simulated adapter that recovery answers to: a
// firmware error or PCIe error raised on the interrupt block, a core dump
// sent in pieces, the firmware-driven system error recovery (SER) handshake
// stepping through its software-interrupt causes and waiting for the host's
// acknowledgement at each step, and the L0.5 request bit of the newer
// generation. (A hung firmware is Firmware::SetStalled; a vanished device is
// Device::SetGone.)
//
// The SER model reads the acknowledgement register as the host left it and
// clears it once taken, so that two equal acknowledgements stay apart.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device/device.h"
#include "sim/firmware/firmware.h"

namespace sim::fw {

inline constexpr uint32_t kFwErrorBit = 1u << 15;
inline constexpr uint32_t kSerAckRegister = 0x54000108;
inline constexpr uint32_t kSerCauseStop = 0x04;
inline constexpr uint32_t kSerCauseDmaReinit = 0x08;
inline constexpr uint32_t kSerCauseQueueReset = 0x10;
inline constexpr uint32_t kSerCauseResume = 0x20;
inline constexpr uint32_t kL05RequestBit = 0x80;
inline constexpr uint8_t kAssertDumpEvent = 0xF0;

void RaiseFirmwareError(Device& device);
void RaisePcieError(Device& device);
// The newer generation's request for an L0.5 recovery (software interrupt
// cause bit 7).
void RaiseL05Request(Device& device);

// Sends each piece as one assert-dump event (event 0xF0) with the given s2d
// index in its header, on the event ring.
void SendCoreDump(Device& device, const std::vector<std::string>& pieces, uint8_t s2dIndex = 0);
// The assert-dump event's packet as it lands in the receive ring.
std::vector<uint8_t> AssertDumpPacket(Generation generation, const std::string& piece,
                                      uint8_t s2dIndex);

class SerHandshake {
  public:
    // stopAfter: the number of causes the firmware raises before it hangs
    // (4 runs the whole handshake).
    explicit SerHandshake(Device& device, uint32_t stopAfter = 4);

    // Raises the stop cause.
    void Start();
    // Raises the next cause when the host acknowledged the current one;
    // true when it did.
    bool Advance();
    // Raises a cause out of order (the host must ignore it).
    void RaiseCause(uint32_t cause);

    // Causes raised so far and acknowledgements taken, in order.
    const std::vector<uint32_t>& Raised() const { return raised_; }
    const std::vector<uint32_t>& Acks() const { return acks_; }
    bool Done() const { return next_ == 4 && waiting_ == 0; }

  private:
    Device& device_;
    uint32_t stopAfter_;
    uint32_t next_ = 0;     // index of the next cause to raise
    uint32_t waiting_ = 0;  // acknowledgement expected, 0 for none
    std::vector<uint32_t> raised_;
    std::vector<uint32_t> acks_;
};

}  // namespace sim::fw
