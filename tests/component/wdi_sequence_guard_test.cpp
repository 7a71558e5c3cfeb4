// The sequence guard of a station port's connection indications: which
// step passes after which, the reset that closes an open sequence with
// failures, the suppressed port, the history ring, and the AP status.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "driver/platform/wdi/wdievent_platform.h"
#include "tests/support/wdi_fixture.h"

namespace {

// Each value stands for one Platform indication call, and Run does the mapping, so the case tables
// below can spell out a sequence as plain data. A new value needs its own case in Run, or it would
// call nothing and count as refused.
enum Step : uint8_t { Start, AssocStart, AssocDone, ConnDone, Disassoc };

// steps and passed are parallel lists of equal length. maskAfter is compared once, after the last
// step, so it also shows that a refused step left the mask alone.
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> passed;  // per step
    uint32_t maskAfter;
};
// GoogleTest finds this by argument type and prints the case name in its messages instead of a
// dump of the struct.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

class SequenceGuard : public WdiFixture {
protected:
    // The port count is set before the base setup runs, because the reset cases also inspect
    // Ports[1].
    void SetUp() override {
        portsToCreate = 2;
        WdiFixture::SetUp();
        // A fatal assertion in the base only returns from the base SetUp, so without this check
        // adapter_ could be used after a failed setup.
        if (HasFatalFailure()) return;
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        PlatformIndicateResetAllStatus(adapter_, port_);
        // Set after the reset, not before: a reset that finds a request without a started
        // connection reports 908 and 909, as ConnectRequestedButNotStarted shows.
        adapter_->ConnectRequested.store(1);
    }
    // Runs a step with an ordinary caller code; true when it passed (it
    // left a history record).
    bool Run(Step step, uint32_t caller = 7) {
        const uint8_t before = port_->HistoryIndex;
        switch (step) {
            case Start:
                // As the connect request path does before every connection start.
                adapter_->ConnectRequested.store(1);
                // A start consumes the request, so arming it each time means that a refusal here
                // comes from the sequence, as in SecondStartWhileConnecting, and not from a
                // missing request.
                PlatformIndicateConnectionStart(adapter_, port_, 1, kPeer, nullptr, 0, caller);
                break;
            case AssocStart:
                PlatformIndicateAssociationStart(adapter_, port_, nullptr, 0, caller);
                break;
            case AssocDone:
                PlatformIndicateAssociationCompletion(adapter_, port_, 0, caller);
                break;
            case ConnDone:
                PlatformIndicateConnectionCompletion(adapter_, port_, STATUS_SUCCESS, caller);
                break;
            case Disassoc:
                PlatformIndicateDisassociation(adapter_, port_, kPeer, 3, caller);
                break;
        }
        // The history index is the only signal used: a step that is refused or dropped writes no
        // record and leaves it unchanged.
        return port_->HistoryIndex != before;
    }
    // Caller codes of the history records from `from` on, in order.
    std::vector<uint32_t> CallersSince(uint8_t from) const {
        std::vector<uint32_t> out;
        // Walks the ring with wraparound: with `from` at the last slot and HistoryIndex at 1, it
        // reads the last slot and then slot 0. Equal indexes mean no records, so a full lap of the
        // ring would look empty.
        for (uint8_t i = from; i != port_->HistoryIndex; i = (i + 1) % INDICATION_HISTORY_SIZE) {
            out.push_back(port_->History[i].CallerCode);
        }
        return out;
    }
    PortContext* port_ = nullptr;
};

class SequenceGuardCases : public SequenceGuard,
                           public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceGuardCases, PassesOnlyInOrder) {
    const SequenceCase& c = GetParam();
    // Fatal, because the loop indexes both lists by the same i.
    ASSERT_EQ(c.steps.size(), c.passed.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        // The steps share one port with no reset between them, so each result depends on the mask
        // left by those before it.
        EXPECT_EQ(Run(c.steps[i]), c.passed[i]) << "step " << i;
    }
    EXPECT_EQ(port_->AllowedMask.load(), c.maskAfter);
}

