/*
 * Routes configuration and register accesses to the attached device model and carries the
 * interrupts it raises to the connected handler. A register access passes the window's bounds
 * check, then the function's BAR0 calls, which hold deviceMutex_ shared around the device call;
 * attaching and detaching take that lock exclusively. The bookkeeping sits under mutex_, which is
 * released before the device or the handler is called. deliverMutex_ lets one handler call run at
 * a time and is taken before mutex_ wherever both are held.
 */
#include "os/pci/pci.h"

#include <algorithm>
#include <cinttypes>

#include "os/kernel/clock.h"
#include "os/kernel/verifier.h"

namespace os {

bool RegisterWindow::Check(uint32_t offset, uint32_t width, const char* what) const {
    // Four-byte alignment is enough for an 8-byte read too, since it is made of two dword reads;
    // single bytes may lie anywhere.
    if (offset % 4 != 0 && width >= 4) {
        VerifierFail("unaligned %s at register offset 0x%x", what, offset);
        return false;
    }
    // Compares by subtraction because offset + width could wrap: 0xFFFFFFFC + 4 is 0. The first
    // test keeps length_ - offset from underflowing. In a 0x1000-byte window, offset 0xFFC passes
    // with width 4 and fails with width 8.
    if (offset >= length_ || width > length_ - offset) {
        VerifierFail("%s at register offset 0x%x outside the 0x%x-byte register window", what,
                     offset, length_);
        return false;
    }
    return true;
}

uint32_t RegisterWindow::Read32(uint32_t offset) {
    if (!Check(offset, 4, "register read")) return 0xFFFFFFFF;
    return function_.Bar0Read32(offset);
}

void RegisterWindow::Write32(uint32_t offset, uint32_t value) {
    if (!Check(offset, 4, "register write")) return;
    function_.Bar0Write32(offset, value);
}

uint64_t RegisterWindow::Read64(uint32_t offset) {
    if (!Check(offset, 8, "register read")) return ~uint64_t{0};
    // Two separate device accesses, low dword first, so the value is no atomic snapshot: the
    // register may change, or the device be detached, between them.
    const uint64_t low = function_.Bar0Read32(offset);
    const uint64_t high = function_.Bar0Read32(offset + 4);
    return low | high << 32;
}

uint8_t RegisterWindow::Read8(uint32_t offset) {
    if (!Check(offset, 1, "register read")) return 0xFF;
    // Reads the whole dword around the byte and shifts the byte down: offset 6 reads the dword at
    // 4 and shifts by 16. The device therefore sees a 4-byte read, with any side effect that has.
    const uint32_t dword = function_.Bar0Read32(offset & ~3u);
    return static_cast<uint8_t>(dword >> (8 * (offset & 3u)));
}

PciFunction::~PciFunction() {
    // A window keeps a reference to its function, so it must not outlive it.
    if (!windows_.empty()) VerifierFail("register window still mapped when the function went away");
}

void PciFunction::Attach(PciDevice* device) {
    std::unique_lock lock(deviceMutex_);
    device_ = device;
}

void PciFunction::Detach() {
    // The exclusive lock is granted once every access holding it shared has left, so no device
    // call made under it is running when this returns. A device must not detach itself from inside
    // such a call.
    std::unique_lock lock(deviceMutex_);
    device_ = nullptr;
}

int64_t PciFunction::Now() { return Clock::SystemTime(); }

void PciFunction::RaiseInterrupt(const InterruptRaise& raise) {
    InterruptHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Counts every raise, whether delivered or recorded.
        ++raiseCount_;
        if (!handler_) {
            recorded_.push_back(raise);
            return;
        }
    }
    std::lock_guard deliver(deliverMutex_);
    {
        // Looked up again under the delivery lock: a handler disconnected
        // meanwhile may belong to an object that no longer exists.
        std::lock_guard lock(mutex_);
        if (!handler_) {
            recorded_.push_back(raise);
            return;
        }
        // Copied so that the call below runs without mutex_. The handler may thus query the
        // function, but must not raise, connect or disconnect, as its own thread already holds
        // deliverMutex_.
        handler = handler_;
    }
    handler(raise);
}

size_t PciFunction::ReadConfig(uint32_t offset, std::span<uint8_t> out) {
    if (offset >= kConfigSpaceSize) return 0;
    size_t n = std::min<size_t>(out.size(), kConfigSpaceSize - offset);
    {
        std::lock_guard lock(mutex_);
        // The injected limit shortens reads only; WriteConfig ignores it.
        n = std::min(n, configReadLimit_);
    }
    std::shared_lock lock(deviceMutex_);
    if (device_ == nullptr) {
        std::fill_n(out.begin(), n, uint8_t{0xFF});
    } else {
        device_->ConfigRead(offset, out.first(n));
    }
    return n;
}

