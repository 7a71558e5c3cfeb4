// The private device, its dispatch and the queue of parked requests.
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "driver/Common/recv.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/Common/bytes.h"
#include "os/kernel/clock.h"
#include "os/ndis/device.h"

namespace {

// One private device per driver, bound to the adapter that registered it.
std::mutex gDeviceLock;
// The three globals are set together on registration and cleared together on removal, both under
// gDeviceLock; a non-null handle means that the device is taken.
NDIS_HANDLE gNdisDeviceHandle = nullptr;
DEVICE_OBJECT* gControlDeviceObject = nullptr;
AdapterContext* gDeviceAdapter = nullptr;

// Either bit alone refuses a request: flags of 0x00000041 masked with this give 0x40, which is not
// zero.
constexpr uint32_t kSanityStopFlags = 0x10000040;  // surprise removed, halting

// The first chip generation keeps five registers the firmware answers for.
constexpr uint32_t kShadowedRegisters[IOCTL_SHADOW_REGISTER_COUNT] = {
    0x8308838C, 0x830A6090, 0x820E520C, 0x83086040, 0x830860F8};
constexpr size_t kEventHeader = sizeof(LegacyEventHeader);
// A register answer carries a 4-byte address and a 4-byte value behind the header. Like the
// event's own length field, this length counts the header too.
constexpr size_t kRegisterEventLength = kEventHeader + 8;
// Upper limit for the chip answer, whose length may vary; the coexistence answer below must match
// its size exactly.
constexpr size_t kChipConfigAnswer = 328;
constexpr size_t kCoexAnswer = 464;
constexpr size_t kCoexEventLength = kEventHeader + kCoexAnswer;

// DriverContext[0] holds the awaited event number itself, stored as a pointer-sized integer by
// NdisCommonPendIrp; it is never a pointer to follow.
uint8_t ExpectedEvent(const IRP* irp) {
    return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[0]));
}
uint32_t ExpectedAddress(const IRP* irp) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[1]));
}

// The queue links requests through a member inside the IRP, so the IRP starts at the entry's
// address minus that member's offset. Valid only for real entries, not for the list head.
IRP* IrpOfEntry(LIST_ENTRY* entry) {
    return reinterpret_cast<IRP*>(reinterpret_cast<uint8_t*>(entry) -
                                  offsetof(IRP, Tail.Overlay.ListEntry));
}

// Unlinks the oldest parked request waiting for this answer (register
// answers: for this address); null when none waits for it.
IRP* TakeWaiting(AdapterContext* adapter, uint8_t eventId, uint32_t address) {
    PendingIrpQueue& queue = adapter->PendingIrps;
    NdisAcquireSpinLock(&queue.Lock);
    IRP* found = nullptr;
    // New requests go in at the tail, so the walk from the head meets the oldest first. A request
    // parked for PENDING_ANSWER_ANY matches here whatever the event or address, even ahead of a
    // younger one that names this event.
    for (LIST_ENTRY* e = queue.Head.Flink; e != &queue.Head; e = e->Flink) {
        IRP* irp = IrpOfEntry(e);
        const uint8_t expected = ExpectedEvent(irp);
        if (expected == PENDING_ANSWER_ANY ||
            (expected == eventId &&
             (eventId != PENDING_ANSWER_REGISTER || ExpectedAddress(irp) == address))) {
            found = irp;
            break;
        }
    }
    if (found != nullptr) {
        // Unlinked under the same lock as the search, so two answers cannot take one request. The
        // cancel routine is still set: the caller has to claim it before completing.
        RemoveEntryList(&found->Tail.Overlay.ListEntry);
        adapter->PendingIrpCount.fetch_sub(1);
    }
    NdisReleaseSpinLock(&queue.Lock);
    return found;
}

// Null when the queue is empty. As with TakeWaiting, the request comes back unlinked but not yet
// owned; the caller must win IoSetCancelRoutine before it may complete it.
IRP* TakeOldest(AdapterContext* adapter) {
    PendingIrpQueue& queue = adapter->PendingIrps;
    NdisAcquireSpinLock(&queue.Lock);
    LIST_ENTRY* e = RemoveHeadList(&queue.Head);
    if (e != nullptr) adapter->PendingIrpCount.fetch_sub(1);
    NdisReleaseSpinLock(&queue.Lock);
    return e == nullptr ? nullptr : IrpOfEntry(e);
}

