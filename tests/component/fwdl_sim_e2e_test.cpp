// The firmware download end to end against the simulated boot ROM: the
// driver reads the generated images from the drivers directory and sends
// them through the real command and download rings of the simulated device;
// the download runs on its own thread while the test thread steps the device,
// completes the rings, reads the answers and moves the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/kernel/clock.h"
#include "os/kernel/files.h"
#include "os/kernel/registry.h"
#include "sim/firmware/firmware.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/fw_register_cmd.h"
#include "tests/support/hif_rig.h"

namespace {

using namespace fwcmdtest;

// Start's GetFwSyncValue hook reads this address through HW_IO_READ32, so the driver's sync value
// comes from the simulated device and not from a constant.
constexpr uint32_t kFwStateRegister = 0x7C0600F0;

// Runs the driver's download against the simulated firmware. A test calls Start once to wire the
// device, the hooks and the images, then RunDownload, and then reads the outcome from sim_.
class SimDownload : public HifRigOn<FwChannelFixture>,
                    public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        HifRigOn<FwChannelFixture>::SetUp();
        os::Registry::Reset();
        sandbox_ = std::make_unique<os::ScopedFileSandbox>();
    }

    // Runs in reverse of the setup: threads stop first, while the simulated firmware they may
    // still reach exists, and the file sandbox outlives the base teardown.
    void TearDown() override {
        if (threadsStarted_) StopThreads();
        sim_.reset();
        fw_.reset();
        HifRigOn<FwChannelFixture>::TearDown();
        sandbox_.reset();
    }

    void Start() {
        Plug(GetParam());
        StartDma();
        Use(GetParam(), false);
        // Commands go out through the driver's own PCI send routine, so they land on the rings
        // that RunDownload completes.
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        std::memcpy(adapter_->FwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        std::memcpy(adapter_->BtFwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        ChipOps& ops = adapter_->ChipOps;
        ops.GetFwSyncValue = [](AdapterContext* adapter) {
            uint32_t value = 0;
            HW_IO_READ32(adapter, kFwStateRegister, &value);
            return value;
        };
        // The step after the download is replaced by a plain success, so the result depends on the
        // download alone.
        ops.PostFwDownloadInit = [](AdapterContext*) { return STATUS_SUCCESS; };
        sim_ = std::make_unique<sim::fw::Firmware>(Device(), sim::fw::FirmwareConfig{});
        // The images must be on disk before RunDownload, because the driver reads them from there.
        ASSERT_TRUE(sim::fw::WriteImagesToDriversDirectory(sim_->Images()));
    }

    bool Unified() const { return GetParam() == kUnifiedChip; }

    // Steps everything until the download thread has returned.
    NTSTATUS RunDownload() {
        std::atomic<bool> done{false};
        // A plain variable is enough: the test thread reads it only after join, which orders the
        // downloader's write before the read.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread downloader([&] {
            status = HalDownloadPatchFirmware(adapter_);
            done.store(true);
        });
        // The bound of 200000 passes amounts to at least 40 s of sleeping and at most 40 s of
        // virtual time.
        for (int i = 0; i < 200000 && !done.load(); ++i) {
            Device().StepUntilIdle();
            Device().StepUntilIdle();
            {
                // The completion routines run at DISPATCH_LEVEL, as they would in a DPC; the inner
                // scope lowers the level again before the sleep.
                os::ScopedIrql dpc(DISPATCH_LEVEL);
                N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_CMD, Unified());
                N6PciTxRingCmdDmaDoneInterrupt(Hif(), TX_RING_FWDL, Unified());
                N6PciGetRxDonePkt(Hif(), 1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Passes 4, 9, 14 and so on move the clock, so 1 ms of virtual time costs at least
            // five sleeps of 200 microseconds. Driver time-outs therefore don't run ahead of a
            // slow download thread.
            if (i % 5 == 4) os::Clock::AdvanceMs(1);
        }
        downloader.join();
        return status;
    }

    std::unique_ptr<os::ScopedFileSandbox> sandbox_;
    std::unique_ptr<sim::fw::Firmware> sim_;
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, SimDownload,
                         ::testing::Values(kLegacyChip, kUnifiedChip), [](const auto& info) {
                             return info.param == kLegacyChip ? "Older" : "Kestrel";
                         });

}  // namespace

TEST_P(SimDownload, ReachesRunningWithTheWholeDownloadConfirmed) {
    Start();
    ASSERT_EQ(sim_->State(), sim::fw::FwState::RomReady);
    EXPECT_EQ(RunDownload(), STATUS_SUCCESS);
    EXPECT_EQ(sim_->State(), sim::fw::FwState::Running);
    EXPECT_TRUE(sim_->Download().Complete());
    // ADD_FAILURE doesn't end the test, so every error the firmware recorded is listed.
    for (const auto& e : sim_->Errors()) {
        ADD_FAILURE() << "firmware error, command 0x" << std::hex << e.commandId << ": " << e.text;
    }
}

namespace {

// The ROM patch's mode word per chip: the patch-data mode its last signed
// section asks for, the plain mode where the image carries none. Kestrel's
// ROM refuses its signed sections in the plain mode.
struct PatchModeCase {
    uint16_t deviceId;
    uint32_t mode;
};
// Needs a row for each device id in the EveryChip list below.
constexpr PatchModeCase kPatchModes[] = {
    {0x3A41, 0x8000000D}, {0x3A42, 0x80000049}, {0x3A43, 0x80000000},
    {0x3A44, 0x8000000F}, {0x3A45, 0x80000049},
};

// A suite of its own, so the five chip ids run only the patch mode test and not the tests of
// SimDownload.
class SimPatchMode : public SimDownload {};

// An id without a row yields 0, which is no row's mode, so a forgotten chip doesn't pass with
// another chip's value.
uint32_t ExpectedPatchMode(uint16_t deviceId) {
    for (const auto& c : kPatchModes) {
        if (c.deviceId == deviceId) return c.mode;
    }
    return 0;
}

}  // namespace

TEST_P(SimPatchMode, EveryPatchSectionIsTakenInItsChipsMode) {
    Start();
    EXPECT_EQ(RunDownload(), STATUS_SUCCESS);
    const auto& report = sim_->Download();
    EXPECT_TRUE(report.patchFinished);
    // Without this check an empty list would skip the loop and pass with nothing compared.
    ASSERT_FALSE(report.patchSections.empty());
    for (const auto& section : report.patchSections) {
        EXPECT_EQ(section.piece.mode, ExpectedPatchMode(GetParam()));
        EXPECT_TRUE(section.Confirmed()) << std::hex << section.piece.address;
    }
    for (const auto& e : sim_->Errors()) {
        ADD_FAILURE() << "firmware error, command 0x" << std::hex << e.commandId << ": " << e.text;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryChip, SimPatchMode,
                         ::testing::Values(uint16_t{0x3A41}, uint16_t{0x3A42}, uint16_t{0x3A43},
                                           uint16_t{0x3A44}, uint16_t{0x3A45}),
                         [](const auto& info) {
                             // Test names must be unique and alphanumeric; 0x3A41 becomes
                             // "Id3A41", which with its terminator takes 7 of the 16 bytes.
                             char name[16];
                             std::snprintf(name, sizeof(name), "Id%04X", unsigned{info.param});
                             return std::string(name);
                         });
