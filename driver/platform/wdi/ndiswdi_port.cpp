/*
 * Finds the port record a WDI message is for, and carries out the OS's create-port and delete-port
 * tasks. A create settles the mode, the port number and the MAC index in that order, then
 * allocates or reuses a record, initializes it and has the completion built. A delete takes the
 * port's network down and has its completion built; for ports other than 0 it then frees the
 * per-port resources. Both work on the adapter's role slots, PortCount and PortNetworkActive, and
 * a delete finds its role slot again by MAC address.
 */
#include "driver/platform/wdi/ndiswdi_port.h"

#include <cstring>

#include "driver/Common/common_defaults.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhif_mcc.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdievent_platform.h"

namespace {

// The major version is in the upper 16 bits and the minor in the lower: 6 and 0x1E, which is 30.
constexpr uint32_t kNdisVersion630 = 0x6001E;

bool ModernNdis(AdapterContext* adapter) { return AdapterNdisVersion(adapter) >= kNdisVersion630; }

// Takes the first free Wi-Fi Direct role slot; -1 when all are used.
int TakeP2pRoleSlot(AdapterContext* adapter) {
    for (uint32_t i = 0; i < P2P_ROLE_SLOT_COUNT; ++i) {
        if (adapter->P2pRoleSlots[i].Used == 0) {
            // Reserved at once, while the MAC address is filled in later by the create task; a
            // create that fails before then has to give the slot back.
            adapter->P2pRoleSlots[i].Used = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

PortContext* NdisWdiGetMpPortPtr(AdapterContext* adapter, std::span<const uint8_t> inputBuffer) {
    if (adapter == nullptr || inputBuffer.size() < WDI_MESSAGE_HEADER_SIZE) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "NdisWdiGetMpPortPtr: no WDI message header");
        return nullptr;
    }
    // The port id is little-endian: bytes 02 00 give port 2, while FF FF gives 65535 and so falls
    // back to port 0.
    uint16_t portId = static_cast<uint16_t>(inputBuffer[0] | inputBuffer[1] << 8);
    // The result can still be null, when the selected port has no record yet.
    return portId < MAX_PORT_NUM ? adapter->Ports[portId] : adapter->Ports[0];
}

NTSTATUS NdisWdiTaskCreatePort(AdapterContext* adapter, PortContext* requestPort, void*,
                               const NdisWdiCreatePortParameters* params) {
    if (adapter == nullptr || params == nullptr) return STATUS_UNSUCCESSFUL;
    // The number indexes the five port records: refuse anything else first.
    if (params->PortNumber >= MAX_PORT_NUM) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "create port: number %u refused", params->PortNumber);
        return NDIS_STATUS_INVALID_DATA;
    }
    uint32_t opMode = NdisWdiGetQvoOpModeValue(adapter, params->OpModeMask);
    // Without a described mode the port's CurrentOpMode is left alone, no role slot is taken and
    // the MAC index is simply the port number.
    bool described = ModernNdis(adapter) && params->OpModeMask != 0;

    // Until port 0 has been handed to the OS, a station request gets port 0 whatever number it
    // asked for. A station asked for as port 1 becomes port 0 the first time; after that, the same
    // request gets port 1.
    uint32_t number = ((opMode & OP_MODE_STATION) != 0 && adapter->Port0HandedToOs == 0)
                          ? 0
                          : params->PortNumber;

    uint32_t macIndex = number;
    int roleSlot = -1;
    bool secondStation = false;
    // Each role has its own MAC index, so ports of different roles do not derive the same address:
    // 1 for an access point, 2 for the Wi-Fi Direct device, 3 plus the slot for a group role (slot
    // 1 gives 4), 6 for a second station. A group role that finds no free slot keeps the port
    // number as its index.
    if (described) {
        if ((opMode & OP_MODE_AP) != 0) {
            macIndex = 1;
        } else if ((opMode & OP_MODE_P2P_DEVICE) != 0) {
            macIndex = 2;
        } else if ((opMode & (OP_MODE_P2P_GO | OP_MODE_P2P_CLIENT)) != 0) {
            roleSlot = TakeP2pRoleSlot(adapter);
            if (roleSlot >= 0) macIndex = kMacIndexP2pRoleBase + static_cast<uint32_t>(roleSlot);
        } else if (number != 0 && (opMode & OP_MODE_STATION) != 0) {
            macIndex = kMacIndexSecondStation;
            adapter->SecondStationSlot.Used = 1;
            secondStation = true;
        }
    }

