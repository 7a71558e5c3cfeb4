// Block-ack sessions end to end on both descriptor generations, against an
// adversarial access point: the firmware's agreement events, frames out of
// order inside the window, gaps closed by the age-out timer or a block-ack
// request, tear-down flushing the queue, A-MSDUs honest, repeated and
// forged, and an agreement that finds every reorder queue taken. What the
// OS got is compared with the peer's own record of what it sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

#include "sim/device/chip_models.h"
#include "tests/support/ba_rx_fixture.h"

namespace {

constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

class BaReorder : public BaRxFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(GetParam());
    }
    void Send(std::initializer_list<uint16_t> seqs, uint8_t tid = 0) {
        std::vector<std::vector<uint8_t>> mpdus;
        for (uint16_t s : seqs) mpdus.push_back(peer_.Data(s, {.tid = tid}));
        Hear(mpdus);
    }
    static std::vector<uint16_t> Range(uint16_t from, uint16_t count) {
        std::vector<uint16_t> v(count);
        for (uint16_t i = 0; i < count; ++i) v[i] = static_cast<uint16_t>((from + i) % 4096);
        return v;
    }
};

INSTANTIATE_TEST_SUITE_P(, BaReorder, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Behind the session's first frame, a window's worth of frames shuffled
// (across the sequence-number wrap) reaches the OS in sequence order, each
// once and byte-equal to what was sent; nothing waits afterwards and every
// buffer comes back.
TEST_P(BaReorder, ShuffledWindowArrivesInSequenceOrderOnce) {
    OpenSession(0, 4069);
    Send({4069});
    std::vector<uint16_t> order = Range(4070, 64);
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::vector<uint8_t>> mpdus;
    for (uint16_t s : order) mpdus.push_back(peer_.Data(s));
    Hear(mpdus);
    EXPECT_EQ(Delivered(), Range(4069, 65));
    ExpectBodiesAsSent(peer_);
    EXPECT_EQ(RxReorderqStat(adapter_, Agreement(0)->ReorderQueue), 0u);
    EXPECT_EQ(Agreement(0)->LastIndicatedSeq, (4070 + 63) % 4096);
    ExpectAllReturned();
}

// A gap holds the frames behind it until the age-out time has passed on the
// virtual clock; the missing frame arriving afterwards is old and dropped.
TEST_P(BaReorder, GapIsReleasedByTheAgeOutTimer) {
    OpenSession(0, 100);
    Send({100, 102, 103});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{100}));
    AdvanceMs(adapter_->Registry.Ageout - 1);
    EXPECT_EQ(Delivered().size(), 1u) << "released before its time";
    AdvanceMs(2);
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{100, 102, 103}));
    Send({101, 104});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{100, 102, 103, 104}));
    ExpectAllReturned();
}

// A block-ack request moves the window past the frames the peer gave up:
// what waited behind them is handed on at once, and the next frame is in
// order. A request naming an older start changes nothing.
TEST_P(BaReorder, BlockAckRequestMovesTheWindow) {
    OpenSession(0, 200);
    Send({200, 203, 204});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{200}));
    Hear({peer_.Bar(0, 203)});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{200, 203, 204}));
    Hear({peer_.Bar(0, 150)});
    Send({205});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{200, 203, 204, 205}));
    EXPECT_EQ(Agreement(0)->LastIndicatedSeq, 205);
    ExpectAllReturned();
}

// A firmware DELBA flushes the waiting frames to the OS in order, frees the
// agreement and its queue, and leaves the peer's other TIDs alone; frames
// of the TID then pass as they come.
TEST_P(BaReorder, DelbaFlushesTheQueueAndLeavesOtherTids) {
    OpenSession(0, 10);
    OpenSession(5, 10);
    Send({10, 13, 12});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{10}));
    const uint8_t queue = Agreement(0)->ReorderQueue;
    Event(airtest::BaPeer::RxDelBa(ap_->StaRecIndex, 0));
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{10, 12, 13}));
    EXPECT_EQ(ap_->Ba.RecSlot[0], 0);
    EXPECT_EQ(adapter_->ReorderQueueSlotTable[queue].InUse, 0);
    EXPECT_NE(Agreement(5)->Valid, 0u);
    Send({20, 14});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{10, 12, 13, 20, 14}));
    ExpectAllReturned();
}

// The frame that synchronises the tracker (it closes the gap seen before the
// agreement) is the in-order point: its retransmission is not delivered a
// second time and the next frame is handed on at once instead of waiting
// for the timer.
TEST_P(BaReorder, RetransmissionOfTheSynchronisingFrameIsNotDeliveredTwice) {
    ap_->Ba.Tracker[0] = {5, 7, 0, 0};  // frames up to 5 and 7 went by unordered
    OpenSession(0, 8);
    Send({8, 8, 9});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{8, 9}));
    EXPECT_EQ(RxReorderqStat(adapter_, Agreement(0)->ReorderQueue), 0u);
    ExpectAllReturned();
}

