// What the operation-mode, radio and reset steps keep per port and per
// adapter beside the port record: the port's identity towards its peers,
// its link flags and connection defaults, and the Wi-Fi Direct role
// bookkeeping.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

inline constexpr uint32_t OPMODE_SSID_LENGTH = 32;
inline constexpr uint32_t OPMODE_MULTICAST_SLOTS = 32;
inline constexpr uint32_t OPMODE_ROAM_BSSID_SLOTS = 4;

// Link-flag bits of a port.
inline constexpr uint32_t PORT_LINK_CONNECTED = 0x1;
inline constexpr uint32_t PORT_LINK_ASSOCIATED = 0x80;
inline constexpr uint32_t PORT_LINK_BIT14 = 0x4000;

// Wi-Fi Direct role values of a port.
inline constexpr uint32_t P2P_ROLE_VALUE_GROUP = 2;
inline constexpr uint32_t P2P_ROLE_VALUE_DEVICE = 3;

// Own peer-entry role types of Wi-Fi Direct ports.
inline constexpr uint32_t PEER_ROLE_DEFAULT = 1;
inline constexpr uint32_t PEER_ROLE_GROUP_OWNER = 0x22;
inline constexpr uint32_t PEER_ROLE_CLIENT = 0x42;

inline constexpr uint8_t P2P_PORT_NONE = 0xFF;

struct PortOpState {
    uint8_t Configured = 0;
    uint8_t Ssid[OPMODE_SSID_LENGTH] = {};
    uint8_t Bssid[6] = {};
    uint32_t LinkFlags = 0;
    uint32_t P2pRoleValue = 0;
    uint32_t OwnPeerRole = PEER_ROLE_DEFAULT;
    uint8_t DuplicateDetection = 0;
    uint32_t GoBandValue = 0;
    uint8_t Prefers5g = 0;  // the port's 5 GHz byte
    uint8_t CertTestByte20 = 0;
    uint8_t CertTestByte0 = 0xFF;
    uint8_t MiracastActive = 0;  // the Wi-Fi Direct display-session byte

    // Access-point reset.
    uint8_t PeerDisconnectFlag = 0;
    uint8_t PeerDisconnectAddress[6] = {};
    uint8_t ConnectionSettingsByte = 0;
    uint8_t ResetKeepMode = 0;
    uint32_t MulticastCount = 0;
    uint8_t MulticastList[OPMODE_MULTICAST_SLOTS][6] = {};

    // Station connection defaults.
    uint8_t DesiredSsidLength = 0;
    uint8_t DesiredSsid[OPMODE_SSID_LENGTH] = {};
    uint32_t DesiredBssidCount = 0;
    uint8_t DesiredBssid[6] = {};
    uint8_t AnyBssid = 0;
    uint8_t RoamBssids[OPMODE_ROAM_BSSID_SLOTS][6] = {};
    uint8_t RoamingNeeded = 0;
    uint32_t RoamingField0 = 0;
    uint32_t RoamingField1 = 0;
    uint8_t AttemptSsidLength = 0;
    uint8_t AttemptSsid[OPMODE_SSID_LENGTH] = {};
    uint32_t ResetCount = 0;  // port resets handed to the reset handler
};

struct OpModeRegion {
    PortOpState PortOp[MAX_PORT_NUM] = {};
    uint8_t P2pDevicePortNumber = P2P_PORT_NONE;
    uint8_t P2pGoPortNumber = P2P_PORT_NONE;
    PortContext* P2pGoPort = nullptr;
    PortContext* P2pClientPorts[2] = {};
    // Association parameters the OS stored (a count and their area).
    uint32_t AssocParamCount = 0;
    uint8_t AssocParamArea[64] = {};
    uint8_t BssRefreshMark = 0;
    uint8_t RadioOnMark = 1;  // the radio-on mark the LED step reads
};
