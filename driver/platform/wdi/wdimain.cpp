/*
 * Connects the driver to the OS's WDI layer: it registers the miniport callbacks, takes adapters
 * through allocate, open, close and free, and dispatches OID requests. A WDI message is checked
 * for its header, sorted into task or property by its OID, and a property is then served through a
 * table row that names its parser, handler and cleanup. The row index also selects a preallocated
 * parameter buffer on the adapter, so the tables and the buffer arrays must stay in step. The TLV
 * library's allocator is set before registration and removed after deregistration, since the
 * callbacks in between rely on it.
 */
#include "driver/platform/wdi/wdimain.h"

#include <cstring>
#include <limits>

#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "driver/platform/wdi/wditask.h"
#include "os/bytes.h"
#include "os/wdi/tlv_nlo.h"
#include "os/wdi/tlv_power.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_link.h"
#include "os/wdi/tlv_p2p.h"

// Read once at registration; its low byte is announced as the minor NDIS version.
uint32_t gNdisVersion = 0;
// True when the pool already hands out zeroed memory; WdiTlvAlloc then skips its own clearing.
bool gPoolAlreadyZeroed = false;
// Null until registration has succeeded. WdiUnload uses that to tell whether there is anything to
// deregister, and the TLV allocator passes it to NDIS.
NDIS_HANDLE gMiniportDriverHandle = nullptr;

void DriverUnloadTrace();

namespace {

constexpr uint16_t kEgretDeviceId = 0x3A46;
constexpr uint32_t kSwDbgShutdownItem = 0x50000;
// Values of the Windows DEVICE_POWER_STATE enumeration, which starts with "unspecified" at 0; D0
// is therefore 1 and D3 is 4.
constexpr uint32_t kDeviceStateD0 = 1;
constexpr uint32_t kDeviceStateD3 = 4;

// A null context stays null, so each callback that uses the adapter itself checks the result.
AdapterContext* AsAdapter(void* context) { return static_cast<AdapterContext*>(context); }

using os::wdi::TlvCleanupMessage;
using os::wdi::TlvParseMessage;

}  // namespace

// ---------------------------------------------------------------- tables

static_assert(sizeof(os::wdi::WdiScanParameters) <= 144);
// The connect and roam rows give 320 as a plain number, and their parser fills a whole structure
// in a block of that size. A structure that outgrows the number must stop the build rather than
// overrun the block.
static_assert(sizeof(os::wdi::WdiConnectParameters) <= 320);

// A row's index is also the index of its buffer in TaskParamBuffer, and its last column is that
// buffer's size; rows without a parser have size 0 and get no buffer. Roam shares the parser,
// cleanup and size of connect, and the Wi-Fi Direct discovery shares the abort handler of the
// scan, so a change to one affects the other. The last row marks the end: its scope is
// WDI_SCOPE_END and it has no handlers.
const WdiTaskTableRow gWdiTaskTable[WDI_TASK_TABLE_SIZE] = {
    {OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, "OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME", 1, 1,
     nullptr, WdiTaskP2pSendRequestActionFrame, nullptr,
     NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskP2pSendRequestActionFrame>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskP2pSendRequestActionFrame>, 416},
    {OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, "OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME", 1,
     1, nullptr, WdiTaskP2pSendResponseActionFrame, nullptr,
     NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskP2pSendResponseActionFrame>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskP2pSendResponseActionFrame>, 376},
    {OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, "OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE", 1, 1,
     nullptr, WdiTaskSendApAssociationResponse, nullptr,
     NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskSendApAssociationResponse>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskSendApAssociationResponse>, 104},
    {OID_WDI_TASK_OPEN, "OID_WDI_TASK_OPEN", 2, 0, nullptr, WdiTaskOpen, nullptr,
     NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE, nullptr, nullptr, 0},
    {OID_WDI_TASK_CLOSE, "OID_WDI_TASK_CLOSE", 2, 0, nullptr, WdiTaskClose, nullptr,
     NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE, nullptr, nullptr, 0},
    {OID_WDI_TASK_CREATE_PORT, "OID_WDI_TASK_CREATE_PORT", 2, 0, nullptr, WdiTaskCreatePort,
     nullptr, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskCreatePort>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskCreatePort>, 20},
    {OID_WDI_TASK_DELETE_PORT, "OID_WDI_TASK_DELETE_PORT", 2, 0, nullptr, WdiTaskDeletePort,
     nullptr, NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskDeletePort>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskDeletePort>, 2},
    {OID_WDI_TASK_SCAN, "OID_WDI_TASK_SCAN", 1, 1, nullptr, WdiTaskScan, WdiTaskAbortScanRequest,
     NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, TlvParseMessage<os::wdi::kWdiMsgTaskScan>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskScan>, 144},
    {OID_WDI_TASK_CONNECT, "OID_WDI_TASK_CONNECT", 1, 1, nullptr, WdiTaskConnect,
     WdiTaskAbortConnectRequest, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskConnect>, TlvCleanupMessage<os::wdi::kWdiMsgTaskConnect>,
     320},
    {OID_WDI_TASK_DOT11_RESET, "OID_WDI_TASK_DOT11_RESET", 1, 0, nullptr, WdiTaskDot11Reset,
     nullptr, NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskDot11Reset>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskDot11Reset>, 12},
    {OID_WDI_TASK_CHANGE_OPERATION_MODE, "OID_WDI_TASK_CHANGE_OPERATION_MODE", 1, 0, nullptr,
     WdiTaskChangeOperationMode, nullptr,
     NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskChangeOperationMode>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskChangeOperationMode>, 4},
    {OID_WDI_TASK_SET_RADIO_STATE, "OID_WDI_TASK_SET_RADIO_STATE", 2, 0, nullptr,
     WdiTaskSetRadioState, nullptr, NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskSetRadioState>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskSetRadioState>, 1},
    {OID_WDI_TASK_DISCONNECT, "OID_WDI_TASK_DISCONNECT", 1, 0, nullptr, WdiTaskDisconnect,
     nullptr, NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskDisconnect>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskDisconnect>, 8},
    {OID_WDI_TASK_ROAM, "OID_WDI_TASK_ROAM", 1, 1, nullptr, WdiTaskRoam, WdiTaskAbortRoamRequest,
     NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE, TlvParseMessage<os::wdi::kWdiMsgTaskConnect>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskConnect>, 320},
    {OID_WDI_TASK_P2P_DISCOVER, "OID_WDI_TASK_P2P_DISCOVER", 1, 1, nullptr, WdiTaskP2pDiscover,
     WdiTaskAbortScanRequest, NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskP2pDiscover>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskP2pDiscover>, 168},
    {OID_WDI_TASK_START_AP, "OID_WDI_TASK_START_AP", 1, 1, nullptr, WdiTaskStartAp, nullptr,
     NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE, TlvParseMessage<os::wdi::kWdiMsgTaskStartAp>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskStartAp>, 152},
    {OID_WDI_TASK_STOP_AP, "OID_WDI_TASK_STOP_AP", 1, 0, nullptr, WdiTaskStopAp, nullptr,
     NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE, nullptr, nullptr, 0},
    {OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, "OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME", 1, 0,
     nullptr, WdiTaskSendRequestActionFrame, nullptr,
     NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskSendRequestActionFrame>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskSendRequestActionFrame>, 48},
    {OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, "OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME", 1, 0,
     nullptr, WdiTaskSendResponseActionFrame, nullptr,
     NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
     TlvParseMessage<os::wdi::kWdiMsgTaskSendResponseActionFrame>,
     TlvCleanupMessage<os::wdi::kWdiMsgTaskSendResponseActionFrame>, 48},
    {OID_WDI_TASK_DUMMY, "OID_WDI_TASK_DUMMY", WDI_SCOPE_END, 0, nullptr, nullptr, nullptr,
     MakeStatus(0xFFFFFFFF), nullptr, nullptr, 0},
};

