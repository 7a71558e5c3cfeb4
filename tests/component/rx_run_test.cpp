// One receive pass of many frames on both descriptor generations: the whole
// QoS data frames it hands to reordering a run at a time reach the OS in
// arrival order and in the same indications as frame by frame (batch size,
// EAPOL and group frames closing a batch, the pass's end), and whatever
// else the pass meets (a block-ack request, fragments, plain data, group
// data) acts only after the QoS frames received before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "sim/device/chip_models.h"
#include "tests/support/ba_rx_fixture.h"

namespace {

constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

class RxRunPass : public BaRxFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(, RxRunPass, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Frames of one pass, one letter each: Q QoS data of TID 3 (no agreement),
// E a QoS EAPOL frame, G a group data frame, P plain (non-QoS) data.
struct BatchCase {
    const char* name;
    const char* frames;
    uint32_t batchSize;
    size_t indications;
};

TEST_P(RxRunPass, FramesReachTheOsInArrivalOrderInTheSameIndications) {
    const BatchCase cases[] = {
        {"batch size cuts a long pass", "QQQQQQQQQQ", 4, 3},
        {"EAPOL closes the batch before the size does", "QQEQQQQQ", 4, 3},
        {"one pass, one indication", "QQQ", 64, 1},
        {"a group frame takes the batch with it", "QQGQ", 64, 2},
        {"plain frames batch with QoS frames", "QPQPQQ", 64, 1},
        {"full batches back to back", "QQQQQQQQ", 2, 4},
    };
    uint16_t seq = 0;
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        os_.Clear();
        port0_->RxIndicationBatch = c.batchSize;
        std::vector<std::vector<uint8_t>> mpdus;
        std::vector<uint16_t> sent;
        for (const char* f = c.frames; *f != 0; ++f, ++seq) {
            sent.push_back(seq);
            switch (*f) {
                case 'Q': mpdus.push_back(peer_.Data(seq, {.tid = 3})); break;
                case 'E':
                    mpdus.push_back(peer_.Mpdu(seq, airtest::BaPeer::EapolBody(seq), {.tid = 3}));
                    break;
                case 'G': mpdus.push_back(peer_.Data(seq, {.group = true, .qos = false})); break;
                case 'P': mpdus.push_back(peer_.Data(seq, {.qos = false})); break;
                default: FAIL() << "no such frame " << *f;
            }
        }
        Hear(mpdus);
        EXPECT_EQ(Delivered(), sent);
        EXPECT_EQ(os_.Indications().size(), c.indications);
        // The OS's metadata is settled per pull: one record per frame it holds.
        EXPECT_EQ(os_.MetadataOutstanding(), os_.HeldCount());
        ExpectAllReturned();
    }
}

// The OS is never told of a batch while the run holds the port's reorder
// lock (it may call back into the data path from the announcement), yet it
// sees the same batches in the same order as before: frames in and out of
// an agreement, some released from the reorder queue by a later one.
namespace underlock {
os::wdi::WdiRxInorderDataIndicationFn gHostIndication = nullptr;
PortContext* gPort = nullptr;
uint32_t gUnderLock = 0;
void Indication(NDIS_HANDLE handle, uint32_t level, uint16_t peerId, uint16_t extendedTid,
                os::wdi::WdiRxThrottleParameters* throttle, NDIS_STATUS* status) {
    if (BaReorderLock(gPort)->SpinLock.HeldByCurrentThread()) ++gUnderLock;
    gHostIndication(handle, level, peerId, extendedTid, throttle, status);
}
}  // namespace underlock

TEST_P(RxRunPass, TheOsIsToldOfBatchesOutsideTheReorderLock) {
    os::wdi::WdiRxDataApi api = os_.Api();
    underlock::gHostIndication = api.RxInorderDataIndication;
    underlock::gPort = port0_;
    underlock::gUnderLock = 0;
    api.RxInorderDataIndication = underlock::Indication;
    os::wdi::WdiRxHandlers handlers;
    ASSERT_EQ(WdiRxDataPathSetup(adapter_, &api, &handlers), STATUS_SUCCESS);
    port0_->RxIndicationBatch = 3;
    OpenSession(0, 300);
    std::vector<std::vector<uint8_t>> mpdus;
    for (uint16_t seq : {300, 302, 303, 301, 304, 305}) mpdus.push_back(peer_.Data(seq));
    for (uint16_t seq = 20; seq < 27; ++seq) mpdus.push_back(peer_.Data(seq, {.tid = 3}));
    mpdus.push_back(peer_.Mpdu(27, airtest::BaPeer::EapolBody(27), {.tid = 3}));
    mpdus.push_back(peer_.Data(28, {.tid = 3}));
    Hear(mpdus);
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{300, 301, 302, 303, 304, 305, 20, 21, 22, 23,
                                                  24, 25, 26, 27, 28}));
    EXPECT_EQ(os_.Indications().size(), 7u);
    EXPECT_EQ(underlock::gUnderLock, 0u);
    ExpectAllReturned();
}

