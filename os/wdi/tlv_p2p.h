// Messages of the OS's Wi-Fi Direct properties.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/wdi/tlv.h"

namespace os::wdi {

// OID_WDI_SET_P2P_LISTEN_STATE: 0 stop listening, 8 and 24 listen, 16
// listen afresh (the listen count starts again).
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_OFF = 0;
// Compare the whole value rather than single bits: 24 is 8 + 16, so a mask test for 16 would match
// the autonomous state as well as the restart.
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_DISCOVERABLE = 8;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_RESTART = 16;
inline constexpr uint32_t WDI_P2P_LISTEN_STATE_AUTONOMOUS = 24;
struct WdiP2pListenStateParameters {
    uint32_t ListenState;
};
// The offset can be a plain 0 because ListenState is the sole member; a member placed in front of
// it would need offsetof here. The field is required (the third value is false), which is why the
// struct has no Presence word.
inline constexpr TlvField kP2pListenStateFields[] = {
    {WDI_TLV_P2P_LISTEN_STATE, TlvFieldKind::Value, false, 0, 4},
};
// The record handed over with this message must be a WdiP2pListenStateParameters, since the size
// and the table's offsets are taken from that type. The same pairing of struct, table and message
// holds for the messages below.
inline constexpr TlvMessage kWdiMsgSetP2pListenState{
    "SET_P2P_LISTEN_STATE", sizeof(WdiP2pListenStateParameters), kP2pListenStateFields};

// OID_WDI_SET_ADVERTISEMENT_INFORMATION. Multi-byte fields are
// little-endian as the OS holds them; the device type's category and
// sub-category too.
#pragma pack(push, 1)
struct WdiP2pDeviceType {
    // WPS elements carry this number big-endian while the record is little-endian: category 1 is
    // the bytes 01 00 here and 00 01 on the air. Code that builds or reads the element has to swap
    // it, and SubCategory too.
    uint16_t Category;
    // A plain byte array, so unlike its two neighbours it has no byte order to swap.
    uint8_t Oui[4];
    uint16_t SubCategory;
};
// A single TLV fills this whole record, so its memory layout is the message layout: 6 + 2 + 8 = 16
// bytes. Moving or adding a member changes the message itself.
struct WdiP2pDeviceInfo {
    uint8_t DeviceAddress[6];
    uint16_t ConfigMethods;
    WdiP2pDeviceType PrimaryDeviceType;
};
// Without packing, three bytes would be inserted before the 32-bit word and the size would be 8
// instead of 5. The word sits at offset 1, so use it as a member and do not take a uint32_t
// pointer to it.
struct WdiP2pDeviceCapability {
    uint8_t DeviceCapabilityBitmap;
    uint32_t WpsVersionsEnabled;  // bit 0 WPS 1.0, bit 1 WPS 2.0
};
// Laid out like the device capability: one byte, then an unaligned 32-bit word at offset 1, 5
// bytes in all.
struct WdiP2pGroupOwnerCapability {
    uint8_t GroupCapabilityBitmap;
    uint32_t MaximumGroupLimit;
};
#pragma pack(pop)
// The field tables take their lengths from sizeof, so padding or a new member would silently
// change the length a TLV is described with. These asserts turn that into a build error.
static_assert(sizeof(WdiP2pDeviceType) == 8);
static_assert(sizeof(WdiP2pDeviceInfo) == 16);
static_assert(sizeof(WdiP2pDeviceCapability) == 5);

// The bits follow the optional entries of the table below in order: first 0x1, second 0x2, third
// 0x4. Inserting or reordering an entry there shifts the bits, and these constants must be changed
// with it.
inline constexpr uint32_t WDI_ADDITIONAL_IES_BEACON = 0x1;
inline constexpr uint32_t WDI_ADDITIONAL_IES_PROBE_RESPONSE = 0x2;
inline constexpr uint32_t WDI_ADDITIONAL_IES_PROBE_REQUEST = 0x4;
// The structs in this header that have optional fields start with Presence. The tables give no
// offset for it, so keep it first. A set bit is also what tells a field that was sent from one
// that was left out.
struct WdiAdditionalIes {
    uint32_t Presence;
    TlvArray BeaconIes;         // bytes
    TlvArray ProbeResponseIes;  // bytes
    TlvArray ProbeRequestIes;   // bytes
};
// In each entry the third value marks the field optional, the fourth says where it lands in the
// struct and the fifth gives the element size. With size 1, Count is a number of bytes.
inline constexpr TlvField kAdditionalIesFields[] = {
    {WDI_TLV_BEACON_IES, TlvFieldKind::Array, true, offsetof(WdiAdditionalIes, BeaconIes), 1},
    {WDI_TLV_PROBE_RESPONSE_IES, TlvFieldKind::Array, true,
     offsetof(WdiAdditionalIes, ProbeResponseIes), 1},
    {WDI_TLV_PROBE_REQUEST_IES, TlvFieldKind::Array, true,
     offsetof(WdiAdditionalIes, ProbeRequestIes), 1},
};
inline constexpr TlvMessage kWdiMsgAdditionalIes{"ADDITIONAL_IES", sizeof(WdiAdditionalIes),
                                                 kAdditionalIesFields};

// These bits belong to the outer Presence word and number the six optional fields of the
// advertisement table, from 0x1 for the first to 0x20 for the sixth.
inline constexpr uint32_t WDI_ADVERTISE_ADDITIONAL_IES = 0x1;
inline constexpr uint32_t WDI_ADVERTISE_DEVICE_INFO = 0x2;
inline constexpr uint32_t WDI_ADVERTISE_DEVICE_CAPABILITY = 0x4;
inline constexpr uint32_t WDI_ADVERTISE_GO_CAPABILITY = 0x8;
inline constexpr uint32_t WDI_ADVERTISE_DEVICE_NAME = 0x10;
inline constexpr uint32_t WDI_ADVERTISE_SECONDARY_TYPES = 0x20;
struct WdiAdvertisementParameters {
    uint32_t Presence;
    // A nested record with a Presence word of its own. To reach the beacon elements, test
    // WDI_ADVERTISE_ADDITIONAL_IES in the outer word, then WDI_ADDITIONAL_IES_BEACON in the inner
    // one. Both constants are 0x1, so the compiler will not notice when the words are mixed up.
    WdiAdditionalIes AdditionalIes;
    WdiP2pDeviceInfo DeviceInfo;
    WdiP2pDeviceCapability DeviceCapability;
    WdiP2pGroupOwnerCapability GroupOwnerCapability;
    TlvArray DeviceName;            // bytes
    // Elements are 8 bytes each, so a list of 24 bytes holds three types and Count is 3, not 24.
    TlvArray SecondaryDeviceTypes;  // WdiP2pDeviceType
};
// The container entry points at the message that describes the inner TLVs, so kWdiMsgAdditionalIes
// has to be defined before this table. Value entries copy the layout of a packed record; their
// size must stay that of the struct member they name.
inline constexpr TlvField kAdvertisementFields[] = {
    {WDI_TLV_ADDITIONAL_IES, TlvFieldKind::Container, true,
     offsetof(WdiAdvertisementParameters, AdditionalIes), sizeof(WdiAdditionalIes),
     &kWdiMsgAdditionalIes},
    {WDI_TLV_P2P_DEVICE_INFO, TlvFieldKind::Value, true,
     offsetof(WdiAdvertisementParameters, DeviceInfo), sizeof(WdiP2pDeviceInfo)},
    {WDI_TLV_P2P_DEVICE_CAPABILITY, TlvFieldKind::Value, true,
     offsetof(WdiAdvertisementParameters, DeviceCapability), sizeof(WdiP2pDeviceCapability)},
    {WDI_TLV_P2P_GROUP_OWNER_CAPABILITY, TlvFieldKind::Value, true,
     offsetof(WdiAdvertisementParameters, GroupOwnerCapability),
     sizeof(WdiP2pGroupOwnerCapability)},
    {WDI_TLV_P2P_DEVICE_NAME, TlvFieldKind::Array, true,
     offsetof(WdiAdvertisementParameters, DeviceName), 1},
    {WDI_TLV_P2P_SECONDARY_DEVICE_TYPE_LIST, TlvFieldKind::Array, true,
     offsetof(WdiAdvertisementParameters, SecondaryDeviceTypes), sizeof(WdiP2pDeviceType)},
};
inline constexpr TlvMessage kWdiMsgSetAdvertisementInfo{
    "SET_ADVERTISEMENT_INFORMATION", sizeof(WdiAdvertisementParameters), kAdvertisementFields};

// OID_WDI_SET_P2P_WPS_ENABLED.
struct WdiP2pWpsEnabledParameters {
    // One byte, matching the size in the table below; a wider type would leave its other bytes
    // outside the described field.
    uint8_t WpsEnabled;
};
inline constexpr TlvField kP2pWpsEnabledFields[] = {
    {WDI_TLV_P2P_WPS_ENABLED, TlvFieldKind::Value, false, 0, 1},
};
inline constexpr TlvMessage kWdiMsgSetP2pWpsEnabled{
    "SET_P2P_WPS_ENABLED", sizeof(WdiP2pWpsEnabledParameters), kP2pWpsEnabledFields};

// OID_WDI_TASK_START_AP: the SSID, the BSS settings (beacon period in TU,
// DTIM period, hidden SSID), the security lists, the channel (a number, or
// one band to choose a channel in) and the OS's extra beacon elements.
#pragma pack(push, 1)
struct WdiStartApSettings {
    // A TU is 1024 microseconds, so a period of 100 means a beacon every 102.4 ms. With a
    // DtimPeriod of 3, every third beacon carries the DTIM, which is every 307.2 ms.
    uint16_t BeaconPeriod;
    uint8_t DtimPeriod;
    uint8_t HideSsid;
};
#pragma pack(pop)
static_assert(sizeof(WdiStartApSettings) == 4);
// A struct around a single number because the band comes as a container with a TLV inside it. The
// start message can therefore hold a list of these, each decoded through its own small table.
struct WdiApBandChannel {
    uint32_t BandId;  // 1 2.4 GHz, 2 5 GHz, 3 6 GHz
};
inline constexpr TlvField kApBandChannelFields[] = {
    {WDI_TLV_BAND_ID, TlvFieldKind::Value, false, offsetof(WdiApBandChannel, BandId), 4},
};
inline constexpr TlvMessage kWdiMsgApBandChannel{"AP_BAND_CHANNEL", sizeof(WdiApBandChannel),
                                                 kApBandChannelFields};

// Presence bits, in message order.
inline constexpr uint32_t WDI_START_AP_AUTH_PRESENT = 0x1;
// The SSID and the settings are required and take no bit, so the numbering starts with the third
// entry of the table, the authentication list at 0x1.
inline constexpr uint32_t WDI_START_AP_UNICAST_PRESENT = 0x2;
inline constexpr uint32_t WDI_START_AP_MULTICAST_PRESENT = 0x4;
inline constexpr uint32_t WDI_START_AP_CHANNEL_PRESENT = 0x8;
inline constexpr uint32_t WDI_START_AP_BAND_PRESENT = 0x10;
inline constexpr uint32_t WDI_START_AP_EXTRA_IES_PRESENT = 0x20;
// The members stand in the same order as the table entries. Only the table's order decides the
// presence bits; the offsets are taken by name, so padding between members does no harm here,
// unlike in the packed records.
struct WdiStartApParameters {
    uint32_t Presence;
    TlvArray Ssid;  // bytes
    WdiStartApSettings Settings;
    TlvArray AuthAlgorithms;    // u32
    TlvArray UnicastCiphers;    // u32
    TlvArray MulticastCiphers;  // u32
    // One byte under a TLV id that the action frames below use for a five-byte operating channel.
    // The length belongs to the message's table and not to the id, so the two must not be decoded
    // with each other's description.
    uint8_t Channel;
    uint8_t Reserved[3];
    // Channel and Bands have separate presence bits, so the record can show either, both or
    // neither, and a reader has to cover each case.
    TlvArray Bands;      // WdiApBandChannel records
    TlvArray ExtraIes;   // bytes
};
// An upper limit, not an exact size: the struct may shrink or change inside, but a member that
// takes it past 152 bytes stops the build.
static_assert(sizeof(WdiStartApParameters) <= 152);
// The algorithm lists have 4-byte elements, so 12 bytes are three algorithms, while the SSID and
// the extra elements are counted in bytes.
inline constexpr TlvField kStartApFields[] = {
    {WDI_TLV_SSID, TlvFieldKind::Array, false, offsetof(WdiStartApParameters, Ssid), 1},
    {WDI_TLV_START_AP_PARAMETERS, TlvFieldKind::Value, false,
     offsetof(WdiStartApParameters, Settings), sizeof(WdiStartApSettings)},
    {WDI_TLV_AUTH_ALGO_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, AuthAlgorithms), 4},
    {WDI_TLV_UNICAST_CIPHER_ALGO_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, UnicastCiphers), 4},
    {WDI_TLV_MULTICAST_CIPHER_ALGO_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, MulticastCiphers), 4},
    {WDI_TLV_P2P_CHANNEL_NUMBER, TlvFieldKind::Value, true,
     offsetof(WdiStartApParameters, Channel), 1},
    {WDI_TLV_AP_BAND_CHANNEL, TlvFieldKind::ContainerList, true,
     offsetof(WdiStartApParameters, Bands), sizeof(WdiApBandChannel), &kWdiMsgApBandChannel},
    {WDI_TLV_VENDOR_SPECIFIC_IE, TlvFieldKind::Array, true,
     offsetof(WdiStartApParameters, ExtraIes), 1},
};
inline constexpr TlvMessage kWdiMsgTaskStartAp{"TASK_START_AP", sizeof(WdiStartApParameters),
                                               kStartApFields};

