// The transmit side of a group owner's notice of absence and the Wi-Fi
// Direct pieces that act at transmit or on an access point's beacon: the
// NoA attribute that re-arms the software schedule, its timers (armed only
// with software NoA on), management frames held while the owner is absent
// and released once present (CTWindow / 10 per pass under opportunistic
// power save), the transmit-status request and group-state steps of
// Wi-Fi Direct frames, and an access point's manageability attribute.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_mgmt.h"
#include "tests/support/adapter_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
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

class P2pNoaTx : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        ASSERT_NE(adapter_->P2pContext, nullptr);
        CreatePort0();
        client_->PortNumber = 2;
        client_->PortType = PORT_TYPE_P2P_CLIENT;
        client_->Adapter = adapter_;
        client_->InUse = 1;
        client_->Channel = 36;
        adapter_->Ports[2] = client_.get();
        g_ = P2pGroupOf(adapter_, client_.get());
        ASSERT_NE(g_, nullptr);
        MemAllocateSpinLockCounted(&adapter_->P2pContext->HeldMgmtQueue.Lock);
    }
    void TearDown() override {
        P2pFreeNoAMgmtPackets(adapter_);
        MemFreeSpinLockCounted(&adapter_->P2pContext->HeldMgmtQueue.Lock);
        adapter_->Ports[2] = nullptr;
        AdapterFixture::TearDown();
    }
    void Beacon(const Bytes& elements) { PeerP2pBeaconElements(adapter_, client_.get(), 3, elements); }
    // A management frame from the client port to its owner.
    bool Hold(uint8_t subtype) {
        Bytes f(40, 0);
        f[0] = static_cast<uint8_t>(subtype << 4);
        std::copy_n(client_->MacAddress, 6, f.begin() + 10);
        MlmeFrameBlock block;
        block.Valid = 1;
        block.Frame = f.data();
        block.Length = static_cast<uint32_t>(f.size());
        return P2pHoldNoAMgmtPacket(adapter_, client_.get(), &block, 0);
    }
    std::unique_ptr<PortContext> client_ = std::make_unique<PortContext>();
    P2pGroupState* g_ = nullptr;
};

