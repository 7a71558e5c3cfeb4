// A loaded driver with one opened adapter. The adapter bring-up is a double
// that creates the ports the test asks for; halt releases them. Tear-down
// closes and frees the adapter and checks that nothing is left behind.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>

#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wditask.h"
#include "os/kernel/dpc.h"
#include "os/kernel/pool.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_p2p.h"

// Runs tests against the driver loaded through DriverEntry, with the global bring-up and halt
// handlers pointed at two static functions here until tear-down restores the defaults. Those
// functions get no fixture pointer, so the port count they read and the call counts they write are
// static and outlive a single test. SetUp normally opens the adapter at once, so a different
// portsToCreate or openAtStart_ must be chosen before it runs. Messages then go through host_,
// while adapter_ gives a direct view of the driver's state.
class WdiFixture : public ::testing::Test {
protected:
    // Ports the bring-up double creates (port numbers below 5).
    static inline uint32_t portsToCreate = 1;
    // Raised on entry to BringUp, so a bring-up that fails for lack of memory counts too.
    static inline int bringUps = 0;
    static inline int halts = 0;

    static NTSTATUS BringUp(AdapterContext* adapter) {
        ++bringUps;
        // Slot and port number agree: with portsToCreate at 3, Ports[0] to Ports[2] get numbers 0
        // to 2. Zero creates no port and still succeeds.
        for (uint32_t n = 0; n < portsToCreate; ++n) {
            void* mem = nullptr;
            if (ALLOC_MEM(adapter, &mem, sizeof(PortContext), os::PoolTag("21ZQ")) !=
                STATUS_SUCCESS) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // The pool hands out raw memory, so the port is constructed in place; Halt must run
            // the destructor itself before freeing the block.
            auto* port = new (mem) PortContext{};
            port->Adapter = adapter;
            port->PortNumber = n;
            port->PortType = 1;
            adapter->Ports[n] = port;
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS Halt(AdapterContext* adapter) {
        ++halts;
        // Taken by reference so that the null written below lands in the adapter's table, and a
        // second halt skips the slot instead of freeing it twice.
        for (auto*& port : adapter->Ports) {
            if (port == nullptr) continue;
            port->~PortContext();
            FreeMemoryWithMetaData(port, sizeof(PortContext));
            port = nullptr;
        }
        return STATUS_SUCCESS;
    }

    void SetUp() override {
        os::ClearPoolFaults();
        // Blocks left by an earlier test show up here, before this test allocates its own.
        ASSERT_EQ(os::PoolOutstandingBlocks(), 0u);
        bringUps = halts = 0;
        gNdisWdiInitFwHwSwHandler = BringUp;
        gNdisWdiHaltHandler = Halt;
        ASSERT_EQ(host_.Load(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(host_.AllocateAdapter(), STATUS_SUCCESS);
        adapter_ = static_cast<AdapterContext*>(host_.AdapterContext());
        if (openAtStart_) {
            ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
            // Not reached when the open fails, because the assertion leaves SetUp; TearDown still
            // runs and then skips the close.
            opened_ = true;
        }
    }

    void TearDown() override {
        // Queued work items run while the adapter and its ports still exist.
        os::FlushWorkItems();
        gWdiTaskStandIn = nullptr;
        if (opened_) host_.CloseAdapter();
        EXPECT_TRUE(host_.FreeAdapter());
        host_.Unload();
        gNdisWdiInitFwHwSwHandler = NdisWdiInitFwHwSwDefault;
        gNdisWdiHaltHandler = NdisWdiHaltAdapterDefault;
        // Reset here and not in SetUp, which would overwrite a count chosen before the open.
        portsToCreate = 1;
    }

    static os::wdi::WdiMessageHeader Header(uint32_t transactionId, uint16_t portId = 0) {
        os::wdi::WdiMessageHeader h;
        h.PortId = portId;
        h.TransactionId = transactionId;
        return h;
    }

    // A task or property OID without TLVs.
    os::wdi::OidResult Send(uint32_t oid, uint32_t transactionId,
                            const os::wdi::OidOptions& options = {}) {
        // A scan task carries the TLVs its parse requires: an active scan
        // for any BSSID.
        if (oid == OID_WDI_TASK_SCAN) {
            const os::wdi::WdiScanParameters scan = MinimalScan();
            return host_.SendMessage(oid, Header(transactionId), os::wdi::kWdiMsgTaskScan, &scan,
                                     options);
        }
        // So does a discovery: a device search with its dwell times.
        if (oid == OID_WDI_TASK_P2P_DISCOVER) {
            os::wdi::WdiP2pDiscoverParameters discover{};
            discover.Mode.DiscoverType = 1;
            discover.Mode.ScanType = 1;
            return host_.SendMessage(oid, Header(transactionId), os::wdi::kWdiMsgTaskP2pDiscover,
                                     &discover, options);
        }
        return host_.SendOid(oid, Header(transactionId), {}, options);
    }
    static os::wdi::WdiScanParameters MinimalScan() {
        os::wdi::WdiScanParameters scan{};
        std::memset(scan.Bssid, 0xFF, sizeof(scan.Bssid));
        scan.ScanMode = {1, 1};
        return scan;
    }

    // The record names the task to cancel, while the header carries the abort's own transaction:
    // Abort(oid, 5) sends 5 in the record and 0x7000 in the header.
    os::wdi::OidResult Abort(uint32_t taskOid, uint32_t taskTransactionId) {
        os::wdi::WdiCancelParameters cancel{taskOid, taskTransactionId, 0, {}};
        return host_.SendMessage(OID_WDI_ABORT_TASK, Header(0x7000), os::wdi::kWdiMsgAbortTask,
                                 &cancel);
    }

    bool TaskPending() const { return adapter_->TaskCb.Pending == 1; }

    // The driver sends an indication the way its later parts will.
    void Indicate(NDIS_STATUS code, uint8_t unsolicited, uint32_t transactionId = 0,
                  NDIS_STATUS status = STATUS_SUCCESS) {
        WdiEventSendStatusIndicationEx(adapter_, nullptr, 0, nullptr, code, transactionId, status,
                                       nullptr, 0, unsolicited);
    }

    // Blocks and bytes held per pool tag.
    static std::map<uint32_t, std::pair<size_t, size_t>> Pool() {
        // Plain pairs compare with ==, so snapshots from two moments can be checked against each
        // other.
        std::map<uint32_t, std::pair<size_t, size_t>> out;
        for (const auto& [tag, usage] : os::PoolOutstanding()) out[tag] = {usage.blocks, usage.bytes};
        return out;
    }

    os::wdi::WdiHost host_;
    AdapterContext* adapter_ = nullptr;
    bool openAtStart_ = true;
    // A test that opens the adapter itself must set this, or TearDown frees the adapter without
    // closing it.
    bool opened_ = false;
};