// Row indexes select PropertyParamBuffer in the same way. Each row fills one of its two handler
// slots, and a request of the kind whose slot is empty succeeds without doing anything. Rows
// without a parser have size 0, so their handlers get no parsed parameters and must work from the
// request itself.
const WdiPropertyTableRow gWdiPropertyTable[WDI_PROPERTY_TABLE_SIZE] = {
    {OID_WDI_GET_ADAPTER_CAPABILITIES, "OID_WDI_GET_ADAPTER_CAPABILITIES", 2, 0, nullptr,
     WdiPropertyGetAdapterCapabilities, nullptr, nullptr, 0},
    {OID_WDI_ABORT_TASK, "OID_WDI_ABORT_TASK", 1, 0, nullptr, WdiPropertySetTaskAbort,
     TlvParseMessage<os::wdi::kWdiMsgAbortTask>, TlvCleanupMessage<os::wdi::kWdiMsgAbortTask>, 12},
    {OID_WDI_SET_NETWORK_LIST_OFFLOAD, "OID_WDI_SET_NETWORK_LIST_OFFLOAD", 2, 0, nullptr,
     WdiPropertySetNetworkListOffload, TlvParseMessage<os::wdi::kWdiMsgSetNetworkListOffload>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetNetworkListOffload>,
     sizeof(os::wdi::WdiSetNetworkListOffloadParameters)},
    {OID_WDI_SET_ADAPTER_CONFIGURATION, "OID_WDI_SET_ADAPTER_CONFIGURATION", 2, 1, nullptr,
     WdiPropertySetAdapterConfiguration, TlvParseMessage<os::wdi::kWdiMsgSetAdapterConfiguration>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetAdapterConfiguration>,
     sizeof(os::wdi::WdiAdapterConfigurationParameters)},
    {OID_WDI_SET_RECEIVE_PACKET_FILTER, "OID_WDI_SET_RECEIVE_PACKET_FILTER", 1, 1, nullptr,
     WdiPropertySetReceivePacketFilter, TlvParseMessage<os::wdi::kWdiMsgSetReceivePacketFilter>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetReceivePacketFilter>,
     sizeof(os::wdi::WdiReceivePacketFilterParameters)},
    {OID_WDI_SET_MULTICAST_LIST, "OID_WDI_SET_MULTICAST_LIST", 1, 0, nullptr,
     WdiPropertySetMulticastList, TlvParseMessage<os::wdi::kWdiMsgSetMulticastList>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetMulticastList>,
     sizeof(os::wdi::WdiMulticastListParameters)},
    {OID_WDI_GET_STATISTICS, "OID_WDI_GET_STATISTICS", 1, 0, nullptr, WdiPropertyGetStatistics,
     nullptr, nullptr, 0},
    {OID_WDI_SET_FLUSH_BSS_ENTRY, "OID_WDI_SET_FLUSH_BSS_ENTRY", 1, 0, nullptr,
     WdiPropertySetFlushBssEntry, nullptr, nullptr, 0},
    {OID_WDI_GET_BSS_ENTRY_LIST, "OID_WDI_GET_BSS_ENTRY_LIST", 1, 0, nullptr,
     WdiPropertyGetBssEntryList, nullptr, nullptr, 0},
    {OID_WDI_SET_CONNECTION_QUALITY, "OID_WDI_SET_CONNECTION_QUALITY", 1, 1, nullptr,
     WdiPropertySetConnectionQuality, TlvParseMessage<os::wdi::kWdiMsgSetConnectionQuality>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetConnectionQuality>,
     sizeof(os::wdi::WdiConnectionQualityParameters)},
    {OID_WDI_SET_PRIVACY_EXEMPTION_LIST, "OID_WDI_SET_PRIVACY_EXEMPTION_LIST", 1, 1, nullptr,
     WdiPropertySetPrivacyExemptionList, TlvParseMessage<os::wdi::kWdiMsgSetPrivacyExemption>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetPrivacyExemption>,
     sizeof(os::wdi::WdiPrivacyExemptionParameters)},
    {OID_WDI_SET_ADD_CIPHER_KEYS, "OID_WDI_SET_ADD_CIPHER_KEYS", 1, 1, nullptr,
     WdiPropertySetAddCipherKeys, TlvParseMessage<os::wdi::kWdiMsgSetAddCipherKeys>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetAddCipherKeys>,
     sizeof(os::wdi::WdiSetCipherKeysParameters)},
    {OID_WDI_SET_DELETE_CIPHER_KEYS, "OID_WDI_SET_DELETE_CIPHER_KEYS", 1, 1, nullptr,
     WdiPropertySetDeleteCipherKeys, TlvParseMessage<os::wdi::kWdiMsgSetDeleteCipherKeys>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetDeleteCipherKeys>,
     sizeof(os::wdi::WdiSetCipherKeysParameters)},
    {OID_WDI_SET_DEFAULT_KEY_ID, "OID_WDI_SET_DEFAULT_KEY_ID", 1, 1, nullptr,
     WdiPropertySetDefaultKeyId, TlvParseMessage<os::wdi::kWdiMsgSetDefaultKeyId>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetDefaultKeyId>,
     sizeof(os::wdi::WdiSetDefaultKeyIdParameters)},
    {OID_WDI_SET_ADVERTISEMENT_INFORMATION, "OID_WDI_SET_ADVERTISEMENT_INFORMATION", 1, 1,
     nullptr, WdiPropertySetAdvertisementInfo,
     TlvParseMessage<os::wdi::kWdiMsgSetAdvertisementInfo>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetAdvertisementInfo>,
     sizeof(os::wdi::WdiAdvertisementParameters)},
    {OID_WDI_SET_POWER_STATE, "OID_WDI_SET_POWER_STATE", 2, 1, nullptr, WdiPropertySetPowerState,
     TlvParseMessage<os::wdi::kWdiMsgSetPowerState>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetPowerState>,
     sizeof(os::wdi::WdiSetPowerStateParameters)},
    {OID_WDI_SET_P2P_LISTEN_STATE, "OID_WDI_SET_P2P_LISTEN_STATE", 1, 1, nullptr,
     WdiPropertySetP2pListenState, TlvParseMessage<os::wdi::kWdiMsgSetP2pListenState>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetP2pListenState>,
     sizeof(os::wdi::WdiP2pListenStateParameters)},
    {OID_WDI_SET_P2P_WPS_ENABLED, "OID_WDI_SET_P2P_WPS_ENABLED", 1, 1, nullptr,
     WdiPropertySetP2pWpsEnabled, TlvParseMessage<os::wdi::kWdiMsgSetP2pWpsEnabled>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetP2pWpsEnabled>,
     sizeof(os::wdi::WdiP2pWpsEnabledParameters)},
    {OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, "OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN", 1, 0,
     nullptr, WdiPropertyGetNextActionFrameDialogToken, nullptr, nullptr, 0},
    {OID_WDI_SET_ASSOCIATION_PARAMETERS, "OID_WDI_SET_ASSOCIATION_PARAMETERS", 1, 0, nullptr,
     WdiPropertySetAssociationParameters,
     TlvParseMessage<os::wdi::kWdiMsgSetAssociationParameters>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetAssociationParameters>,
     sizeof(os::wdi::WdiAssociationParameters)},
    {OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES, "OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES", 1, 0, nullptr,
     WdiPropertySetNeighborReportEntries, TlvParseMessage<os::wdi::kWdiMsgSetNeighborReport>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetNeighborReport>,
     sizeof(os::wdi::WdiNeighborReportParameters)},
    {OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, "OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS", 1, 0,
     nullptr, WdiPropertySetFastBssTransitionParameters,
     TlvParseMessage<os::wdi::kWdiMsgSetFastBssTransition>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetFastBssTransition>,
     sizeof(os::wdi::WdiFastBssTransitionParameters)},
    {OID_WDI_SET_SAE_AUTH_PARAMS, "OID_WDI_SET_SAE_AUTH_PARAMS", 1, 0, nullptr,
     WdiPropertySetSAEParams, TlvParseMessage<os::wdi::kWdiMsgSetSaeParameters>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetSaeParameters>, sizeof(os::wdi::WdiSaeParameters)},
    {OID_WDI_SET_ADD_WOL_PATTERN, "OID_WDI_SET_ADD_WOL_PATTERN", 1, 1, nullptr,
     WdiPropertySetAddWolPattern, TlvParseMessage<os::wdi::kWdiMsgSetAddWolPattern>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetAddWolPattern>,
     sizeof(os::wdi::WdiAddWolPatternParameters)},
    {OID_WDI_SET_REMOVE_WOL_PATTERN, "OID_WDI_SET_REMOVE_WOL_PATTERN", 1, 1, nullptr,
     WdiPropertySetRemoveWolPattern, TlvParseMessage<os::wdi::kWdiMsgSetRemoveWolPattern>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetRemoveWolPattern>,
     sizeof(os::wdi::WdiRemoveByIdParameters)},
    {OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, "OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD", 1, 1, nullptr,
     WdiPropertySetAddPmProtocolOffload, TlvParseMessage<os::wdi::kWdiMsgSetAddPmOffload>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetAddPmOffload>,
     sizeof(os::wdi::WdiAddPmOffloadParameters)},
    {OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD, "OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD", 1, 1,
     nullptr, WdiPropertySetRemovePmProtocolOffload,
     TlvParseMessage<os::wdi::kWdiMsgSetRemovePmOffload>,
     TlvCleanupMessage<os::wdi::kWdiMsgSetRemovePmOffload>,
     sizeof(os::wdi::WdiRemoveByIdParameters)},
};