TEST_F(P2pNoaTx, AbsenceAttributeCarriesTheScheduleWithTheGivenStart) {
    g_->Noa.Index = 7;
    g_->Noa.Count = 255;
    g_->Noa.DurationUs = 0x00007530;
    g_->Noa.IntervalUs = 0x00019000;
    uint8_t a[18];
    P2PMakeAbsenceAttribute(adapter_, client_.get(), 0x11223344, a);
    const Bytes golden = {12,   15,   0,    7,    0,    255,  0x30, 0x75, 0x00,
                          0x00, 0x00, 0x90, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(Bytes(a, a + 18), golden);
}

// The software schedule's timers: never with software NoA off (the
// default), never for an offset under 1,024 µs; the pre-absence timer only
// for an armed schedule, a first arming and a span above 10 ms.
TEST_F(P2pNoaTx, SoftwareTimersArmOnlyWithSoftwareNoa) {
    client_->WifiDirectControl = 0x663B8B78;
    EXPECT_FALSE(P2pResetNoATimer(adapter_, client_.get(), 50'000, 0));
    EXPECT_EQ(g_->NoaPeriodCounter, 0u);
    client_->WifiDirectControl |= 0x80000000u;
    EXPECT_FALSE(P2pResetNoATimer(adapter_, client_.get(), 1'023, 0));
    struct Case {
        uint32_t offset;
        uint8_t flag;
        uint8_t inactive;
        uint32_t absenceMs;
        uint32_t preMs;
    };
    for (const Case c : {Case{50'000, 0, 0, 49, 39}, Case{50'000, 1, 0, 49, 0},
                         Case{50'000, 0, 1, 49, 0}, Case{10'240, 0, 0, 11, 1},
                         Case{9'216, 0, 0, 10, 0}}) {
        g_->NoaScheduleInactive = c.inactive;
        g_->NoaPreAbsenceTimerMs = 0;
        const uint32_t before = g_->NoaPeriodCounter;
        EXPECT_TRUE(P2pResetNoATimer(adapter_, client_.get(), c.offset, c.flag)) << c.offset;
        EXPECT_EQ(g_->NoaAbsenceTimerMs, c.absenceMs) << c.offset;
        EXPECT_EQ(g_->NoaPreAbsenceTimerMs, c.preMs) << c.offset << " " << int(c.flag);
        EXPECT_EQ(g_->NoaPeriodCounter, before + 1);
    }
}

// A beacon's schedule is kept with its software copy: the next absence's
// end from the start time; a new schedule marks the change once.
TEST_F(P2pNoaTx, BeaconScheduleTakenWithItsSoftwareCopy) {
    client_->WifiDirectControl = 0x80000000u;
    Beacon(P2p(Noa(1, 0, 255, 30'000, 102'400, 5'000)));
    EXPECT_EQ(g_->NoaActive, 1);
    EXPECT_EQ(g_->NoaStartCopy, 5'000u);
    EXPECT_EQ(g_->NoaNextAbsenceEnd, 35'000u);
    EXPECT_EQ(g_->NoaAbsenceTimerMs, 5'000u / 1'024 + 1);
    EXPECT_EQ(client_->NoaPeerWlanIndex, 3);
    EXPECT_EQ(client_->NoaChange, 1);
    // Start time 0: the first whole interval from now.
    Beacon(P2p(Noa(2, 0, 255, 30'000, 102'400, 0)));
    EXPECT_EQ(g_->NoaNextAbsenceEnd, 102'400u - 30'000u + 102'400u);
    EXPECT_EQ(g_->NoaAbsenceTimerMs, 102'400u / 1'024 + 1);
    // The owner stops announcing: the schedule and the change mark end.
    Beacon(P2p({2, 2, 0, 0x25, 0x09}));
    EXPECT_EQ(g_->NoaActive, 0);
    EXPECT_EQ(client_->NoaChange, 0);
    EXPECT_EQ(g_->NoaScheduleInactive, 1);
    EXPECT_EQ(g_->NoaPeriodCounter, 0u);
}

// Frames sent while the owner is absent wait; none is released while it
// stays absent; once present, a pass releases CTWindow / 10 of them under
// opportunistic power save, in order, and the rest on the next passes.
TEST_F(P2pNoaTx, HeldWhileAbsent_DepartureCopiedAndReleasedAfterPresence) {
    EXPECT_FALSE(Hold(13)) << "no schedule: nothing held";
    Beacon(P2p(Bytes{12, 2, 0, 1, 0x80 | 30}));
    ASSERT_EQ(g_->OppPsActive, 1);
    EXPECT_FALSE(Hold(13)) << "present: nothing held";
    g_->Absent.store(1);
    for (uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(Hold(13));
    EXPECT_EQ(P2pHeldNoAMgmtCount(adapter_), 5u);
    EXPECT_EQ(ZQDeQueueNoAMgmtPacket(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(P2pHeldNoAMgmtCount(adapter_), 5u) << "absent: nothing released";
    g_->Absent.store(0);
    ZQDeQueueNoAMgmtPacket(adapter_);
    EXPECT_EQ(P2pHeldNoAMgmtCount(adapter_), 2u) << "CTWindow 30: three per pass";
    ZQDeQueueNoAMgmtPacket(adapter_);
    EXPECT_EQ(P2pHeldNoAMgmtCount(adapter_), 0u);
    // The firmware's absence report holds frames as the beacon's view does.
    client_->BssAbsent = 1;
    EXPECT_TRUE(Hold(13));
    client_->BssAbsent = 0;
}

// The software schedule's period handler (the command thread's 0x20000004):
// a client under its owner's schedule goes absent for the duration (a
// little wider), present for the rest of the interval, and what waited for
// the owner goes once present; the absences are counted down and the
// schedule ends when none is left. Without software NoA, or outside a
// group, nothing moves.
TEST_F(P2pNoaTx, SoftwarePeriodHandlerAlternatesAbsenceAndPresenceThenEnds) {
    g_->NoaActive = 1;
    g_->OppPsActive = 1;  // three frames per pass once present
    g_->Noa.CtWindowOppPs = 0x80 | 30;
    g_->Noa.Count = 2;
    g_->Noa.DurationUs = 20'000;
    g_->Noa.IntervalUs = 100'000;
    client_->WifiDirectControl = 0x663B8B78;
    client_->P2pConnectState = P2P_I_AM_CLIENT_OP;
    P2pGPTimeOutHandle(adapter_, client_.get());
    EXPECT_EQ(g_->Absent.load(), 0) << "software NoA off";
    client_->WifiDirectControl |= 0x80000000u;
    client_->P2pConnectState = P2P_CONNECT_IDLE;
    P2pGPTimeOutHandle(adapter_, client_.get());
    EXPECT_EQ(g_->Absent.load(), 0) << "no group";
    client_->P2pConnectState = P2P_I_AM_CLIENT_OP;

    for (uint8_t left : {1, 0}) {
        P2pGPTimeOutHandle(adapter_, client_.get());
        EXPECT_EQ(g_->Absent.load(), 1);
        EXPECT_EQ(g_->Noa.Count, left);
        EXPECT_EQ(g_->NoaAbsenceTimerMs, (20'000u + 512u) / 1024u + 1u);
        ASSERT_TRUE(Hold(13));
        P2pGPTimeOutHandle(adapter_, client_.get());
        EXPECT_EQ(g_->Absent.load(), 0);
        EXPECT_EQ(g_->NoaAbsenceTimerMs, (80'000u - 512u) / 1024u + 1u);
        EXPECT_EQ(P2pHeldNoAMgmtCount(adapter_), 0u) << "present: the held frame went";
    }
    P2pGPTimeOutHandle(adapter_, client_.get());
    EXPECT_EQ(g_->NoaActive, 0) << "no absence left: the schedule ends";
    EXPECT_EQ(g_->Absent.load(), 0);
}

// A Wi-Fi Direct frame's header after the 24-byte MAC header.
Bytes Frame(const Bytes& body, uint8_t fc0 = 0xD0) {
    Bytes f(24, 0);
    f[0] = fc0;
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct StatusCase {
    const char* name;
    Bytes frame;
    uint32_t connectState;
    uint8_t want;
};

class P2pTxStatus : public P2pNoaTx, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(P2pTxStatus, StatusRequestedOnlyForTheFramesThatNeedIt) {
    client_->P2pConnectState = GetParam().connectState;
    uint8_t tag = 0xEE;
    P2PTxCheckNeedStatus(adapter_, client_.get(), GetParam().frame, &tag);
    EXPECT_EQ(tag, GetParam().want);
}

const Bytes kEapFailure = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E, 1, 0, 0, 4, 4, 1, 0, 4};

INSTANTIATE_TEST_SUITE_P(
    Cases, P2pTxStatus,
    ::testing::Values(
        StatusCase{"GoNegotiationConfirm", Frame({4, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 1}), 0, 107},
        StatusCase{"GoNegotiationRequest", Frame({4, 9, 0x50, 0x6F, 0x9A, 0x09, 0, 1}), 0, 0xEE},
        StatusCase{"InvitationResponse", Frame({4, 9, 0x50, 0x6F, 0x9A, 0x09, 4, 1}), 0, 107},
        StatusCase{"GoDiscoverabilityRequest", Frame({127, 0x50, 0x6F, 0x9A, 0x09, 3, 1}), 0, 107},
        StatusCase{"PresenceRequest", Frame({127, 0x50, 0x6F, 0x9A, 0x09, 1, 1}), 0, 0xEE},
        StatusCase{"OtherOui", Frame({4, 9, 0x50, 0x6F, 0x9A, 0x0A, 2, 1}), 0, 0xEE},
        StatusCase{"EapFailureInRegistration", Frame(kEapFailure, 0x08), 23, 107},
        StatusCase{"EapFailureOutsideRegistration", Frame(kEapFailure, 0x08), 0, 0xEE},
        StatusCase{"EapolBodyFiveInRegistration",
                   Frame({0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E, 1, 0, 0, 5, 4, 1, 0, 5, 1}, 0x08),
                   23, 0xEE},
        StatusCase{"TooShort", Bytes{0xD0, 0, 0, 0}, 0, 0xEE}),
    [](const auto& info) { return std::string(info.param.name); });

// An invitation response while this device's group runs on the linked
// port (and bit 2 of WifiDirectControl is set) moves the connect state to
// P2P_INVITE.
TEST_F(P2pNoaTx, InvitationResponseBesideARunningGroupStepsTheConnectState) {
    PortContext group{};
    group.PortSubState = 3;
    adapter_->Ports[3] = &group;
    client_->P2pGroupPortIndex = 3;
    client_->P2pConnectState = 0;
    uint8_t tag = 0;
    const Bytes invite = Frame({4, 9, 0x50, 0x6F, 0x9A, 0x09, 4, 1});
    P2PTxCheckNeedStatus(adapter_, client_.get(), invite, &tag);
    EXPECT_EQ(client_->P2pConnectState, 0u) << "bit 2 clear";
    client_->WifiDirectControl = 0x4;
    P2PTxCheckNeedStatus(adapter_, client_.get(), invite, &tag);
    EXPECT_EQ(client_->P2pConnectState, P2P_INVITE);
    adapter_->Ports[3] = nullptr;
}

TEST_F(P2pNoaTx, GroupStatesStepAtTransmit) {
    P2pGroupEntry* tab = adapter_->P2pContext->GroupTab;
    const uint32_t before[] = {21, 16, 6, 20, 29, 0};
    const uint32_t after[] = {23, 17, 7, 20, 29, 0};
    for (size_t i = 0; i < std::size(before); ++i) tab[i].State = before[i];
    P2PTxUpdateGroupStates(adapter_, client_.get());
    for (size_t i = 0; i < std::size(before); ++i) EXPECT_EQ(tab[i].State, after[i]) << i;
}

TEST_F(P2pNoaTx, ManageabilityAndCountryOfAnAccessPoint) {
    const Bytes country = {7, 6, 'U', 'S', 0x20, 36, 4, 23};
    const Bytes p2p = P2p({2, 2, 0, 0x25, 0x00, 10, 1, 0, 0x03});
    Bytes elements = country;
    elements.insert(elements.end(), p2p.begin(), p2p.end());
    uint8_t count = 0;
    uint8_t bitmap = 0xFF;
    P2pParseManageabilityIE(adapter_, adapter_->Ports[0], elements, &count, &bitmap);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(bitmap, 0x03);
    const P2pGroupState* g0 = P2pGroupOf(adapter_, adapter_->Ports[0]);
    ASSERT_NE(g0, nullptr);
    EXPECT_EQ(Bytes(g0->ManagedCountry, g0->ManagedCountry + 6), Bytes({'U', 'S', 0x20, 36, 4, 23}));
    // No Manageability attribute leaves the caller's 0xFF; an element that
    // runs past the end stops the walk before it.
    bitmap = 0xFF;
    Bytes cut = P2p({2, 2, 0, 0x25, 0x00});
    const Bytes past = {221, 30, 0x50, 0x6F, 0x9A, 0x09, 10, 1, 0, 0x01};
    cut.insert(cut.end(), past.begin(), past.end());
    P2pParseManageabilityIE(adapter_, adapter_->Ports[0], cut, &count, &bitmap);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(bitmap, 0xFF);
}

}  // namespace
