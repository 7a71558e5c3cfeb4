// The stand-in PCI bus as the driver sees one function on it: configuration
// space, the translated resource list, BAR0 mapped as a register window, DMA
// common buffers and the interrupt the device raises.
//
// The function is the bus's slot; a device model plugs into it (Attach) and
// answers configuration and register accesses. An empty slot, or a device that
// has gone, answers every read with all ones, as a PCI bus does.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "os/pci/dma.h"
#include "os/status.h"

namespace os {

// What a device model implements. Calls come from any thread, concurrently.
class PciDevice {
public:
    virtual void ConfigRead(uint32_t offset, std::span<uint8_t> out) = 0;
    virtual void ConfigWrite(uint32_t offset, std::span<const uint8_t> in) = 0;
    virtual uint32_t Bar0Length() const = 0;
    // offset is 4-aligned and inside Bar0Length (the bus checks both).
    virtual uint32_t Bar0Read32(uint32_t offset) = 0;
    virtual void Bar0Write32(uint32_t offset, uint32_t value) = 0;

protected:
    ~PciDevice() = default;
};

struct PciResource {
    enum class Type : uint8_t { Memory, Interrupt, Port };
    Type type = Type::Memory;
    uint64_t start = 0;    // memory: physical address of the BAR
    uint32_t length = 0;   // memory: bytes
    uint32_t level = 0;    // interrupt: line level
    uint32_t vector = 0;   // interrupt: vector
};

enum class InterruptKind : uint8_t { Line, Message };
struct InterruptRaise {
    InterruptKind kind = InterruptKind::Line;
    uint32_t message = 0;  // MSI message number; 0 for the line
};
using InterruptHandler = std::function<void(const InterruptRaise&)>;

class PciFunction;

// BAR0 as mapped into the host: 32-bit register reads and writes at byte
// offsets, dispatched to the device. An unaligned or out-of-range offset is a
// verifier failure (it would fault or hit another device on a real machine).
class RegisterWindow {
public:
    uint32_t Read32(uint32_t offset);
    void Write32(uint32_t offset, uint32_t value);
    // Wider and narrower reads are split into / taken from 32-bit reads.
    uint64_t Read64(uint32_t offset);
    uint8_t Read8(uint32_t offset);
    uint32_t Length() const { return length_; }
    uint64_t PhysicalAddress() const { return physical_; }

private:
    friend class PciFunction;
    RegisterWindow(PciFunction& function, uint64_t physical, uint32_t length)
        : function_(function), physical_(physical), length_(length) {}
    bool Check(uint32_t offset, uint32_t width, const char* what) const;
    PciFunction& function_;
    uint64_t physical_;
    uint32_t length_;
};

class PciFunction {
public:
    static constexpr uint32_t kConfigSpaceSize = 4096;
    static constexpr uint64_t kBar0PhysicalAddress = 0xD000'0000ULL;
    static constexpr uint32_t kInterruptLevel = 0x11;
    static constexpr uint32_t kInterruptVector = 0x71;

    PciFunction() = default;
    ~PciFunction();  // verifier failure if a register window is still mapped
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    // ---- device side ----
    void Attach(PciDevice* device);
    // Unplugs the device (surprise removal); waits for accesses in flight.
    void Detach();
    DmaSpace& Dma() { return dma_; }
    // The device raises its line or an MSI message. With no handler connected
    // the raise is recorded and delivered when a handler connects.
    void RaiseInterrupt(const InterruptRaise& raise);
    // Bus time in 100 ns units (the platform clock, virtual in tests).
    static int64_t Now();

    // ---- host side ----
    // Bus-data read/write of configuration space; returns the bytes moved
    // (fewer at the end of the space or under an injected short read).
    size_t ReadConfig(uint32_t offset, std::span<uint8_t> out);
    size_t WriteConfig(uint32_t offset, std::span<const uint8_t> in);
    uint32_t ReadConfig32(uint32_t offset);
    uint8_t ReadConfig8(uint32_t offset);
    void WriteConfig32(uint32_t offset, uint32_t value);
    void WriteConfig8(uint32_t offset, uint8_t value);

    // Translated resources: BAR0 memory and one interrupt, unless overridden.
    std::vector<PciResource> Resources() const;
    // Maps the register window of BAR0; null when the range is not BAR0's,
    // the device is absent or a failure was injected. Unmap before the
    // function is destroyed.
    RegisterWindow* MapRegisterWindow(uint64_t physicalAddress, uint32_t length);
    void UnmapRegisterWindow(RegisterWindow* window);

    NTSTATUS AllocateCommonBuffer(uint32_t length, void** hostAddress, uint64_t* busAddress) {
        return dma_.AllocateCommonBuffer(length, hostAddress, busAddress);
    }
    void FreeCommonBuffer(uint32_t length, void* hostAddress, uint64_t busAddress) {
        dma_.FreeCommonBuffer(length, hostAddress, busAddress);
    }

    // The later interrupt layer connects here. Recorded raises are delivered
    // at once, in order, on the connecting thread.
    void ConnectInterrupt(InterruptHandler handler);
    void DisconnectInterrupt();
    // Raises not delivered yet (nothing connected), oldest first.
    std::vector<InterruptRaise> RecordedInterrupts() const;
    uint64_t InterruptRaiseCount() const;

    // ---- test controls ----
    void SetConfigReadLimit(size_t bytes);  // SIZE_MAX = no limit
    void OverrideResources(std::vector<PciResource> resources);
    void FailNextMap();

private:
    friend class RegisterWindow;
    uint32_t Bar0Read32(uint32_t offset);
    void Bar0Write32(uint32_t offset, uint32_t value);

    mutable std::shared_mutex deviceMutex_;  // shared per access, exclusive to attach/detach
    PciDevice* device_ = nullptr;

    mutable std::mutex mutex_;  // everything below
    size_t configReadLimit_ = SIZE_MAX;
    bool resourcesOverridden_ = false;
    std::vector<PciResource> resources_;
    bool failNextMap_ = false;
    std::vector<std::unique_ptr<RegisterWindow>> windows_;
    InterruptHandler handler_;
    std::vector<InterruptRaise> recorded_;
    uint64_t raiseCount_ = 0;

    std::mutex deliverMutex_;  // serialises handler calls

    DmaSpace dma_;
};

}  // namespace os
