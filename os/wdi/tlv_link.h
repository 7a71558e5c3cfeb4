// The link's messages: the cipher-key properties the OS installs keys with,
// the default key id, and the link-state and roaming-needed indications.
//
// OID_WDI_SET_ADD_CIPHER_KEYS and OID_WDI_SET_DELETE_CIPHER_KEYS carry a list
// of key entries. An entry's presence bits follow its optional TLVs in
// message order (0x1 peer address, 0x2 receive sequence count, 0x4 key
// address, 0x8 CCMP key, 0x10 CCMP-256 key, 0x20 TKIP keys, 0x40 BIP key,
// 0x80 WEP key, 0x100 GCMP key, 0x200 GCMP-256 key, 0x400 BIP-GMAC-256 key);
// each key is an array of bytes (TKIP: the 16-byte temporal key, then the
// MIC keys). The OS's cipher values: 1 WEP-40, 2 TKIP, 4 CCMP, 5 WEP-104,
// 6 BIP, 9 GCMP-256, 12 BIP-GMAC-256, 0x101 WEP.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/wdi/tlv.h"

namespace os::wdi {

inline constexpr uint32_t WDI_CIPHER_KEY_PEER_MAC_PRESENT = 0x1;
inline constexpr uint32_t WDI_CIPHER_KEY_RSC_PRESENT = 0x2;
inline constexpr uint32_t WDI_CIPHER_KEY_ADDRESS_PRESENT = 0x4;
inline constexpr uint32_t WDI_CIPHER_KEY_CCMP_PRESENT = 0x8;
inline constexpr uint32_t WDI_CIPHER_KEY_CCMP_256_PRESENT = 0x10;
inline constexpr uint32_t WDI_CIPHER_KEY_TKIP_PRESENT = 0x20;
inline constexpr uint32_t WDI_CIPHER_KEY_BIP_PRESENT = 0x40;
inline constexpr uint32_t WDI_CIPHER_KEY_WEP_PRESENT = 0x80;
inline constexpr uint32_t WDI_CIPHER_KEY_GCMP_PRESENT = 0x100;
inline constexpr uint32_t WDI_CIPHER_KEY_GCMP_256_PRESENT = 0x200;
inline constexpr uint32_t WDI_CIPHER_KEY_BIP_GMAC_256_PRESENT = 0x400;

inline constexpr uint32_t WDI_CIPHER_ALGO_WEP40 = 1;
inline constexpr uint32_t WDI_CIPHER_ALGO_TKIP = 2;
inline constexpr uint32_t WDI_CIPHER_ALGO_CCMP = 4;
inline constexpr uint32_t WDI_CIPHER_ALGO_WEP104 = 5;
inline constexpr uint32_t WDI_CIPHER_ALGO_BIP = 6;
inline constexpr uint32_t WDI_CIPHER_ALGO_GCMP_256 = 9;
inline constexpr uint32_t WDI_CIPHER_ALGO_BIP_GMAC_256 = 12;
inline constexpr uint32_t WDI_CIPHER_ALGO_WEP = 0x101;

inline constexpr uint32_t WDI_CIPHER_KEY_TYPE_PAIRWISE = 1;
inline constexpr uint32_t WDI_CIPHER_KEY_TYPE_GROUP = 2;

struct WdiCipherKeyEntry {
    uint32_t Presence;
    uint8_t PeerMacAddress[6];  // presence bit 0
    uint8_t Direction;
    uint8_t Reserved0;
    uint32_t KeyId;
    uint32_t CipherAlgorithm;
    uint32_t KeyType;
    uint64_t ReceiveSequenceCount;  // presence bit 1
    uint8_t KeyAddress[6];          // presence bit 2
    uint8_t Reserved1[2];
    TlvArray CcmpKey;
    TlvArray Ccmp256Key;
    TlvArray TkipKeys;
    TlvArray BipKey;
    TlvArray WepKey;
    TlvArray GcmpKey;
    TlvArray Gcmp256Key;
    TlvArray BipGmac256Key;
};
static_assert(offsetof(WdiCipherKeyEntry, KeyId) == 12);
static_assert(offsetof(WdiCipherKeyEntry, ReceiveSequenceCount) == 24);
static_assert(offsetof(WdiCipherKeyEntry, CcmpKey) == 40);

inline constexpr TlvField kCipherKeyEntryFields[] = {
    {WDI_TLV_CIPHER_KEY_PEER_MAC_ADDRESS, TlvFieldKind::Value, true,
     offsetof(WdiCipherKeyEntry, PeerMacAddress), 6},
    {WDI_TLV_CIPHER_KEY_ID, TlvFieldKind::Value, false, offsetof(WdiCipherKeyEntry, KeyId), 4},
    {WDI_TLV_CIPHER_ALGORITHM, TlvFieldKind::Value, false,
     offsetof(WdiCipherKeyEntry, CipherAlgorithm), 4},
    {WDI_TLV_CIPHER_KEY_DIRECTION, TlvFieldKind::Value, false,
     offsetof(WdiCipherKeyEntry, Direction), 1},
    {WDI_TLV_CIPHER_KEY_TYPE, TlvFieldKind::Value, false, offsetof(WdiCipherKeyEntry, KeyType), 4},
    {WDI_TLV_CIPHER_KEY_RECEIVE_SEQUENCE_COUNT, TlvFieldKind::Value, true,
     offsetof(WdiCipherKeyEntry, ReceiveSequenceCount), 8},
    {WDI_TLV_CIPHER_KEY_ADDRESS, TlvFieldKind::Value, true, offsetof(WdiCipherKeyEntry, KeyAddress),
     6},
    {WDI_TLV_CIPHER_KEY_CCMP_KEY, TlvFieldKind::Array, true, offsetof(WdiCipherKeyEntry, CcmpKey),
     1},
    {WDI_TLV_CIPHER_KEY_CCMP_256_KEY, TlvFieldKind::Array, true,
     offsetof(WdiCipherKeyEntry, Ccmp256Key), 1},
    {WDI_TLV_CIPHER_KEY_TKIP_INFO, TlvFieldKind::Array, true, offsetof(WdiCipherKeyEntry, TkipKeys),
     1},
    {WDI_TLV_CIPHER_KEY_BIP_KEY, TlvFieldKind::Array, true, offsetof(WdiCipherKeyEntry, BipKey), 1},
    {WDI_TLV_CIPHER_KEY_WEP_KEY, TlvFieldKind::Array, true, offsetof(WdiCipherKeyEntry, WepKey), 1},
    {WDI_TLV_CIPHER_KEY_GCMP_KEY, TlvFieldKind::Array, true, offsetof(WdiCipherKeyEntry, GcmpKey),
     1},
    {WDI_TLV_CIPHER_KEY_GCMP_256_KEY, TlvFieldKind::Array, true,
     offsetof(WdiCipherKeyEntry, Gcmp256Key), 1},
    {WDI_TLV_CIPHER_KEY_BIP_GMAC_256_KEY, TlvFieldKind::Array, true,
     offsetof(WdiCipherKeyEntry, BipGmac256Key), 1},
};
inline constexpr TlvMessage kWdiMsgCipherKeyEntry{"CIPHER_KEY_ENTRY", sizeof(WdiCipherKeyEntry),
                                                  kCipherKeyEntryFields};

// OID_WDI_SET_ADD_CIPHER_KEYS and OID_WDI_SET_DELETE_CIPHER_KEYS.
struct WdiSetCipherKeysParameters {
    TlvArray Keys;  // WdiCipherKeyEntry records
};
inline constexpr TlvField kSetCipherKeysFields[] = {
    {WDI_TLV_CIPHER_KEY_ENTRY, TlvFieldKind::ContainerList, false,
     offsetof(WdiSetCipherKeysParameters, Keys), sizeof(WdiCipherKeyEntry), &kWdiMsgCipherKeyEntry},
};
inline constexpr TlvMessage kWdiMsgSetAddCipherKeys{
    "SET_ADD_CIPHER_KEYS", sizeof(WdiSetCipherKeysParameters), kSetCipherKeysFields};
inline constexpr TlvMessage kWdiMsgSetDeleteCipherKeys{
    "SET_DELETE_CIPHER_KEYS", sizeof(WdiSetCipherKeysParameters), kSetCipherKeysFields};

// OID_WDI_SET_DEFAULT_KEY_ID.
inline constexpr uint32_t WDI_DEFAULT_KEY_ID_PRESENT = 0x1;
struct WdiSetDefaultKeyIdParameters {
    uint32_t Presence;
    uint8_t KeyId;
    uint8_t Reserved[3];
};
inline constexpr TlvField kDefaultKeyIdFields[] = {
    {WDI_TLV_DEFAULT_KEY_ID, TlvFieldKind::Value, true,
     offsetof(WdiSetDefaultKeyIdParameters, KeyId), 1},
};
inline constexpr TlvMessage kWdiMsgSetDefaultKeyId{
    "SET_DEFAULT_KEY_ID", sizeof(WdiSetDefaultKeyIdParameters), kDefaultKeyIdFields};

// ---------------------------------------------------------------- link indications

#pragma pack(push, 1)
// NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE: speeds in kbit/s.
struct WdiLinkStateChangeValue {
    uint8_t PeerMacAddress[6];
    uint32_t TxLinkSpeed;
    uint32_t RxLinkSpeed;
    uint8_t LinkQuality;
};
static_assert(sizeof(WdiLinkStateChangeValue) == 15);
#pragma pack(pop)
struct WdiLinkStateChange {
    WdiLinkStateChangeValue Parameters;
};
inline constexpr TlvField kLinkStateChangeFields[] = {
    {WDI_TLV_LINK_STATE_CHANGE_PARAMETERS, TlvFieldKind::Value, false, 0,
     sizeof(WdiLinkStateChangeValue)},
};
inline constexpr TlvMessage kWdiMsgLinkStateChange{"LINK_STATE_CHANGE", sizeof(WdiLinkStateChange),
                                                   kLinkStateChangeFields};

// NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED: the reason.
struct WdiRoamingNeeded {
    uint32_t Reason;
};
static_assert(sizeof(WdiRoamingNeeded) == 4);
inline constexpr TlvField kRoamingNeededFields[] = {
    {WDI_TLV_ROAMING_NEEDED_PARAMETERS, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgRoamingNeeded{"ROAMING_NEEDED", sizeof(WdiRoamingNeeded),
                                                 kRoamingNeededFields};

}  // namespace os::wdi
