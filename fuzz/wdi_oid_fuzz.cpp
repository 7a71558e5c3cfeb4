// The OS's WDI messages through the driver's OID entry, the way the OS
// sends them: the entry check, the task and property tables and every
// handler behind them, on an opened adapter whose bring-up is a double and
// whose firmware commands are answered at once. The first byte picks the
// OID, the second the port (bits 0-2) and whether port 0 plays a group owner
// (bit 3: the access-point tasks go past their role check), the rest is the
// message's TLVs, however they lie about their lengths. Each input gets a
// fresh adapter, closed and freed after it: nothing may be left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/Common/zqcmd.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/kernel/dpc.h"
#include "os/kernel/pool.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "fuzz/wdi_fuzz_host.h"
#include "tests/support/wdi_bringup_double.h"

namespace {

constexpr uint32_t kOids[] = {
    OID_WDI_TASK_SCAN, OID_WDI_TASK_P2P_DISCOVER, OID_WDI_TASK_CONNECT, OID_WDI_TASK_DOT11_RESET,
    OID_WDI_TASK_DISCONNECT, OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME,
    OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, OID_WDI_TASK_SET_RADIO_STATE,
    OID_WDI_TASK_CREATE_PORT, OID_WDI_TASK_DELETE_PORT, OID_WDI_TASK_START_AP,
    OID_WDI_TASK_STOP_AP, OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE,
    OID_WDI_TASK_CHANGE_OPERATION_MODE, OID_WDI_TASK_DELETE_PEER_STATE, OID_WDI_TASK_ROAM,
    OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME,
    OID_WDI_SET_OPERATION_MODE, OID_WDI_SET_P2P_ADDITIONAL_IE, OID_WDI_SET_P2P_LISTEN_STATE,
    OID_WDI_SET_PRIVACY_EXEMPTION_LIST, OID_WDI_SET_ADD_CIPHER_KEYS,
    OID_WDI_SET_DELETE_CIPHER_KEYS, OID_WDI_SET_DEFAULT_KEY_ID, OID_WDI_SET_CONNECTION_QUALITY,
    OID_WDI_GET_STATISTICS, OID_WDI_SET_RECEIVE_PACKET_FILTER, OID_WDI_GET_ADAPTER_CAPABILITIES,
    OID_WDI_SET_NETWORK_LIST_OFFLOAD, OID_WDI_SET_RECEIVE_COALESCING, OID_WDI_GET_BSS_ENTRY_LIST,
    OID_WDI_ABORT_TASK, OID_WDI_SET_AUTO_POWER_SAVE, OID_WDI_GET_AUTO_POWER_SAVE,
    OID_WDI_SET_ADD_WOL_PATTERN, OID_WDI_SET_REMOVE_WOL_PATTERN, OID_WDI_SET_MULTICAST_LIST,
    OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD,
    OID_WDI_SET_ADAPTER_CONFIGURATION, OID_WDI_GET_RECEIVE_COALESCING_MATCH_COUNT,
    OID_WDI_SET_CLEAR_RECEIVE_COALESCING, OID_WDI_GET_PM_PROTOCOL_OFFLOAD,
    OID_WDI_SET_ADVERTISEMENT_INFORMATION, OID_WDI_IHV_REQUEST, OID_WDI_SET_FLUSH_BSS_ENTRY,
    OID_WDI_SET_ASSOCIATION_PARAMETERS, OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN,
    OID_WDI_SET_P2P_WPS_ENABLED, OID_WDI_SET_END_DWELL_TIME,
    OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES,
    OID_WDI_SET_SAE_AUTH_PARAMS,
};

using Host = fuzzhost::WdiFuzzHost;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h = new Host();
    if (size < 2) return 0;
    os::wdi::WdiHost& host = h->host;
    if (host.AllocateAdapter() != STATUS_SUCCESS) std::abort();
    auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
    adapter->PciDeviceId = 0x3A51;
    adapter->Radio = RadioStateBytes{1, 1, 1, 0};
    if (host.OpenAdapter() != STATUS_SUCCESS) std::abort();
    // The bring-up double reads no configuration: Hotspot 2.0 is on, as
    // its configuration default has it, so a connect's HESSIDs are taken.
    adapter->Registry.Hotspot20Enable = 1;
    if ((data[1] & 0x08) != 0 && adapter->Ports[0] != nullptr) {
        adapter->Ports[0]->PortType = PORT_TYPE_P2P_GO;
    }

    os::wdi::WdiMessageHeader header{};
    header.PortId = data[1] & 0x7;
    header.TransactionId = 0x77;
    os::wdi::OidOptions options;
    options.PortNumber = header.PortId;
    host.SendOid(kOids[data[0] % std::size(kOids)], header, std::span(data + 2, size - 2),
                 options);
    os::FlushWorkItems();

    host.CloseAdapter();
    // A message may not leave memory, timers or threads behind.
    if (!host.FreeAdapter()) std::abort();
    return 0;
}
