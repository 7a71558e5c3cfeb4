// The port reset of a dot11 reset: what a port's link, machines, multicast
// list and keys look like afterwards.
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/wdievent_platform.h"

namespace {

constexpr uint32_t kResetDisassocWaitUs = 100000;  // the goodbye leaves before the link goes
constexpr uint16_t kReasonIndicatedConnected = 9;
constexpr uint32_t kCallerResetConnected = 115;
constexpr uint32_t kCallerResetAssociating = 166;
constexpr uint16_t kReasonIndicatedAssociating = 7;
constexpr uint32_t kNdisVersion630 = 0x6001E;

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
        MlmeCntLinkDown(adapter, port, 0);
        PlatformIndicateDisassociation(adapter, port, bssid, kReasonIndicatedConnected,
                                       kCallerResetConnected);
    } else if (port->CntlMachine.CurrState != 0) {
        // Associating: the attempt ends; an OS older than 6.30 hears of it
        // as a disassociation from everyone.
        MlmeCntLinkDown(adapter, port, 0);
        if (AdapterNdisVersion(adapter) < kNdisVersion630) {
            static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            PlatformIndicateDisassociation(adapter, port, kBroadcast, kReasonIndicatedAssociating,
                                           kCallerResetAssociating);
        }
    }
    MlmeRestartStateMachine(adapter, port);
    port->PortActive = 1;
    if (port->PortNumber < MAX_PORT_NUM) {
        auto& op = adapter->PortOp[port->PortNumber];
        op.MulticastCount = 0;
        std::memset(op.MulticastList, 0, sizeof op.MulticastList);
    }
    if (port->PortSubState < 2) {
        PortContext* port0 = adapter->Ports[0];
        if (port0 != nullptr && MlmeCntlPortConnected(port0)) {
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "port %u reset: port 0 connected, keys kept",
                     port->PortNumber);
        } else {
            MlmeInfoWPARemoveAllKeys(adapter, port);
        }
    }
    return STATUS_SUCCESS;
}
