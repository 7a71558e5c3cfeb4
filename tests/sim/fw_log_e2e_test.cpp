// Kestrel's firmware log read from device memory, against the simulated
// firmware's wrapping log ring: everything the firmware writes reaches the
// host in order, across many wraps, with nothing lost or read twice; each
// drain copies under semaphore 19 (acquired and given back once) and reports
// its read position, through the CCIF register or the unified command; a
// semaphore the firmware holds skips the drain and a ring whose positions
// leave it is refused, not read.
#include <gtest/gtest.h>

#include <vector>

#include "driver/hal/chips/zqvarna3x_fwlog.h"
#include "sim/firmware/fw_log.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

constexpr uint32_t kCtrl = 0x81180000;
constexpr uint32_t kRing = 256;
constexpr uint32_t kCcif = 0x7C05B100;

class FwLogE2e : public OpenedSimFixture<> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(0x3A45);
        ASSERT_NE(adapter_, nullptr);
        ring_ = std::make_unique<sim::fw::FwLogRing>(slot_->Dev(), kCtrl, kRing, kCcif);
        buffer_.assign(kRing, 0);
    }
    void BeforeClose() override {
        FwLogCtrlTearDown(adapter_);
        ring_.reset();
    }
    void Start(uint32_t mode) {
        FwLogSetUp s;
        s.CtrlAddr = kCtrl;
        s.RingSize = kRing;
        s.HostBuffer = buffer_.data();
        s.ReadPointerMode = mode;
        s.CcifRegister = kCcif;
        ASSERT_EQ(FwLogCtrlSetUp(adapter_, s), STATUS_SUCCESS);
    }
    // One drain; what it brought.
    std::vector<uint8_t> Drain() {
        const uint32_t before = gFwLogCtrl.BytesRead[0];
        fwLogMmioHandler();
        const uint32_t got = gFwLogCtrl.BytesRead[0] - before;
        return {buffer_.begin(), buffer_.begin() + got};
    }
    static std::vector<uint8_t> Record(uint32_t i) {
        std::vector<uint8_t> r(17 + (i * 29) % 80);
        for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<uint8_t>(i * 7 + k);
        return r;
    }

    AdapterContext* adapter_ = nullptr;
    std::unique_ptr<sim::fw::FwLogRing> ring_;
    std::vector<uint8_t> buffer_;
};

TEST_F(FwLogE2e, DrainsEverythingInOrderAcrossWrapsUnderTheSemaphore) {
    Start(1);
    std::vector<uint8_t> host;
    uint32_t drains = 0;
    for (uint32_t i = 0; i < 60; ++i) {
        ASSERT_TRUE(ring_->Write(Record(i))) << i;
        if (i % 2 == 1) {
            const auto got = Drain();
            host.insert(host.end(), got.begin(), got.end());
            ++drains;
            // The firmware learns the read position from the CCIF register.
            EXPECT_EQ(slot_->Dev().PeekRegister(kCcif), gFwLogCtrl.Source.ReadOffset);
        }
    }
    const auto last = Drain();
    host.insert(host.end(), last.begin(), last.end());
    ++drains;
    EXPECT_GT(ring_->Written().size(), 4 * kRing);  // wrapped several times
    const std::vector<uint8_t> written = ring_->Written();
    ASSERT_EQ(host.size(), written.size());
    for (size_t i = 0; i < host.size(); ++i) ASSERT_EQ(host[i], written[i]) << "byte " << i;
    EXPECT_EQ(gFwLogCtrl.BytesRead[0], host.size());
    EXPECT_EQ(gFwLogCtrl.DoneCount, drains);
    EXPECT_EQ(ring_->HostAcquires(), drains);
    EXPECT_EQ(ring_->HostReleases(), drains);
    EXPECT_FALSE(ring_->HostHolds());
    EXPECT_TRUE(Drain().empty());  // nothing new: nothing read twice
}

TEST_F(FwLogE2e, AFullRingOneByteBehindIsReadWholeAcrossItsEnd) {
    Start(1);
    ASSERT_TRUE(ring_->Write(std::vector<uint8_t>(100, 1)));
    ASSERT_EQ(Drain().size(), 100u);
    std::vector<uint8_t> full(kRing - 1);
    for (size_t k = 0; k < full.size(); ++k) full[k] = static_cast<uint8_t>(k);
    ASSERT_TRUE(ring_->Write(full));
    EXPECT_FALSE(ring_->Write(std::vector<uint8_t>{9}));  // the firmware never overwrites unread bytes
    EXPECT_EQ(Drain(), full);
    EXPECT_EQ(gFwLogCtrl.Source.ReadOffset, 99u);
}

TEST_F(FwLogE2e, ASemaphoreTheFirmwareHoldsSkipsTheDrainAndLosesNothing) {
    Start(1);
    ASSERT_TRUE(ring_->Write(Record(1)));
    ring_->HoldSemaphore(true);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(ring_->HostAcquires(), 0u);
    EXPECT_EQ(gFwLogCtrl.Source.ReadOffset, 0u);
    ring_->HoldSemaphore(false);
    EXPECT_EQ(Drain(), Record(1));
}

TEST_F(FwLogE2e, PositionsOutsideTheRingAreRefusedNotRead) {
    Start(1);
    ASSERT_TRUE(ring_->Write(Record(2)));
    const uint32_t base = ring_->RingBase();
    const std::pair<uint32_t, uint32_t> broken[] = {
        {base + kRing + 4, base}, {base - 4, base}, {base + 8, base + kRing + 1}};
    for (const auto& [write, second] : broken) {
        ring_->SetPositions(write, second);
        EXPECT_TRUE(Drain().empty());
        EXPECT_EQ(gFwLogCtrl.Source.ReadOffset, 0u);
        EXPECT_FALSE(ring_->HostHolds());  // given back all the same
    }
    // The end itself is inside: read up to it, the read offset wraps to 0.
    ring_->SetPositions(base + kRing, base);
    EXPECT_EQ(Drain().size(), kRing);
    EXPECT_EQ(gFwLogCtrl.Source.ReadOffset, 0u);
}

TEST_F(FwLogE2e, WithoutTheCcifModeTheReadPositionGoesByTheUnifiedCommand) {
    Start(0);
    ASSERT_TRUE(ring_->Write(Record(3)));
    slot_->Fw().ClearCommands();
    ASSERT_EQ(Drain(), Record(3));
    bool reported = false;
    for (const auto& c : slot_->Fw().Commands()) {
        // The system-configuration command's log element: region 1 (the
        // main log) at bytes 8..11, its mark bit in byte 24.
        if (c.payload.size() >= 28 && c.payload[24] == 2) {
            const uint32_t offset = c.payload[8] | c.payload[9] << 8 | c.payload[10] << 16 |
                                    static_cast<uint32_t>(c.payload[11]) << 24;
            reported = offset == Record(3).size();
        }
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(slot_->Dev().PeekRegister(kCcif), 0u);
}

TEST_F(FwLogE2e, AReaderNotSetUpOrOffSkipsAndCounts) {
    FwLogCtrlTearDown(adapter_);
    fwLogMmioHandler();
    EXPECT_EQ(gFwLogCtrl.SkipCount, 1u);
    Start(1);
    gFwLogCtrl.Enabled = 0;
    fwLogMmioHandler();
    EXPECT_EQ(gFwLogCtrl.SkipCount, 1u);
    EXPECT_EQ(gFwLogCtrl.CalledWhileDisabled, 1u);
    EXPECT_EQ(gFwLogCtrl.DoneCount, 0u);
    EXPECT_EQ(consys_sema_acquire(adapter_, 32), 1u);
}

}  // namespace
