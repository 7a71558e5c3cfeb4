// A Wi-Fi Direct client reading its group owner's beacons: the notice of
// absence and opportunistic power save it announces are kept (a repeated
// index or unsound times change nothing, a beacon without the attribute
// ends both), an announced channel switch arms the client's 300 ms wait,
// and a beacon whose NoA, Group Info or switch elements are malformed is
// refused whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2p_types.h"
#include "tests/support/adapter_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A P2P element with the attributes given whole (id, 16-bit length, body).
Bytes P2p(const Bytes& attributes) {
    Bytes e = {221, static_cast<uint8_t>(4 + attributes.size()), 0x50, 0x6F, 0x9A, 0x09};
    e.insert(e.end(), attributes.begin(), attributes.end());
    return e;
}
Bytes Noa(uint8_t index, uint8_t ctWindow, uint8_t count, uint32_t duration, uint32_t interval,
          uint32_t start) {
    Bytes a = {12, 15, 0, index, ctWindow, count};
    Le32(a, duration);
    Le32(a, interval);
    Le32(a, start);
    return a;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kCapability = {2, 2, 0, 0x25, 0x09};

class P2pClientBeacon : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        ASSERT_NE(adapter_->P2pContext, nullptr);
        client_->PortNumber = 2;
        client_->PortType = PORT_TYPE_P2P_CLIENT;
        client_->Adapter = adapter_;
        client_->Channel = 36;
        g_ = P2pGroupOf(adapter_, client_.get());
        ASSERT_NE(g_, nullptr);
    }
    void Beacon(const Bytes& elements) { PeerP2pBeaconElements(adapter_, client_.get(), 3, elements); }
    std::unique_ptr<PortContext> client_ = std::make_unique<PortContext>();
    P2pGroupState* g_ = nullptr;
};

