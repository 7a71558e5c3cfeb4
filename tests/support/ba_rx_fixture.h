// The receive path fixture with what block ack, reordering and the receive
// checks need besides: the port's reorder age-out timers, an HT-capable
// port (block-ack requests reach the reordering), and an adversarial peer
// playing the access point, with the link's CCMP keys in the device (the
// pairwise key of the access point, a group key under every index) and the
// driver's record of its group keys (index 1). Agreement events reach the
// driver's handlers in the firmware's legacy layout.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/recv_reorder.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "sim/device/link_keys.h"
#include "tests/support/ba_peer.h"
#include "tests/support/rx_path_fixture.h"

class BaRxFixture : public RxPathFixture {
protected:
    void StartBa(uint16_t deviceId) {
        Start(deviceId);
        port0_->PhyMode = 10;
        for (PlatformTimer& t : port0_->RxReorderAgeoutTimers) {
            PlatformCreateTimer(port0_, &t, RxReorderPacketAgeoutTimerCallback, 0,
                                "RxReorderAgeoutTimer");
        }
        timers_ = true;
        ap_ = MlmeSyncMacTabMatchedWlanIdx(port0_, apWlanIndex_);
        ASSERT_NE(ap_, nullptr);
        ASSERT_TRUE(Device().LinkKeys().SetPairwise(apWlanIndex_, sim::LinkCipher::Ccmp128, kTk));
        for (uint8_t index = 1; index <= 3; ++index) {
            ASSERT_TRUE(Device().LinkKeys().SetGroup(index, sim::LinkCipher::Ccmp128, kGtk));
        }
        port0_->RxGroupKeys = 1u << kGroupKeyId;
        peer_.SetKeys(kTk, kGtk);
    }
    static constexpr uint8_t kGroupKeyId = 1;
    inline static const std::vector<uint8_t> kTk = std::vector<uint8_t>(16, 0x4D);
    inline static const std::vector<uint8_t> kGtk = std::vector<uint8_t>(16, 0x9A);

    void TearDown() override {
        if (timers_) {
            for (PlatformTimer& t : port0_->RxReorderAgeoutTimers) {
                PlatformCancelTimer(&t, nullptr);
                PlatformReleaseTimer(&t);
            }
        }
        BaRxFixture::ReleaseQueues();
        RxPathFixture::TearDown();
    }

    // Frames still queued for reordering go back before the pools are torn
    // down.
    void ReleaseQueues() {
        if (adapter_ == nullptr || adapter_->HifPciContext == nullptr) return;
        for (uint32_t q = 0; q < BA_REORDER_QUEUES; ++q) {
            while (RxDmaqPacket* p = RxReorderqDequeue(adapter_, q, RX_REORDERQ_HEAD, false)) {
                RxDmaqFree(adapter_, p);
            }
        }
    }

    void Event(const std::vector<uint8_t>& e) {
        switch (e[4]) {
            case 0x0A: ProcessRxAddBA(adapter_, e); break;
            case 0x0B: ProcessRxDelBA(adapter_, e); break;
            case 0x2E: ProcessTxAddBA(adapter_, e); break;
            default: FAIL() << "no such event";
        }
    }
    // The firmware opens a receive session of the access point.
    void OpenSession(uint8_t tid, uint16_t ssn, uint16_t window = 64) {
        Event(airtest::BaPeer::RxAddBa(ap_->StaRecIndex, tid, ssn, window));
    }
    BaRecEntry* Agreement(uint8_t tid) { return BaRecOf(port0_, ap_, tid); }

    // Sequence numbers (bytes 32-33) of the data frames the OS got, in order.
    std::vector<uint16_t> Delivered() const {
        std::vector<uint16_t> out;
        for (const auto& f : os_.Frames()) {
            out.push_back(f.Bytes.size() >= 34
                              ? static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33])
                              : 0xFFFF);
        }
        return out;
    }
    // Every frame the OS got is byte-equal to what the peer sent.
    void ExpectBodiesAsSent(const airtest::BaPeer& peer) const {
        for (const auto& f : os_.Frames()) {
            ASSERT_GE(f.Bytes.size(), 34u);
            const uint16_t seq = static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33]);
            const auto it = peer.Sent().find(seq);
            ASSERT_NE(it, peer.Sent().end()) << "seq " << seq;
            EXPECT_EQ(std::vector<uint8_t>(f.Bytes.begin() + 24, f.Bytes.end()), it->second)
                << "seq " << seq;
        }
    }

    // Advances the virtual clock and lets the timer callbacks run.
    void AdvanceMs(int64_t ms) {
        os::Clock::AdvanceMs(ms);
        for (int i = 0; i < 100000 && CallbackRunning(); ++i) std::this_thread::yield();
    }
    // A timer that fired and whose callback has not finished yet.
    bool CallbackRunning() const {
        for (uint32_t i = 0; i < BA_REORDER_QUEUES; ++i) {
            NdisAcquireSpinLock(BaReorderLock(port0_));
            const bool running = port0_->ReorderTimerArmed[i] != 0 &&
                                 port0_->RxReorderAgeoutTimers[i].Pending.load() == 0;
            NdisReleaseSpinLock(BaReorderLock(port0_));
            if (running) return true;
        }
        return false;
    }

    MacTableEntry* ap_ = nullptr;
    airtest::BaPeer peer_{kAp, kSta};
    bool timers_ = false;
};
