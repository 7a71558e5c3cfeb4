// The seven Wi-Fi Direct public action frames the device port builds for
// the OS's send tasks, byte for byte for one fixed port and one fixed set of
// task fields: the action header (addr3 the peer for requests and the
// confirmation, the port itself for responses), category, action, OUI and
// type, subtype and token, then one P2P element with the attributes in
// their order. A buffer one byte short of the frame builds nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/Common/p2p/p2pms_frames.h"
#include "tests/support/adapter_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed part every frame starts with.
static_assert(MGMT_HEADER_LENGTH == 24);
static_assert(P2P_PA_SUBTYPE_OFFSET == 30 && P2P_PA_TOKEN_OFFSET == 31);
static_assert(P2P_PA_FIXED_LENGTH == 32);

constexpr uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kOwn[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
constexpr uint8_t kInterface[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
constexpr uint8_t kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x03};
constexpr uint8_t kTv[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
constexpr uint8_t kOsChannel6[5] = {0x47, 0x4C, 0x04, 81, 6};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Frame control 0x00D0 (action), duration 0, addr1 the peer, addr2 the
// port, addr3 as given, sequence control 0.
Bytes Header(const uint8_t* addr3) {
    Bytes h = {0xD0, 0x00, 0x00, 0x00};
    h.insert(h.end(), kPeer, kPeer + 6);
    h.insert(h.end(), kOwn, kOwn + 6);
    h.insert(h.end(), addr3, addr3 + 6);
    h.insert(h.end(), {0x00, 0x00});
    return h;
}
Bytes Fixed(uint8_t subtype, uint8_t token) {
    return {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token};
}
Bytes Mac(const uint8_t* a) { return Bytes(a, a + 6); }

// The attributes as the port below writes them.
const Bytes kStatusOk = {0x00, 0x01, 0x00, 0x00};
const Bytes kCapability = {0x02, 0x02, 0x00, 0x25, 0x0A};
const Bytes kConfigTimeout = {0x05, 0x02, 0x00, 0x64, 0x32};
const Bytes kListenChannel = {0x06, 0x05, 0x00, 0x47, 0x4C, 0x04, 0x51, 0x06};
const Bytes kOpChannel44 = {0x11, 0x05, 0x00, 0x47, 0x4C, 0x04, 0x73, 0x2C};
const Bytes kOpChannel6 = {0x11, 0x05, 0x00, 0x47, 0x4C, 0x04, 0x51, 0x06};
const Bytes kChannelList = {0x0B, 0x0C, 0x00, 0x47, 0x4C, 0x04,
                            0x51, 0x03, 0x01, 0x06, 0x0B,  // class 81: 1, 6, 11
                            0x73, 0x02, 0x24, 0x28};       // class 115: 36, 40
const Bytes kIntended = Cat({{0x09, 0x06, 0x00}, Mac(kInterface)});
const Bytes kGroupBssid = Cat({{0x07, 0x06, 0x00}, Mac(kBssid)});
const Bytes kGroupId = Cat({{0x0F, 0x0F, 0x00}, Mac(kOwn), {'D', 'I', 'R', 'E', 'C', 'T', '-', 'q', 'v'}});
// Device address, config methods (big-endian), primary type, no secondary
// types, the WSC device name attribute.
const Bytes kDeviceInfo = Cat({{0x0D, 0x18, 0x00},
                               Mac(kOwn),
                               {0x01, 0x88},
                               Bytes(kTv, kTv + 8),
                               {0x00},
                               {0x10, 0x11, 0x00, 0x03, 'q', 'v', 'o'}});

class P2pSendFrames : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        const uint8_t channels[][2] = {{1, 1}, {6, 1}, {11, 1}, {36, 2}, {40, 2}, {44, 2}};
        for (size_t i = 0; i < std::size(channels); ++i) {
            adapter_->ChannelList[i].ChannelNum = channels[i][0];
            adapter_->ChannelList[i].Band = channels[i][1];
        }
        adapter_->ChannelListNum = static_cast<uint8_t>(std::size(channels));
        adapter_->Defaults.AutoWfdBandEnable = 0;
    }

    // The device port as discovery and the OS's settings leave it; every
    // frame starts from this state (the builders move the channel pair).
    void ResetPort() {
        PortContext* p = port0_;
        p->PortType = PORT_TYPE_P2P_DEVICE;
        std::memcpy(p->MacAddress, kOwn, 6);
        p->ListenChannel = 6;
        p->P2pDevCapability = 0x25;
        p->P2pGoConfigTimeout = 100;  // 1,000 ms
        p->P2pClientConfigTimeout = 50;
        const uint8_t record[] = {81, 5, 1, 6, 11, 36, 40};
        std::memset(p->P2pChannelRecord, 0, sizeof p->P2pChannelRecord);
        std::memcpy(p->P2pChannelRecord, record, sizeof record);
        p->GroupOperatingChannel = 44;
        p->P2pFixedChannel = 44;
        p->Cfg.WfdGOOperatingChannel = 44;
        p->ConfigMethods = 0x0188;
        std::memcpy(p->PrimaryDevType, kTv, 8);
        std::memcpy(p->P2pDeviceName, "qvo", 3);
        p->P2pDeviceNameLength = 3;
        p->GroupSsidLength = 0;
    }

    P2pGroupIdParam GroupId() const {
        P2pGroupIdParam g;
        std::memcpy(g.DeviceAddr, kOwn, 6);
        g.SsidLength = 9;
        std::memcpy(g.Ssid, "DIRECT-qv", 9);
        return g;
    }
};

