// A station port connected to one access point, with the receive path from
// the simulated device's radio to a stand-in OS receiver: the device hears a
// frame, its engine fills the data ring (stepped on the test's thread), the
// receive pass runs on the test's thread too, and the OS side records what
// it was handed. The port is put in the connected state with the least the
// data path reads (the access point's peer with its WLAN index, the BSSID,
// the connection flags); the connection code takes that over once it runs.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_data.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/wdi/datapath_rx.h"
#include "tests/support/air_sender.h"
#include "tests/support/sim_adapter_fixture.h"

class RxPathFixture : public SimAdapterFixture {
protected:
    static constexpr airtest::Mac kSta = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    static constexpr airtest::Mac kAp = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
    static constexpr airtest::Mac kOtherAp = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};
    static constexpr airtest::Mac kHost = {0x02, 0xCC, 0x00, 0x00, 0x00, 0x03};

    void Start(uint16_t deviceId) {
        StartDevice(deviceId);
        StartDma();
        ASSERT_EQ(NdisCommonInitAllocNBLs(adapter_), STATUS_SUCCESS);
        nblsBuilt_ = true;
        ASSERT_EQ(MlmeQueueReset(&adapter_->Mlme), STATUS_SUCCESS);
        MlmeSyncInitMacTabPool(adapter_);
        MlmeSyncInitMacTab(adapter_, port0_, 1);
        port0_->InUse = 1;
        std::memcpy(port0_->MacAddress, kSta.data(), 6);
        std::memcpy(port0_->CurrentBssid, kAp.data(), 6);
        port0_->UserCfg.ConnectionFlags = CONN_FLAG_INFRA | CONN_FLAG_MEDIA_CONNECTED;
        port0_->UserCfg.RxPacketFilter = 0x1 | 0x2 | 0x8;  // directed, multicast, broadcast
        port0_->Channel = 36;
        MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port0_, 1);
        ASSERT_NE(ap, nullptr);
        std::memcpy(ap->Addr, kAp.data(), 6);
        apWlanIndex_ = ap->WlanIndex;
        Device().Radio().SetOwnAddress(kSta);
        Device().Radio().SetPeer(kAp, apWlanIndex_);
        Device().Radio().SetOwnBss({kAp});
        adapter_->NdisState = NDIS_STATE_RUNNING;
        os::wdi::WdiRxHandlers handlers;
        ASSERT_EQ(WdiRxDataPathSetup(adapter_, &os_.Api(), &handlers), STATUS_SUCCESS);
        os_.Attach(adapter_, handlers);
        os_.Restart(0);
        poolFree_ = RxDmaqStat(adapter_, 0);
    }

    void TearDown() override {
        if (nblsBuilt_) {
            os_.ReturnAll();
            NdisCommonInitFreeNBLs(adapter_);
            MlmeSyncDeInitMacTab(adapter_, port0_);
        }
        SimAdapterFixture::TearDown();
    }

    bool Older() const { return !IsKestrelDeviceId(adapter_->PciDeviceId); }

    // One receive pass over what the device heard.
    void Pass() {
        Device().StepUntilIdle();
        N6PciGetRxDonePkt(Hif(), 0);
        N6PciRxThreadHandler(adapter_, 0);
    }
    void Hear(const std::vector<std::vector<uint8_t>>& mpdus) {
        for (const auto& m : mpdus) Device().Hear(airtest::OnAir(m));
        Pass();
    }
    void InjectRaw(const std::vector<uint8_t>& buffer) {
        Device().InjectRx(sim::kDataRxRing, buffer);
        Pass();
    }

    uint32_t Dropped() const {
        uint32_t n = adapter_->HifPciContext->RxDroppedCount.load();
        for (const auto& d : adapter_->RxPathContext->Dropped) n += d.load();
        return n;
    }
    uint32_t Dropped(RxDropReason reason) const {
        return adapter_->RxPathContext->Dropped[reason].load();
    }
    // Everything went back: each buffer to its pool, each record to its list.
    void ExpectAllReturned() {
        os_.ReturnAll();
        EXPECT_EQ(RxDmaqStat(adapter_, 0), poolFree_);
        EXPECT_EQ(NdisCommonRxRecordsFree(adapter_), NBL_RX_RECORD_COUNT);
        EXPECT_EQ(adapter_->RxPathContext->HeldByOs.load(), 0u);
        EXPECT_EQ(os_.MetadataOutstanding(), 0u);
    }

    os::wdi::RxDataPathHost os_;
    uint8_t apWlanIndex_ = 0;
    uint32_t poolFree_ = 0;
    bool nblsBuilt_ = false;
};