// Returns the index rather than the row, because the index is needed for the parameter buffer too;
// -1 means not listed.
int WdiFindTaskRow(uint32_t oid) {
    for (uint32_t i = 0; i < WDI_TASK_TABLE_SIZE; ++i) {
        // The scope test keeps a request that carries the end row's OID from being matched to a
        // row without handlers.
        if (gWdiTaskTable[i].Oid == oid && gWdiTaskTable[i].Scope != WDI_SCOPE_END) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// This table has no end row, so comparing the OID is enough; the first match wins and -1 means not
// listed.
int WdiFindPropertyRow(uint32_t oid) {
    for (uint32_t i = 0; i < WDI_PROPERTY_TABLE_SIZE; ++i) {
        if (gWdiPropertyTable[i].Oid == oid) return static_cast<int>(i);
    }
    return -1;
}

// Decides which of the two dispatchers gets a request. A new task needs its place here as well as
// its table row: without it the request goes to the property dispatcher, which answers "not
// recognised".
bool WdiIsTaskOid(uint32_t oid) {
    if (oid >= OID_WDI_TASK_OPEN && oid <= OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE) {
        // These two values lie inside the numeric range of the tasks but are not treated as tasks.
        return oid != 0xE4400003 && oid != 0xE4400010;
    }
    // Task OIDs outside that range. OID_WDI_TASK_DELETE_PEER_STATE is sent to the task dispatcher
    // although the task table has no row for it, so WdiFindTaskRow gives -1.
    return oid == OID_WDI_TASK_CHANGE_OPERATION_MODE || oid == OID_WDI_TASK_DELETE_PEER_STATE ||
           oid == OID_WDI_TASK_ROAM || oid == OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME ||
           oid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME;
}

// ---------------------------------------------------------------- registration

NTSTATUS WdiRegisterMiniportDriver(os::wdi::DriverObject* driver, const char16_t* registryPath) {
    // The bus interface is entered first. If a later step fails, its unload counterpart has to
    // run, as the failure branch below does.
    NTSTATUS status = NdisCommonHifInterfaceDriverEntry(driver, registryPath);
    if (status != STATUS_SUCCESS) return status;
    // Must be known before the first TLV allocation, which decides by it whether to clear the
    // block.
    gPoolAlreadyZeroed = os::PoolZeroesAllocations();
    gNdisVersion = os::wdi::NdisGetVersion();

    os::wdi::MiniportDriverCharacteristics miniport{};
    miniport.Header = {os::wdi::kMiniportDriverCharacteristicsType,
                       os::wdi::kMiniportDriverCharacteristicsRevision,
                       os::wdi::kMiniportDriverCharacteristicsSize};
    miniport.MajorNdisVersion = 6;
    // NDIS reports the major version in the upper and the minor in the lower 16 bits: 0x00060055
    // is 6.85, and the low byte 0x55 goes here. The major version above is fixed at 6.
    miniport.MinorNdisVersion = static_cast<uint8_t>(gNdisVersion & 0xFF);
    miniport.MajorDriverVersion = 1;
    miniport.MinorDriverVersion = 1;
    miniport.Flags = WDI_MINIPORT_FLAGS;
    miniport.SetOptionsHandler = WdiSetOptions;
    miniport.UnloadHandler = WdiUnload;
    miniport.OidRequestHandler = WdiOidRequest;
    miniport.ResetHandlerEx = WdiResetHandler;
    miniport.DevicePnPEventNotifyHandler = WdiPnPEventNotify;
    miniport.ShutdownHandlerEx = WdiShutdownHandler;
    miniport.CancelOidRequestHandler = MPCancelOidRequest;
    // NDIS does not serialise direct OID requests with the others, so this entry can run at the
    // same time as WdiOidRequest; anything both reach has to allow for that.
    miniport.DirectOidRequestHandler = WdiDirectOidRequest;
    miniport.CancelDirectOidRequestHandler = MPCancelDirectOidRequest;

    // The second table holds the callbacks the WDI layer adds to the plain NDIS ones. Allocate and
    // free handle the adapter's software context, open and close the hardware bring-up and halt,
    // so one allocated adapter can be opened and closed in between.
    os::wdi::WdiMiniportCharacteristics wdi{};
    wdi.Header = {os::wdi::kWdiCharacteristicsType, os::wdi::kWdiCharacteristicsRevision,
                  os::wdi::kWdiCharacteristicsSize};
    wdi.WdiVersion = WDI_VERSION_DRIVER;
    wdi.AllocateAdapter = WdiAllocateAdapter;
    wdi.FreeAdapter = WdiFreeAdapter;
    wdi.OpenAdapter = WdiOpenAdapter;
    wdi.CloseAdapter = WdiCloseAdapter;
    wdi.PostPause = N6Pause;
    wdi.PostRestart = N6Restart;
    wdi.HangDiagnose = WdiResetRecoveryDiagnose;
    wdi.DataPathInitialize = TalTxRxSetup;
    wdi.DataPathDeinitialize = TalTxRxTeardown;

    // Set before registering, so that the library can allocate by the time the OS makes its first
    // callback.
    os::wdi::TlvSetAllocator(WdiTlvAlloc, WdiTlvFree);
    NDIS_HANDLE handle = nullptr;
    status = os::wdi::RegisterMiniportDriver(driver, registryPath, nullptr, &miniport, &wdi,
                                             &handle);
    if (status != STATUS_SUCCESS) {
        // A handle may have been filled in although the status is a failure; it is given back
        // first, then the allocator and the bus interface are undone, in the reverse order of
        // their setup.
        if (handle != nullptr) os::wdi::DeregisterMiniportDriver(handle);
        gMiniportDriverHandle = nullptr;
        os::wdi::TlvSetAllocator(nullptr, nullptr);
        NdisCommonHifInterfaceDriverUnload(driver);
        return status;
    }
    // Stored as the last step: a non-null handle tells WdiUnload that the whole registration
    // stands.
    gMiniportDriverHandle = handle;
    return STATUS_SUCCESS;
}

// NDIS calls this during registration so that a driver can add optional handlers. There are none
// to add, and success lets the registration go on.
NDIS_STATUS WdiSetOptions(NDIS_HANDLE, NDIS_HANDLE) { return STATUS_SUCCESS; }

void WdiUnload(os::wdi::DriverObject* driver) {
    // With a null handle the registration either failed, and has already unloaded the bus
    // interface, or was undone before; both steps are skipped so that they do not run twice.
    if (gMiniportDriverHandle != nullptr) {
        os::wdi::DeregisterMiniportDriver(gMiniportDriverHandle);
        NdisCommonHifInterfaceDriverUnload(driver);
        gMiniportDriverHandle = nullptr;
    }
    // Comes after deregistration, because callbacks may still need TLV memory until that has
    // returned.
    os::wdi::TlvSetAllocator(nullptr, nullptr);
    DriverUnloadTrace();
}

// The TLV library's allocator. Its blocks are zeroed in either case, by the pool or by the memset,
// so the code that fills them may count on zeros in the fields it leaves alone. A failed
// allocation returns null.
void* WdiTlvAlloc(size_t size) {
    // NDIS takes a 32-bit length. Without the upper limit a size of 0x100000010 would be cut to
    // 0x10 by the cast below and give a block far too small.
    if (size == 0 || size > std::numeric_limits<uint32_t>::max()) return nullptr;
    void* block = NdisAllocateMemoryWithTagPriority(gMiniportDriverHandle,
                                                    static_cast<uint32_t>(size), WDI_TLV_POOL_TAG,
                                                    NormalPoolPriority);
    if (block != nullptr && !gPoolAlreadyZeroed) std::memset(block, 0, size);
    return block;
}

void WdiTlvFree(void* block) {
    if (block == nullptr) return;
    // The tag must be the one used in WdiTlvAlloc, since the pool checks blocks by their tag.
    NdisFreeMemoryWithTagPriority(gMiniportDriverHandle, block, WDI_TLV_POOL_TAG);
}

// ---------------------------------------------------------------- adapter callbacks

NDIS_STATUS WdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE, const void*,
                               const os::wdi::WdiInitParameters* params,
                               os::wdi::MiniportAdapterRegistrationAttributes* attributes) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    AdapterContext* adapter = nullptr;
    NTSTATUS status = NdisWdiAllocateAdapter(miniportAdapterHandle, &adapter);
    // Nothing below runs without an adapter, so the attributes are left as the OS passed them.
    if (status != STATUS_SUCCESS || adapter == nullptr) return status;
    adapter->WdiMilestone |= WDI_MILESTONE_ALLOCATED;
    adapter->WdiAdapterState.fetch_or(WDI_ADAPTER_ALLOCATED);
    if (params != nullptr) {
        // Kept by value, because open and close call the OS's completion callbacks from this copy
        // long after this call has returned.
        adapter->OsWdiInitParameters = *params;
        adapter->TlvCtx.AllocationContext = nullptr;
        // The TLV library gets the WDI version the OS reported, so that parsing and generating
        // follow the message layout the OS uses.
        adapter->TlvCtx.PeerVersion = params->WdiVersion;
    }
    // Set up here rather than at open, so it spans every open and close of the adapter;
    // WdiFreeAdapter releases it.
    WdiInitTaskState(adapter);
    // Filled in a local structure first and then copied field by field, so that every other field
    // of the caller's structure, its header included, keeps what the OS put there.
    os::wdi::MiniportAdapterRegistrationAttributes local{};
    NdisWdiInitRegistrationAttributes(adapter, &local);
    attributes->MiniportAdapterContext = local.MiniportAdapterContext;
    attributes->AttributeFlags = local.AttributeFlags;
    attributes->CheckForHangTimeInSeconds = local.CheckForHangTimeInSeconds;
    attributes->InterfaceType = local.InterfaceType;
    return STATUS_SUCCESS;
}