// In the last case the finished connection allows Disassoc, after which AssocStart is refused and
// Start passes, leaving the connecting mask. The lambda turns each name into part of the test
// name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceGuardCases,
    ::testing::Values(
        SequenceCase{"FullConnection", {Start, AssocStart, AssocDone, ConnDone},
                     {true, true, true, true}, INDICATION_MASK_IDLE},
        SequenceCase{"AssociationResultWithoutItsStart", {Start, AssocDone},
                     {true, false}, INDICATION_MASK_CONNECTING},
        SequenceCase{"ConnectionCompletedOnlyOnce",
                     {Start, AssocStart, AssocDone, ConnDone, ConnDone},
                     {true, true, true, true, false}, INDICATION_MASK_IDLE},
        SequenceCase{"SecondStartWhileConnecting", {Start, Start}, {true, false},
                     INDICATION_MASK_CONNECTING},
        SequenceCase{"AssociationRepeatedAfterResult",
                     {Start, AssocStart, AssocDone, AssocStart, AssocDone, ConnDone},
                     {true, true, true, true, true, true}, INDICATION_MASK_IDLE},
        SequenceCase{"CompletionBeforeAnyStart", {ConnDone}, {false}, INDICATION_MASK_IDLE},
        SequenceCase{"DisassociationThenOnlyANewStart",
                     {Start, AssocStart, AssocDone, ConnDone, Disassoc, AssocStart, Start},
                     {true, true, true, true, true, false, true}, INDICATION_MASK_CONNECTING}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST_F(SequenceGuard, RefusedStepStillBecomesTheLastIndication) {
    EXPECT_FALSE(Run(AssocDone));
    // LastIndication is updated even for a refused step, so it tells what was tried last, not what
    // passed. AllowedMask moves only with steps that pass.
    EXPECT_EQ(port_->LastIndication.load(), INDICATION_ASSOCIATION_COMPLETION);
    EXPECT_EQ(port_->AllowedMask.load(), INDICATION_MASK_IDLE);
}

TEST_F(SequenceGuard, StartNeedsTheConnectRequestAndConsumesIt) {
    adapter_->ConnectRequested.store(0);
    // Called directly because Run would set ConnectRequested back to 1 and hide the refusal.
    PlatformIndicateConnectionStart(adapter_, port_, 1, kPeer, nullptr, 0, 7);
    EXPECT_EQ(port_->AllowedMask.load(), INDICATION_MASK_IDLE);
    EXPECT_TRUE(Run(Start));
    EXPECT_EQ(adapter_->ConnectRequested.load(), 0);
    EXPECT_EQ(adapter_->ConnectInProgress.load(), 1);
    EXPECT_EQ(port_->ConnectionStarted.load(), 1);
}

TEST_F(SequenceGuard, ForcedCompletionPassesWhateverTheMask) {
    ASSERT_TRUE(Run(Start));
    // Both flags are set by hand on a port that has only started connecting. The completion must
    // still close the sequence, with the mask idle and ConnectInProgress cleared.
    port_->IndicationInProgress.store(1);
    port_->ForceCompletion.store(1);
    EXPECT_TRUE(Run(ConnDone));
    EXPECT_EQ(port_->AllowedMask.load(), INDICATION_MASK_IDLE);
    EXPECT_EQ(adapter_->ConnectInProgress.load(), 0);
}

// callers leaves out the reset's own closing record, which the test appends, so an empty list
// still expects one record.
struct ResetCase {
    const char* name;
    std::vector<Step> before;
    uint8_t connectRequested;
    std::vector<uint32_t> callers;  // the reset's own steps that passed
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetAllStatus : public SequenceGuard, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetAllStatus, ClosesTheOpenSequenceWithFailures) {
    const ResetCase& c = GetParam();
    for (Step s : c.before) ASSERT_TRUE(Run(s));
    // Overrides the 1 left by SetUp; without this, NothingOpen would count as a pending request.
    adapter_->ConnectRequested.store(c.connectRequested);
    // Taken after the preparing steps, so that only records written by the reset are compared.
    const uint8_t from = port_->HistoryIndex;
    PlatformIndicateResetAllStatus(adapter_, port_);
    std::vector<uint32_t> expected = c.callers;
    expected.push_back(INDICATION_RESET_HISTORY_CODE);
    EXPECT_EQ(CallersSince(from), expected);
    // The reset is called with port_ but must return both ports to idle.
    for (PortContext* p : {adapter_->Ports[0], adapter_->Ports[1]}) {
        EXPECT_EQ(p->AllowedMask.load(), INDICATION_MASK_IDLE);
        EXPECT_EQ(p->LastIndication.load(), INDICATION_IDLE);
    }
    EXPECT_EQ(adapter_->Ports[1]->History[0].CallerCode, INDICATION_RESET_HISTORY_CODE);
    EXPECT_EQ(adapter_->ConnectInProgress.load(), 0);
    // Suppression must end with the reset: left at 1, it would drop ordinary callers and make the
    // next reset do nothing.
    EXPECT_EQ(port_->IndicationSuppressed.load(), 0);
    EXPECT_EQ(port_->ConnectionStarted.load(), 0);
}

// The open stage selects the closing steps. After AssocStart two records are due, 901 then 902,
// while after AssocDone a single 904 is enough. The codes are 900 or higher, the range that still
// passes on a suppressed port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResetAllStatus,
    ::testing::Values(ResetCase{"AfterConnectionStart", {Start}, 0, {900}},
                      ResetCase{"AfterAssociationStart", {Start, AssocStart}, 0, {901, 902}},
                      ResetCase{"AfterAssociationResult", {Start, AssocStart, AssocDone}, 0,
                                {904}},
                      ResetCase{"ConnectRequestedButNotStarted", {}, 1, {908, 909}},
                      ResetCase{"NothingOpen", {}, 0, {}}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

TEST_F(SequenceGuard, SuppressedPortDropsOrdinaryCallersOnly) {
    ASSERT_TRUE(Run(Start));
    port_->IndicationSuppressed.store(1);
    // 899 and 900 sit on either side of the limit. The dropped call leaves the mask as it was, so
    // the same step can pass right after with 900.
    EXPECT_FALSE(Run(AssocStart, 899));
    EXPECT_EQ(port_->LastIndication.load(), INDICATION_ASSOCIATION_START);
    EXPECT_TRUE(Run(AssocStart, 900));
    // A reset does not run again while the port is resetting.
    const uint8_t before = port_->HistoryIndex;
    PlatformIndicateResetAllStatus(adapter_, port_);
    EXPECT_EQ(port_->HistoryIndex, before);
    EXPECT_EQ(port_->AllowedMask.load(), INDICATION_MASK_ASSOCIATING);
}

TEST_F(SequenceGuard, HistoryRingWrapsAfter63Records) {
    // SetUp's reset has already written a record, so the index is rewound to make the slot numbers
    // predictable.
    port_->HistoryIndex = 0;
    // Value i lands in slot i - 1 until the ring is full. The one extra record then overwrites
    // slot 0 and leaves the index at 1, while slot 1 still holds 2.
    for (uint32_t i = 1; i <= INDICATION_HISTORY_SIZE + 1; ++i) {
        PlatformIndicateRecordHistory(port_, i);
    }
    EXPECT_EQ(port_->HistoryIndex, 1);
    EXPECT_EQ(port_->History[0].CallerCode, INDICATION_HISTORY_SIZE + 1);
    EXPECT_EQ(port_->History[1].CallerCode, 2u);
}

TEST_F(SequenceGuard, DisassociationReachesTheOsUnlessARoamIsPending) {
    for (Step s : {Start, AssocStart, AssocDone, ConnDone}) ASSERT_TRUE(Run(s));
    port_->RoamPending.store(1);
    // With a roam pending the step still passes and is recorded; only the notification to the OS
    // is held back.
    EXPECT_TRUE(Run(Disassoc));
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
    // Connects again so that the second disassociation starts from the same state, with
    // RoamPending as the difference.
    for (Step s : {Start, AssocStart, AssocDone, ConnDone}) ASSERT_TRUE(Run(s));
    port_->RoamPending.store(0);
    EXPECT_TRUE(Run(Disassoc));
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
}

TEST_F(SequenceGuard, ApDisassociationStatusReadsItsPayload) {
    uint8_t payload[16] = {};
    // The peer address starts at offset 4 and the reason at offset 12. All 16 bytes are needed, as
    // the 15-byte call below shows.
    std::memcpy(payload + 4, kPeer, 6);
    payload[12] = 8;
    const uint8_t before = port_->HistoryIndex;
    PlatformIndicateAPStatus(adapter_, 0, AP_STATUS_DISASSOCIATION, 0, payload, sizeof payload, 5);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
    // No connection was started on this port, yet the AP disassociation goes out, and
    // LastIndication ends idle. The last argument, 5, becomes the caller code of the single
    // history record.
    EXPECT_EQ(port_->LastIndication.load(), INDICATION_IDLE);
    EXPECT_EQ(CallersSince(before), std::vector<uint32_t>{5});
    // A payload too short for the address and reason is refused.
    PlatformIndicateAPStatus(adapter_, 0, AP_STATUS_DISASSOCIATION, 0, payload, 15, 5);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
    // Other codes and missing ports change nothing the OS sees.
    PlatformIndicateAPStatus(adapter_, 0, 0x40030001, 0, payload, sizeof payload, 5);
    // Only two ports were created, so index 4 has no port behind it and the call must have no
    // effect.
    PlatformIndicateAPStatus(adapter_, 4, AP_STATUS_DISASSOCIATION, 0, payload, sizeof payload, 5);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 1u);
}

}  // namespace
