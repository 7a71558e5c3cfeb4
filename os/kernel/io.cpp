/*
 * Plays both sides of the I/O path: kernel list, MDL, completion and cancel routines for a driver,
 * and Handle and Request objects for its callers. A caller opens a device by name; each operation
 * builds a RequestState, and CallDriver passes its IRP to the routine registered for the major
 * function. IoCompleteRequest, called by the driver or by Finish, stores the answer and wakes the
 * waiters. Shared pointers keep devices and requests alive across threads, while a count of
 * running calls lets DeleteDevice wait until the driver's code has been left.
 */
#include "os/kernel/io.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "os/kernel/dispatcher.h"
#include "os/kernel/spinlock.h"
#include "os/kernel/verifier.h"

// ---------------------------------------------------------------- lists

void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    LIST_ENTRY* last = head->Blink;
    // Checked before a pointer changes, so a damaged list is reported and left as it was.
    if (last->Flink != head) {
        os::VerifierFail("list corrupted: tail does not point back at the head");
        return;
    }
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

// Returns true when the list is empty afterwards: with a single entry both neighbours are the
// head, so prev equals next. The entry is left pointing at itself, which ListEntryUnlinked
// recognises.
bool RemoveEntryList(LIST_ENTRY* entry) {
    LIST_ENTRY* next = entry->Flink;
    LIST_ENTRY* prev = entry->Blink;
    if (next == nullptr || prev == nullptr || next->Blink != entry || prev->Flink != entry) {
        os::VerifierFail("list corrupted: neighbours do not point back at the entry");
        return false;
    }
    prev->Flink = next;
    next->Blink = prev;
    entry->Flink = entry->Blink = entry;
    return prev == next;
}

LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
    if (IsListEmpty(head)) return nullptr;
    LIST_ENTRY* first = head->Flink;
    RemoveEntryList(first);
    return first;
}

// Covers an entry that was zeroed and never linked, and one that RemoveEntryList took out.
bool ListEntryUnlinked(const LIST_ENTRY* entry) {
    return entry->Flink == nullptr || entry->Flink == entry;
}

// ---------------------------------------------------------------- security

namespace os {

// One ACE of a group the caller belongs to must grant all desired bits by itself, or carry
// GENERIC_ALL; masks of several ACEs are not added up. An empty Dacl grants nothing.
bool AccessCheck(const SecurityDescriptor& descriptor, const CallerToken& caller,
                 uint32_t desiredAccess) {
    for (const Ace& ace : descriptor.Dacl) {
        const bool member =
            std::find(caller.Groups.begin(), caller.Groups.end(), ace.Who) != caller.Groups.end();
        if (!member) continue;
        if ((ace.Mask & GENERIC_ALL) != 0 || (ace.Mask & desiredAccess) == desiredAccess) {
            return true;
        }
    }
    return false;
}

}  // namespace os

// ---------------------------------------------------------------- devices

namespace os::io {

// A registered device with its driver's extension. Names, handles and requests share ownership, so
// the DEVICE_OBJECT stays valid after DeleteDevice while one of them remains. Lock guards Calls
// and Removed; Calls counts dispatch and cancel calls now running, not requests left pending.
struct Device {
    DEVICE_OBJECT Object;
    DeviceRegistration Registration;
    std::unique_ptr<uint64_t[]> Extension;
    std::mutex Lock;
    WaitCondition Idle;
    uint32_t Calls = 0;
    bool Removed = false;

