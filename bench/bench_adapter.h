// A loaded driver for benchmarks: one adapter with its command pools, port 0
// and (optionally) its threads, with every command handed to a bus function.
#pragma once
#include <vector>

#include "driver/Common/common.h"
#include "driver/Common/recv.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/irql.h"
#include "os/wdi/host.h"
#include "tests/support/cmd_ring.h"

// Brings a driver up far enough to issue firmware commands with no chip behind it: the constructor
// loads it, builds the queues and pools, attaches port 0 and installs the given bus function, and
// the benchmark plays the answers back through Dispatch or RingDone. The bus function pointer is
// global, so two instances alive at once would both send through the one installed last.
class BenchAdapter {
public:
    BenchAdapter(uint16_t deviceId, bool threads, FwCmdBusSendFn busSend) : threads_(threads) {
        host_.Load(DriverEntry);
        host_.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host_.AdapterContext());
        ZQInitCmdQueue(&adapter->ControlQueue);
        ZqInitInternalCmdPool(adapter);
        ZQInitCmdQueue(&adapter->IntHandlerQueue);
        ZqInitIntHandlerCmdPool(adapter);
        ZqInitIcsCmdPool(adapter);
        ZqInitCsiCmdPool(adapter);
        ZqInitMsgCmdPool(adapter);
        port.Adapter = adapter;
        adapter->Ports[0] = &port;
        adapter->PciDeviceId = deviceId;
        ZqCmdInitFwCmdSlots(adapter);
        gFwCmdBusSend = busSend;
        // Started last, so the threads find the queues, pools, port 0 and bus function in place.
        if (threads_) NdisCommonCreateAllThreads(adapter);
    }
    ~BenchAdapter() {
        if (threads_) NdisCommonExitAllThreads(adapter);
        ZqCmdInitFwCmdSlots(adapter);
        // Puts the driver's own send function back, whatever was installed before, so later code
        // does not call into this benchmark's.
        gFwCmdBusSend = NdisCommonHifCmdSendMsg;
        adapter->Ports[0] = nullptr;
        ZqFreeCsiCmdPool(adapter);
        ZqFreeIcsCmdPool(adapter);
        ZqFreeIntHandlerCmdPool(adapter);
        ZqFreeInternalCmdPool(adapter);
        ZqFreeMsgCmdPool(adapter);
        host_.FreeAdapter();
        host_.Unload();
    }
    BenchAdapter(const BenchAdapter&) = delete;
    BenchAdapter& operator=(const BenchAdapter&) = delete;

    void Dispatch(const std::vector<uint8_t>& packet) { DispatchFwEvent(adapter, packet); }
    void RingDone(CmdMsg* message, const std::vector<std::vector<uint8_t>>& answers) {
        CmdRingDone(adapter, message, answers);
    }

    os::wdi::WdiHost& Host() { return host_; }

    // Owned by host_ and gone after FreeAdapter; port is owned here, so the adapter's pointer to
    // it is cleared first.
    AdapterContext* adapter = nullptr;
    PortContext port{};

private:
    os::wdi::WdiHost host_;
    bool threads_;
};
