// An opened adapter of the test's chip on the simulated air with the OS's
// station port and a second port the OS made a Wi-Fi Direct device: the
// world of the discovery suites. It runs the OS's discovery task and reads
// back the devices the OS was told of.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "driver/Common/p2p/p2p_types.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_p2p.h"
#include "sim/air/p2p_device.h"
#include "tests/support/station_air_world.h"

namespace simtest {

inline constexpr uint16_t kDevicePort = 1;

// One BSS entry the OS received for the device port.
struct OsP2pEntry {
    uint64_t sequence = 0;
    sim::Mac bssid{};
    bool probe = false;
    std::vector<uint8_t> elements;  // the frame body reported
    uint32_t channel = 0;
};

template <typename Param>
class P2pWorld : public StationAirWorld<Param> {
    using Base = StationAirWorld<Param>;

  protected:
    using Base::adapter_;
    using Base::air_;
    using Base::host_;

    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        // The OS's Wi-Fi Direct device.
        this->CreateOsPortInMode(kDevicePort, 8, 0x21, &device_);
        if (this->HasFatalFailure()) return;
        ASSERT_EQ(device_->PortType, PORT_TYPE_P2P_DEVICE);
        host_.ClearIndications();
    }
    void BeforeClose() override {
        peers_.clear();
        Base::BeforeClose();
    }

    sim::P2pDevice& AddPeer(sim::P2pDeviceDescription d, sim::P2pDevice::Role role) {
        peers_.push_back(std::make_unique<sim::P2pDevice>(air_, std::move(d), role));
        peers_.back()->Start();
        return *peers_.back();
    }

    // The discovery task's parameters: social channels, the OS's elements
    // (a WPS requested device type is the OS's type filter).
    struct Discover {
        os::wdi::WdiP2pDiscoverParameters record{};
        std::vector<uint8_t> ies;
        const os::wdi::WdiP2pDiscoverParameters* Build() {
            record.Mode.DiscoverType = 2;
            record.Mode.ScanType = 1;
            if (record.DwellTime.MaximumScanTime == 0) record.DwellTime.MaximumScanTime = 3000;
            if (!ies.empty()) {
                record.Presence |= os::wdi::WDI_P2P_DISCOVER_VENDOR_IE_PRESENT;
                record.VendorIes = {static_cast<uint32_t>(ies.size()), ies.data()};
            }
            return &record;
        }
    };
    os::wdi::OidResult SendDiscover(Discover& d, uint32_t transactionId) {
        WdiMessageHeader h{};
        h.PortId = kDevicePort;
        h.TransactionId = transactionId;
        os::wdi::OidOptions options;
        options.PortNumber = kDevicePort;
        auto r = host_.SendMessage(OID_WDI_TASK_P2P_DISCOVER, h, os::wdi::kWdiMsgTaskP2pDiscover,
                                   d.Build(), options);
        os::FlushWorkItems();
        return r;
    }
    // Runs the discovery to its completion (false when none came in time);
    // *during: the BSS entries the OS had before the end began. The end
    // takes the pending mark before it reports: a count read while the mark
    // is still set holds no report of the end.
    bool RunDiscovery(Discover& d, uint32_t transactionId, size_t* during,
                      int64_t timeoutMs = 5'000) {
        if (SendDiscover(d, transactionId).Status != STATUS_SUCCESS) return false;
        size_t seen = 0;
        const bool done = this->AdvanceUntil([&] {
            const size_t n = host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST);
            if (adapter_->P2pContext->DiscoverPending.load() == 1) seen = n;
            return Completions() != 0;
        }, timeoutMs);
        if (during != nullptr) *during = seen;
        return done;
    }
    size_t Completions() const {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE);
    }
    // The completion's sequence number, 0 when none came.
    uint64_t CompletionSequence() const {
        for (const auto& i : host_.Indications()) {
            if (i.Code == NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE) return i.Sequence;
        }
        return 0;
    }
    std::vector<OsP2pEntry> Reported() const {
        std::vector<OsP2pEntry> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST ||
                i.Header.PortId != kDevicePort) {
                continue;
            }
            os::wdi::WdiBssEntry rec{};
            if (os::wdi::TlvParse(os::wdi::kWdiMsgBssEntry, i.Payload, nullptr, &rec,
                                  sizeof rec) != STATUS_SUCCESS) {
                ADD_FAILURE() << "BSS entry indication does not parse";
                continue;
            }
            OsP2pEntry e;
            e.sequence = i.Sequence;
            std::copy_n(rec.Bssid, 6, e.bssid.begin());
            e.probe = (rec.Presence & 0x1) != 0;
            const os::wdi::TlvArray& a = e.probe ? rec.ProbeResponse : rec.Beacon;
            const auto* b = static_cast<const uint8_t*>(a.Elements);
            if (b != nullptr) e.elements.assign(b, b + a.Count);
            e.channel = rec.Channel.ChannelNumber;
            os::wdi::TlvCleanup(os::wdi::kWdiMsgBssEntry, &rec);
            out.push_back(std::move(e));
        }
        return out;
    }

    PortContext* device_ = nullptr;
    std::vector<std::unique_ptr<sim::P2pDevice>> peers_;
};

inline sim::Mac PeerAddress(uint8_t n) { return {0x02, 0x50, 0xD0, 0x00, 0x00, n}; }

}  // namespace simtest
