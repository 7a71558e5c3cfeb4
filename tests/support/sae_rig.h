// Port 0 of an allocated adapter with its MLME (ring, pool, machines and
// timers) and command pools, talking to a simulated access point over the
// simulated air. Until the management ring is in place the frames the MLME
// sends reach the air through the ring's stand-in; what the access point
// sends to the station is handed to the MLME the way the receive path does.
// Nothing runs on its own: Pump() drains the control queue and the MLME
// ring on the test thread until both are quiet, and AdvanceMs() moves the
// virtual clock and pumps.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_conn.h"
#include "sim/air/access_point.h"
#include "tests/support/adapter_fixture.h"

namespace saerig {

inline constexpr sim::Mac kApMac = {0x02, 0xAB, 0xCD, 0x00, 0x00, 0x01};
inline constexpr sim::Mac kStaMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// The station's radio: keeps what is addressed to it.
class StationRadio final : public sim::AirListener {
  public:
    void Hear(const sim::AirFrame& frame) override {
        if (frame.mpdu.size() < 24) return;
        const bool mine = std::memcmp(frame.mpdu.data() + 4, kStaMac.data(), 6) == 0;
        if (!mine && (frame.mpdu[4] & 1) == 0) return;
        std::lock_guard lock(mutex_);
        inbox_.push_back(frame.mpdu);
    }
    std::vector<std::vector<uint8_t>> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(inbox_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> inbox_;
};

class SaeRig : public AdapterFixture {
  protected:
    void SetUp() override {
        os::Clock::SetVirtual(true);
        AdapterFixture::SetUp();
        BuildPools();
        CreatePort0();
        std::memcpy(port0_->MacAddress, kStaMac.data(), 6);
        ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
        MlmePortTimeInit(adapter_, port0_);
        ASSERT_EQ(WdiAllocateOidParamBuffer(adapter_), STATUS_SUCCESS);
        adapter_->Registry.SaeTO = 200;
        sim::BssDescription bss;
        bss.bssid = kApMac;
        bss.ssid = "wpa3";
        bss.channel = sim::MakeChannel(sim::AirBand::Band5G, 36);
        bss.security = sim::ApSecurity::Wpa3Sae;
        bss.pmfRequired = true;
        ap_.emplace(air_, bss);
        air_.Tune(&radio_, bss.channel);
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        current_ = this;
        adapter_->MiniportMMRequestStandIn = &SaeRig::RingStandIn;
    }

    void TearDown() override {
        adapter_->MiniportMMRequestStandIn = nullptr;
        current_ = nullptr;
        air_.Detach(&radio_);
        ap_.reset();
        os::FlushQueuedDpcs();
        MlmeHalt(adapter_, port0_);
        WdiFreeOidParamBuffer(adapter_);
        // What the OS's parameters left in the port, as the port's teardown
        // releases it.
        WdiConnectFreePortElements(port0_);
        MlmeAuthFreePortBlobs(port0_);
        AdapterFixture::TearDown();
    }

    // The management ring's stand-in: the frame goes on the air and the
    // block back to the pool.
    static NTSTATUS RingStandIn(AdapterContext* adapter, uint8_t* block, uint32_t length, uint8_t) {
        SaeRig* rig = current_;
        std::vector<uint8_t> mpdu(block, block + length);
        MlmeFreeMemory(adapter, block);
        if (rig == nullptr) return STATUS_SUCCESS;
        {
            std::lock_guard lock(rig->sentLock_);
            rig->sent_.push_back(mpdu);
        }
        sim::AirFrame f;
        f.channel = rig->ap_->Bss().channel;
        f.rate = sim::ManagementRate(f.channel.band);
        f.mpdu = std::move(mpdu);
        rig->air_.Send(std::move(f), &rig->radio_);
        return STATUS_SUCCESS;
    }

