// The host-interface rig with what interrupt and ownership work needs
// besides: registry defaults, the command pools and port 0. Register
// window, configuration space and interrupt source all come from the one
// binding of the PCI function to the adapter's handle; register access takes
// the driver's own path (the chip's address map and remap windows). With
// StartDma the rings take the frames the device delivers.
//
// A recorder stands behind the command-ring completion the interrupt
// handling hands its done bits to.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/kernel/eventlog.h"
#include "os/ndis/interrupt.h"
#include "tests/support/hif_rig.h"

class SimAdapterFixture : public HifRig {
protected:
    // What the command-ring completion saw.
    struct CmdCalls {
        std::atomic<uint32_t> cmdDone[4] = {};
        std::atomic<KIRQL> lastIrql{0};
        std::atomic<bool> onDpcThread{false};
    };

    void StartDevice(uint16_t deviceId, bool engineThread = false) {
        os::EventLogClear();
        Plug(deviceId, os::DmaSpace::kDefaultBusBase, engineThread);
        ASSERT_EQ(adapter_->PciDeviceId, deviceId);
        current_ = this;
        gN6PciTxRingCmdDmaDone = [](HifPciContext*, uint32_t ring, bool) {
            current_->calls_.lastIrql.store(KeGetCurrentIrql());
            current_->calls_.onDpcThread.store(os::IsDpcThread());
            if (current_->onCmdDone_) current_->onCmdDone_();
            current_->calls_.cmdDone[ring].fetch_add(1);
        };
        LoadRegistryDefaults();
        BuildPools();
        CreatePort0();
    }

    void TearDown() override {
        if (adapter_ != nullptr && adapter_->HifPciContext != nullptr) {
            NdisCommonHifDeregisterInterrupt(adapter_->HifPciContext);
        }
        if (threadsStarted_) StopThreads();
        gN6PciTxRingCmdDmaDone = nullptr;
        if (device_ != nullptr) device_->WaitIdle();
        current_ = nullptr;
        HifRig::TearDown();
    }

    void LoadRegistryDefaults() {
        auto* base = reinterpret_cast<uint8_t*>(&adapter_->Registry);
        for (const RegistryParameterEntry& row : kRegistryParameterTable) {
            if (row.ParameterType == 2) continue;
            const uint32_t value = row.Default;
            std::memcpy(base + row.Target, &value, row.Size);  // little-endian host
        }
    }

    // Registers the interrupt and unmasks the device.
    void ConnectInterrupt() {
        ASSERT_EQ(NdisCommonHifRegisterInterrupt(adapter_->HifPciContext), NDIS_STATUS_SUCCESS);
        NdisCommonHifEnableInterrupt(adapter_->HifPciContext);
    }
    NDIS_HANDLE Interrupt() { return adapter_->HifPciContext->InterruptHandle; }
    bool WaitIdle() { return os::ndis::WaitInterruptIdle(Interrupt()); }

    // The hardware RX ring host RX ring `ring` is programmed into; -1 when
    // the chip has no such ring.
    int HwRxRing(uint32_t ring) {
        const HifRxRing& r = adapter_->HifPciContext->RxRing[ring];
        if (r.Size == 0) return -1;
        return static_cast<int>((r.Regs.Base - HDMA_RX_RING_BASE) / HDMA_RING_STRIDE);
    }
    // Queues one frame for host RX ring `ring`; with `step` the engine (no
    // thread) delivers it at once, setting the ring's done bit.
    void DeliverRx(uint32_t ring, bool step = true) {
        const int hw = HwRxRing(ring);
        ASSERT_GE(hw, 0) << "no RX ring " << ring;
        const std::vector<uint8_t> frame(64, static_cast<uint8_t>(0xA0 + ring));
        device_->InjectRx(static_cast<uint32_t>(hw), frame);
        if (step) device_->StepUntilIdle();
    }
    // Frames the driver took from host RX ring `ring` for processing.
    uint32_t Received(uint32_t ring) {
        return adapter_->HifPciContext->RxTakenCount[ring].load();
    }

    // The control-thread commands queued so far: {id, first payload word}.
    std::vector<std::pair<uint32_t, uint32_t>> ControlCommands() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        NdisAcquireSpinLock(&adapter_->ControlQueue.Lock);
        for (InternalCmdBuffer* b = adapter_->ControlQueue.Head; b != nullptr; b = b->Next) {
            uint32_t word = 0;
            if (b->PayloadLength >= 4) std::memcpy(&word, b->Payload, 4);
            out.emplace_back(b->CommandId, word);
        }
        NdisReleaseSpinLock(&adapter_->ControlQueue.Lock);
        return out;
    }

    // Event-log entries written with the given event id.
    size_t EventLogged(uint32_t eventId) {
        size_t n = 0;
        for (const os::EventLogEntry& e : os::EventLogEntries()) n += e.ErrorCode == eventId;
        return n;
    }

    // Waits (bounded real time) for work on other threads.
    template <typename Pred>
    static bool WaitFor(Pred pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }

    uint32_t Peek(uint32_t chip) { return device_->PeekRegister(chip); }
    // Register writes that reached the device (its access log).
    uint64_t RegisterWrites() const {
        uint64_t n = 0;
        for (const sim::RegisterAccess& a : device_->AccessLog()) n += a.write;
        return n;
    }

    CmdCalls calls_;
    std::function<void()> onCmdDone_;

private:
    static inline SimAdapterFixture* current_ = nullptr;
};
