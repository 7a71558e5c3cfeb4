// The simulated DMA engine, driven through the stand-in PCI bus by a
// host-side ring writer: TX frames come out byte-identical on every ring the
// host uses, RX data lands across ring wraps, and bad rings are refused.
#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <atomic>
#include <thread>

#include "os/kernel/verifier.h"
#include "sim/device/wire.h"
#include "sim_rig.h"

namespace {

using simtest::HostRing;
using simtest::Pattern;
using simtest::Rig;

TEST(RingDescriptor, DeviceViewMatchesTheGoldenBytes) {
    // buffer 0x0000'1234'89AB'CDEF, 1514 bytes, last segment, done
    const std::array<uint8_t, 16> golden = {0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00, 0xEA, 0xC5,
                                            0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00};
    const auto d = sim::RingDescriptor::Decode(golden);
    EXPECT_EQ(d.BufferAddress(), 0x1234'89AB'CDEFULL);
    EXPECT_EQ(d.Length(), 1514u);
    EXPECT_TRUE(d.LastSegment());
    EXPECT_TRUE(d.DmaDone());
    EXPECT_EQ(d.sdp1, 0u);
    static_assert(sim::kDescriptorSize == 16);
    static_assert(sim::kCtrlLengthMask << sim::kCtrlLengthShift == 0x3FFF0000);
}

// The hardware rings the host's rings are programmed into, per generation.
struct Layout {
    uint16_t id;
    std::vector<uint32_t> txRings;
    std::vector<uint32_t> rxRings;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const Layout& c, std::ostream* os) { *os << "chip 0x" << std::hex << c.id; }
const Layout kLayouts[] = {
    {0x3A41, {0, 1, 17, 16}, {2, 0, 4}},
    {0x3A43, {0, 1, 15, 16}, {2, 0, 1}},
    {0x3A45, {0, 1, 15, 16}, {2, 0, 1}},
};

class Engine : public ::testing::TestWithParam<Layout> {};

TEST_P(Engine, AFrameQueuedOnEveryTxRingComesOutByteIdentical) {
    Rig rig(GetParam().id);
    // The newer generation carries a ring's address bits 32-47 in its count
    // register: put its memory above 4 GB. The older one only reaches 4 GB.
    if (rig.Newer()) rig.Function().Dma().SetBusAddressBase(0x3'0000'0000ULL);
    std::vector<std::unique_ptr<HostRing>> rings;
    for (uint32_t hw : GetParam().txRings) {
        rings.push_back(std::make_unique<HostRing>(rig.Function().Dma(), 64, 2048));
        HostRing& r = *rings.back();
        r.Program(rig, true, hw, 0);
        const auto frame = Pattern(1500 + hw, hw);
        std::memcpy(r.Buffer(0), frame.data(), frame.size());
        r.SetOwnBuffer(0, static_cast<uint32_t>(frame.size()));
        rig.Write(Rig::RingReg(true, hw, 8), 1);  // doorbell
    }
    EXPECT_EQ(rig.Device().StepUntilIdle(), 0u);  // DMA not enabled yet
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
    EXPECT_EQ(rig.Device().StepUntilIdle(), rings.size());

    const auto frames = rig.Device().TakeTxFrames();
    ASSERT_EQ(frames.size(), rings.size());
    for (size_t i = 0; i < rings.size(); ++i) {
        const uint32_t hw = GetParam().txRings[i];
        SCOPED_TRACE(hw);
        auto it = std::find_if(frames.begin(), frames.end(), [&](auto& f) { return f.ring == hw; });
        ASSERT_NE(it, frames.end());
        EXPECT_EQ(it->bytes, Pattern(1500 + hw, hw));
        EXPECT_TRUE(HostRing::Done(rings[i]->Control(0)));
        EXPECT_EQ(rig.Read(Rig::RingReg(true, hw, 12)), 1u);
    }
    EXPECT_TRUE(rig.Device().Faults().empty());
}

TEST_P(Engine, ReceivedBuffersLandOnEveryRxRingAcrossAWrap) {
    Rig rig(GetParam().id);
    constexpr uint32_t kCount = 8;
    constexpr uint32_t kFrames = 21;  // more than two laps
    std::vector<std::unique_ptr<HostRing>> rings;
    for (uint32_t hw : GetParam().rxRings) {
        rings.push_back(std::make_unique<HostRing>(rig.Function().Dma(), kCount, 512));
        for (uint32_t i = 0; i < kCount; ++i) rings.back()->SetOwnBuffer(i, 512, false);
        rings.back()->Program(rig, false, hw, kCount - 1);
        for (uint32_t k = 0; k < kFrames; ++k) rig.Device().InjectRx(hw, Pattern(60 + k, hw * 100 + k));
    }
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);

