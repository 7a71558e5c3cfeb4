// Wake on WLAN: the wake patterns and protocol offloads the OS stores before
// a sleep, what was programmed into the firmware at the last power change,
// and the wake reason and packet kept from a wake until the OS is told.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/ndis/ndis.h"
#include "os/wdi/tlv.h"

inline constexpr uint32_t WOW_PATTERN_SLOTS = 22;
inline constexpr uint32_t WOW_PROTOCOL_SLOTS = 4;
// The two TCP SYN filters have fixed slots of their own.
inline constexpr uint32_t WOW_IPV4_SYN_SLOT = 20;
inline constexpr uint32_t WOW_IPV6_SYN_SLOT = 21;
inline constexpr uint32_t WOW_MASK_MAX = 16;
inline constexpr uint32_t WOW_PATTERN_MAX = 128;
inline constexpr uint32_t WOW_WAKE_PACKET_MAX = 2048;
inline constexpr uint32_t WOW_KEY_MAX = 16;

// Pattern kinds of a slot.
inline constexpr uint32_t WOW_TYPE_BITMAP = 1;
inline constexpr uint32_t WOW_TYPE_MAGIC = 2;
inline constexpr uint32_t WOW_TYPE_IPV4_SYN = 3;
inline constexpr uint32_t WOW_TYPE_IPV6_SYN = 4;
inline constexpr uint32_t WOW_TYPE_EAPOL = 5;
// Offload kinds of a slot.
inline constexpr uint32_t WOW_OFFLOAD_ARP = 1;
inline constexpr uint32_t WOW_OFFLOAD_NS = 2;
inline constexpr uint32_t WOW_OFFLOAD_GTK = 3;

// WowPatternKinds: the kinds stored (and, on the newer generation, the
// triggers the firmware is given).
inline constexpr uint32_t WOW_KIND_MAGIC = 0x1;
inline constexpr uint32_t WOW_KIND_BITMAP = 0x2;
inline constexpr uint32_t WOW_KIND_IPV4_SYN = 0x4;
inline constexpr uint32_t WOW_KIND_IPV6_SYN = 0x8;
inline constexpr uint32_t WOW_KIND_EAPOL = 0x10;
inline constexpr uint32_t WOW_KIND_EXTRA_TRIGGER = 0x800;

// Wake reasons as the OS knows them.
inline constexpr uint32_t WOW_REASON_NONE = 0;
inline constexpr uint32_t WOW_REASON_PACKET = 1;
inline constexpr uint32_t WOW_REASON_MEDIA_DISCONNECT = 2;
inline constexpr uint32_t WOW_REASON_MEDIA_CONNECT = 3;
inline constexpr uint32_t WOW_REASON_NLO_DISCOVERY = 0x1000;
inline constexpr uint32_t WOW_REASON_AP_LOST = 0x1001;
inline constexpr uint32_t WOW_REASON_GTK_ERROR = 0x1002;

struct WowPatternSlot {
    uint8_t Valid = 0;
    uint32_t Type = 0;
    uint32_t PatternId = 0;
    uint32_t HwFilterOffset = 0;  // dword index of the filter window
    uint32_t HwFilterValue = 0;
    // Bitmap patterns.
    uint8_t Mask[WOW_MASK_MAX] = {};
    uint32_t MaskLength = 0;
    uint8_t Pattern[WOW_PATTERN_MAX] = {};
    uint32_t PatternLength = 0;
    // TCP SYN filters (4 address bytes used for IPv4).
    uint8_t SourceAddress[16] = {};
    uint8_t DestinationAddress[16] = {};
    uint16_t SourcePort = 0;
    uint16_t DestinationPort = 0;
};

struct WowProtocolSlot {
    uint8_t Valid = 0;
    uint32_t Type = 0;
    uint32_t OffloadId = 0;
    // ARP: the remote and the host address; NS: the remote, the
    // solicited-node and the two target addresses.
    uint8_t Ipv4[2][4] = {};
    uint8_t Ipv6[4][16] = {};
    uint8_t MacAddress[6] = {};
    // Group-key rekey material: run-time key data, never traced, wiped with
    // the slot.
    uint8_t Kck[WOW_KEY_MAX] = {};
    uint8_t Kek[WOW_KEY_MAX] = {};
    uint8_t ReplayCounter[8] = {};  // as the OS gave it, least significant byte first
};

struct WowLimits {
    uint32_t PatternCount = 0;
    uint32_t MaxPatternSize = 0;
    uint32_t MaxPatternOffset = 0;
    uint32_t WakePacketSaveBuffer = 0;
    uint32_t ArpIpv4Addresses = 0;
    uint32_t NsIpv6Addresses = 0;
    uint32_t MinMagicPacketState = 0;
    uint32_t MinPatternState = 0;
    uint32_t MinLinkChangeState = 0;
};

struct WowRegion {
    WowPatternSlot WowPatterns[WOW_PATTERN_SLOTS] = {};
    uint8_t WowPatternCount = 0;
    uint32_t WowPatternKinds = 0;
    uint32_t WowMagicPatternId = 0;
    WowProtocolSlot WowProtocols[WOW_PROTOCOL_SLOTS] = {};
    uint8_t WowOffloadCount = 0;
    // What the last power change programmed.
    uint32_t WowWakeFeatures = 0;
    uint32_t WowOffloadFeatures = 0;
    WowLimits WowLimit{};
    // Wake events the OS enabled; bit 0 lets a received frame's descriptor
    // name the wake.
    uint32_t WowWakeEventFlags = 0;
    // The next sleep keeps the firmware watching the air.
    std::atomic<uint8_t> WowArmed{0};
    // The wake: written by the receive path and the firmware's wake events,
    // read by the indication; under WowLock.
    NDIS_SPIN_LOCK WowLock;
    uint32_t WowWakeReason = 0;
    uint32_t WowWakeMatchType = 0;
    uint32_t WowWakeMatchIndex = 0;
    uint8_t WowWakePacket[WOW_WAKE_PACKET_MAX] = {};
    uint32_t WowWakePacketLength = 0;
    // The firmware reported the wake: the first frame after the return to
    // D0 is the one that woke the host.
    std::atomic<uint8_t> WowWakePending{0};
    // A firmware event ended the link while the host slept.
    uint8_t WowWakeDisconnect = 0;
    // A wake without a packet (the access point lost, a group-key handshake
    // error) reported while the adapter was not yet back in D0: the OS is
    // told why, and a lost link taken down, once it is.
    std::atomic<uint8_t> WowReasonAtD0{0};
    std::atomic<uint8_t> WowLinkLostAtD0{0};
};
