/*
 * Takes the driver through load, adapter allocation, free and unload in a simulated WDI host, then
 * changes adapter flags on an adapter the fixture supplies. Pool faults and the block counts
 * belong to the simulated kernel and not to a host, so the tests that allocate clear the faults
 * before they begin. A failed allocation has to leave no pool block behind and the driver's own
 * counters in balance. The flag tests look at the resulting word, the trace and the verifier's
 * messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "os/kernel/pool.h"
#include "os/kernel/trace.h"
#include "os/kernel/verifier.h"
#include "os/wdi/host.h"
#include "tests/support/adapter_fixture.h"

TEST(DriverLoad, AllocateReportsAttributesAndFreeLeavesNothing) {
    os::ClearPoolFaults();
    os::wdi::WdiHost host;
    ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
    EXPECT_TRUE(TraceProvidersRegistered());
    EXPECT_EQ(host.Driver().Wdi.WdiVersion, 0x0001010Cu);
    EXPECT_EQ(host.Driver().Miniport.MajorDriverVersion, 1);
    EXPECT_EQ(host.Driver().Miniport.MinorDriverVersion, 1);
    ASSERT_EQ(host.AllocateAdapter(), STATUS_SUCCESS);

    const auto& attributes = host.Attributes();
    auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(attributes.MiniportAdapterContext, adapter);
    EXPECT_EQ(attributes.AttributeFlags, 0x140u);
    EXPECT_EQ(attributes.CheckForHangTimeInSeconds, 4u);
    EXPECT_EQ(attributes.InterfaceType, 5u);

    EXPECT_EQ(adapter->Signature, 0xAABBCCDDu);
    EXPECT_EQ(adapter->MiniportAdapterHandle, host.MiniportAdapterHandle());
    // Masked, because other bits of the state word may be set by now as well.
    EXPECT_EQ(adapter->WdiAdapterState.load() & WDI_ADAPTER_ALLOCATED, WDI_ADAPTER_ALLOCATED);
    EXPECT_EQ(adapter->TlvCtx.PeerVersion, os::wdi::kOsWdiVersion);
    EXPECT_EQ(adapter->SettingsBlock->NdisVersion, os::wdi::NdisGetVersion());
    EXPECT_EQ(adapter->SupportedPhyTypeListSize, 32u);
    EXPECT_NE(adapter->SettingsBlock->StoredFrameBuffer, nullptr);
    EXPECT_EQ(adapter->TimeStamps[0].Year, 2026);  // the virtual clock's start

    EXPECT_TRUE(host.FreeAdapter());
    host.Unload();
    EXPECT_FALSE(TraceProvidersRegistered());
}

// Calls the allocation without a host so that the two halves of the release can be seen apart. The
// first half frees what hangs off the record and clears the pointers, but the record itself stays
// allocated, which is why its fields may still be read here. After the second half the pointer
// dangles.
TEST(DriverLoad, ReleaseClearsSignatureAndEverySubBlock) {
    os::ClearPoolFaults();
    AdapterContext* adapter = nullptr;
    ASSERT_EQ(NdisWdiAllocateAdapter(nullptr, &adapter), STATUS_SUCCESS);
    Ndis6CommonDeallocAdapterBlock(adapter);
    EXPECT_EQ(adapter->Signature, 0u);
    EXPECT_EQ(adapter->P2pContext, nullptr);
    EXPECT_EQ(adapter->RxPathContext, nullptr);
    EXPECT_EQ(adapter->TxPathContext, nullptr);
    EXPECT_EQ(adapter->HifPciContext, nullptr);
    EXPECT_EQ(adapter->SettingsBlock, nullptr);
    EXPECT_EQ(adapter->SupportedPhyTypeList, nullptr);
    EXPECT_EQ(adapter->WdiAdapterState.load() & WDI_ADAPTER_RELEASED, WDI_ADAPTER_RELEASED);
    // Only the record itself is left.
    EXPECT_EQ(os::PoolOutstandingBlocks(), 1u);
    Ndis6CommonFreeAdapterRecord(adapter);
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
}

TEST(DriverLoad, FailedRegistrationFailsTheLoadAndUnregistersTracing) {
    os::wdi::WdiHost host;
    // Armed before the load, because it hits the next registration, which the driver makes inside
    // its entry routine.
    os::wdi::FailNextRegistration(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host.Load(DriverEntry), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(TraceProvidersRegistered());
    EXPECT_FALSE(host.Loaded());
}

// Each step of the allocation in order: the record, the five sub-blocks,
// the stored-frame buffer and the PHY type list. A wrapper allocation is
// tried six times, so six pool failures in a row fail one step.
class AllocationFailure : public ::testing::TestWithParam<int> {};

TEST_P(AllocationFailure, FailsWithInsufficientResourcesAndLeavesNothing) {
    os::ClearPoolFaults();
    os::wdi::WdiHost host;
    ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
    // The counters are global and run on from earlier tests, so only their growth from here is
    // compared.
    const uint32_t allocatedBefore = gAllocationCounters.BlocksAllocated.load();
    const uint32_t freedBefore = gAllocationCounters.BlocksFreed.load();
    const int step = GetParam();
    // The record is the one step without retries, so a single failure ends it. For step 3,
    // allocations 3 to 8 fail: the record and the first sub-block took one try each, and the six
    // failures use up the tries of the second sub-block.
    os::FailNthAllocation(static_cast<uint64_t>(step), step == 1 ? 1 : 6);
    EXPECT_EQ(host.AllocateAdapter(), STATUS_INSUFFICIENT_RESOURCES);
    // Drops failures not yet used up, which would otherwise hit the unload or a later test.
    os::ClearPoolFaults();
    EXPECT_EQ(host.AdapterContext(), nullptr);
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
    // Whatever the earlier steps got must have been given back: at step 4 that is the record and
    // two sub-blocks.
    EXPECT_EQ(gAllocationCounters.BlocksAllocated.load() - allocatedBefore,
              gAllocationCounters.BlocksFreed.load() - freedBefore);
    host.Unload();
}

// The upper end is excluded, so this runs steps 1 to 8: the record, sub-blocks 2 to 6, the buffer
// at 7 and the type list at 8.
INSTANTIATE_TEST_SUITE_P(EachStep, AllocationFailure, ::testing::Range(1, 9),
                         [](const auto& info) { return "Step" + std::to_string(info.param); });

// The near side of the retry limit: allocations 2 to 6 fail and the seventh is granted. One more
// failure would fail the step.
TEST(DriverLoad, AllocationSurvivesFiveFailedAttemptsOfAStep) {
    os::ClearPoolFaults();
    os::wdi::WdiHost host;
    ASSERT_EQ(host.Load(DriverEntry), STATUS_SUCCESS);
    os::FailNthAllocation(2, 5);  // the first sub-block gets memory on its sixth try
    EXPECT_EQ(host.AllocateAdapter(), STATUS_SUCCESS);
    os::ClearPoolFaults();
    EXPECT_TRUE(host.FreeAdapter());
    host.Unload();
}

using AdapterFlags = AdapterFixture;

// The exact comparison holds only if the fixture hands over an adapter with no flag set.
TEST_F(AdapterFlags, SetAndClearChangeOnlyTheirBits) {
    SetAdapterFlagLocked(adapter_, AF_SCAN_RUNNING | AF_OS_SCAN_PENDING, "test");
    SetAdapterFlagLocked(adapter_, AF_RADIO_OFF, "test");
    ClearAdapterFlagLocked(adapter_, AF_SCAN_RUNNING, "test");
    EXPECT_EQ(adapter_->AdapterFlags.load(), AF_OS_SCAN_PENDING | AF_RADIO_OFF);
}

TEST_F(AdapterFlags, MlmeRestartBitTracesTheCallerAndOthersDoNot) {
    os::TraceCapture trace;
    SetAdapterFlagLocked(adapter_, AF_SCAN_RUNNING, "ScanCaller");
    EXPECT_FALSE(trace.Contains("ScanCaller"));
    SetAdapterFlagLocked(adapter_, AF_MLME_RESTART, "RestartCaller");
    EXPECT_TRUE(trace.Contains("RestartCaller"));
    ClearAdapterFlagLocked(adapter_, AF_MLME_RESTART, "RestartDone");
    EXPECT_TRUE(trace.Contains("RestartDone"));
}

TEST_F(AdapterFlags, ChangeAboveDispatchLevelGoesWithoutTheLock) {
    os::VerifierCapture verifier;
    // This thread holds the lock itself, so a flag change that tried to take it would acquire it
    // twice. The inner block ends the raised level before the release, as a spin lock is released
    // at dispatch level.
    NdisAcquireSpinLock(&adapter_->AdapterFlagLock);  // held, as by another path
    {
        os::ScopedIrql device(DEVICE_LEVEL);
        SetAdapterFlagLocked(adapter_, AF_TX_HOLD, "isr");
        ClearAdapterFlagLocked(adapter_, AF_TX_HOLD, "isr");
        // Left set, so that the final comparison shows the word really changes on the path without
        // the lock.
        SetAdapterFlagLocked(adapter_, AF_SUSPENDED, "isr");
    }
    NdisReleaseSpinLock(&adapter_->AdapterFlagLock);
    EXPECT_TRUE(verifier.Messages().empty());
    EXPECT_EQ(adapter_->AdapterFlags.load(), AF_SUSPENDED);
}
