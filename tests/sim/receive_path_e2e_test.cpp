// Received data end to end on a really opened adapter of both register
// generations: frames the simulated device hears travel its engine, the
// interrupt, the receive pass and the hand-off to the OS's receive side on
// their own threads; the OS gets exactly the frames the packet filter
// passes, byte-equal and in order, and gives them back; after the close no
// pool tag holds memory.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "os/kernel/pool.h"
#include "tests/support/air_sender.h"
#include "tests/support/opened_chip_fixture.h"

namespace {

using simtest::WaitFor;

constexpr airtest::Mac kSta = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr airtest::Mac kAp = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr airtest::Mac kHost = {0x02, 0xCC, 0x00, 0x00, 0x00, 0x03};
constexpr airtest::Mac kListed = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr airtest::Mac kUnlisted = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};

class ReceivePathE2e : public simtest::RxStationFixture {
protected:
    void AfterFree() override { EXPECT_EQ(os::PoolOutstandingBlocks(), 0u); }

    // A connected station with one multicast address listed.
    void Connect() {
        std::memcpy(adapter_->PortOp[0].MulticastList[0], kListed.data(), 6);
        adapter_->PortOp[0].MulticastCount = 1;
        ASSERT_NE(ConnectForRx(kSta, kAp), nullptr);
    }
};

INSTANTIATE_TEST_SUITE_P(, ReceivePathE2e, ::testing::Values(0x3A43, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

TEST_P(ReceivePathE2e, PeerTrafficReachesTheOsByteEqualInOrderAndEveryBufferComesBack) {
    Connect();
    const bool older = GetParam() != 0x3A45;
    const uint32_t poolFree = RxDmaqStat(adapter_, 0);
    struct Sent {
        airtest::DataSpec spec;
        bool arrives;
    };
    std::vector<Sent> sent;
    const size_t sizes[] = {64, 1500, 300, 1, 900, 1200};
    const airtest::Mac targets[] = {kSta, kListed, kUnlisted, airtest::kBroadcast};
    for (uint16_t i = 0; i < 48; ++i) {
        airtest::DataSpec s;
        s.da = targets[i % 4];
        s.bssid = kAp;
        s.sa = kHost;
        s.qos = i % 3 == 0;
        s.tid = static_cast<uint8_t>(i % 8);
        s.seq = i;
        s.payload = airtest::Payload(sizes[i % 6], static_cast<uint8_t>(i));
        sent.push_back({s, !(older && s.da == kUnlisted)});
    }
    size_t expected = 0;
    for (const Sent& s : sent) {
        slot_->Dev().Hear(airtest::OnAir(airtest::DataFrame(s.spec)));
        expected += s.arrives;
    }
    ASSERT_TRUE(WaitFor([&] { return os_.FrameCount() >= expected; }))
        << os_.FrameCount() << " of " << expected;
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), expected);
    size_t k = 0;
    for (const Sent& s : sent) {
        if (!s.arrives) continue;
        const auto& f = frames[k++];
        ASSERT_EQ(f.Bytes.size(), 32 + s.spec.payload.size()) << "seq " << s.spec.seq;
        EXPECT_EQ(0, std::memcmp(f.Bytes.data() + 4, s.spec.da.data(), 6)) << "seq " << s.spec.seq;
        EXPECT_TRUE(std::equal(s.spec.payload.begin(), s.spec.payload.end(), f.Bytes.begin() + 32))
            << "seq " << s.spec.seq;
    }
    EXPECT_EQ(os_.ReturnAll(), expected);
    EXPECT_TRUE(WaitFor([&] { return RxDmaqStat(adapter_, 0) == poolFree; }));
    EXPECT_EQ(NdisCommonRxRecordsFree(adapter_), NBL_RX_RECORD_COUNT);
}

}  // namespace
