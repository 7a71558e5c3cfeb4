// The adapter's Wi-Fi Direct block: its tables of peers, groups,
// credentials and persistent profiles, the command queue and its thread,
// the held-frame queue and the ports that play the Wi-Fi Direct roles.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/Common/common_types.h"
#include "driver/Common/p2p/p2p_group_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"

// Room for every device of a crowded place: a search among a hundred
// devices reports each of them, which a table of 30 could not.
inline constexpr uint32_t P2P_DISCO_TAB_SIZE = 128;
inline constexpr uint32_t P2P_GROUP_TAB_SIZE = 30;
inline constexpr uint32_t P2P_CREDN_TAB_SIZE = 2;
inline constexpr uint32_t P2P_PERST_TAB_SIZE = 8;
inline constexpr uint8_t P2P_NO_ENTRY = 255;
inline constexpr uint32_t P2P_ELEMENT_BUFFER_SIZE = 2048;
inline constexpr uint32_t P2P_NAME_MAX = 32;
inline constexpr uint32_t P2P_SSID_MAX = 32;
inline constexpr uint32_t P2P_SECONDARY_TYPES_MAX = 4;
inline constexpr uint8_t P2P_DISCO_LIFETIME = 250;

// Group-entry flag bits.
inline constexpr uint8_t P2P_ENTRY_LOCKED = 0x01;       // provisioning answered / join started
inline constexpr uint8_t P2P_ENTRY_HEARD = 0x02;        // a scan heard the peer
inline constexpr uint8_t P2P_ENTRY_ASSOCIATED = 0x04;   // associated to / WPS done with our GO
inline constexpr uint8_t P2P_ENTRY_GONEG_ANSWERED = 0x08;
inline constexpr uint8_t P2P_ENTRY_INVITED = 0x10;

// A peer the device forms, joins or serves a group with.
struct P2pGroupEntry {
    uint32_t State = 0;  // P2PSTATE_*; 0 marks a free record
    uint8_t OwningGoEntry = P2P_NO_ENTRY;
    uint8_t Flags = 0;
    uint8_t DialogToken = 0;
    uint8_t ExchangeByte = 0;
    uint8_t Role = 0;  // 1 the peer is a group owner, 2 otherwise
    uint8_t DevCapability = 0;
    uint8_t GroupCapability = 0;
    uint16_t ConfigMethods = 0;
    uint16_t Reserved = 0;
    uint8_t Ssid[P2P_SSID_MAX] = {};
    uint8_t SsidLength = 0;
    uint8_t GoIntent = 0;
    uint8_t DeviceAddr[6] = {};
    uint8_t InterfaceAddr[6] = {};
    uint8_t GoDeviceAddr[6] = {};
    uint8_t PrimaryDevType[8] = {};
    uint8_t NumSecondaryDevTypes = 0;
    uint8_t SecondaryDevTypes[P2P_SECONDARY_TYPES_MAX * 8] = {};
    uint8_t ByteBeforeOpChannel = 0;
    uint8_t OpChannel = 0;
    uint8_t DeviceName[P2P_NAME_MAX] = {};
    uint32_t DeviceNameLength = 0;
    uint8_t GoConfigTimeout = 0;  // units of 10 ms
    uint8_t ClientConfigTimeout = 0;
    uint8_t ListenChannel = 0;
    // System time of the insert: an idle entry (state 1, no flag) older
    // than P2P_IDLE_ENTRY_LIFETIME makes room for a new peer.
    int64_t InsertTime = 0;
};
inline constexpr int64_t P2P_IDLE_ENTRY_LIFETIME = 30 * 10'000'000LL;  // 30 s

// A device or group found by discovery.
struct P2pDiscoEntry {
    uint8_t Valid = 0;
    uint8_t Reported = 0;
    uint8_t Bssid[6] = {};
    uint8_t DeviceAddr[6] = {};
    uint16_t BeaconLength = 0;
    uint8_t Beacon[P2P_ELEMENT_BUFFER_SIZE] = {};
    uint16_t ProbeRspLength = 0;
    uint8_t ProbeRsp[P2P_ELEMENT_BUFFER_SIZE] = {};
    uint8_t ListenChannel = 0;
    uint8_t OpChannel = 0;
    uint32_t Age = 0;
    uint8_t LegacyOnly = 0;  // heard as a "DIRECT-" network without a P2P element
    uint8_t DevCapability = 0;
    uint8_t GroupCapability = 0;
    uint8_t InterfaceAddr[6] = {};
    uint8_t Ssid[P2P_SSID_MAX] = {};
    uint8_t SsidLength = 0;
    uint8_t PrimaryDevType[8] = {};
    uint8_t NumSecondaryDevTypes = 0;
    uint8_t SecondaryDevTypes[P2P_SECONDARY_TYPES_MAX * 8] = {};
    uint8_t DeviceName[P2P_NAME_MAX] = {};
    uint8_t DeviceNameLength = 0;
    // What the OS is told besides the elements: the signal of the last
    // frame and when each element copy was taken (system time).
    int8_t Rssi = 0;
    uint64_t BeaconTime = 0;
    uint64_t ProbeRspTime = 0;
};

