// The firmware download on the stand-in OS: the command channel of
// FwChannelFixture with the boot-ROM double behind a stand-in of the rings
// (command ring: the ROM reads the framed command and answers; download
// ring: the 64-byte head is dropped and the ROM takes the data), the chip's
// firmware state read from the ROM, and image files in the drivers
// directory of a fresh file sandbox.
#pragma once
#include <memory>

#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/kernel/files.h"
#include "os/kernel/registry.h"
#include "tests/support/fw_channel_fixture.h"
#include "tests/support/fw_images.h"
#include "tests/support/rom_double.h"

class DownloadFixture : public FwChannelFixture {
protected:
    void SetUp() override {
        FwChannelFixture::SetUp();
        os::Registry::Reset();
        sandbox_ = std::make_unique<os::ScopedFileSandbox>();
        self_ = this;
        gFwCmdBusSend = &RomBusSend;
    }

    void TearDown() override {
        FwChannelFixture::TearDown();
        sandbox_.reset();
        self_ = nullptr;
    }

    // Selects the chip, starts the threads and puts a fresh ROM behind it.
    // The chip operations of later steps are hooks filled here: the firmware
    // state comes from the ROM, the wake-up reaches it, and the
    // post-download configuration answers 0.
    void UseChip(uint16_t deviceId) {
        adapter_->PciDeviceId = deviceId;
        HalSelectChipByDeviceId(adapter_);
        std::memcpy(adapter_->FwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        std::memcpy(adapter_->BtFwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        NewRom(deviceId);
        ChipOps& ops = adapter_->ChipOps;
        ops.GetFwSyncValue = [](AdapterContext*) { return self_->rom_->FwState(); };
        ops.IsFwRunning = [](AdapterContext*) {
            return self_->rom_->FwState() == romdouble::kRunning;
        };
        ops.SysinfraWakeup = [](AdapterContext*) {
            self_->rom_->Wake();
            return STATUS_SUCCESS;
        };
        ops.PostFwDownloadInit = [](AdapterContext*) { return STATUS_SUCCESS; };
        if (!threadsStarted_) StartThreads();
    }

    // A chip fresh from reset: the ROM ready, nothing received.
    void NewRom(uint16_t deviceId) {
        rom_ = std::make_unique<romdouble::RomDouble>(deviceId);
        adapter_->FwRunningFlag.store(0);
    }

    std::unique_ptr<os::ScopedFileSandbox> sandbox_;
    std::unique_ptr<romdouble::RomDouble> rom_;

private:
    static NTSTATUS RomBusSend(AdapterContext* adapter, CmdMsg* message) {
        const DownloadFixture* self = self_;
        const std::span<const uint8_t> bytes(message->Buffer, message->BufferLength);
        std::vector<fwdouble::Packet> answers;
        if (message->CommandRing == 0) {
            // The download ring sends only what follows the 64-byte head.
            constexpr size_t kHead = 64;
            if (bytes.size() < kHead || !self->rom_->OnDownloadData(bytes.subspan(kHead))) {
                return STATUS_DEVICE_REMOVED;
            }
        } else {
            answers = self->rom_->OnCommand(bytes);
        }
        CmdRingDone(adapter, message, answers);
        return STATUS_SUCCESS;
    }

    static inline DownloadFixture* self_ = nullptr;
};
