// The P2P element of Wi-Fi Direct frames and its attributes: the attribute
// writers every frame builder calls, the element builder that spreads the
// attributes over as many P2P elements as they need, and the one reader.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t P2P_ATTR_STATUS = 0;
inline constexpr uint8_t P2P_ATTR_MINOR_REASON = 1;
inline constexpr uint8_t P2P_ATTR_CAPABILITY = 2;
inline constexpr uint8_t P2P_ATTR_DEVICE_ID = 3;
inline constexpr uint8_t P2P_ATTR_GO_INTENT = 4;
inline constexpr uint8_t P2P_ATTR_CONFIG_TIMEOUT = 5;
inline constexpr uint8_t P2P_ATTR_LISTEN_CHANNEL = 6;
inline constexpr uint8_t P2P_ATTR_GROUP_BSSID = 7;
inline constexpr uint8_t P2P_ATTR_EXT_LISTEN_TIMING = 8;
inline constexpr uint8_t P2P_ATTR_INTENDED_ADDR = 9;
inline constexpr uint8_t P2P_ATTR_MANAGEABILITY = 10;
inline constexpr uint8_t P2P_ATTR_CHANNEL_LIST = 11;
inline constexpr uint8_t P2P_ATTR_NOA = 12;
inline constexpr uint8_t P2P_ATTR_DEVICE_INFO = 13;
inline constexpr uint8_t P2P_ATTR_GROUP_INFO = 14;
inline constexpr uint8_t P2P_ATTR_GROUP_ID = 15;
inline constexpr uint8_t P2P_ATTR_INTERFACE = 16;
inline constexpr uint8_t P2P_ATTR_OP_CHANNEL = 17;
inline constexpr uint8_t P2P_ATTR_INVITATION_FLAGS = 18;

inline constexpr uint32_t P2P_ATTR_BUFFER_SIZE = 255;
inline constexpr uint32_t P2P_CHANNEL_LIST_MAX = 118;
// Attribute bytes one P2P element carries (255 less the OUI and type).
inline constexpr uint32_t P2P_IE_PAYLOAD_MAX = 251;
inline constexpr uint8_t P2P_OUI[4] = {0x50, 0x6F, 0x9A, 0x09};
inline constexpr uint8_t WSC_OUI[4] = {0x00, 0x50, 0xF2, 0x04};
inline constexpr uint16_t WSC_ATTR_DEVICE_NAME = 0x1011;

// The attribute id and its body as one attribute writer wrote it: bytes
// written, header included, 0 when nothing was written.
uint32_t InsertP2PSubElmt(AdapterContext* adapter, PortContext* port, uint8_t id,
                          const uint8_t* source, std::span<uint8_t> out);
// The channel entries of a Channel List attribute: runs of equal class in
// list order. record: {unused, count, channels...} on a device port; other
// ports use the adapter's channel list.
void InsertP2PSubElmtChannelList(AdapterContext* adapter, PortContext* port,
                                 const uint8_t* record, uint8_t* outLength,
                                 std::span<uint8_t> out);

// A client of the group owner as its Group Info lists it.
struct P2pClientInfo {
    uint8_t DeviceAddr[6] = {};
    uint8_t InterfaceAddr[6] = {};
    uint8_t DevCapability = 0;
    uint8_t Discoverable = 0;  // adds client discoverability to the capability
    uint16_t ConfigMethods = 0;
    uint8_t PrimaryDevType[8] = {};
    uint8_t NumSecondaryDevTypes = 0;
    uint8_t SecondaryDevTypes[32] = {};
    uint8_t DeviceName[32] = {};
    uint8_t DeviceNameLength = 0;
};

// The Group Info attribute of the clients: 0 bytes (and the id byte
// cleared) when there is none. The body takes a 16-bit length, so a group
// larger than one element is spread over several by P2pMakeP2pElements;
// clients that would pass the buffer are left out whole.
uint32_t InsertP2PGroupInfoSubElmt(AdapterContext* adapter, PortContext* port,
                                   std::span<const P2pClientInfo> clients, std::span<uint8_t> out);

// P2P elements carrying the attribute bytes: each element holds at most
// 251 of them, the next element continues the stream. Bytes written, 0
// when they do not fit out.
uint32_t P2pMakeP2pElements(std::span<const uint8_t> attributes, std::span<uint8_t> out);

// What the reader found. Seen has bit (1 << id) for each P2P attribute
// read and the WSC bits below.
inline constexpr uint32_t P2P_SEEN_WSC_DEV_PASS_ID = 1u << 24;
inline constexpr uint32_t P2P_SEEN_WSC_CONFIG_METHODS = 1u << 25;
inline constexpr uint32_t P2P_SEEN_WSC_DEVICE_NAME = 1u << 26;
inline constexpr uint32_t P2P_SEEN_GROUP_ID_ADDR = 1u << 27;
inline constexpr uint32_t P2P_GROUP_INFO_CLIENTS_MAX = 8;
struct P2pParsedAttributes {
    uint32_t Seen = 0;
    uint16_t WscDevPassId = 0;
    uint16_t WscConfigMethods = 0;
    uint8_t Status = 0;
    uint8_t MinorReason = 0;
    uint8_t DevCapability = 0;
    uint8_t GroupCapability = 0;
    uint8_t DeviceAddr[6] = {};
    uint8_t GoIntent = 0;
    uint8_t GoConfigTimeout = 0;
    uint8_t ClientConfigTimeout = 0;
    uint8_t ListenChannel = 0;
    uint8_t ListenClass = 0;
    uint8_t GroupBssid[6] = {};
    uint16_t ExtListenPeriod = 0;
    uint16_t ExtListenInterval = 0;
    uint8_t IntendedAddr[6] = {};
    uint8_t Manageability = 0;
    uint8_t ChannelList[P2P_CHANNEL_LIST_MAX] = {};  // ends at the first 0
    uint8_t NoaIndex = 0;
    uint8_t NoaCtWindowOppPs = 0;
    uint8_t NoaCount = 0;
    uint32_t NoaDuration = 0;
    uint32_t NoaInterval = 0;
    uint32_t NoaStart = 0;
    uint16_t DevInfoConfigMethods = 0;
    uint8_t PrimaryDevType[8] = {};
    uint8_t NumSecondaryDevTypes = 0;
    uint8_t SecondaryDevTypes[32] = {};
    uint8_t DeviceName[32] = {};
    uint8_t DeviceNameLength = 0;
    uint8_t GroupClientCount = 0;
    P2pClientInfo GroupClients[P2P_GROUP_INFO_CLIENTS_MAX] = {};
    uint8_t GroupIdAddr[6] = {};
    uint8_t GroupSsid[32] = {};
    uint8_t GroupSsidLength = 0;
    uint8_t InterfaceDeviceAddr[6] = {};
    uint8_t InterfaceAddr[6] = {};
    uint8_t OpChannel = 0;
    uint8_t OpClass = 0;
    uint8_t InvitationFlags = 0;
};

// Reads the P2P and WSC elements of a frame's element bytes (several P2P
// elements, normal or long form, read as one attribute stream). Every read
// stays inside its attribute; an attribute whose length does not match is
// skipped; one that runs past the elements ends the walk. Answers false
// when nothing could be read at all (no elements).
bool P2pParseSubElmt(AdapterContext* adapter, std::span<const uint8_t> elements,
                     uint8_t nameWanted, P2pParsedAttributes* out);
// The client descriptors of a Group Info body.
bool P2pParseGroupInfoAttribute(std::span<const uint8_t> body, P2pParsedAttributes* out);