    for (size_t i = 0; i < rings.size(); ++i) {
        const uint32_t hw = GetParam().rxRings[i];
        SCOPED_TRACE(hw);
        HostRing& r = *rings[i];
        uint32_t next = 0;  // the host's read index
        uint32_t cpu = kCount - 1;
        for (uint32_t k = 0; k < kFrames;) {
            rig.Device().StepUntilIdle();
            const uint32_t dma = rig.Read(Rig::RingReg(false, hw, 12));
            ASSERT_NE(dma, next) << "no progress at frame " << k;
            for (; next != dma; next = (next + 1) % kCount, ++k) {
                const uint32_t c = r.Control(next);
                ASSERT_TRUE(HostRing::Done(c));
                ASSERT_TRUE(HostRing::Last(c));
                ASSERT_EQ(HostRing::Length(c), 60 + k);
                ASSERT_EQ(std::vector<uint8_t>(r.Buffer(next), r.Buffer(next) + 60 + k),
                          Pattern(60 + k, hw * 100 + k));
                r.SetOwnBuffer(next, 512, false);  // refill: length back, done clear
                cpu = next;
            }
            rig.Write(Rig::RingReg(false, hw, 8), cpu);
        }
        EXPECT_EQ(rig.Device().PendingRx(hw), 0u);
        EXPECT_EQ(next, kFrames % kCount);
    }
    EXPECT_TRUE(rig.Device().Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Generations, Engine, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return "Id" + std::to_string(info.param.id); });

TEST(EngineIndexes, TxAndRxWrapAtTheTwelveBitLimit) {
    Rig rig(0x3A45);
    constexpr uint32_t kCount = 4095;  // the largest count the 12-bit field holds
    HostRing tx(rig.Function().Dma(), kCount, 16);
    HostRing rx(rig.Function().Dma(), kCount, 16);
    tx.Program(rig, true, 0, 0);
    for (uint32_t i = 0; i < kCount; ++i) rx.SetOwnBuffer(i, 16, false);
    rx.Program(rig, false, 2, kCount - 1);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);

    // TX: three batches end at index 4094, wrap to 0 and go on.
    uint32_t cpu = 0;
    uint32_t sent = 0;
    for (uint32_t batch : {4000u, 94u, 10u}) {
        for (uint32_t k = 0; k < batch; ++k, ++sent) {
            std::memcpy(tx.Buffer(cpu), &sent, 4);
            tx.SetOwnBuffer(cpu, 4);
            cpu = (cpu + 1) % kCount;
        }
        rig.Write(Rig::RingReg(true, 0, 8), cpu);
        EXPECT_EQ(rig.Device().StepUntilIdle(), batch);
        EXPECT_EQ(rig.Read(Rig::RingReg(true, 0, 12)), cpu);
    }
    EXPECT_EQ(cpu, 9u);  // 4094 wrapped to 0
    const auto frames = rig.Device().TakeTxFrames();
    ASSERT_EQ(frames.size(), sent);
    for (uint32_t k = 0; k < sent; ++k) {
        uint32_t v = 0;
        std::memcpy(&v, frames[k].bytes.data(), 4);
        ASSERT_EQ(v, k);
        ASSERT_EQ(frames[k].firstIndex, k % kCount);
    }

    // RX: the device fills up to, not including, the CPU index; its queue
    // holds what does not fit yet.
    rig.Device().SetRxQueueLimit(kCount + 3);
    for (uint32_t k = 0; k < kCount + 3; ++k) rig.Device().InjectRx(2, std::vector<uint8_t>(1, uint8_t(k)));
    EXPECT_EQ(rig.Device().StepUntilIdle(), kCount - 1);
    EXPECT_EQ(rig.Read(Rig::RingReg(false, 2, 12)), kCount - 1);
    for (uint32_t i = 0; i < kCount - 1; ++i) rx.SetOwnBuffer(i, 16, false);
    rig.Write(Rig::RingReg(false, 2, 8), 3);  // host hands slots back up to 3
    EXPECT_EQ(rig.Device().StepUntilIdle(), 4u);  // 4094, 0, 1, 2
    EXPECT_EQ(rig.Read(Rig::RingReg(false, 2, 12)), 3u);
    EXPECT_EQ(rx.Buffer(2)[0], uint8_t(kCount + 2));
    EXPECT_EQ(rig.Device().PendingRx(2), 0u);
}