// Frames released outside a receive pass (by the reorder age-out timer, or
// by a DELBA that ends their agreement) find their peer as a pass does: a
// removal of that peer started while they are handed over waits until the
// release is done with it. And the OS hears of them with the port's reorder
// lock free, as it does of a pass's frames.
namespace releasepeer {
os::wdi::WdiRxInorderDataIndicationFn gHostIndication = nullptr;
PortContext* gPort = nullptr;
MacTableEntry* gPeer = nullptr;
std::thread gRemoval;
std::atomic<bool> gRemoved{false};
bool gRemovedInCallback = false;
uint32_t gUnderLock = 0;
void Indication(NDIS_HANDLE handle, uint32_t level, uint16_t peerId, uint16_t extendedTid,
                os::wdi::WdiRxThrottleParameters* throttle, NDIS_STATUS* status) {
    if (BaReorderLock(gPort)->SpinLock.HeldByCurrentThread()) ++gUnderLock;
    gHostIndication(handle, level, peerId, extendedTid, throttle, status);
    if (gRemoval.joinable() || gPeer == nullptr) return;
    const uint32_t epoch = MacTabRxEpoch();
    gRemoval = std::thread([] {
        MlmeSyncRemoveMacTab(gPort, gPeer);
        gRemoved.store(true);
    });
    // Until the removal is over or waits; one that does not wait for the
    // release ends within the spins.
    while (!gRemoved.load() && MacTabRxEpoch() == epoch) std::this_thread::yield();
    for (int i = 0; i < 200000 && !gRemoved.load(); ++i) std::this_thread::yield();
    gRemovedInCallback = gRemoved.load();
}
}  // namespace releasepeer

class RxRunRelease : public RxRunPass {
protected:
    // Holds 102 and 103 behind a missing 101, then lets `release` hand them
    // over while the peer is being removed.
    void ReleaseWhileThePeerLeaves(const std::function<void()>& release) {
        OpenSession(0, 100);
        Hear({peer_.Data(100), peer_.Data(102), peer_.Data(103)});
        ASSERT_EQ(Delivered(), (std::vector<uint16_t>{100}));
        os::wdi::WdiRxDataApi api = os_.Api();
        releasepeer::gHostIndication = api.RxInorderDataIndication;
        releasepeer::gPort = port0_;
        releasepeer::gPeer = ap_;
        releasepeer::gRemoved.store(false);
        releasepeer::gRemovedInCallback = false;
        releasepeer::gUnderLock = 0;
        api.RxInorderDataIndication = releasepeer::Indication;
        os::wdi::WdiRxHandlers handlers;
        ASSERT_EQ(WdiRxDataPathSetup(adapter_, &api, &handlers), STATUS_SUCCESS);
        release();
        ASSERT_TRUE(releasepeer::gRemoval.joinable()) << "nothing released";
        releasepeer::gRemoval.join();
        releasepeer::gPeer = nullptr;
        EXPECT_FALSE(releasepeer::gRemovedInCallback)
            << "the peer left while its frames were handed over";
        EXPECT_EQ(releasepeer::gUnderLock, 0u);
        EXPECT_EQ(Delivered(), (std::vector<uint16_t>{100, 102, 103}));
        // 100 alone, then what the release let go in one batch.
        EXPECT_EQ(os_.Indications().size(), 2u);
        ExpectAllReturned();
    }
};