// The access point's association. A client's request that the OS decides
// on (AP_ASSOCIATION_REQUEST_RECEIVED): the peer, whether it reassociates,
// the request frame's body after its 24-byte header, and the adapter's
// extra data about it when it has some.
#pragma pack(push, 1)
struct WdiIncomingAssociationRequestValue {
    // The reserved byte completes 6 + 1 + 1 = 8, the size asserted below. The complete value
    // further down begins with the same eight bytes.
    uint8_t PeerMacAddress[6];
    uint8_t IsReassociation;
    uint8_t Reserved;
};
struct WdiAssociationResponseValue {
    // The decision and the status code are separate values. In 802.11 a status of 0 means success,
    // so a refusal needs a nonzero code to be understood by the client.
    uint8_t Accept;
    uint8_t Reserved;
    uint16_t StatusCode;  // the 802.11 status of the response
};
struct WdiApAssociationCompleteValue {
    uint8_t PeerMacAddress[6];
    uint8_t IsReassociation;
    uint8_t Reserved;
    // The eight bytes before it put this word at offset 8 and the cipher at 12, giving 16 in all
    // without padding.
    uint32_t AuthAlgorithm;
    uint32_t CipherAlgorithm;
};
#pragma pack(pop)
static_assert(sizeof(WdiIncomingAssociationRequestValue) == 8);
static_assert(sizeof(WdiAssociationResponseValue) == 4);
static_assert(sizeof(WdiApAssociationCompleteValue) == 16);

