// A port's Wi-Fi Direct state: its defaults, its WPS provisioning state and
// what the OS advertises through it.
#pragma once
#include <cstdint>

// Port (device and connection) states.
inline constexpr uint32_t P2P_DISABLE = 0;
inline constexpr uint32_t P2P_SEARCH_COMMAND = 3;
inline constexpr uint32_t P2P_SEARCH = 4;
inline constexpr uint32_t P2P_SEARCH_COMPLETE = 5;
inline constexpr uint32_t P2P_LISTEN_COMMAND = 6;
inline constexpr uint32_t P2P_LISTEN = 7;
inline constexpr uint32_t P2P_LISTEN_COMPLETE = 8;
inline constexpr uint32_t P2P_DO_GO_NEG_DONE_CLIENT = 18;
inline constexpr uint32_t P2P_DO_GO_SCAN_OP_BEGIN = 19;
inline constexpr uint32_t P2P_DO_GO_SCAN_OP_DONE = 20;
inline constexpr uint32_t P2P_DO_GO_SCAN_BEGIN = 21;
inline constexpr uint32_t P2P_DO_GO_SCAN_DONE = 22;
inline constexpr uint32_t P2P_CONNECT_IDLE = 13;
inline constexpr uint32_t P2P_INVITE = 15;
inline constexpr uint32_t P2P_ANY_IN_FORMATION_AS_GO = 16;
inline constexpr uint32_t P2P_ANY_IN_FORMATION_AS_CLIENT = 17;
inline constexpr uint32_t P2P_WPS_REGISTRA = 23;
inline constexpr uint32_t P2P_DO_WPS_ENROLLEE = 24;
inline constexpr uint32_t P2P_GO_ASSOC_AUTH = 27;
inline constexpr uint32_t P2P_I_AM_CLIENT_ASSOC_AUTH = 28;
inline constexpr uint32_t P2P_I_AM_CLIENT_OP = 29;
inline constexpr uint32_t P2P_I_AM_GO_OP = 30;
inline constexpr uint32_t P2P_GROUP_STATE_DEFAULT = 31;
inline constexpr uint32_t P2PMS_STATE_IDLE = 41;
inline constexpr uint32_t P2PMS_STATE_INVITATION = 44;
inline constexpr uint32_t P2PMS_STATE_PROVISIONING = 45;

// Peer states (group-table entries).
inline constexpr uint32_t P2PSTATE_NONE = 0;
inline constexpr uint32_t P2PSTATE_DISCOVERY = 1;
inline constexpr uint32_t P2PSTATE_DISCOVERY_GO = 2;
inline constexpr uint32_t P2PSTATE_GO_DISCO_COMMAND = 8;
inline constexpr uint32_t P2PSTATE_GO_OPERATING = 34;

// GO intent that asks for an autonomous group owner.
inline constexpr uint8_t P2P_GO_INTENT_AUTONOMOUS = 16;
inline constexpr uint16_t P2P_DEV_PASS_ID_NONE = 0xFFFF;

// WPS configuration methods.
inline constexpr uint16_t WPS_CONFIG_LABEL = 0x0004;
inline constexpr uint16_t WPS_CONFIG_DISPLAY = 0x0008;
inline constexpr uint16_t WPS_CONFIG_PUSHBUTTON = 0x0080;
inline constexpr uint16_t WPS_CONFIG_KEYPAD = 0x0100;
inline constexpr uint16_t WPS_CONFIG_DEFAULT = 0x0188;

// The top four bits of the WPS method word.
inline constexpr uint32_t WPS_METHOD_MASK = 0xF0000000;
inline constexpr uint32_t WPS_METHOD_PIN_A = 0x10000000;
inline constexpr uint32_t WPS_METHOD_PBC = 0x20000000;
inline constexpr uint32_t WPS_METHOD_PIN_B = 0x40000000;
inline constexpr uint32_t WPS_METHOD_PIN_C = 0x80000000;
inline constexpr uint8_t WPS_PIN_CODE_4 = 2;
inline constexpr uint8_t WPS_PIN_CODE_8 = 4;
inline constexpr uint32_t WPS_WALK_TIME_MS = 120000;
inline constexpr uint32_t WPS_TIMER_COUNT = 8;

