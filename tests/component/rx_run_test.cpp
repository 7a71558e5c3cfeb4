// One receive pass of many frames on both descriptor generations: the whole
// QoS data frames it hands to reordering a run at a time reach the OS in
// arrival order and in the same indications as frame by frame (batch size,
// EAPOL and group frames closing a batch, the pass's end), and whatever
// else the pass meets (a block-ack request, fragments, plain data, group
// data) acts only after the QoS frames received before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        adapter_->RxPathContext->PortBatchSize[0] = c.batchSize;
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

}  // namespace