// Shared by two messages: the indication that reports a request and the task that answers it. The
// answer thus carries the peer and the request's frame body again, and a change here alters both
// messages.
struct WdiIncomingAssociationRequestInfo {
    WdiIncomingAssociationRequestValue Parameters;
    TlvArray RequestFrame;  // bytes
};
inline constexpr TlvField kIncomingAssociationRequestInfoFields[] = {
    {WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS, TlvFieldKind::Value, false,
     offsetof(WdiIncomingAssociationRequestInfo, Parameters),
     sizeof(WdiIncomingAssociationRequestValue)},
    {WDI_TLV_ASSOCIATION_REQUEST_FRAME, TlvFieldKind::Array, false,
     offsetof(WdiIncomingAssociationRequestInfo, RequestFrame), 1},
};
inline constexpr TlvMessage kWdiMsgIncomingAssociationRequestInfo{
    "INCOMING_ASSOCIATION_REQUEST_INFO", sizeof(WdiIncomingAssociationRequestInfo),
    kIncomingAssociationRequestInfoFields};

// The request itself is required, so the adapter's extra data is the one optional field and takes
// bit 0.
inline constexpr uint32_t WDI_AP_ASSOC_REQUEST_EXTRA_PRESENT = 0x1;
struct WdiApAssociationRequestReceived {
    uint32_t Presence;
    WdiIncomingAssociationRequestInfo Request;
    TlvArray ExtraData;  // bytes
};
// The first entry is a container, so the peer and the frame are TLVs nested inside it, while the
// extra data stands beside it at the outer level.
inline constexpr TlvField kApAssociationRequestReceivedFields[] = {
    {WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO, TlvFieldKind::Container, false,
     offsetof(WdiApAssociationRequestReceived, Request), sizeof(WdiIncomingAssociationRequestInfo),
     &kWdiMsgIncomingAssociationRequestInfo},
    {WDI_TLV_AP_ASSOCIATION_EXTRA_DATA, TlvFieldKind::Array, true,
     offsetof(WdiApAssociationRequestReceived, ExtraData), 1},
};
inline constexpr TlvMessage kWdiMsgApAssociationRequestReceived{
    "AP_ASSOCIATION_REQUEST_RECEIVED", sizeof(WdiApAssociationRequestReceived),
    kApAssociationRequestReceivedFields};

// OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE: the OS's decision, the
// elements it wants in the response, and the request it answers.
inline constexpr uint32_t WDI_AP_ASSOC_RESPONSE_IES_PRESENT = 0x1;
// Presence speaks for ResponseIes alone. Response and Request are required, so they need no test
// before use.
struct WdiSendApAssociationResponseParameters {
    uint32_t Presence;
    WdiAssociationResponseValue Response;
    TlvArray ResponseIes;  // bytes: whole elements
    WdiIncomingAssociationRequestInfo Request;
};
// A ceiling on the struct's size; since it embeds the request info, growth there counts against
// this limit too.
static_assert(sizeof(WdiSendApAssociationResponseParameters) <= 104);
// The table's order need not be read as importance: the optional elements stand between two
// required fields, yet they still take bit 0x1, because required entries are skipped in the
// numbering.
inline constexpr TlvField kSendApAssociationResponseFields[] = {
    {WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS, TlvFieldKind::Value, false,
     offsetof(WdiSendApAssociationResponseParameters, Response),
     sizeof(WdiAssociationResponseValue)},
    {WDI_TLV_VENDOR_SPECIFIC_IE, TlvFieldKind::Array, true,
     offsetof(WdiSendApAssociationResponseParameters, ResponseIes), 1},
    {WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO, TlvFieldKind::Container, false,
     offsetof(WdiSendApAssociationResponseParameters, Request),
     sizeof(WdiIncomingAssociationRequestInfo), &kWdiMsgIncomingAssociationRequestInfo},
};
inline constexpr TlvMessage kWdiMsgTaskSendApAssociationResponse{
    "TASK_SEND_AP_ASSOCIATION_RESPONSE", sizeof(WdiSendApAssociationResponseParameters),
    kSendApAssociationResponseFields};

// SEND_AP_ASSOCIATION_RESPONSE_COMPLETE: the peer with its security, the
// response sent (body after the header), the group owner's beacon body and
// the request's body when there are any, and the active PHY list.
inline constexpr uint32_t WDI_AP_ASSOC_COMPLETE_RESPONSE_PRESENT = 0x1;
// The numbering follows the table: response 0x1, beacon 0x2, request 0x4. The parameters and the
// PHY list are required and have no bit.
inline constexpr uint32_t WDI_AP_ASSOC_COMPLETE_BEACON_PRESENT = 0x2;
inline constexpr uint32_t WDI_AP_ASSOC_COMPLETE_REQUEST_PRESENT = 0x4;
struct WdiApAssociationResponseComplete {
    uint32_t Presence;
    WdiApAssociationCompleteValue Parameters;
    TlvArray ResponseFrame;   // bytes
    TlvArray BeaconFrame;     // bytes
    TlvArray RequestFrame;    // bytes
    // Counted in 4-byte values, unlike the three frames above, whose Count is a length in bytes.
    TlvArray ActivePhyTypes;  // u32
};
// The request frame has the same TLV id as in the request info, but there it is required and here
// it is optional, so code that handles it here must test its bit first.
inline constexpr TlvField kApAssociationResponseCompleteFields[] = {
    {WDI_TLV_AP_ASSOCIATION_COMPLETE_PARAMETERS, TlvFieldKind::Value, false,
     offsetof(WdiApAssociationResponseComplete, Parameters),
     sizeof(WdiApAssociationCompleteValue)},
    {WDI_TLV_ASSOCIATION_RESPONSE_FRAME, TlvFieldKind::Array, true,
     offsetof(WdiApAssociationResponseComplete, ResponseFrame), 1},
    {WDI_TLV_BEACON_PROBE_RESPONSE, TlvFieldKind::Array, true,
     offsetof(WdiApAssociationResponseComplete, BeaconFrame), 1},
    {WDI_TLV_ASSOCIATION_REQUEST_FRAME, TlvFieldKind::Array, true,
     offsetof(WdiApAssociationResponseComplete, RequestFrame), 1},
    {WDI_TLV_ACTIVE_PHY_TYPE_LIST, TlvFieldKind::Array, false,
     offsetof(WdiApAssociationResponseComplete, ActivePhyTypes), 4},
};
inline constexpr TlvMessage kWdiMsgApAssociationResponseComplete{
    "SEND_AP_ASSOCIATION_RESPONSE_COMPLETE", sizeof(WdiApAssociationResponseComplete),
    kApAssociationResponseCompleteFields};

