// The adapter fixture in front of a simulated adapter: the chip profile of
// the device id, registry defaults, the command pools and port 0, the PCI
// function as the adapter's interrupt source, and register and
// configuration-space access routed to the device.
//
// Register access goes through the device's own fixed address rows (not the
// chip layer's address maps), so that these tests depend only on the
// registers the interrupt and ownership code touch. Recorders stand behind
// the ring-level hooks the interrupt handling calls.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/ndis/interrupt.h"
#include "sim/device/device.h"
#include "tests/support/adapter_fixture.h"

class SimAdapterFixture : public AdapterFixture {
protected:
    // What the ring hooks saw.
    struct RingCalls {
        std::atomic<uint32_t> rxService[HIF_RX_RING_COUNT] = {};
        std::atomic<uint32_t> cmdDone[4] = {};
        std::atomic<KIRQL> lastIrql{0};
        std::atomic<bool> onDpcThread{false};
    };

    void StartDevice(uint16_t deviceId, bool engineThread = false) {
        device_ = std::make_unique<sim::Device>(function_, *sim::FindChipModel(deviceId),
                                                sim::DeviceOptions{engineThread});
        window_ = function_.MapRegisterWindow(os::PciFunction::kBar0PhysicalAddress,
                                              device_->Bar0Length());
        ASSERT_NE(window_, nullptr);
        current_ = this;
        gHwIoRead32 = &Read;
        gHwIoWrite32 = &Write;
        gPciCfgRead32 = [](AdapterContext*, uint32_t o) { return current_->function_.ReadConfig32(o); };
        gPciCfgWrite32 = [](AdapterContext*, uint32_t o, uint32_t v) {
            current_->function_.WriteConfig32(o, v);
        };
        gN6PciRingHooks.GetRxDonePkt = [](HifPciContext*, uint32_t ring) -> uint32_t {
            Note();
            current_->calls_.rxService[ring].fetch_add(1);
            return current_->rxServiceAnswer_;
        };
        gN6PciRingHooks.TxRingCmdDmaDone = [](HifPciContext*, uint32_t ring, bool) {
            Note();
            if (current_->onCmdDone_) current_->onCmdDone_();
            current_->calls_.cmdDone[ring].fetch_add(1);
        };
        LoadRegistryDefaults();
        adapter_->PciDeviceId = deviceId;
        HalSelectChipByDeviceId(adapter_);
        BuildPools();
        CreatePort0();
        NdisSetInterruptSource(adapter_->MiniportAdapterHandle, &function_);
    }

    void TearDown() override {
        if (adapter_ != nullptr && adapter_->HifPciContext != nullptr) {
            NdisCommonHifDeregisterInterrupt(adapter_->HifPciContext);
        }
        if (threadsStarted_) StopThreads();
        if (adapter_ != nullptr) NdisClearInterruptSource(adapter_->MiniportAdapterHandle);
        gHwIoRead32 = nullptr;
        gHwIoWrite32 = nullptr;
        gPciCfgRead32 = nullptr;
        gPciCfgWrite32 = nullptr;
        gN6PciRingHooks = {};
        if (window_ != nullptr) function_.UnmapRegisterWindow(window_);
        device_.reset();
        current_ = nullptr;
        AdapterFixture::TearDown();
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
    uint64_t RegisterWrites() const { return writes_.load(); }

    os::PciFunction function_;
    std::unique_ptr<sim::Device> device_;
    os::RegisterWindow* window_ = nullptr;
    RingCalls calls_;
    uint32_t rxServiceAnswer_ = 0;
    std::function<void()> onCmdDone_;
    std::atomic<uint64_t> writes_{0};

private:
    static void Note() {
        current_->calls_.lastIrql.store(KeGetCurrentIrql());
        current_->calls_.onDpcThread.store(os::IsDpcThread());
    }
    static bool Offset(uint32_t chip, uint32_t* offset) {
        for (const auto& row : current_->device_->Model().map) {
            if (chip >= row.chipBase && chip - row.chipBase < row.size) {
                *offset = row.barOffset + (chip - row.chipBase);
                return true;
            }
        }
        ADD_FAILURE() << "register 0x" << std::hex << chip << " outside the device's fixed rows";
        return false;
    }
    static NTSTATUS Read(AdapterContext*, uint32_t chip, uint32_t* value) {
        uint32_t offset = 0;
        if (!Offset(chip, &offset)) return STATUS_UNSUCCESSFUL;
        *value = current_->window_->Read32(offset);
        return *value == 0xFFFFFFFF ? STATUS_DEVICE_REMOVED : STATUS_SUCCESS;
    }
    static NTSTATUS Write(AdapterContext*, uint32_t chip, uint32_t value) {
        uint32_t offset = 0;
        if (!Offset(chip, &offset)) return STATUS_UNSUCCESSFUL;
        current_->writes_.fetch_add(1);
        current_->window_->Write32(offset, value);
        return STATUS_SUCCESS;
    }
    static inline SimAdapterFixture* current_ = nullptr;
};
