// The sleep and wake messages: the device power state the OS sets with its
// wake settings, the wake patterns and protocol offloads it adds and removes
// before a sleep, and the wake-reason indication the driver sends after one.
//
// OID_WDI_SET_POWER_STATE: the state (1 D0 .. 4 D3) and, optionally, the
// power-management parameters of the sleep (presence bit 0x1).
//
// OID_WDI_SET_ADD_WOL_PATTERN: presence bits in message order: 0x1 bitmap
// patterns (a container list; each pattern's bytes and mask are marked
// present by its own bits 0x1 and 0x2), 0x2 the magic packet's pattern id,
// 0x4 IPv4 TCP SYN entries, 0x8 IPv6 TCP SYN entries, 0x10 the EAPOL
// request-identity pattern id. The removal carries one pattern id.
//
// OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD: 0x1 ARP, 0x2 neighbour solicitation,
// 0x4 group-key rekey (a container: offload id, KCK and KEK as byte strings,
// the 8-byte replay counter as the OS keeps it, least significant byte
// first). The removal carries one offload id.
//
// NDIS_STATUS_WDI_INDICATION_WAKE_REASON: the reason (1 packet, 2 media
// disconnect, 0x1001 access point lost, 0x1002 group-key handshake error,
// ...), the pattern id that matched, and the wake packet when one was kept.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/wdi/tlv.h"

