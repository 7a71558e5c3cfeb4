// The port reset of a dot11 reset: what a port's link, machines, multicast
// list and keys look like afterwards.
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi_opmode_types.h"
#include "driver/platform/wdi/wdievent_platform.h"

namespace {

constexpr uint32_t kResetDisassocWaitUs = 100000;  // the goodbye leaves before the link goes
constexpr uint16_t kReasonIndicatedConnected = 9;
constexpr uint32_t kCallerResetConnected = 115;
constexpr uint32_t kCallerResetAssociating = 166;
constexpr uint16_t kReasonIndicatedAssociating = 7;
constexpr uint32_t kNdisVersion630 = 0x6001E;
constexpr uint32_t kKeepMulticastList = 2;
constexpr uint32_t kCallerResetRoam = 6;
constexpr uint32_t kP2pOpModeDevice = 3;
constexpr uint32_t kPhyModeOverrideDone = 255;

// The port's own counters always start again; the adapter's transmit
// counters do too unless the port is the Wi-Fi Direct device or keeps
// them. A report a private request is filling right now is left to it.
void ClearStatistics(AdapterContext* adapter, PortContext* port) {
    std::memset(port->MacCounters, 0, sizeof port->MacCounters);
    std::memset(port->PhyCounters, 0, sizeof port->PhyCounters);
    if (port->PortType == PORT_TYPE_P2P_DEVICE || port->KeepStatistics != 0) return;
    std::memset(adapter->TxStatistics, 0, sizeof adapter->TxStatistics);
    for (uint32_t path = 0; path < 2; ++path) {
        uint8_t idle = 0;
        if (!adapter->TxStatisticsBusy[path].compare_exchange_strong(idle, 1)) continue;
        std::memset(adapter->TxStatisticsReport[path], 0, sizeof adapter->TxStatisticsReport[path]);
        adapter->TxStatisticsBusy[path].store(0);
    }
}

// A Wi-Fi Direct discovery the OS is still waiting for ends with the
// reset of port 0: the device goes back to its plain operation mode and
// the OS gets its completion.
void FinishPendingDiscovery(AdapterContext* adapter) {
    if (adapter->P2pContext == nullptr) return;
    PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr || device->PortActive == 0) return;
    if (adapter->P2pContext->DiscoverPending.load() == 0) return;
    P2pSetOpModeUnlessStaConnected(adapter, device, kP2pOpModeDevice);
    P2pMsIndicateDiscoverComplete(adapter, device);
}

}  // namespace

NTSTATUS NdisCommonInfoResetHandler(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "port reset: no port");
        return STATUS_SUCCESS;
    }
    const uint32_t flags = port->PortFlags.load();
    if ((flags & PORT_FLAG_CONNECTED) != 0) {
        uint8_t bssid[6];
        std::memcpy(bssid, port->CurrentBssid, sizeof bssid);
        MlmeSendDisassocNow(adapter, port, bssid, DOT11_REASON_DISASSOC_LEAVING,
                            kResetDisassocWaitUs);
        port->CntlMachine.CurrState = 0;
        MlmeCntLinkDownWhileIdle(adapter, port, 0);
        PlatformIndicateDisassociation(adapter, port, bssid, kReasonIndicatedConnected,
                                       kCallerResetConnected);
    } else if (port->CntlMachine.CurrState != 0) {
        // Associating: the attempt ends; an OS older than 6.30 hears of it
        // as a disassociation from everyone.
        MlmeCntLinkDownWhileIdle(adapter, port, 0);
        if (AdapterNdisVersion(adapter) < kNdisVersion630) {
            static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            PlatformIndicateDisassociation(adapter, port, kBroadcast, kReasonIndicatedAssociating,
                                           kCallerResetAssociating);
        }
    }
    const bool ndis630 = AdapterNdisVersion(adapter) >= kNdisVersion630;
    ClearStatistics(adapter, port);
    MlmeRestartStateMachine(adapter, port);
    if (port->PortNumber == 0) {
        adapter->ScanAtReset =
            (adapter->AdapterFlags.load() & AF_OS_SCAN_PENDING) != 0 ? 1 : 0;
        if (ndis630) FinishPendingDiscovery(adapter);
    }
    if (port->PortNumber < MAX_PORT_NUM) {
        auto& op = adapter->PortOp[port->PortNumber];
        op.LinkFlags &= ~PORT_LINK_ASSOCIATED;
        // Multicast setting 2 keeps the OS's list across a reset.
        if (op.ResetKeepMode != kKeepMulticastList) {
            op.MulticastCount = 0;
            std::memset(op.MulticastList, 0, sizeof op.MulticastList);
        }
    }
    port->PortActive = 1;
    if (port->PortSubState < 2) {
        PortContext* port0 = adapter->Ports[0];
        if (port0 != nullptr && MlmeCntlPortConnected(port0)) {
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "port %u reset: port 0 connected, keys kept",
                     port->PortNumber);
        } else {
            MlmeInfoWPARemoveAllKeys(adapter, port);
        }
    }
    // No automatic reconnection to the last network after a reset: the
    // saved SSID becomes 32 zero bytes, which no network matches.
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    std::memset(attempt.SavedSsid, 0, sizeof attempt.SavedSsid);
    attempt.SavedSsidLen = static_cast<uint8_t>(sizeof attempt.SavedSsid);
    if (adapter->RoamIndicated != 0 && adapter->Ports[0] != nullptr) {
        // The roam the OS was told it needed will not complete now.
        adapter->RoamIndicated = 0;
        PlatformIndicateRoamingCompletion(adapter, adapter->Ports[0], STATUS_UNSUCCESSFUL,
                                          kCallerResetRoam);
    }
    if (port->PhyModeSaved == 1) {
        if (port->PhyModeOverride == 0) {
            MlmeInfoSetPhyMode(adapter, port, port->SavedPhyMode, 1);
        }
        port->PhyModeSaved = 0;
        port->PhyModeOverride = kPhyModeOverrideDone;
    }
    // Wi-Fi Direct's own reset comes last: the machines restarted above
    // would otherwise take the device port back into its discovery.
    if (ndis630) P2pMsInfoResetRequest(adapter, port);
    return STATUS_SUCCESS;
}
