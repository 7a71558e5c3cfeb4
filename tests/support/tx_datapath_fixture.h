// An opened adapter on the simulated device with the OS's data path
// initialised, the device's radio on the simulated air and an access point
// that records what it hears. Until the connection tasks exist, port 0 is
// put in the connected state with the least the data path needs: the AP's
// peer entry (role 1) with its WLAN index, the BSSID, and the data-path
// peer announced to the OS.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/kernel/thread.h"
#include "os/wdi/datapath_host.h"
#include "os/wdi/host.h"
#include "sim/air/air.h"
#include "sim/device/radio_tx.h"
#include "sim/firmware/slot.h"
#include "tests/support/opened_sim_fixture.h"

inline constexpr uint8_t kTestBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
inline constexpr uint8_t kTestDestination[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

// Port 0 joined to kTestBssid with QoS: the peer entry, the connection
// word and the data-path peer.
inline MacTableEntry* ConnectPortForData(AdapterContext* adapter, PortContext* port,
                                         const uint8_t (&bssid)[6]) {
    MacTableEntry* entry = MacTableInsertEntry(adapter, port, bssid, 1);
    if (entry == nullptr) return nullptr;
    entry->RoleType = 1;
    entry->Port = port;
    std::memcpy(port->Bssid, bssid, 6);
    port->QosEnabled = 1;
    port->ConnectionWord.store(PORT_CONN_MEDIA_CONNECTED | 1);
    WdiAddDatapathPeer(adapter, port, entry->WlanIndex, bssid);
    return entry;
}

// A QoS-less 802.11 data frame to the AP (ToDS) carrying an LLC/SNAP body of
// the EtherType and payload, `size` bytes in all (payload padded).
inline std::vector<uint8_t> DataFrameToAp(const uint8_t* own, uint16_t etherType, size_t size,
                                          std::vector<uint8_t> payload = {},
                                          const uint8_t* destination = kTestDestination) {
    // Sized once and written in place: growing the vector from a fixed array
    // trips GCC's bounds warning at -O2.
    std::vector<uint8_t> f(32 + payload.size(), 0);
    f[0] = 0x08;
    f[1] = 0x01;
    std::memcpy(&f[4], kTestBssid, 6);
    std::memcpy(&f[10], own, 6);
    std::memcpy(&f[16], destination, 6);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(etherType >> 8),
                             static_cast<uint8_t>(etherType)};
    std::memcpy(&f[24], snap, 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 32);
    for (size_t i = f.size(); i < size; ++i) f.push_back(static_cast<uint8_t>(i * 7));
    return f;
}

class TxDataPathFixture : public OpenedSimFixture<> {
protected:
    void BeforeClose() override {
        if (slot_ != nullptr) slot_->Fw().SetDataSink(nullptr);
    }
    void AfterClose() override {
        dp_.reset();
        radio_.reset();
    }

    // Opens the chip, starts the data path and the radio, joins port 0.
    void Open(uint16_t id) {
        adapter_ = PlugAndOpen(id);
        ASSERT_FALSE(HasFailure());
        radio_ = std::make_unique<sim::RadioTx>(slot_->Dev(), air_, kChannel);
        slot_->Fw().SetDataSink([this](sim::TxFrame&& f) { radio_->OnDataFrame(f); });
        air_.Tune(&ap_, kChannel);
        dp_ = std::make_unique<os::wdi::DataPathHost>(host_);
        ASSERT_EQ(dp_->Initialize(), STATUS_SUCCESS);
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        peer_ = ConnectPortForData(adapter_, port_, kTestBssid);
        ASSERT_NE(peer_, nullptr);
    }

    NET_BUFFER_LIST* Frame(size_t size, uint8_t tid, uint16_t etherType = 0x0800,
                           std::vector<uint32_t> pieces = {}, uint32_t offset = 0) {
        const std::vector<uint8_t> bytes = DataFrameToAp(port_->MacAddress, etherType, size);
        return dp_->BuildFrame(bytes, tid, std::move(pieces), offset);
    }

    // Notifies the driver until `done` holds (bounded real time): the
    // send thread, the device and the report path run on their own threads.
    template <typename Pred>
    bool PumpUntil(Pred done, uint16_t port = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPumpSeconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (!dp_->Notify(port)) std::this_thread::yield();
        }
        return true;
    }

    static constexpr int kPumpSeconds = 60;
    static constexpr sim::AirChannel kChannel{sim::AirBand::Band5G, 36, 5180, 20};
    sim::Air air_;
    sim::ReceivingPeer ap_{kTestBssid};
    std::unique_ptr<sim::RadioTx> radio_;
    std::unique_ptr<os::wdi::DataPathHost> dp_;
    AdapterContext* adapter_ = nullptr;
    PortContext* port_ = nullptr;
    MacTableEntry* peer_ = nullptr;
};