// OID_WDI_TASK_P2P_DISCOVER: the discover mode (what to look for and how),
// the dwell times (the third is the time the whole discovery may take), the
// channels to search (a list of settings, each a band-channel list), the
// SSIDs to probe for and the OS's vendor elements for the probe requests
// (Wi-Fi Display and WPS, whose requested device types filter the results).
#pragma pack(push, 1)
struct WdiP2pDiscoverMode {
    // Packed, so the later words are unaligned: ForcedScan is at offset 4, ScanType at 5,
    // ScanRepeatCount at 9, LegacyNetworks at 13 and the last word at 14. That makes the 18 bytes
    // asserted below, where natural alignment would give 24.
    uint32_t DiscoverType;   // 1 device list, 2 social channels, 3 the listed channels, 0 auto
    uint8_t ForcedScan;
    uint32_t ScanType;       // 1 active, 2 passive, 3 auto
    uint32_t ScanRepeatCount;
    uint8_t LegacyNetworks;  // 1: networks without a Wi-Fi Direct element too
    uint32_t ReservedWord;
};
#pragma pack(pop)
static_assert(sizeof(WdiP2pDiscoverMode) == 18);

// Adds a level of nesting: the discover message holds a list of these, and each holds a list of
// band-channel records. Going through the channels therefore takes two loops, each with its own
// Count.
struct WdiP2pDiscoveryChannelSettings {
    TlvArray BandChannels;  // WdiBandChannel records
};
inline constexpr TlvField kP2pDiscoveryChannelFields[] = {
    {WDI_TLV_BAND_CHANNEL, TlvFieldKind::ContainerList, false,
     offsetof(WdiP2pDiscoveryChannelSettings, BandChannels), sizeof(WdiBandChannel),
     &kWdiMsgBandChannel},
};
inline constexpr TlvMessage kWdiMsgP2pDiscoveryChannels{
    "P2P_DISCOVERY_CHANNEL_SETTINGS", sizeof(WdiP2pDiscoveryChannelSettings),
    kP2pDiscoveryChannelFields};

// Presence bits, in message order.
inline constexpr uint32_t WDI_P2P_DISCOVER_CHANNELS_PRESENT = 0x1;
// The mode and the dwell times are required, so the channel settings, third in the table, own bit
// 0x1 and the SSID list comes next.
inline constexpr uint32_t WDI_P2P_DISCOVER_SSIDS_PRESENT = 0x2;
inline constexpr uint32_t WDI_P2P_DISCOVER_VENDOR_IE_PRESENT = 0x4;
struct WdiP2pDiscoverParameters {
    uint32_t Presence;
    WdiP2pDiscoverMode Mode;
    // Fills the gap after the 18-byte mode: 4 + 18 + 2 = 24, which puts the dwell times on a
    // 4-byte boundary.
    uint8_t Reserved[2];
    WdiScanDwellTime DwellTime;
    TlvArray ChannelSettings;  // WdiP2pDiscoveryChannelSettings records
    // Fixed-size records rather than raw bytes, so Count is the number of SSIDs and the TLV's
    // length is a multiple of sizeof(WdiScanSsid).
    TlvArray SsidList;         // WdiScanSsid
    TlvArray VendorIes;        // bytes
};
static_assert(sizeof(WdiP2pDiscoverParameters) <= 168);
// Two ways of carrying a list meet here. The channel settings are containers with TLVs inside,
// described by another message; the SSIDs are plain records laid end to end, described by their
// size alone.
inline constexpr TlvField kP2pDiscoverFields[] = {
    {WDI_TLV_P2P_DISCOVER_MODE, TlvFieldKind::Value, false,
     offsetof(WdiP2pDiscoverParameters, Mode), sizeof(WdiP2pDiscoverMode)},
    {WDI_TLV_SCAN_DWELL_TIME, TlvFieldKind::Value, false,
     offsetof(WdiP2pDiscoverParameters, DwellTime), sizeof(WdiScanDwellTime)},
    {WDI_TLV_P2P_DISCOVERY_CHANNEL_SETTINGS, TlvFieldKind::ContainerList, true,
     offsetof(WdiP2pDiscoverParameters, ChannelSettings), sizeof(WdiP2pDiscoveryChannelSettings),
     &kWdiMsgP2pDiscoveryChannels},
    {WDI_TLV_SCAN_SSID, TlvFieldKind::Array, true, offsetof(WdiP2pDiscoverParameters, SsidList),
     sizeof(WdiScanSsid)},
    {WDI_TLV_VENDOR_SPECIFIC_IE, TlvFieldKind::Array, true,
     offsetof(WdiP2pDiscoverParameters, VendorIes), 1},
};
inline constexpr TlvMessage kWdiMsgTaskP2pDiscover{
    "TASK_P2P_DISCOVER", sizeof(WdiP2pDiscoverParameters), kP2pDiscoverFields};

// OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME and
// OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME: the frame kind (1 GO
// negotiation request, 2 response, 3 confirmation, 4 invitation request, 5
// response, 6 provision discovery request, 7 response), the peer, the
// dialog token and the time the driver may take; then the kind's own
// record, the group, and the OS's extra elements.
inline constexpr uint32_t WDI_P2P_FRAME_GO_NEG_REQUEST = 1;
// Kinds 1, 4 and 6 belong to the request task and 2, 3, 5 and 7 to the response task. The GO
// negotiation confirmation counts as a response here, although it closes the exchange.
inline constexpr uint32_t WDI_P2P_FRAME_GO_NEG_RESPONSE = 2;
inline constexpr uint32_t WDI_P2P_FRAME_GO_NEG_CONFIRM = 3;
inline constexpr uint32_t WDI_P2P_FRAME_INVITATION_REQUEST = 4;
inline constexpr uint32_t WDI_P2P_FRAME_INVITATION_RESPONSE = 5;
inline constexpr uint32_t WDI_P2P_FRAME_PROV_DISC_REQUEST = 6;
inline constexpr uint32_t WDI_P2P_FRAME_PROV_DISC_RESPONSE = 7;
#pragma pack(push, 1)
// Both send tasks use this record, though under different TLV ids. The first four members take 4 +
// 6 + 1 + 1 = 12 bytes, so the two times lie at offsets 12 and 16 and the total is 20.
struct WdiP2pSendActionFrameParameters {
    uint32_t FrameType;
    uint8_t PeerDeviceAddress[6];
    uint8_t DialogToken;
    uint8_t Reserved;
    uint32_t SendTimeoutMs;
    uint32_t PostAckDwellTimeMs;
};
// The timeouts are at offsets 2 and 4, the address at 6 and the capability byte at 12, so the
// record ends at 13 with no padding.
struct WdiP2pGoNegotiationRequestParameters {
    uint8_t GoIntent;
    uint8_t TieBreaker;
    uint16_t GoConfigTimeoutMs;
    uint16_t ClientConfigTimeoutMs;
    uint8_t IntendedInterfaceAddress[6];
    uint8_t GroupCapability;
};
// The request's layout behind a leading status byte: each field lies one byte further on, for 13 +
// 1 = 14 bytes. The timeouts land on the odd offsets 3 and 5, so a request record cannot be laid
// over this one.
struct WdiP2pGoNegotiationResponseParameters {
    uint8_t Status;
    uint8_t GoIntent;
    uint8_t TieBreaker;
    uint16_t GoConfigTimeoutMs;
    uint16_t ClientConfigTimeoutMs;
    uint8_t IntendedInterfaceAddress[6];
    uint8_t GroupCapability;
};
// Just two bytes: unlike the request and the response, it has no intent, timeouts or address.
struct WdiP2pGoNegotiationConfirmationParameters {
    uint8_t Status;
    uint8_t GroupCapability;
};
struct WdiP2pInvitationRequestParameters {
    uint16_t GoConfigTimeoutMs;
    uint16_t ClientConfigTimeoutMs;
    uint8_t InvitationFlags;
    uint8_t SecondByte;
};
// The status byte pushes the timeouts to offsets 1 and 3, so the record is 5 bytes long only while
// it stays packed.
struct WdiP2pInvitationResponseParameters {
    uint8_t Status;
    uint16_t GoConfigTimeoutMs;
    uint16_t ClientConfigTimeoutMs;
};
// A single byte still gets its own TLV and presence bit, so a capability of 0 can be told from a
// record that was not sent.
struct WdiP2pProvisionDiscoveryRequestParameters {
    uint8_t GroupCapability;
};
// The group: its owner's device address and its SSID (at most 32 bytes;
// a longer length is refused).
struct WdiP2pGroupId {
    uint8_t DeviceAddress[6];
    // The SSID is not terminated; this length says how many of the 32 bytes count. The record
    // keeps its size of 6 + 1 + 32 = 39 bytes whatever the length: with a 9-byte SSID, the last 23
    // bytes are unused.
    uint8_t SsidLength;
    uint8_t Ssid[32];
};
// An operating channel as the P2P attribute carries it.
struct WdiP2pOperatingChannel {
    // Three raw bytes with no room for a terminator, so do not treat them as a C string.
    uint8_t CountryString[3];
    uint8_t OperatingClass;
    uint8_t ChannelNumber;
};
#pragma pack(pop)
// These records are sent as whole values, so a size that drifts would alter the message. The sums
// are 20, 13, 14 and 39 bytes, all without padding.
static_assert(sizeof(WdiP2pSendActionFrameParameters) == 20);
static_assert(sizeof(WdiP2pGoNegotiationRequestParameters) == 13);
static_assert(sizeof(WdiP2pGoNegotiationResponseParameters) == 14);
static_assert(sizeof(WdiP2pGroupId) == 39);

