// An adapter opened on the simulated chip that the test's parameter names
// (a PCI device id), the bounded real-time wait the end-to-end suites poll
// with while the device, the interrupt and the driver's threads run, and
// the least of a connected station the receive path reads, with the OS's
// receive side attached.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_data.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/wdi/datapath_rx.h"
#include "sim/device/radio_rx.h"
#include "tests/support/opened_sim_fixture.h"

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

class OpenedChipFixture : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
    }

    AdapterContext* adapter_ = nullptr;
};

// Port 0 as a station connected to `ap` (its peer entry with the role of
// the AP), the device's radio told the station's address, the peer and the
// BSS, and the OS's receive side attached and restarted: what the receive
// path reads of a connection, without running one. The OS's receive side
// gives back what it holds before the close.
class RxStationFixture : public OpenedChipFixture {
  protected:
    void BeforeClose() override {
        if (opened_) os_.ReturnAll();
    }

    // The AP's peer entry (its WLAN index is the device's station-table
    // entry for the AP).
    MacTableEntry* ConnectForRx(const sim::MacAddress& sta, const sim::MacAddress& ap) {
        PortContext* port = adapter_->Ports[0];
        std::memcpy(port->MacAddress, sta.data(), 6);
        std::memcpy(port->CurrentBssid, ap.data(), 6);
        port->UserCfg.RxPacketFilter = 0x1 | 0x2 | 0x8;
        MacTableEntry* entry = MlmeSyncMacTabMatchedRoleType(port, 1);
        if (entry == nullptr) {
            entry = MacTableInsertEntry(adapter_, port, ap.data(), 1);
            EXPECT_NE(entry, nullptr);
            if (entry == nullptr) return nullptr;
            entry->RoleType = 1;
            entry->Port = port;
        }
        std::memcpy(entry->Addr, ap.data(), 6);
        port->InUse = 1;
        sim::Device& dev = slot_->Dev();
        dev.Radio().SetOwnAddress(sta);
        dev.Radio().SetPeer(ap, entry->WlanIndex);
        dev.Radio().SetOwnBss({ap});
        os::wdi::WdiRxHandlers handlers;
        EXPECT_EQ(WdiRxDataPathSetup(adapter_, &os_.Api(), &handlers), STATUS_SUCCESS);
        os_.Attach(adapter_, handlers);
        EXPECT_EQ(N6Restart(adapter_), STATUS_SUCCESS);
        os_.Restart(0);
        port->UserCfg.ConnectionFlags = CONN_FLAG_INFRA | CONN_FLAG_MEDIA_CONNECTED;
        return entry;
    }

    os::wdi::RxDataPathHost os_;
};

}  // namespace simtest
