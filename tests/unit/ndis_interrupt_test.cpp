// The stand-in's interrupt delivery: the service routine runs at device IRQL
// on the interrupt thread, the DPC at DISPATCH_LEVEL on the DPC thread;
// raises during a service routine are held and served in order; the
// synchronisation routine never overlaps a service routine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/kernel/dpc.h"
#include "os/ndis/interrupt.h"
#include "os/ndis/ndis_pci.h"

namespace {

struct Probe {
    std::atomic<bool> gate{true};  // service routines wait while false
    std::atomic<int> inIsr{0};
    std::atomic<bool> overlap{false};
    std::vector<uint32_t> messages;  // in service order (interrupt thread only)
    std::atomic<KIRQL> isrIrql{0};
    std::atomic<KIRQL> dpcIrql{0};
    std::atomic<bool> dpcOnDpcThread{false};
    std::atomic<int> lineDpcs{0};
};

NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS Chars() {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    c.InterruptHandler = [](void* ctx, bool* queueDpc, uint32_t*) {
        auto* p = static_cast<Probe*>(ctx);
        p->isrIrql = KeGetCurrentIrql();
        p->messages.push_back(0);
        *queueDpc = true;
        return true;
    };
    c.InterruptDpcHandler = [](void* ctx, void*, void*, void*) {
        auto* p = static_cast<Probe*>(ctx);
        p->dpcIrql = KeGetCurrentIrql();
        p->dpcOnDpcThread = os::IsDpcThread();
        p->lineDpcs.fetch_add(1);
    };
    c.MsiSupported = 1;
    c.MessageInterruptHandler = [](void* ctx, uint32_t message, bool* queueDpc, uint32_t*) {
        auto* p = static_cast<Probe*>(ctx);
        if (p->inIsr.fetch_add(1) != 0) p->overlap = true;
        while (!p->gate.load()) std::this_thread::yield();
        p->messages.push_back(message + 1);
        p->inIsr.fetch_sub(1);
        *queueDpc = false;
        return true;
    };
    return c;
}

TEST(NdisInterrupt, ServiceAtDeviceLevelDpcAtDispatchAndHeldRaisesServedInOrder) {
    os::PciFunction function;
    NDIS_HANDLE adapterHandle = &function;
    NdisBindPciFunction(adapterHandle, &function);
    Probe probe;
    const auto chars = Chars();
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(adapterHandle, &probe, &chars, &handle), NDIS_STATUS_SUCCESS);

    function.RaiseInterrupt({os::InterruptKind::Line, 0});
    ASSERT_TRUE(os::ndis::WaitInterruptIdle(handle));
    EXPECT_EQ(probe.isrIrql.load(), DEVICE_LEVEL);
    EXPECT_EQ(probe.dpcIrql.load(), DISPATCH_LEVEL);
    EXPECT_TRUE(probe.dpcOnDpcThread.load());
    EXPECT_EQ(probe.lineDpcs.load(), 1);