TEST_F(P2pClientBeacon, ScheduleKeptUntilTheOwnerStopsAnnouncingIt) {
    Beacon(P2p(Cat({kCapability, Noa(1, 0, 255, 30'000, 102'400, 5'000)})));
    EXPECT_EQ(g_->NoaActive, 1);
    EXPECT_EQ(g_->Noa.Index, 1);
    EXPECT_EQ(g_->Noa.DurationUs, 30'000u);
    EXPECT_EQ(g_->Noa.IntervalUs, 102'400u);
    EXPECT_EQ(g_->Noa.StartTime, 5'000u);
    EXPECT_EQ(g_->NoaPeerWlanIndex, 3);
    // The same index with other times is the same schedule.
    Beacon(P2p(Cat({kCapability, Noa(1, 0, 255, 10'000, 50'000, 0)})));
    EXPECT_EQ(g_->Noa.DurationUs, 30'000u);
    // A new index with times a client cannot keep: the old one stays.
    for (const auto& [d, i, count] : {std::tuple{64u, 102'400u, 255}, std::tuple{30'000u, 64u, 255},
                                      std::tuple{50'000u, 50'000u, 2}}) {
        Beacon(P2p(Cat({kCapability, Noa(2, 0, static_cast<uint8_t>(count), d, i, 0)})));
        EXPECT_EQ(g_->Noa.Index, 1) << d << " " << i;
    }
    Beacon(P2p(Cat({kCapability, Noa(2, 0, 255, 65, 102'400, 0)})));
    EXPECT_EQ(g_->Noa.Index, 2);
    // Opportunistic power save alone ends the schedule.
    Beacon(P2p(Cat({kCapability, Bytes{12, 2, 0, 3, 0x80 | 20}})));
    EXPECT_EQ(g_->NoaActive, 0);
    EXPECT_EQ(g_->OppPsActive, 1);
    EXPECT_EQ(g_->Noa.CtWindowOppPs, 0x80 | 20);
    // No attribute at all: the owner is always present.
    Beacon(P2p(kCapability));
    EXPECT_EQ(g_->OppPsActive, 0);
    EXPECT_EQ(g_->NoaActive, 0);
    EXPECT_EQ(g_->Absent.load(), 0);
}

struct BadCase {
    const char* name;
    Bytes elements;
};

class P2pClientBadBeacon : public P2pClientBeacon, public ::testing::WithParamInterface<BadCase> {};

TEST_P(P2pClientBadBeacon, RefusedWholeAndNothingChanges) {
    Beacon(P2p(Cat({kCapability, Noa(1, 0, 255, 30'000, 102'400, 0)})));
    ASSERT_EQ(g_->Noa.Index, 1);
    Beacon(GetParam().elements);
    EXPECT_EQ(g_->NoaActive, 1);
    EXPECT_EQ(g_->Noa.Index, 1);
    EXPECT_EQ(g_->Noa.DurationUs, 30'000u);
    EXPECT_EQ(g_->ClientSwitchPending.load(), 0);
    P2pOwnerBeaconView v;
    EXPECT_FALSE(PeerP2pBeaconSanity(GetParam().elements, &v));
    EXPECT_FALSE(v.hasP2p);
}

Bytes GroupInfo(uint8_t descriptorLength, size_t bodyBytes) {
    // Sized once and filled in place: GCC's optimiser warns (falsely) of
    // an insert into the three-byte header.
    Bytes a(3 + 1 + bodyBytes, 0);
    a[0] = 14;
    a[1] = static_cast<uint8_t>(1 + bodyBytes);
    a[3] = descriptorLength;
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, P2pClientBadBeacon,
    ::testing::Values(
        BadCase{"NoaWithoutWholeDescriptor", P2p(Cat({kCapability, Bytes{12, 14, 0, 2, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}))},
        BadCase{"NoaOneByte", P2p(Bytes{12, 1, 0, 2})},
        BadCase{"NoaFiveDescriptors", P2p(Cat({Bytes{12, 67, 0, 2, 0}, Bytes(65, 1)}))},
        BadCase{"NoaRunsPastElement", P2p(Bytes{12, 15, 0, 2, 0, 255, 1, 2})},
        BadCase{"TwoNoaAttributes", P2p(Cat({Noa(2, 0, 255, 1000, 5000, 0), Noa(3, 0, 255, 1000, 5000, 0)}))},
        BadCase{"GroupInfoShortDescriptor", P2p(Cat({kCapability, GroupInfo(22, 22)}))},
        BadCase{"GroupInfoPastAttribute", P2p(Cat({kCapability, GroupInfo(40, 30)}))},
        BadCase{"SwitchAnnouncementShort", Cat({Bytes{37, 2, 0, 149}, P2p(kCapability)})},
        BadCase{"SwitchToChannelZero", Cat({Bytes{37, 3, 0, 0, 3}, P2p(kCapability)})},
        BadCase{"ExtendedSwitchLong", Cat({Bytes{60, 5, 0, 124, 149, 3, 0}, P2p(kCapability)})},
        BadCase{"WideSwitchBadWidth", Cat({Bytes{194, 3, 9, 155, 0}, P2p(kCapability)})},
        BadCase{"WrapperSubelementPastEnd", Cat({Bytes{196, 4, 194, 3, 0, 149}, P2p(kCapability)})},
        BadCase{"ElementPastFrame", Cat({P2p(kCapability), Bytes{221, 40, 0x50, 0x6F}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(P2pClientBeacon, AnnouncedSwitchArmsTheWaitWithTheWideCentre) {
    Beacon(Cat({Bytes{37, 3, 0, 149, 5}, Bytes{60, 4, 0, 128, 149, 5}, Bytes{194, 3, 1, 155, 0},
                P2p(kCapability)}));
    EXPECT_EQ(g_->ClientSwitchPending.load(), 1);
    EXPECT_EQ(g_->ClientSwitchChannel, 149);
    EXPECT_EQ(g_->ClientSwitchCentre, 155);
    // A switch to the channel the client is on already is none.
    g_->ClientSwitchPending.store(0);
    client_->Channel = 149;
    Beacon(Cat({Bytes{37, 3, 0, 149, 2}, P2p(kCapability)}));
    EXPECT_EQ(g_->ClientSwitchPending.load(), 0);
}

}  // namespace
