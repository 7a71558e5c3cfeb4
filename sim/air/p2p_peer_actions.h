// The peer's side of Wi-Fi Direct group formation: a small responder a
// test tunes to a channel that answers the GO negotiation request with a
// response, a GO negotiation response with a confirmation, an invitation
// request with a response and a provision discovery request with a
// response, each with the status, intent and tie-breaker it was given, the
// request's dialog token and after a short delay on the stand-in clock
// (or, told so, stays silent or leaves attributes out of its frames). It
// sends any of these frames on request too (from another address, or with
// a sequence number of the test's choosing, to play a repeat). Frames are
// built from the standard's layouts with the simulator's own code.
//
// Threads: frames are heard on the sender's thread; answers go out from
// the timer's DPC; no lock is held while a frame goes on the air.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/due_frames.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

// Wi-Fi Direct public action frame subtypes.
inline constexpr uint8_t kP2pGoNegRequest = 0;
inline constexpr uint8_t kP2pGoNegResponse = 1;
inline constexpr uint8_t kP2pGoNegConfirm = 2;
inline constexpr uint8_t kP2pInvitationRequest = 3;
inline constexpr uint8_t kP2pInvitationResponse = 4;
inline constexpr uint8_t kP2pProvisionRequest = 7;
inline constexpr uint8_t kP2pProvisionResponse = 8;

struct P2pPeerConfig {
    Mac address{};              // device address (also the interface address)
    AirChannel channel = MakeChannel(AirBand::Band2G4, 6);
    bool answer = true;         // answers requests at all
    uint32_t answerDelayUs = 2000;
    uint8_t status = 0;         // status attribute of its answers
    uint8_t intent = 7;         // GO intent, 0 to 15
    uint8_t tieBreaker = 0;
    uint8_t tokenOffset = 0;    // added to the request's token in the answer
    uint8_t operatingChannel = 6;
    std::vector<uint8_t> channels = {1, 6, 11};  // its channel list (one class per band)
    std::string name = "simpeer";
    // WSC: the device password id its GO negotiation frames carry, and the
    // method its provision discovery request asks for.
    uint16_t passwordId = 4;
    uint16_t provisionMethod = 0x0080;
    // Its invitation request: flags, the group's BSSID and SSID.
    uint8_t invitationFlags = 0;
    Mac groupBssid{};
    std::string groupSsid;
    // The SSID of the group it owns once negotiation makes it the owner:
    // its GO negotiation response and confirmation then carry the Group ID
    // (its device address and this SSID). Empty: no Group ID.
    std::string ownedGroupSsid;
    // A sloppy peer: the attribute ids its frames leave out.
    std::vector<uint8_t> omit;
};

// A public action frame the peer heard, as heard.
struct P2pHeardFrame {
    Mac from{};
    uint8_t subtype = 0;
    uint8_t token = 0;
    std::vector<uint8_t> frame;
};

// The parts of a Wi-Fi Direct public action frame a reader needs; none
// when the frame is not one.
struct P2pActionView {
    Mac a1{}, a2{}, a3{};
    uint16_t sequence = 0;
    uint8_t subtype = 0;
    uint8_t token = 0;
    std::vector<uint8_t> attributes;  // the P2P elements' attributes, joined
};
std::optional<P2pActionView> ReadP2pAction(std::span<const uint8_t> mpdu);
// The body of one attribute (first occurrence), bounded by the stream.
std::optional<std::vector<uint8_t>> FindP2pAttribute(const std::vector<uint8_t>& attributes,
                                                     uint8_t id);
// The ids of the attributes in stream order.
std::vector<uint8_t> P2pAttributeIds(const std::vector<uint8_t>& attributes);

class P2pPeerActions final : public AirListener {
  public:
    P2pPeerActions(Air& air, P2pPeerConfig config);
    ~P2pPeerActions() override;  // off the air; an answer still waiting is dropped
    P2pPeerActions(const P2pPeerActions&) = delete;
    P2pPeerActions& operator=(const P2pPeerActions&) = delete;

    void Start();  // tunes to the configured channel
    void SetConfig(P2pPeerConfig config);
    void Hear(const AirFrame& frame) override;
    std::vector<P2pHeardFrame> Heard() const;
    uint32_t Answers() const;

    // A frame of the subtype (with the peer's attributes for it) to `to`,
    // from `from` (the peer's own address unless given), with the sequence
    // number given or the peer's next one.
    void Send(const Mac& to, uint8_t subtype, uint8_t token, const Mac* from = nullptr,
              std::optional<uint16_t> sequence = std::nullopt);
    // Any frame, from the peer's channel.
    void SendFrame(std::vector<uint8_t> mpdu) { Put(std::move(mpdu)); }
    // The whole frame of the subtype as Send would put it on the air.
    std::vector<uint8_t> Frame(const Mac& to, uint8_t subtype, uint8_t token, const Mac& from,
                               uint16_t sequence) const;

  private:
    void Put(std::vector<uint8_t> frame);

    Air& air_;
    mutable std::mutex mutex_;  // everything below
    P2pPeerConfig config_;
    std::vector<P2pHeardFrame> heard_;
    uint16_t sequence_ = 0;
    uint32_t answers_ = 0;
    DueFrames due_;  // last: gone before what its frames go to
};

}  // namespace sim