INSTANTIATE_TEST_SUITE_P(, RxRunRelease, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(RxRunRelease, ThePeerWaitsForTheAgeOutsRelease) {
    ReleaseWhileThePeerLeaves([&] { AdvanceMs(adapter_->Registry.Ageout + 1); });
}

TEST_P(RxRunRelease, ThePeerWaitsForTheReleaseOfADelba) {
    ReleaseWhileThePeerLeaves([&] { Event(airtest::BaPeer::RxDelBa(ap_->StaRecIndex, 0)); });
}

// The batch the data path chose for the port is the one the hand-off
// uses: by the link's width, or TpParameter2 when set, for QoS frames
// (played a run at a time) and plain frames alike.
TEST_P(RxRunPass, BatchesFollowThePortsChosenSize) {
    struct Case {
        const char* name;
        uint8_t widthCode;
        uint32_t tpParameter2;
        bool qos;
        uint16_t frames;
        size_t indications;
    };
    const Case cases[] = {
        {"20 MHz: 16 a batch", 0, 0, true, 40, 3},
        {"40 MHz: 64 a batch", 1, 0, true, 40, 1},
        {"registry value over the width", 2, 5, true, 12, 3},
        {"plain frames too", 3, 7, false, 15, 3},
    };
    uint16_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os_.Clear();
        port0_->ChannelWidthCode = c.widthCode;
        adapter_->Registry.TpParameter2 = c.tpParameter2;
        DecideMaxTxRxProcessNumber(port0_);
        std::vector<std::vector<uint8_t>> mpdus;
        for (uint16_t i = 0; i < c.frames; ++i, ++seq) {
            mpdus.push_back(c.qos ? peer_.Data(seq, {.tid = 3}) : peer_.Data(seq, {.qos = false}));
        }
        Hear(mpdus);
        EXPECT_EQ(os_.FrameCount(), c.frames);
        EXPECT_EQ(os_.Indications().size(), c.indications);
        ExpectAllReturned();
    }
}

// Each frame of a pass reaches the OS with the signal it was heard at, not
// the pass's last: QoS frames (played a run at a time, in and out of an
// agreement, some held for reordering) and plain frames between them.
TEST_P(RxRunPass, EachFrameCarriesItsOwnSignalToTheOs) {
    OpenSession(0, 100);
    struct Heard {
        uint16_t seq;
        int8_t dbm;
        std::vector<uint8_t> mpdu;
    };
    std::vector<Heard> heard;
    const int8_t levels[] = {-40, -71, -55, -83, -62, -47};
    uint16_t other = 10;
    for (uint16_t i = 0; i < 12; ++i) {
        const int8_t dbm = levels[i % 6];
        if (i % 4 == 3) {
            heard.push_back({other, dbm, peer_.Data(other, {.qos = false})});
            ++other;
        } else if (i % 4 == 1) {
            heard.push_back({other, dbm, peer_.Data(other, {.tid = 3})});
            ++other;
        } else {
            // 102 comes before 101: held until 101 arrives.
            static constexpr uint16_t kSeqs[] = {100, 102, 101, 103, 104, 105};
            const uint16_t seq = kSeqs[i / 2];
            heard.push_back({seq, dbm, peer_.Data(seq)});
        }
    }
    for (const Heard& h : heard) Device().Hear(airtest::OnAir(h.mpdu, h.dbm));
    Pass();
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), heard.size());
    for (const auto& f : frames) {
        ASSERT_EQ(f.Context.size(), 48u);
        ASSERT_GE(f.Bytes.size(), 34u);
        const uint16_t seq = static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33]);
        int32_t rssi = 0;
        std::memcpy(&rssi, f.Context.data() + 20, 4);
        const auto it = std::find_if(heard.begin(), heard.end(),
                                     [&](const Heard& h) { return h.seq == seq; });
        ASSERT_NE(it, heard.end()) << "seq " << seq;
        EXPECT_NEAR(rssi, it->dbm, 1) << "seq " << seq;
    }
    ExpectAllReturned();
}