struct WdiP2pSendRequestActionFrame {
    uint32_t Presence;
    WdiP2pSendActionFrameParameters Parameters;
    // One of the three, as the frame type says.
    WdiP2pGoNegotiationRequestParameters GoNegotiationRequest;
    // The three kind records lie side by side and are not a union. Each has its own bit, so check
    // both FrameType and the matching bit before reading one.
    WdiP2pInvitationRequestParameters InvitationRequest;
    WdiP2pProvisionDiscoveryRequestParameters ProvisionDiscoveryRequest;
    WdiP2pGroupId GroupId;
    uint8_t GroupBssid[6];
    WdiP2pOperatingChannel OperatingChannel;
    // The packed members before it add up to 94 bytes with Presence, so the compiler pads ahead of
    // this array. That is harmless, since the table finds it through offsetof.
    TlvArray ExtraIes;  // bytes
};
struct WdiP2pSendResponseActionFrame {
    uint32_t Presence;
    WdiP2pSendActionFrameParameters Parameters;
    // Kinds 2, 3 and 5 have a record here. Kind 7, the provision discovery response, has none, so
    // it is known by Parameters.FrameType alone.
    WdiP2pGoNegotiationResponseParameters GoNegotiationResponse;
    WdiP2pGoNegotiationConfirmationParameters GoNegotiationConfirmation;
    WdiP2pInvitationResponseParameters InvitationResponse;
    WdiP2pGroupId GroupId;
    uint8_t GroupBssid[6];
    WdiP2pOperatingChannel OperatingChannel;
    TlvArray ExtraIes;  // bytes
};
// Ceilings for the two task structs. They differ, so a member added to both may fit the request
// and still fail the build for the response.
static_assert(sizeof(WdiP2pSendRequestActionFrame) <= 416);
static_assert(sizeof(WdiP2pSendResponseActionFrame) <= 376);
// Each kind's record is its own optional field; a task carries the one its
// frame type names.
inline constexpr TlvField kP2pSendRequestFields[] = {
    {WDI_TLV_P2P_SEND_ACTION_REQUEST_FRAME_PARAMETERS, TlvFieldKind::Value, false,
     offsetof(WdiP2pSendRequestActionFrame, Parameters), sizeof(WdiP2pSendActionFrameParameters)},
    {WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_PARAMETERS, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendRequestActionFrame, GoNegotiationRequest),
     sizeof(WdiP2pGoNegotiationRequestParameters)},
    {WDI_TLV_P2P_INVITATION_REQUEST_PARAMETERS, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendRequestActionFrame, InvitationRequest),
     sizeof(WdiP2pInvitationRequestParameters)},
    {WDI_TLV_P2P_PROVISION_DISCOVERY_REQUEST_PARAMETERS, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendRequestActionFrame, ProvisionDiscoveryRequest),
     sizeof(WdiP2pProvisionDiscoveryRequestParameters)},
    {WDI_TLV_P2P_GROUP_ID, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendRequestActionFrame, GroupId), sizeof(WdiP2pGroupId)},
    {WDI_TLV_P2P_GROUP_BSSID, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendRequestActionFrame, GroupBssid), 6},
    {WDI_TLV_P2P_CHANNEL_NUMBER, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendRequestActionFrame, OperatingChannel), sizeof(WdiP2pOperatingChannel)},
    {WDI_TLV_VENDOR_SPECIFIC_IE, TlvFieldKind::Array, true,
     offsetof(WdiP2pSendRequestActionFrame, ExtraIes), 1},
};
// Each message takes its size from its own struct. The request and response structs look alike but
// have different offsets, so neither may be decoded through the other's message.
inline constexpr TlvMessage kWdiMsgTaskP2pSendRequestActionFrame{
    "TASK_P2P_SEND_REQUEST_ACTION_FRAME", sizeof(WdiP2pSendRequestActionFrame),
    kP2pSendRequestFields};
// The common parameters come under another TLV id than in the request table, though the record
// type is the same. The group, channel and extra element entries use the same ids in both tables,
// with offsets into different structs.
inline constexpr TlvField kP2pSendResponseFields[] = {
    {WDI_TLV_P2P_ACTION_FRAME_RESPONSE_PARAMETERS, TlvFieldKind::Value, false,
     offsetof(WdiP2pSendResponseActionFrame, Parameters), sizeof(WdiP2pSendActionFrameParameters)},
    {WDI_TLV_P2P_GO_NEGOTIATION_RESPONSE_PARAMETERS, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendResponseActionFrame, GoNegotiationResponse),
     sizeof(WdiP2pGoNegotiationResponseParameters)},
    {WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_PARAMETERS, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendResponseActionFrame, GoNegotiationConfirmation),
     sizeof(WdiP2pGoNegotiationConfirmationParameters)},
    {WDI_TLV_P2P_INVITATION_RESPONSE_PARAMETERS, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendResponseActionFrame, InvitationResponse),
     sizeof(WdiP2pInvitationResponseParameters)},
    {WDI_TLV_P2P_GROUP_ID, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendResponseActionFrame, GroupId), sizeof(WdiP2pGroupId)},
    {WDI_TLV_P2P_GROUP_BSSID, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendResponseActionFrame, GroupBssid), 6},
    {WDI_TLV_P2P_CHANNEL_NUMBER, TlvFieldKind::Value, true,
     offsetof(WdiP2pSendResponseActionFrame, OperatingChannel), sizeof(WdiP2pOperatingChannel)},
    {WDI_TLV_VENDOR_SPECIFIC_IE, TlvFieldKind::Array, true,
     offsetof(WdiP2pSendResponseActionFrame, ExtraIes), 1},
};
inline constexpr TlvMessage kWdiMsgTaskP2pSendResponseActionFrame{
    "TASK_P2P_SEND_RESPONSE_ACTION_FRAME", sizeof(WdiP2pSendResponseActionFrame),
    kP2pSendResponseFields};
