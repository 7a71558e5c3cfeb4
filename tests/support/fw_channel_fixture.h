// The firmware command channel on the stand-in OS: a loaded adapter with its
// command pools, port 0 and threads, the firmware double behind a stand-in
// of the command ring (it takes each command, reports it transmitted and
// hands it to the double), and a control-thread handler that runs the
// channel's deferred callbacks and records every internal command.
#pragma once
#include "os/kernel/eventlog.h"
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/Common/recv.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/irql.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/cmd_ring.h"
#include "tests/support/fw_double.h"

class FwChannelFixture : public AdapterFixture {
protected:
    struct ControlItem {
        uint32_t id;
        std::vector<uint8_t> payload;
    };

    void SetUp() override {
        AdapterFixture::SetUp();
        os::EventLogClear();
        current_ = this;
        BuildPools();
        CreatePort0();
        ZqCmdInitFwCmdSlots(adapter_);
        gFwCmdBusSend = &BusSend;
        gControlThreadHandler = &ControlHandler;
    }

    // System event-log entries written with this event id.
    static size_t EventLogRecords(uint32_t eventId) {
        size_t n = 0;
        for (const auto& e : os::EventLogEntries()) n += e.ErrorCode == eventId ? 1 : 0;
        return n;
    }
    static bool HasEventLogRecord(uint32_t eventId) { return EventLogRecords(eventId) != 0; }

    void TearDown() override {
        if (fw_ != nullptr) fw_->ReleaseLate();
        if (threadsStarted_) StopThreads();
        ZqCmdInitFwCmdSlots(adapter_);
        AdapterFixture::TearDown();
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        gControlThreadHandler = NdisCommonControlDispatch;
        current_ = nullptr;
    }

    // Picks the chip and the firmware state, and starts the threads.
    void Use(uint16_t deviceId, bool running) {
        adapter_->PciDeviceId = deviceId;
        adapter_->FwRunningFlag.store(running ? 1 : 0);
        fw_ = std::make_unique<fwdouble::FwDouble>(
            deviceId, [this](const fwdouble::Packet& packet) { Dispatch(packet); });
        fw_->SetFirmwareRunning(running);
        StartThreads();
    }

    // The receive ring hands an event packet to the channel from its DPC.
    uint8_t Dispatch(const fwdouble::Packet& packet) { return DispatchFwEvent(adapter_, packet); }

    // A caller on its own thread at PASSIVE_LEVEL.
    std::future<NTSTATUS> SendAsync(uint8_t commandId, uint8_t extendedId, uint8_t setQuery,
                                    uint8_t option, std::vector<uint8_t> payload,
                                    void* response, uint32_t responseLength) {
        return std::async(std::launch::async, [=, this] {
            const NTSTATUS status = ZqCmdSendSetQueryRequest(
                port0_, commandId, FW_CMD_CLASS_NORMAL, extendedId, setQuery, option,
                payload.data(), static_cast<uint16_t>(payload.size()), nullptr, response,
                responseLength);
            returnedAt_.store(os::Clock::SystemTime());
            return status;
        });
    }

    // Virtual time at which the last SendAsync caller returned. A loaded
    // machine can let the clock step on before the test sees the result, so
    // time-out bounds are measured here, not when the test looks.
    std::atomic<int64_t> returnedAt_{0};

    // Moves the virtual clock in steps until the caller has returned.
    static NTSTATUS AdvanceUntilDone(std::future<NTSTATUS>& result, int64_t stepMs) {
        for (int i = 0; i < 100000; ++i) {
            if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
            os::Clock::AdvanceMs(stepMs);
        }
        return result.get();
    }

    // Real-time wait for a condition that another thread makes true.
    template <typename Pred>
    static bool Eventually(Pred pred) {
        for (int i = 0; i < 10000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
    }

    bool SlotBusy(uint32_t index) {
        return adapter_->FwCmdSlotTable.Slots[index].Busy.load() != 0;
    }
    uint32_t BusySlots() {
        uint32_t mask = 0;
        for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) mask |= SlotBusy(i) ? 1u << i : 0;
        return mask;
    }

