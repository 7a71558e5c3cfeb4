// NDIS interrupt registration over the stand-in PCI bus: line and
// message-signalled interrupts, their service routines, DPCs, the enable and
// disable callbacks, and the interrupt synchronisation routine.
//
// Each registered interrupt owns an interrupt thread. A raise from the device
// is queued for that thread, which runs the miniport's service routine at
// DEVICE_LEVEL under the interrupt's lock; when the routine claims the
// interrupt and asks for its DPC, the DPC is queued and runs at
// DISPATCH_LEVEL on a DPC thread. Raises that arrive while a service routine
// runs are held in order and served after it, never dropped; an MSI message
// raised again while it still waits for service is latched once.
#pragma once
#include <cstdint>

#include "os/ndis/ndis.h"
#include "os/pci/pci.h"

using MINIPORT_ISR_HANDLER = bool (*)(void* context, bool* queueDefaultDpc,
                                      uint32_t* targetProcessors);
using MINIPORT_INTERRUPT_DPC_HANDLER = void (*)(void* context, void* dpcContext, void* reserved1,
                                                void* reserved2);
using MINIPORT_DISABLE_INTERRUPT_HANDLER = void (*)(void* context);
using MINIPORT_ENABLE_INTERRUPT_HANDLER = void (*)(void* context);
using MINIPORT_MSI_ISR_HANDLER = bool (*)(void* context, uint32_t messageId, bool* queueDefaultDpc,
                                          uint32_t* targetProcessors);
using MINIPORT_MSI_INTERRUPT_DPC_HANDLER = void (*)(void* context, uint32_t messageId,
                                                    void* dpcContext, void* reserved1,
                                                    void* reserved2);
using MINIPORT_DISABLE_MSI_INTERRUPT_HANDLER = void (*)(void* context, uint32_t messageId);
using MINIPORT_ENABLE_MSI_INTERRUPT_HANDLER = void (*)(void* context, uint32_t messageId);
using MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER = bool (*)(void* synchronizeContext);

inline constexpr uint8_t NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT = 0x84;
inline constexpr uint8_t NDIS_MINIPORT_INTERRUPT_REVISION_1 = 1;

struct NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    MINIPORT_ISR_HANDLER InterruptHandler;
    MINIPORT_INTERRUPT_DPC_HANDLER InterruptDpcHandler;
    MINIPORT_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    MINIPORT_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    BOOLEAN MsiSupported;
    MINIPORT_MSI_ISR_HANDLER MessageInterruptHandler;
    MINIPORT_MSI_INTERRUPT_DPC_HANDLER MessageInterruptDpcHandler;
    MINIPORT_DISABLE_MSI_INTERRUPT_HANDLER DisableMessageInterruptHandler;
    MINIPORT_ENABLE_MSI_INTERRUPT_HANDLER EnableMessageInterruptHandler;
    uint32_t InterruptType;
    void* MessageInfoTable;
};
static_assert(sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS) == 0x60);
inline constexpr uint16_t NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 = 0x60;

// Registers the adapter's interrupt, raised by the PCI function bound to the
// adapter handle (NdisBindPciFunction). The service routines are mandatory
// (line, and MSI when MsiSupported): a missing one or a wrong header gives
// STATUS_INVALID_PARAMETER; an adapter with no function bound gives
// NDIS_STATUS_RESOURCE_CONFLICT. With MSI
// supported, MSI is turned on in the function's configuration space.
NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE miniportAdapterHandle, void* context,
                                     const NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* chars,
                                     NDIS_HANDLE* interruptHandle);
// PASSIVE_LEVEL. Stops delivery, waits for the interrupt thread, removes
// the interrupt's queued DPCs and waits for one still running.
void NdisMDeregisterInterruptEx(NDIS_HANDLE interruptHandle);

// Runs the routine at DEVICE_LEVEL under the interrupt's lock, so that it
// never interleaves with a service routine; returns its result.
bool NdisMSynchronizeWithInterruptEx(NDIS_HANDLE interruptHandle, uint32_t messageId,
                                     MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER routine,
                                     void* synchronizeContext);

namespace os::ndis {

// What NDIS does when it needs the device's interrupts off or on (power
// transitions): calls the miniport's disable or enable callback for the line,
// or the MSI message's, at DEVICE_LEVEL under the interrupt's lock. False
// when the miniport registered no such callback.
bool DisableInterrupt(NDIS_HANDLE interruptHandle, bool message, uint32_t messageId = 0);
bool EnableInterrupt(NDIS_HANDLE interruptHandle, bool message, uint32_t messageId = 0);

struct InterruptCounters {
    uint64_t raises = 0;     // raises taken from the device
    uint64_t latched = 0;    // message raises merged into one still pending
    uint64_t serviced = 0;   // service routine calls
    uint64_t claimed = 0;    // calls that claimed the interrupt
    uint64_t dpcs = 0;       // DPC routine runs
};
InterruptCounters Counters(NDIS_HANDLE interruptHandle);
// Interrupts registered and not yet deregistered.
size_t RegisteredInterruptCount();
// Waits (bounded real time) until every raise taken so far has been serviced
// and no DPC of the interrupt is queued or running. PASSIVE_LEVEL.
bool WaitInterruptIdle(NDIS_HANDLE interruptHandle);

}  // namespace os::ndis