    // A delete leaves the record in place, so a port created again skips allocation and
    // NdisCommonInitPort.
    PortContext* port = adapter->Ports[number];
    if (port == nullptr) {
        if (NdisCommonInitAllocPort(adapter, PORT_TYPE_STATION, 0, &port) != STATUS_SUCCESS) {
            // The reservations made above go back, or the failed create would hold its role slot
            // for good.
            if (roleSlot >= 0) adapter->P2pRoleSlots[roleSlot].Used = 0;
            if (secondStation) adapter->SecondStationSlot.Used = 0;
            return STATUS_UNSUCCESSFUL;
        }
        port->PortNumber = number;
        port->Adapter = adapter;
        NTSTATUS status = NdisCommonInitPort(port);
        if (status != STATUS_SUCCESS) {
            N6TermPort(port);
            N6FreePortRecord(port);
            if (roleSlot >= 0) adapter->P2pRoleSlots[roleSlot].Used = 0;
            if (secondStation) adapter->SecondStationSlot.Used = 0;
            return status;
        }
    }

    // The delete task reads this mode to decide which kind of role slot to release.
    if (described) port->CurrentOpMode = opMode;

    if (params->HasMacAddress != 0) {
        std::memcpy(port->MacAddress, params->MacAddress, MAC_ADDRESS_LENGTH);
    } else {
        Ndis6CommonGetNewMacAddress(adapter, 3, macIndex, port->MacAddress);
    }
    if (roleSlot >= 0) {
        // The slot needs the port's final address, from the OS or derived, because the delete task
        // finds the slot by comparing it.
        std::memcpy(adapter->P2pRoleSlots[roleSlot].MacAddress, port->MacAddress, MAC_ADDRESS_LENGTH);
    }
    if (secondStation) {
        std::memcpy(adapter->SecondStationSlot.MacAddress, port->MacAddress, MAC_ADDRESS_LENGTH);
    }

    // The first hand-over of port 0 skips this block; every other create goes through it.
    if (number != 0 || adapter->Port0HandedToOs != 0) {
        port->PortActive = 1;
        // InUse is set only at the end of this block, so creating a port that is already in use
        // does not count it twice.
        if (port->InUse == 0) adapter->PortCount++;
        NdisCommonInitPortUserCfg(port);
        MlmePortMachinesInit(adapter, port);
        NdisCommonInitUpdatePortDefaultSetting(port);
        // A mode already set is kept. Both defaults, 9 and 11, lie within 5 to 13 and so turn HT
        // on; VHT also needs a requesting port whose own mode is 11 to 13.
        if (port->PhyMode == 0) port->PhyMode = ZqCmdNicCapOnly24G(adapter) != 0 ? 9 : 11;
        if (port->PhyMode >= 5 && port->PhyMode <= 13) {
            port->Cfg.HtCapable = 1;
            if (requestPort != nullptr && requestPort->PhyMode >= 11 && requestPort->PhyMode <= 13) {
                port->Cfg.VhtCapable = 1;
            }
        }
        MlmeInfoSetPhyMode(adapter, port, port->PhyMode, 1);
        MlmeCntResetMachine(adapter, port);
        // The port's connection indications start from their reset
        // position, as port 0's do at the adapter's start: with none
        // admitted, a connect on a new client port could neither report its
        // start nor ever complete the OS's task.
        if (number != 0) PlatformIndicateSequenceReset(adapter, port);
        port->PortActive = 1;
        port->InUse = 1;
    }

    // A port created for a Wi-Fi Direct role holds its Wi-Fi Direct
    // defaults from the start, not only once its mode is switched.
    if (described && (opMode & (OP_MODE_P2P_DEVICE | OP_MODE_P2P_GO | OP_MODE_P2P_CLIENT)) != 0) {
        P2pUserConfigInit(adapter, port);
    }

    MlmeSyncInitMacTab(adapter, port);

    if (number == 0) {
        cnmInitAndGetBssIndexForPort(adapter, port);
        // The mark is set only once the command succeeded, so a later create of port 0 tries again
        // after a failure.
        if (adapter->PortNetworkActive[0] == 0 &&
            ZqCmdActivateDeactivateNetwork(adapter, port, 1) == STATUS_SUCCESS) {
            adapter->PortNetworkActive[0] = 1;
        }
        if (adapter->PreCalDone == 0) {
            DoPreCal(adapter, port);
            adapter->PreCalDone = 1;
        }
    }

