// The firmware behind the simulated device's rings, played by the test until
// the device model answers commands itself: one pass steps the device, hands
// every command it took from the command ring to the firmware double,
// delivers the double's answers on RX ring 1, and then runs the interrupt
// work the DPC would run (command-ring completion, RX ring 1 done and
// refill). Frames of the download ring are kept for inspection.
#pragma once
#include <vector>

#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "os/kernel/irql.h"
#include "sim/device/device.h"
#include "tests/support/fw_double.h"

namespace ringfw {

// Hardware ring of a ring's register block.
inline uint32_t HardwareRing(uint32_t blockBase, uint32_t firstBlock) {
    return (blockBase - firstBlock) / 16;
}

struct Pass {
    size_t commands = 0;
    std::vector<sim::TxFrame> downloads;
};

inline Pass Pump(HifPciContext* hif, sim::Device& device, fwdouble::FwDouble& fw, bool unified) {
    Pass pass;
    const uint32_t rxHw = HardwareRing(hif->RxRing[1].Regs.Base, 0x7C024500);
    device.StepUntilIdle();
    for (sim::TxFrame& frame : device.TakeTxFrames()) {
        if (frame.ring != hif->CmdRingNumber) {
            pass.downloads.push_back(std::move(frame));
            continue;
        }
        ++pass.commands;
        for (const fwdouble::Packet& answer : fw.Fetch(frame.bytes)) device.InjectRx(rxHw, answer);
    }
    device.StepUntilIdle();
    os::ScopedIrql dpc(DISPATCH_LEVEL);
    N6PciTxRingCmdDmaDoneInterrupt(hif, TX_RING_CMD, unified);
    N6PciTxRingCmdDmaDoneInterrupt(hif, TX_RING_FWDL, unified);
    N6PciGetRxDonePkt(hif, 1);
    return pass;
}

}  // namespace ringfw
