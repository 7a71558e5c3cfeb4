/*
 * Builds and frees the adapter record for the WDI miniport, and forwards bring-up and halt to
 * replaceable handler pointers. Allocation stamps the new record with the NDIS version, a
 * signature and the local time; release first tears down what the record holds and frees the
 * record itself last, since each earlier step still works on it. The remaining helpers find the
 * port a WDI message names and step a port's dialog token.
 */
#include "driver/platform/wdi/ndiswdi.h"

#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wditask.h"


NTSTATUS NdisWdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, AdapterContext** out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = Ndis6CommonAllocAdapterBlock(miniportAdapterHandle, out);
    // The allocator's own failure code is not passed on; the caller sees
    // STATUS_INSUFFICIENT_RESOURCES for any of them.
    if (status != STATUS_SUCCESS) return STATUS_INSUFFICIENT_RESOURCES;
    AdapterContext* adapter = *out;
    adapter->SettingsBlock->NdisVersion = gNdisVersion;
    adapter->Signature = ADAPTER_SIGNATURE;
    os::TimeToTimeFields(os::Clock::ToLocalTime(os::Clock::SystemTime()),
                         &adapter->TimeStamps[0]);
    return STATUS_SUCCESS;
}

void NdisWdiInitRegistrationAttributes(AdapterContext* adapter,
                                       os::wdi::MiniportAdapterRegistrationAttributes* attributes) {
    *attributes = os::wdi::MiniportAdapterRegistrationAttributes{};
    attributes->Header = {os::wdi::kRegistrationAttributesType, 2, 28};
    attributes->MiniportAdapterContext = adapter;
    attributes->AttributeFlags = ADAPTER_ATTRIBUTE_FLAGS;
    attributes->CheckForHangTimeInSeconds = CHECK_FOR_HANG_SECONDS;
    attributes->InterfaceType = os::wdi::kNdisInterfacePciBus;
}

void NdisCommonReleaseAdapter(AdapterContext* adapter) {
    if (adapter == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "NdisCommonReleaseAdapter: no adapter");
        return;
    }
    Ndis6CommonDeallocAdapterBlock(adapter);
    // The image cache is the adapter's own; whatever a halt left goes with it.
    AsicVarna2xFreeFwImageCache(adapter);
    WdiFreeAttrib(adapter);
    Ndis6CommonFreeAdapterRecord(adapter);
}

void NdisWdiDeallocateAdapter(AdapterContext* adapter) { NdisCommonReleaseAdapter(adapter); }

NTSTATUS NdisWdiInitFwHwSw(AdapterContext* adapter) {
    if (gNdisWdiInitFwHwSwHandler == nullptr) return STATUS_NOT_SUPPORTED;
    return gNdisWdiInitFwHwSwHandler(adapter);
}

NTSTATUS NdisWdiHaltAdapter(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // The handler runs while the WDI task state still stands. Its status is what the caller gets,
    // but the state is dropped whether it failed or not; without a handler the halt counts as
    // successful.
    NTSTATUS status = gNdisWdiHaltHandler != nullptr ? gNdisWdiHaltHandler(adapter) : STATUS_SUCCESS;
    WdiUpdateCntlBlock(adapter, nullptr, WDI_TASK_ROW_NONE);
    ClearAbortTaskTidList(adapter);
    return status;
}

PortContext* NdisWdiGetMpPortPtr(AdapterContext* adapter, const NDIS_OID_REQUEST* request) {
    WdiMessageHeader header;
    if (adapter == nullptr || !WdiRequestMessage(request, &header, nullptr, nullptr)) {
        return nullptr;
    }
    // An out-of-range PortId is mapped to port 0, which keeps the index inside Ports.
    const uint32_t n = header.PortId < MAX_PORT_NUM ? header.PortId : 0;
    return adapter->Ports[n];
}

uint8_t NdisWdiGenerateActionDialogToken(PortContext* port) {
    if (port == nullptr) return 1;
    // 254 gives 255, 255 gives 1, and a port still at 0 gives 1.
    port->ActionDialogToken = port->ActionDialogToken >= 255 ? 1 : port->ActionDialogToken + 1;
    return port->ActionDialogToken;
}

uint8_t NdisWdiGetCurrentActionDialogToken(const PortContext* port) {
    return port == nullptr ? 1 : port->ActionDialogToken;
}