    // Tests Removed and counts the call under one lock, so DeleteDevice either sees this call or
    // turns it away. Each successful Enter needs one Leave.
    bool Enter() {
        std::lock_guard<std::mutex> guard(Lock);
        if (Removed) return false;
        ++Calls;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> guard(Lock);
        if (--Calls == 0) Idle.NotifyAll();
    }
};

// One request with all that its IRP points to. The buffers must not be resized once the IRP or MDL
// holds their addresses. KeepAlive refers to the object itself, and only IoCompleteRequest breaks
// that cycle, so a request that is never completed is never freed. Lock guards Done, Answer and
// the release of KeepAlive.
struct RequestState {
    IRP Irp;
    MDL Mdl;
    std::vector<uint8_t> Input;
    std::vector<uint8_t> Output;
    std::shared_ptr<Device> Owner;
    std::mutex Lock;
    WaitCondition Completed;
    bool Done = false;
    Result Answer;
    // Keeps the request alive while the driver may hold it.
    std::shared_ptr<RequestState> KeepAlive;
};

namespace {

std::mutex gNamesLock;
// Folded names (device and link) to their device.
std::map<std::u16string, std::shared_ptr<Device>> gNames;
KSpinLock gCancelLock;
std::atomic<bool> gFailNextMapping{false};

std::u16string Fold(const std::u16string& name) {
    std::u16string out = name;
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

// Turns the user-mode form into the one a symbolic link is registered under: "\\.\abc" becomes
// "\DosDevices\abc". Other names pass unchanged.
std::u16string LinkForm(const std::u16string& name) {
    constexpr std::u16string_view kUserPrefix = u"\\\\.\\";
    if (name.starts_with(kUserPrefix)) {
        return u"\\DosDevices\\" + name.substr(kUserPrefix.size());
    }
    return name;
}

// Returns a shared pointer taken under the lock, so the device outlives a DeleteDevice that
// removes its names right afterwards.
std::shared_ptr<Device> Lookup(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(gNamesLock);
    auto it = gNames.find(Fold(LinkForm(name)));
    return it == gNames.end() ? nullptr : it->second;
}

// Completes a request that no driver routine handles, by the same path a driver uses, so waiters
// wake in the same way.
void Finish(RequestState* state, NTSTATUS status, uint64_t information) {
    state->Irp.IoStatus.Status = status;
    state->Irp.IoStatus.Information = information;
    IoCompleteRequest(&state->Irp, IO_NO_INCREMENT);
}

// Calls the driver's routine for the request's major function. A request
// the driver neither completes nor marks pending is a verifier failure.
void CallDriver(const std::shared_ptr<Device>& device, RequestState* state) {
    // A removed device still gets its request completed; otherwise the caller's wait would not
    // end.
    if (!device->Enter()) {
        Finish(state, STATUS_DELETE_PENDING, 0);
        return;
    }
    const uint8_t major = state->Irp.Stack.MajorFunction;
    DRIVER_DISPATCH routine = device->Registration.MajorFunction[major];
    if (routine == nullptr) {
        Finish(state, STATUS_INVALID_DEVICE_REQUEST, 0);
    } else {
        // The driver may complete the request inside this call, which drops KeepAlive. The checks
        // below still use state, so the caller of CallDriver must hold its own shared pointer.
        const NTSTATUS status = routine(&device->Object, &state->Irp);
        if (status == STATUS_PENDING && !state->Irp.PendingReturned) {
            VerifierFail("dispatch returned STATUS_PENDING without marking the request pending");
        }
        bool done = false;
        {
            // Read under the lock because another thread may be completing the request now.
            std::lock_guard<std::mutex> guard(state->Lock);
            done = state->Done;
        }
        if (status != STATUS_PENDING && !done) {
            VerifierFail("dispatch returned 0x%08x without completing the request",
                         static_cast<uint32_t>(status));
        }
    }
    device->Leave();
}

// The new request already owns itself through KeepAlive, so it has to go through CallDriver and be
// completed to be freed.
std::shared_ptr<RequestState> NewRequest(const std::shared_ptr<Device>& device, uint8_t major) {
    auto state = std::make_shared<RequestState>();
    state->Owner = device;
    state->Irp.Owner = state.get();
    state->Irp.Stack.MajorFunction = major;
    state->Irp.IoStatus.Status = STATUS_PENDING;
    state->KeepAlive = state;
    return state;
}

// Testing Done under the lock covers a request completed before the wait began. The answer stays
// stored, so waiting again returns the same result.
Result WaitState(RequestState* state) {
    std::unique_lock<std::mutex> guard(state->Lock);
    while (!state->Done) state->Completed.Wait(guard, nullptr);
    return state->Answer;
}

}  // namespace

NTSTATUS CreateDevice(const DeviceRegistration& registration, DEVICE_OBJECT** deviceObject) {
    *deviceObject = nullptr;
    auto device = std::make_shared<Device>();
    device->Registration = registration;
    // Rounds up to whole 8-byte words: 20 bytes become 3 words, or 24 bytes. The words give the
    // extension 8-byte alignment, and make_unique zeroes them.
    const size_t words = (registration.ExtensionSize + 7) / 8;
    if (words != 0) {
        device->Extension = std::make_unique<uint64_t[]>(words);
        device->Object.DeviceExtension = device->Extension.get();
    }
    const std::u16string deviceName = Fold(registration.DeviceName);
    const std::u16string linkName = Fold(registration.SymbolicName);
    // The lock covers both the test and the insertion, so two devices cannot take the same name.
    // An empty device name gets the collision status too.
    std::lock_guard<std::mutex> guard(gNamesLock);
    if (deviceName.empty() || gNames.count(deviceName) != 0 ||
        (!linkName.empty() && gNames.count(linkName) != 0)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    gNames[deviceName] = device;
    if (!linkName.empty()) gNames[linkName] = device;
    *deviceObject = &device->Object;
    return STATUS_SUCCESS;
}

// Must not be called from the device's own dispatch or cancel routine: that call is counted, so
// the wait for Calls to reach 0 would not end.
void DeleteDevice(DEVICE_OBJECT* deviceObject) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> guard(gNamesLock);
        // Goes through all names by device, since a device may be listed under its own name and
        // its link. The local pointer keeps it alive once both are erased.
        for (auto it = gNames.begin(); it != gNames.end();) {
            if (&it->second->Object == deviceObject) {
                device = it->second;
                it = gNames.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (device == nullptr) {
        VerifierFail("deleting a device that is not registered");
        return;
    }
    std::unique_lock<std::mutex> guard(device->Lock);
    // Set before waiting, so that no new call can enter while the running ones drain.
    device->Removed = true;
    while (device->Calls != 0) device->Idle.Wait(guard, nullptr);
}

// Counts a device with both a name and a link once.
size_t DeviceCount() {
    std::lock_guard<std::mutex> guard(gNamesLock);
    std::vector<const Device*> seen;
    for (const auto& [name, device] : gNames) {
        if (std::find(seen.begin(), seen.end(), device.get()) == seen.end()) {
            seen.push_back(device.get());
        }
    }
    return seen.size();
}

void FailNextMdlMapping() { gFailNextMapping.store(true); }

// ---------------------------------------------------------------- caller side

Request::~Request() = default;

bool Request::Done() const {
    std::lock_guard<std::mutex> guard(state_->Lock);
    return state_->Done;
}

Result Request::Wait() { return WaitState(state_.get()); }

// Only asks for cancellation. The driver may still complete the request in another way, so the
// outcome comes from Wait.
void Request::Cancel() {
    if (Done()) return;
    IoCancelIrp(&state_->Irp);
}

// The driver may write to this buffer until the request completes, so read it after Wait. The span
// is valid only while the request exists.
std::span<const uint8_t> Request::Output() const { return state_->Output; }

NTSTATUS Handle::Open(const std::u16string& name, const CallerToken& caller,
                      std::unique_ptr<Handle>* out) {
    out->reset();
    std::shared_ptr<Device> device = Lookup(name);
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    constexpr uint32_t kReadWrite = 0x80000000u | 0x40000000u;
    // Decided before the driver sees anything: a refused caller causes no create request.
    if (!AccessCheck(device->Registration.Security, caller, kReadWrite)) {
        return STATUS_ACCESS_DENIED;
    }
    std::shared_ptr<RequestState> create = NewRequest(device, IRP_MJ_CREATE);
    CallDriver(device, create.get());
    const Result result = WaitState(create.get());
    // A create that the driver fails yields no Handle, and so no cleanup or close request follows
    // it.
    if (!NT_SUCCESS(result.Status)) return result.Status;
    std::unique_ptr<Handle> handle(new Handle());
    handle->device_ = std::move(device);
    *out = std::move(handle);
    return STATUS_SUCCESS;
}

// Cancels and waits for each unfinished request first, so the driver sees cleanup and then close
// only when nothing submitted through this handle is still pending. It blocks for as long as the
// driver holds a request.
Handle::~Handle() {
    for (const std::weak_ptr<RequestState>& weak : inFlight_) {
        std::shared_ptr<RequestState> state = weak.lock();
        // An expired entry has been completed, since KeepAlive would otherwise still hold it.
        if (state == nullptr) continue;
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(state->Lock);
            done = state->Done;
        }
        if (!done) IoCancelIrp(&state->Irp);
        WaitState(state.get());
    }
    for (uint8_t major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        std::shared_ptr<RequestState> state = NewRequest(device_, major);
        CallDriver(device_, state.get());
        WaitState(state.get());
    }
}

std::unique_ptr<Request> Handle::Submit(uint32_t code, std::span<const uint8_t> input,
                                        std::span<const uint8_t> outputInit, uint32_t outputSize) {
    std::shared_ptr<RequestState> state = NewRequest(device_, IRP_MJ_DEVICE_CONTROL);
    state->Input.assign(input.begin(), input.end());
    // The output starts as zeros with outputInit laid over its beginning, cut to fit: 3 initial
    // bytes with outputSize 8 give those 3 and 5 zeros.
    state->Output.assign(outputSize, 0);
    std::copy_n(outputInit.begin(), std::min<size_t>(outputInit.size(), outputSize),
                state->Output.begin());
    IRP& irp = state->Irp;
    irp.AssociatedIrp.SystemBuffer = state->Input.empty() ? nullptr : state->Input.data();
    // Without output there is no MDL, so the driver finds MdlAddress unset.
    if (outputSize != 0) {
        state->Mdl.StartVa = state->Output.data();
        state->Mdl.ByteCount = outputSize;
        irp.MdlAddress = &state->Mdl;
    }
    irp.Stack.Parameters.DeviceIoControl.IoControlCode = code;
    irp.Stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<uint32_t>(input.size());
    irp.Stack.Parameters.DeviceIoControl.OutputBufferLength = outputSize;
    // Drops entries whose requests are gone, so the list does not grow with every request sent
    // through the handle.
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                   [](const std::weak_ptr<RequestState>& w) { return w.expired(); }),
                    inFlight_.end());
    inFlight_.push_back(state);
    CallDriver(device_, state.get());
    return std::unique_ptr<Request>(new Request(std::move(state)));
}

Result Handle::Control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output) {
    // The caller's buffer serves as initial content and as target, but the driver works on the
    // request's copy. All of it is copied back whatever the status, and the sizes match.
    std::unique_ptr<Request> request =
        Submit(code, input, output, static_cast<uint32_t>(output.size()));
    const Result result = request->Wait();
    std::copy(request->Output().begin(), request->Output().end(), output.begin());
    return result;
}