void WdiFreeAdapter(void* miniportAdapterContext) {
    AdapterContext* adapter = AsAdapter(miniportAdapterContext);
    // The task state lives in the adapter context and has to be released before the context goes.
    if (adapter != nullptr) WdiReleaseTaskState(adapter);
    NdisWdiDeallocateAdapter(adapter);
    // Traced after the release, so that equal numbers in each pair mean everything was given back.
    // The counters are shared by the whole driver: while another adapter is still allocated, the
    // pairs differ without a leak.
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "free adapter: blocks %u/%u spin locks %u/%u",
             gAllocationCounters.BlocksAllocated.load(), gAllocationCounters.BlocksFreed.load(),
             gAllocationCounters.SpinLocksInitialised.load(),
             gAllocationCounters.SpinLocksFreed.load());
}

NDIS_STATUS WdiOpenAdapter(void* miniportAdapterContext, const void*) {
    AdapterContext* adapter = AsAdapter(miniportAdapterContext);
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Cleared before the bring-up: its firmware commands get their full
    // waits, not the short ones of a close.
    adapter->WdiClosing.store(0);
    adapter->WdiShuttingDown.store(0);
    // Brings up the firmware, hardware and software. The steps after it build on a running
    // adapter, so a failure ends the open here and reaches the OS through the return value alone.
    NTSTATUS status = NdisWdiInitFwHwSw(adapter);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "open: bring-up 0x%08x", static_cast<uint32_t>(status));
        return status;
    }
    // The capability build follows the bring-up.
    status = WdiInitAttrib(adapter);
    if (status != STATUS_SUCCESS) {
        // The OS was not told the adapter opened, so take the bring-up back.
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "open: capability build 0x%08x",
                 static_cast<uint32_t>(status));
        // The halt comes first and the attributes are freed after it, including whatever part of
        // them was built before the failure.
        NdisWdiHaltAdapter(adapter);
        WdiFreeAttrib(adapter);
        return status;
    }
    // The OS is told through the callback only when both steps have succeeded; a failed open is
    // reported by the returned status.
    if (adapter->OsWdiInitParameters.OpenAdapterComplete != nullptr) {
        adapter->OsWdiInitParameters.OpenAdapterComplete(adapter->MiniportAdapterHandle,
                                                         STATUS_SUCCESS, nullptr, 0);
    }
    // Records D0 once the adapter is really open; WdiCloseAdapter records D3 as its counterpart.
    Ndis6CommonSetRegistryPowerState(adapter, kDeviceStateD0);
    return STATUS_SUCCESS;
}

