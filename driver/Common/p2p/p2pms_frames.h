// The seven Wi-Fi Direct public action frames the OS asks the device port
// to send: the action header, the fixed fields (category, action, OUI and
// type, subtype, the OS's dialog token) and the P2P element with the
// attributes of each frame in their order; the operating channel each
// proposes (recorded in the port); and the port's channel list.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The group a frame names: its owner's device address and SSID.
struct P2pGroupIdParam {
    uint8_t DeviceAddr[6] = {};
    uint8_t SsidLength = 0;
    uint8_t Ssid[32] = {};
};

// The invitation request's own fields.
struct P2pInviteReqParam {
    uint8_t DialogToken = 0;
    uint8_t PeerAddr[6] = {};
    uint8_t InvitationFlags = 0;
    uint8_t GroupBssid[6] = {};
    uint8_t GroupBssidPresent = 0;
    uint8_t OpChannel[5] = {};  // country (3), class, channel
    uint8_t OpChannelPresent = 0;
    P2pGroupIdParam GroupId;
};

// Every builder writes into frame (a work buffer) and sets *length to the
// bytes written; 0 when the frame does not fit.
void P2pMsMakeGONegoReq(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                        uint8_t token, uint8_t intent, uint8_t tieBreaker,
                        const uint8_t* interfaceAddr, uint8_t groupCapability,
                        std::span<uint8_t> frame, uint32_t* length);
void P2pMsMakeGONegoRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                        uint8_t token, uint8_t status, uint8_t intent, uint8_t tieBreaker,
                        const uint8_t* interfaceAddr, uint8_t groupIdPresent,
                        const P2pGroupIdParam* groupId, uint8_t groupCapability,
                        std::span<uint8_t> frame, uint32_t* length);
void P2pMsMakeGONegoConfirm(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                            uint8_t token, uint8_t status, uint8_t groupIdPresent,
                            const P2pGroupIdParam* groupId, uint8_t groupCapability,
                            std::span<uint8_t> frame, uint32_t* length);
void P2pMsMakeInviteReq(AdapterContext* adapter, PortContext* port,
                        const P2pInviteReqParam* request, std::span<uint8_t> frame,
                        uint32_t* length);
void P2pMsMakeInviteRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                        uint8_t token, uint8_t status, uint8_t opChannelPresent,
                        const uint8_t* opChannel, uint8_t groupBssidPresent,
                        const uint8_t* groupBssid, std::span<uint8_t> frame, uint32_t* length);
void P2pMsMakeProvDiscoReq(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                           uint8_t token, uint8_t groupIdPresent, const P2pGroupIdParam* groupId,
                           uint8_t groupCapability, std::span<uint8_t> frame, uint32_t* length);
void P2pMsMakeProvDiscoRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                           uint8_t token, std::span<uint8_t> frame, uint32_t* length);

// The port's channel list: the adapter's 2.4 GHz and 5 GHz channels but
// the radar channels (50 to 64, 100 to 144).
void P2pMsFillSupportedChList(AdapterContext* adapter, PortContext* port);
// Moves a running group owner to the channel (its group operating channel).
void P2pMsUpdateGoCh2g(AdapterContext* adapter, PortContext* port, uint8_t channel);
