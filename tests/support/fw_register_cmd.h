// What the firmware-command tests send and expect: a register read in
// either framing, the firmware's answer to it, and a log of the completion
// callbacks a command ran.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "driver/Common/zqcmd.h"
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
    std::vector<uint32_t> Arguments() {
        std::lock_guard lock(mutex);
        return arguments;
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return arguments.size();
    }
};

// A register read sent at `irql` whose completion callback logs `argument`.
inline NTSTATUS ReadRegisterAt(PortContext* port, KIRQL irql, uint32_t address, CallbackLog* log,
                               uint32_t argument) {
    std::vector<uint8_t> request = RegisterRequest(address);
    os::ScopedIrql raised(irql);
    return ZqCmdSendSetQueryRequest(port, kRegisterAccess, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY,
                                    FW_CMD_OPTION_QUERY_WAIT, request.data(), 8,
                                    CallbackLog::Completion, log, argument);
}

// The callback arguments, in completion order, of twenty commands sent with
// arguments 0..19 and of the twenty sent with 100..119 as their slots freed.
inline std::vector<uint32_t> SlotReuseArguments() {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) order.push_back(i);
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) order.push_back(100 + i);
    return order;
}

}  // namespace fwcmdtest
