// Messages of the connection parameters the OS hands the driver during and
// after a connection (SAE commit and confirm, association parameters, the
// fast-transition result, the neighbour report, the privacy exemption list,
// the connection-quality hint) and the SAE indication the driver sends back.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/wdi/tlv.h"

namespace os::wdi {

// ---------------------------------------------------------------- SAE

// OID_WDI_SET_SAE_AUTH_PARAMS. Request types: 0 commit, 1 confirm, 2
// failure, 4 commit in hash-to-element mode. The byte strings are the OS's
// own computation; the driver only frames them.
inline constexpr uint32_t WDI_SAE_GROUP_PRESENT = 0x01;
inline constexpr uint32_t WDI_SAE_SCALAR_PRESENT = 0x02;
inline constexpr uint32_t WDI_SAE_ELEMENT_PRESENT = 0x04;
inline constexpr uint32_t WDI_SAE_TOKEN_PRESENT = 0x08;
inline constexpr uint32_t WDI_SAE_REJECTED_GROUPS_PRESENT = 0x10;
inline constexpr uint32_t WDI_SAE_SEND_CONFIRM_PRESENT = 0x20;
inline constexpr uint32_t WDI_SAE_CONFIRM_PRESENT = 0x40;
inline constexpr uint32_t WDI_SAE_STATUS_PRESENT = 0x80;
struct WdiSaeParameters {
    uint32_t Presence;
    uint8_t PeerAddress[6];
    uint8_t Reserved[2];
    uint32_t RequestType;
    uint16_t FiniteCyclicGroup;
    uint16_t SendConfirm;
    TlvArray Scalar;             // bytes
    TlvArray Element;            // bytes
    TlvArray AntiCloggingToken;  // bytes
    TlvArray RejectedGroups;     // bytes, as they go on the air
    TlvArray Confirm;            // bytes
    uint32_t Status;
};
inline constexpr TlvField kSaeParametersFields[] = {
    {WDI_TLV_SAE_PEER_ADDRESS, TlvFieldKind::Value, false, offsetof(WdiSaeParameters, PeerAddress),
     6},
    {WDI_TLV_SAE_REQUEST_TYPE, TlvFieldKind::Value, false, offsetof(WdiSaeParameters, RequestType),
     4},
    {WDI_TLV_SAE_FINITE_CYCLIC_GROUP, TlvFieldKind::Value, true,
     offsetof(WdiSaeParameters, FiniteCyclicGroup), 2},
    {WDI_TLV_SAE_SCALAR, TlvFieldKind::Array, true, offsetof(WdiSaeParameters, Scalar), 1},
    {WDI_TLV_SAE_ELEMENT, TlvFieldKind::Array, true, offsetof(WdiSaeParameters, Element), 1},
    {WDI_TLV_SAE_ANTI_CLOGGING_TOKEN, TlvFieldKind::Array, true,
     offsetof(WdiSaeParameters, AntiCloggingToken), 1},
    {WDI_TLV_SAE_REJECTED_GROUPS, TlvFieldKind::Array, true,
     offsetof(WdiSaeParameters, RejectedGroups), 1},
    {WDI_TLV_SAE_SEND_CONFIRM, TlvFieldKind::Value, true, offsetof(WdiSaeParameters, SendConfirm),
     2},
    {WDI_TLV_SAE_CONFIRM, TlvFieldKind::Array, true, offsetof(WdiSaeParameters, Confirm), 1},
    {WDI_TLV_SAE_STATUS, TlvFieldKind::Value, true, offsetof(WdiSaeParameters, Status), 4},
};
inline constexpr TlvMessage kWdiMsgSetSaeParameters{"SET_SAE_AUTH_PARAMS", sizeof(WdiSaeParameters),
                                                    kSaeParametersFields};

// NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED. Types: 0 commit
// parameters needed, 1 commit response, 2 confirm response, 3 error, 4
// confirm request resend request.
inline constexpr uint32_t WDI_SAE_IND_COMMIT_RESPONSE_PRESENT = 0x1;
inline constexpr uint32_t WDI_SAE_IND_CONFIRM_RESPONSE_PRESENT = 0x2;
inline constexpr uint32_t WDI_SAE_IND_STATUS_PRESENT = 0x4;
struct WdiSaeIndication {
    uint32_t Presence;
    uint8_t PeerAddress[6];
    uint8_t Reserved[2];
    uint32_t IndicationType;
    TlvArray CommitResponse;   // the access point's frame body after the header
    TlvArray ConfirmResponse;  // likewise
    uint32_t Status;
};
inline constexpr TlvField kSaeIndicationFields[] = {
    {WDI_TLV_SAE_PEER_ADDRESS, TlvFieldKind::Value, false, offsetof(WdiSaeIndication, PeerAddress),
     6},
    {WDI_TLV_SAE_INDICATION_TYPE, TlvFieldKind::Value, false,
     offsetof(WdiSaeIndication, IndicationType), 4},
    {WDI_TLV_SAE_COMMIT_RESPONSE, TlvFieldKind::Array, true,
     offsetof(WdiSaeIndication, CommitResponse), 1},
    {WDI_TLV_SAE_CONFIRM_RESPONSE, TlvFieldKind::Array, true,
     offsetof(WdiSaeIndication, ConfirmResponse), 1},
    {WDI_TLV_SAE_STATUS, TlvFieldKind::Value, true, offsetof(WdiSaeIndication, Status), 4},
};
inline constexpr TlvMessage kWdiMsgSaeIndication{"SAE_AUTH_PARAMS_NEEDED", sizeof(WdiSaeIndication),
                                                 kSaeIndicationFields};

// ---------------------------------------------------------------- association result

// NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT. The result block is a wire
// record (packed, little-endian); its tail is reserved and sent as zeros.
#pragma pack(push, 1)
struct WdiAssociationResultBlock {
    uint32_t AssociationStatus;  // a WDI association status, 0 for success
    uint32_t StatusCode;
    uint8_t Reassociation;
    uint32_t AuthAlgorithm;
    uint32_t UnicastCipher;
    uint32_t MulticastDataCipher;
    uint32_t MulticastMgmtCipher;
    uint8_t Reserved0;
    uint8_t FastTransition;
    uint32_t DsInfo;
    uint32_t BandId;
    uint8_t Reserved[13];
};
static_assert(sizeof(WdiAssociationResultBlock) == 48);
#pragma pack(pop)

// Presence bits, in message order. The frames are bodies after the 802.11
// header; the request carries its elements only.
inline constexpr uint32_t WDI_ASSOC_RESULT_RESPONSE_PRESENT = 0x1;
inline constexpr uint32_t WDI_ASSOC_RESULT_BEACON_PRESENT = 0x2;
inline constexpr uint32_t WDI_ASSOC_RESULT_REQUEST_PRESENT = 0x4;
struct WdiAssociationResult {
    uint32_t Presence;
    uint8_t Bssid[6];
    uint8_t Reserved[2];
    WdiAssociationResultBlock Result;
    TlvArray ResponseFrame;       // bytes
    TlvArray BeaconProbeResponse; // bytes
    TlvArray RequestElements;     // bytes
    TlvArray ActivePhyTypes;      // u32
};
inline constexpr TlvField kAssociationResultFields[] = {
    {WDI_TLV_BSSID, TlvFieldKind::Value, false, offsetof(WdiAssociationResult, Bssid), 6},
    {WDI_TLV_ASSOCIATION_RESULT, TlvFieldKind::Value, false, offsetof(WdiAssociationResult, Result),
     sizeof(WdiAssociationResultBlock)},
    {WDI_TLV_ASSOCIATION_RESPONSE_FRAME, TlvFieldKind::Array, true,
     offsetof(WdiAssociationResult, ResponseFrame), 1},
    {WDI_TLV_BEACON_PROBE_RESPONSE, TlvFieldKind::Array, true,
     offsetof(WdiAssociationResult, BeaconProbeResponse), 1},
    {WDI_TLV_ASSOCIATION_REQUEST_FRAME, TlvFieldKind::Array, true,
     offsetof(WdiAssociationResult, RequestElements), 1},
    {WDI_TLV_ACTIVE_PHY_TYPE_LIST, TlvFieldKind::Array, false,
     offsetof(WdiAssociationResult, ActivePhyTypes), 4},
};
inline constexpr TlvMessage kWdiMsgAssociationResult{
    "ASSOCIATION_RESULT", sizeof(WdiAssociationResult), kAssociationResultFields};

// ---------------------------------------------------------------- association parameters

// A BSSID entry's fast-transition parts are the connect task's
// containers (WdiFtInitialParameters, WdiFtReassocParameters in tlv.h).
inline constexpr uint32_t WDI_BSSID_ENTRY_PMKID_PRESENT = 0x1;
inline constexpr uint32_t WDI_BSSID_ENTRY_EXTRA_IES_PRESENT = 0x2;
inline constexpr uint32_t WDI_BSSID_ENTRY_FT_INITIAL_PRESENT = 0x4;
inline constexpr uint32_t WDI_BSSID_ENTRY_FT_REASSOC_PRESENT = 0x8;
struct WdiBssidEntryParameters {
    uint32_t Presence;
    uint8_t Bssid[6];
    uint8_t Pmkid[16];
    uint8_t Reserved[2];
    TlvArray ExtraIes;  // bytes
    WdiFtInitialParameters FtInitial;
    WdiFtReassocParameters FtReassoc;
};
inline constexpr TlvField kBssidEntryFields[] = {
    {WDI_TLV_BSSID, TlvFieldKind::Value, false, offsetof(WdiBssidEntryParameters, Bssid), 6},
    {WDI_TLV_PMKID, TlvFieldKind::Value, true, offsetof(WdiBssidEntryParameters, Pmkid), 16},
    {WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES, TlvFieldKind::Array, true,
     offsetof(WdiBssidEntryParameters, ExtraIes), 1},
    {WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS, TlvFieldKind::Container, true,
     offsetof(WdiBssidEntryParameters, FtInitial), sizeof(WdiFtInitialParameters),
     &kWdiMsgFtInitial},
    {WDI_TLV_FT_REASSOC_PARAMETERS, TlvFieldKind::Container, true,
     offsetof(WdiBssidEntryParameters, FtReassoc), sizeof(WdiFtReassocParameters),
     &kWdiMsgFtReassoc},
};
inline constexpr TlvMessage kWdiMsgBssidEntry{"BSSID_ENTRY", sizeof(WdiBssidEntryParameters),
                                              kBssidEntryFields};

// OID_WDI_SET_ASSOCIATION_PARAMETERS: a list of BSSID entries.
struct WdiAssociationParameters {
    uint32_t Presence;      // bit 0: the list
    TlvArray BssidEntries;  // WdiBssidEntryParameters
};
inline constexpr TlvField kAssociationParametersFields[] = {
    {WDI_TLV_BSSID_ENTRY, TlvFieldKind::ContainerList, true,
     offsetof(WdiAssociationParameters, BssidEntries), sizeof(WdiBssidEntryParameters),
     &kWdiMsgBssidEntry},
};
inline constexpr TlvMessage kWdiMsgSetAssociationParameters{
    "SET_ASSOCIATION_PARAMETERS", sizeof(WdiAssociationParameters), kAssociationParametersFields};

// OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS: the OS's fast-transition
// authentication result.
inline constexpr uint32_t WDI_FT_RSN_PRESENT = 0x1;
inline constexpr uint32_t WDI_FT_MDE_PRESENT = 0x2;
inline constexpr uint32_t WDI_FT_FTE_PRESENT = 0x4;
struct WdiFastBssTransitionParameters {
    uint32_t Presence;
    uint32_t Status;
    TlvArray RsnElement;
    TlvArray Mde;
    TlvArray Fte;
};
inline constexpr TlvField kFastBssTransitionFields[] = {
    {WDI_TLV_FT_STATUS, TlvFieldKind::Value, false,
     offsetof(WdiFastBssTransitionParameters, Status), 4},
    {WDI_TLV_FT_RSN_ELEMENT, TlvFieldKind::Array, true,
     offsetof(WdiFastBssTransitionParameters, RsnElement), 1},
    {WDI_TLV_FT_MDE, TlvFieldKind::Array, true,
     offsetof(WdiFastBssTransitionParameters, Mde), 1},
    {WDI_TLV_FT_FTE, TlvFieldKind::Array, true,
     offsetof(WdiFastBssTransitionParameters, Fte), 1},
};
inline constexpr TlvMessage kWdiMsgSetFastBssTransition{"SET_FAST_BSS_TRANSITION_PARAMETERS",
                                                        sizeof(WdiFastBssTransitionParameters),
                                                        kFastBssTransitionFields};

// ---------------------------------------------------------------- neighbours, exemption, quality

#pragma pack(push, 1)
struct WdiNeighborReportEntry {
    uint8_t Bssid[6];
    uint32_t BssidInformation;
    uint8_t OperatingClass;
    uint8_t ChannelNumber;
    uint8_t PhyType;
    uint8_t Reserved[11];
};
static_assert(sizeof(WdiNeighborReportEntry) == 24);

// Each value sits in the low half of a 32-bit slot.
struct WdiPrivacyExemptionEntry {
    uint16_t EtherType;
    uint16_t Reserved0;
    uint16_t ExemptionActionType;
    uint16_t Reserved1;
    uint16_t PacketType;
    uint16_t Reserved2;
};
static_assert(sizeof(WdiPrivacyExemptionEntry) == 12);
#pragma pack(pop)

// OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES.
struct WdiNeighborReportParameters {
    TlvArray Entries;  // WdiNeighborReportEntry
};
inline constexpr TlvField kNeighborReportFields[] = {
    {WDI_TLV_NEIGHBOR_REPORT_ENTRY, TlvFieldKind::Array, false,
     offsetof(WdiNeighborReportParameters, Entries), sizeof(WdiNeighborReportEntry)},
};
inline constexpr TlvMessage kWdiMsgSetNeighborReport{
    "SET_NEIGHBOR_REPORT_ENTRIES", sizeof(WdiNeighborReportParameters), kNeighborReportFields};

// OID_WDI_SET_PRIVACY_EXEMPTION_LIST.
struct WdiPrivacyExemptionParameters {
    uint32_t Presence;  // bit 0: the list
    TlvArray Entries;   // WdiPrivacyExemptionEntry
};
inline constexpr TlvField kPrivacyExemptionFields[] = {
    {WDI_TLV_PRIVACY_EXEMPTION_ENTRY, TlvFieldKind::Array, true,
     offsetof(WdiPrivacyExemptionParameters, Entries), sizeof(WdiPrivacyExemptionEntry)},
};
inline constexpr TlvMessage kWdiMsgSetPrivacyExemption{
    "SET_PRIVACY_EXEMPTION_LIST", sizeof(WdiPrivacyExemptionParameters), kPrivacyExemptionFields};

// OID_WDI_SET_CONNECTION_QUALITY: 1 power saving, 2 low latency, 3 and 4
// other hints.
struct WdiConnectionQualityParameters {
    uint32_t Hint;
};
inline constexpr TlvField kConnectionQualityFields[] = {
    {WDI_TLV_CONNECTION_QUALITY_HINT, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgSetConnectionQuality{
    "SET_CONNECTION_QUALITY", sizeof(WdiConnectionQualityParameters), kConnectionQualityFields};

// OID_WDI_SET_MULTICAST_LIST: the addresses the port passes; no list
// clears it.
struct WdiMacAddressEntry {
    uint8_t Address[6];
};
struct WdiMulticastListParameters {
    uint32_t Presence;    // bit 0: the list
    TlvArray Addresses;   // WdiMacAddressEntry
};
inline constexpr TlvField kMulticastListFields[] = {
    {WDI_TLV_MULTICAST_LIST, TlvFieldKind::Array, true,
     offsetof(WdiMulticastListParameters, Addresses), sizeof(WdiMacAddressEntry)},
};
inline constexpr TlvMessage kWdiMsgSetMulticastList{
    "SET_MULTICAST_LIST", sizeof(WdiMulticastListParameters), kMulticastListFields};

// OID_WDI_SET_ADAPTER_CONFIGURATION: the adapter's configuration record as
// the driver keeps it (80 bytes). Presence bits in message order: 0x1 the
// MAC address the OS configures, 0x2 the u32 setting at byte 12 (100 ns
// units; 30,000,000 when absent), 0x4 the flag byte at 76.
inline constexpr uint16_t WDI_TLV_ADAPTER_CONFIGURATION_TIME = 0x0290;
inline constexpr uint16_t WDI_TLV_ADAPTER_CONFIGURATION_FLAG = 0x0291;
inline constexpr uint16_t WDI_TLV_RECEIVE_PACKET_FILTER = 0x0292;
struct WdiAdapterConfigurationParameters {
    uint32_t Presence;
    uint8_t MacAddress[6];
    uint8_t Reserved0[2];
    uint32_t Time;
    uint8_t Reserved1[60];
    uint8_t Flag;
    uint8_t Reserved2[3];
};
static_assert(sizeof(WdiAdapterConfigurationParameters) == 80);
static_assert(offsetof(WdiAdapterConfigurationParameters, Time) == 12);
static_assert(offsetof(WdiAdapterConfigurationParameters, Flag) == 76);
inline constexpr TlvField kAdapterConfigurationFields[] = {
    {WDI_TLV_CONFIGURED_MAC_ADDRESS, TlvFieldKind::Value, true,
     offsetof(WdiAdapterConfigurationParameters, MacAddress), 6},
    {WDI_TLV_ADAPTER_CONFIGURATION_TIME, TlvFieldKind::Value, true,
     offsetof(WdiAdapterConfigurationParameters, Time), 4},
    {WDI_TLV_ADAPTER_CONFIGURATION_FLAG, TlvFieldKind::Value, true,
     offsetof(WdiAdapterConfigurationParameters, Flag), 1},
};
inline constexpr TlvMessage kWdiMsgSetAdapterConfiguration{
    "SET_ADAPTER_CONFIGURATION", sizeof(WdiAdapterConfigurationParameters),
    kAdapterConfigurationFields};

// OID_WDI_SET_RECEIVE_PACKET_FILTER: the port's packet-filter bits.
struct WdiReceivePacketFilterParameters {
    uint32_t Filter;
};
inline constexpr TlvField kReceivePacketFilterFields[] = {
    {WDI_TLV_RECEIVE_PACKET_FILTER, TlvFieldKind::Value, false, 0, 4},
};
inline constexpr TlvMessage kWdiMsgSetReceivePacketFilter{
    "SET_RECEIVE_PACKET_FILTER", sizeof(WdiReceivePacketFilterParameters),
    kReceivePacketFilterFields};

// ---------------------------------------------------------------- the driver asks for parameters

// NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST: the parameters
// the driver needs before it (re)associates: the request value (2), one
// entry per BSS (with a hint pair for a PMKID request), the band and the
// link quality.
inline constexpr uint16_t WDI_TLV_ASSOC_PARAMS_REQUEST_TYPE = 0x0220;
inline constexpr uint16_t WDI_TLV_ASSOC_PARAMS_REQUEST_ENTRY = 0x0221;
inline constexpr uint16_t WDI_TLV_ASSOC_PARAMS_REQUEST_HINT = 0x0222;
inline constexpr uint16_t WDI_TLV_LINK_QUALITY = 0x0223;
inline constexpr uint32_t WDI_ASSOC_PARAMS_REQUEST_VALUE = 2;
inline constexpr uint32_t WDI_ASSOC_PARAMS_ENTRY_HINT_PRESENT = 0x1;
struct WdiAssocParamsRequestHint {
    uint8_t Kind;
    uint8_t Value;
};
static_assert(sizeof(WdiAssocParamsRequestHint) == 2);
struct WdiAssocParamsRequestEntry {
    uint32_t Presence;  // bit 0: the hint
    uint8_t Bssid[6];
    WdiAssocParamsRequestHint Hint;
};
inline constexpr TlvField kAssocParamsRequestEntryFields[] = {
    {WDI_TLV_BSSID, TlvFieldKind::Value, false, offsetof(WdiAssocParamsRequestEntry, Bssid), 6},
    {WDI_TLV_ASSOC_PARAMS_REQUEST_HINT, TlvFieldKind::Value, true,
     offsetof(WdiAssocParamsRequestEntry, Hint), sizeof(WdiAssocParamsRequestHint)},
};
inline constexpr TlvMessage kWdiMsgAssocParamsRequestEntry{
    "ASSOC_PARAMS_REQUEST_ENTRY", sizeof(WdiAssocParamsRequestEntry),
    kAssocParamsRequestEntryFields};
struct WdiAssociationParametersRequest {
    uint32_t RequestType;
    TlvArray Entries;  // WdiAssocParamsRequestEntry
    uint32_t BandId;
    uint8_t LinkQuality;
};
inline constexpr TlvField kAssociationParametersRequestFields[] = {
    {WDI_TLV_ASSOC_PARAMS_REQUEST_TYPE, TlvFieldKind::Value, false,
     offsetof(WdiAssociationParametersRequest, RequestType), 4},
    {WDI_TLV_ASSOC_PARAMS_REQUEST_ENTRY, TlvFieldKind::ContainerList, false,
     offsetof(WdiAssociationParametersRequest, Entries), sizeof(WdiAssocParamsRequestEntry),
     &kWdiMsgAssocParamsRequestEntry},
    {WDI_TLV_BAND_ID, TlvFieldKind::Value, false,
     offsetof(WdiAssociationParametersRequest, BandId), 4},
    {WDI_TLV_LINK_QUALITY, TlvFieldKind::Value, false,
     offsetof(WdiAssociationParametersRequest, LinkQuality), 1},
};
inline constexpr TlvMessage kWdiMsgAssociationParametersRequest{
    "ASSOCIATION_PARAMETERS_REQUEST", sizeof(WdiAssociationParametersRequest),
    kAssociationParametersRequestFields};

// NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED: the target of a fast
// transition and the mobility-domain and fast-transition elements the
// driver holds for it.
inline constexpr uint32_t WDI_FT_NEEDED_MDE_PRESENT = 0x1;
inline constexpr uint32_t WDI_FT_NEEDED_FTE_PRESENT = 0x2;
struct WdiFtAssocParamsNeeded {
    uint32_t Presence;
    uint8_t Target[6];
    TlvArray Mde;
    TlvArray Fte;
};
inline constexpr TlvField kFtAssocParamsNeededFields[] = {
    {WDI_TLV_BSSID, TlvFieldKind::Value, false, offsetof(WdiFtAssocParamsNeeded, Target), 6},
    {WDI_TLV_FT_MDE, TlvFieldKind::Array, true, offsetof(WdiFtAssocParamsNeeded, Mde), 1},
    {WDI_TLV_FT_FTE, TlvFieldKind::Array, true, offsetof(WdiFtAssocParamsNeeded, Fte), 1},
};
inline constexpr TlvMessage kWdiMsgFtAssocParamsNeeded{
    "FT_ASSOC_PARAMS_NEEDED", sizeof(WdiFtAssocParamsNeeded), kFtAssocParamsNeededFields};

}  // namespace os::wdi
