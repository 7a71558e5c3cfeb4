// What the firmware-command tests send and expect: a register read in
// either framing, the firmware's answer to it, and a log of the completion
// callbacks a command ran.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "driver/Common/zqcmd_types.h"
#include "os/kernel/irql.h"
#include "os/kernel/thread.h"

namespace fwcmdtest {

inline constexpr uint16_t kLegacyChip = 0x3A43;
inline constexpr uint16_t kUnifiedChip = 0x3A45;
inline constexpr uint8_t kRegisterAccess = 0xC0;

inline std::vector<uint8_t> RegisterRequest(uint32_t address) {
    std::vector<uint8_t> r(8, 0);
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(address >> (8 * i));
    return r;
}
inline std::array<uint8_t, 8> RegisterAnswer(uint32_t address, uint32_t value) {
    std::array<uint8_t, 8> a{};
    for (int i = 0; i < 4; ++i) {
        a[i] = static_cast<uint8_t>(address >> (8 * i));
        a[4 + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return a;
}

// What the callbacks saw.
struct CallbackLog {
    std::mutex mutex;
    std::vector<uint32_t> arguments;
    std::vector<os::ThreadObject*> threads;
    std::vector<int> irqls;
    std::vector<std::vector<uint8_t>> events;

    static void Completion(void* context, uint32_t argument) {
        auto* log = static_cast<CallbackLog*>(context);
        std::lock_guard lock(log->mutex);
        log->arguments.push_back(argument);
        log->threads.push_back(os::CurrentThread());
        log->irqls.push_back(KeGetCurrentIrql());
    }
    static void OnEvent(AdapterContext*, void* context, uintptr_t argument,
                        std::span<const uint8_t> event) {
        auto* log = static_cast<CallbackLog*>(context);
        std::lock_guard lock(log->mutex);
        log->arguments.push_back(static_cast<uint32_t>(argument));
        log->events.emplace_back(event.begin(), event.end());
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return arguments.size();
    }
};

}  // namespace fwcmdtest
