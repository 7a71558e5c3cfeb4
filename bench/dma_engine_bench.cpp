// Cost of the simulated DMA engine per descriptor: a TX descriptor walked
// (descriptor read, buffer read, done write-back, index commit, frame handed
// to the sink) and an RX descriptor filled, both through the stand-in bus's
// checked DMA access. The host side reuses its ring; the engine runs on the
// benchmark's thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "os/pci/dma.h"
#include "os/pci/pci.h"
#include "sim/device/chip_models.h"
#include "sim/device/device.h"

namespace {

// Each batch must stay shorter than the ring: with kBatch equal to kCount, the index would end a
// batch on the value it started from. As 1024 is 16 batches of 64, a batch never straddles the
// wrap.
constexpr uint32_t kCount = 1024;
constexpr uint32_t kBatch = 64;

// Rewrites all 16 bytes, so nothing the engine wrote back survives into the slot's next use. The
// length sits in bits 16 to 29 of the second word and is cut to 14 bits; the last flag is bit 30.
// A final buffer of 1500 bytes (0x5DC) gives 0x45DC0000. Only address bits 0 to 47 are kept.
void PutDescriptor(uint8_t* d, uint64_t bus, uint32_t length, bool last) {
    const uint32_t words[4] = {static_cast<uint32_t>(bus),
                               (length & 0x3FFF) << 16 | (last ? 1u << 30 : 0), 0,
                               static_cast<uint32_t>(bus >> 32) & 0xFFFF};
    std::memcpy(d, words, sizeof(words));
}

// Member order matters: the device, ring and buffers are built from function, so it is declared
// first and destroyed last. The size of buffers comes from the constructor's parameter, as the
// member frameBytes is set only afterwards.
struct Setup {
    explicit Setup(uint32_t frameBytes)
        : device(std::make_unique<sim::Device>(function, *sim::FindChipModel(0x3A45),
                                               sim::DeviceOptions{false})),
          ring(function.Dma(), kCount * 16),
          buffers(function.Dma(), kCount * frameBytes),
          frameBytes(frameBytes) {
        window = function.MapRegisterWindow(os::PciFunction::kBar0PhysicalAddress,
                                            device->Bar0Length());
        device->SetTxSink([](sim::TxFrame&& f) { benchmark::DoNotOptimize(f.bytes.data()); });
        window->Write32(0x4208, 0x5);
    }
    ~Setup() { function.UnmapRegisterWindow(window); }
    // Puts address bits 32 and up above the ring size in one register: a high half of 1 with 1024
    // slots gives 0x00010400.
    void Program(uint32_t regs, uint32_t cpu) {
        window->Write32(regs, static_cast<uint32_t>(ring.BusAddress()));
        window->Write32(regs + 8, cpu);
        window->Write32(regs + 4, static_cast<uint32_t>(ring.BusAddress() >> 32) << 16 | kCount);
    }

    os::PciFunction function;
    std::unique_ptr<sim::Device> device;
    os::CommonBuffer ring;
    os::CommonBuffer buffers;
    uint32_t frameBytes;
    os::RegisterWindow* window = nullptr;
};

void BM_TxDescriptor(benchmark::State& state) {
    Setup s(static_cast<uint32_t>(state.range(0)));
    s.Program(0x4300, 0);  // TX ring 0
    uint32_t cpu = 0;
    for (auto _ : state) {
        for (uint32_t k = 0; k < kBatch; ++k) {
            PutDescriptor(s.ring.Bytes().data() + cpu * 16,
                          s.buffers.BusAddress() + uint64_t{cpu} * s.frameBytes, s.frameBytes,
                          true);
            cpu = (cpu + 1) % kCount;
        }
        // One index write covers the whole batch and names the slot after the last one filled: 64
        // after the first batch, 0 again after the sixteenth.
        s.window->Write32(0x4308, cpu);
        benchmark::DoNotOptimize(s.device->StepUntilIdle());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TxDescriptor)->Arg(64)->Arg(1500);

void BM_RxDescriptor(benchmark::State& state) {
    Setup s(static_cast<uint32_t>(state.range(0)));
    for (uint32_t i = 0; i < kCount; ++i) {
        PutDescriptor(s.ring.Bytes().data() + i * 16,
                      s.buffers.BusAddress() + uint64_t{i} * s.frameBytes, s.frameBytes, false);
    }
    // The index starts on the last slot, 1023, since every buffer is already posted.
    s.Program(0x4520, kCount - 1);  // RX ring 2
    std::vector<uint8_t> frame(s.frameBytes, 0x3C);
    uint32_t next = 0;
    for (auto _ : state) {
        for (uint32_t k = 0; k < kBatch; ++k) s.device->InjectRx(2, frame);
        benchmark::DoNotOptimize(s.device->StepUntilIdle());
        uint32_t last = next;
        for (uint32_t k = 0; k < kBatch; ++k) {  // hand the slots back
            PutDescriptor(s.ring.Bytes().data() + next * 16,
                          s.buffers.BusAddress() + uint64_t{next} * s.frameBytes, s.frameBytes,
                          false);
            last = next;
            next = (next + 1) % kCount;
        }
        // Unlike the TX index, this one names the last slot handed back, not the one after it: 63
        // after the first batch, while next is 64.
        s.window->Write32(0x4528, last);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RxDescriptor)->Arg(64)->Arg(1500);

}  // namespace
