// Wake on WLAN: the pattern and offload tables the OS fills before a sleep,
// their programming into the firmware at a power change (the older
// generation's 176-byte control records here, the newer generation's
// unified records through the chip layer), the capability block the OS
// reads, the arming decision, and the wake packet and reason after a wake.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv_power.h"

inline constexpr uint32_t WOW_CTRL_RECORD_SIZE = 176;
// The older generation's control record: zeroed, its sub-type in the first
// word, the fields of that sub-type after it.
struct WowCtrlRecord {
    uint8_t Bytes[WOW_CTRL_RECORD_SIZE] = {};
};
// An offload slot of the adapter (ARP, neighbour solicitation or group-key
// rekey), as the protocol-offload requests fill it.
using ProtocolOffloadSlot = WowProtocolSlot;
// Sub-types of the older generation's control record.
inline constexpr uint32_t WOW_CTRL_MAGIC = 0;
inline constexpr uint32_t WOW_CTRL_BITMAP = 1;
inline constexpr uint32_t WOW_CTRL_ARP_NS = 2;
inline constexpr uint32_t WOW_CTRL_GTK = 3;
inline constexpr uint32_t WOW_CTRL_SUSPEND = 5;
inline constexpr uint32_t WOW_CTRL_TCP_SYN = 6;
// The offset a filter reports when it has no window of its own.
inline constexpr uint32_t WOW_NO_FILTER_WINDOW = 255;

// The pattern slots the OS's patterns take: a wake names its bitmap
// pattern's slot in a 4-bit field of the frame's descriptor, so only the
// slots it can name are handed out (the two TCP SYN filters keep their own).
inline constexpr uint32_t WOW_OS_PATTERN_SLOTS = 16;
static_assert(WOW_OS_PATTERN_SLOTS <= WOW_IPV4_SYN_SLOT);

// The first free pattern slot the OS's patterns take, or 22 when none is
// free; the first free offload slot, or 4.
uint32_t SearchFreePatternID(AdapterContext* adapter);
uint32_t SearchFreeProtocolID(AdapterContext* adapter);

// The single firmware records, by generation (the older chips' control
// records, or the chip layer's unified records on the newer one).
NTSTATUS WowMagicPktConfig(AdapterContext* adapter, uint8_t enable);
NTSTATUS WowBitmapConfig(AdapterContext* adapter, uint32_t slot, std::span<const uint8_t> mask,
                         std::span<const uint8_t> pattern);
// Removes the slot's bitmap pattern in the firmware.
NTSTATUS WowRemoveAllPatterns(AdapterContext* adapter, uint32_t slot);
NTSTATUS WowHwPatternConfig(AdapterContext* adapter, uint8_t enable, uint8_t ipv6,
                            const uint8_t* source, const uint8_t* destination, uint16_t sourcePort,
                            uint16_t destinationPort);
NTSTATUS WowARPOffloadConfig(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                             const uint8_t remote[4], const uint8_t host[4]);
// The target address is the one the firmware answers for; the others are
// not sent.
NTSTATUS WowProtocolOffloadConfig(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                                  const uint8_t* first, const uint8_t* second,
                                  const uint8_t* target);
NTSTATUS WowSecuritySetting(AdapterContext* adapter, PortContext* port, const uint8_t* kck,
                            const uint8_t* kek, const uint8_t replayCounter[8]);
// The older generation's suspend switch; enabling clears the kept wake
// packet and reason first.
NTSTATUS WowConfigSuspendMode(AdapterContext* adapter, uint8_t enable);
NTSTATUS WowGpioConfig(AdapterContext* adapter, uint8_t enable);

// The 4-byte filter window of a bitmap pattern: stores its dword index and
// value in the slot and reports the index (255 when another slot in use has
// the same pair, or on STATUS_UNSUCCESSFUL for a pattern or mask that does
// not describe one).
NTSTATUS WoWLANHwFilterOffset(AdapterContext* adapter, uint32_t slot, uint32_t* offset);
NTSTATUS WoWLANVarna3xHwFilterOffset(AdapterContext* adapter, uint32_t slot, uint32_t* offset);

// Programming at a power change: first everything is cleared in the
// firmware, then what the OS enabled in this change is sent.
void WowClearWakeupPatterns(AdapterContext* adapter);
void WowSetWakeupPatterns(AdapterContext* adapter, const os::wdi::WdiPmParameters& params);
void WowClearProtocolOffloadPatterns(AdapterContext* adapter);
void WowSetProtocolOffloadPatterns(AdapterContext* adapter, const os::wdi::WdiPmParameters& params);

// Bring-up: limits and empty tables when bit 0 of WakeUpCapabilities is set.
void WoWLANInitialization(AdapterContext* adapter);
// The capability block of the adapter capabilities, from WakeUpCapabilities.
void WoWLANNdisPmCapabilitiesInitialization(AdapterContext* adapter,
                                            os::wdi::WdiPmCapabilities* caps);
// The power change's arming: clears and programs, then decides WowArmed.
NTSTATUS WoWLANSetPmParameters(AdapterContext* adapter, const os::wdi::WdiPmParameters& params);
// Wipes every stored offload's key material and empties both tables (halt).
void WoWLANRelease(AdapterContext* adapter);

// The older generation's wake bits of a received frame's descriptor (its
// fifth word): true when a wake was recorded.
// What a receive descriptor marks of the frame that woke the host; the first
// mark set decides (magic packet, bitmap pattern, IPv4 SYN, IPv6 SYN).
struct WowPacketMarks {
    bool Magic;
    bool Bitmap;
    uint32_t BitmapIndex;
    bool Ipv4Syn;
    bool Ipv6Syn;
};
// Records the wake by a packet with its match type and slot; false when no
// mark is set.
bool WoWLANRecordPacketWake(AdapterContext* adapter, const WowPacketMarks& marks);
bool OspreyWoWLANWakePacketCheck(AdapterContext* adapter, uint32_t word4);
bool WoWLANWakePacketValid(AdapterContext* adapter, uint32_t word4);
// Keeps the first frame after a packet wake and tells the OS.
bool WoWLANWakePacketProcess(AdapterContext* adapter, std::span<const uint8_t> frame);
// A received frame while a packet wake is pending: its descriptor's wake
// bits (the fifth word on the older generation, words 6 and 7 on the newer)
// say whether it is the wake packet, which is then kept and indicated.
void WoWLANCheckWakeFrame(AdapterContext* adapter, std::span<const uint8_t> descriptor,
                          bool newerGeneration, std::span<const uint8_t> frame);
bool WoWWakeReasonPending(AdapterContext* adapter);
void WoWIndicateWakeReason(AdapterContext* adapter, PortContext* port);
// Lets ring 0's received frames go on after a return to D0.
void WowRxRingResumeFunc(AdapterContext* adapter);
// Records a wake reason (the firmware's events).
void WowSetWakeReason(AdapterContext* adapter, uint32_t reason);