// Frames ahead of the window: 1024 ahead makes the window jump, 1025 ahead
// is dropped (no multi-channel operation).
TEST_P(BaReorder, WindowJumpsAtMost1024Ahead) {
    OpenSession(0, 1);
    Send({1, 1 + 1025, 1 + 1024, 1 + 1025});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{1, 1025, 1026}));
    ExpectAllReturned();
}

// The parts of an A-MSDU with the next number all arrive; a second copy is
// dropped part by part; an A-MSDU whose first subframe header is an LLC/SNAP
// header (not the station's address) is dropped whole, and the next one is
// judged afresh.
TEST_P(BaReorder, AmsduPartsRepeatsAndForgeries) {
    OpenSession(0, 30);
    const auto honest = peer_.Amsdu(30, 3);
    Hear({honest});
    Hear({honest});
    Hear({peer_.Amsdu(31, 3, /*forge=*/true)});
    Hear({peer_.Amsdu(32, 2)});
    const std::vector<uint16_t> expected = {30 * 16, 30 * 16 + 1, 30 * 16 + 2, 32 * 16,
                                            32 * 16 + 1};
    EXPECT_EQ(Delivered(), expected);
    EXPECT_EQ(adapter_->RxAmsduAttackDrops.load(), 3u);
    EXPECT_EQ(Agreement(0)->LastIndicatedSeq, 32);
    ExpectAllReturned();
}

// When every reorder queue is held, a new agreement gets none of its own:
// its frames pass unordered, each once, and no other agreement's queue
// receives them.
TEST_P(BaReorder, AgreementWithoutAFreeQueuePassesFramesUnordered) {
    for (auto& slot : adapter_->ReorderQueueSlotTable) slot.InUse = 1;
    OpenSession(0, 50);
    ASSERT_NE(Agreement(0)->Valid, 0u);
    EXPECT_EQ(Agreement(0)->ReorderQueue, BA_NO_QUEUE);
    Send({52, 50, 51, 51});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{52, 50, 51}));
    for (uint32_t q = 0; q < BA_REORDER_QUEUES; ++q) EXPECT_EQ(RxReorderqStat(adapter_, q), 0u);
    for (auto& slot : adapter_->ReorderQueueSlotTable) slot.InUse = 0;
    ExpectAllReturned();
}

// ---- the agreement events ----

struct AddBaCase {
    const char* name;
    uint16_t deviceId;
    uint8_t tid;
    uint16_t ssn;
    uint16_t bufferField;
    uint16_t extension;
    bool created;
    uint16_t lastSeq;
    uint16_t window;
    uint8_t startAtZero;
};

class BaEvents : public BaRxFixture, public ::testing::WithParamInterface<AddBaCase> {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(GetParam().deviceId);
    }
};