inline constexpr uint32_t P2P_CREDENTIAL_SIZE = 125;
struct P2pCrednEntry {
    uint8_t Valid = 0;
    uint8_t MacAddr[6] = {};
    uint8_t Credential[P2P_CREDENTIAL_SIZE] = {};
};

// A persistent-group profile. The table is never written: every lookup
// answers profile 0, whose fields stay zero.
struct P2pPerstEntry {
    uint8_t Role = 0;  // 1 this device owned the group, 2 the peer did
    uint8_t PeerDeviceAddr[6] = {};
    uint8_t SsidLength = 0;
    uint8_t Ssid[P2P_SSID_MAX] = {};
    uint8_t PassphraseLength = 0;
    uint8_t Passphrase[64] = {};
    uint8_t GoInterfaceAddr[6] = {};
    uint8_t Reserved[20] = {};
};
// From the SSID length onward: what a port keeps of the profile.
inline constexpr uint32_t P2P_PERST_PROFILE_COPY = 124;
static_assert(sizeof(P2pPerstEntry) - 7 >= P2P_PERST_PROFILE_COPY);

// Role flags.
inline constexpr uint32_t P2P_ROLE_GO_HAS_CLIENT = 0x1;
inline constexpr uint32_t P2P_ROLE_CLIENT_LINK_UP = 0x4;
inline constexpr uint32_t P2P_ROLE_GO_RUNNING = 0x10;

// The held management frames of a group owner absent under notice of
// absence.
struct P2pHeldFrameQueue {
    NDIS_SPIN_LOCK Lock;
    void* Head = nullptr;
    void* Tail = nullptr;
    uint32_t Count = 0;
};

struct P2pContext {
    uint8_t GroupTabCount = 0;
    uint8_t DiscoTabCount = 0;
    P2pPerstEntry PerstTab[P2P_PERST_TAB_SIZE] = {};
    P2pGroupEntry GroupTab[P2P_GROUP_TAB_SIZE] = {};
    P2pCrednEntry CrednTab[P2P_CREDN_TAB_SIZE] = {};
    P2pDiscoEntry DiscoTab[P2P_DISCO_TAB_SIZE] = {};

    ThreadRecord P2pCmdThread;
    LockedCmdQueue P2pCmdQueue;
    P2pHeldFrameQueue HeldMgmtQueue;
    // Per port number: the group it owns or is a client of.
    P2pGroupState Group[P2P_GROUP_PORTS];

    // Port 0, and the port Wi-Fi Direct was enabled on. The group-owner
    // and client ports are the operation-mode switch's (P2pGoPort,
    // P2pClientPorts).
    PortContext* StationPort = nullptr;
    PortContext* DevicePort = nullptr;
    // Read and changed by the control, MLME, Wi-Fi Direct and halt paths.
    std::atomic<uint32_t> RoleFlags{0};
    std::atomic<uint32_t> MultiChannelFlags{0};
    // WPS state shared with the access point's WPS.
    uint32_t WpsState = 0;
    uint8_t WpsFlag = 0;
    // 1 while the client of a driver-run group came with its key (no WPS
    // to run); a non-zero busy word holds a client's connection back.
    uint32_t SecuredClient = 0;
    uint32_t BusyWord = 0;

    // The discovery table is written by the scan (MLME thread), aged by the
    // command thread and reported by the OS's task and the scan's end: one
    // lock word keeps them apart (waiters poll, as for the BSS repository).
    std::atomic<uint32_t> DiscoLockWord{0};
    // The element work buffer of the frame being read, under the lock word.
    uint8_t DiscoScratch[P2P_ELEMENT_BUFFER_SIZE] = {};
    // 1 while the OS's discovery task waits for its completion; the first
    // of the scan's end, a reset and a time-out to take it completes.
    std::atomic<uint8_t> DiscoverPending{0};
    // The Wi-Fi Direct operation-mode value: 1 while the station port is
    // connected, else what the last setter asked for.
    uint32_t OpModeValue = 0;
};