// In one pass behind QoS frames under an agreement: a block-ack request
// moves the window only after the frames before it were reordered (200 is
// not taken for old, 203 waits until the request releases it); a fragmented
// MSDU of a TID whose whole frame came just before is put together across a
// plain frame between its fragments (the whole frame ends only earlier
// reassemblies); plain and group frames keep their places.
TEST_P(RxRunPass, RequestsFragmentsAndOtherFramesActAfterTheQosFramesBeforeThem) {
    OpenSession(0, 200);
    std::vector<std::vector<uint8_t>> mpdus;
    mpdus.push_back(peer_.Data(200));
    mpdus.push_back(peer_.Data(203));
    mpdus.push_back(peer_.Bar(0, 203));
    mpdus.push_back(peer_.Data(204));
    mpdus.push_back(peer_.Data(10, {.tid = 5}));
    std::vector<std::vector<uint8_t>> fragments = peer_.Fragments(11, 3, 300, {.tid = 5});
    mpdus.push_back(fragments[0]);
    mpdus.push_back(peer_.Data(12, {.qos = false}));
    mpdus.push_back(fragments[1]);
    mpdus.push_back(fragments[2]);
    mpdus.push_back(peer_.Data(205));
    mpdus.push_back(peer_.Data(206));
    mpdus.push_back(peer_.Data(13, {.group = true, .qos = false}));
    mpdus.push_back(peer_.Data(207));
    Hear(mpdus);
    EXPECT_EQ(Delivered(),
              (std::vector<uint16_t>{200, 203, 204, 10, 12, 11, 205, 206, 13, 207}));
    ExpectBodiesAsSent(peer_);
    EXPECT_EQ(Agreement(0)->LastIndicatedSeq, 207);
    EXPECT_EQ(RxReorderqStat(adapter_, Agreement(0)->ReorderQueue), 0u);
    ExpectAllReturned();
}

// A whole QoS frame of a run ends the partial reassembly of its own TID
// from its sender and leaves another TID's: the first fragments held, a
// pass of whole frames of TID 3, then the rest of both MSDUs. Only TID 5's
// MSDU is put together; TID 3's later fragments find nothing to join.
TEST_P(RxRunPass, AWholeFrameInARunEndsOnlyItsOwnTidsPartialReassembly) {
    const auto tid3 = peer_.Fragments(20, 3, 300, {.tid = 3});
    const auto tid5 = peer_.Fragments(21, 3, 300, {.tid = 5});
    auto held = [&] {
        std::vector<uint8_t> tids;
        for (const FragmentBuffer& s : adapter_->FragBuffers) {
            if (s.Length != 0) tids.push_back(s.Tid);
        }
        return tids;
    };
    Hear({tid3[0], tid5[0]});
    EXPECT_EQ(held().size(), 2u);
    Hear({peer_.Data(22, {.tid = 3}), peer_.Data(23, {.tid = 3})});
    EXPECT_EQ(held(), std::vector<uint8_t>{5});
    Hear({tid3[1], tid3[2], tid5[1], tid5[2]});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{22, 23, 21}));
    EXPECT_TRUE(held().empty());
    ExpectAllReturned();
}

// Passes of whole frames skip the reassembly slots once none is held: a
// first fragment held after every reassembly ended (one put together, a
// pass with none held) is ended by its sender's next whole frame all the
// same, and its later fragments find nothing to join.
TEST_P(RxRunPass, AFirstFragmentHeldAfterEveryReassemblyEndedIsEndedByAWholeFrame) {
    const auto first = peer_.Fragments(30, 3, 300, {.tid = 3});
    const auto second = peer_.Fragments(32, 3, 300, {.tid = 3});
    auto held = [&] {
        size_t n = 0;
        for (const FragmentBuffer& s : adapter_->FragBuffers) n += s.Length != 0 ? 1 : 0;
        return n;
    };
    Hear({first[0], first[1], first[2]});
    Hear({peer_.Data(31, {.tid = 3})});
    EXPECT_EQ(held(), 0u);
    Hear({second[0]});
    EXPECT_EQ(held(), 1u);
    Hear({peer_.Data(33, {.tid = 3})});
    EXPECT_EQ(held(), 0u);
    Hear({second[1], second[2]});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{30, 31, 33}));
    ExpectAllReturned();
}

}  // namespace
