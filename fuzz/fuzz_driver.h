// The least driver an event fuzz target needs: the WDI host with the driver
// loaded, one adapter, port 0, the command pools and the slots, so that
// events reach their handlers and completion matching.
#pragma once
#include "driver/Common/common.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/wdi/host.h"

struct FuzzDriver {
    os::wdi::WdiHost host;
    AdapterContext* adapter = nullptr;
    PortContext port{};

    FuzzDriver() {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        ZQInitCmdQueue(&adapter->ControlQueue);
        ZqInitInternalCmdPool(adapter);
        ZqInitMsgCmdPool(adapter);
        port.Adapter = adapter;
        adapter->Ports[0] = &port;
        ZqCmdInitFwCmdSlots(adapter);
    }
    // What the constructor set up goes back before the adapter is freed (a
    // target keeps its driver in a static, freed at exit): the stand-in OS
    // checks then that no pool tag still holds memory.
    // The ports a target sets up are its own records, not the driver's.
    ~FuzzDriver() {
        for (PortContext*& p : adapter->Ports) p = nullptr;
        ZqFreeInternalCmdPool(adapter);
        ZqFreeMsgCmdPool(adapter);
        host.FreeAdapter();
    }
    FuzzDriver(const FuzzDriver&) = delete;
    FuzzDriver& operator=(const FuzzDriver&) = delete;
};
