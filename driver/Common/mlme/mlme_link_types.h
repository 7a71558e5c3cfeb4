// Link and key area of the adapter and port records: the port's key slots,
// the adapter's management-key store and key copies, and what link up, link
// down and the link events keep about the current and the previous link.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Driver cipher ids of a key slot.
inline constexpr uint8_t CIPHER_ID_NONE = 0;
inline constexpr uint8_t CIPHER_ID_WEP40 = 1;
inline constexpr uint8_t CIPHER_ID_WEP104 = 2;
inline constexpr uint8_t CIPHER_ID_TKIP = 3;
inline constexpr uint8_t CIPHER_ID_CCMP = 4;
inline constexpr uint8_t CIPHER_ID_BIP = 6;
inline constexpr uint8_t CIPHER_ID_GCMP256 = 12;
inline constexpr uint8_t CIPHER_ID_BIP_GMAC256 = 17;

// The OS's cipher values.
inline constexpr uint32_t OS_CIPHER_WEP40 = 1;
inline constexpr uint32_t OS_CIPHER_TKIP = 2;
inline constexpr uint32_t OS_CIPHER_CCMP = 4;
inline constexpr uint32_t OS_CIPHER_WEP104 = 5;
inline constexpr uint32_t OS_CIPHER_BIP = 6;
inline constexpr uint32_t OS_CIPHER_GCMP256 = 9;
inline constexpr uint32_t OS_CIPHER_BIP_GMAC256 = 12;
inline constexpr uint32_t OS_CIPHER_WEP = 0x101;

inline constexpr uint32_t KEY_MATERIAL_MAX = 32;
inline constexpr uint32_t GROUP_KEY_SLOT_COUNT = 5;  // indexes 0-3, then the management key
inline constexpr uint32_t MGMT_KEY_SLOT = 4;
inline constexpr uint32_t KEY_INDEX_MAX = 5;  // 4 and 5 are management keys only
inline constexpr uint8_t KEY_TYPE_PAIRWISE = 1;
inline constexpr uint8_t KEY_TYPE_GROUP = 2;

// A key as the port keeps it. The firmware's key command reads the first
// fields at fixed places (cipher id at byte 6, length at 7, key from 8).
struct GroupKeySlot {
    uint8_t Address[6] = {};
    uint8_t Cipher = CIPHER_ID_NONE;
    uint8_t KeyLength = 0;
    uint8_t Key[KEY_MATERIAL_MAX] = {};
    uint8_t TxMic[8] = {};
    uint8_t RxMic[8] = {};
    uint32_t Valid = 0;
    uint16_t Word = 0;
    uint8_t Unused[6] = {};
    uint8_t KeyType = 0;
    uint8_t UnicastSeen = 0;
};
static_assert(offsetof(GroupKeySlot, Cipher) == 6);
static_assert(offsetof(GroupKeySlot, KeyLength) == 7);
static_assert(offsetof(GroupKeySlot, Key) == 8);
static_assert(offsetof(GroupKeySlot, TxMic) == 40);

// Management keys of indexes 4 and 5; an entry holds a whole GCMP-256 key.
struct MgmtKeyEntry {
    uint8_t Key[KEY_MATERIAL_MAX] = {};
    uint8_t KeyLength = 0;
    uint8_t Address[6] = {};
};
struct MgmtKeyStore {
    uint8_t KeyIndex = 0;
    uint8_t Cleared = 0;
    MgmtKeyEntry Entries[2];
};

// The last key records the OS installed, for re-installation after recovery.
inline constexpr uint32_t KEY_RECORD_MAX = 48;
struct LastKeyCopy {
    uint8_t GroupKeyId = 0;
    uint8_t MgmtKeyId = 0;
    uint32_t LastCipher = 0;
    uint8_t PairwiseRecord[KEY_RECORD_MAX] = {};
    uint8_t GroupRecord[KEY_RECORD_MAX] = {};
};

// The default WEP key the OS marked as the transmit key.
inline constexpr uint16_t WEP_COPY_VALID = 0x0100;
struct DefaultWepCopy {
    uint8_t Mac[6] = {};
    uint32_t KeyId = 0;
    uint32_t Cipher = 0;
    uint32_t Length = 0;
    uint8_t Key[13] = {};
    uint16_t Marker = 0;
};

