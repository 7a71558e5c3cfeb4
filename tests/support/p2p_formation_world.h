// The Wi-Fi Direct device world with the two ports of a driver-run group
// formation: a client port the driver runs formation on (not the OS's
// device port) and the group-owner port beside it as its group port, on
// the social channel its simulated peer uses.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/zqcmd_scan.h"
#include "tests/support/p2p_device_world.h"

namespace simtest::p2p {

constexpr uint16_t kGroupPort = 2;
constexpr uint16_t kFormationPort = 3;
constexpr uint16_t kPassIdPushButton = 4;

class P2pFormationWorld : public P2pDeviceWorld {
  protected:
    void SetUp() override {
        P2pDeviceWorld::SetUp();
        if (HasFatalFailure()) return;
        CreateOsPortInMode(kGroupPort, 32, 0x31, &group_);
        if (HasFatalFailure()) return;
        ASSERT_EQ(group_->PortType, PORT_TYPE_P2P_GO);
        // The driver runs formation itself on a Wi-Fi Direct client port
        // (not the device port); its group port is the group-owner port.
        CreateOsPortInMode(kFormationPort, 16, 0x41, &port_);
        if (HasFatalFailure()) return;
        ASSERT_EQ(port_->PortType, PORT_TYPE_P2P_CLIENT);
        std::memcpy(own0_.data(), port_->MacAddress, 6);
        std::memcpy(groupAddr_.data(), group_->MacAddress, 6);
        ResetPort(7);
        // The port sits on the social channel its peers use: the radio is
        // granted it as a group's channel.
        ASSERT_EQ(ZqCmdChPrivilage(adapter_, port_, kSocialChannel, 1, CH_PRIVILEGE_REQUEST, 3,
                                   [](void*, uint32_t) {}, nullptr, 0, 0),
                  STATUS_SUCCESS);
        AdvanceUntil([] { return false; }, 20);
        air_.ClearCapture();
    }

    // The driver-run port idle, with a push-button password and the group
    // port beside it; no peer in the group table.
    void ResetPort(uint8_t intent) {
        WithMlme([&] {
            P2pGroupTabFlush(adapter_);
            port_->P2pConnectState = P2P_CONNECT_IDLE;
            port_->GoIntent = intent;
            port_->P2pDevPassId = kPassIdPushButton;
            port_->P2pPendingUserAction = 0;
            port_->P2pAwaitSubtype = P2P_NO_AWAITED_SUBTYPE;
            port_->P2pGroupPortIndex = kGroupPort;
            port_->GroupOperatingChannel = kSocialChannel;
            port_->ListenChannel = kSocialChannel;
            port_->WpsRequestWord = WPS_METHOD_PBC;
            port_->GroupSsidLength = 0;
            device_->P2pDiscoveryState = 1;
        });
    }
    // Runs on the MLME's behalf: the driver's fields are the MLME thread's.
    template <typename F>
    void WithMlme(F f) {
        ASSERT_TRUE(MlmeClaimHandler(adapter_));
        f();
        MlmeReleaseHandler(adapter_);
    }
    sim::P2pPeerConfig PeerConfig(uint8_t intent, uint8_t tieBreaker, bool answer) const {
        sim::P2pPeerConfig c;
        c.address = kPeer;
        c.channel = channel_;
        c.intent = intent;
        c.tieBreaker = tieBreaker;
        c.answer = answer;
        c.operatingChannel = kSocialChannel;
        return c;
    }
    // The driver-run port's frames of the subtype on the air.
    std::vector<sim::P2pActionView> FromPort(uint8_t subtype) const {
        std::vector<sim::P2pActionView> out;
        for (const auto& f : air_.Captured()) {
            auto v = sim::ReadP2pAction(f.mpdu);
            if (v.has_value() && v->a2 == own0_ && v->subtype == subtype) out.push_back(*v);
        }
        return out;
    }
    // Waits for the port's answer of the subtype with the token.
    std::optional<sim::P2pActionView> Answer(uint8_t subtype, uint8_t token) {
        std::optional<sim::P2pActionView> found;
        AdvanceUntil([&] {
            for (const auto& v : FromPort(subtype)) {
                if (v.token == token) found = v;
            }
            return found.has_value();
        }, 200);
        return found;
    }
    size_t GroupBeacons() const {
        size_t n = 0;
        for (const auto& f : air_.Captured()) {
            if (f.mpdu.size() >= 24 && f.mpdu[0] == 0x80 &&
                std::equal(groupAddr_.begin(), groupAddr_.end(), f.mpdu.begin() + 16)) {
                ++n;
            }
        }
        return n;
    }
    uint8_t Attr1(const sim::P2pActionView& v, uint8_t id) const {
        const auto a = sim::FindP2pAttribute(v.attributes, id);
        return a.has_value() && !a->empty() ? (*a)[0] : 0xEE;
    }

    PortContext* port_ = nullptr;
    PortContext* group_ = nullptr;
    sim::Mac own0_{};
    sim::Mac groupAddr_{};
};

}  // namespace simtest::p2p
