// The I/O manager of the stand-in: named device objects with a security
// descriptor, opens under a caller's identity, and I/O requests (IRPs) with
// an input buffer, an output buffer described by an MDL, pending, cancel and
// completion.
//
// The driver side is shaped like the kernel's: a dispatch routine per major
// function gets (device, request); a request it cannot finish at once is
// marked pending with a cancel routine and completed later from any thread.
// The caller side (a tool, a test) opens a device by its link name with a
// caller token, sends control requests synchronously or keeps them in
// flight, cancels them and closes the handle, which cancels what is still in
// flight.
//
// Lifetime: a device counts every call into its driver (dispatch and cancel
// routines). Removing it refuses new calls and waits until those under way
// have returned, so that a driver that empties its own queue of parked
// requests after the removal races with nobody; handles still open then get
// STATUS_DELETE_PENDING without reaching the driver.
//
// Verifier checks: a request completed twice, completed while it still
// carries a cancel routine, or released by a cancel routine that never
// dropped the cancel lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/kernel/irql.h"
#include "os/kernel/mdl.h"
#include "os/status.h"

inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = MakeStatus(0xC0000056);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035);

// A doubly linked list entry, as the kernel's list helpers use it. Removal
// checks that both neighbours point back at the entry; a broken link is a
// verifier failure (the kernel would stop the system).
struct LIST_ENTRY {
    LIST_ENTRY* Flink = nullptr;
    LIST_ENTRY* Blink = nullptr;
};
void InitializeListHead(LIST_ENTRY* head);
bool IsListEmpty(const LIST_ENTRY* head);
void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry);
// Unlinks the entry (checked) and leaves it pointing at itself, so that a
// second look can tell it is no longer queued; returns true when the list
// is empty afterwards.
bool RemoveEntryList(LIST_ENTRY* entry);
// Null for an empty list.
LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head);
// True for an entry that RemoveEntryList unlinked (or never linked).
bool ListEntryUnlinked(const LIST_ENTRY* entry);

inline constexpr uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint8_t IRP_MJ_READ = 0x03;
inline constexpr uint8_t IRP_MJ_WRITE = 0x04;
inline constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
inline constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

inline constexpr uint32_t FILE_DEVICE_PHYSICAL_NETCARD = 0x17;
inline constexpr uint32_t METHOD_OUT_DIRECT = 2;
inline constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method,
                            uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint8_t IO_NO_INCREMENT = 0;

struct DEVICE_OBJECT;
struct IRP;
using DRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using DRIVER_CANCEL = void (*)(DEVICE_OBJECT* device, IRP* irp);

struct IO_STATUS_BLOCK {
    NTSTATUS Status = STATUS_SUCCESS;
    uint64_t Information = 0;
};

struct IO_STACK_LOCATION {
    uint8_t MajorFunction = 0;
    struct {
        struct {
            uint32_t OutputBufferLength = 0;
            uint32_t InputBufferLength = 0;
            uint32_t IoControlCode = 0;
        } DeviceIoControl;
    } Parameters;
};

namespace os::io {
struct RequestState;
}

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    // The input copied into system space (METHOD_OUT_DIRECT and buffered).
    struct {
        void* SystemBuffer = nullptr;
    } AssociatedIrp;
    MDL* MdlAddress = nullptr;
    std::atomic<DRIVER_CANCEL> CancelRoutine{nullptr};
    std::atomic<bool> Cancel{false};
    KIRQL CancelIrql = 0;
    bool PendingReturned = false;
    // Free for the driver while it owns the request (its queue link).
    struct {
        struct {
            LIST_ENTRY ListEntry;
            void* DriverContext[4] = {};
        } Overlay;
    } Tail;
    IO_STACK_LOCATION Stack;
    // The I/O manager's own record of the request.
    os::io::RequestState* Owner = nullptr;
};

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->Stack; }
inline void IoMarkIrpPending(IRP* irp) { irp->PendingReturned = true; }
// Atomic exchange of the request's cancel routine; returns the old one.
inline DRIVER_CANCEL IoSetCancelRoutine(IRP* irp, DRIVER_CANCEL routine) {
    return irp->CancelRoutine.exchange(routine);
}
void IoCompleteRequest(IRP* irp, uint8_t priorityBoost);
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Marks the request cancelled and, when it carries a cancel routine, takes
// it and calls it with the cancel lock held (the routine releases it).
// Returns whether a routine was called.
bool IoCancelIrp(IRP* irp);