NDIS_STATUS WdiCloseAdapter(void* miniportAdapterContext) {
    AdapterContext* adapter = AsAdapter(miniportAdapterContext);
    Ndis6CommonSetRegistryPowerState(adapter, kDeviceStateD3);
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    Ndis6CommonUpdateDmaRemapCompatible(adapter, false);
    // Set before the halt, so that the firmware commands sent during it use the short waits of a
    // close. The next open clears the flag again.
    adapter->WdiClosing.store(1);
    NTSTATUS status = NdisWdiHaltAdapter(adapter);
    // Called whether or not the halt succeeded, with the halt's own status, because the OS waits
    // for this completion before it goes on to free the adapter.
    if (adapter->OsWdiInitParameters.CloseAdapterComplete != nullptr) {
        adapter->OsWdiInitParameters.CloseAdapterComplete(adapter->MiniportAdapterHandle, status,
                                                          nullptr, 0);
    }
    return status;
}

void WdiShutdownHandler(void* miniportAdapterContext, uint32_t shutdownAction) {
    AdapterContext* adapter = AsAdapter(miniportAdapterContext);
    if (adapter == nullptr) return;
    // Sent to this one device id for any shutdown action, and ahead of the halt, while the
    // firmware can still take commands.
    if (adapter->PciDeviceId == kEgretDeviceId) ZqCmdSwDbgCtrl(adapter, kSwDbgShutdownItem, 0);
    // Power-off is the one action that halts the adapter. Others, such as a bug check, return
    // without a halt.
    if (shutdownAction == os::wdi::NdisShutdownPowerOff) {
        // Both flags are raised before the halt so that code running during it sees them;
        // WdiOpenAdapter clears both.
        adapter->WdiClosing.store(1);
        adapter->WdiShuttingDown.store(1);
        NdisWdiHaltAdapter(adapter);
        return;
    }
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "shutdown action %u: adapter left running", shutdownAction);
}