size_t PciFunction::WriteConfig(uint32_t offset, std::span<const uint8_t> in) {
    if (offset >= kConfigSpaceSize) return 0;
    const size_t n = std::min<size_t>(in.size(), kConfigSpaceSize - offset);
    std::shared_lock lock(deviceMutex_);
    if (device_ != nullptr) device_->ConfigWrite(offset, in.first(n));
    return n;
}

uint32_t PciFunction::ReadConfig32(uint32_t offset) {
    uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The returned count is ignored: bytes a short read leaves out keep their 0xFF. With a limit
    // of 2 and bytes 0x34, 0x12 the result is 0xFFFF1234.
    ReadConfig(offset, b);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint8_t PciFunction::ReadConfig8(uint32_t offset) {
    uint8_t b = 0xFF;
    ReadConfig(offset, {&b, 1});
    return b;
}

void PciFunction::WriteConfig32(uint32_t offset, uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    WriteConfig(offset, b);
}

void PciFunction::WriteConfig8(uint32_t offset, uint8_t value) { WriteConfig(offset, {&value, 1}); }

std::vector<PciResource> PciFunction::Resources() const {
    {
        std::lock_guard lock(mutex_);
        // An override holds even when its list is empty or no device is attached.
        if (resourcesOverridden_) return resources_;
    }
    std::shared_lock lock(deviceMutex_);
    if (device_ == nullptr) return {};
    PciResource memory{PciResource::Type::Memory, kBar0PhysicalAddress, device_->Bar0Length(), 0,
                       0};
    PciResource interrupt{PciResource::Type::Interrupt, 0, 0, kInterruptLevel, kInterruptVector};
    return {memory, interrupt};
}

RegisterWindow* PciFunction::MapRegisterWindow(uint64_t physicalAddress, uint32_t length) {
    uint32_t barLength = 0;
    {
        std::shared_lock lock(deviceMutex_);
        if (device_ == nullptr) return nullptr;
        barLength = device_->Bar0Length();
    }
    std::lock_guard lock(mutex_);
    if (failNextMap_) {
        // One-shot: used up by the next call that finds a device, even if its range would have
        // been refused anyway.
        failNextMap_ = false;
        return nullptr;
    }
    if (physicalAddress != kBar0PhysicalAddress || length == 0 || length > barLength) {
        return nullptr;
    }
    // Held by unique_ptr so the returned pointer stays valid when windows_ grows. The function
    // keeps ownership.
    windows_.push_back(
        std::unique_ptr<RegisterWindow>(new RegisterWindow(*this, physicalAddress, length)));
    return windows_.back().get();
}

void PciFunction::UnmapRegisterWindow(RegisterWindow* window) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [window](const auto& w) { return w.get() == window; });
    if (it == windows_.end()) {
        VerifierFail("unmap of register window %p that is not mapped", static_cast<void*>(window));
        return;
    }
    // Destroys the window; the caller's pointer is dead from here on.
    windows_.erase(it);
}

uint32_t PciFunction::Bar0Read32(uint32_t offset) {
    std::shared_lock lock(deviceMutex_);
    return device_ == nullptr ? 0xFFFFFFFF : device_->Bar0Read32(offset);
}

void PciFunction::Bar0Write32(uint32_t offset, uint32_t value) {
    std::shared_lock lock(deviceMutex_);
    if (device_ != nullptr) device_->Bar0Write32(offset, value);
}

void PciFunction::ConnectInterrupt(InterruptHandler handler) {
    // The delivery lock is taken first: a raise that sees the new handler
    // waits for it and so never overtakes the raises recorded before.
    std::lock_guard deliver(deliverMutex_);
    std::vector<InterruptRaise> pending;
    {
        std::lock_guard lock(mutex_);
        // Handler and backlog change under one lock, so a raise is either in pending or finds the
        // new handler; none falls between.
        handler_ = handler;
        pending.swap(recorded_);
    }
    for (const auto& r : pending) handler(r);
}

void PciFunction::DisconnectInterrupt() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before waiting, so a raise queued behind the running delivery finds no handler
        // and is recorded for the next connect.
        handler_ = nullptr;
    }
    // Waits out a delivery already under way, so that the handler's owner
    // may go once this returns.
    std::lock_guard deliver(deliverMutex_);
}

std::vector<InterruptRaise> PciFunction::RecordedInterrupts() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

uint64_t PciFunction::InterruptRaiseCount() const {
    std::lock_guard lock(mutex_);
    return raiseCount_;
}

void PciFunction::SetConfigReadLimit(size_t bytes) {
    std::lock_guard lock(mutex_);
    configReadLimit_ = bytes;
}

void PciFunction::OverrideResources(std::vector<PciResource> resources) {
    std::lock_guard lock(mutex_);
    resourcesOverridden_ = true;
    resources_ = std::move(resources);
}

void PciFunction::FailNextMap() {
    std::lock_guard lock(mutex_);
    failNextMap_ = true;
}

}  // namespace os
