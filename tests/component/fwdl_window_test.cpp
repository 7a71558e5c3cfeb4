// The download's data chunks in flight: a section's chunks go on the
// download ring up to twelve at a time, each chunk's transmission is waited
// for only when the window is full and before the section ends, and a chunk
// that fails stops the section before any later chunk is queued once the
// failure is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "tests/support/download_fixture.h"

namespace {

constexpr uint16_t kWren = 0x3A43;
constexpr size_t kWindow = 12;
constexpr size_t kChunks = 20;
constexpr auto kGuard = std::chrono::seconds(20);  // a failure guard, never reached when correct

class DownloadWindow : public DownloadFixture {
protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        window_ = this;
        gFwCmdBusSend = &HeldChunkSend;
        UseChip(kWren);
        fwimage::PatchSpec patch;
        patch.sections = {fwimage::Section(2, 0x00200000, kChunks * FW_DL_CHUNK_SIZE, 3)};
        data_ = patch.sections[0].data;
        fwimage::WriteImage(adapter_->ChipInfo.RomPatchImageName, fwimage::BuildPatch(patch));
    }
    void TearDown() override {
        DownloadFixture::TearDown();
        window_ = nullptr;
    }

    // Waits until `sent` chunks have reached the ring; false on the guard.
    bool WaitSent(size_t sent) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return sent_ >= sent; });
    }
    // Reports the oldest chunk on the ring done with `status`.
    void CompleteOldest(NTSTATUS status) {
        uint32_t ticket;
        {
            std::lock_guard lock(mutex_);
            ASSERT_FALSE(held_.empty());
            ticket = held_.front();
            held_.pop_front();
        }
        os::ScopedIrql dpc(DISPATCH_LEVEL);
        ZqCmdEventCompleteWaitingFwCmd(adapter_, FW_TX_DONE_LEGACY, {}, ticket, status, false);
    }
    size_t Sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    std::vector<uint8_t> data_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<uint32_t> held_;  // tickets of chunks on the ring, oldest first
    size_t sent_ = 0;
    size_t mostHeld_ = 0;
    size_t heldAtFinish_ = SIZE_MAX;  // chunks still on the ring when the finish command left

private:
    // Commands answer at once; chunks reach the ROM and stay on the ring
    // until the test reports them done.
    static NTSTATUS HeldChunkSend(AdapterContext* adapter, CmdMsg* message) {
        DownloadWindow* self = window_;
        const std::span<const uint8_t> bytes(message->Buffer, message->BufferLength);
        if (message->CommandRing != 0) {
            const auto answers = self->rom_->OnCommand(bytes);
            if (bytes.size() > 36 && bytes[36] == FW_DL_CMD_FINISH) {
                std::lock_guard lock(self->mutex_);
                self->heldAtFinish_ = self->held_.size();
            }
            CmdRingDone(adapter, message, answers);
            return STATUS_SUCCESS;
        }
        constexpr size_t kHead = 64;
        if (bytes.size() < kHead || !self->rom_->OnDownloadData(bytes.subspan(kHead))) {
            return STATUS_DEVICE_REMOVED;
        }
        ZqCmdMarkSlotPosted(adapter, message->SlotTicket);
        std::lock_guard lock(self->mutex_);
        self->held_.push_back(message->SlotTicket);
        ++self->sent_;
        self->mostHeld_ = std::max(self->mostHeld_, self->held_.size());
        self->cv_.notify_all();
        return STATUS_SUCCESS;
    }

    static inline DownloadWindow* window_ = nullptr;
};

TEST_F(DownloadWindow, KeepsTwelveChunksInFlightAndFinishesOnlyOnceAllHaveLeft) {
    auto load = std::async(std::launch::async, [&] { return AsicVarna2xLoadRomPatch(adapter_); });
    ASSERT_TRUE(WaitSent(kWindow));
    // Each chunk done lets exactly one more go.
    for (size_t done = 0; done < kChunks; ++done) {
        ASSERT_TRUE(WaitSent(std::min(kChunks, kWindow + done)));
        CompleteOldest(STATUS_SUCCESS);
    }
    ASSERT_EQ(load.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(load.get(), STATUS_SUCCESS);
    EXPECT_EQ(Sent(), kChunks);
    EXPECT_EQ(mostHeld_, kWindow);
    EXPECT_EQ(heldAtFinish_, 0u);
    const std::vector<romdouble::Section> sections = rom_->Sections(romdouble::Phase::Patch);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].data, data_);
    EXPECT_TRUE(rom_->PatchFinished());
}

// A chunk whose transmission failed ends the section: the chunks already on
// the ring are waited for, none is queued after the failure is known, and
// the patch is never finished.
TEST_F(DownloadWindow, FailedChunkStopsTheSectionAfterTheChunksInFlight) {
    auto load = std::async(std::launch::async, [&] { return AsicVarna2xLoadRomPatch(adapter_); });
    ASSERT_TRUE(WaitSent(kWindow));
    CompleteOldest(STATUS_SUCCESS);
    ASSERT_TRUE(WaitSent(kWindow + 1));
    CompleteOldest(STATUS_UNSUCCESSFUL);
    for (size_t left = kWindow - 1; left > 0; --left) CompleteOldest(STATUS_SUCCESS);
    ASSERT_EQ(load.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(load.get(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Sent(), kWindow + 1);
    EXPECT_FALSE(rom_->PatchFinished());
    EXPECT_EQ(heldAtFinish_, SIZE_MAX);
}

}  // namespace