// The WPS session of a group formation (cleared as one block at reset).
struct P2pWpsSession {
    uint8_t ConnectStateAtStart = 0;
    uint8_t Kind = 0;  // 1 registrar / group owner, 2 enrollee / client
    uint8_t PeerAddr[6] = {};
    uint8_t SsidLength = 0;
    uint8_t Ssid[32] = {};
    uint8_t Reserved[9] = {};
    uint16_t ConfigMethod = 0;
};
static_assert(sizeof(P2pWpsSession) == 52);
// What follows the session and is kept for an autonomous group owner.
struct P2pWpsSessionTail {
    uint16_t DevPassId = P2P_DEV_PASS_ID_NONE;
    uint8_t Flag0 = 0;
    uint8_t Flag1 = 0;
    uint8_t Reserved[4] = {};
};

inline constexpr uint32_t P2P_ADDITIONAL_IE_KINDS = 3;  // beacon, probe response, probe request

// Discovery.
inline constexpr uint32_t P2P_SCAN_LIST_MAX = 32;
inline constexpr uint32_t P2P_DEFAULT_LISTEN_MS = 100;
inline constexpr uint32_t P2P_DEVICE_FILTER_MAX = 2;
inline constexpr uint32_t P2P_REQUESTED_TYPES_MAX = 4;
inline constexpr uint32_t P2P_WFD_IE_MAX = 1024;
inline constexpr uint8_t P2P_FILTER_DEVICES = 0x1;
inline constexpr uint8_t P2P_FILTER_TYPES = 0x2;
inline constexpr uint8_t P2P_FILTER_LEGACY = 0x8;
// Match kinds of a device filter entry, and its type bitmask.
inline constexpr uint8_t P2P_MATCH_ADDRESS = 1;
inline constexpr uint8_t P2P_MATCH_ADDRESS_SSID = 2;
inline constexpr uint8_t P2P_FILTER_TYPE_DEVICE = 0x1;
inline constexpr uint8_t P2P_FILTER_TYPE_GO = 0x2;
inline constexpr uint8_t P2P_FILTER_TYPE_ANY = 0xF;
struct P2pDeviceFilterEntry {
    uint8_t DeviceAddr[6] = {};
    uint8_t MatchKind = 0;  // P2P_MATCH_*, or the type bitmask where the OS gives one
    uint8_t TypeMask = P2P_FILTER_TYPE_ANY;
    uint32_t SsidLength = 0;
    uint8_t Ssid[32] = {};
};

struct P2pPortRegion {
    // Settings copied from the adapter's defaults.
    uint32_t WifiDirectControl = 0;
    uint8_t WfdListenChannel = 0;

    uint32_t P2pConnectState = 0;
    uint32_t P2pTaskState = 0;
    uint32_t P2pOwnGroupState = 0;
    uint8_t P2pFixedChannel = 0;
    void* P2pPendingRequest = nullptr;
    uint8_t NoaPeerWlanIndex = 0;
    uint8_t P2pGroupPortIndex = 0;
    uint8_t P2pGoPortIndex = 0;
    uint8_t VhtInBeacon = 0;
    uint8_t P2pDeviceName[32] = {};
    uint32_t P2pDeviceNameLength = 0;
    uint8_t GoPortFlag = 0;
    uint8_t OwnWlanIndex = 0;
    uint8_t EdcaControl = 0;
    uint8_t P2pControlByte = 0;
    uint16_t DwellTimeMs = 0;
    uint32_t DwellWord = 0;
    uint8_t GroupSsid[32] = {};
    uint8_t GroupSsidLength = 0;
    uint8_t GoDeviceAddr[6] = {};
    uint8_t GoAddrCopy[6] = {};
    uint8_t PersistentGoAddr[6] = {};
    uint8_t GroupPassphrase[64] = {};
    uint8_t GroupPassphraseLength = 0;
    uint8_t StoredProfile[124] = {};
    uint8_t OwnSsid[32] = {};
    uint8_t OwnSsidLength = 0;
    uint8_t GoIntent = 0;
    uint32_t ExchangeTimeouts[2] = {};
    uint8_t NoaActive = 0;
    uint8_t OppPsChange = 0;
    uint8_t NoaChange = 0;
    uint8_t P2pHtMode = 0;
    uint16_t ScanTimeBudgetMs = 0;
    uint32_t DiscoveryMode = 0;
    uint32_t NextDiscoveryMode = 0;
    uint8_t TaskModelBytes[2] = {};
    uint8_t MachineAvailable = 0;
    uint8_t ListenSetting = 0;
    // Set on the device port when an action-frame exchange stopped its
    // listen phase.
    uint8_t ListenSuspended = 0;
    // Advanced by the periodic command.
    uint32_t SearchCycleCounter = 0;
    uint32_t DiscoveryTickCounter = 0;
    uint32_t ExchangeCounters[3] = {};
    uint32_t DiscoveryIdleCounter = 0;

