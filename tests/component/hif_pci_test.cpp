// The host interface against the simulated device: frames through every TX
// ring and buffers on every RX ring across the ring wrap, ring and scheduler
// registers after programming and after a device reset, the remap windows
// seen from the device's access log, and the device-gone path with the
// platform-level reset request.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <deque>
#include <vector>

#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/verifier.h"
#include "tests/support/hif_rig.h"
#include "tests/support/ring_fw_loop.h"

namespace {

// The bytes follow from the seed alone, so sender and checker can build the same frame
// independently. The seed multiplier is odd, so distinct seeds start from distinct states, and a
// lost, repeated or swapped frame shows up as a content mismatch.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

using ringfw::HardwareRing;

// Per chip: the hardware rings the host rings must land in, whether the
// count register carries the ring address's bits 32-47, and a bus address
// base for the device's DMA space.
struct ChipCase {
    // Both the test parameter and the source of the test's name, so it has to stay unique within
    // kChips.
    uint16_t DeviceId;
    // Indexed by the host's TX ring number; the value is the hardware ring number, which need not
    // match. Host ring 2 is hardware ring 17 on 0x3A41 but 15 on 0x3A43.
    uint32_t TxHw[4];
    int RxHw[3];  // -1: the ring does not exist
    // The tests also use this flag to tell the generations apart when they choose which restore
    // function to call.
    bool CountCarriesHigh;
    uint64_t BusBase;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const ChipCase& c, std::ostream* os) { *os << "chip 0x" << std::hex << c.DeviceId; }

// The 0x3A45 entry puts its DMA space above 4 GB: 0x12'3400'0000 has 0x12 in bits 32-47, so losing
// the high part of a ring address shows up in the count register check.
const ChipCase kChips[] = {
    {0x3A41, {0, 1, 17, 16}, {2, 0, 4}, false, os::DmaSpace::kDefaultBusBase},
    {0x3A42, {0, 1, 17, 16}, {2, 0, 4}, false, os::DmaSpace::kDefaultBusBase},
    {0x3A43, {0, 1, 15, 16}, {2, 0, 1}, false, os::DmaSpace::kDefaultBusBase},
    {0x3A44, {0, 1, 17, 16}, {2, 0, 4}, false, os::DmaSpace::kDefaultBusBase},
    {0x3A45, {0, 1, 15, 16}, {2, 0, -1}, true, 0x0000'0012'3400'0000ULL},
    {0x3A55, {0, 1, 15, 16}, {2, 0, -1}, true, os::DmaSpace::kDefaultBusBase},
};

class HifRings : public HifRig, public ::testing::WithParamInterface<ChipCase> {};

// Each ring gets more traffic than it has slots, so its indices must wrap once. Frames carry
// consecutive seeds, and the counter of received frames supplies the expected seed, which checks
// content and order together across batches.
TEST_P(HifRings, FramesThroughEveryTxRingAndBuffersOnEveryRxRingAcrossTheWrap) {
    const ChipCase& chip = GetParam();
    Plug(chip.DeviceId, chip.BusBase);
    StartDma();
    HifPciContext* hif = Hif();

    for (uint32_t ring = 0; ring < HIF_TX_RING_COUNT; ++ring) {
        SCOPED_TRACE(testing::Message() << "TX ring " << ring);
        HifTxRing& r = hif->TxRing[ring];
        // Each hardware ring has 16 bytes of registers, so the ring number follows from the
        // distance to the block's start: 0x7C024410 is ring 17.
        ASSERT_EQ(HardwareRing(r.Regs.Base, 0x7C024300), chip.TxHw[ring]);
        const uint32_t total = r.Size + 37;  // past the end of the ring
        uint32_t sent = 0;
        uint32_t seen = 0;
        while (seen < total) {
            std::deque<TxDmaqPacket*> posted;
            // Batches are capped at 300 frames, and a smaller ring ends the batch earlier by
            // reporting that it is full.
            while (sent < total && posted.size() < 300) {
                TxDmaqPacket* packet = TxDmaqAlloc(adapter_, 1);
                ASSERT_NE(packet, nullptr);
                const auto frame = Pattern(1500 + ring, sent);
                std::memcpy(packet->DmaBuffer, frame.data(), frame.size());
                const NTSTATUS status = N6PciTxRingPut(hif, ring, packet, frame.size(),
                                                       HIF_NO_CMD_SLOT, posted.size() % 7 == 6);
                // A full ring leaves the packet with the caller, so it is freed here and not added
                // to the posted list. The sent count stays where it is, and the next batch builds
                // the same frame again.
                if (status == STATUS_INSUFFICIENT_RESOURCES) {
                    TxDmaqFree(adapter_, packet);
                    break;
                }
                ASSERT_EQ(status, STATUS_SUCCESS);
                posted.push_back(packet);
                ++sent;
            }
            // The kick comes before the device is stepped, so that the whole batch is visible to
            // it, including frames put after the last one with the flag set.
            N6PciTxRingKick(hif, ring);
            Device().StepUntilIdle();
            for (const sim::TxFrame& frame : Device().TakeTxFrames()) {
                EXPECT_EQ(frame.ring, chip.TxHw[ring]);
                ASSERT_EQ(frame.bytes, Pattern(1500 + ring, seen)) << "frame " << seen;
                ++seen;
            }
            // Refreshing the done index gives the slots back for the next batch. The packets are
            // freed only now, after the device has gone idle, because until then it may still read
            // their buffers.
            NdisCommonHifPciUpdateTxRingIdx(hif, ring);
            for (TxDmaqPacket* packet : posted) TxDmaqFree(adapter_, packet);
        }
        // Equal indices mean an empty ring. With 256 slots the total is 293, so both indices must
        // end at 37.
        EXPECT_EQ(r.DoneIndex, r.CpuIndex);
        EXPECT_EQ(r.CpuIndex, total % r.Size);
        EXPECT_EQ(r.InUse, 0u);
    }
    // The pool must be back at its full count after all TX rings have run, which catches a packet
    // lost on either the posted or the refused path.
    EXPECT_EQ(TxDmaqStat(adapter_, 1), TX_POOL1_COUNT);

    for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
        SCOPED_TRACE(testing::Message() << "RX ring " << ring);
        HifRxRing& r = hif->RxRing[ring];
        // A ring the chip lacks has no slots, and polling it must still be harmless and return 0.
        if (chip.RxHw[ring] < 0) {
            EXPECT_EQ(r.Slots, nullptr);
            EXPECT_EQ(N6PciGetRxDonePkt(hif, ring), 0u);
            continue;
        }
        const uint32_t hw = HardwareRing(r.Regs.Base, 0x7C024500);
        ASSERT_EQ(hw, static_cast<uint32_t>(chip.RxHw[ring]));
        const uint32_t total = r.Size + 41;
        // The length is capped by what one descriptor can hold, and the ring number is subtracted
        // below, so a frame that turns up on the wrong ring can also be told by its size.
        const uint32_t length = std::min<uint32_t>(r.DescriptorLength, 1800);
        uint32_t injected = 0;
        uint32_t seen = 0;
        while (seen < total) {
            // Up to 200 frames go in per round even when the ring is smaller. Those without a
            // posted buffer have to wait in the device until the loop below has drained some, and
            // must still arrive in order.
            for (uint32_t n = 0; n < 200 && injected < total; ++n, ++injected) {
                Device().InjectRx(hw, Pattern(length - ring, 1000 + injected));
            }
            Device().StepUntilIdle();
            N6PciGetRxDonePkt(hif, ring);
            // The poll above moves finished buffers to the receive queue, and this loop empties
            // it. Freeing each packet returns it to the pool, which has to keep supplying buffers
            // for the rest of the run.
            while (RxDmaqPacket* packet = RxProcqDequeue(adapter_, ring)) {
                ASSERT_EQ(packet->ReceivedBytes, length - ring);
                const auto expected = Pattern(length - ring, 1000 + seen);
                ASSERT_EQ(0, std::memcmp(packet->DmaBuffer, expected.data(), expected.size()))
                    << "buffer " << seen;
                RxDmaqFree(adapter_, packet);
                ++seen;
            }
        }
        // A 64-slot ring takes 105 buffers here, so its read index must end at 41.
        EXPECT_EQ(r.ReadIndex, total % r.Size);
        EXPECT_EQ(Device().PendingRx(hw), 0u);
    }
    EXPECT_TRUE(Device().Faults().empty());
    EXPECT_EQ(Hif()->DeviceFaultCount.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, HifRings, ::testing::ValuesIn(kChips),
                         [](const auto& info) {
                             // The name must be a valid and unique test name, so it is built from
                             // the device id alone, for example Id3A41.
                             char name[16];
                             snprintf(name, sizeof(name), "Id%04X", info.param.DeviceId);
                             return std::string(name);
                         });

struct RegisterExpectation {
    uint32_t Address;
    uint32_t Value;
};

// Scheduler registers after programming: Osprey's settings (Osprey, Heron,
// Finch and, with its own layout table, Kestrel) and Wren's.
const RegisterExpectation kOspreySched[] = {
    {0x7C02601C, 0x0FFF0FFF}, {0x7C026010, 0x00000000}, {0x7C026020, 0x01000003},
    {0x7C02605C, 0x01000003}, {0x7C026060, 0x76543210}, {0x7C026064, 0xFEDCBA98},
    {0x7C02606C, 0xFEDCBA98}, {0x7C026070, 0x76543210}, {0x7C026074, 0xFEDCBA98},
    {0x7C02600C, 0x00010000}};
// Used for 0x3A43 alone. It checks 0x7C026030 and 0x7C026040, which the other table leaves out,
// and leaves out 0x7C02605C and 0x7C02606C.
const RegisterExpectation kWrenSched[] = {
    {0x7C02601C, 0x08000800}, {0x7C026010, 0xFF000000}, {0x7C026020, 0x02000010},
    {0x7C026030, 0x01000008}, {0x7C026040, 0x00000000}, {0x7C026060, 0x33221100},
    {0x7C026064, 0x77665544}, {0x7C026070, 0x76543210}, {0x7C026074, 0x76543210},
    {0x7C02600C, 0x00010000}};

// The two helpers compare the device's registers with the driver's ring records and with the fixed
// tables, so the same checks can be repeated after a start, a restore and a second start.
class HifRegisters : public HifRig, public ::testing::WithParamInterface<ChipCase> {
protected:
    // Valid only before any traffic: it expects the indices at their starting values. Each ring
    // has four registers, 4 bytes apart: the low address, the count, the CPU index and the DMA
    // index.
    void ExpectRingRegisters(const ChipCase& chip) {
        HifPciContext* hif = Hif();
        for (uint32_t ring = 0; ring < HIF_TX_RING_COUNT; ++ring) {
            const HifTxRing& r = hif->TxRing[ring];
            const uint32_t at = 0x7C024300 + 16 * chip.TxHw[ring];
            const uint32_t high = static_cast<uint32_t>(r.BlockBus >> 32);
            EXPECT_EQ(Device().PeekRegister(at), static_cast<uint32_t>(r.BlockBus)) << ring;
            // With the high part in the count register, a 256-slot ring at 0x12'3400'0000 reads
            // 0x00120100; without it, the register holds just 0x100.
            EXPECT_EQ(Device().PeekRegister(at + 4),
                      chip.CountCarriesHigh ? high << 16 | r.Size : r.Size)
                << ring;
            EXPECT_EQ(Device().PeekRegister(at + 8), 0u) << ring;
            EXPECT_EQ(Device().PeekRegister(at + 12), 0u) << ring;
        }
        for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
            if (chip.RxHw[ring] < 0) continue;
            const HifRxRing& r = hif->RxRing[ring];
            const uint32_t at = 0x7C024500 + 16 * static_cast<uint32_t>(chip.RxHw[ring]);
            const uint32_t high = static_cast<uint32_t>(r.BlockBus >> 32);
            EXPECT_EQ(Device().PeekRegister(at), static_cast<uint32_t>(r.BlockBus)) << ring;
            EXPECT_EQ(Device().PeekRegister(at + 4),
                      chip.CountCarriesHigh ? high << 16 | r.Size : r.Size)
                << ring;
            // The CPU index starts at the last slot, which leaves the device all slots but one.
            // Starting it at 0, equal to the DMA index, would mean something else to the fill
            // count.
            EXPECT_EQ(Device().PeekRegister(at + 8), r.Size - 1) << ring;
            EXPECT_EQ(Device().PeekRegister(at + 12), 0u) << ring;
        }
        // Bits 0 and 2 must both be set; testing the masked value for non-zero would also pass
        // with just one of them.
        const bool enabled = (Device().PeekRegister(0x7C024208) & 0x5) == 0x5;
        EXPECT_TRUE(enabled);
        EXPECT_EQ(Device().PeekRegister(0x54000120) & 0x2, 0x2u);
    }

    void ExpectScheduler(const ChipCase& chip) {
        // Both tables must keep the same number of entries: a span built from an array has the
        // length in its type, and the two branches of the conditional need a common type.
        const auto& table = chip.DeviceId == 0x3A43 ? std::span(kWrenSched) : std::span(kOspreySched);
        for (const RegisterExpectation& e : table) {
            EXPECT_EQ(Device().PeekRegister(e.Address), e.Value) << std::hex << e.Address;
        }
    }
};

// Runs through four states in order: started, reset and restored, restored again with nothing
// lost, then reset and started anew. Each step relies on the state the one before it left.
TEST_P(HifRegisters, RingAndSchedulerRegistersReadBackAndComeBackAfterAReset) {
    const ChipCase& chip = GetParam();
    Plug(chip.DeviceId, chip.BusBase);
    StartDma();
    ExpectRingRegisters(chip);
    ExpectScheduler(chip);

    // A receive descriptor the device left done comes back cleared, with its
    // segment length restored.
    Hif()->RxRing[1].Slots[3].Descriptor->Control = DMA_DESC_DDONE | (12u << 16);
    Device().Reset();
    // Shows that the reset really wiped the ring registers; otherwise the restore below could pass
    // without doing anything.
    EXPECT_EQ(Device().PeekRegister(0x7C024300), 0u);
    if (chip.CountCarriesHigh) {
        AsicVarna3xRestoreDma(adapter_);
    } else {
        AsicVarna2xRestoreDma(adapter_);
    }
    ExpectRingRegisters(chip);
    // The length sits from bit 16 upwards, so the planted 12 must be replaced by the full
    // descriptor length, and the done bit must be gone.
    EXPECT_EQ(Hif()->RxRing[1].Slots[3].Descriptor->Control,
              Hif()->RxRing[1].DescriptorLength << 16);

    // A restore that finds the device's DMA state intact leaves the rings
    // alone; the newer generation then writes nothing at all.
    Device().ClearAccessLog();
    if (chip.CountCarriesHigh) {
        AsicVarna3xRestoreDma(adapter_);
    } else {
        AsicVarna2xRestoreDma(adapter_);
    }
    size_t writes = 0;
    for (const auto& access : Device().AccessLog()) {
        // Remap programming is how the newer generation reaches the mark.
        const bool remap = access.address == 0x7C095000 || access.address == 0x7C095004;
        writes += access.write && !remap;
        // This range covers the registers of both the TX and RX rings. Rewriting them on an intact
        // device would throw away its current indices.
        EXPECT_FALSE(access.address >= 0x7C024300 && access.address < 0x7C024600 && access.write);
    }
    // Checks both directions: the newer generation must write nothing beyond the remap registers,
    // while the older one must write at least once.
    EXPECT_EQ(writes == 0, chip.CountCarriesHigh);

    // Starting DMA again after the reset programs the scheduler again too.
    Device().Reset();
    // This is the full start path, not the restore, which is why the scheduler is checked again
    // here and was not checked after the restore.
    ASSERT_EQ(adapter_->ChipOps.PciXmitStartTxRx(adapter_), STATUS_SUCCESS);
    ExpectRingRegisters(chip);
    ExpectScheduler(chip);
    EXPECT_TRUE(Device().Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, HifRegisters, ::testing::ValuesIn(kChips),
                         [](const auto& info) {
                             char name[16];
                             snprintf(name, sizeof(name), "Id%04X", info.param.DeviceId);
                             return std::string(name);
                         });

class HifAccess : public HifRig {
protected:
    // The log entries that reached `address` on the chip.
    std::vector<sim::RegisterAccess> Reached(uint32_t address) {
        std::vector<sim::RegisterAccess> out;
        for (const auto& a : Device().AccessLog()) {
            if (a.address == address) out.push_back(a);
        }
        return out;
    }
};

// Each case writes and reads one register through the driver, then uses the device's log to check
// which path was taken and where the access landed.
TEST_F(HifAccess, RemapWindowsReachTheIntendedRegisterAndRestoreTheirControl) {
    struct Case {
        uint16_t DeviceId;
        uint32_t Address;
        sim::AccessPath Path;
    };
    const Case cases[] = {
        {0x3A41, 0x820C0094, sim::AccessPath::Window},
        {0x3A43, 0x81021604, sim::AccessPath::Window},
        {0x3A45, 0x70010200, sim::AccessPath::L1},   // infrastructure outside the map
        {0x3A45, 0x7C00E260, sim::AccessPath::L1},   // the chip's own block, seen from inside
        {0x3A45, 0xF0000040, sim::AccessPath::L1},
        {0x3A45, 0x81020000, sim::AccessPath::L2},
        {0x3A45, 0x54000120, sim::AccessPath::L2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.DeviceId << " " << c.Address);
        // Every case plugs a different chip setup, so the rig is rebuilt first. The set-up and
        // tear-down calls stay paired with the ones the framework makes around the test.
        TearDown();
        SetUp();
        Plug(c.DeviceId);
        const uint32_t l1Before = Device().PeekRegister(0x7C095000);
        Device().ClearAccessLog();
        // The low half of the value repeats the address, so 0x820C0094 receives 0x5A5A0094 and a
        // value from another case's register would not match.
        ASSERT_EQ(HW_IO_WRITE32(adapter_, c.Address, 0x5A5A0000 | (c.Address & 0xFFFF)),
                  STATUS_SUCCESS);
        uint32_t value = 0;
        ASSERT_EQ(HW_IO_READ32(adapter_, c.Address, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 0x5A5A0000 | (c.Address & 0xFFFF));
        const auto reached = Reached(c.Address);
        // Exactly one write and one read may reach the register.
        ASSERT_EQ(reached.size(), 2u);
        for (const auto& a : reached) {
            EXPECT_EQ(a.path, c.Path);
            EXPECT_FALSE(a.refused);
        }
        // Peeking bypasses the driver's remapping. Without it, a write and a read that went to the
        // same wrong register would still agree.
        EXPECT_EQ(Device().PeekRegister(c.Address), 0x5A5A0000 | (c.Address & 0xFFFF));
        // The older window keeps its last base, the address rounded down to 512 KB: 0x820C0094
        // gives 0x82080000. On the newer chips the L1 control must be back at its earlier value,
        // even after an L2 access.
        if (c.Path == sim::AccessPath::Window) {
            EXPECT_EQ(Device().PeekRegister(0x80000504), c.Address & 0xFFF80000);
        } else {
            EXPECT_EQ(Device().PeekRegister(0x7C095000), l1Before);
        }
        EXPECT_TRUE(Device().Faults().empty());
    }
}

TEST_F(HifAccess, AddressesNoWindowReachesAreRefusedWithoutTouchingTheDevice) {
    // An older chip whose map does not reach the window remap register.
    Plug(0x3A41);
    adapter_->ChipOps.TranslateChipAddress = [](uint32_t address, uint32_t* offset) {
        *offset = address;
        // The limit lies below 0x80000504, so the driver cannot set the window and has to refuse
        // the access.
        return address < 0xF0000u;
    };
    Device().ClearAccessLog();
    uint32_t value = 1;
    EXPECT_EQ(HW_IO_READ32(adapter_, 0x820C0094, &value), STATUS_UNSUCCESSFUL);
    // The value was preset to 1, so 0 shows that a refused read clears its output and does not
    // leave old data behind.
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(HW_IO_WRITE32(adapter_, 0x820C0094, 1), STATUS_UNSUCCESSFUL);
    // A translation past the end of the mapped window.
    adapter_->ChipOps.TranslateChipAddress = [](uint32_t, uint32_t* offset) {
        *offset = 0x300000;
        // Here the translation reports success, so it is the bounds check on the offset that must
        // refuse the access.
        return true;
    };
    EXPECT_EQ(HW_IO_READ32(adapter_, 0x7C024200, &value), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Device().AccessLog().empty());

    // The newer generation without its remap descriptor: skipped, value 0.
    TearDown();
    SetUp();
    Plug(0x3A45);
    adapter_->ChipInfo.RemapWindows = nullptr;
    Device().ClearAccessLog();
    value = 1;
    // Unlike the older chip's refusal above, this returns success, so a caller cannot tell from
    // the status that nothing was read.
    EXPECT_EQ(HW_IO_READ32(adapter_, 0x81020000, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(HW_IO_WRITE32(adapter_, 0x70010200, 7), STATUS_SUCCESS);
    EXPECT_TRUE(Device().AccessLog().empty());
}

TEST_F(HifAccess, RangeReadCopiesThroughTheL2WindowIn64KChunks) {
    Plug(0x3A45);
    constexpr uint32_t kStart = 0x81100000;
    // Two full 64 KB chunks and a remainder of 18928 bytes, so the last chunk is a partial one.
    constexpr uint32_t kBytes = 150000;
    // Each word holds its own address, so data from a wrong window position is recognisable.
    for (uint32_t i = 0; i < kBytes + 4; i += 4) Device().PokeRegister(kStart + i, kStart + i);
    Device().ClearAccessLog();
    std::vector<uint8_t> out(kBytes);
    ASSERT_EQ(NdisCommonHifPciReadRegRange(Hif(), kStart, out), STATUS_SUCCESS);
    for (uint32_t i = 0; i < kBytes; ++i) {
        // Bytes are expected in little-endian order: index 0x1235 is byte 1 of the word
        // 0x81101234, which is 0x12.
        ASSERT_EQ(out[i], static_cast<uint8_t>((kStart + (i & ~3u)) >> (8 * (i & 3)))) << i;
    }
    std::vector<uint32_t> l2Targets;
    for (const auto& a : Device().AccessLog()) {
        if (a.write && a.address == 0x7C095004) l2Targets.push_back(a.value);
    }
    // The exact list also rules out extra window moves, such as one per word.
    EXPECT_EQ(l2Targets, (std::vector<uint32_t>{kStart, kStart + 65536, kStart + 131072}));
}

// The expected queue length is checked after every failed read, so a request that comes early,
// late or twice fails at the read that caused it.
TEST_F(HifAccess, DeviceGoneReportsRemovedAndAsksForAPlatformResetAtTwentyAndAThousand) {
    BuildPools();
    CreatePort0();
    Plug(0x3A45);
    uint32_t value = 0;
    ASSERT_EQ(HW_IO_READ32(adapter_, 0x7C024208, &value), STATUS_SUCCESS);
    Device().SetGone(true);
    auto queued = [this] { return adapter_->ControlQueue.Count; };
    for (uint32_t read = 1; read <= 1019; ++read) {
        ASSERT_EQ(HW_IO_READ32(adapter_, 0x7C024208, &value), STATUS_DEVICE_REMOVED);
        // The request is made on reaching a count, not on each read past it: reads 20 to 999 leave
        // one command queued, and read 1000 adds the second.
        const uint32_t expected = read < 20 ? 0 : read < 1000 ? 1 : 2;
        ASSERT_EQ(queued(), expected) << read;
    }
    for (InternalCmdBuffer* c = adapter_->ControlQueue.Head; c != nullptr; c = c->Next) {
        EXPECT_EQ(c->CommandId, INTERNAL_CMD_ERROR_RECOVERY);
        ASSERT_EQ(c->PayloadLength, 4u);
        uint32_t type = 0;
        std::memcpy(&type, c->Payload, 4);
        EXPECT_EQ(type, RECOVERY_TYPE_PLATFORM_RESET);
    }
    // The count started over at 1000: the 20th read after that asks again,
    // and a good read sets the count back to 0.
    EXPECT_EQ(Hif()->IoErrCount.load(), 19u);
    ASSERT_EQ(HW_IO_READ32(adapter_, 0x7C024208, &value), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(queued(), 3u);
    Device().SetGone(false);
    ASSERT_EQ(HW_IO_READ32(adapter_, 0x7C024208, &value), STATUS_SUCCESS);
    EXPECT_EQ(Hif()->IoErrCount.load(), 0u);

    // Surprise removal: no access reaches the bus, the value stays 0.
    const uint64_t touches = Device().GoneAccessCount();
    // The device answers again by now, so an access that slipped past the removed flag would
    // appear in this log.
    Device().ClearAccessLog();
    adapter_->AdapterFlags.fetch_or(AF_SURPRISE_REMOVED);
    value = 1;
    EXPECT_EQ(HW_IO_READ32(adapter_, 0x7C024208, &value), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(HW_IO_WRITE32(adapter_, 0x7C024208, 0), STATUS_DEVICE_REMOVED);
    // The count was 0 before the refused read and write, so the two together add just one.
    EXPECT_EQ(Hif()->IoErrCount.load(), 1u);
    EXPECT_TRUE(Device().AccessLog().empty());
    EXPECT_EQ(Device().GoneAccessCount(), touches);
    // The flag is cleared so that the tear-down finds an adapter that is not marked as removed.
    adapter_->AdapterFlags.fetch_and(~AF_SURPRISE_REMOVED);
}

// The device is assembled by hand here because the test has to shape the configuration space and
// the resource list before the interface starts.
TEST_F(HifAccess, InterfaceStartRefusesShortHeadersAndForeignDevices) {
    function_ = std::make_unique<os::PciFunction>();
    device_ = std::make_unique<sim::Device>(*function_, *sim::FindChipModel(0x3A41),
                                            sim::DeviceOptions{false});
    NdisBindPciFunction(host_.MiniportAdapterHandle(), function_.get());
    NDIS_RESOURCE_LIST resources;
    NdisMQueryAdapterResources(host_.MiniportAdapterHandle(), &resources);
    // A standard PCI configuration header has 64 bytes, so 40 cuts it short. The start then
    // succeeds but maps no window and records no device id.
    function_->SetConfigReadLimit(40);
    EXPECT_EQ(N6PciInterfaceStart(adapter_, &resources), STATUS_SUCCESS);
    EXPECT_EQ(Hif()->RegisterWindow, nullptr);
    EXPECT_EQ(adapter_->PciDeviceId, 0u);
    function_->SetConfigReadLimit(SIZE_MAX);
    N6PciInterfaceStop(adapter_);

    // No interrupt among the resources: the window is mapped but the start
    // fails, and gives the window and the DMA adapter back itself (the
    // teardown never undoes a stage that was not marked).
    resources.Count = 1;
    // The remaining resource must be the memory one; otherwise the start would fail before it maps
    // the window, and the clean-up would go untested.
    ASSERT_EQ(resources.Descriptors[0].Type, NdisResourceType::Memory);
    EXPECT_EQ(N6PciInterfaceStart(adapter_, &resources), NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_EQ(adapter_->PciDeviceId, 0x3A41);
    EXPECT_EQ(Hif()->SubsystemId, 0x0041);
    EXPECT_EQ(Hif()->RegisterWindow, nullptr);
    EXPECT_EQ(Hif()->DmaAdapter, nullptr);
    // Checks the allocation itself, since a cleared pointer alone would not show that the DMA
    // adapter was freed.
    EXPECT_EQ(os::PoolOutstanding().count(os::PoolTag("DmaA")), 0u);
}

TEST(HifIndexArithmetic, FreeAndFilledCountsAtTheTwelveBitLimit) {
    struct Tx {
        uint32_t Cpu, Done, Size, Free;
    };
    // Free slots are (done - cpu - 1) modulo the size, which keeps one slot empty so that full and
    // empty differ. CPU 5 and done 3 in 256 slots give 253; swapping them gives 1.
    const Tx tx[] = {{4093, 0, 4094, 0}, {4093, 1, 4094, 1}, {0, 0, 4094, 4093},
                     {5, 3, 256, 253},   {3, 5, 256, 1},     {127, 0, 128, 0}};
    for (const Tx& c : tx) {
        EXPECT_EQ(NdisCommonHifPciTxFreeCount(c.Cpu, c.Done, c.Size), c.Free)
            << c.Cpu << " " << c.Done;
    }
    struct Rx {
        uint32_t Cpu, Dma, Size, Filled;
    };
    // The CPU index names the last slot given to the device, so the filled count is (dma - cpu -
    // 1) modulo the size: 20 and 10 in 64 slots give 53. Size 0 must give 0 without dividing by
    // it.
    const Rx rx[] = {{4094, 0, 4095, 0}, {4094, 4094, 4095, 4094}, {63, 5, 64, 5},
                     {10, 20, 64, 9},    {20, 10, 64, 53},         {0, 0, 0, 0}};
    for (const Rx& c : rx) {
        EXPECT_EQ(NdisCommonHifPciRxDoneCount(c.Cpu, c.Dma, c.Size), c.Filled)
            << c.Cpu << " " << c.Dma;
    }
}

TEST_F(HifAccess, AnIndexTheDeviceReportsOutsideTheRingIsAFaultNotFollowed) {
    Plug(0x3A41);
    StartDma();
    HifPciContext* hif = Hif();
    // TX ring 2 holds 256 descriptors: 2000 is below 4094 but not a slot.
    Device().PokeRegister(hif->TxRing[2].Regs.DmaIndex, 2000);
    // An index outside the ring must free nothing and leave the done index alone, since following
    // it would reach past the slot array.
    EXPECT_EQ(NdisCommonHifPciUpdateTxRingIdx(hif, 2), 0u);
    EXPECT_EQ(hif->TxRing[2].DoneIndex, 0u);
    EXPECT_EQ(hif->DeviceFaultCount.load(), 1u);
    // RX ring 1 holds 64.
    Device().PokeRegister(hif->RxRing[1].Regs.DmaIndex, 100);
    EXPECT_EQ(N6PciGetRxRingDoneCount(hif, 1), 0u);
    // Both calls read the bad index for themselves and both count a fault, which takes the counter
    // from 1 to 3.
    EXPECT_EQ(N6PciGetRxDonePkt(hif, 1), 0u);
    EXPECT_EQ(hif->RxRing[1].ReadIndex, 0u);
    EXPECT_EQ(hif->DeviceFaultCount.load(), 3u);
    EXPECT_EQ(RxProcqStat(adapter_, 1), 0u);
}

}  // namespace
