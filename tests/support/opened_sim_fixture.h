// The driver loaded into the WDI host with a simulated chip plugged in: a
// clean pool, registry and event log and a file sandbox per test; the chip's
// slot, its binding to the adapter's handle and the open. The tear-down
// closes what is still open, frees the adapter, checks the device and
// firmware found nothing wrong and drops the slot. Suites add their own
// hooks around the close (data paths to stop, buffers to give back).
//
// `Base` is the gtest base (plain or parameterised), so that suites keyed
// by chip id and suites keyed by a richer case share the one fixture.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/wdi/host.h"
#include "sim/firmware/slot.h"

namespace simtest {

// Polls pred until it holds or `limit` of real time has passed (then false):
// the threads that make it true run on their own.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace simtest

template <typename Base = ::testing::Test>
class OpenedSimFixture : public Base {
protected:
    void SetUp() override {
        os::ClearPoolFaults();
        os::Registry::Reset();
        os::EventLogClear();
        sandbox_ = std::make_unique<os::ScopedFileSandbox>();
        ASSERT_EQ(host_.Load(DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        BeforeClose();
        if (opened_) {
            EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
            opened_ = false;
        }
        AfterClose();
        if (allocated_) {
            EXPECT_TRUE(host_.FreeAdapter());
            allocated_ = false;
            AfterFree();
        }
        if (slot_ != nullptr) {
            EXPECT_EQ(slot_->Findings(), "");
        }
        slot_.reset();
        host_.Unload();
        sandbox_.reset();
    }
    // Run by the tear-down before the close, after it and after the free
    // (only when an adapter was allocated).
    virtual void BeforeClose() {}
    virtual void AfterClose() {}
    virtual void AfterFree() {}

    // Small images keep the download quick; the firmware behaves the same.
    static sim::fw::FirmwareConfig SmallImages() {
        sim::fw::FirmwareConfig config;
        config.images.ramBytes = 16 * 1024;
        return config;
    }

    // Plugs the chip and allocates the adapter; unbound, the adapter finds
    // no device. The firmware's start-up model may be set up before the open.
    AdapterContext* Plug(uint16_t deviceId, const sim::fw::FirmwareConfig& config = SmallImages(),
                         bool bind = true) {
        slot_ = std::make_unique<sim::SimSlot>(deviceId, config);
        EXPECT_TRUE(slot_->ImagesWritten());
        EXPECT_EQ(host_.AllocateAdapter(), STATUS_SUCCESS);
        allocated_ = true;
        if (bind) slot_->Bind(host_.MiniportAdapterHandle());
        return static_cast<AdapterContext*>(host_.AdapterContext());
    }
    // Plugs the chip and opens the adapter; the tear-down closes it.
    AdapterContext* PlugAndOpen(uint16_t deviceId,
                                const sim::fw::FirmwareConfig& config = SmallImages()) {
        AdapterContext* adapter = Plug(deviceId, config);
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        return adapter;
    }

    os::wdi::WdiHost host_;
    std::unique_ptr<os::ScopedFileSandbox> sandbox_;
    std::unique_ptr<sim::SimSlot> slot_;
    bool allocated_ = false;
    bool opened_ = false;
};
