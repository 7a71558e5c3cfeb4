/*
 * Raises faults on a simulated device and steps a recovery handshake with the host. Start clears
 * the acknowledgement register and raises the first cause; a later Advance raises the next one
 * only when the register holds the value the current cause expects. kCauses and kAcks are read by
 * the same index, so their entries must stay paired.
 */
#include "sim/firmware/faults.h"

#include "sim/firmware/fw_wire.h"

namespace sim::fw {
namespace {

constexpr uint32_t kCauses[4] = {kSerCauseStop, kSerCauseDmaReinit, kSerCauseQueueReset,
                                 kSerCauseResume};
// The host's answer to each cause; the resume step has none.
constexpr uint32_t kAcks[4] = {1, 2, 8, 0};
constexpr size_t kS2dIndexOffset = 11;

}  // namespace

void RaiseFirmwareError(Device& device) { device.RaiseFirmwareToHost(kFwErrorBit); }

void RaisePcieError(Device& device) { device.RaisePcieError(); }

void RaiseL05Request(Device& device) { device.RaiseFirmwareToHost(kL05RequestBit); }

std::vector<uint8_t> AssertDumpPacket(Generation generation, const std::string& piece,
                                      uint8_t s2dIndex) {
    const std::vector<uint8_t> body(piece.begin(), piece.end());
    std::vector<uint8_t> packet = LegacyEventPacket(generation, kAssertDumpEvent, 0, 0, body);
    packet[RxDescriptorLength(generation) + kS2dIndexOffset] = s2dIndex;
    return packet;
}

void SendCoreDump(Device& device, const std::vector<std::string>& pieces, uint8_t s2dIndex) {
    for (const std::string& piece : pieces) {
        device.InjectRx(kEventRing, AssertDumpPacket(device.Model().generation, piece, s2dIndex));
    }
}

SerHandshake::SerHandshake(Device& device, uint32_t stopAfter)
    : device_(device), stopAfter_(stopAfter) {}

void SerHandshake::RaiseCause(uint32_t cause) {
    raised_.push_back(cause);
    device_.RaiseFirmwareToHost(cause);
}

void SerHandshake::Start() {
    // A 1 left from an earlier run would otherwise pass for the answer to the new stop cause.
    device_.PokeRegister(kSerAckRegister, 0);
    next_ = 0;
    waiting_ = 0;
    Advance();
}

bool SerHandshake::Advance() {
    if (waiting_ != 0) {
        const uint32_t ack = device_.PeekRegister(kSerAckRegister);
        // Any other value leaves the step and the register untouched, so the caller can poll
        // again.
        if (ack != waiting_) return false;
        acks_.push_back(ack);
        device_.PokeRegister(kSerAckRegister, 0);
        waiting_ = 0;
    }
    // With stopAfter 2, the second Advance after Start records acknowledgement 2 and returns
    // false.
    if (next_ >= 4 || next_ >= stopAfter_) return false;
    const uint32_t index = next_++;
    waiting_ = kAcks[index];
    RaiseCause(kCauses[index]);
    return true;
}

}  // namespace sim::fw