INSTANTIATE_TEST_SUITE_P(
    , BaEvents,
    ::testing::Values(AddBaCase{"StartAtZero", kOlderChip, 3, 0, 64, 0, true, 4095, 64, 1},
                      AddBaCase{"SsnOne", kOlderChip, 3, 1, 64, 0, true, 0, 64, 0},
                      AddBaCase{"OlderIgnoresExtension", kOlderChip, 1, 9, 0x3FF, 1, true, 8,
                                1023, 0},
                      AddBaCase{"NewerAddsExtension", kKestrel, 1, 9, 0x3FF, 1, true, 8, 2047, 0},
                      AddBaCase{"TidBeyondTheTable", kOlderChip, 9, 9, 64, 0, false, 0, 0, 0},
                      AddBaCase{"TidBeyondTheTableNewer", kKestrel, 15, 9, 64, 0, false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The receive ADDBA creates the agreement with the number before its start,
// the window the generation's fields give, and its own reorder queue; a
// TID the peer's tables do not have is refused without touching them.
TEST_P(BaEvents, ReceiveAddBaCreatesTheAgreement) {
    const AddBaCase& c = GetParam();
    Event(airtest::BaPeer::RxAddBa(ap_->StaRecIndex, c.tid, c.ssn, c.bufferField, c.extension));
    if (!c.created) {
        for (uint8_t slot : ap_->Ba.RecSlot) EXPECT_EQ(slot, 0);
        EXPECT_EQ(port0_->BaRecCount, 0u);
        return;
    }
    const BaRecEntry* e = Agreement(c.tid);
    ASSERT_NE(e->Valid, 0u);
    EXPECT_EQ(e->LastIndicatedSeq, c.lastSeq);
    EXPECT_EQ(e->WindowSize, c.window);
    EXPECT_EQ(e->StartAtZero, c.startAtZero);
    EXPECT_EQ(e->Tid, c.tid);
    EXPECT_LT(e->ReorderQueue, BA_REORDER_QUEUES);
    EXPECT_EQ(ap_->Ba.RecBitmap, 1u << c.tid);
    // A second ADDBA for the same TID leaves the agreement as it is.
    Event(airtest::BaPeer::RxAddBa(ap_->StaRecIndex, c.tid, 2000, 8));
    EXPECT_EQ(Agreement(c.tid)->LastIndicatedSeq, c.lastSeq);
    EXPECT_EQ(port0_->BaRecCount, 1u);
}

class BaEventErrors : public BaRxFixture {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(kOlderChip);
    }
};

// Events naming no peer, cut short, or with a TID out of range change
// nothing; the transmit ADDBA marks the TID for the transmit path.
TEST_F(BaEventErrors, MalformedEventsChangeNothing) {
    const std::vector<std::vector<uint8_t>> bad = {
        airtest::BaPeer::RxAddBa(77, 0, 1, 64),
        airtest::BaPeer::Event(0x0A, {ap_->StaRecIndex, 0, 0x42}),
        airtest::BaPeer::Event(0x0A, {}),
        airtest::BaPeer::RxDelBa(ap_->StaRecIndex, 8),
        airtest::BaPeer::TxAddBa(ap_->StaRecIndex, 8),
        airtest::BaPeer::TxAddBa(77, 1),
    };
    for (const auto& e : bad) Event(e);
    EXPECT_EQ(port0_->BaRecCount, 0u);
    EXPECT_EQ(ap_->Ba.RecBitmap, 0u);
    for (uint8_t f : ap_->Ba.TxBaFlag) EXPECT_EQ(f, 0);
    Event(airtest::BaPeer::TxAddBa(ap_->StaRecIndex, 6));
    EXPECT_EQ(ap_->Ba.TxBaFlag[6], 1);
}

// The 32nd agreement of a port has no slot: slots 1 to 31 only.
TEST_F(BaEventErrors, ThirtySecondAgreementIsRefused) {
    for (uint8_t i = 1; i < BA_TABLE_SLOTS; ++i) port0_->BaRecEntries[i].Valid = 1;
    OpenSession(2, 5);
    EXPECT_EQ(ap_->Ba.RecSlot[2], 0);
    for (uint8_t i = 1; i < BA_TABLE_SLOTS; ++i) port0_->BaRecEntries[i].Valid = 0;
}

}  // namespace

namespace {

// The originator retry pass: an outstanding request is repeated with a
// counter rising by 2; at 25 the attempt ends, declined when the policy
// keeps declined TIDs and free otherwise, its counter back to 1. With
// block ack off no record is created.
TEST_F(BaEventErrors, OriginatorRetryPassGivesUpAfterTwentyFiveRequests) {
    ASSERT_GE(port0_->PeerCount, 1u);
    BATableInsertEntry(adapter_, port0_, ap_->WlanIndex, 0, 1, 4, 64, BA_ORI_PENDING, 0);
    const uint8_t slot = ap_->Ba.OriSlot[4];
    ASSERT_NE(slot, 0);
    BaOriEntry& e = port0_->BaOriEntries[slot];
    EXPECT_EQ(e.State, BA_ORI_PENDING);
    ORIBATimerTimeout(adapter_, port0_);
    EXPECT_EQ(e.RequestCounter, 2);
    EXPECT_EQ(e.State, BA_ORI_PENDING);
    e.RequestCounter = BA_ORI_RETRY_LIMIT;
    ORIBATimerTimeout(adapter_, port0_);
    EXPECT_EQ(e.State, BA_ORI_FREE);
    EXPECT_EQ(e.RequestCounter, 1);
    e.State = BA_ORI_PENDING;
    e.RequestCounter = BA_ORI_RETRY_LIMIT;
    port0_->BaPolicy = BA_POLICY_KEEP_DECLINED;
    ORIBATimerTimeout(adapter_, port0_);
    EXPECT_EQ(e.State, BA_ORI_DECLINED);
    EXPECT_NE(ap_->Ba.DeclinedBitmap & (1u << 4), 0u);
    port0_->BaPolicy = BA_MODE_OFF << 17;
    BATableInsertEntry(adapter_, port0_, ap_->WlanIndex, 0, 1, 5, 64, BA_ORI_PENDING, 0);
    EXPECT_EQ(ap_->Ba.OriSlot[5], 0);
    OpenSession(5, 1);
    EXPECT_EQ(ap_->Ba.RecSlot[5], 0);
}

}  // namespace