using Builder = std::function<void(AdapterContext*, PortContext*, std::span<uint8_t>, uint32_t*)>;

struct FrameCase {
    std::string name;
    Builder build;
    Bytes expected;
};

TEST_F(P2pSendFrames, EachFrameEqualsItsGoldenBytes) {
    const P2pGroupIdParam group = GroupId();
    P2pInviteReqParam invite;
    invite.DialogToken = 0x34;
    std::memcpy(invite.PeerAddr, kPeer, 6);
    invite.InvitationFlags = 1;
    std::memcpy(invite.GroupBssid, kBssid, 6);
    invite.GroupBssidPresent = 1;
    std::memcpy(invite.OpChannel, kOsChannel6, 5);
    invite.OpChannelPresent = 1;
    invite.GroupId = group;

    const FrameCase cases[] = {
        {"GoNegotiationRequest",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeGONegoReq(a, p, kPeer, 0x31, 7, 1, kInterface, 0x0A, f, n);
         },
         // Intent 7 with the tie-breaker: 0x0F. The request proposes the
         // port's pair (44).
         Cat({Header(kPeer), Fixed(0, 0x31), {0xDD, 0x55, 0x50, 0x6F, 0x9A, 0x09}, kCapability,
              {0x04, 0x01, 0x00, 0x0F}, kConfigTimeout, kListenChannel, kIntended, kChannelList,
              kDeviceInfo, kOpChannel44})},
        {"GoNegotiationResponse",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeGONegoRsp(a, p, kPeer, 0x32, 0, 3, 0, kInterface, 1, &group, 0x0A, f, n);
         },
         Cat({Header(kOwn), Fixed(1, 0x32), {0xDD, 0x63, 0x50, 0x6F, 0x9A, 0x09}, kStatusOk,
              kCapability, {0x04, 0x01, 0x00, 0x06}, kConfigTimeout, kOpChannel44, kIntended,
              kChannelList, kDeviceInfo, kGroupId})},
        {"GoNegotiationConfirmation",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeGONegoConfirm(a, p, kPeer, 0x33, 0, 1, &group, 0x0A, f, n);
         },
         Cat({Header(kPeer), Fixed(2, 0x33), {0xDD, 0x36, 0x50, 0x6F, 0x9A, 0x09}, kStatusOk,
              kCapability, kOpChannel44, kChannelList, kGroupId})},
        {"InvitationRequest",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeInviteReq(a, p, &invite, f, n);
         },
         // The OS's operating channel (6, in the list, the port not busy)
         // is written as it came.
         Cat({Header(kPeer), Fixed(3, 0x34), {0xDD, 0x5A, 0x50, 0x6F, 0x9A, 0x09}, kConfigTimeout,
              {0x12, 0x01, 0x00, 0x01}, kOpChannel6, kGroupBssid, kChannelList, kGroupId,
              kDeviceInfo})},
        {"InvitationResponse",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeInviteRsp(a, p, kPeer, 0x35, 0, 1, kOsChannel6, 1, kBssid, f, n);
         },
         Cat({Header(kOwn), Fixed(4, 0x35), {0xDD, 0x2D, 0x50, 0x6F, 0x9A, 0x09}, kStatusOk,
              kConfigTimeout, kOpChannel6, kGroupBssid, kChannelList})},
        {"InvitationResponseRefused",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeInviteRsp(a, p, kPeer, 0x35, 8, 1, kOsChannel6, 1, kBssid, f, n);
         },
         // A non-zero status carries the status and the time-outs only.
         Cat({Header(kOwn), Fixed(4, 0x35), {0xDD, 0x0D, 0x50, 0x6F, 0x9A, 0x09},
              {0x00, 0x01, 0x00, 0x08}, kConfigTimeout})},
        {"ProvisionDiscoveryRequest",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeProvDiscoReq(a, p, kPeer, 0x36, 0, nullptr, 0x0A, f, n);
         },
         Cat({Header(kPeer), Fixed(7, 0x36), {0xDD, 0x24, 0x50, 0x6F, 0x9A, 0x09}, kCapability,
              kDeviceInfo})},
        {"ProvisionDiscoveryRequestToAGroup",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeProvDiscoReq(a, p, kPeer, 0x36, 1, &group, 0x0A, f, n);
         },
         Cat({Header(kPeer), Fixed(7, 0x36), {0xDD, 0x36, 0x50, 0x6F, 0x9A, 0x09}, kCapability,
              kDeviceInfo, kGroupId})},
        {"ProvisionDiscoveryResponse",
         [&](AdapterContext* a, PortContext* p, std::span<uint8_t> f, uint32_t* n) {
             P2pMsMakeProvDiscoRsp(a, p, kPeer, 0x37, f, n);
         },
         // No Wi-Fi Direct element: the fixed part alone.
         Cat({Header(kOwn), Fixed(8, 0x37)})},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPort();
        Bytes frame(MAX_MLME_MSG_LEN, 0xEE);
        uint32_t length = 0xFFFF;
        c.build(adapter_, port0_, frame, &length);
        ASSERT_EQ(length, c.expected.size());
        frame.resize(length);
        EXPECT_EQ(frame, c.expected);

        ResetPort();
        Bytes tooSmall(c.expected.size() - 1, 0);
        length = 0xFFFF;
        c.build(adapter_, port0_, tooSmall, &length);
        EXPECT_EQ(length, 0u);
    }
}

}  // namespace