    std::vector<ControlItem> ControlItems(uint32_t id) {
        std::lock_guard lock(mutex_);
        std::vector<ControlItem> items;
        for (const ControlItem& item : control_) {
            if (item.id == id) items.push_back(item);
        }
        return items;
    }
    bool WaitForControl(uint32_t id, size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            size_t n = 0;
            for (const ControlItem& item : control_) n += item.id == id ? 1 : 0;
            return n >= count;
        });
    }
    size_t BusSends() {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }
    std::vector<uint8_t> LastSent() {
        std::lock_guard lock(mutex_);
        return sent_.empty() ? std::vector<uint8_t>{} : sent_.back();
    }

    // Holds the command thread inside its next bus send (after the send is
    // recorded) until ReleaseBus().
    void HoldBus() {
        std::lock_guard lock(mutex_);
        busHeld_ = true;
    }
    void ReleaseBus() {
        {
            std::lock_guard lock(mutex_);
            busHeld_ = false;
        }
        cv_.notify_all();
    }
    // Holds the control thread in its next item (before the item runs)
    // until ReleaseControl(): a control thread that lags behind.
    void HoldControl() {
        std::lock_guard lock(mutex_);
        controlHeld_ = true;
    }
    void ReleaseControl() {
        {
            std::lock_guard lock(mutex_);
            controlHeld_ = false;
        }
        cv_.notify_all();
    }
    // The slot tickets of the messages sent, in order.
    std::vector<uint32_t> SentTickets() {
        std::lock_guard lock(mutex_);
        return tickets_;
    }

    std::unique_ptr<fwdouble::FwDouble> fw_;
    std::atomic<NTSTATUS> busFailure_{STATUS_SUCCESS};
    std::atomic<bool> ringStalled_{false};  // the ring accepts commands but never takes them
    std::atomic<bool> ringNeverDone_{false};  // the ring takes commands, reports nothing done

private:
    static NTSTATUS BusSend(AdapterContext* adapter, CmdMsg* message) {
        FwChannelFixture* self = current_;
        std::vector<uint8_t> bytes(message->Buffer, message->Buffer + message->BufferLength);
        {
            std::unique_lock lock(self->mutex_);
            self->sent_.push_back(bytes);
            self->tickets_.push_back(message->SlotTicket);
            self->cv_.notify_all();
            self->cv_.wait(lock, [self] { return !self->busHeld_; });
        }
        if (NTSTATUS failure = self->busFailure_.load(); failure != STATUS_SUCCESS) return failure;
        if (self->ringStalled_.load()) return STATUS_SUCCESS;
        if (self->ringNeverDone_.load()) {
            ZqCmdMarkSlotPosted(adapter, message->SlotTicket);
            return STATUS_SUCCESS;
        }
        // The device fetches the command, the descriptor is reported done,
        // then the firmware's answers arrive.
        CmdRingDone(adapter, message, self->fw_->Fetch(bytes));
        return STATUS_SUCCESS;
    }

    static NTSTATUS ControlHandler(PortContext*, uint32_t id, uint8_t* payload, uint32_t length) {
        FwChannelFixture* self = current_;
        {
            std::unique_lock lock(self->mutex_);
            self->cv_.wait(lock, [self] { return !self->controlHeld_; });
        }
        if (id == INTERNAL_CMD_FW_CMD_CALLBACK) {
            ZqCmdRunDeferredCallback(self->adapter_, payload, length);
        }
        std::lock_guard lock(self->mutex_);
        self->control_.push_back({id, std::vector<uint8_t>(payload, payload + length)});
        self->cv_.notify_all();
        return STATUS_SUCCESS;
    }

    static inline FwChannelFixture* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ControlItem> control_;
    std::vector<std::vector<uint8_t>> sent_;
    std::vector<uint32_t> tickets_;
    bool busHeld_ = false;
    bool controlHeld_ = false;
};
