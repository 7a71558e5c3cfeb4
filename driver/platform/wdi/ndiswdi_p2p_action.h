// The OS's Wi-Fi Direct send tasks: the converters that copy the parsed
// WDI parameters into the driver's records, the senders that update the
// device port's task state, build the frame, append the OS's elements,
// keep the frame in the port, ask for the peer's channel and start the
// public action frame machine, and the two task handlers.
#pragma once
#include <cstdint>

#include "driver/Common/p2p/p2pms_frames.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv_p2p.h"

// The OS's extra elements, appended to the built frame.
struct P2pExtraIes {
    const uint8_t* Bytes = nullptr;
    uint32_t Length = 0;
};

struct P2pGoNegReqRecord {
    uint8_t DialogToken = 0;
    uint8_t PeerAddr[6] = {};
    uint32_t SendTimeoutMs = 0;
    uint8_t GoIntent = 0;
    uint8_t TieBreaker = 0;
    uint16_t GoConfigTimeoutMs = 0;
    uint16_t ClientConfigTimeoutMs = 0;
    uint8_t InterfaceAddr[6] = {};
    uint8_t GroupCapability = 0;
    P2pExtraIes Extra;
};
struct P2pGoNegRspRecord {
    uint8_t DialogToken = 0;
    uint8_t PeerAddr[6] = {};
    uint32_t SendTimeoutMs = 0;
    uint8_t Status = 0;
    uint8_t GoIntent = 0;
    uint8_t TieBreaker = 0;
    uint16_t GoConfigTimeoutMs = 0;
    uint16_t ClientConfigTimeoutMs = 0;
    uint8_t InterfaceAddr[6] = {};
    uint8_t GroupCapability = 0;
    P2pGroupIdParam GroupId;
    uint8_t GroupIdPresent = 0;
    P2pExtraIes Extra;
};
struct P2pGoNegConfRecord {
    uint8_t PeerAddr[6] = {};
    uint8_t DialogToken = 0;
    uint32_t SendTimeoutMs = 0;
    uint8_t Status = 0;
    uint8_t GroupCapability = 0;
    P2pGroupIdParam GroupId;
    uint8_t GroupIdPresent = 0;
    P2pExtraIes Extra;
};
struct P2pInviteReqRecord {
    uint32_t SendTimeoutMs = 0;
    uint16_t GoConfigTimeoutMs = 0;
    uint16_t ClientConfigTimeoutMs = 0;
    uint8_t SecondByte = 0;
    P2pInviteReqParam Request;
    P2pExtraIes Extra;
};
struct P2pInviteRspRecord {
    uint8_t DialogToken = 0;
    uint8_t PeerAddr[6] = {};
    uint8_t Status = 0;
    uint32_t SendTimeoutMs = 0;
    uint16_t GoConfigTimeoutMs = 0;
    uint16_t ClientConfigTimeoutMs = 0;
    uint8_t GroupBssid[6] = {};
    uint8_t GroupBssidPresent = 0;
    uint8_t OpChannel[5] = {};
    uint8_t OpChannelPresent = 0;
    P2pExtraIes Extra;
};
struct P2pProvDiscReqRecord {
    uint8_t DialogToken = 0;
    uint8_t PeerAddr[6] = {};
    uint32_t SendTimeoutMs = 0;
    uint8_t GroupCapability = 0;
    P2pGroupIdParam GroupId;
    uint8_t GroupIdPresent = 0;
    P2pExtraIes Extra;
};
struct P2pProvDiscRspRecord {
    uint8_t PeerAddr[6] = {};
    uint8_t DialogToken = 0;
    uint32_t SendTimeoutMs = 0;
    P2pExtraIes Extra;
};

// Converters: 0, STATUS_UNSUCCESSFUL when a pointer is missing, and
// NDIS_STATUS_INVALID_DATA for a group SSID longer than 32 bytes.
NTSTATUS NdisWdiP2PConvertWdiGONegReq(const os::wdi::WdiP2pSendRequestActionFrame* in,
                                      P2pGoNegReqRecord* out);
NTSTATUS NdisWdiP2PConvertWdiInvitationRequestParameters(
    const os::wdi::WdiP2pSendRequestActionFrame* in, P2pInviteReqRecord* out);
NTSTATUS NdisWdiP2PConvertWdiProvDiscoReq(const os::wdi::WdiP2pSendRequestActionFrame* in,
                                          P2pProvDiscReqRecord* out);
NTSTATUS NdisWdiP2PConvertWdiGONegRsp(const os::wdi::WdiP2pSendResponseActionFrame* in,
                                      P2pGoNegRspRecord* out);
NTSTATUS NdisWdiP2PConvertWdiGONegConf(const os::wdi::WdiP2pSendResponseActionFrame* in,
                                       P2pGoNegConfRecord* out);
NTSTATUS NdisWdiP2PConvertWdiInvitationResponseParameters(
    const os::wdi::WdiP2pSendResponseActionFrame* in, P2pInviteRspRecord* out);
NTSTATUS NdisWdiP2PConvertWdiProvDiscoRsp(const os::wdi::WdiP2pSendResponseActionFrame* in,
                                          P2pProvDiscRspRecord* out);

// Senders: 0 once the machine has the frame; STATUS_INSUFFICIENT_RESOURCES
// without a buffer, NDIS_STATUS_INVALID_LENGTH when the frame and the OS's
// elements do not fit one.
NTSTATUS NdisWdiP2PSendGONegReq(AdapterContext* adapter, PortContext* port,
                                const P2pGoNegReqRecord* record);
NTSTATUS NdisWdiP2PSendGONegRsp(AdapterContext* adapter, PortContext* port,
                                const P2pGoNegRspRecord* record);
NTSTATUS NdisWdiP2PSendGONegConf(AdapterContext* adapter, PortContext* port,
                                 const P2pGoNegConfRecord* record);
NTSTATUS NdisWdiP2pSendInviteReq(AdapterContext* adapter, PortContext* port,
                                 const P2pInviteReqRecord* record);
NTSTATUS NdisWdiP2pSendInviteRsp(AdapterContext* adapter, PortContext* port,
                                 const P2pInviteRspRecord* record);
NTSTATUS NdisWdiP2PSendProvDiscoReq(AdapterContext* adapter, PortContext* port,
                                    const P2pProvDiscReqRecord* record);
NTSTATUS NdisWdiP2PSendProvDiscoRsp(AdapterContext* adapter, PortContext* port,
                                    const P2pProvDiscRspRecord* record);

// The group operating channel of the first connected port, copied into
// the target port.
void DeriveGroupOperatingChannel(AdapterContext* adapter, PortContext* port);