// The caller must already own the completion, either as the cancel routine or by having removed
// that routine, and the request must be off the queue.
void CompleteCancelled(IRP* irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The answer bytes go into the request's buffer at the offset; what the
// buffer cannot hold is left out.
void CompleteWithAnswer(IRP* irp, size_t offset, std::span<const uint8_t> answer,
                        uint64_t transferred) {
    // Whoever takes the cancel routine owns the completion.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;
    const uint32_t length = irp->Stack.Parameters.DeviceIoControl.OutputBufferLength;
    // The output buffer of a direct-I/O request is described by its MDL and needs a system
    // address, because the answer may arrive outside the context of the requesting process. The
    // mapping can fail when resources are short.
    auto* buffer = static_cast<uint8_t*>(
        MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute));
    if (buffer == nullptr) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    // A register answer has offset 4 and 4 bytes. With a 6-byte buffer n is 2 and 6 bytes are
    // reported; with a 4-byte buffer nothing is copied, and the request still succeeds with 4
    // reported. Testing the offset first keeps the subtraction from wrapping.
    if (offset < length) {
        const size_t n = std::min(answer.size(), static_cast<size_t>(length) - offset);
        std::memcpy(buffer + offset, answer.data(), n);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = std::min<uint64_t>(transferred, length);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// For requests that were never parked: it does not deal with a cancel routine. The IRP must not be
// touched after this call.
void Finish(IRP* irp, NTSTATUS status, uint64_t information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Matches PCI device ids; ProcessAccessReg uses it to decide whether an answer also refreshes the
// shadow registers.
bool FirstGenerationChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52 || id == 0x3A43 ||
           id == 0x3A44;
}

}  // namespace

// ---------------------------------------------------------------- registration

NTSTATUS NdisCommonRegisterDevice(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    // Cleared before the device exists, so no private request can see old contents. This also
    // happens for an adapter that then finds the device taken.
    std::memset(adapter->StaStatisticsBlock, 0, sizeof(adapter->StaStatisticsBlock));
    std::memset(adapter->TxStatisticsReport, 0, sizeof(adapter->TxStatisticsReport));
    adapter->ScanNoApResetAsked.store(0);

    // Static, so the table outlives this call. Entries not filled below stay null.
    static DRIVER_DISPATCH majorFunctions[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE,
                          IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}) {
        majorFunctions[major] = NdisCommonDeviceIoDispatch;
    }
    // Local System and the built-in Administrators, and nobody else.
    static const os::SecurityDescriptor kSecurity{
        true,
        {{os::Sid::LocalSystem, GENERIC_ALL}, {os::Sid::BuiltinAdministrators, GENERIC_ALL}}};
    NDIS_DEVICE_OBJECT_ATTRIBUTES attributes;
    attributes.Header = {NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES,
                         NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1,
                         NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1};
    attributes.DeviceName = QVO_DEVICE_NAME;
    attributes.SymbolicName = QVO_LINK_NAME;
    attributes.MajorFunctions = majorFunctions;
    attributes.ExtensionSize = sizeof(PrivateDeviceExtension);
    attributes.DefaultSecurityDescriptor = &kSecurity;

    // The test and the registration share one hold of the lock; otherwise two adapters starting
    // together could both find the handle null.
    std::lock_guard<std::mutex> guard(gDeviceLock);
    if (gNdisDeviceHandle != nullptr) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN,
                 "private device serves another adapter; this one goes on without it");
        return STATUS_SUCCESS;
    }
    DEVICE_OBJECT* device = nullptr;
    NDIS_HANDLE handle = nullptr;
    const NDIS_STATUS status =
        NdisRegisterDeviceEx(adapter->MiniportAdapterHandle, &attributes, &device, &handle);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "private device not registered: 0x%08x",
                 static_cast<uint32_t>(status));
        return status;
    }
    // The dispatch and cancel routines find their adapter through this extension, not through the
    // globals, which serve only to settle who owns the device.
    auto* extension = static_cast<PrivateDeviceExtension*>(NdisGetDeviceReservedExtension(device));
    extension->Signature = PRIVATE_DEVICE_SIGNATURE;
    extension->DeviceHandle = handle;
    extension->DeviceObject = device;
    extension->Adapter = adapter;
    gNdisDeviceHandle = handle;
    gControlDeviceObject = device;
    gDeviceAdapter = adapter;
    return STATUS_SUCCESS;
}

