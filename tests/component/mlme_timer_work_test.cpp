// What the MLME's own timers do when they fire on the virtual clock: the
// 5 s firmware-stall check, and the timers that hand their work to the
// control or Wi-Fi Direct thread for the right port, never while the adapter
// halts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/common_types.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/Common/mlme/mlme_timers.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "os/kernel/timer.h"
#include "tests/support/adapter_fixture.h"

namespace {

struct Posted {
    uint32_t id;
    uint32_t port;
    std::vector<uint8_t> payload;
    bool operator==(const Posted&) const = default;
};
std::vector<Posted> gPosted;

void Take(AdapterContext*, InternalCmdBuffer* item) {
    gPosted.push_back({item->CommandId, item->PortNumber,
                       std::vector<uint8_t>(item->Payload, item->Payload + item->PayloadLength)});
}

constexpr uint32_t kP2pEcsaChSwitch = 0x20000017;

class MlmeTimerWork : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        gPosted.clear();
        BuildPools();
        CreatePort0();
        ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
    }
    void TearDown() override {
        Drain();
        for (PortContext* port : extra_) {
            MlmePortFreeTimer(adapter_, port);
            adapter_->Ports[port->PortNumber] = nullptr;
            port->~PortContext();
            FreeMemoryWithMetaData(port, sizeof(PortContext));
        }
        MlmeHalt(adapter_, port0_);
        EXPECT_EQ(os::ArmedTimerCount(), 0u);
        AdapterFixture::TearDown();
    }

    // Everything posted so far, leaving out the 100 ms tick, which keeps
    // posting on its own.
    std::vector<Posted> Drain() {
        NdisCommonDrainCmdQueue(adapter_, &adapter_->ControlQueue, Take, ZqReturnInternalCmdBuffer);
        NdisCommonDrainCmdQueue(adapter_, &adapter_->P2pContext->P2pCmdQueue, Take,
                                ZqReturnInternalCmdBuffer);
        // Taking stands for the control thread, which closes a stall
        // request once it is through with it; later asks are posted again.
        adapter_->StallRequestOpen.store(0);
        std::vector<Posted> out;
        for (const Posted& p : gPosted) {
            if (p.id != INTERNAL_CMD_MLME_PERIODIC_PASSIVE) out.push_back(p);
        }
        gPosted.clear();
        return out;
    }

    PortContext* AddPort(uint32_t number, uint32_t type) {
        void* mem = nullptr;
        EXPECT_EQ(ALLOC_MEM(adapter_, &mem, sizeof(PortContext), os::PoolTag("21ZQ")),
                  STATUS_SUCCESS);
        auto* port = new (mem) PortContext{};
        port->Adapter = adapter_;
        port->PortNumber = number;
        port->PortType = type;
        port->InUse = 1;
        adapter_->Ports[number] = port;
        extra_.push_back(port);
        MlmePortMachinesInit(adapter_, port);
        return port;
    }

    void Reopen(uint8_t ethernetDetection, uint8_t pingEnhance) {
        MlmeHalt(adapter_, port0_);
        adapter_->Registry.EthernetDetection = ethernetDetection;
        adapter_->Registry.EthernetDetectionInterval = 3000;
        adapter_->Registry.PingEnhance = pingEnhance;
        ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
    }

    std::vector<PortContext*> extra_;
};

const std::vector<uint8_t> kFirmwareStall = {2, 0, 0, 0};

}  // namespace

