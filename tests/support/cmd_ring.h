// The command ring as tests and benchmarks stand it in for the driver's
// rings: once the device has taken a command, its descriptor is reported
// done, then the firmware's answers arrive on the receive ring (from its
// DPC).
#pragma once
#include <cstdint>
#include <vector>

#include "driver/Common/recv.h"
#include "driver/Common/zqcmd.h"
#include "os/kernel/irql.h"

inline uint8_t DispatchFwEvent(AdapterContext* adapter, const std::vector<uint8_t>& packet) {
    os::ScopedIrql dpc(DISPATCH_LEVEL);
    return RecvDispatchFwEventPacket(adapter, packet);
}

inline void CmdRingDone(AdapterContext* adapter, CmdMsg* message,
                        const std::vector<std::vector<uint8_t>>& answers) {
    ZqCmdMarkSlotPosted(adapter, message->SlotTicket);
    const bool unified = ZqCmdMsgIsUnified(message);
    {
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        ZqCmdEventCompleteWaitingFwCmd(adapter, unified ? FW_TX_DONE_UNIFIED : FW_TX_DONE_LEGACY,
                                       {}, message->SlotTicket, STATUS_SUCCESS, unified);
    }
    for (const auto& packet : answers) DispatchFwEvent(adapter, packet);
}