namespace os::wdi {

enum WdiPowerTlvId : uint16_t {
    WDI_TLV_POWER_STATE = 0x0240,
    WDI_TLV_PM_PARAMETERS = 0x0241,
    WDI_TLV_WOL_BITMAP_PATTERN = 0x0242,
    WDI_TLV_WOL_PATTERN_ID = 0x0243,
    WDI_TLV_WOL_PATTERN_BYTES = 0x0244,
    WDI_TLV_WOL_PATTERN_MASK = 0x0245,
    WDI_TLV_WOL_MAGIC_PACKET = 0x0246,
    WDI_TLV_WOL_IPV4_TCP_SYN = 0x0247,
    WDI_TLV_WOL_IPV6_TCP_SYN = 0x0248,
    WDI_TLV_WOL_EAPOL_REQUEST_ID = 0x0249,
    WDI_TLV_PM_ARP_OFFLOAD = 0x024A,
    WDI_TLV_PM_NS_OFFLOAD = 0x024B,
    WDI_TLV_PM_GTK_OFFLOAD = 0x024C,
    WDI_TLV_PM_OFFLOAD_ID = 0x024D,
    WDI_TLV_PM_GTK_KCK = 0x024E,
    WDI_TLV_PM_GTK_KEK = 0x024F,
    WDI_TLV_PM_GTK_REPLAY_COUNTER = 0x0250,
    WDI_TLV_WAKE_REASON = 0x0251,
    WDI_TLV_WAKE_PATTERN_ID = 0x0252,
    WDI_TLV_WAKE_PACKET = 0x0253,
};

// Device power states.
inline constexpr uint32_t WDI_DEVICE_STATE_D0 = 1;
inline constexpr uint32_t WDI_DEVICE_STATE_D3 = 4;

// The OS's wake-pattern kinds (enabled patterns of the power-management
// parameters, and the supported ones of the capability block).
inline constexpr uint32_t WDI_PM_WOL_BITMAP = 0x1;
inline constexpr uint32_t WDI_PM_WOL_MAGIC_PACKET = 0x2;
inline constexpr uint32_t WDI_PM_WOL_IPV4_TCP_SYN = 0x4;
inline constexpr uint32_t WDI_PM_WOL_IPV6_TCP_SYN = 0x8;
// Protocol offloads.
inline constexpr uint32_t WDI_PM_OFFLOAD_ARP = 0x1;
inline constexpr uint32_t WDI_PM_OFFLOAD_NS = 0x2;
inline constexpr uint32_t WDI_PM_OFFLOAD_RSN_REKEY = 0x80;

// ---------------------------------------------------------------- power state

#pragma pack(push, 1)
struct WdiPmParameters {
    uint32_t Header;  // the OS's object header, not read
    uint32_t EnabledWoLPacketPatterns;
    uint32_t EnabledProtocolOffloads;
    uint32_t WakeUpFlags;
    uint32_t MediaSpecificWakeUpEvents;
};
static_assert(sizeof(WdiPmParameters) == 20);
#pragma pack(pop)

inline constexpr uint32_t WDI_POWER_PM_PARAMETERS_PRESENT = 0x1;
struct WdiSetPowerStateParameters {
    uint32_t Presence;
    uint32_t PowerState;
    WdiPmParameters PmParameters;
};
inline constexpr TlvField kSetPowerStateFields[] = {
    {WDI_TLV_POWER_STATE, TlvFieldKind::Value, false,
     offsetof(WdiSetPowerStateParameters, PowerState), 4},
    {WDI_TLV_PM_PARAMETERS, TlvFieldKind::Value, true,
     offsetof(WdiSetPowerStateParameters, PmParameters), sizeof(WdiPmParameters)},
};
inline constexpr TlvMessage kWdiMsgSetPowerState{
    "SET_POWER_STATE", sizeof(WdiSetPowerStateParameters), kSetPowerStateFields};

// ---------------------------------------------------------------- wake patterns

inline constexpr uint32_t WDI_WOL_PATTERN_BYTES_PRESENT = 0x1;
inline constexpr uint32_t WDI_WOL_PATTERN_MASK_PRESENT = 0x2;
struct WdiWolBitmapPattern {
    uint32_t Presence;
    uint32_t PatternId;
    TlvArray Pattern;  // bytes of the frame image (an Ethernet header first)
    TlvArray Mask;     // one bit per pattern byte, least significant bit first
};
inline constexpr TlvField kWolBitmapPatternFields[] = {
    {WDI_TLV_WOL_PATTERN_ID, TlvFieldKind::Value, false, offsetof(WdiWolBitmapPattern, PatternId),
     4},
    {WDI_TLV_WOL_PATTERN_BYTES, TlvFieldKind::Array, true, offsetof(WdiWolBitmapPattern, Pattern),
     1},
    {WDI_TLV_WOL_PATTERN_MASK, TlvFieldKind::Array, true, offsetof(WdiWolBitmapPattern, Mask), 1},
};
inline constexpr TlvMessage kWdiMsgWolBitmapPattern{
    "WOL_BITMAP_PATTERN", sizeof(WdiWolBitmapPattern), kWolBitmapPatternFields};

#pragma pack(push, 1)
struct WdiWolTcpSynV4 {
    uint32_t PatternId;
    uint8_t Source[4];
    uint8_t Destination[4];
    uint16_t SourcePort;
    uint16_t DestinationPort;
};
static_assert(sizeof(WdiWolTcpSynV4) == 16);
struct WdiWolTcpSynV6 {
    uint32_t PatternId;
    uint8_t Source[16];
    uint8_t Destination[16];
    uint16_t SourcePort;
    uint16_t DestinationPort;
};
static_assert(sizeof(WdiWolTcpSynV6) == 40);
#pragma pack(pop)

inline constexpr uint32_t WDI_WOL_BITMAP_PRESENT = 0x1;
inline constexpr uint32_t WDI_WOL_MAGIC_PRESENT = 0x2;
inline constexpr uint32_t WDI_WOL_IPV4_SYN_PRESENT = 0x4;
inline constexpr uint32_t WDI_WOL_IPV6_SYN_PRESENT = 0x8;
inline constexpr uint32_t WDI_WOL_EAPOL_PRESENT = 0x10;
struct WdiAddWolPatternParameters {
    uint32_t Presence;
    TlvArray BitmapPatterns;  // WdiWolBitmapPattern
    uint32_t MagicPacketId;
    TlvArray TcpSynV4;  // WdiWolTcpSynV4
    TlvArray TcpSynV6;  // WdiWolTcpSynV6
    uint32_t EapolId;
};
inline constexpr TlvField kAddWolPatternFields[] = {
    {WDI_TLV_WOL_BITMAP_PATTERN, TlvFieldKind::ContainerList, true,
     offsetof(WdiAddWolPatternParameters, BitmapPatterns), sizeof(WdiWolBitmapPattern),
     &kWdiMsgWolBitmapPattern},
    {WDI_TLV_WOL_MAGIC_PACKET, TlvFieldKind::Value, true,
     offsetof(WdiAddWolPatternParameters, MagicPacketId), 4},
    {WDI_TLV_WOL_IPV4_TCP_SYN, TlvFieldKind::Array, true,
     offsetof(WdiAddWolPatternParameters, TcpSynV4), sizeof(WdiWolTcpSynV4)},
    {WDI_TLV_WOL_IPV6_TCP_SYN, TlvFieldKind::Array, true,
     offsetof(WdiAddWolPatternParameters, TcpSynV6), sizeof(WdiWolTcpSynV6)},
    {WDI_TLV_WOL_EAPOL_REQUEST_ID, TlvFieldKind::Value, true,
     offsetof(WdiAddWolPatternParameters, EapolId), 4},
};
inline constexpr TlvMessage kWdiMsgSetAddWolPattern{
    "SET_ADD_WOL_PATTERN", sizeof(WdiAddWolPatternParameters), kAddWolPatternFields};

// The removals of a wake pattern and of a protocol offload: one id.
struct WdiRemoveByIdParameters {
    uint32_t Id;
};
inline constexpr TlvField kRemoveWolPatternFields[] = {
    {WDI_TLV_WOL_PATTERN_ID, TlvFieldKind::Value, false, offsetof(WdiRemoveByIdParameters, Id), 4},
};
inline constexpr TlvMessage kWdiMsgSetRemoveWolPattern{
    "SET_REMOVE_WOL_PATTERN", sizeof(WdiRemoveByIdParameters), kRemoveWolPatternFields};
inline constexpr TlvField kRemoveOffloadFields[] = {
    {WDI_TLV_PM_OFFLOAD_ID, TlvFieldKind::Value, false, offsetof(WdiRemoveByIdParameters, Id), 4},
};
inline constexpr TlvMessage kWdiMsgSetRemovePmOffload{
    "SET_REMOVE_PM_PROTOCOL_OFFLOAD", sizeof(WdiRemoveByIdParameters), kRemoveOffloadFields};

// ---------------------------------------------------------------- protocol offloads

#pragma pack(push, 1)
struct WdiArpOffload {
    uint32_t OffloadId;
    uint8_t RemoteIpv4[4];  // the remote address the OS names (0: any)
    uint8_t HostIpv4[4];    // the address the firmware answers for
    uint8_t MacAddress[6];
};
static_assert(sizeof(WdiArpOffload) == 18);
struct WdiNsOffload {
    uint32_t OffloadId;
    uint8_t RemoteIpv6[16];
    uint8_t SolicitedNodeIpv6[16];
    uint8_t TargetIpv6[2][16];  // the first is the one the firmware answers for
    uint8_t MacAddress[6];
};
static_assert(sizeof(WdiNsOffload) == 74);
#pragma pack(pop)

struct WdiGtkRekeyOffload {
    uint32_t OffloadId;
    uint8_t ReplayCounter[8];  // the OS's counter, least significant byte first
    TlvArray Kck;              // bytes
    TlvArray Kek;              // bytes
};
inline constexpr TlvField kGtkRekeyOffloadFields[] = {
    {WDI_TLV_PM_OFFLOAD_ID, TlvFieldKind::Value, false, offsetof(WdiGtkRekeyOffload, OffloadId), 4},
    {WDI_TLV_PM_GTK_REPLAY_COUNTER, TlvFieldKind::Value, false,
     offsetof(WdiGtkRekeyOffload, ReplayCounter), 8},
    {WDI_TLV_PM_GTK_KCK, TlvFieldKind::Array, false, offsetof(WdiGtkRekeyOffload, Kck), 1},
    {WDI_TLV_PM_GTK_KEK, TlvFieldKind::Array, false, offsetof(WdiGtkRekeyOffload, Kek), 1},
};
inline constexpr TlvMessage kWdiMsgGtkRekeyOffload{
    "PM_GTK_REKEY_OFFLOAD", sizeof(WdiGtkRekeyOffload), kGtkRekeyOffloadFields};

inline constexpr uint32_t WDI_PM_ARP_PRESENT = 0x1;
inline constexpr uint32_t WDI_PM_NS_PRESENT = 0x2;
inline constexpr uint32_t WDI_PM_GTK_PRESENT = 0x4;
struct WdiAddPmOffloadParameters {
    uint32_t Presence;
    WdiArpOffload Arp;
    WdiNsOffload Ns;
    WdiGtkRekeyOffload Gtk;
};
inline constexpr TlvField kAddPmOffloadFields[] = {
    {WDI_TLV_PM_ARP_OFFLOAD, TlvFieldKind::Value, true, offsetof(WdiAddPmOffloadParameters, Arp),
     sizeof(WdiArpOffload)},
    {WDI_TLV_PM_NS_OFFLOAD, TlvFieldKind::Value, true, offsetof(WdiAddPmOffloadParameters, Ns),
     sizeof(WdiNsOffload)},
    {WDI_TLV_PM_GTK_OFFLOAD, TlvFieldKind::Container, true,
     offsetof(WdiAddPmOffloadParameters, Gtk), sizeof(WdiGtkRekeyOffload), &kWdiMsgGtkRekeyOffload},
};
inline constexpr TlvMessage kWdiMsgSetAddPmOffload{
    "SET_ADD_PM_PROTOCOL_OFFLOAD", sizeof(WdiAddPmOffloadParameters), kAddPmOffloadFields};

// ---------------------------------------------------------------- wake reason

inline constexpr uint32_t WDI_WAKE_PACKET_PRESENT = 0x1;
struct WdiWakeReasonIndication {
    uint32_t Presence;
    uint32_t Reason;
    uint32_t PatternId;
    TlvArray Packet;  // bytes
};
inline constexpr TlvField kWakeReasonFields[] = {
    {WDI_TLV_WAKE_REASON, TlvFieldKind::Value, false, offsetof(WdiWakeReasonIndication, Reason), 4},
    {WDI_TLV_WAKE_PATTERN_ID, TlvFieldKind::Value, false,
     offsetof(WdiWakeReasonIndication, PatternId), 4},
    {WDI_TLV_WAKE_PACKET, TlvFieldKind::Array, true, offsetof(WdiWakeReasonIndication, Packet), 1},
};
inline constexpr TlvMessage kWdiMsgWakeReason{"WAKE_REASON", sizeof(WdiWakeReasonIndication),
                                              kWakeReasonFields};

}  // namespace os::wdi
