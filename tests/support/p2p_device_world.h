// An opened adapter with the OS's station port and its Wi-Fi Direct device
// port, the air on a social channel and a simulated Wi-Fi Direct peer that
// answers group formation frames; the OS's side of the send tasks and what
// it receives.
#pragma once
#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_p2p.h"
#include "sim/air/p2p_peer_actions.h"
#include "tests/support/station_air_world.h"

namespace simtest::p2p {

using namespace os::wdi;

// The simulated peer takes kPeer as its address. Set-up also enters kOtherPeer in the discovery
// table but starts no peer for it, so nothing here answers for that address until a test fills
// other_.
constexpr sim::Mac kPeer = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x21};
constexpr sim::Mac kOtherPeer = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x22};
constexpr NDIS_STATUS kRequestDone = NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE;
constexpr NDIS_STATUS kResponseDone =
    NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE;
constexpr NDIS_STATUS kReceived = NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED;
// The value of STATUS_UNSUCCESSFUL, kept unsigned so that it compares directly with what
// Statuses() returns.
constexpr uint32_t kUnsuccessful = 0xC0000001;
// The air, the device port's listen channel and both discovery entries all take this one value, so
// that the two sides meet on the same channel.
constexpr uint8_t kSocialChannel = 6;

// A received-frame indication in a form a test can keep: the elements are a copy, since the parsed
// record they come from is cleaned up before Received() returns.
struct ReceivedP2p {
    uint32_t frameType = 0;
    sim::Mac peer{};
    uint8_t token = 0;
    std::vector<uint8_t> elements;
};

// The OS's task record of one frame kind.
struct P2pSend {
    // Kind, peer and token suffice for a plain frame; a response that refuses needs a non-zero
    // status as well.
    P2pSend(uint32_t k, const sim::Mac& p, uint8_t t, uint32_t timeoutMs = 500,
            uint32_t dwell = 100, uint8_t s = 0, bool group = false)
        : kind(k), peer(p), token(t), sendTimeoutMs(timeoutMs), dwellMs(dwell), status(s),
          groupId(group) {}
    uint32_t kind;
    sim::Mac peer;
    uint8_t token;
    uint32_t sendTimeoutMs;
    uint32_t dwellMs;
    // Goes into negotiation responses, confirmations and invitation responses; the request task
    // ignores it.
    uint8_t status;
    bool groupId;
    std::vector<uint8_t> extraIes;
    bool requestTask = false;  // send on the request task whatever the kind
};

// Send() turns a P2pSend into a task for port 1. The results are then read from two places:
// Statuses() and Received() go through the host's indications, Sent() through the air's capture.
// None of the three removes what it reads, so a second call returns the earlier entries again.
class P2pDeviceWorld : public simtest::StationAirWorld<uint16_t> {
  protected:
    P2pDeviceWorld() { channel_ = sim::MakeChannel(sim::AirBand::Band2G4, kSocialChannel, 20); }