// Presence bits of the request message, field by field.
inline constexpr uint32_t WDI_P2P_REQ_GO_NEG_PRESENT = 0x1;
// The required parameters take no bit, so the three kind records come first, at 0x1, 0x2 and 0x4,
// followed by the group fields.
inline constexpr uint32_t WDI_P2P_REQ_INVITATION_PRESENT = 0x2;
inline constexpr uint32_t WDI_P2P_REQ_PROV_DISC_PRESENT = 0x4;
inline constexpr uint32_t WDI_P2P_REQ_GROUP_ID_PRESENT = 0x8;
inline constexpr uint32_t WDI_P2P_REQ_GROUP_BSSID_PRESENT = 0x10;
inline constexpr uint32_t WDI_P2P_REQ_CHANNEL_PRESENT = 0x20;
inline constexpr uint32_t WDI_P2P_REQ_EXTRA_IES_PRESENT = 0x40;
// And of the response message.
inline constexpr uint32_t WDI_P2P_RSP_GO_NEG_PRESENT = 0x1;
// The low bits mean something else than in the request message: 0x2 is the invitation there and
// the confirmation here. From 0x8 up the two sets agree, which makes a mix-up easy to overlook.
inline constexpr uint32_t WDI_P2P_RSP_CONFIRM_PRESENT = 0x2;
inline constexpr uint32_t WDI_P2P_RSP_INVITATION_PRESENT = 0x4;
inline constexpr uint32_t WDI_P2P_RSP_GROUP_ID_PRESENT = 0x8;
inline constexpr uint32_t WDI_P2P_RSP_GROUP_BSSID_PRESENT = 0x10;
inline constexpr uint32_t WDI_P2P_RSP_CHANNEL_PRESENT = 0x20;
inline constexpr uint32_t WDI_P2P_RSP_EXTRA_IES_PRESENT = 0x40;

// NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED: the frame kind (as
// the send tasks number them), the sender, the dialog token, and the P2P
// and other elements after the frame's fixed part.
#pragma pack(push, 1)
struct WdiP2pActionFrameInfo {
    // The four members take 4 + 6 + 1 + 1 = 12 bytes. FrameType decides how the elements that come
    // with the record are to be understood.
    uint32_t FrameType;
    uint8_t PeerAddress[6];
    uint8_t DialogToken;
    uint8_t Reserved;
};
#pragma pack(pop)
static_assert(sizeof(WdiP2pActionFrameInfo) == 12);
struct WdiP2pActionFrameReceived {
    uint32_t Presence;  // bit 0: elements
    WdiP2pActionFrameInfo Info;
    // When bit 0 is clear the frame came without elements, and this array is not to be read.
    TlvArray Elements;  // bytes
};
inline constexpr TlvField kP2pActionFrameReceivedFields[] = {
    {WDI_TLV_P2P_ACTION_FRAME_INFO, TlvFieldKind::Value, false,
     offsetof(WdiP2pActionFrameReceived, Info), sizeof(WdiP2pActionFrameInfo)},
    {WDI_TLV_P2P_ACTION_FRAME_IES, TlvFieldKind::Array, true,
     offsetof(WdiP2pActionFrameReceived, Elements), 1},
};
inline constexpr TlvMessage kWdiMsgP2pActionFrameReceived{
    "P2P_ACTION_FRAME_RECEIVED", sizeof(WdiP2pActionFrameReceived),
    kP2pActionFrameReceivedFields};

// NDIS_STATUS_WDI_INDICATION_P2P_SEND_{REQUEST,RESPONSE}_ACTION_FRAME_COMPLETE:
// the peer the frame went to, its dialog token and the elements it carried.
#pragma pack(push, 1)
struct WdiP2pSentFrameInfo {
    // Unlike the received record, this one holds no frame type; the peer and the dialog token are
    // what ties a completion to the frame that was sent. Its size is 6 + 1 + 1 = 8 bytes.
    uint8_t PeerAddress[6];
    uint8_t DialogToken;
    uint8_t Reserved;
};
#pragma pack(pop)
struct WdiP2pSendComplete {
    uint32_t Presence;  // bit 0: elements
    WdiP2pSentFrameInfo Info;
    TlvArray Elements;  // bytes
};
// The elements use the same TLV id as in the received indication, so both can be read by the same
// element code once their presence bit has been tested.
inline constexpr TlvField kP2pSendCompleteFields[] = {
    {WDI_TLV_P2P_SENT_FRAME_INFO, TlvFieldKind::Value, false, offsetof(WdiP2pSendComplete, Info),
     sizeof(WdiP2pSentFrameInfo)},
    {WDI_TLV_P2P_ACTION_FRAME_IES, TlvFieldKind::Array, true,
     offsetof(WdiP2pSendComplete, Elements), 1},
};
// One description serves the request and the response completion. The decoded record does not say
// which it was, so that has to be taken from the indication's status code.
inline constexpr TlvMessage kWdiMsgP2pSendComplete{"P2P_SEND_ACTION_FRAME_COMPLETE",
                                                   sizeof(WdiP2pSendComplete),
                                                   kP2pSendCompleteFields};

// NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL: the channel the
// group now operates on.
struct WdiP2pGroupOperatingChannel {
    // The same five-byte record as in the send tasks: country string, operating class and channel
    // number.
    WdiP2pOperatingChannel Channel;
};
// Required here, while the send tasks have this TLV as an optional field, so the struct needs no
// Presence word. The offset 0 holds as long as Channel stays the first member.
inline constexpr TlvField kP2pGroupOperatingChannelFields[] = {
    {WDI_TLV_P2P_CHANNEL_NUMBER, TlvFieldKind::Value, false, 0, sizeof(WdiP2pOperatingChannel)},
};
inline constexpr TlvMessage kWdiMsgP2pGroupOperatingChannel{
    "P2P_GROUP_OPERATING_CHANNEL", sizeof(WdiP2pGroupOperatingChannel),
    kP2pGroupOperatingChannelFields};

}  // namespace os::wdi
