// The soft-access-point world with simulated clients that authenticate and
// associate through the OS's association-response task: the suites of the
// access point's association and of its data path share it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "os/wdi/oids.h"
#include "sim/air/station.h"
#include "tests/support/softap_world.h"

namespace simtest {

// Only the four flags named here are set; every other capability keeps the default that
// StationCapabilities gives it.
inline sim::StationCapabilities Caps(bool ht, bool vht, bool he, bool onlyB = false) {
    sim::StationCapabilities c;
    c.ht = ht;
    c.vht = vht;
    c.he = he;
    c.onlyB = onlyB;
    return c;
}

// The RSN element of a WPA2-PSK client: group, pairwise and AKM suites.
inline std::vector<uint8_t> Rsn(uint8_t group, uint8_t pairwise, uint8_t akm) {
    // 48 is the element ID and 20 the count of bytes after the length byte, so the vector holds
    // 22. Version and suite counts are little-endian 16-bit values, hence 1, 0. The last two bytes
    // are the RSN capabilities, all clear.
    return {48, 20, 1, 0, 0x00, 0x0F, 0xAC, group, 1, 0, 0x00, 0x0F, 0xAC, pairwise,
            1,  0,  0x00, 0x0F, 0xAC, akm, 0, 0};
}

// A test calls Start first, then NewStation, because each client is built with the channel Start
// stored. Associate runs the whole exchange; for a refusal or a missing request, a test calls
// Authenticate, AwaitRequest, Answer and AwaitAnswer itself.
template <typename Param>
class AssocWorld : public SoftApWorld<Param> {
  protected:
    using Base = SoftApWorld<Param>;
    using Base::adapter_;
    using Base::air_;
    using Base::bssid_;
    using Base::go_;
    using Base::host_;
    using Base::slot_;

    // Runs from BeforeClose, after the air is detached from the device, so references returned by
    // NewStation end here.
    void DropAccessPoints() override { stations_.clear(); }

    // A failed start returns before channel_ is set, and the ASSERT leaves only this function, so
    // the caller has to check HasFatalFailure itself.
    void Start(uint32_t band, uint8_t channel, uint32_t auth = os::wdi::WDI_AUTH_OPEN,
               uint32_t cipher = os::wdi::WDI_CIPHER_NONE) {
        os::wdi::ApStartSettings s;
        s.ssid = kSsid;
        s.channel = channel;
        s.band = band;
        s.auth = auth;
        s.unicastCipher = s.multicastCipher = cipher;
        ASSERT_EQ(this->StartAp(s), STATUS_SUCCESS);
        // Band 1 is 2.4 GHz, 2 is 5 GHz and any other value 6 GHz: Start(2, 36) puts the clients
        // on 5 GHz channel 36.
        channel_ = sim::MakeChannel(band == 1   ? sim::AirBand::Band2G4
                                    : band == 2 ? sim::AirBand::Band5G
                                                : sim::AirBand::Band6G,
                                    channel);
        // Later waits and Beacons() then see only what came after the start.
        host_.ClearIndications();
        air_.ClearCapture();
    }
    sim::Station& NewStation(uint8_t last) {
        const sim::Mac address = {0x02, 0x5C, 0x00, 0x00, 0x01, last};
        // Held by pointer so that references handed out earlier survive the vector's growth.
        stations_.push_back(std::make_unique<sim::Station>(air_, address, channel_));
        return *stations_.back();
    }
    void Authenticate(sim::Station& sta) {
        sta.Authenticate(bssid_, sim::Station::AuthAlgorithm::Open);
        ASSERT_TRUE(this->AdvanceUntil(
            [&] { return sta.AuthState() == sim::Station::State::Authenticated; }, 500));
        this->Settle();
    }
    // The OS's part: the request it is told of, if one comes.
    std::optional<os::wdi::ApAssociationRequest> AwaitRequest(int64_t ms = 300) {
        std::optional<os::wdi::RecordedIndication> ind;
        this->AdvanceUntil(
            [&] {
                // The predicate runs before every clock step and once more at the end; this guard
                // keeps the first request found.
                if (!ind.has_value()) {
                    ind = host_.WaitForIndication(
                        NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED);
                }
                return ind.has_value();
            },
            ms);
        // No failure is recorded here, so a test can also expect that no request comes.
        if (!ind.has_value()) return std::nullopt;
        EXPECT_EQ(ind->Header.PortId, simtest::kGoPort);
        return os::wdi::ReadApAssociationRequest(*ind);
    }
    // Answers as the OS and returns the task's completion.
    std::optional<os::wdi::ApAssociationCompletion> Answer(
        const os::wdi::ApAssociationRequest& r, bool accept, uint16_t status = 0,
        const std::vector<uint8_t>& elements = {}) {
        // 0x57 is an arbitrary transaction ID, checked again in the completion below.
        const auto sent = os::wdi::SendApAssociationResponse(host_, simtest::kGoPort, 0x57, r,
                                                             accept, status, elements);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(sent.Status, STATUS_SUCCESS);
        os::FlushWorkItems();
        auto c = host_.WaitForIndication(
            NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE);
        EXPECT_TRUE(c.has_value()) << "no association-response completion";
        if (!c.has_value()) return std::nullopt;
        EXPECT_EQ(c->Header.TransactionId, 0x57u);
        return os::wdi::ReadApAssociationCompletion(*c);
    }
    // An answer the station already holds ends the wait at once, without moving the clock.
    bool AwaitAnswer(sim::Station& sta) {
        return this->AdvanceUntil([&] { return sta.Answer().has_value(); }, 300);
    }
    // The whole road for an accepted client; its answer.
    sim::AssociationAnswer Associate(sim::Station& sta, const sim::StationCapabilities& caps) {
        Authenticate(sta);
        sta.Associate(bssid_, kSsid, caps);
        auto r = AwaitRequest();
        EXPECT_TRUE(r.has_value()) << "the OS heard of no request";
        if (!r.has_value()) return {};
        // Has to precede Answer: it shows that the access point held its response back for the OS.
        EXPECT_FALSE(sta.Answer().has_value()) << "answered before the OS decided";
        EXPECT_TRUE(Answer(*r, true).has_value());
        EXPECT_TRUE(AwaitAnswer(sta));
        this->Settle();
        // Status 0xFFFF marks a client that never got an answer, so it cannot pass for a success,
        // which is 0.
        sim::AssociationAnswer none;
        none.status = 0xFFFF;
        return sta.Answer().value_or(none);
    }
    const MacTableEntry* EntryOf(const sim::Station& sta) {
        return MacTableLookup(adapter_, go_, sta.Address().data());
    }
    // Looks at the tables as they stand, without waiting, so let the driver settle first. Records
    // carrying no address are passed over.
    bool FirmwareKnows(const sim::Station& sta) {
        for (const auto& [wlan, rec] : slot_->Fw().Tables().staRecs) {
            const auto it = rec.blobs.find("address");
            if (it != rec.blobs.end() &&
                std::equal(it->second.begin(), it->second.end(), sta.Address().begin())) {
                return true;
            }
        }
        return false;
    }

    // Shared by Start and Associate, so the clients always ask for the network that was started.
    static constexpr const char* kSsid = "qvo-assoc";
    // Separate from the base world's channel_, which Start leaves untouched.
    sim::AirChannel channel_{};
    std::vector<std::unique_ptr<sim::Station>> stations_;
};

}  // namespace simtest