// Once a command has timed out, the check asks for recovery every 5 s for
// as long as the command path is shut or a recovery runs, and keeps its
// timer going afterwards; the chips that recover on their own are never
// asked.
TEST_F(MlmeTimerWork, FirmwareCheckAsksForRecoveryEveryFiveSecondsWhileCommandsAreShut) {
    struct Chip {
        uint16_t deviceId;
        bool asks;
    };
    for (const Chip& chip : {Chip{0x3A42, true}, Chip{0x3A44, false}, Chip{0x3A46, false}}) {
        SCOPED_TRACE(chip.deviceId);
        adapter_->PciDeviceId = chip.deviceId;
        const std::vector<Posted> recovery =
            chip.asks ? std::vector<Posted>{{INTERNAL_CMD_ERROR_RECOVERY, 0, kFirmwareStall}}
                      : std::vector<Posted>{};
        adapter_->CmdTimedOut.store(1);
        MlmeArmFwCmdTimeOutRcvyCheck(adapter_);
        os::Clock::AdvanceMs(4999);
        EXPECT_TRUE(Drain().empty());
        os::Clock::AdvanceMs(1);
        EXPECT_EQ(Drain(), recovery);

        adapter_->CmdTimedOut.store(0);
        adapter_->RecoveryInProgress.store(1);
        os::Clock::AdvanceMs(5000);
        EXPECT_EQ(Drain(), recovery);

        adapter_->RecoveryInProgress.store(0);
        os::Clock::AdvanceMs(5000);
        EXPECT_TRUE(Drain().empty());
        EXPECT_EQ(adapter_->MlmeFwCmdTimeOutRcvyCheckPeriodicTimer.Pending.load(), 1);

        // A firmware download ends the check.
        MlmeStopFwCmdTimeOutRcvyCheck(adapter_);
        adapter_->CmdTimedOut.store(1);
        os::Clock::AdvanceMs(20000);
        EXPECT_TRUE(Drain().empty());
        adapter_->CmdTimedOut.store(0);
    }
}

// The radio-switch poll, the ping power control, the end of a group
// owner's multicast phase and a Wi-Fi Direct channel-switch retry each post
// one command, for the port the work belongs to.
TEST_F(MlmeTimerWork, TimersHandTheirWorkToTheThreadOfThePortItBelongsTo) {
    Reopen(1, 1);
    os::Clock::AdvanceMs(3000);  // the radio poll is armed at open
    EXPECT_EQ(Drain(), (std::vector<Posted>{{INTERNAL_CMD_RADIO_PERIODIC, 0, {}}}));

    PlatformArmTimer(port0_, &adapter_->MlmePowerConsumptionCtrlTimer, 50);
    os::Clock::AdvanceMs(50);
    EXPECT_EQ(Drain(), (std::vector<Posted>{{INTERNAL_CMD_POWER_CONSUMPTION, 0, {}}}));

    // No group owner: the multicast phase has nobody to end.
    PlatformArmTimer(port0_, &adapter_->MultiChannelMcastConTimer, 10);
    os::Clock::AdvanceMs(10);
    EXPECT_TRUE(Drain().empty());
    AddPort(1, PORT_TYPE_STATION);
    AddPort(2, PORT_TYPE_P2P_GO);
    PlatformArmTimer(port0_, &adapter_->MultiChannelMcastConTimer, 10);
    os::Clock::AdvanceMs(10);
    EXPECT_EQ(Drain(), (std::vector<Posted>{{INTERNAL_CMD_MCC_MCAST_ABORT, 2, {}}}));

    PortContext* port1 = adapter_->Ports[1];
    PlatformArmTimer(port1, &port1->P2pEcsaChSwitchTimer, 25);
    os::Clock::AdvanceMs(25);
    EXPECT_EQ(Drain(), (std::vector<Posted>{{kP2pEcsaChSwitch, 1, {}}}));

    // The Wi-Fi Direct send task's time-out ends the exchange on the
    // command thread.
    PlatformArmTimer(port1, &port1->P2pPublicActionFrameSendTaskTimer, 5);
    os::Clock::AdvanceMs(5);
    EXPECT_EQ(Drain(), (std::vector<Posted>{{0x20000015, 1, {}}}));

    // Timers of work that is not in place fire into nothing.
    PlatformArmTimer(port1, &port1->ConnectionReqDelayTimer, 5);
    os::Clock::AdvanceMs(5);
    EXPECT_TRUE(Drain().empty());
}

// A callback that fires while the halt has begun or the device is gone
// starts no new work.
TEST_F(MlmeTimerWork, NoWorkIsHandedOutWhileTheAdapterStops) {
    AddPort(2, PORT_TYPE_P2P_GO);
    const PlatformTimerCallback callbacks[] = {MlmeRadioPeriodicExecTimerCallback,
                                               MlmePowerConsumptionCtrlTimerCallback,
                                               MultiChannelMcastConTimerCallback};
    for (uint32_t flag : {AF_HALTING, AF_SURPRISE_REMOVED}) {
        adapter_->AdapterFlags.fetch_or(flag);
        for (PlatformTimerCallback callback : callbacks) {
            callback(nullptr, port0_, &adapter_->MlmeRadioPeriodicExecTimer, nullptr);
        }
        adapter_->AdapterFlags.fetch_and(~flag);
        EXPECT_TRUE(Drain().empty()) << std::hex << flag;
    }
}