    // Control-thread commands run here, recorded first.
    static void RunControl(AdapterContext* adapter, InternalCmdBuffer* item) {
        if (current_ != nullptr) current_->controlCommands_.push_back(item->CommandId);
        PortContext* port =
            item->PortNumber < MAX_PORT_NUM ? adapter->Ports[item->PortNumber] : nullptr;
        if (port != nullptr) {
            NdisCommonControlDispatch(port, item->CommandId, item->Payload, item->PayloadLength);
        }
    }

    void Pump() {
        for (int round = 0; round < 50; ++round) {
            bool busy = false;
            NdisCommonDrainCmdQueue(adapter_, &adapter_->ControlQueue, RunControl,
                                    ZqReturnInternalCmdBuffer);
            if (!MlmeQueueIsEmpty(&adapter_->Mlme)) {
                MlmeHandler(adapter_);
                busy = true;
            }
            for (auto& f : radio_.Take()) {
                MlmeEnqueueForRecv(adapter_, port0_, MLME_NO_WLAN_INDEX, -40, -40, -40,
                                   static_cast<uint32_t>(f.size()), f.data());
                busy = true;
            }
            if (!busy) return;
        }
    }

    void AdvanceMs(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) {
            os::Clock::AdvanceMs(1);
            os::FlushQueuedDpcs();
            Pump();
        }
    }

    std::vector<std::vector<uint8_t>> Sent(uint8_t subtype) {
        std::lock_guard lock(sentLock_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : sent_) {
            if ((f[0] >> 4) == subtype) out.push_back(f);
        }
        return out;
    }

    // Runs the oldest message of the ring on its table-driven machine and
    // nothing else, so that what it posts stays in the ring to be looked at.
    bool RunOne() {
        MlmeQueueElement* e = nullptr;
        if (!MlmeDequeue(adapter_, &adapter_->Mlme, &e) || e == nullptr) return false;
        PortContext* port = adapter_->Ports[e->PortIndex];
        StateMachine* m = nullptr;
        switch (e->MachineId) {
            case SAE_STATE_MACHINE:
                m = &port->SaeMachine;
                break;
            case SA_QUERY_STATE_MACHINE:
                m = &port->SaQueryMachine;
                break;
            case AUTH_RSP_STATE_MACHINE:
                m = &port->AuthRspMachine;
                break;
            case ASSOC_STATE_MACHINE:
                m = &port->AssocStateMachine;
                break;
            default:
                break;
        }
        EXPECT_NE(m, nullptr) << "machine " << e->MachineId;
        if (m != nullptr) m->TransFunc[m->CurrState * m->NrMsg + e->MsgId - m->Base](adapter_, e);
        e->BodyLength = 0;
        e->Valid.store(0, std::memory_order_release);
        return true;
    }

    // Messages waiting in the MLME ring for a machine.
    std::vector<std::vector<uint8_t>> Queued(uint32_t machine, uint32_t msg) {
        std::vector<std::vector<uint8_t>> out;
        MlmeQueue& q = adapter_->Mlme;
        for (uint32_t i = 0, at = q.ReadIndex; i < q.Count; ++i, at = (at + 1) % MLME_QUEUE_SIZE) {
            const MlmeQueueElement& e = q.Entries[at];
            if (e.MachineId == machine && e.MsgId == msg) {
                out.emplace_back(e.Body, e.Body + e.BodyLength);
            }
        }
        return out;
    }

    os::wdi::OidResult SetProperty(NDIS_OID oid, const os::wdi::TlvMessage& message,
                                   const void* record) {
        WdiMessageHeader header{};
        header.PortId = 0;
        return host_.SendMessage(oid, header, message, record);
    }

    sim::Air air_;
    StationRadio radio_;
    std::optional<sim::AccessPoint> ap_;
    std::mutex sentLock_;
    std::vector<std::vector<uint8_t>> sent_;
    std::vector<uint32_t> controlCommands_;
    static inline SaeRig* current_ = nullptr;
};

}  // namespace saerig