    // Discovery: the channel list of the next search, the listen phase
    // between searches and the OS's filter of what it wants reported.
    uint8_t P2pScanList[P2P_SCAN_LIST_MAX] = {};
    uint8_t P2pScanListCount = 0;
    uint8_t P2pScanListFlag = 0;
    uint8_t TargetedSearchCount = 0;
    uint8_t ListPrepared = 0;
    uint8_t P2pScanMark = 0;         // set once the list was handed to a scan
    uint8_t FixedListenChannel = 0;  // 0: none
    uint32_t ListenDurationMs = P2P_DEFAULT_LISTEN_MS;
    uint8_t DiscoverFilterFlags = 0;  // P2P_FILTER_*
    uint32_t DiscoverFilterCount = 0;
    P2pDeviceFilterEntry DiscoverFilter[P2P_DEVICE_FILTER_MAX] = {};
    uint8_t RequestedTypeCount = 0;
    uint8_t RequestedTypes[P2P_REQUESTED_TYPES_MAX][8] = {};
    uint8_t LegacyNetworks = 0;
    uint32_t DiscoverSixthField = 0;
    uint8_t LastFrameSubtype = 0;
    uint8_t ListenStateByte = 0;
    uint8_t FilterGroupChannel = 0;
    uint64_t LastFilteredDiscoverTime = 0;
    uint32_t DiscoveryElapsed = 0;
    // The OS's Wi-Fi Display and WPS elements of its discovery, added to
    // the probe requests of the search.
    uint16_t WfdIeLength = 0;
    uint8_t WfdIes[P2P_WFD_IE_MAX] = {};
    uint8_t WpsFirst = 0;
    // Periodic ticks since the OS's last send request.
    uint32_t SendRequestTicks = 0;

    // WPS provisioning.
    uint16_t ConfigMethods = 0;  // the port's advertised config methods (Device Info)
    uint32_t WpsRequestWord = 0;
    uint32_t WpsMethodWord = 0;
    uint8_t Pin[8] = {};
    uint8_t PinLengthCode = 0;
    uint8_t WorkPin[8] = {};
    uint8_t WorkPinLengthCode = 0;
    P2pWpsSession WpsSession{};
    P2pWpsSessionTail WpsSessionTail{};
    uint8_t WpsRegistrarAddr[6] = {};
    uint32_t WpsRunningKind = 0;  // 1 enrollee, 2 registrar
    uint32_t WpsProgress = 0;     // 1 started, 4 running
    uint32_t WpsWalkState = 0;    // 1 idle, 2 walking
    uint64_t WpsWalkDeadline = 0; // system time the walk ends, 0 when none runs
    uint8_t WpsChannel = 0;
    uint8_t WpsChannelCopy = 0;
    uint8_t P2pAuthMode = 0;
    uint8_t P2pGroupCipher = 0;
    uint8_t P2pPairwiseCipher = 0;

    // What the OS advertises.
    uint8_t* AdditionalIes[P2P_ADDITIONAL_IE_KINDS] = {};
    uint32_t AdditionalIeLengths[P2P_ADDITIONAL_IE_KINDS] = {};
    uint8_t PrimaryDevType[8] = {};
    uint8_t P2pDevCapability = 0;
    uint8_t P2pGroupCapability = 0;
    uint8_t WpsVersion = 0;
    uint32_t ClientLimit = 0;
    uint8_t* SecondaryDevTypes = nullptr;
    uint32_t SecondaryDevTypesLength = 0;
    uint32_t SecondaryDevTypeCount = 0;
    uint8_t WpsEnabled = 0;
    uint32_t ProvisioningWord = 0;
};