void WdiPnPEventNotify(void* miniportAdapterContext, const NET_DEVICE_PNP_EVENT* event) {
    MPDevicePnPEventNotify(AsAdapter(miniportAdapterContext), event);
}

NDIS_STATUS WdiResetHandler(void* miniportAdapterContext, BOOLEAN* addressingReset) {
    return N6Reset(AsAdapter(miniportAdapterContext), addressingReset);
}

// ---------------------------------------------------------------- OID entry

namespace {

// Takes the next slot of a ring of recent requests, overwriting the oldest once the ring is full,
// and returns it so that the caller can add the outcome.
OidHistoryEntry* RecordOid(AdapterContext* adapter, const NDIS_OID_REQUEST* request,
                           uint32_t direct) {
    OidHistoryEntry* slot = &adapter->OidHistory[adapter->OidHistoryNext % OID_HISTORY_SIZE];
    slot->TimeMs = static_cast<uint64_t>(os::Clock::SystemTime() / os::Clock::kTicksPerMs);
    slot->Oid = request->Method.Oid;
    slot->Direct = direct;
    // A plain request starts as not completed and unsuccessful, so one that never returns can be
    // recognised in the history. Direct requests leave both fields untouched, so the fields have a
    // meaning only where Direct is 0.
    if (direct == 0) {
        slot->Completed = 0;
        slot->Status = static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
    }
    adapter->OidHistoryNext = (adapter->OidHistoryNext + 1) % OID_HISTORY_SIZE;
    return slot;
}

// Marks the request as direct while it is dispatched; false when every slot
// is taken (the request is then handled as a plain one).
bool MarkDirect(AdapterContext* adapter, const NDIS_OID_REQUEST* request) {
    // Direct requests can arrive in parallel, so a slot is claimed with one atomic exchange from
    // null to the request: when two callers try the same slot, one gets it and the other moves on
    // to the next.
    for (auto& slot : adapter->DirectOidRequests) {
        // Declared inside the loop because a failed exchange stores the slot's current value in
        // it; the next slot has to be compared with null again.
        const NDIS_OID_REQUEST* free = nullptr;
        if (slot.compare_exchange_strong(free, request)) return true;
    }
    DBGPRINT(DBG_WDI, DBG_LVL_WARN, "direct OID 0x%08x: no mark free, handled as a plain one",
             request->Method.Oid);
    return false;
}

// Clears the slot that holds this request and leaves those of other direct requests alone. The
// expected value is set anew for each slot, for the same reason as in MarkDirect.
void UnmarkDirect(AdapterContext* adapter, const NDIS_OID_REQUEST* request) {
    for (auto& slot : adapter->DirectOidRequests) {
        const NDIS_OID_REQUEST* mine = request;
        if (slot.compare_exchange_strong(mine, nullptr)) return;
    }
}

}  // namespace

NDIS_STATUS WdiOidRequest(void* miniportAdapterContext, NDIS_OID_REQUEST* request) {
    AdapterContext* adapter = AsAdapter(miniportAdapterContext);
    if (request == nullptr || adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Recorded before the dispatch, so that a request that hangs is already in the history.
    OidHistoryEntry* slot = RecordOid(adapter, request, 0);
    NDIS_STATUS status = NdisCommonProcessOidRequest(adapter, request);
    slot->Status = static_cast<uint32_t>(status);
    // Completed means that the dispatch has returned. If the request finishes later, the entry
    // still shows the status returned here.
    slot->Completed = 1;
    return status;
}

NDIS_STATUS WdiDirectOidRequest(void* miniportAdapterContext, NDIS_OID_REQUEST* request) {
    AdapterContext* adapter = AsAdapter(miniportAdapterContext);
    if (request == nullptr || adapter == nullptr) return STATUS_SUCCESS;
    RecordOid(adapter, request, 1);
    // The mark has to be in place before the dispatch, because the code below this call asks
    // WdiIsDirectRequest how the request came in.
    const bool marked = MarkDirect(adapter, request);
    const NDIS_STATUS status = NdisCommonProcessOidRequest(adapter, request);
    // Removed as soon as the dispatch returns: a mark left behind would use up a slot and could
    // match a later request at the same address.
    if (marked) UnmarkDirect(adapter, request);
    return status;
}

// Compares addresses with the current marks, so the answer holds while WdiDirectOidRequest is
// dispatching the request. It is also false for a direct request that found no free mark.
bool WdiIsDirectRequest(const AdapterContext* adapter, const NDIS_OID_REQUEST* request) {
    if (adapter == nullptr || request == nullptr) return false;
    for (const auto& slot : adapter->DirectOidRequests) {
        if (slot.load() == request) return true;
    }
    return false;
}

// Splits a request's input into the message header and the TLVs after it. Each output may be null,
// so a call with three nulls simply tests whether a header is there. The TLV pointer leads into
// the request's own buffer and is valid only as long as that is; a message with nothing after the
// header gives length 0.
bool WdiRequestMessage(const NDIS_OID_REQUEST* request, WdiMessageHeader* header,
                       const uint8_t** tlvs, uint32_t* tlvLength) {
    if (request == nullptr || request->Method.InformationBuffer == nullptr) return false;
    std::span<const uint8_t> message(static_cast<const uint8_t*>(request->Method.InformationBuffer),
                                     request->Method.InputBufferLength);
    os::ByteReader r(message);
    WdiMessageHeader h;
    // Fails when the input is shorter than a header, which is what keeps the subspan below within
    // the message.
    if (!os::wdi::ReadMessageHeader(r, &h)) return false;
    if (header != nullptr) *header = h;
    std::span<const uint8_t> rest = message.subspan(os::wdi::kWdiMessageHeaderSize);
    if (tlvs != nullptr) *tlvs = rest.data();
    if (tlvLength != nullptr) *tlvLength = static_cast<uint32_t>(rest.size());
    return true;
}

// Expects a non-null adapter and request. The order matters: a removed adapter is reported as such
// whatever the port, and the port number is checked against the array size before it is used as an
// index.
NDIS_STATUS WdiOidRequestSanity(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    if ((adapter->AdapterFlags.load() & AF_REMOVED) != 0) return NDIS_STATUS_ADAPTER_REMOVED;
    if (request->PortNumber >= MAX_PORT_NUM) return NDIS_STATUS_INVALID_DATA;
    if (adapter->Ports[request->PortNumber] == nullptr) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NDIS_STATUS WdiProcessCMDRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    // Nothing reads the message before its header is known to be there, and
    // the echoed header needs room in the output.
    if (!WdiRequestMessage(request, nullptr, nullptr, nullptr) ||
        request->Method.OutputBufferLength < os::wdi::kWdiMessageHeaderSize) {
        // The request can be null here, because WdiRequestMessage also answers false for a null
        // pointer.
        if (request != nullptr) {
            request->Method.BytesRead = 0;
            request->Method.BytesWritten = 0;
            // Tells the OS the smallest buffer to come back with.
            request->Method.BytesNeeded = os::wdi::kWdiMessageHeaderSize;
        }
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Set before the dispatch, so that a handler that returns a payload can replace the written
    // length; for the others the reply is the header alone.
    request->Method.BytesRead = request->Method.InputBufferLength;
    request->Method.BytesWritten = os::wdi::kWdiMessageHeaderSize;
    const uint32_t oid = request->Method.Oid;

    // A scan still pending is completed ahead of the reset. This happens before the sanity check,
    // so even when the reset is then refused the scan has been completed.
    if (oid == OID_WDI_TASK_DOT11_RESET) WdiCompletePendingScanForReset(adapter);

    NDIS_STATUS status = WdiOidRequestSanity(adapter, request);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s refused: 0x%08x", WdiCodeToString(oid),
                 static_cast<uint32_t>(status));
        // A refusal returns without writing the status into the message; the OS gets it from the
        // return value.
        return status;
    }
    status = WdiIsTaskOid(oid) ? WdiProcessTaskCmd(adapter, request)
                               : WdiProcessPropertyCmd(adapter, request);

    // Input and output share one buffer, so the request's header is still in place and serves as
    // the reply's header; just its status field is overwritten. The length check at the top
    // guarantees the room for it.
    std::span<uint8_t> buffer(static_cast<uint8_t*>(request->Method.InformationBuffer),
                              request->Method.OutputBufferLength);
    os::ByteWriter w(buffer.subspan(os::wdi::kStatusFieldOffset));
    w.U32(static_cast<uint32_t>(status));
    return status;
}