Result Handle::Simple(uint8_t major, std::span<uint8_t> buffer) {
    // Unlike Submit, this does not record the request in inFlight_: it waits for completion before
    // returning, so the destructor has nothing left to cancel.
    std::shared_ptr<RequestState> state = NewRequest(device_, major);
    state->Output.assign(buffer.begin(), buffer.end());
    if (!buffer.empty()) {
        state->Mdl.StartVa = state->Output.data();
        state->Mdl.ByteCount = static_cast<uint32_t>(buffer.size());
        state->Irp.MdlAddress = &state->Mdl;
    }
    CallDriver(device_, state.get());
    return WaitState(state.get());
}

Result Handle::Read(std::span<uint8_t> buffer) { return Simple(IRP_MJ_READ, buffer); }

Result Handle::Write(std::span<const uint8_t> buffer) {
    // Simple takes a writable span, so the constant data is copied first.
    std::vector<uint8_t> copy(buffer.begin(), buffer.end());
    return Simple(IRP_MJ_WRITE, copy);
}

}  // namespace os::io

// ---------------------------------------------------------------- kernel side

uint8_t* MmGetSystemAddressForMdlSafe(MDL* mdl, uint32_t /*priority*/) {
    if (mdl == nullptr) return nullptr;
    // The address is kept in the MDL, so later calls return it at once and do not use up an
    // injected failure.
    if (mdl->MappedSystemVa == nullptr && mdl->StartVa != nullptr) {
        // The plain load spares the usual case a write; the exchange then lets only one thread
        // take the failure. The MDL stays unmapped, so the next call can succeed.
        if (os::io::gFailNextMapping.load(std::memory_order_relaxed) &&
            os::io::gFailNextMapping.exchange(false)) {
            return nullptr;
        }
        mdl->MappedSystemVa = mdl->StartVa + mdl->ByteOffset;
    }
    return mdl->MappedSystemVa;
}