void NdisCommonDeregisterDevice(AdapterContext* adapter) {
    NDIS_HANDLE handle = nullptr;
    {
        // The globals are cleared under the lock, but the removal runs after it is released: that
        // call can wait for requests, and holding the lock would stall another adapter's
        // registration meanwhile.
        std::lock_guard<std::mutex> guard(gDeviceLock);
        if (gNdisDeviceHandle != nullptr && gDeviceAdapter == adapter) {
            handle = gNdisDeviceHandle;
            gNdisDeviceHandle = nullptr;
            gControlDeviceObject = nullptr;
            gDeviceAdapter = nullptr;
        }
    }
    // Waits for every request inside a handler and every cancel routine;
    // nothing can park after it.
    if (handle != nullptr) NdisDeregisterDeviceEx(handle);
    // Runs even when this adapter never owned the device. It has to follow the removal, since a
    // handler still running could park another request behind the sweep.
    if (adapter != nullptr) NdisCommonCancelAllPendingIrps(adapter);
}

// ---------------------------------------------------------------- dispatch

bool NdisCommonAdapterSanity(AdapterContext* adapter) {
    if (adapter == nullptr) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "private request: no adapter");
        return false;
    }
    // Read once, so that the value tested is also the value logged.
    const uint32_t flags = adapter->AdapterFlags.load();
    if (adapter->Signature != ADAPTER_SIGNATURE || (flags & kSanityStopFlags) != 0 ||
        adapter->WdiClosing.load() != 0) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR,
                 "private request refused: signature 0x%08x flags 0x%08x closing %u",
                 adapter->Signature, flags, adapter->WdiClosing.load());
        return false;
    }
    return true;
}

NTSTATUS NdisCommonProcessIOCTL(AdapterContext* adapter, IRP* irp, uint32_t code,
                                uint8_t* buffer, uint32_t length, uint32_t* written,
                                uint32_t* needed) {
    // A refused adapter gives STATUS_BUFFER_OVERFLOW with a needed length of 0, which the dispatch
    // passes on as zero bytes; a handler's short-buffer answer has the same status but names a
    // length.
    if (!NdisCommonAdapterSanity(adapter)) {
        *needed = 0;
        return STATUS_BUFFER_OVERFLOW;
    }
    // Stamped before the lookup, so a code found in no table counts as activity too.
    adapter->LastIoctlTime.store(os::Clock::SystemTime());
    // Stands when no row matches; the dispatch then completes the request with zero bytes.
    NTSTATUS result = STATUS_NOT_IMPLEMENTED;
    // Every row of the code runs, in table order; the last status stands.
    for (auto table : {PrivateOidTableA(), PrivateOidTableB(), PrivateOidTableC(),
                       PrivateOidTableD()}) {
        for (const PrivateOidEntry& row : table) {
            if (row.Code != code) continue;
            const PrivateOidHandler handler = row.Handler;
            result = handler(adapter, irp, buffer, length, written, needed);
        }
    }
    return result;
}

