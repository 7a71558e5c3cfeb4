// The running firmware's target-wake-time side: the TSF query answered with
// the BSS's time, the agreement commands kept, and the transmit status of
// the management frames that ask for one.
#include "os/kernel/clock.h"
#include "sim/device/radio_tx.h"
#include "sim/firmware/firmware.h"

namespace sim::fw {
namespace {

constexpr uint8_t kLegacyTxDone = 0x0F;
constexpr uint8_t kUniStatusToHost = 0x0D;
constexpr uint8_t kStatusNotSent = 1;

uint64_t TsfNowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}

}  // namespace

void Firmware::TakeTwtLocked(const Command& c, std::optional<Answer>* answer) {
    twt_.TakeCommand(c);
    if (answer->has_value() && twt_.IsTsfQuery(c) && !ram_.HasAnswer(c.id)) {
        (*answer)->body = twt_.TsfAnswer(c, TsfNowUs());
    }
}

std::optional<std::vector<uint8_t>> Firmware::TxStatusLocked(std::span<const uint8_t> frame) {
    if (stalled_ || frame.size() < kTxdLength) return std::nullopt;
    const DecodedTxd txd = DecodeTxd(generation_, frame.first(kTxdLength));
    if (!txd.statusWanted || txd.packetId == 0) return std::nullopt;
    const auto packetId = static_cast<uint8_t>(txd.packetId);
    uint8_t status = 0;
    if (auto it = txStatusFailures_.find(packetId); it != txStatusFailures_.end() && it->second) {
        --it->second;
        status = kStatusNotSent;
    }
    const std::vector<uint8_t> payload =
        TxStatusPayload(packetId, status, static_cast<uint8_t>(txd.wlanIndex));
    Answer a;
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniStatusToHost;
        AppendTlv(a.body, 0, payload);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyTxDone;
        a.body = payload;
    }
    return Frame(a);
}

std::vector<TwtAgreementCommand> Firmware::TwtCommands() const {
    std::lock_guard lock(mutex_);
    return twt_.Commands();
}

std::map<uint8_t, TwtAgreementCommand> Firmware::TwtTable() const {
    std::lock_guard lock(mutex_);
    return twt_.Table();
}

void Firmware::ClearTwtCommands() {
    std::lock_guard lock(mutex_);
    twt_.Clear();
}

void Firmware::FailTxStatus(uint8_t packetId, uint32_t count) {
    std::lock_guard lock(mutex_);
    txStatusFailures_[packetId] = count;
}

}  // namespace sim::fw
