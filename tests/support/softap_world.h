// An opened adapter of the test's chip on the simulated air with a second
// port the OS created as group owner: the world of the soft-access-point
// suites. It starts and stops the access point through the OS's tasks and
// finds the frames of the access point's BSS in the capture.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os/wdi/softap.h"
#include "os/wdi/tlv.h"
#include "tests/support/station_air_world.h"

namespace simtest {

inline constexpr uint16_t kGoPort = 1;

template <typename Param>
class SoftApWorld : public StationAirWorld<Param> {
    using Base = StationAirWorld<Param>;

  protected:
    using Base::adapter_;
    using Base::air_;
    using Base::host_;
    using Base::slot_;

    // The OS's disconnect task on the station port toward its access point,
    // waited out until the OS hears of its completion.
    void DisconnectStation(const sim::Mac& bssid) {
        host_.ClearIndications();
        os::wdi::WdiDisconnectParameters p{};
        std::copy(bssid.begin(), bssid.end(), p.PeerMacAddress);
        p.ReasonCode = 3;
        os::wdi::WdiMessageHeader h{};
        h.TransactionId = 0x78;
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_DISCONNECT, h, os::wdi::kWdiMsgTaskDisconnect, &p)
                      .Status,
                  STATUS_SUCCESS);
        os::FlushWorkItems();
        ASSERT_TRUE(this->AdvanceUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) != 0;
        }));
    }

    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        // The OS's group owner.
        this->CreateOsPortInMode(kGoPort, 32, 0x11, &go_);
        if (this->HasFatalFailure()) return;
        ASSERT_EQ(go_->PortType, PORT_TYPE_P2P_GO);
        std::copy_n(go_->MacAddress, 6, bssid_.begin());
    }

    // The start-AP task until its completion; the status it reported.
    uint32_t StartAp(const os::wdi::ApStartSettings& settings, uint32_t transactionId = 0x40) {
        host_.ClearIndications();
        const auto sent = os::wdi::SendStartAp(host_, kGoPort, transactionId, settings);
        EXPECT_EQ(sent.Status, STATUS_SUCCESS);
        os::FlushWorkItems();
        const bool done = this->AdvanceUntil(
            [&] { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE) != 0; },
            2'000);
        EXPECT_TRUE(done) << "no start-AP completion";
        auto c = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE);
        if (!c.has_value()) return 0xFFFFFFFF;
        EXPECT_EQ(c->Header.TransactionId, transactionId);
        EXPECT_EQ(c->Header.PortId, kGoPort);
        return c->Header.Status;
    }
    uint32_t StopAp(uint32_t transactionId = 0x41) {
        host_.ClearIndications();
        const auto sent = os::wdi::SendStopAp(host_, kGoPort, transactionId);
        EXPECT_EQ(sent.Status, STATUS_SUCCESS);
        os::FlushWorkItems();
        this->Settle();
        auto c = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE);
        EXPECT_TRUE(c.has_value()) << "no stop-AP completion";
        return c.has_value() ? c->Header.Status : 0xFFFFFFFF;
    }

    // The beacons of the access point's BSS in the capture.
    std::vector<sim::AirFrame> Beacons() const {
        std::vector<sim::AirFrame> out;
        for (auto& f : air_.Captured()) {
            if (f.mpdu.size() >= 24 && f.mpdu[0] == 0x80 &&
                std::equal(bssid_.begin(), bssid_.end(), f.mpdu.begin() + 16)) {
                out.push_back(f);
            }
        }
        return out;
    }

    PortContext* go_ = nullptr;
    sim::Mac bssid_{};
};

}  // namespace simtest