NTSTATUS NdisCommonDeviceIoDispatch(DEVICE_OBJECT* device, IRP* irp) {
    const auto* extension =
        static_cast<const PrivateDeviceExtension*>(NdisGetDeviceReservedExtension(device));
    // A missing extension or a wrong signature leaves the adapter null, which
    // NdisCommonAdapterSanity refuses later, so the request still gets completed.
    AdapterContext* adapter =
        (extension != nullptr && extension->Signature == PRIVATE_DEVICE_SIGNATURE)
            ? extension->Adapter
            : nullptr;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    const uint32_t control = stack->Parameters.DeviceIoControl.IoControlCode;
    // Create, close, read, write and cleanup end here with success and no data, as does any other
    // control code. The control value means something only for a device-control request, hence the
    // major function is tested first.
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL || control != IOCTL_QVO_PRIVATE) {
        Finish(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    const uint32_t outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The private code is the first four input bytes; a shorter input
    // carries no code at all.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < 4 ||
        irp->AssociatedIrp.SystemBuffer == nullptr) {
        Finish(irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t code = 0;
    // Copied rather than read through a cast pointer, so the input buffer's alignment and type do
    // not matter.
    std::memcpy(&code, irp->AssociatedIrp.SystemBuffer, sizeof(code));
    uint8_t* buffer = nullptr;
    // With this transfer method the input sits in the system buffer and the output behind the MDL.
    // An empty output has nothing to map, so handlers then get a null buffer with length 0 and
    // must check the length first.
    if (outputLength != 0) {
        buffer = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(
            irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute));
        if (buffer == nullptr) {
            Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    uint32_t written = 0;
    uint32_t needed = 0;
    const NTSTATUS status =
        NdisCommonProcessIOCTL(adapter, irp, code, buffer, outputLength, &written, &needed);
    // A parked request belongs to its answer or its cancel from here on.
    if (status == STATUS_PENDING) return STATUS_PENDING;
    uint64_t information = 0;
    // Success reports what was written, capped at the buffer. An overflow reports the needed
    // length uncapped: a handler needing 68 bytes but given 16 answers 68, so the tool can retry.
    // Any other status reports 0.
    if (status == STATUS_SUCCESS) {
        information = std::min(outputLength, written);
    } else if (status == STATUS_BUFFER_OVERFLOW) {
        information = needed;
    }
    Finish(irp, status, information);
    return status;
}

// ---------------------------------------------------------------- parked requests

NTSTATUS NdisCommonPendIrp(AdapterContext* adapter, IRP* irp, uint8_t expectedEvent,
                           uint32_t address) {
    // Filled in before the request is queued, because TakeWaiting may read both values as soon as
    // the queue lock is free.
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<void*>(uintptr_t{expectedEvent});
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<void*>(uintptr_t{address});
    PendingIrpQueue& queue = adapter->PendingIrps;
    // Queued before the cancel routine is set, under the queue lock, so that
    // a cancel routine that runs at once finds it queued.
    NdisAcquireSpinLock(&queue.Lock);
    IoMarkIrpPending(irp);
    InsertTailList(&queue.Head, &irp->Tail.Overlay.ListEntry);
    adapter->PendingIrpCount.fetch_add(1);
    IoSetCancelRoutine(irp, NdisCommonCancelIrpRoutine);
    // Covers a cancel that came before the routine was set. Getting the routine back means that
    // nobody else will complete the request, so it is unlinked and left to the caller. Getting
    // null means that the cancel routine is already running and waits for the queue lock;
    // STATUS_PENDING is then right, as that routine completes it.
    if (irp->Cancel.load() && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        adapter->PendingIrpCount.fetch_sub(1);
        NdisReleaseSpinLock(&queue.Lock);
        return STATUS_CANCELLED;
    }
    NdisReleaseSpinLock(&queue.Lock);
    return STATUS_PENDING;
}

void NdisCommonCancelIrpRoutine(DEVICE_OBJECT* device, IRP* irp) {
    // The system calls this with the cancel spin lock held. It is released first, so the queue
    // lock is never taken inside it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    const auto* extension =
        static_cast<const PrivateDeviceExtension*>(NdisGetDeviceReservedExtension(device));
    AdapterContext* adapter = extension != nullptr ? extension->Adapter : nullptr;
    if (adapter != nullptr) {
        PendingIrpQueue& queue = adapter->PendingIrps;
        NdisAcquireSpinLock(&queue.Lock);
        // A completer may have unlinked it already and left it to us.
        if (!ListEntryUnlinked(&irp->Tail.Overlay.ListEntry)) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            adapter->PendingIrpCount.fetch_sub(1);
        }
        NdisReleaseSpinLock(&queue.Lock);
    }
    CompleteCancelled(irp);
}

void NdisCommonCancelPendingIrp(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    IRP* irp = TakeOldest(adapter);
    if (irp == nullptr) return;
    // Null means that the cancel routine has started; it finds the entry unlinked and completes
    // the request itself.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "parked private request cancelled: no answer");
    CompleteCancelled(irp);
}

void NdisCommonCancelAllPendingIrps(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // Each pass unlinks one request, so the loop ends once the queue is empty. Requests whose
    // cancel routine has already started are skipped, and that routine completes them.
    while (IRP* irp = TakeOldest(adapter)) {
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) CompleteCancelled(irp);
    }
}

void ProcessAccessReg(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    const uint16_t length = reader.U16(0);
    const uint32_t address = reader.U32(kEventHeader);
    const uint32_t value = reader.U32(kEventHeader + 4);
    // Both the length the event claims and the bytes really present are checked; the values read
    // above are not used before this test passes.
    if (!reader.Ok() || length != kRegisterEventLength || event.size() < kRegisterEventLength) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "register answer of %u bytes dropped", length);
        return;
    }
    // Done before looking for a waiter, so the shadow copy stays current even when nobody asked
    // for the register.
    if (FirstGenerationChip(adapter->PciDeviceId)) {
        for (uint32_t i = 0; i < IOCTL_SHADOW_REGISTER_COUNT; ++i) {
            if (kShadowedRegisters[i] == address) adapter->ShadowRegisters[i].store(value);
        }
    }
    IRP* irp = TakeWaiting(adapter, PENDING_ANSWER_REGISTER, address);
    if (irp == nullptr) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "register answer 0x%08x: nobody waits", address);
        return;
    }
    uint8_t answer[4];
    std::memcpy(answer, &value, sizeof(answer));
    // Bytes 0 to 3 keep the address the tool wrote.
    CompleteWithAnswer(irp, 4, answer, 8);
}