    NTSTATUS status = NBLsParkingInit(port);
    if (status == STATUS_SUCCESS) {
        // Without its completion the task would stay pending and the OS
        // would wait for it: a completion that cannot be built fails the task.
        status = WdiGeneratorCreatePort(adapter, port, number, port->MacAddress);
        if (status != STATUS_SUCCESS) return status;
        // Set only after the completion was built: a first create that failed there is still
        // treated as the first one when the OS repeats it.
        if (number == 0) adapter->Port0HandedToOs = 1;
    }

    if (number != 0) {
        PortContext* port0 = adapter->Ports[0];
        if (port0 != nullptr) {
            // A further port starts with port 0's receive filters, which are then sent to the
            // firmware for this port.
            port->UserCfg.RxPacketFilter = port0->UserCfg.RxPacketFilter;
            port->UserCfg.OsRxPacketFilter = port0->UserCfg.OsRxPacketFilter;
        }
        status = ZqCmdSetCurrentPacketFilter(adapter, port, port->UserCfg.RxPacketFilter);
    }
    return status;
}

NTSTATUS NdisWdiTaskDeletePort(AdapterContext* adapter, PortContext*, void*,
                               const NdisWdiDeletePortParameters* params) {
    if (adapter == nullptr || params == nullptr) return STATUS_UNSUCCESSFUL;
    uint32_t number = params->PortNumber;
    if (number >= MAX_PORT_NUM) return STATUS_NOT_SUPPORTED;
    PortContext* port = adapter->Ports[number];
    if (port == nullptr) return STATUS_UNSUCCESSFUL;

    if (adapter->PortNetworkActive[number] != 0) {
        // Once the device has been pulled, no command is sent to it; only the driver's own state
        // is brought down.
        if ((adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0) {
            adapter->PortNetworkActive[number] = 0;
            rlmWlanIdxEntryReset(adapter, number);
        } else if (ZqCmdActivateDeactivateNetwork(adapter, port, 0) == STATUS_SUCCESS) {
            adapter->PortNetworkActive[number] = 0;
        }
    }

    WdiGeneratorDeletePort(adapter);
    // Port 0 keeps its record, timers and tables, and only its network goes down.
    if (number == 0) return STATUS_SUCCESS;

    if (ModernNdis(adapter)) {
        P2pMsFreeBuffer(adapter, port);
        if (port->PortType == PORT_TYPE_P2P_CLIENT) P2pMsClearClientPort(adapter, port);
        if ((port->CurrentOpMode & (OP_MODE_P2P_GO | OP_MODE_P2P_CLIENT)) != 0) {
            for (auto& slot : adapter->P2pRoleSlots) {
                if (slot.Used != 0 &&
                    std::memcmp(slot.MacAddress, port->MacAddress, MAC_ADDRESS_LENGTH) == 0) {
                    // Resetting the whole slot clears the address along with the used mark, so a
                    // later comparison cannot match a stale one.
                    slot = PortRoleSlot{};
                    break;
                }
            }
        } else if ((port->CurrentOpMode & OP_MODE_STATION) != 0 &&
                   adapter->SecondStationSlot.Used != 0 &&
                   std::memcmp(adapter->SecondStationSlot.MacAddress, port->MacAddress,
                               MAC_ADDRESS_LENGTH) == 0) {
            adapter->SecondStationSlot = PortRoleSlot{};
            adapter->SecondStationActive = 0;
        }
    } else if (number == 2 && adapter->AdapterModeWord == 3) {
        adapter->SecondStationSlot = PortRoleSlot{};
        adapter->SecondStationActive = 0;
    }

    cnmFreeBssInfo(adapter, port);
    MlmePortFreeTimer(adapter, port);
    MlmePortFreeWorkItem(adapter, port);
    Ndis6CommonPortFreeVariableIE(port);
    // The receive agreements end while their peers still exist: the reorder
    // queues are the adapter's, and what they hold goes out first.
    BATableDeletePortRECEntries(adapter, port);
    MlmeSyncDeInitMacTab(adapter, port);
    // The record stays allocated for the next create, so type and substate go back to their
    // starting values here.
    port->PortType = PORT_TYPE_STATION;
    port->PortSubState = 0;
    // The counterpart of the count in the create task: deleting the same port twice lowers it
    // once, because InUse is 0 the second time.
    if (port->InUse != 0 && adapter->PortCount > 0) adapter->PortCount--;
    port->InUse = 0;
    return STATUS_SUCCESS;
}