TEST(EngineSegments, MultiSegmentTxFramesAndRxFramesLongerThanABuffer) {
    Rig rig(0x3A42);
    HostRing tx(rig.Function().Dma(), 4, 256);
    HostRing rx(rig.Function().Dma(), 4, 100);
    tx.Program(rig, true, 1, 0);
    for (uint32_t i = 0; i < 4; ++i) rx.SetOwnBuffer(i, 100, false);
    rx.Program(rig, false, 0, 3);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);

    const auto frame = Pattern(300, 7);
    std::memcpy(tx.Buffer(0), frame.data(), 200);
    std::memcpy(tx.Buffer(1), frame.data() + 200, 100);
    tx.SetOwnBuffer(0, 200, false);
    rig.Write(Rig::RingReg(true, 1, 8), 1);
    rig.Device().StepUntilIdle();
    EXPECT_TRUE(rig.Device().TakeTxFrames().empty());  // waiting for the last segment
    tx.SetOwnBuffer(1, 100, true);
    rig.Write(Rig::RingReg(true, 1, 8), 2);
    rig.Device().StepUntilIdle();
    auto frames = rig.Device().TakeTxFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, frame);
    EXPECT_EQ(frames[0].firstIndex, 0u);

    rig.Device().InjectRx(0, std::span(frame).first(250));  // 250 bytes over 100-byte buffers
    rig.Device().StepUntilIdle();
    EXPECT_EQ(rig.Read(Rig::RingReg(false, 0, 12)), 3u);  // 3 free slots, 3 segments
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t c = rx.Control(i);
        EXPECT_EQ(HostRing::Length(c), i < 2 ? 100u : 50u);
        EXPECT_EQ(HostRing::Last(c), i == 2);
        EXPECT_TRUE(HostRing::Done(c));
        EXPECT_EQ(std::memcmp(rx.Buffer(i), frame.data() + 100 * i, HostRing::Length(c)), 0);
    }
}

TEST(EngineFaults, BadRingsAreRecordedAndNeverFollowed) {
    Rig rig(0x3A41);
    auto& dev = rig.Device();
    HostRing ring(rig.Function().Dma(), 8, 64);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);

    // CPU index outside the ring.
    ring.Program(rig, true, 0, 0);
    for (uint32_t i = 0; i < 8; ++i) ring.SetOwnBuffer(i, 4);
    rig.Write(Rig::RingReg(true, 0, 8), 9);
    EXPECT_EQ(dev.StepUntilIdle(), 0u);
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 0, 12)), 0u);
    EXPECT_FALSE(HostRing::Done(ring.Control(0)));
    ASSERT_EQ(dev.Faults().size(), 1u);
    EXPECT_EQ(dev.Faults()[0].kind, sim::FaultKind::RingIndex);
    EXPECT_EQ(dev.Faults()[0].value, 9u);
    rig.Write(Rig::RingReg(true, 0, 8), 2);  // a good doorbell restarts the ring
    EXPECT_EQ(dev.StepUntilIdle(), 2u);
    dev.ClearFaults();

    // A count the 12-bit field cannot hold (4096 reads as 0 descriptors).
    rig.Write(Rig::RingReg(true, 1, 4), 4096);
    rig.Write(Rig::RingReg(true, 1, 8), 1);
    EXPECT_EQ(dev.StepUntilIdle(), 0u);
    ASSERT_EQ(dev.Faults().size(), 1u);
    EXPECT_EQ(dev.Faults()[0].kind, sim::FaultKind::RingCount);
    dev.ClearFaults();

    // A descriptor whose buffer is not host DMA memory: caught by the verifier,
    // the ring stops there.
    ring.Set(2, 0xDEAD'0000, 64, true);
    {
        os::VerifierCapture capture;
        rig.Write(Rig::RingReg(true, 0, 8), 4);
        EXPECT_EQ(dev.StepUntilIdle(), 0u);
        EXPECT_TRUE(capture.Contains("DMA read of 64 bytes at bus address 0xdead0000"));
    }
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 0, 12)), 2u);
    ASSERT_EQ(dev.Faults().size(), 1u);
    EXPECT_EQ(dev.Faults()[0].kind, sim::FaultKind::DmaAccess);
    dev.ClearFaults();

    // An RX descriptor handed over still marked done.
    HostRing rx(rig.Function().Dma(), 4, 64);
    for (uint32_t i = 0; i < 4; ++i) rx.SetOwnBuffer(i, 64, false);
    rx.Set(0, rx.BufferBus(0), 64, false, true);
    rx.Program(rig, false, 0, 3);
    dev.InjectRx(0, Pattern(10, 1));
    EXPECT_EQ(dev.StepUntilIdle(), 0u);
    ASSERT_EQ(dev.Faults().size(), 1u);
    EXPECT_EQ(dev.Faults()[0].kind, sim::FaultKind::DescriptorState);
    EXPECT_EQ(dev.PendingRx(0), 1u);
}