// Port flag bits of link up and down (beside PORT_FLAG_CONNECTED,
// PORT_FLAG_IBSS_JOINED and PORT_FLAG_AP_ASSOC_ACCEPTED, which link up sets
// again and link down clears).
inline constexpr uint32_t PORT_FLAG_COEX_2040 = 0x10000;
// Link-event bits (0x04, disconnect requested, beside them in mlme_types.h:
// the frame classifier reads 0x04 and 0x10 as a link on its way down, so
// link up keeps to the two low bits).
inline constexpr uint32_t LINK_EVENT_LINK_UP_STARTED = 0x01;
inline constexpr uint32_t LINK_EVENT_LINK_UP_DONE = 0x02;
inline constexpr uint32_t LINK_EVENT_DISCONNECT_DONE = 0x08;
inline constexpr uint32_t LINK_EVENT_LINK_DOWN_STARTED = 0x10;
inline constexpr uint32_t LINK_EVENT_LINK_DOWN_FINISHED = 0x20;
// Connection states of a port.
inline constexpr uint32_t PORT_CONNECTION_IDLE = 1;
inline constexpr uint32_t PORT_CONNECTION_ACTIVE = 2;

inline constexpr int16_t RSSI_FLOOR_DBM = -100;

struct MlmeLinkPortRegion {
    GroupKeySlot GroupKeys[GROUP_KEY_SLOT_COUNT];
    uint8_t LastKeyIndex = 0;
    uint8_t DefaultKeyId = 0;
    // The BIP-GMAC-256 record the OS installed, kept for the firmware.
    uint8_t SavedBipGmac[44] = {};
    uint32_t SavedBipGmacLength = 0;
    uint8_t SavedBipGmacFlag = 0;

    // The current and the previous link.
    uint8_t CurrSsid[32] = {};
    uint8_t CurrSsidLen = 0;
    uint8_t PrevSsid[32] = {};
    uint8_t PrevSsidLen = 0;
    uint8_t PrevBssid[6] = {};
    uint8_t LastBssid[6] = {};  // the BSS a lost link was to
    uint16_t LinkAid = 0;
    uint16_t LinkCapability = 0;
    uint16_t LinkBeaconInterval = 0;
    uint8_t LastChannel = 0;
    uint32_t ConnectionPhase = 0;
    std::atomic<uint8_t> DisconnectInProgress{0};
    uint8_t LinkUpDone = 0;
    uint32_t LinkStatCounters[6] = {};
    uint8_t ConnectAttemptWord = 0;  // cleared when the beacons are lost
    uint8_t BeaconMissSetting = 30;

    // Link events.
    std::atomic<uint64_t> CurrentLinkRate{0};
    uint64_t StatsTimeStamp = 0;
    int16_t RssiAvg[3] = {RSSI_FLOOR_DBM, RSSI_FLOOR_DBM, RSSI_FLOOR_DBM};
    uint8_t AbsentCount = 0;
};

struct MlmeLinkRegion {
    MgmtKeyStore MgmtKeys;
    LastKeyCopy LastKeys;
    ::DefaultWepCopy DefaultWep;
    uint8_t StaticWepMarks[2] = {};
    uint8_t WowGroupKeyEnabled = 0;
    uint8_t WowGroupKey[KEY_MATERIAL_MAX] = {};
    uint8_t CertTestByte = 0;

    uint8_t StaPeerWlanIndex = 0;
    uint64_t LinkUpTime = 0;
    uint64_t LinkUpMilestone = 0;
    uint32_t AdapterLinkCounters[4] = {};
    uint8_t LegacyLink = 0;
    // PCIe L1 substates switched off for a listed access point.
    uint8_t L1ssEnabled = 0;
    uint8_t L1ssDisabledForLink = 0;

    // Beacon loss.
    std::atomic<uint64_t> PeriodicTimeStamp{0};
    uint32_t DisconnectCause = 0;
    std::atomic<uint8_t> IdleForL1{0};
};
