// The monitor-mode capture log. Every frame received in monitor mode is
// written as a libpcap 2.4 record (link type 127: a radiotap header, then
// the 802.11 frame) — not to a file: each piece goes out as one binary
// trace message of the capture provider, and a trace consumer concatenates
// them into a capture file. A capture starts with the pcap global header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The trace provider, flag and level the capture's messages go out under:
// the second of the driver's three providers, flag bit 0, information.
inline constexpr uint32_t SNIFFER_TRACE_PROVIDER = 1;
inline constexpr uint32_t SNIFFER_TRACE_FLAG = 0x1;
inline constexpr uint32_t SNIFFER_TRACE_LEVEL = 4;
// Message ids: what each message of the stream holds.
inline constexpr uint32_t SNIFFER_MSG_GLOBAL_HEADER = 1;
inline constexpr uint32_t SNIFFER_MSG_RECORD_HEADER = 2;
inline constexpr uint32_t SNIFFER_MSG_RADIOTAP = 3;
inline constexpr uint32_t SNIFFER_MSG_FRAME = 4;

// PHY formats of SnifferFrameInfo::Format.
inline constexpr uint8_t SNIFFER_FMT_CCK = 0;
inline constexpr uint8_t SNIFFER_FMT_OFDM = 1;
inline constexpr uint8_t SNIFFER_FMT_HT_MIXED = 2;
inline constexpr uint8_t SNIFFER_FMT_HT_GREENFIELD = 3;
inline constexpr uint8_t SNIFFER_FMT_VHT = 4;
inline constexpr uint8_t SNIFFER_FMT_HE_SU = 5;
inline constexpr uint8_t SNIFFER_FMT_HE_EXT_SU = 6;
inline constexpr uint8_t SNIFFER_FMT_HE_TRIG = 7;
inline constexpr uint8_t SNIFFER_FMT_HE_MU = 8;
inline constexpr uint8_t SNIFFER_FMT_COUNT = 9;

// What the receive path learnt of one frame from its descriptor. Fields
// that share a place hold the VHT meaning for a VHT frame and the HE one
// for an HE frame; a field the frame's format has no use for is 0.
struct SnifferFrameInfo {
    uint8_t Format = 0;
    uint8_t Reserved0[3] = {};
    uint32_t Time = 0;           // receive time stamp, microseconds
    uint8_t Fragment = 0;
    uint8_t BadFcs = 0;
    uint8_t InAmpdu = 0;
    // Legacy, HT, VHT: 0 short guard interval. HE: 1 0.8 us, 2 1.6 us,
    // anything else 3.2 us.
    uint8_t GuardInterval = 0;
    uint8_t Band = 0;            // 1 2.4 GHz, 2 5 GHz, 3 6 GHz
    uint8_t Channel = 0;
    int8_t Signal0 = 0;          // dBm per chain
    int8_t Signal1 = 0;
    uint16_t AmpduReference = 0;
    uint8_t Bandwidth = 0;       // 0 20, 1 40, 2 80, 3 160 MHz
    uint8_t Ldpc = 0;
    uint8_t RateOrMcs = 0;       // legacy: 500 kbit/s units
    uint8_t BssColorOrStbc = 0;
    uint8_t BeamChangeOrTxopPs = 0;
    uint8_t UplinkOrSgiDisambiguation = 0;
    uint8_t DcmOrLdpcExtra = 0;
    uint8_t StbcOrBeamformed = 0;
    uint8_t SpatialReuseOrNss = 0;
    uint8_t SpatialReuse2OrGroupId = 0;
    uint8_t SpatialReuse3OrPartialAid = 0;
    uint8_t SpatialReuse4 = 0;
    uint16_t StaId = 0;
    uint8_t Beamformed = 0;
    uint8_t PeDisambiguity = 0;
    uint8_t Nsts = 0;
    uint8_t Doppler = 0;
    uint8_t Txop = 0;
    uint8_t Reserved1[3] = {};
};
static_assert(sizeof(SnifferFrameInfo) == 40);
static_assert(offsetof(SnifferFrameInfo, Time) == 4);
static_assert(offsetof(SnifferFrameInfo, AmpduReference) == 16);
static_assert(offsetof(SnifferFrameInfo, StaId) == 30);
static_assert(offsetof(SnifferFrameInfo, Txop) == 36);