TEST(EngineThread, DoorbellsWakeTheDeviceThreadWhileTheHostKeepsQueueing) {
    Rig rig(0x3A55, /*engineThread=*/true);
    constexpr uint32_t kCount = 64;
    constexpr uint32_t kFrames = 1000;
    HostRing tx(rig.Function().Dma(), kCount, 64);
    HostRing rx(rig.Function().Dma(), kCount, 64);
    tx.Program(rig, true, 15, 0);
    for (uint32_t i = 0; i < kCount; ++i) rx.SetOwnBuffer(i, 64, false);
    rx.Program(rig, false, 0, kCount - 1);
    std::atomic<uint32_t> seen{0};
    rig.Device().SetTxSink([&](sim::TxFrame&& f) {
        uint32_t v = 0;
        std::memcpy(&v, f.bytes.data(), 4);
        if (v == seen.load()) seen.fetch_add(1);
        rig.Device().InjectRx(0, f.bytes);  // echo it back, as firmware would answer
    });
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);

    // The host: queue while there is room, reclaim what the device finished.
    uint32_t cpu = 0;
    uint32_t done = 0;
    uint32_t rxNext = 0;
    uint32_t received = 0;
    for (uint32_t sent = 0; received < kFrames;) {
        const uint32_t didx = rig.Read(Rig::RingReg(true, 15, 12));
        done = didx;
        while (sent < kFrames && (cpu + 1) % kCount != done) {
            std::memcpy(tx.Buffer(cpu), &sent, 4);
            tx.SetOwnBuffer(cpu, 4);
            cpu = (cpu + 1) % kCount;
            ++sent;
        }
        rig.Write(Rig::RingReg(true, 15, 8), cpu);
        const uint32_t rxDidx = rig.Read(Rig::RingReg(false, 0, 12));
        for (; rxNext != rxDidx; rxNext = (rxNext + 1) % kCount, ++received) {
            uint32_t v = 0;
            std::memcpy(&v, rx.Buffer(rxNext), 4);
            ASSERT_EQ(v, received);
            rx.SetOwnBuffer(rxNext, 64, false);
            rig.Write(Rig::RingReg(false, 0, 8), rxNext);
        }
        ASSERT_TRUE(rig.Device().WaitIdle());
    }
    EXPECT_EQ(seen.load(), kFrames);
    EXPECT_TRUE(rig.Device().Faults().empty());
}

TEST(EngineLifecycle, ResetAndDeviceGoneStopTheEngine) {
    Rig rig(0x3A41);
    HostRing tx(rig.Function().Dma(), 8, 64);
    tx.Program(rig, true, 0, 0);
    for (uint32_t i = 0; i < 8; ++i) tx.SetOwnBuffer(i, 8);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
    rig.Device().InjectRx(2, Pattern(8, 1));

    rig.Device().SetGone(true);
    rig.Device().PokeRegister(Rig::RingReg(true, 0, 8), 3);
    EXPECT_EQ(rig.Device().StepUntilIdle(), 0u);
    rig.Device().SetGone(false);
    EXPECT_EQ(rig.Device().StepUntilIdle(), 3u);

    rig.Device().Reset();
    EXPECT_EQ(rig.Device().PendingRx(2), 0u);
    rig.Write(Rig::RingReg(true, 0, 8), 5);  // ring not programmed any more
    EXPECT_EQ(rig.Device().StepUntilIdle(), 0u);
    EXPECT_EQ(rig.Read(Rig::RingReg(true, 0, 12)), 0u);
}

}  // namespace