    // Three raises while the first service routine is held: none is lost.
    probe.gate = false;
    for (uint32_t m = 0; m < 3; ++m) function.RaiseInterrupt({os::InterruptKind::Message, m});
    // The synchronisation routine waits for the running service routine.
    std::atomic<bool> syncRan{false};
    std::thread sync([&] {
        NdisMSynchronizeWithInterruptEx(handle, 0, [](void* ctx) {
            auto* p = static_cast<Probe*>(ctx);
            if (p->inIsr.load() != 0) p->overlap = true;
            return KeGetCurrentIrql() == DEVICE_LEVEL;
        }, &probe);
        syncRan = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    probe.gate = true;
    sync.join();
    ASSERT_TRUE(os::ndis::WaitInterruptIdle(handle));
    EXPECT_TRUE(syncRan.load());
    EXPECT_FALSE(probe.overlap.load());
    EXPECT_EQ(probe.messages, (std::vector<uint32_t>{0, 1, 2, 3}));
    const auto counters = os::ndis::Counters(handle);
    EXPECT_EQ(counters.raises, 4u);
    EXPECT_EQ(counters.serviced, 4u);
    EXPECT_EQ(counters.dpcs, 1u);

    NdisMDeregisterInterruptEx(handle);
    NdisUnbindPciFunction(adapterHandle);
    // After deregistration the bus only records raises.
    function.RaiseInterrupt({os::InterruptKind::Line, 0});
    EXPECT_EQ(function.RecordedInterrupts().size(), 1u);
}

TEST(NdisInterrupt, MessageRaisedAgainWhileStillPendingIsLatchedOnce) {
    os::PciFunction function;
    NdisBindPciFunction(&function, &function);
    Probe probe;
    const auto chars = Chars();
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(&function, &probe, &chars, &handle), NDIS_STATUS_SUCCESS);

    probe.gate = false;
    function.RaiseInterrupt({os::InterruptKind::Message, 0});
    while (probe.inIsr.load() == 0) std::this_thread::yield();
    // Message 0 is in service; message 1 pends and its repeats merge into it,
    // while message 0 raised again pends once more on its own.
    for (int i = 0; i < 3; ++i) function.RaiseInterrupt({os::InterruptKind::Message, 1});
    function.RaiseInterrupt({os::InterruptKind::Message, 0});
    probe.gate = true;
    ASSERT_TRUE(os::ndis::WaitInterruptIdle(handle));
    EXPECT_EQ(probe.messages, (std::vector<uint32_t>{1, 2, 1}));
    const auto counters = os::ndis::Counters(handle);
    EXPECT_EQ(counters.raises, 5u);
    EXPECT_EQ(counters.latched, 2u);
    EXPECT_EQ(counters.serviced, 3u);

    NdisMDeregisterInterruptEx(handle);
    NdisUnbindPciFunction(&function);
}

// The DPC of an interrupt is under way when the interrupt is deregistered:
// deregistration returns only after the DPC, which still uses the object.
TEST(NdisInterrupt, DeregistrationWaitsForTheDpcUnderWay) {
    static std::atomic<bool> dpcEntered, deregistering, deregistered, tooEarly;
    dpcEntered = deregistering = deregistered = tooEarly = false;
    os::PciFunction function;
    NdisBindPciFunction(&function, &function);
    auto chars = Chars();
    chars.InterruptDpcHandler = [](void*, void*, void*, void*) {
        dpcEntered = true;
        while (!deregistering.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tooEarly = deregistered.load();
    };
    Probe probe;
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(&function, &probe, &chars, &handle), NDIS_STATUS_SUCCESS);
    function.RaiseInterrupt({os::InterruptKind::Line, 0});
    while (!dpcEntered.load()) std::this_thread::yield();
    deregistering = true;
    NdisMDeregisterInterruptEx(handle);
    deregistered = true;
    EXPECT_FALSE(tooEarly.load());
    NdisUnbindPciFunction(&function);
}

TEST(NdisInterrupt, RegistrationRefusesBadCharacteristicsAndUnknownAdapters) {
    os::PciFunction function;
    Probe probe;
    NDIS_HANDLE handle = nullptr;
    auto chars = Chars();
    EXPECT_EQ(NdisMRegisterInterruptEx(&function, &probe, &chars, &handle),
              NDIS_STATUS_RESOURCE_CONFLICT);
    NdisBindPciFunction(&function, &function);
    chars.Header.Type = 0x83;
    EXPECT_EQ(NdisMRegisterInterruptEx(&function, &probe, &chars, &handle), STATUS_INVALID_PARAMETER);
    chars = Chars();
    chars.MessageInterruptHandler = nullptr;
    EXPECT_EQ(NdisMRegisterInterruptEx(&function, &probe, &chars, &handle), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(handle, nullptr);
    NdisUnbindPciFunction(&function);
}

}  // namespace