// ------------------------------------------------------- capture layouts
// The structures give the byte layout only (little-endian throughout); the
// numbers are written through ByteWriter at their offsets.
#pragma pack(push, 1)
struct PcapGlobalHeader {
    uint32_t Magic;
    uint16_t VersionMajor;
    uint16_t VersionMinor;
    int32_t ThisZone;
    uint32_t SigFigs;
    uint32_t SnapLen;
    uint32_t LinkType;
};
static_assert(sizeof(PcapGlobalHeader) == 24);

struct PcapRecordHeader {
    uint32_t Seconds;
    uint32_t Microseconds;
    uint32_t CapturedLength;
    uint32_t OriginalLength;
};
static_assert(sizeof(PcapRecordHeader) == 16);

// Version, pad, length, three present words, TSFT and flags: the start of
// every layout.
struct RadiotapHead {
    uint8_t Version;
    uint8_t Pad;
    uint16_t Length;
    uint32_t Present[3];
    uint64_t Tsft;
    uint8_t Flags;
};
static_assert(sizeof(RadiotapHead) == 25);
static_assert(offsetof(RadiotapHead, Tsft) == 16);

struct RadiotapAntennas {
    int8_t Signal0;
    uint8_t Antenna0;
    int8_t Signal1;
    uint8_t Antenna1;
};
static_assert(sizeof(RadiotapAntennas) == 4);

struct RadiotapAmpdu {
    uint32_t Reference;
    uint16_t Flags;
    uint8_t DelimiterCrc;
    uint8_t Reserved;
};
static_assert(sizeof(RadiotapAmpdu) == 8);

struct RadiotapVhtField {
    uint16_t Known;
    uint8_t Flags;
    uint8_t Bandwidth;
    uint8_t McsNss[4];
    uint8_t Coding;
    uint8_t GroupId;
    uint16_t PartialAid;
};
static_assert(sizeof(RadiotapVhtField) == 12);

struct RadiotapHeField {
    uint16_t Data[6];
};
static_assert(sizeof(RadiotapHeField) == 12);

// Bytes 25-30 of every layout: the legacy rate (a pad byte in the others),
// the channel's frequency and flags, and the antenna signal.
struct RadiotapChannel {
    uint8_t RateOrPad;
    uint16_t Frequency;
    uint16_t ChannelFlags;
    int8_t Signal;
};
static_assert(sizeof(RadiotapChannel) == 6);

struct RadiotapLegacy {
    RadiotapHead Head;
    RadiotapChannel Channel;
    RadiotapAntennas Antennas;
};
static_assert(sizeof(RadiotapLegacy) == 35);
static_assert(offsetof(RadiotapLegacy, Channel) == 25);
static_assert(offsetof(RadiotapLegacy, Antennas) == 31);

struct RadiotapHt {
    RadiotapHead Head;
    RadiotapChannel Channel;
    uint8_t McsKnown;
    uint8_t McsFlags;
    uint8_t Mcs;
    RadiotapAntennas Antennas;
    uint8_t Tail[10];  // zero: the HT layout keeps the A-MPDU layout's length
};
static_assert(sizeof(RadiotapHt) == 48);
static_assert(offsetof(RadiotapHt, McsKnown) == 31);
static_assert(offsetof(RadiotapHt, Antennas) == 34);

struct RadiotapHtAmpdu {
    RadiotapHead Head;
    RadiotapChannel Channel;
    uint8_t McsKnown;
    uint8_t McsFlags;
    uint8_t Mcs;
    uint8_t Pad2[2];
    RadiotapAmpdu Ampdu;
    RadiotapAntennas Antennas;
};
static_assert(sizeof(RadiotapHtAmpdu) == 48);
static_assert(offsetof(RadiotapHtAmpdu, Ampdu) == 36);