namespace {

// What a host may hand the engine wrongly, one fault each: the ring halts at
// the descriptor, nothing is sent or written, the fault names it.
struct DescriptorCase {
    const char* name;
    bool tx;
    uint32_t word;  // descriptor word to spoil
    uint32_t bits;  // 0: a zero-length segment instead
    sim::FaultKind kind;
};

const DescriptorCase kDescriptorCases[] = {
    {"TxStillMarkedDone", true, 1, 1u << 31, sim::FaultKind::DescriptorState},
    {"TxZeroLengthSegment", true, 1, 0, sim::FaultKind::DescriptorState},
    {"TxReservedControlBits", true, 1, 0x0001, sim::FaultKind::DescriptorField},
    {"TxSecondBufferPointer", true, 2, 0x1000, sim::FaultKind::DescriptorField},
    {"TxWord3UpperHalf", true, 3, 0x0001'0000, sim::FaultKind::DescriptorField},
    {"RxReservedControlBits", false, 1, 0x8000, sim::FaultKind::DescriptorField},
    {"RxSecondBufferPointer", false, 2, 0x40, sim::FaultKind::DescriptorField},
    {"RxBufferNotWordAligned", false, 0, 0x2, sim::FaultKind::Alignment},
};

class DescriptorChecks : public ::testing::TestWithParam<DescriptorCase> {};

INSTANTIATE_TEST_SUITE_P(, DescriptorChecks, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(DescriptorChecks, ASpoiltDescriptorHaltsTheRingWithAFault) {
    const DescriptorCase& c = GetParam();
    Rig rig(0x3A41);
    auto& dev = rig.Device();
    HostRing ring(rig.Function().Dma(), 4, 64);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
    for (uint32_t i = 0; i < 4; ++i) ring.SetOwnBuffer(i, c.tx ? 8 : 64);
    if (c.bits == 0) {
        ring.Set(1, ring.BufferBus(1), 0, true);
    } else {
        ring.Or32(1, c.word, c.bits);
    }
    ring.Program(rig, c.tx, 0, c.tx ? 3 : 3);
    if (!c.tx) {
        dev.InjectRx(0, Pattern(64, 1));
        dev.InjectRx(0, Pattern(64, 2));
    }
    EXPECT_EQ(dev.StepUntilIdle(), 1u);  // descriptor 0 only
    EXPECT_EQ(rig.Read(Rig::RingReg(c.tx, 0, 12)), 1u);
    ASSERT_EQ(dev.Faults().size(), 1u);
    EXPECT_EQ(dev.Faults()[0].kind, c.kind) << dev.Faults()[0].text;
    EXPECT_EQ(dev.Faults()[0].value, 1u);
    if (c.tx) {
        EXPECT_TRUE(dev.TakeTxFrames().size() == 1u);
    } else {
        EXPECT_FALSE(HostRing::Done(ring.Control(1)));
        EXPECT_EQ(dev.PendingRx(0), 1u);
    }
}

TEST(EngineFaults, ARingBaseThatIsNotDescriptorAlignedIsNeverFollowed) {
    Rig rig(0x3A45);
    auto& dev = rig.Device();
    HostRing ring(rig.Function().Dma(), 4, 64);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
    for (uint32_t i = 0; i < 4; ++i) ring.SetOwnBuffer(i, 8);
    ring.Program(rig, true, 2, 2);
    rig.Write(Rig::RingReg(true, 2, 0), static_cast<uint32_t>(ring.BaseBus()) + 8);
    rig.Write(Rig::RingReg(true, 2, 8), 2);
    EXPECT_EQ(dev.StepUntilIdle(), 0u);
    ASSERT_EQ(dev.Faults().size(), 1u);
    EXPECT_EQ(dev.Faults()[0].kind, sim::FaultKind::Alignment);
}

// The done bit lands some passes after the DMA index moved: a host that
// reads the index sees descriptors still in flight, and the engine reports
// busy until the write-back is in memory.
TEST(EngineWriteBack, TheDoneBitMayLagTheDmaIndex) {
    Rig rig(0x3A41);
    auto& dev = rig.Device();
    dev.SetWritebackLag(3);
    HostRing ring(rig.Function().Dma(), 4, 64);
    rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
    for (uint32_t i = 0; i < 4; ++i) ring.SetOwnBuffer(i, 8);
    ring.Program(rig, true, 0, 2);
    std::vector<bool> doneWhenIndexMoved;
    // One pass by hand: the index has moved, the done bits have not.
    dev.SetTxSink([&](sim::TxFrame&&) {
        doneWhenIndexMoved.push_back(HostRing::Done(ring.Control(0)));
    });
    EXPECT_EQ(dev.StepUntilIdle(), 2u + 3u);  // two descriptors, three lagging passes
    ASSERT_EQ(doneWhenIndexMoved.size(), 2u);
    EXPECT_FALSE(doneWhenIndexMoved[0]);
    EXPECT_TRUE(HostRing::Done(ring.Control(0)));
    EXPECT_TRUE(HostRing::Done(ring.Control(1)));
    EXPECT_EQ(rig.Read(simtest::kGlobalConfig) & 0xA, 0u);  // idle once written
    EXPECT_TRUE(dev.Faults().empty());
}

// A command taken from the command ring and the answer the firmware puts on
// a receive ring in the same engine pass reach the host as one interrupt with
// both status bits. Raised at the transmit-done, the interrupt would be masked
// by the service routine before the answer landed, and the host's unmask after
// its DPC would raise a second one: a second service routine and DPC for an
// answer the first could have taken.
TEST(EngineInterrupts, OnePassRaisesOnceForTheCommandAndItsAnswer) {
    struct Case {
        uint16_t id;
        uint32_t cmdRing;
        uint32_t cmdBit;
    };
    for (const Case c : {Case{0x3A43, 15, sim::reg::kIntCmdRingOlder},
                         Case{0x3A55, 15, sim::reg::kIntCmdRingNewer}}) {
        SCOPED_TRACE(c.id);
        Rig rig(c.id);
        auto& dev = rig.Device();
        constexpr uint32_t kAnswerRing = 1;
        const uint32_t wanted = c.cmdBit | sim::reg::kIntRxRing0 << kAnswerRing;
        auto mask = [&](bool on) {
            if (rig.Newer()) {
                rig.Write(on ? sim::reg::kHostIntEnableSet : sim::reg::kHostIntEnableClr, wanted);
            } else {
                rig.Write(sim::reg::kHostIntEnable, on ? wanted : 0);
            }
        };
        // The service routine: masks the interrupt and notes what it saw.
        std::vector<uint32_t> seen;
        rig.Function().ConnectInterrupt([&](const os::InterruptRaise&) {
            seen.push_back(rig.Read(sim::reg::kHostIntStatus) & wanted);
            mask(false);
        });
        HostRing cmd(rig.Function().Dma(), 4, 64);
        HostRing rx(rig.Function().Dma(), 4, 64);
        for (uint32_t i = 0; i < 4; ++i) rx.SetOwnBuffer(i, 64, false);
        rx.Program(rig, false, kAnswerRing, 3);
        cmd.Program(rig, true, c.cmdRing, 0);
        mask(true);
        rig.Write(simtest::kGlobalConfig, simtest::kTxRxEnable);
        dev.SetTxSink([&](sim::TxFrame&& f) { dev.InjectRx(kAnswerRing, f.bytes); });
        const std::vector<uint8_t> command = Pattern(24, 7);
        std::memcpy(cmd.Buffer(0), command.data(), command.size());
        cmd.SetOwnBuffer(0, static_cast<uint32_t>(command.size()));
        rig.Write(Rig::RingReg(true, c.cmdRing, 8), 1);  // doorbell

        dev.StepUntilIdle();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], wanted);
        // The DPC: takes what the routine saw, acknowledges it and unmasks.
        EXPECT_EQ(rig.Read(Rig::RingReg(false, kAnswerRing, 12)), 1u);  // the answer landed
        EXPECT_EQ(std::vector<uint8_t>(rx.Buffer(0), rx.Buffer(0) + command.size()), command);
        rig.Write(sim::reg::kHostIntStatus, seen[0]);
        mask(true);
        EXPECT_EQ(seen.size(), 1u);
        dev.SetTxSink(nullptr);
        rig.Function().DisconnectInterrupt();
        EXPECT_TRUE(dev.Faults().empty());
    }
}

// Receive data the host gives no descriptors for waits in a finite queue;
// the rest is dropped and counted.
TEST(EngineRx, AnUnrefilledRingDropsBeyondTheQueue) {
    Rig rig(0x3A41);
    auto& dev = rig.Device();
    dev.SetRxQueueLimit(3);
    for (uint32_t i = 0; i < 5; ++i) dev.InjectRx(1, Pattern(16, i));
    EXPECT_EQ(dev.PendingRx(1), 3u);
    EXPECT_EQ(dev.RxDropped(1), 2u);
    EXPECT_EQ(dev.RxDropped(0), 0u);
}