namespace os {

// Well-known identities a descriptor can name.
enum class Sid : uint8_t { LocalSystem, BuiltinAdministrators, BuiltinUsers, Everyone };

struct Ace {
    Sid Who;
    uint32_t Mask;
};

// A discretionary ACL: only the entries grant access; a protected one takes
// nothing from its parent.
struct SecurityDescriptor {
    bool DaclProtected = false;
    std::vector<Ace> Dacl;
};

// Who opens a device: the groups of the caller's token.
struct CallerToken {
    std::vector<Sid> Groups;
    static CallerToken System() { return {{Sid::LocalSystem, Sid::Everyone}}; }
    static CallerToken Administrator() {
        return {{Sid::BuiltinAdministrators, Sid::BuiltinUsers, Sid::Everyone}};
    }
    static CallerToken User() { return {{Sid::BuiltinUsers, Sid::Everyone}}; }
};

// True when an entry of the descriptor grants the desired access to one of
// the caller's groups (generic-all grants everything).
bool AccessCheck(const SecurityDescriptor& descriptor, const CallerToken& caller,
                 uint32_t desiredAccess);

}  // namespace os

struct DEVICE_OBJECT {
    void* DeviceExtension = nullptr;
};

namespace os::io {

struct Device;

// What the driver registers.
struct DeviceRegistration {
    std::u16string DeviceName;    // "\Device\NAME"
    std::u16string SymbolicName;  // "\DosDevices\NAME"
    DRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    uint32_t ExtensionSize = 0;
    SecurityDescriptor Security;
};

// Creates the named device and its link; STATUS_OBJECT_NAME_COLLISION when
// either name is taken.
NTSTATUS CreateDevice(const DeviceRegistration& registration, DEVICE_OBJECT** deviceObject);
// Removes the names, refuses further calls into the driver and returns once
// every call under way has returned.
void DeleteDevice(DEVICE_OBJECT* deviceObject);
size_t DeviceCount();

// The caller side. A handle is opened by link name ("\\.\NAME" or
// "\DosDevices\NAME") or device name.
class Handle;

struct Result {
    NTSTATUS Status = STATUS_SUCCESS;
    uint64_t Information = 0;
};

// A control request in flight. The output buffer belongs to the request
// until it is done.
class Request {
public:
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool Done() const;
    // Waits without limit for the completion.
    Result Wait();
    // Asks the driver to cancel it (its cancel routine, if any).
    void Cancel();
    // The answer bytes (the output buffer).
    std::span<const uint8_t> Output() const;

private:
    friend class Handle;
    explicit Request(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
    std::shared_ptr<RequestState> state_;
};

class Handle {
public:
    // Opens the device for the caller: STATUS_OBJECT_NAME_NOT_FOUND when no
    // such device, STATUS_ACCESS_DENIED when its descriptor grants the
    // caller nothing, else what the driver's create answers.
    static NTSTATUS Open(const std::u16string& name, const CallerToken& caller,
                         std::unique_ptr<Handle>* out);
    // Closing cancels every request of the handle still in flight, waits
    // for them, then sends cleanup and close.
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Sends a control request and keeps it in flight. The input is copied;
    // outputSize bytes of output buffer are given (filled with outputInit
    // first, the parameters of requests that read them from there).
    std::unique_ptr<Request> Submit(uint32_t code, std::span<const uint8_t> input,
                                    std::span<const uint8_t> outputInit, uint32_t outputSize);
    // Submit and wait.
    Result Control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output);
    Result Read(std::span<uint8_t> buffer);
    Result Write(std::span<const uint8_t> buffer);

private:
    Handle() = default;
    Result Simple(uint8_t major, std::span<uint8_t> buffer);
    std::shared_ptr<Device> device_;
    std::vector<std::weak_ptr<RequestState>> inFlight_;
};

// Fault injection: the next system mapping of an output buffer fails.
void FailNextMdlMapping();

}  // namespace os::io