struct RadiotapVht {
    RadiotapHead Head;
    RadiotapChannel Channel;
    uint8_t Pad2;
    RadiotapVhtField Vht;
    RadiotapAntennas Antennas;
};
static_assert(sizeof(RadiotapVht) == 48);
static_assert(offsetof(RadiotapVht, Vht) == 32);

struct RadiotapVhtAmpdu {
    RadiotapHead Head;
    RadiotapChannel Channel;
    uint8_t Pad2;
    RadiotapAmpdu Ampdu;
    RadiotapVhtField Vht;
    RadiotapAntennas Antennas;
};
static_assert(sizeof(RadiotapVhtAmpdu) == 56);
static_assert(offsetof(RadiotapVhtAmpdu, Ampdu) == 32);
static_assert(offsetof(RadiotapVhtAmpdu, Vht) == 40);

struct RadiotapHe {
    RadiotapHead Head;
    RadiotapChannel Channel;
    uint8_t Pad2;
    RadiotapHeField He;
    RadiotapAntennas Antennas;
};
static_assert(sizeof(RadiotapHe) == 48);
static_assert(offsetof(RadiotapHe, He) == 32);

struct RadiotapHeAmpdu {
    RadiotapHead Head;
    RadiotapChannel Channel;
    uint8_t Pad2;
    RadiotapAmpdu Ampdu;
    RadiotapHeField He;
    RadiotapAntennas Antennas;
};
static_assert(sizeof(RadiotapHeAmpdu) == 56);
static_assert(offsetof(RadiotapHeAmpdu, He) == 40);
#pragma pack(pop)

inline constexpr uint32_t SNIFFER_RADIOTAP_MAX = 56;

// The radiotap length of a record's format (35, 48 or 56), 0 for a format
// the capture does not know.
uint32_t SnifferRadiotapLength(const SnifferFrameInfo& info);
// Builds the radiotap header of a record into out; its length, 0 for an
// unknown format.
uint32_t SnifferBuildRadiotap(const SnifferFrameInfo& info,
                              std::span<uint8_t, SNIFFER_RADIOTAP_MAX> out);
// The channel field of a record: centre frequency in MHz and radiotap
// channel flags.
void SnifferChannelField(const SnifferFrameInfo& info, uint16_t* frequency, uint16_t* flags);

// The seven radiotap writers, one per layout: each emits its header.
void SnifferWriteRadiotapLegacy(const SnifferFrameInfo& info);
void SnifferWriteRadiotapHt(const SnifferFrameInfo& info);
void SnifferWriteRadiotapHtAmpdu(const SnifferFrameInfo& info);
void SnifferWriteRadiotapVht(const SnifferFrameInfo& info);
void SnifferWriteRadiotapVhtAmpdu(const SnifferFrameInfo& info);
void SnifferWriteRadiotapHe(const SnifferFrameInfo& info);
void SnifferWriteRadiotapHeAmpdu(const SnifferFrameInfo& info);

// With a record and the frame's bytes: emits the frame's record header,
// its radiotap header and the frame. With either missing: emits the
// capture's global header.
void PrintSnifferPcapLog(AdapterContext* adapter, const SnifferFrameInfo* info,
                         uint32_t frameLength, const uint8_t* frame);

inline constexpr uint32_t SNIFFER_TIME_SECONDS = 0;
inline constexpr uint32_t SNIFFER_TIME_MICROSECONDS = 1;
// The time now on the capture's time base: seconds since 1970 (which 0) or
// the microseconds within the second (which 1); 0 for any other value.
uint32_t WinToPcapTime(const AdapterContext* adapter, uint32_t which);

// The performance counter in microseconds.
uint64_t SnifferCounterUs();
// Starts a capture: the time base from the system time and the performance
// counter now, and the capture's global header. The private sniffer request
// calls it before it switches the firmware to monitor mode.
void SnifferCaptureStart(AdapterContext* adapter);
