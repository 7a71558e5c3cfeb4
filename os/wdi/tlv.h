// The WDI TLV library: for each message, Parse turns the TLV stream that
// follows the message header into the message's parameter record, Generate
// turns a record back into TLVs, and Cleanup releases what Parse allocated.
//
// A message is described by a table of its TLVs in message order. A
// parameter record starts with a u32 of presence bits (one per optional TLV,
// in message order, bit 0 first) when the message has optional TLVs, then
// holds every TLV's fields; a TLV that carries an array becomes a
// {count, pointer} pair. Parse bounds-checks every length against the
// buffer and refuses (NDIS_STATUS_INVALID_DATA) a TLV that overruns, a value
// of the wrong size, a repeated TLV and a missing mandatory TLV; unknown TLV
// types are skipped. A refused parse leaves the record zeroed with nothing
// allocated.
//
// A container TLV holds the TLVs of a nested message; its record sits inside
// the outer record. A container list is one container TLV repeated; its
// records become a {count, pointer} pair of nested records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "os/status.h"
#include "os/wdi/tlv_ids.h"

namespace os::wdi {

struct TlvContext {
    void* AllocationContext = nullptr;
    uint32_t PeerVersion = 0;
};

// The allocator the library takes its objects from. The driver installs its
// own; without one, blocks come zeroed from pool under tag "SC++".
using TlvAllocFn = void* (*)(size_t size);
using TlvFreeFn = void (*)(void* block);
void TlvSetAllocator(TlvAllocFn alloc, TlvFreeFn free);
inline constexpr char kTlvPoolTag[5] = "SC++";

enum class TlvFieldKind : uint8_t {
    Value,          // the value has exactly Size bytes, copied to the record at Offset
    Array,          // the value holds whole elements of Size bytes; a TlvArray at Offset
    Container,      // the value is Nested's TLVs; its record (Size bytes) at Offset
    ContainerList,  // repeated container TLVs; a TlvArray of Nested records at Offset
};

struct TlvMessage;

struct TlvField {
    uint16_t Type;
    TlvFieldKind Kind;
    bool Optional;
    uint16_t Offset;
    uint16_t Size;
    const TlvMessage* Nested = nullptr;
};

struct TlvArray {
    uint32_t Count;
    void* Elements;
};

struct TlvMessage {
    const char* Name;
    uint16_t RecordSize;
    std::span<const TlvField> Fields;
    bool HasPresence() const {
        for (const auto& f : Fields) {
            if (f.Optional) return true;
        }
        return false;
    }
};

NTSTATUS TlvParse(const TlvMessage& message, std::span<const uint8_t> tlvs,
                  const TlvContext* context, void* record, size_t recordSize);
// The TLV stream of a record, allocated from the library's allocator and
// released with TlvFreeGenerated. An empty stream gives null and length 0.
NTSTATUS TlvGenerate(const TlvMessage& message, const void* record, const TlvContext* context,
                     uint8_t** out, uint32_t* outLength);
void TlvFreeGenerated(uint8_t* buffer);
void TlvCleanup(const TlvMessage& message, void* record);

// Per-message entry points in the shape the driver's dispatch tables hold.
using TlvParseFn = NTSTATUS (*)(uint32_t length, const uint8_t* bytes, const TlvContext* context,
                                void* record);
using TlvCleanupFn = void (*)(void* record);

template <const TlvMessage& M>
NTSTATUS TlvParseMessage(uint32_t length, const uint8_t* bytes, const TlvContext* context,
                         void* record) {
    if (bytes == nullptr && length != 0) return MakeStatus(0xC0010015);
    return TlvParse(M, std::span<const uint8_t>(bytes, bytes == nullptr ? 0 : length), context,
                    record, M.RecordSize);
}
template <const TlvMessage& M>
void TlvCleanupMessage(void* record) {
    TlvCleanup(M, record);
}

// ---------------------------------------------------------------- messages

// OID_WDI_ABORT_TASK.
struct WdiCancelParameters {
    uint32_t TaskOid;
    uint32_t TransactionId;
    uint16_t PortId;
    uint8_t Reserved[2];
};
static_assert(sizeof(WdiCancelParameters) == 12);
inline constexpr TlvField kCancelFields[] = {
    {WDI_TLV_CANCEL_PARAMETERS, TlvFieldKind::Value, false, 0, 10},
};
inline constexpr TlvMessage kWdiMsgAbortTask{"ABORT_TASK", sizeof(WdiCancelParameters),
                                             kCancelFields};

// OID_WDI_TASK_DELETE_PORT.
struct WdiDeletePortParameters {
    uint16_t PortId;
};
static_assert(sizeof(WdiDeletePortParameters) == 2);
inline constexpr TlvField kDeletePortFields[] = {
    {WDI_TLV_DELETE_PORT_PARAMETERS, TlvFieldKind::Value, false, 0, 2},
};
inline constexpr TlvMessage kWdiMsgTaskDeletePort{"TASK_DELETE_PORT",
                                                  sizeof(WdiDeletePortParameters),
                                                  kDeletePortFields};

// OID_WDI_TASK_CHANGE_OPERATION_MODE.
struct WdiChangeOperationModeParameters {
    uint32_t OperationMode;
};
static_assert(sizeof(WdiChangeOperationModeParameters) == 4);
inline constexpr TlvField kOperationModeFields[] = {
    {WDI_TLV_OPERATION_MODE, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgTaskChangeOperationMode{
    "TASK_CHANGE_OPERATION_MODE", sizeof(WdiChangeOperationModeParameters), kOperationModeFields};

// OID_WDI_TASK_SET_RADIO_STATE.
struct WdiSetRadioStateParameters {
    uint8_t SoftwareRadioState;
};
static_assert(sizeof(WdiSetRadioStateParameters) == 1);
inline constexpr TlvField kRadioStateFields[] = {
    {WDI_TLV_RADIO_STATE_PARAMETERS, TlvFieldKind::Value, false, 0, 1},
};
inline constexpr TlvMessage kWdiMsgTaskSetRadioState{
    "TASK_SET_RADIO_STATE", sizeof(WdiSetRadioStateParameters), kRadioStateFields};

// OID_WDI_TASK_DISCONNECT.
struct WdiDisconnectParameters {
    uint8_t PeerMacAddress[6];
    uint16_t ReasonCode;
};
static_assert(sizeof(WdiDisconnectParameters) == 8);
inline constexpr TlvField kDisconnectFields[] = {
    {WDI_TLV_DISCONNECT_PARAMETERS, TlvFieldKind::Value, false, 0, 8},
};
inline constexpr TlvMessage kWdiMsgTaskDisconnect{"TASK_DISCONNECT",
                                                  sizeof(WdiDisconnectParameters),
                                                  kDisconnectFields};

// OID_WDI_TASK_DOT11_RESET.
inline constexpr uint32_t WDI_DOT11_RESET_MAC_PRESENT = 0x1;
struct WdiDot11ResetParameters {
    uint32_t Presence;
    uint8_t ResetType;
    uint8_t ConfiguredMacAddress[6];
    uint8_t Reserved;
};
static_assert(sizeof(WdiDot11ResetParameters) == 12);
static_assert(offsetof(WdiDot11ResetParameters, ConfiguredMacAddress) == 5);
inline constexpr TlvField kDot11ResetFields[] = {
    {WDI_TLV_DOT11_RESET_PARAMETERS, TlvFieldKind::Value, false, 4, 1},
    {WDI_TLV_CONFIGURED_MAC_ADDRESS, TlvFieldKind::Value, true, 5, 6},
};
inline constexpr TlvMessage kWdiMsgTaskDot11Reset{"TASK_DOT11_RESET",
                                                  sizeof(WdiDot11ResetParameters),
                                                  kDot11ResetFields};

// OID_WDI_TASK_CREATE_PORT.
struct WdiCreatePortParameters {
    uint32_t Presence;
    uint32_t OpModeMask;  // the OS's operation-mode value
    uint32_t NdisPortNumber;
    uint8_t MacAddress[6];  // presence bit 0
    uint8_t Reserved[2];
};
static_assert(sizeof(WdiCreatePortParameters) == 20);
inline constexpr uint32_t WDI_CREATE_PORT_MAC_PRESENT = 0x1;
inline constexpr TlvField kCreatePortFields[] = {
    {WDI_TLV_CREATE_PORT_PARAMETERS, TlvFieldKind::Value, false, 4, 8},
    {WDI_TLV_CREATE_PORT_MAC_ADDRESS, TlvFieldKind::Value, true, 12, 6},
};
inline constexpr TlvMessage kWdiMsgTaskCreatePort{"TASK_CREATE_PORT",
                                                  sizeof(WdiCreatePortParameters),
                                                  kCreatePortFields};

// NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE.
struct WdiCreatePortComplete {
    uint16_t PortNumber;
    uint8_t MacAddress[6];
};
static_assert(sizeof(WdiCreatePortComplete) == 8);
inline constexpr TlvField kCreatePortCompleteFields[] = {
    {WDI_TLV_PORT_ATTRIBUTES, TlvFieldKind::Value, false, 0, 8},
};
inline constexpr TlvMessage kWdiMsgCreatePortComplete{
    "CREATE_PORT_COMPLETE", sizeof(WdiCreatePortComplete), kCreatePortCompleteFields};

// NDIS_STATUS_WDI_INDICATION_RADIO_STATUS.
struct WdiRadioStatus {
    uint8_t SoftwareRadioState;
    uint8_t HardwareRadioState;
};
static_assert(sizeof(WdiRadioStatus) == 2);
inline constexpr TlvField kRadioStatusFields[] = {
    {WDI_TLV_RADIO_STATE, TlvFieldKind::Value, false, 0, 2},
};
inline constexpr TlvMessage kWdiMsgRadioStatus{"RADIO_STATUS", sizeof(WdiRadioStatus),
                                               kRadioStatusFields};

// NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED: the sender, where the
// frame came in, and its body after the 802.11 header.
struct WdiActionFrameChannel {
    uint32_t ChannelNumber;
    uint32_t BandId;
};
static_assert(sizeof(WdiActionFrameChannel) == 8);
struct WdiActionFrameReceived {
    uint8_t SenderAddress[6];
    uint8_t Reserved[2];
    WdiActionFrameChannel Channel;
    TlvArray Body;  // bytes
};
inline constexpr TlvField kActionFrameReceivedFields[] = {
    {WDI_TLV_ACTION_FRAME_SENDER, TlvFieldKind::Value, false, 0, 6},
    {WDI_TLV_ACTION_FRAME_CHANNEL, TlvFieldKind::Value, false,
     offsetof(WdiActionFrameReceived, Channel), sizeof(WdiActionFrameChannel)},
    {WDI_TLV_ACTION_FRAME_BODY, TlvFieldKind::Array, false, offsetof(WdiActionFrameReceived, Body),
     1},
};
inline constexpr TlvMessage kWdiMsgActionFrameReceived{
    "ACTION_FRAME_RECEIVED", sizeof(WdiActionFrameReceived), kActionFrameReceivedFields};

// OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME and
// OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME: where and to whom the frame
// goes, how long the driver may take to send it and to wait for the
// answer, and the frame body from its category on.
struct WdiSendActionFrameParameters {
    uint32_t ChannelNumber;
    uint32_t BandId;
    uint8_t Destination[6];
    uint8_t Reserved[2];
    uint32_t SendTimeoutMs;
    uint32_t PostAckDwellTimeMs;
};
static_assert(sizeof(WdiSendActionFrameParameters) == 24);
struct WdiSendActionFrame {
    WdiSendActionFrameParameters Parameters;
    TlvArray Body;  // bytes
};
inline constexpr TlvField kSendRequestActionFrameFields[] = {
    {WDI_TLV_SEND_ACTION_FRAME_REQUEST_PARAMETERS, TlvFieldKind::Value, false, 0,
     sizeof(WdiSendActionFrameParameters)},
    {WDI_TLV_ACTION_FRAME_BODY, TlvFieldKind::Array, false, offsetof(WdiSendActionFrame, Body), 1},
};
inline constexpr TlvMessage kWdiMsgTaskSendRequestActionFrame{
    "TASK_SEND_REQUEST_ACTION_FRAME", sizeof(WdiSendActionFrame), kSendRequestActionFrameFields};
inline constexpr TlvField kSendResponseActionFrameFields[] = {
    {WDI_TLV_SEND_ACTION_FRAME_RESPONSE_PARAMETERS, TlvFieldKind::Value, false, 0,
     sizeof(WdiSendActionFrameParameters)},
    {WDI_TLV_ACTION_FRAME_BODY, TlvFieldKind::Array, false, offsetof(WdiSendActionFrame, Body), 1},
};
inline constexpr TlvMessage kWdiMsgTaskSendResponseActionFrame{
    "TASK_SEND_RESPONSE_ACTION_FRAME", sizeof(WdiSendActionFrame), kSendResponseActionFrameFields};

// The reply to OID_WDI_SET_POWER_STATE.
struct WdiSetPowerStateResponse {
    uint32_t Value;
};
inline constexpr TlvField kSetPowerStateResponseFields[] = {
    {WDI_TLV_POWER_STATE_RESPONSE, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgSetPowerStateResponse{
    "SET_POWER_STATE_RESPONSE", sizeof(WdiSetPowerStateResponse), kSetPowerStateResponseFields};

// NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST: one BSS as the driver heard it.
// The frames are the bodies after the 802.11 header; the fixed members are
// wire records (little-endian, packed).
#pragma pack(push, 1)
struct WdiBssEntrySignalInfo {
    int32_t Rssi;          // dBm
    uint32_t LinkQuality;  // 0..100
};
static_assert(sizeof(WdiBssEntrySignalInfo) == 8);
struct WdiBssEntryChannelInfo {
    uint32_t ChannelNumber;
    uint32_t BandId;
};
static_assert(sizeof(WdiBssEntryChannelInfo) == 8);
struct WdiBssEntryAgeInfo {
    uint64_t HostTimestamp;  // system time, 100 ns units
    uint8_t Reported;        // 1 once the entry was reported before
};
static_assert(sizeof(WdiBssEntryAgeInfo) == 9);
#pragma pack(pop)
struct WdiBssEntry {
    uint32_t Presence;  // bit 0 probe response, 1 beacon, 2 channel, 3 device context
    uint8_t Bssid[6];
    uint8_t Reserved[2];
    TlvArray ProbeResponse;  // bytes
    TlvArray Beacon;         // bytes
    WdiBssEntrySignalInfo Signal;
    WdiBssEntryChannelInfo Channel;
    uint32_t DeviceContext;
    WdiBssEntryAgeInfo Age;
};
inline constexpr TlvField kBssEntryFields[] = {
    {WDI_TLV_BSSID, TlvFieldKind::Value, false, offsetof(WdiBssEntry, Bssid), 6},
    {WDI_TLV_PROBE_RESPONSE_FRAME, TlvFieldKind::Array, true, offsetof(WdiBssEntry, ProbeResponse),
     1},
    {WDI_TLV_BEACON_FRAME, TlvFieldKind::Array, true, offsetof(WdiBssEntry, Beacon), 1},
    {WDI_TLV_BSS_ENTRY_SIGNAL_INFO, TlvFieldKind::Value, false, offsetof(WdiBssEntry, Signal),
     sizeof(WdiBssEntrySignalInfo)},
    {WDI_TLV_BSS_ENTRY_CHANNEL_INFO, TlvFieldKind::Value, true, offsetof(WdiBssEntry, Channel),
     sizeof(WdiBssEntryChannelInfo)},
    {WDI_TLV_BSS_ENTRY_DEVICE_CONTEXT, TlvFieldKind::Value, true,
     offsetof(WdiBssEntry, DeviceContext), 4},
    {WDI_TLV_BSS_ENTRY_AGE_INFO, TlvFieldKind::Value, false, offsetof(WdiBssEntry, Age),
     sizeof(WdiBssEntryAgeInfo)},
};
inline constexpr TlvMessage kWdiMsgBssEntry{"BSS_ENTRY_LIST", sizeof(WdiBssEntry), kBssEntryFields};

// The reply to OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN.
struct WdiNextDialogToken {
    uint8_t Token;
};
inline constexpr TlvField kNextDialogTokenFields[] = {
    {WDI_TLV_ACTION_FRAME_DIALOG_TOKEN, TlvFieldKind::Value, false, 0, 1},
};
inline constexpr TlvMessage kWdiMsgNextDialogToken{"NEXT_ACTION_FRAME_DIALOG_TOKEN",
                                                   sizeof(WdiNextDialogToken), kNextDialogTokenFields};

// The reply to OID_WDI_GET_STATISTICS: MAC counters per peer, PHY counters
// per PHY type. The entries are wire records.
inline constexpr uint32_t WDI_MAC_COUNTER_COUNT = 13;
inline constexpr uint32_t WDI_PHY_COUNTER_COUNT = 18;
#pragma pack(push, 1)
struct WdiMacStatisticsEntry {
    uint8_t PeerMacAddress[6];
    uint8_t Reserved[2];
    uint64_t Counters[WDI_MAC_COUNTER_COUNT];
};
static_assert(sizeof(WdiMacStatisticsEntry) == 112);
struct WdiPhyStatisticsEntry {
    uint32_t PhyType;
    uint32_t Reserved;
    uint64_t Counters[WDI_PHY_COUNTER_COUNT];
};
static_assert(sizeof(WdiPhyStatisticsEntry) == 152);
#pragma pack(pop)
struct WdiStatistics {
    TlvArray MacStatistics;  // WdiMacStatisticsEntry
    TlvArray PhyStatistics;  // WdiPhyStatisticsEntry
};
inline constexpr TlvField kStatisticsFields[] = {
    {WDI_TLV_MAC_STATISTICS, TlvFieldKind::Array, false, offsetof(WdiStatistics, MacStatistics),
     sizeof(WdiMacStatisticsEntry)},
    {WDI_TLV_PHY_STATISTICS, TlvFieldKind::Array, false, offsetof(WdiStatistics, PhyStatistics),
     sizeof(WdiPhyStatisticsEntry)},
};
inline constexpr TlvMessage kWdiMsgStatistics{"STATISTICS", sizeof(WdiStatistics),
                                              kStatisticsFields};

// ---------------------------------------------------------------- adapter capabilities
//
// The fixed members are wire records: packed, little-endian, copied to and
// from the TLV value as they stand.
#pragma pack(push, 1)
struct WdiDisassociationValue {
    uint8_t PeerMacAddress[6];
    uint32_t Reason;
};
static_assert(sizeof(WdiDisassociationValue) == 10);

struct WdiInterfaceCapabilities {
    uint32_t MaxMtuSize;
    uint32_t MaxMulticastListSize;
    uint16_t BackFillSize;
    uint8_t PermanentMacAddress[6];
    uint32_t MaxTxRate;
    uint32_t MaxRxRate;
    uint8_t InterconnectType;
    uint8_t SupportsPowerManagement;
    uint8_t SupportsDot11MibStatistics;
    uint8_t SupportsWakeOnLan;
    uint8_t SupportsActionFramesOnLowPower;
    uint8_t NumTxStreams;
    uint8_t NumRxStreams;
    uint8_t NumChannels;
    uint8_t SupportsLowPower;
    uint8_t SupportsDynamicSmps;
    uint8_t SupportsMiracast;
    uint8_t HardwareRadioOffMask[6];
    uint32_t MaxScanSsidListSize;
    uint8_t SupportsOffloadCapabilities;
    uint8_t SupportsFastTransition;
    uint8_t SupportsMultipleBands;
    uint8_t SupportsIpDscpMapping;
    uint8_t SupportsEcsa;
    uint8_t SupportsHotspotIndication;
    uint8_t SupportsDot11Roaming;
    uint8_t SupportsBeaconReport;
    uint8_t SupportsMloRoaming;
};
static_assert(sizeof(WdiInterfaceCapabilities) == 54);

struct WdiStationCapabilities {
    uint32_t ScanSsidListSize;
    uint32_t DesiredBssidListSize;
    uint32_t DesiredSsidListSize;
    uint32_t PrivacyExemptionListSize;
    uint32_t KeyMappingTableSize;
    uint32_t DefaultKeyTableSize;
    uint32_t WepKeyValueMaxLength;
    uint32_t MaxNumPerSta;
    uint8_t SupportedQosFlags;
    uint8_t HostFipsModeImplemented;
    uint8_t MfpCapable;
    uint8_t AutoPowerSaveMode;
    uint8_t BssListCachemode;
    uint8_t ConnectBssSelectionOverride;
    uint32_t MaxNetworkOffloadListSize;
    uint8_t Reserved[5];
};
static_assert(sizeof(WdiStationCapabilities) == 47);

struct WdiApCapabilities {
    uint32_t ScanSsidListSize;
    uint32_t DesiredSsidListSize;
    uint32_t PrivacyExemptionListSize;
    uint32_t AssociationTableSize;
    uint32_t KeyMappingTableSize;
    uint32_t DefaultKeyTableSize;
    uint32_t WepKeyValueMaxLength;
    uint8_t SupportsWps;
};
static_assert(sizeof(WdiApCapabilities) == 29);

struct WdiVirtualizationCapabilities {
    uint8_t ActDirectAccess;
    uint8_t NumStaPorts;
    uint8_t ComboPortSupport;
    uint8_t SimultaneousOpsSupport;
    uint8_t NumApPorts;
    uint8_t NumP2pPorts;
};
static_assert(sizeof(WdiVirtualizationCapabilities) == 6);

struct WdiP2pCapabilities {
    uint8_t ConcurrentGoCount;
    uint8_t ConcurrentClientCount;
    uint32_t WpsVersionSupport;
    uint8_t ServiceDiscoverySupported;
    uint8_t ServiceNameDiscoverySupported;
    uint8_t ServiceInfoDiscoverySupported;
    uint32_t ServiceNameAdvertisementsMaxBytesSupported;
    uint32_t ServiceInfoAdvertisementsMaxBytesSupported;
    uint8_t BackgroundDiscoverySupported;
    uint8_t ClientDiscoverabilitySupported;
    uint8_t InfrastructureManagementSupported;
    uint8_t DeviceAddressCount;
    uint8_t DeviceAddress[6];
    uint32_t DiscoveryFilterListSize;
    uint8_t GroupOwnerTimeToLive;
    uint32_t MaxSecondaryAdapterTypeListSize;
    uint8_t GoNegotiationSupported;
    uint8_t InvitationSupported;
    uint8_t ProvisionDiscoverySupported;
    uint8_t Reserved1;
    uint8_t Reserved2;
};
static_assert(sizeof(WdiP2pCapabilities) == 41);

struct WdiDatapathCapabilities {
    uint32_t InterconnectType;
    uint8_t MaxNumTxQueues;
    uint8_t TxTargetPriorityQueueing;
    uint16_t MaxTxMpdusPerBurst;
    uint8_t TxExplicitSendCompleteFlagRequired;
    uint16_t MaxRxMpdusPerBurst;
    uint16_t MaxNumPeers;
    uint8_t RxTxForwarding;
    uint32_t TxHeadroomBytes;
};
static_assert(sizeof(WdiDatapathCapabilities) == 18);

struct WdiBandCapabilities {
    uint32_t BandId;
    uint8_t BandState;
};
static_assert(sizeof(WdiBandCapabilities) == 5);

struct WdiPhyCapabilities {
    uint32_t PhyType;
    uint8_t SupportsDot11MibCounters;
    uint32_t MaxFragmentThreshold;
    uint32_t MinFragmentThreshold;
    uint32_t ShortSlotSupport;
};
static_assert(sizeof(WdiPhyCapabilities) == 17);

struct WdiDataRateEntry {
    uint8_t Flags;
    uint16_t RateValue;  // in 500 kbit/s
};
static_assert(sizeof(WdiDataRateEntry) == 3);
#pragma pack(pop)

// NDIS_STATUS_WDI_INDICATION_DISASSOCIATION: the peer and a WDI association
// status.
struct WdiDisassociation {
    WdiDisassociationValue Parameters;
};
inline constexpr TlvField kDisassociationFields[] = {
    {WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS, TlvFieldKind::Value, false, 0,
     sizeof(WdiDisassociationValue)},
};
inline constexpr TlvMessage kWdiMsgDisassociation{"DISASSOCIATION", sizeof(WdiDisassociation),
                                                  kDisassociationFields};

struct WdiAlgorithmPair {
    uint32_t AuthAlgorithm;
    uint32_t CipherAlgorithm;
};
static_assert(sizeof(WdiAlgorithmPair) == 8);

struct WdiChannelMapping {
    uint32_t ChannelNumber;
    uint32_t ChannelCenterFrequency;  // MHz
};
static_assert(sizeof(WdiChannelMapping) == 8);

struct WdiMacAddress {
    uint8_t Address[6];
};
static_assert(sizeof(WdiMacAddress) == 6);

// Records of the containers. A TlvArray holds elements of the named type.
struct WdiInterfaceAttributes {
    WdiInterfaceCapabilities InterfaceCapabilities;
    TlvArray FirmwareVersion;  // bytes
};
struct WdiStationAttributes {
    uint32_t Presence;  // bits 0-2: the three algorithm lists
    WdiStationCapabilities StationCapabilities;
    TlvArray UnicastAlgorithms;          // WdiAlgorithmPair
    TlvArray MulticastDataAlgorithms;    // WdiAlgorithmPair
    TlvArray MulticastMgmtAlgorithms;    // WdiAlgorithmPair
};
struct WdiCommunicationAttributes {
    uint32_t CommunicationCapabilities;
};
struct WdiApAttributes {
    WdiApCapabilities ApCapabilities;
    TlvArray UnicastAlgorithms;        // WdiAlgorithmPair
    TlvArray MulticastDataAlgorithms;  // WdiAlgorithmPair
};
struct WdiVirtualizationAttributes {
    WdiVirtualizationCapabilities VirtualizationCapabilities;
};
struct WdiP2pAttributes {
    WdiP2pCapabilities P2pCapabilities;
    TlvArray InterfaceAddresses;  // WdiMacAddress
};
struct WdiDatapathAttributes {
    WdiDatapathCapabilities DatapathCapabilities;
};
struct WdiBandInfo {
    WdiBandCapabilities BandCapabilities;
    TlvArray PhyTypes;       // u32
    TlvArray Channels;       // WdiChannelMapping
    TlvArray ChannelWidths;  // u32
};
struct WdiPhyInfo {
    WdiPhyCapabilities PhyCapabilities;
    TlvArray TxPowerLevels;  // u32
    TlvArray DataRates;      // WdiDataRateEntry
};

// The reply to OID_WDI_GET_ADAPTER_CAPABILITIES. Presence bits: 0
// communication configuration, 1 access point, 2 virtualization, 3 Wi-Fi
// Direct, 4 data path, 5 band list, 6 PHY list.
inline constexpr uint32_t WDI_CAP_COMMUNICATION = 0x1;
inline constexpr uint32_t WDI_CAP_AP = 0x2;
inline constexpr uint32_t WDI_CAP_VIRTUALIZATION = 0x4;
inline constexpr uint32_t WDI_CAP_P2P = 0x8;
inline constexpr uint32_t WDI_CAP_DATAPATH = 0x10;
inline constexpr uint32_t WDI_CAP_BAND_INFO = 0x20;
inline constexpr uint32_t WDI_CAP_PHY_INFO = 0x40;
inline constexpr uint32_t WDI_CAP_PM = 0x80;

// The wake-on-WLAN side of the adapter's power management: what wakes the
// host, the pattern limits, the protocol offloads and the lowest device
// states each wake works from.
#pragma pack(push, 1)
struct WdiPmCapabilities {
    uint32_t AttributeFlags;
    uint32_t Flags;  // 0x1: the wake packet is indicated
    uint32_t SupportedWoLPacketPatterns;
    uint32_t NumTotalWoLPatterns;
    uint32_t MaxWoLPatternSize;
    uint32_t MaxWoLPatternOffset;
    uint32_t MaxWoLPacketSaveBuffer;
    uint32_t SupportedProtocolOffloads;
    uint32_t NumArpOffloadIPv4Addresses;
    uint32_t NumNSOffloadIPv6Addresses;
    uint32_t MinMagicPacketWakeUp;
    uint32_t MinPatternWakeUp;
    uint32_t MinLinkChangeWakeUp;
    uint32_t SupportedWakeUpEvents;
    uint32_t MediaSpecificWakeUpEvents;
};
static_assert(sizeof(WdiPmCapabilities) == 60);
#pragma pack(pop)
struct WdiAdapterCapabilities {
    uint32_t Presence;
    WdiInterfaceAttributes InterfaceAttributes;
    WdiStationAttributes StationAttributes;
    WdiCommunicationAttributes CommunicationAttributes;
    WdiApAttributes ApAttributes;
    WdiVirtualizationAttributes VirtualizationAttributes;
    WdiP2pAttributes P2pAttributes;
    WdiDatapathAttributes DatapathAttributes;
    TlvArray Bands;  // WdiBandInfo
    TlvArray Phys;   // WdiPhyInfo
    WdiPmCapabilities PmCapabilities;
};

inline constexpr TlvField kInterfaceAttributesFields[] = {
    {WDI_TLV_INTERFACE_CAPABILITIES, TlvFieldKind::Value, false,
     offsetof(WdiInterfaceAttributes, InterfaceCapabilities), sizeof(WdiInterfaceCapabilities)},
    {WDI_TLV_FIRMWARE_VERSION, TlvFieldKind::Array, false,
     offsetof(WdiInterfaceAttributes, FirmwareVersion), 1},
};
inline constexpr TlvMessage kWdiMsgInterfaceAttributes{
    "INTERFACE_ATTRIBUTES", sizeof(WdiInterfaceAttributes), kInterfaceAttributesFields};

inline constexpr TlvField kStationAttributesFields[] = {
    {WDI_TLV_STATION_CAPABILITIES, TlvFieldKind::Value, false,
     offsetof(WdiStationAttributes, StationCapabilities), sizeof(WdiStationCapabilities)},
    {WDI_TLV_UNICAST_ALGORITHM_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStationAttributes, UnicastAlgorithms), sizeof(WdiAlgorithmPair)},
    {WDI_TLV_MULTICAST_DATA_ALGORITHM_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStationAttributes, MulticastDataAlgorithms), sizeof(WdiAlgorithmPair)},
    {WDI_TLV_MULTICAST_MGMT_ALGORITHM_LIST, TlvFieldKind::Array, true,
     offsetof(WdiStationAttributes, MulticastMgmtAlgorithms), sizeof(WdiAlgorithmPair)},
};
inline constexpr TlvMessage kWdiMsgStationAttributes{
    "STATION_ATTRIBUTES", sizeof(WdiStationAttributes), kStationAttributesFields};

inline constexpr TlvField kCommunicationAttributesFields[] = {
    {WDI_TLV_COMMUNICATION_CAPABILITIES, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgCommunicationAttributes{
    "COMMUNICATION_CONFIGURATION_ATTRIBUTES", sizeof(WdiCommunicationAttributes),
    kCommunicationAttributesFields};

inline constexpr TlvField kApAttributesFields[] = {
    {WDI_TLV_AP_CAPABILITIES, TlvFieldKind::Value, false, offsetof(WdiApAttributes, ApCapabilities),
     sizeof(WdiApCapabilities)},
    {WDI_TLV_UNICAST_ALGORITHM_LIST, TlvFieldKind::Array, false,
     offsetof(WdiApAttributes, UnicastAlgorithms), sizeof(WdiAlgorithmPair)},
    {WDI_TLV_MULTICAST_DATA_ALGORITHM_LIST, TlvFieldKind::Array, false,
     offsetof(WdiApAttributes, MulticastDataAlgorithms), sizeof(WdiAlgorithmPair)},
};
inline constexpr TlvMessage kWdiMsgApAttributes{"AP_ATTRIBUTES", sizeof(WdiApAttributes),
                                                kApAttributesFields};

inline constexpr TlvField kVirtualizationAttributesFields[] = {
    {WDI_TLV_VIRTUALIZATION_CAPABILITIES, TlvFieldKind::Value, false, 0,
     sizeof(WdiVirtualizationCapabilities)},
};
inline constexpr TlvMessage kWdiMsgVirtualizationAttributes{
    "VIRTUALIZATION_ATTRIBUTES", sizeof(WdiVirtualizationAttributes),
    kVirtualizationAttributesFields};

inline constexpr TlvField kP2pAttributesFields[] = {
    {WDI_TLV_P2P_CAPABILITIES, TlvFieldKind::Value, false,
     offsetof(WdiP2pAttributes, P2pCapabilities), sizeof(WdiP2pCapabilities)},
    {WDI_TLV_P2P_INTERFACE_ADDRESS_LIST, TlvFieldKind::Array, false,
     offsetof(WdiP2pAttributes, InterfaceAddresses), sizeof(WdiMacAddress)},
};
inline constexpr TlvMessage kWdiMsgP2pAttributes{"P2P_ATTRIBUTES", sizeof(WdiP2pAttributes),
                                                 kP2pAttributesFields};

inline constexpr TlvField kDatapathAttributesFields[] = {
    {WDI_TLV_DATAPATH_CAPABILITIES, TlvFieldKind::Value, false, 0,
     sizeof(WdiDatapathCapabilities)},
};
inline constexpr TlvMessage kWdiMsgDatapathAttributes{
    "DATAPATH_ATTRIBUTES", sizeof(WdiDatapathAttributes), kDatapathAttributesFields};

inline constexpr TlvField kBandInfoFields[] = {
    {WDI_TLV_BAND_CAPABILITIES, TlvFieldKind::Value, false,
     offsetof(WdiBandInfo, BandCapabilities), sizeof(WdiBandCapabilities)},
    {WDI_TLV_PHY_TYPE_LIST, TlvFieldKind::Array, false, offsetof(WdiBandInfo, PhyTypes), 4},
    {WDI_TLV_CHANNEL_LIST, TlvFieldKind::Array, false, offsetof(WdiBandInfo, Channels),
     sizeof(WdiChannelMapping)},
    {WDI_TLV_CHANNEL_WIDTH_LIST, TlvFieldKind::Array, false, offsetof(WdiBandInfo, ChannelWidths),
     4},
};
inline constexpr TlvMessage kWdiMsgBandInfo{"BAND_INFO", sizeof(WdiBandInfo), kBandInfoFields};

inline constexpr TlvField kPhyInfoFields[] = {
    {WDI_TLV_PHY_CAPABILITIES, TlvFieldKind::Value, false, offsetof(WdiPhyInfo, PhyCapabilities),
     sizeof(WdiPhyCapabilities)},
    {WDI_TLV_TX_POWER_LEVEL_LIST, TlvFieldKind::Array, false, offsetof(WdiPhyInfo, TxPowerLevels),
     4},
    {WDI_TLV_DATA_RATE_LIST, TlvFieldKind::Array, false, offsetof(WdiPhyInfo, DataRates),
     sizeof(WdiDataRateEntry)},
};
inline constexpr TlvMessage kWdiMsgPhyInfo{"PHY_INFO", sizeof(WdiPhyInfo), kPhyInfoFields};

inline constexpr TlvField kAdapterCapabilitiesFields[] = {
    {WDI_TLV_INTERFACE_ATTRIBUTES, TlvFieldKind::Container, false,
     offsetof(WdiAdapterCapabilities, InterfaceAttributes), sizeof(WdiInterfaceAttributes),
     &kWdiMsgInterfaceAttributes},
    {WDI_TLV_STATION_ATTRIBUTES, TlvFieldKind::Container, false,
     offsetof(WdiAdapterCapabilities, StationAttributes), sizeof(WdiStationAttributes),
     &kWdiMsgStationAttributes},
    {WDI_TLV_COMMUNICATION_CONFIGURATION_ATTRIBUTES, TlvFieldKind::Container, true,
     offsetof(WdiAdapterCapabilities, CommunicationAttributes), sizeof(WdiCommunicationAttributes),
     &kWdiMsgCommunicationAttributes},
    {WDI_TLV_AP_ATTRIBUTES, TlvFieldKind::Container, true,
     offsetof(WdiAdapterCapabilities, ApAttributes), sizeof(WdiApAttributes),
     &kWdiMsgApAttributes},
    {WDI_TLV_VIRTUALIZATION_ATTRIBUTES, TlvFieldKind::Container, true,
     offsetof(WdiAdapterCapabilities, VirtualizationAttributes),
     sizeof(WdiVirtualizationAttributes), &kWdiMsgVirtualizationAttributes},
    {WDI_TLV_P2P_ATTRIBUTES, TlvFieldKind::Container, true,
     offsetof(WdiAdapterCapabilities, P2pAttributes), sizeof(WdiP2pAttributes),
     &kWdiMsgP2pAttributes},
    {WDI_TLV_DATAPATH_ATTRIBUTES, TlvFieldKind::Container, true,
     offsetof(WdiAdapterCapabilities, DatapathAttributes), sizeof(WdiDatapathAttributes),
     &kWdiMsgDatapathAttributes},
    {WDI_TLV_BAND_INFO, TlvFieldKind::ContainerList, true,
     offsetof(WdiAdapterCapabilities, Bands), sizeof(WdiBandInfo), &kWdiMsgBandInfo},
    {WDI_TLV_PHY_INFO, TlvFieldKind::ContainerList, true, offsetof(WdiAdapterCapabilities, Phys),
     sizeof(WdiPhyInfo), &kWdiMsgPhyInfo},
    {WDI_TLV_PM_CAPABILITIES, TlvFieldKind::Value, true,
     offsetof(WdiAdapterCapabilities, PmCapabilities), sizeof(WdiPmCapabilities)},
};
inline constexpr TlvMessage kWdiMsgGetAdapterCapabilities{
    "GET_ADAPTER_CAPABILITIES", sizeof(WdiAdapterCapabilities), kAdapterCapabilitiesFields};

// ---------------------------------------------------------------- scan task
//
// OID_WDI_TASK_SCAN. The SSID list is one TLV of 33-byte entries, a length
// byte and 32 bytes (the length is the OS's word: a driver checks it); the
// band-channel list is a container list of {band id, u32 channel numbers};
// the 6 GHz list is one TLV of {BSSID, channel, channel information}.
#pragma pack(push, 1)
struct WdiScanSsid {
    uint8_t Length;
    uint8_t Bytes[32];
};
static_assert(sizeof(WdiScanSsid) == 33);

struct WdiScanMode {
    uint32_t ScanType;     // 1 active, 2 passive, 3 auto
    uint32_t ScanTrigger;  // 2 background, 3 and 6 roaming, others as they come
};
static_assert(sizeof(WdiScanMode) == 8);

struct WdiScanDwellTime {
    uint32_t ActiveChannelDwellTime;
    uint32_t PassiveChannelDwellTime;
    uint32_t MaximumScanTime;
};
static_assert(sizeof(WdiScanDwellTime) == 12);

struct WdiScan6GhzEntry {
    uint8_t Bssid[6];
    uint8_t ChannelNumber;
    uint8_t ChannelInfo;
};
static_assert(sizeof(WdiScan6GhzEntry) == 8);
#pragma pack(pop)

struct WdiBandChannel {
    uint32_t BandId;
    TlvArray Channels;  // u32, the low byte is the channel
};
inline constexpr TlvField kBandChannelFields[] = {
    {WDI_TLV_BAND_ID, TlvFieldKind::Value, false, offsetof(WdiBandChannel, BandId), 4},
    {WDI_TLV_CHANNEL_NUMBER_LIST, TlvFieldKind::Array, false, offsetof(WdiBandChannel, Channels),
     4},
};
inline constexpr TlvMessage kWdiMsgBandChannel{"BAND_CHANNEL", sizeof(WdiBandChannel),
                                               kBandChannelFields};

// Presence bits, in message order.
inline constexpr uint32_t WDI_SCAN_SSID_LIST_PRESENT = 0x1;
inline constexpr uint32_t WDI_SCAN_VENDOR_IE_PRESENT = 0x2;
inline constexpr uint32_t WDI_SCAN_BAND_CHANNEL_PRESENT = 0x4;
inline constexpr uint32_t WDI_SCAN_6GHZ_PRESENT = 0x8;
struct WdiScanParameters {
    uint32_t Presence;
    uint8_t Bssid[6];
    uint8_t Reserved[2];
    TlvArray SsidList;         // WdiScanSsid
    TlvArray VendorIes;        // bytes
    WdiScanMode ScanMode;
    WdiScanDwellTime DwellTime;
    TlvArray BandChannels;     // WdiBandChannel records
    TlvArray Band6GhzChannels; // WdiScan6GhzEntry
};
inline constexpr TlvField kScanFields[] = {
    {WDI_TLV_SCAN_BSSID, TlvFieldKind::Value, false, offsetof(WdiScanParameters, Bssid), 6},
    {WDI_TLV_SCAN_SSID, TlvFieldKind::Array, true, offsetof(WdiScanParameters, SsidList),
     sizeof(WdiScanSsid)},
    {WDI_TLV_VENDOR_SPECIFIC_IE, TlvFieldKind::Array, true, offsetof(WdiScanParameters, VendorIes),
     1},
    {WDI_TLV_SCAN_MODE, TlvFieldKind::Value, false, offsetof(WdiScanParameters, ScanMode),
     sizeof(WdiScanMode)},
    {WDI_TLV_SCAN_DWELL_TIME, TlvFieldKind::Value, false, offsetof(WdiScanParameters, DwellTime),
     sizeof(WdiScanDwellTime)},
    {WDI_TLV_BAND_CHANNEL, TlvFieldKind::ContainerList, true,
     offsetof(WdiScanParameters, BandChannels), sizeof(WdiBandChannel), &kWdiMsgBandChannel},
    {WDI_TLV_6_GHZ_BAND_CHANNEL, TlvFieldKind::Array, true,
     offsetof(WdiScanParameters, Band6GhzChannels), sizeof(WdiScan6GhzEntry)},
};
inline constexpr TlvMessage kWdiMsgTaskScan{"TASK_SCAN", sizeof(WdiScanParameters), kScanFields};

// ---------------------------------------------------------------- connect and roam tasks
//
// OID_WDI_TASK_CONNECT and OID_WDI_TASK_ROAM share one message. The
// settings are one fixed TLV; the SSID, the algorithm lists and the element
// TLVs are arrays (the SSID's length is the OS's word: the driver checks
// it); each candidate BSS is a container of its BSSID and optional PMKID and
// fast-transition data.
#pragma pack(push, 1)
struct WdiConnectionSettings {
    uint8_t RequestKind;       // 1: a roam the OS asks for
    uint8_t HiddenNetwork;     // copied into the port
    uint8_t ExcludeUnencrypted;  // copied into the port
    uint8_t RoamingControl;    // non-zero: the adapter may roam by itself
    uint8_t PhyModeMark;       // 1: the port's PHY mode is reviewed
    uint32_t RoamNeededReason;
    uint32_t BypassBetterApCheck;  // 1 in a roam: no better-AP test
    uint8_t PortMark;
};
static_assert(sizeof(WdiConnectionSettings) == 14);
#pragma pack(pop)

struct WdiFtInitialParameters {
    TlvArray Mde;  // bytes: the mobility domain element, id and length included
};
inline constexpr TlvField kFtInitialFields[] = {
    {WDI_TLV_FT_MDE, TlvFieldKind::Array, false, offsetof(WdiFtInitialParameters, Mde), 1},
};
inline constexpr TlvMessage kWdiMsgFtInitial{"FT_INITIAL_ASSOC_PARAMETERS",
                                             sizeof(WdiFtInitialParameters), kFtInitialFields};

inline constexpr uint32_t WDI_FT_REASSOC_MDE_PRESENT = 0x1;
inline constexpr uint32_t WDI_FT_REASSOC_FTE_PRESENT = 0x2;
inline constexpr uint32_t WDI_FT_REASSOC_PMKR0NAME_PRESENT = 0x4;
struct WdiFtReassocParameters {
    uint32_t Presence;
    uint8_t PmkR0Name[16];
    TlvArray Mde;
    TlvArray Fte;
};
inline constexpr TlvField kFtReassocFields[] = {
    {WDI_TLV_FT_MDE, TlvFieldKind::Array, true, offsetof(WdiFtReassocParameters, Mde), 1},
    {WDI_TLV_FT_FTE, TlvFieldKind::Array, true, offsetof(WdiFtReassocParameters, Fte), 1},
    {WDI_TLV_FT_PMKR0NAME, TlvFieldKind::Value, true, offsetof(WdiFtReassocParameters, PmkR0Name),
     16},
};
inline constexpr TlvMessage kWdiMsgFtReassoc{"FT_REASSOC_PARAMETERS",
                                             sizeof(WdiFtReassocParameters), kFtReassocFields};

// Presence bits of a candidate, in message order.
inline constexpr uint32_t WDI_CONNECT_BSS_PROBE_PRESENT = 0x1;
inline constexpr uint32_t WDI_CONNECT_BSS_BEACON_PRESENT = 0x2;
inline constexpr uint32_t WDI_CONNECT_BSS_CHANNEL_PRESENT = 0x4;
inline constexpr uint32_t WDI_CONNECT_BSS_PMKID_PRESENT = 0x8;
inline constexpr uint32_t WDI_CONNECT_BSS_SIGNAL_PRESENT = 0x10;
inline constexpr uint32_t WDI_CONNECT_BSS_FT_INITIAL_PRESENT = 0x20;
inline constexpr uint32_t WDI_CONNECT_BSS_FT_REASSOC_PRESENT = 0x40;
struct WdiConnectBssEntry {
    uint32_t Presence;
    uint8_t Bssid[6];
    uint8_t Pmkid[16];
    uint8_t Reserved[2];
    WdiBssEntryChannelInfo Channel;
    WdiBssEntrySignalInfo Signal;
    TlvArray ProbeResponse;  // bytes
    TlvArray Beacon;         // bytes
    WdiFtInitialParameters FtInitial;
    WdiFtReassocParameters FtReassoc;
};
inline constexpr TlvField kConnectBssEntryFields[] = {
    {WDI_TLV_BSSID, TlvFieldKind::Value, false, offsetof(WdiConnectBssEntry, Bssid), 6},
    {WDI_TLV_PROBE_RESPONSE_FRAME, TlvFieldKind::Array, true,
     offsetof(WdiConnectBssEntry, ProbeResponse), 1},
    {WDI_TLV_BEACON_FRAME, TlvFieldKind::Array, true, offsetof(WdiConnectBssEntry, Beacon), 1},
    {WDI_TLV_BSS_ENTRY_CHANNEL_INFO, TlvFieldKind::Value, true,
     offsetof(WdiConnectBssEntry, Channel), sizeof(WdiBssEntryChannelInfo)},
    {WDI_TLV_PMKID, TlvFieldKind::Value, true, offsetof(WdiConnectBssEntry, Pmkid), 16},
    {WDI_TLV_BSS_ENTRY_SIGNAL_INFO, TlvFieldKind::Value, true,
     offsetof(WdiConnectBssEntry, Signal), sizeof(WdiBssEntrySignalInfo)},
    {WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS, TlvFieldKind::Container, true,
     offsetof(WdiConnectBssEntry, FtInitial), sizeof(WdiFtInitialParameters), &kWdiMsgFtInitial},
    {WDI_TLV_FT_REASSOC_PARAMETERS, TlvFieldKind::Container, true,
     offsetof(WdiConnectBssEntry, FtReassoc), sizeof(WdiFtReassocParameters), &kWdiMsgFtReassoc},
};
inline constexpr TlvMessage kWdiMsgConnectBssEntry{"CONNECT_BSS_ENTRY", sizeof(WdiConnectBssEntry),
                                                   kConnectBssEntryFields};

struct WdiHessidInfo {
    TlvArray Hessids;     // 6-byte entries
    TlvArray HotspotIe;   // bytes
    uint8_t AccessNetworkType;
};
inline constexpr TlvField kHessidInfoFields[] = {
    {WDI_TLV_ACCESS_NETWORK_TYPE, TlvFieldKind::Value, false,
     offsetof(WdiHessidInfo, AccessNetworkType), 1},
    {WDI_TLV_HESSID, TlvFieldKind::Array, false, offsetof(WdiHessidInfo, Hessids), 6},
    {WDI_TLV_HOTSPOT_INDICATION_ELEMENT, TlvFieldKind::Array, false,
     offsetof(WdiHessidInfo, HotspotIe), 1},
};
inline constexpr TlvMessage kWdiMsgHessidInfo{"HESSID_INFO", sizeof(WdiHessidInfo),
                                              kHessidInfoFields};

// Presence bits, in message order.
inline constexpr uint32_t WDI_CONNECT_HESSID_PRESENT = 0x1;
inline constexpr uint32_t WDI_CONNECT_EXTRA_IES_PRESENT = 0x2;
inline constexpr uint32_t WDI_CONNECT_PHY_TYPES_PRESENT = 0x4;
inline constexpr uint32_t WDI_CONNECT_DISALLOWED_PRESENT = 0x8;
inline constexpr uint32_t WDI_CONNECT_ALLOWED_PRESENT = 0x10;
inline constexpr uint32_t WDI_CONNECT_OWE_DH_PRESENT = 0x20;
inline constexpr uint32_t WDI_CONNECT_BSS_LIST_PRESENT = 0x40;
struct WdiConnectParameters {
    uint32_t Presence;
    WdiConnectionSettings Settings;
    TlvArray Ssid;              // bytes
    TlvArray AuthAlgorithms;    // u32
    TlvArray UnicastCiphers;    // u32
    TlvArray MulticastCiphers;  // u32
    WdiHessidInfo Hessid;
    TlvArray ExtraAssocIes;     // bytes
    TlvArray PhyTypes;          // u32
    TlvArray Disallowed;        // 6-byte BSSIDs
    TlvArray Allowed;           // 6-byte BSSIDs
    TlvArray OweDhIe;           // bytes
    TlvArray BssEntries;        // WdiConnectBssEntry records
};
static_assert(sizeof(WdiConnectParameters) <= 320);
inline constexpr TlvField kConnectFields[] = {
    {WDI_TLV_CONNECTION_SETTINGS, TlvFieldKind::Value, false,
     offsetof(WdiConnectParameters, Settings), sizeof(WdiConnectionSettings)},
    {WDI_TLV_SSID, TlvFieldKind::Array, false, offsetof(WdiConnectParameters, Ssid), 1},
    {WDI_TLV_AUTH_ALGO_LIST, TlvFieldKind::Array, false,
     offsetof(WdiConnectParameters, AuthAlgorithms), 4},
    {WDI_TLV_UNICAST_CIPHER_ALGO_LIST, TlvFieldKind::Array, false,
     offsetof(WdiConnectParameters, UnicastCiphers), 4},
    {WDI_TLV_MULTICAST_CIPHER_ALGO_LIST, TlvFieldKind::Array, false,
     offsetof(WdiConnectParameters, MulticastCiphers), 4},
    {WDI_TLV_HESSID_INFO, TlvFieldKind::Container, true, offsetof(WdiConnectParameters, Hessid),
     sizeof(WdiHessidInfo), &kWdiMsgHessidInfo},
    {WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES, TlvFieldKind::Array, true,
     offsetof(WdiConnectParameters, ExtraAssocIes), 1},
    {WDI_TLV_PHY_TYPE_LIST, TlvFieldKind::Array, true, offsetof(WdiConnectParameters, PhyTypes), 4},
    {WDI_TLV_DISALLOWED_BSSIDS_LIST, TlvFieldKind::Array, true,
     offsetof(WdiConnectParameters, Disallowed), 6},
    {WDI_TLV_ALLOWED_BSSIDS_LIST, TlvFieldKind::Array, true,
     offsetof(WdiConnectParameters, Allowed), 6},
    {WDI_TLV_OWE_DH_IE, TlvFieldKind::Array, true, offsetof(WdiConnectParameters, OweDhIe), 1},
    {WDI_TLV_CONNECT_BSS_ENTRY, TlvFieldKind::ContainerList, true,
     offsetof(WdiConnectParameters, BssEntries), sizeof(WdiConnectBssEntry),
     &kWdiMsgConnectBssEntry},
};
inline constexpr TlvMessage kWdiMsgTaskConnect{"TASK_CONNECT", sizeof(WdiConnectParameters),
                                               kConnectFields};

// Every message the library knows.
std::span<const TlvMessage* const> TlvAllMessages();

}  // namespace os::wdi