    void SetUp() override {
        StationAirWorld::SetUp();
        // A fatal assertion in the base's SetUp leaves only that function, so without this check
        // the code below would go on with a half-built world.
        if (HasFatalFailure()) return;
        WdiCreatePortParameters create{};
        create.OpModeMask = 8;
        create.NdisPortNumber = 1;
        // The create task is addressed to port 0, as port 1 does not exist yet; the mode change
        // that follows goes to port 1 and so has to wait for this completion.
        Task(OID_WDI_TASK_CREATE_PORT, 0x20, kWdiMsgTaskCreatePort, &create, 0);
        ASSERT_TRUE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE));
        WdiChangeOperationModeParameters mode{8};
        Task(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0x21, kWdiMsgTaskChangeOperationMode, &mode, 1);
        ASSERT_TRUE(
            host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE));
        device_ = adapter_->Ports[1];
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(device_->PortType, PORT_TYPE_P2P_DEVICE);
        device_->ListenChannel = kSocialChannel;
        // The device takes Wi-Fi Direct frames once discovery is on.
        device_->P2pDiscoveryState = 1;
        // Taken once the port has its address: Send() puts it into the frames and Sent()
        // recognises the port's own frames by it.
        std::memcpy(own_.data(), device_->MacAddress, 6);
        sim::P2pPeerConfig config;
        config.address = kPeer;
        config.channel = channel_;
        peer_ = std::make_unique<sim::P2pPeerActions>(air_, config);
        peer_->Start();
        // What discovery leaves behind: the peers and their listen channel.
        for (const sim::Mac& m : {kPeer, kOtherPeer}) {
            const uint8_t index = P2pDiscoTabInsert(adapter_, m.data(), m.data(), nullptr, 0);
            // An index at or past the table size means no entry was made; stopping here keeps the
            // writes below inside the table.
            ASSERT_LT(index, P2P_DISCO_TAB_SIZE);
            adapter_->P2pContext->DiscoTab[index].Valid = 1;
            adapter_->P2pContext->DiscoTab[index].ListenChannel = kSocialChannel;
        }
        // Last in set-up, so that the indications and frames it caused do not show up in a test's
        // own results.
        Settle();
        host_.ClearIndications();
        air_.ClearCapture();
    }
    // Both peers were built on the air, so they are let go in this hook; other_ may still be null,
    // which reset() accepts.
    void DropAccessPoints() override {
        other_.reset();
        peer_.reset();
    }

    // The port goes into both the message header and the options, and the two must agree. Work
    // items are flushed before returning; the task's outcome is read from its completion
    // indication, not from here.
    void Task(uint32_t oid, uint32_t transactionId, const TlvMessage& m, const void* record,
              uint16_t port) {
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        h.PortId = port;
        OidOptions options;
        options.PortNumber = port;
        host_.SendMessage(oid, h, m, record, options);
        os::FlushWorkItems();
    }

    // The OS's send task of the frame on the device port.
    void Send(const P2pSend& s, uint32_t transactionId) {
        const bool request = s.requestTask || s.kind == WDI_P2P_FRAME_GO_NEG_REQUEST ||
                             s.kind == WDI_P2P_FRAME_INVITATION_REQUEST ||
                             s.kind == WDI_P2P_FRAME_PROV_DISC_REQUEST;
        WdiP2pSendActionFrameParameters p{};
        p.FrameType = s.kind;
        std::memcpy(p.PeerDeviceAddress, s.peer.data(), 6);
        p.DialogToken = s.token;
        p.SendTimeoutMs = s.sendTimeoutMs;
        p.PostAckDwellTimeMs = s.dwellMs;
        WdiP2pGroupId group{};
        std::memcpy(group.DeviceAddress, own_.data(), 6);
        // The length counts the nine characters of the name without the terminating zero.
        group.SsidLength = 9;
        std::memcpy(group.Ssid, "DIRECT-qv", 9);
        // Points into the caller's vector without copying, which holds because s outlives the
        // Task() call. It is attached only when there are bytes to send.
        TlvArray extra{static_cast<uint32_t>(s.extraIes.size()),
                       const_cast<uint8_t*>(s.extraIes.data())};
        if (request) {
            WdiP2pSendRequestActionFrame r{};
            r.Parameters = p;
            // The bodies of all three request kinds are filled in, and Presence alone decides
            // which one counts. An invitation request, for example, gets the invitation bit and,
            // even with groupId false, the group id bit.
            r.GoNegotiationRequest = {7, 1, 1000, 500, {}, 0x0A};
            std::memcpy(r.GoNegotiationRequest.IntendedInterfaceAddress, own_.data(), 6);
            r.InvitationRequest = {1000, 500, 0, 0};
            r.ProvisionDiscoveryRequest = {0x0A};
            // Any kind other than the first two ends up as provision discovery, including a
            // response kind forced onto this task by requestTask.
            r.Presence = s.kind == WDI_P2P_FRAME_GO_NEG_REQUEST    ? WDI_P2P_REQ_GO_NEG_PRESENT
                         : s.kind == WDI_P2P_FRAME_INVITATION_REQUEST ? WDI_P2P_REQ_INVITATION_PRESENT
                                                                      : WDI_P2P_REQ_PROV_DISC_PRESENT;
            if (s.groupId || s.kind == WDI_P2P_FRAME_INVITATION_REQUEST) {
                r.GroupId = group;
                r.Presence |= WDI_P2P_REQ_GROUP_ID_PRESENT;
            }
            if (!s.extraIes.empty()) {
                r.ExtraIes = extra;
                r.Presence |= WDI_P2P_REQ_EXTRA_IES_PRESENT;
            }
            Task(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, transactionId,
                 kWdiMsgTaskP2pSendRequestActionFrame, &r, 1);
            return;
        }
        WdiP2pSendResponseActionFrame r{};
        r.Parameters = p;
        r.GoNegotiationResponse = {s.status, 3, 0, 1000, 500, {}, 0x0A};
        std::memcpy(r.GoNegotiationResponse.IntendedInterfaceAddress, own_.data(), 6);
        r.GoNegotiationConfirmation = {s.status, 0x0A};
        r.InvitationResponse = {s.status, 1000, 500};
        // A kind outside these three, such as a provision discovery response, carries no body of
        // its own, so the status in s is not sent for it. Unlike the invitation request, an
        // invitation response has a group id only when groupId asks for it.
        r.Presence = s.kind == WDI_P2P_FRAME_GO_NEG_RESPONSE   ? WDI_P2P_RSP_GO_NEG_PRESENT
                     : s.kind == WDI_P2P_FRAME_GO_NEG_CONFIRM ? WDI_P2P_RSP_CONFIRM_PRESENT
                     : s.kind == WDI_P2P_FRAME_INVITATION_RESPONSE ? WDI_P2P_RSP_INVITATION_PRESENT
                                                                    : 0;
        if (s.groupId) {
            r.GroupId = group;
            r.Presence |= WDI_P2P_RSP_GROUP_ID_PRESENT;
        }
        if (!s.extraIes.empty()) {
            r.ExtraIes = extra;
            r.Presence |= WDI_P2P_RSP_EXTRA_IES_PRESENT;
        }
        Task(OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, transactionId,
             kWdiMsgTaskP2pSendResponseActionFrame, &r, 1);
    }

    std::vector<uint32_t> Statuses(NDIS_STATUS code) const {
        std::vector<uint32_t> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code == code) out.push_back(i.Header.Status);
        }
        return out;
    }
    std::vector<ReceivedP2p> Received() const {
        std::vector<ReceivedP2p> out;
        for (const auto& i : host_.Indications()) {
            if (i.Code != kReceived) continue;
            WdiP2pActionFrameReceived r{};
            if (TlvParse(kWdiMsgP2pActionFrameReceived, i.Payload, nullptr, &r, sizeof r) !=
                STATUS_SUCCESS) {
                // A non-fatal failure, because the fatal assertions cannot be used in a function
                // that returns a value; the remaining indications are still read.
                ADD_FAILURE() << "received Wi-Fi Direct frame does not parse";
                continue;
            }
            ReceivedP2p a;
            a.frameType = r.Info.FrameType;
            std::memcpy(a.peer.data(), r.Info.PeerAddress, 6);
            a.token = r.Info.DialogToken;
            const auto* b = static_cast<const uint8_t*>(r.Elements.Elements);
            // Has to come before the cleanup below, which releases what the parse set up. A frame
            // without elements leaves the vector empty.
            if (b != nullptr) a.elements.assign(b, b + r.Elements.Count);
            TlvCleanup(kWdiMsgP2pActionFrameReceived, &r);
            out.push_back(std::move(a));
        }
        return out;
    }
    // The device port's frames on the air, read back.
    std::vector<sim::P2pActionView> Sent() const {
        std::vector<sim::P2pActionView> out;
        for (const auto& f : air_.Captured()) {
            auto v = sim::ReadP2pAction(f.mpdu);
            // The capture also holds what the peers sent; comparing the transmitter address keeps
            // only this port's frames.
            if (v.has_value() && v->a2 == own_) out.push_back(std::move(*v));
        }
        return out;
    }
    // Settles first, so that the state is not read while a step is still under way.
    uint8_t MachineState() {
        Settle();
        return device_->P2pPublicActionState;
    }

    // Belongs to the adapter and is only borrowed here.
    PortContext* device_ = nullptr;
    sim::Mac own_{};
    std::unique_ptr<sim::P2pPeerActions> peer_;
    std::unique_ptr<sim::P2pPeerActions> other_;
};

}  // namespace simtest::p2p