void ProcessGetChipReq(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    const uint16_t length = reader.U16(0);
    // The lower bound also keeps the subtraction below from wrapping to a huge size. A payload of
    // 400 bytes is cut to 328; a shorter one is passed on whole.
    if (!reader.Ok() || length < kEventHeader || event.size() < length) return;
    const std::span<const uint8_t> payload =
        event.subspan(kEventHeader, std::min<size_t>(length - kEventHeader, kChipConfigAnswer));
    // The address is compared for register answers only, so 0 is just a filler here.
    IRP* irp = TakeWaiting(adapter, PENDING_ANSWER_CHIP_CONFIG, 0);
    if (irp == nullptr) return;
    CompleteWithAnswer(irp, 0, payload, payload.size());
}

void ProcessCoexCtrl(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    const uint16_t length = reader.U16(0);
    // Unlike the chip answer, this one must have exactly the expected length, which lets the fixed
    // slice below stay inside the event.
    if (!reader.Ok() || length != kCoexEventLength || event.size() < kCoexEventLength) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "coexistence answer of %u bytes dropped", length);
        return;
    }
    IRP* irp = TakeWaiting(adapter, PENDING_ANSWER_COEX, 0);
    if (irp == nullptr) return;
    CompleteWithAnswer(irp, 0, event.subspan(kEventHeader, kCoexAnswer), kCoexAnswer);
}

// ---------------------------------------------------------------- size rules

bool PrivateFixedSize(uint32_t length, uint32_t n, uint32_t* written, uint32_t* needed) {
    // A larger buffer is accepted: length 12 with n 8 gives true and written 8, while length 4
    // gives false, written 0 and needed 8.
    if (length < n) {
        *written = 0;
        *needed = n;
        return false;
    }
    *written = n;
    *needed = n;
    return true;
}

bool PrivateExactSize(uint32_t length, uint32_t n, uint32_t* written, uint32_t* needed) {
    // Here a longer buffer fails as well: length 12 with n 8 gives false and needed 8.
    if (length != n) {
        *written = 0;
        *needed = n;
        return false;
    }
    *written = n;
    *needed = n;
    return true;
}