NDIS_STATUS WdiPropertyCmdSanity(AdapterContext* adapter, NDIS_OID_REQUEST*, int row) {
    // A row marked as blocked is refused while a task is pending; the other rows are served in
    // parallel with it.
    if (gWdiPropertyTable[row].Blocked == 1 && adapter->TaskCb.Pending == 1) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NDIS_STATUS WdiProcessPropertyCmd(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    const int row = WdiFindPropertyRow(request->Method.Oid);
    // An OID that neither table lists is not ours: the OS must hear "not
    // recognised" (and may try elsewhere), not a failure of a known request.
    if (row < 0) return NDIS_STATUS_NOT_RECOGNIZED;
    NDIS_STATUS status = WdiPropertyCmdSanity(adapter, request, row);
    if (status != STATUS_SUCCESS) return status;

    const WdiPropertyTableRow& r = gWdiPropertyTable[row];
    WdiTaskHandlerFn handler = nullptr;
    // Set and method requests share one handler, and both kinds of query share the other.
    switch (request->RequestType) {
    case NdisRequestSetInformation:
    case NdisRequestMethod:
        handler = r.SetHandler;
        break;
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        handler = r.QueryHandler;
        break;
    default:
        return STATUS_SUCCESS;
    }
    // An OID listed without a handler for this kind of request is acknowledged as a success, with
    // nothing but the header in the reply.
    if (handler == nullptr) return STATUS_SUCCESS;

    // There is one buffer per row and adapter, reused for every request with that OID. Its
    // contents are valid until this function returns, so a handler must copy whatever it wants to
    // keep.
    void* buffer = adapter->PropertyParamBuffer[row];
    status = STATUS_SUCCESS;
    if (r.Parse != nullptr && buffer != nullptr) {
        const uint8_t* tlvs = nullptr;
        uint32_t length = 0;
        // The result is not tested again: WdiProcessCMDRequest has already found the header in
        // this same request.
        WdiRequestMessage(request, nullptr, &tlvs, &length);
        // Clears what the previous request left, so that optional fields missing from this message
        // read as zero instead of as old values.
        std::memset(buffer, 0, r.ParamSize);
        status = r.Parse(length, tlvs, &adapter->TlvCtx, buffer);
    }
    if (status == STATUS_SUCCESS) {
        status = handler(adapter, request, buffer);
    } else {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s: parse 0x%08x", r.Name, static_cast<uint32_t>(status));
    }
    // Runs after a failed parse as well, so that memory the parser attached before it gave up is
    // released. It frees what the structure refers to; the buffer itself stays for the next
    // request.
    if (r.Free != nullptr && buffer != nullptr) r.Free(buffer);
    return status;
}

// ---------------------------------------------------------------- parameter buffers

namespace {

NTSTATUS AllocParamBuffer(AdapterContext* adapter, void** slot, uint32_t size) {
    // A size of 0 needs no buffer and counts as a success. A slot that is already filled is kept,
    // so a repeated call adds only what is missing.
    if (size == 0 || *slot != nullptr) return STATUS_SUCCESS;
    if (ALLOC_MEM(adapter, slot, size, WDI_OID_PARAM_POOL_TAG) != STATUS_SUCCESS) {
        *slot = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(*slot, 0, size);
    return STATUS_SUCCESS;
}

void FreeParamBuffer(void** slot, uint32_t size) {
    if (*slot == nullptr) return;
    // The size must be the one used for the allocation, which is why both sides take it from the
    // same table row. Clearing the slot afterwards lets a second call skip it.
    FreeMemoryWithMetaData(*slot, size);
    *slot = nullptr;
}

}  // namespace

// Allocates the parameter buffers of both tables ahead of time, so that dispatching a property
// needs no allocation for its parameter block. On failure it stops where it is and keeps the
// buffers it already has; WdiFreeOidParamBuffer accepts such a half-filled set because it skips
// empty slots.
NTSTATUS WdiAllocateOidParamBuffer(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    for (uint32_t i = 0; i < WDI_TASK_TABLE_SIZE; ++i) {
        if (AllocParamBuffer(adapter, &adapter->TaskParamBuffer[i], gWdiTaskTable[i].ParamSize) !=
            STATUS_SUCCESS) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    for (uint32_t i = 0; i < WDI_PROPERTY_TABLE_SIZE; ++i) {
        if (AllocParamBuffer(adapter, &adapter->PropertyParamBuffer[i],
                             gWdiPropertyTable[i].ParamSize) != STATUS_SUCCESS) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Walks both tables with the same indexes and sizes as the allocation. Rows with size 0 have an
// empty slot and are passed over.
void WdiFreeOidParamBuffer(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    for (uint32_t i = 0; i < WDI_TASK_TABLE_SIZE; ++i) {
        FreeParamBuffer(&adapter->TaskParamBuffer[i], gWdiTaskTable[i].ParamSize);
    }
    for (uint32_t i = 0; i < WDI_PROPERTY_TABLE_SIZE; ++i) {
        FreeParamBuffer(&adapter->PropertyParamBuffer[i], gWdiPropertyTable[i].ParamSize);
    }
}

// ---------------------------------------------------------------- code names

namespace {

struct CodeName {
    uint32_t Code;
    const char* Name;
};

// The name is turned into text by the preprocessor, so the traced string cannot drift from the
// constant. The cast brings status codes and OIDs to one 32-bit type, so that a single table can
// hold both.
#define WDI_CODE(name) {static_cast<uint32_t>(name), #name}
// Also lists OIDs that neither dispatch table serves, such as OID_WDI_SET_END_DWELL_TIME, so that
// a trace can name a request that ends as not recognised. A code missing here affects nothing but
// the trace text.
constexpr CodeName kCodeNames[] = {
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_WAKE_REASON),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_PMKID_CANDIDATE_LIST_UPDATE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_IHV_EVENT),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_TASK_OFFLOAD_CURRENT_CONFIG),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_STOP_AP),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_CAN_SUSTAIN_AP),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED),
    WDI_CODE(NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED),
    WDI_CODE(NDIS_STATUS_WDI_TCP_RSC_STATISTICS),
    WDI_CODE(OID_WDI_TASK_OPEN),
    WDI_CODE(OID_WDI_TASK_CLOSE),
    WDI_CODE(OID_WDI_TASK_SCAN),
    WDI_CODE(OID_WDI_TASK_P2P_DISCOVER),
    WDI_CODE(OID_WDI_TASK_CONNECT),
    WDI_CODE(OID_WDI_TASK_DOT11_RESET),
    WDI_CODE(OID_WDI_TASK_DISCONNECT),
    WDI_CODE(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME),
    WDI_CODE(OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME),
    WDI_CODE(OID_WDI_TASK_SET_RADIO_STATE),
    WDI_CODE(OID_WDI_TASK_CREATE_PORT),
    WDI_CODE(OID_WDI_TASK_DELETE_PORT),
    WDI_CODE(OID_WDI_TASK_START_AP),
    WDI_CODE(OID_WDI_TASK_STOP_AP),
    WDI_CODE(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE),
    WDI_CODE(OID_WDI_TASK_CHANGE_OPERATION_MODE),
    WDI_CODE(OID_WDI_TASK_ROAM),
    WDI_CODE(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME),
    WDI_CODE(OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME),
    WDI_CODE(OID_WDI_SET_POWER_STATE),
    WDI_CODE(OID_WDI_SET_OPERATION_MODE),
    WDI_CODE(OID_WDI_SET_P2P_ADDITIONAL_IE),
    WDI_CODE(OID_WDI_SET_P2P_LISTEN_STATE),
    WDI_CODE(OID_WDI_SET_PRIVACY_EXEMPTION_LIST),
    WDI_CODE(OID_WDI_SET_ADD_CIPHER_KEYS),
    WDI_CODE(OID_WDI_SET_DELETE_CIPHER_KEYS),
    WDI_CODE(OID_WDI_SET_DEFAULT_KEY_ID),
    WDI_CODE(OID_WDI_SET_CONNECTION_QUALITY),
    WDI_CODE(OID_WDI_GET_STATISTICS),
    WDI_CODE(OID_WDI_SET_RECEIVE_PACKET_FILTER),
    WDI_CODE(OID_WDI_GET_ADAPTER_CAPABILITIES),
    WDI_CODE(OID_WDI_SET_NETWORK_LIST_OFFLOAD),
    WDI_CODE(OID_WDI_SET_RECEIVE_COALESCING),
    WDI_CODE(OID_WDI_GET_BSS_ENTRY_LIST),
    WDI_CODE(OID_WDI_ABORT_TASK),
    WDI_CODE(OID_WDI_SET_AUTO_POWER_SAVE),
    WDI_CODE(OID_WDI_GET_AUTO_POWER_SAVE),
    WDI_CODE(OID_WDI_SET_ADD_WOL_PATTERN),
    WDI_CODE(OID_WDI_SET_REMOVE_WOL_PATTERN),
    WDI_CODE(OID_WDI_SET_MULTICAST_LIST),
    WDI_CODE(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD),
    WDI_CODE(OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD),
    WDI_CODE(OID_WDI_SET_ADAPTER_CONFIGURATION),
    WDI_CODE(OID_WDI_GET_RECEIVE_COALESCING_MATCH_COUNT),
    WDI_CODE(OID_WDI_SET_CLEAR_RECEIVE_COALESCING),
    WDI_CODE(OID_WDI_GET_PM_PROTOCOL_OFFLOAD),
    WDI_CODE(OID_WDI_SET_ADVERTISEMENT_INFORMATION),
    WDI_CODE(OID_WDI_TASK_DELETE_PEER_STATE),
    WDI_CODE(OID_WDI_IHV_REQUEST),
    WDI_CODE(OID_WDI_SET_FLUSH_BSS_ENTRY),
    WDI_CODE(OID_WDI_SET_ASSOCIATION_PARAMETERS),
    WDI_CODE(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN),
    WDI_CODE(OID_WDI_SET_P2P_WPS_ENABLED),
    WDI_CODE(OID_WDI_SET_END_DWELL_TIME),
    WDI_CODE(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS),
    WDI_CODE(OID_WDI_SET_SAE_AUTH_PARAMS),
};
#undef WDI_CODE

}  // namespace

// Returns a constant string and never null, so the result can go straight into a %s of a trace and
// must not be freed. The search is linear, and an unlisted code gives the fixed text at the end.
const char* WdiCodeToString(uint32_t code) {
    for (const auto& c : kCodeNames) {
        if (c.Code == code) return c.Name;
    }
    return "<** UNKNOWN OID/INDICATION **>";
}
