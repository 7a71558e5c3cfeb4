// The running firmware's target-wake-time side: the TSF query answered with
// the BSS's time, the agreement commands kept, and the packet ids whose
// transmit status reports "not sent" (ReportTxDone).
#include "os/kernel/clock.h"
#include "sim/device/radio_tx.h"
#include "sim/firmware/firmware.h"

namespace sim::fw {
namespace {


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