void IoCompleteRequest(IRP* irp, uint8_t /*priorityBoost*/) {
    os::io::RequestState* state = irp->Owner;
    // A driver must take its cancel routine off before completing, or IoCancelIrp could call it
    // for a finished request.
    if (irp->CancelRoutine.load() != nullptr) {
        os::VerifierFail("request completed while it still carries a cancel routine");
        irp->CancelRoutine.store(nullptr);
    }
    std::shared_ptr<os::io::RequestState> release;
    std::lock_guard<std::mutex> guard(state->Lock);
    if (state->Done) {
        os::VerifierFail("request completed twice");
        return;
    }
    state->Done = true;
    // Waiters get this copy of the status, not the IRP's own fields. After the call the driver
    // must not touch the IRP, as the last reference may be gone.
    state->Answer = {irp->IoStatus.Status, irp->IoStatus.Information};
    state->Completed.NotifyAll();
    release.swap(state->KeepAlive);
    // release goes after the guard: declared first, destroyed last.
}

void IoAcquireCancelSpinLock(KIRQL* irql) { *irql = os::io::gCancelLock.Acquire(); }

void IoReleaseCancelSpinLock(KIRQL irql) { os::io::gCancelLock.Release(irql); }

// Returns true when a cancel routine was called, which does not mean the request has completed. On
// a removed device it returns false without setting Cancel.
bool IoCancelIrp(IRP* irp) {
    os::io::RequestState* state = irp->Owner;
    // An own reference, because the cancel routine may complete the request and free it while the
    // device is still needed for Leave.
    std::shared_ptr<os::io::Device> device = state->Owner;
    if (device == nullptr || !device->Enter()) return false;
    KIRQL irql = 0;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken and under the cancel lock, so a driver that uses the same
    // lock to install its routine sees either the flag or the call.
    irp->Cancel.store(true);
    DRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
    } else {
        // The routine is entered with the cancel lock held and has to release it, passing
        // CancelIrql. From here on the IRP is not read again, since the routine may have completed
        // it.
        irp->CancelIrql = irql;
        routine(&device->Object, irp);
        if (os::io::gCancelLock.HeldByCurrentThread()) {
            os::VerifierFail("cancel routine returned holding the cancel lock");
            IoReleaseCancelSpinLock(irql);
        }
    }
    device->Leave();
    return routine != nullptr;
}
