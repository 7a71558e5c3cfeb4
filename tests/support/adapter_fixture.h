// A loaded driver with one allocated adapter, its command pools and port 0,
// on the stand-in OS. Tear-down stops everything and checks that no pool
// tag, timer or thread is left behind.
#pragma once
#include <gtest/gtest.h>

#include "driver/Common/common.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/wdi/host.h"

// SetUp() only loads the driver and allocates the adapter. Pools, port 0 and threads are made when
// a test asks for them, and the flags and port0_ tell TearDown() which of them to undo.
class AdapterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        os::ClearPoolFaults();
        // Blocks left over from before stop the test here, so they are not mistaken for its own.
        ASSERT_EQ(os::PoolOutstandingBlocks(), 0u);
        ASSERT_EQ(host_.Load(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(host_.AllocateAdapter(), STATUS_SUCCESS);
        adapter_ = static_cast<AdapterContext*>(host_.AdapterContext());
    }

    // Also runs when SetUp() failed, hence the checks. Threads end first because they may still
    // use the pools and the port, and the adapter goes before the driver is unloaded.
    void TearDown() override {
        if (threadsStarted_) NdisCommonExitAllThreads(adapter_);
        if (poolsBuilt_) FreePools();
        if (port0_ != nullptr) {
            adapter_->Ports[0] = nullptr;
            // The port was built by placement new in pool memory, so its destructor must be called
            // by hand before the memory is freed.
            port0_->~PortContext();
            FreeMemoryWithMetaData(port0_, sizeof(PortContext));
        }
        EXPECT_TRUE(host_.FreeAdapter());
        host_.Unload();
    }

    void BuildPools() {
        ZQInitCmdQueue(&adapter_->ControlQueue);
        ZqInitInternalCmdPool(adapter_);
        ZQInitCmdQueue(&adapter_->IntHandlerQueue);
        ZqInitIntHandlerCmdPool(adapter_);
        ZqInitIcsCmdPool(adapter_);
        ZqInitCsiCmdPool(adapter_);
        ZqInitMsgCmdPool(adapter_);
        poolsBuilt_ = true;
    }

    void FreePools() {
        ZqFreeCsiCmdPool(adapter_);
        ZqFreeIcsCmdPool(adapter_);
        ZqFreeIntHandlerCmdPool(adapter_);
        ZqFreeInternalCmdPool(adapter_);
        ZqFreeMsgCmdPool(adapter_);
        // Keeps TearDown() from freeing the pools again when a test has already done so.
        poolsBuilt_ = false;
    }

    // Call it once per test: TearDown() releases only the port that port0_ points to.
    PortContext* CreatePort0() {
        void* mem = nullptr;
        EXPECT_EQ(ALLOC_MEM(adapter_, &mem, sizeof(PortContext), os::PoolTag("21ZQ")),
                  STATUS_SUCCESS);
        port0_ = new (mem) PortContext{};
        port0_->Adapter = adapter_;
        port0_->PortNumber = 0;
        port0_->PortType = 1;
        adapter_->Ports[0] = port0_;
        return port0_;
    }

    void StartThreads() {
        ASSERT_EQ(NdisCommonCreateAllThreads(adapter_), STATUS_SUCCESS);
        // Reached only if the threads were created, as the assertion returns early.
        threadsStarted_ = true;
    }

    void StopThreads() {
        NdisCommonExitAllThreads(adapter_);
        threadsStarted_ = false;
    }

    os::wdi::WdiHost host_;
    AdapterContext* adapter_ = nullptr;
    PortContext* port0_ = nullptr;
    bool poolsBuilt_ = false;
    bool threadsStarted_ = false;
};
