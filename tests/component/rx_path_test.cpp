// The receive path from the device's radio to the OS on both descriptor
// generations: what the OS gets of mixed traffic (converted, in order, in
// place, every buffer back afterwards), what happens to buffers that lie
// about their lengths, an OS that answers "paused", management frames under
// protected management frames and across ports, and the early EAPOL hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "sim/device/chip_models.h"
#include "tests/support/rx_path_fixture.h"

namespace {

using airtest::DataSpec;
using airtest::Mac;

constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

class RxPath : public RxPathFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        RxPathFixture::SetUp();
        Start(GetParam());
    }

    DataSpec FromAp(const Mac& da, size_t payload, uint8_t seed) {
        DataSpec s;
        s.da = da;
        s.bssid = kAp;
        s.sa = kHost;
        s.payload = airtest::Payload(payload, seed);
        s.seq = seq_++;
        return s;
    }
    uint16_t seq_ = 1;
};

INSTANTIATE_TEST_SUITE_P(, RxPath, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

constexpr Mac kListedGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr Mac kOtherGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};

// Unicast, multicast and broadcast of mixed sizes: the OS gets exactly the
// frames the packet filter passes (the newer generation applies none), each
// as a plain data frame whose body is the sent LLC/SNAP and payload, in the
// order sent, pointing into the receive buffer; the own multicast echoed by
// the access point and a frame of another BSS never arrive. Every buffer and
// record is back once the OS returns the frames.
TEST_P(RxPath, MixedTrafficReachesTheOsFilteredConvertedInOrderAndComesBack) {
    std::memcpy(adapter_->PortOp[0].MulticastList[0], kListedGroup.data(), 6);
    adapter_->PortOp[0].MulticastCount = 1;
    struct Sent {
        DataSpec spec;
        bool arrives;
    };
    std::vector<Sent> sent;
    auto add = [&](DataSpec s, bool arrives) { sent.push_back({std::move(s), arrives}); };
    add(FromAp(kSta, 64, 1), true);
    {
        DataSpec s = FromAp(kSta, 1500, 2);
        s.qos = true;
        s.tid = 5;
        add(s, true);
    }
    add(FromAp(kListedGroup, 100, 3), true);
    add(FromAp(kOtherGroup, 200, 4), !Older());
    add(FromAp(airtest::kBroadcast, 300, 5), true);
    {
        DataSpec s = FromAp(kListedGroup, 80, 6);
        s.sa = kSta;  // the station's own multicast, echoed
        add(s, false);
    }
    {
        DataSpec s = FromAp(kSta, 90, 7);
        s.bssid = kOtherAp;
        add(s, false);
    }
    {
        DataSpec s = FromAp(kSta, 1, 8);
        s.qos = true;
        s.order = true;
        s.tid = 2;
        add(s, true);
    }
    add(FromAp(kSta, 700, 9), true);

    std::vector<std::vector<uint8_t>> mpdus;
    for (const Sent& s : sent) mpdus.push_back(airtest::DataFrame(s.spec));
    Hear(mpdus);

    const auto frames = os_.Frames();
    const HifPciContext* hif = Hif();
    const auto* block = static_cast<const uint8_t*>(hif->Dmaq.RxPool[0].BlockAddress);
    size_t k = 0;
    for (const Sent& s : sent) {
        if (!s.arrives) continue;
        SCOPED_TRACE("frame " + std::to_string(k) + " seq " + std::to_string(s.spec.seq));
        ASSERT_LT(k, frames.size());
        const auto& f = frames[k++];
        ASSERT_EQ(f.Bytes.size(), 24u + 8u + s.spec.payload.size());
        EXPECT_EQ(f.Bytes[0], 0x08) << "a plain data frame";
        EXPECT_EQ(0, std::memcmp(f.Bytes.data() + 4, s.spec.da.data(), 6));
        EXPECT_EQ(0, std::memcmp(f.Bytes.data() + 16, s.spec.sa.data(), 6));
        EXPECT_EQ(f.Bytes[30], 0x08);
        EXPECT_EQ(f.Bytes[31], 0x00);
        EXPECT_TRUE(std::equal(s.spec.payload.begin(), s.spec.payload.end(), f.Bytes.begin() + 32));
        EXPECT_EQ(f.UserPriority, s.spec.qos ? s.spec.tid : 0u);
        EXPECT_EQ(f.ExtendedTid, 0u);
        // The whole receive context: header, no flags, the port's PHY id,
        // channel 36, one MPDU, RSSI -50 widened to 32 bits, rate 7, and
        // nothing behind (no media-specific information, no time stamp).
        const uint32_t phy = adapter_->RxPathContext->Signal[0].PhyId;
        std::vector<uint8_t> context = {0x80, 0x01, 0x30, 0x00, 0, 0, 0, 0,
                                        static_cast<uint8_t>(phy), static_cast<uint8_t>(phy >> 8),
                                        static_cast<uint8_t>(phy >> 16), static_cast<uint8_t>(phy >> 24),
                                        36, 0, 0, 0, 1, 0, 0, 0, 0xCE, 0xFF, 0xFF, 0xFF, 7};
        context.resize(48, 0);
        EXPECT_EQ(f.Context, context);
        // In place: the OS reads the receive buffer itself.
        EXPECT_GE(f.DataAddress, block);
        EXPECT_LT(f.DataAddress, block + hif->Dmaq.RxPool[0].BlockSize);
    }
    EXPECT_EQ(frames.size(), k);
    EXPECT_EQ(Dropped(RX_DROP_ECHO), 1u);
    // The frame of another BSS comes from no peer: the receive checks refuse
    // it before the BSS check would.
    EXPECT_EQ(Dropped(RX_DROP_SECURITY), 1u);
    EXPECT_EQ(Dropped(RX_DROP_NOT_OWN_BSS), 0u);
    EXPECT_EQ(Dropped(RX_DROP_FILTER), Older() ? 1u : 0u);

    const auto indications = os_.Indications();
    ASSERT_FALSE(indications.empty());
    EXPECT_EQ(indications[0].Level, 1u);
    EXPECT_TRUE(indications[0].Throttle);
    EXPECT_EQ(indications[0].MaxNblsToIndicate, 0xFFFFFFFFu);
    for (size_t i = 1; i < indications.size(); ++i) {
        EXPECT_EQ(indications[i].Level, 0u);
        EXPECT_FALSE(indications[i].Throttle);
    }
    ExpectAllReturned();
}

// Buffers whose descriptor or frame lies about its lengths are dropped and
// counted before anything behind them is read; the buffer goes back.
TEST_P(RxPath, ShortTruncatedAndInconsistentBuffersAreDroppedAndCounted) {
    const bool older = Older();
    const uint32_t base = older ? 24 : 32;
    const uint32_t flagShift = older ? 11 : 16;
    const uint32_t offsetShift = older ? 14 : 13;
    const uint32_t groups23 = older ? 16 : 32;
    auto descriptor = [&](uint32_t byteCount, uint32_t groupFlags, uint32_t offsetUnits,
                          size_t bufferSize) {
        std::vector<uint8_t> b(bufferSize, 0);
        const uint32_t w0 = (byteCount & 0xFFFF) | (2u << 27);
        const uint32_t w1 = 255u | (groupFlags << flagShift);
        const uint32_t w2 = offsetUnits << offsetShift;
        std::memcpy(b.data(), &w0, 4);
        std::memcpy(b.data() + 4, &w1, 4);
        std::memcpy(b.data() + 8, &w2, 4);
        return b;
    };
    // A frame after a descriptor with groups 2 and 3, as the device builds it.
    auto withFrame = [&](const std::vector<uint8_t>& mpdu) {
        const uint32_t count = base + groups23 + static_cast<uint32_t>(mpdu.size());
        std::vector<uint8_t> b = descriptor(count, 0x6, 0, count);
        std::memcpy(b.data() + base + groups23, mpdu.data(), mpdu.size());
        const uint32_t w3 = 36u << 8 | 1u << 16;
        std::memcpy(b.data() + 12, &w3, 4);
        return b;
    };
    DataSpec qos = FromAp(kSta, 0, 1);
    qos.qos = true;
    std::vector<uint8_t> qosNoSnap = airtest::DataFrame(qos);
    qosNoSnap.resize(24 + 2 + 7);  // one byte short of the LLC/SNAP header
    DataSpec amsdu = qos;
    amsdu.amsdu = true;
    amsdu.payload.assign(8, 0x55);  // no room for a subframe header and LLC/SNAP
    std::vector<uint8_t> headerOnly = airtest::DataFrame(FromAp(kSta, 0, 2));
    headerOnly.resize(24);
    struct Case {
        const char* name;
        std::vector<uint8_t> buffer;
    };
    const Case cases[] = {
        {"ByteCountBelowTheBase", descriptor(base - 4, 0, 0, 64)},
        {"ByteCountPastWhatWasReceived", descriptor(600, 0, 0, 100)},
        {"GroupsPastTheByteCount", descriptor(base + 20, 0x1F, 0, 256)},
        {"HeaderOffsetPastTheFrame", descriptor(base + groups23 + 4, 0x6, 3, 128)},
        {"FrameTooShortForAddress1", withFrame({0x08, 0x02, 0, 0, 0x02, 0})},
        {"QosDataShorterThanShrinkAndSnap", withFrame(qosNoSnap)},
        {"AmsduShorterThanItsSubframeHeader", withFrame(airtest::DataFrame(amsdu))},
        {"HeaderOnly", withFrame(headerOnly)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = Dropped();
        InjectRaw(c.buffer);
        EXPECT_EQ(Dropped(), before + 1);
        EXPECT_EQ(os_.FrameCount(), 0u);
        EXPECT_EQ(RxDmaqStat(adapter_, 0), poolFree_);
    }
    ExpectAllReturned();
}

// An OS that answers "paused" keeps the announced batches in the driver; a
// resume hands them over in order; a flush returns what is held and is
// confirmed; a stopped data path recycles frames at once.
TEST_P(RxPath, PausedOsHoldsBatchesResumeDeliversInOrderFlushReturnsThem) {
    os_.SetPaused(true);
    for (uint8_t i = 0; i < 3; ++i) Hear({airtest::DataFrame(FromAp(kSta, 40 + i, i))});
    EXPECT_EQ(os_.FrameCount(), 0u);
    EXPECT_EQ(adapter_->RxPathContext->DataPathRxState.load(), DATAPATH_RX_PAUSED);
    EXPECT_EQ(N6PlatformRxFramesHeldByOs(adapter_), 3u);

    os_.Resume();
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].Bytes.size(), 32u + 40 + i);
    EXPECT_EQ(adapter_->RxPathContext->DataPathRxState.load(), DATAPATH_RX_RUNNING);
    os_.ReturnAll();

    os_.SetPaused(true);
    Hear({airtest::DataFrame(FromAp(kSta, 50, 9)), airtest::DataFrame(FromAp(kSta, 51, 9))});
    EXPECT_EQ(N6PlatformRxFramesHeldByOs(adapter_), 2u);
    os_.Flush();
    EXPECT_EQ(os_.FlushConfirms(), 1u);
    EXPECT_EQ(N6PlatformRxFramesHeldByOs(adapter_), 0u);
    EXPECT_EQ(os_.FrameCount(), 3u);

    NDIS_STATUS status = STATUS_UNSUCCESSFUL;
    os_.Stop(0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    Hear({airtest::DataFrame(FromAp(kSta, 60, 9))});
    EXPECT_EQ(os_.FrameCount(), 3u);
    EXPECT_EQ(Dropped(RX_DROP_NOT_RUNNING), 1u);
    ExpectAllReturned();
}

// A resume the OS answers "paused" again keeps the batch it was announcing
// held: the next resume hands every batch over and nothing is lost.
TEST_P(RxPath, AResumeAnsweredPausedKeepsItsBatch) {
    os_.SetPaused(true);
    Hear({airtest::DataFrame(FromAp(kSta, 40, 1))});
    Hear({airtest::DataFrame(FromAp(kSta, 41, 2))});
    os_.AnswerPausedNext(1);
    os_.Resume();
    EXPECT_EQ(os_.FrameCount(), 0u);
    EXPECT_EQ(adapter_->RxPathContext->DataPathRxState.load(), DATAPATH_RX_PAUSED);
    os_.Resume();
    EXPECT_EQ(os_.FrameCount(), 2u);
    EXPECT_EQ(adapter_->RxPathContext->DataPathRxState.load(), DATAPATH_RX_RUNNING);
    ExpectAllReturned();
}

// The OS answers "paused" to one announcement and, before that answer is
// back with the driver, resumes on another processor (played here inside
// the answer): the resume finds nothing held yet. The batch is announced
// again all the same, the data path runs, and the batches after it reach
// the OS as they come.
namespace resumecross {
os::wdi::WdiRxInorderDataIndicationFn gHostIndication = nullptr;
void* gDriver = nullptr;
bool gArmed = false;
void Indication(NDIS_HANDLE handle, uint32_t level, uint16_t peerId, uint16_t extendedTid,
                os::wdi::WdiRxThrottleParameters* throttle, NDIS_STATUS* status) {
    gHostIndication(handle, level, peerId, extendedTid, throttle, status);
    if (gArmed && *status == os::wdi::kStatusNdisPaused) {
        gArmed = false;
        WdiRxResume(gDriver);
    }
}
}  // namespace resumecross

TEST_P(RxPath, APausedAnswerThatCrossesAResumeLeavesNothingHeld) {
    os::wdi::WdiRxDataApi api = os_.Api();
    resumecross::gHostIndication = api.RxInorderDataIndication;
    resumecross::gDriver = adapter_;
    resumecross::gArmed = true;
    api.RxInorderDataIndication = resumecross::Indication;
    os::wdi::WdiRxHandlers handlers;
    ASSERT_EQ(WdiRxDataPathSetup(adapter_, &api, &handlers), STATUS_SUCCESS);
    os_.AnswerPausedNext(1);
    Hear({airtest::DataFrame(FromAp(kSta, 40, 1))});
    EXPECT_FALSE(resumecross::gArmed);
    EXPECT_EQ(os_.FrameCount(), 1u);
    EXPECT_EQ(adapter_->RxPathContext->DataPathRxState.load(), DATAPATH_RX_RUNNING);
    Hear({airtest::DataFrame(FromAp(kSta, 41, 2))});
    Hear({airtest::DataFrame(FromAp(kSta, 42, 3))});
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].Bytes.size(), 32u + 40 + i);
    EXPECT_EQ(adapter_->RxPathContext->Queue[0].HeldWhilePaused, 0u);
    ExpectAllReturned();
}

// The OS pauses, then stops and restarts receiving without a resume in
// between: what it held back while paused is announced at the restart, in
// order before what comes after, and no batch stays behind.
TEST_P(RxPath, ARestartAfterAPauseAnnouncesWhatWasHeld) {
    os_.SetPaused(true);
    Hear({airtest::DataFrame(FromAp(kSta, 40, 1))});
    Hear({airtest::DataFrame(FromAp(kSta, 41, 2))});
    EXPECT_EQ(os_.FrameCount(), 0u);
    NDIS_STATUS status = STATUS_UNSUCCESSFUL;
    os_.Stop(0, &status);
    os_.SetPaused(false);
    os_.Restart(0);
    EXPECT_EQ(os_.FrameCount(), 2u);
    EXPECT_EQ(adapter_->RxPathContext->Queue[0].HeldWhilePaused, 0u);
    EXPECT_EQ(adapter_->RxPathContext->DataPathRxState.load(), DATAPATH_RX_RUNNING);
    Hear({airtest::DataFrame(FromAp(kSta, 42, 3))});
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].Bytes.size(), 32u + 40 + i);
    ExpectAllReturned();
}

// Under protected management frames the unprotected teardowns that may be
// forged are dropped, protected public action frames too; a unicast
// management frame for another station never reaches the MLME.
TEST_P(RxPath, ManagementFramesFollowTheProtectedFrameRules) {
    port0_->OwnRsnCapabilities = 0x80;
    port0_->ApRsnCapabilities = 0x80;
    port0_->Cipher.UnicastCipher = 4;
    adapter_->PairwiseKeyInstalled = 1;
    port0_->PortFlags = PORT_FLAG_CONNECTED;
    sim::RadioRxOptions options;
    options.promiscuous = true;
    Device().Radio().SetOptions(options);
    struct Case {
        const char* name;
        uint8_t subtype;
        Mac a1;
        std::vector<uint8_t> body;
        bool isProtected;
        uint32_t certReg;
        bool reachesMlme;
    };
    const Case cases[] = {
        {"DeauthReason7", 12, kSta, {7, 0}, false, 0, true},
        {"DeauthReason6", 12, kSta, {6, 0}, false, 0, true},
        {"DeauthReason3", 12, kSta, {3, 0}, false, 0, false},
        {"DisassocWithoutReason", 10, kSta, {}, false, 0, false},
        {"ProtectedPublicAction", 13, kSta, {4, 10, 1}, true, 0, false},
        {"UnprotectedRadioMeasurementAction", 13, kSta, {5, 0, 1}, false, 0, false},
        {"ProbeResponseForAnotherStation", 5, kHost, std::vector<uint8_t>(12, 0), false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MlmeQueueReset(&adapter_->Mlme), STATUS_SUCCESS);
        adapter_->Registry.CertReg = c.certReg;
        Hear({airtest::MgmtFrame(c.subtype, c.a1, kAp, kAp, c.body, c.isProtected)});
        EXPECT_EQ(adapter_->Mlme.Count, c.reachesMlme ? 1u : 0u);
    }
    EXPECT_EQ(RxDmaqStat(adapter_, 0), poolFree_);
}

// A group management frame goes to port 0 first, then to every other port
// in use that takes it: never to a station port that is not started, and a
// beacon of another BSS not to ports on an infrastructure link.
TEST_P(RxPath, GroupManagementFramesReachEveryPortThatTakesThem) {
    // Port 1 is not started, ports 2 and 3 are infrastructure links (a
    // station and a Wi-Fi Direct client), port 4 is not.
    std::unique_ptr<PortContext> extra[4];
    const uint32_t types[4] = {1, 1, 5, 1};
    const uint32_t subStates[4] = {0, 1, 1, 1};
    const uint32_t flags[4] = {CONN_FLAG_INFRA, CONN_FLAG_INFRA, CONN_FLAG_INFRA, 0};
    for (uint32_t i = 0; i < 4; ++i) {
        extra[i] = std::make_unique<PortContext>();
        extra[i]->Adapter = adapter_;
        extra[i]->PortNumber = i + 1;
        extra[i]->PortType = types[i];
        extra[i]->PortSubState = subStates[i];
        extra[i]->InUse = 1;
        extra[i]->UserCfg.ConnectionFlags = flags[i];
        std::memcpy(extra[i]->CurrentBssid, kAp.data(), 6);
        adapter_->Ports[i + 1] = extra[i].get();
    }
    std::vector<uint8_t> beaconBody(12, 0);
    beaconBody.insert(beaconBody.end(), {0, 4, 'q', 'v', 'o', '1'});
    struct Case {
        const char* name;
        Mac bssid;
        std::vector<uint32_t> ports;
    };
    const Case cases[] = {
        {"OwnBeacon", kAp, {0, 2, 3, 4}},
        {"ForeignBeacon", kOtherAp, {0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MlmeQueueReset(&adapter_->Mlme), STATUS_SUCCESS);
        Hear({airtest::MgmtFrame(8, airtest::kBroadcast, c.bssid, c.bssid, beaconBody)});
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < adapter_->Mlme.Count; ++i) {
            got.push_back(adapter_->Mlme.Entries[i].PortIndex);
        }
        EXPECT_EQ(got, c.ports);
    }
    for (uint32_t i = 1; i < 5; ++i) adapter_->Ports[i] = nullptr;
    EXPECT_EQ(RxDmaqStat(adapter_, 0), poolFree_);
}

// During an RSN association the first EAPOL frame comes before the link is
// up: it is held, but only when the access point being joined sent it.
TEST_P(RxPath, EarlyEapolIsHeldOnlyFromTheTargetAccessPoint) {
    port0_->UserCfg.ConnectionFlags = Older() ? CONN_FLAG_INFRA : 0;
    std::memset(port0_->CurrentBssid, 0, 6);
    port0_->Cipher.AuthAlgorithm = 6;
    adapter_->RxPathContext->PortRx[0].AssocStarted = 1;
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, kAp.data(), 6);
    Device().Radio().SetOwnBss({kAp, kOtherAp});
    struct Case {
        const char* name;
        Mac transmitter;
        uint16_t etherType;
        bool held;
    };
    const Case cases[] = {
        {"EapolFromAnotherAccessPoint", kOtherAp, 0x888E, false},
        {"DataFromTheTarget", kAp, 0x0800, false},
        {"EapolFromTheTarget", kAp, 0x888E, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSpec s = FromAp(kSta, 0, 0);
        s.bssid = c.transmitter;
        s.etherType = c.etherType;
        s.payload = airtest::EapolKeyPayload();
        const std::vector<uint8_t> mpdu = airtest::DataFrame(s);
        adapter_->RxPathContext->PortRx[0].HeldLength = 0;
        Hear({mpdu});
        const auto& pr = adapter_->RxPathContext->PortRx[0];
        ASSERT_EQ(pr.HeldLength, c.held ? mpdu.size() : 0u);
        if (c.held) {
            EXPECT_EQ(0, std::memcmp(pr.HeldFrame, mpdu.data(), mpdu.size()));
        }
        EXPECT_EQ(os_.FrameCount(), 0u);
    }
    EXPECT_EQ(RxDmaqStat(adapter_, 0), poolFree_);
}

// Once connected, an EAPOL frame ends the port's batch at once and reaches
// the OS with the frames collected before it, in order.
TEST_P(RxPath, EapolEndsTheBatchWithTheFramesBeforeIt) {
    DataSpec eapol = FromAp(kSta, 0, 0);
    eapol.etherType = 0x888E;
    eapol.payload = airtest::EapolKeyPayload();
    Hear({airtest::DataFrame(FromAp(kSta, 100, 1)), airtest::DataFrame(eapol),
          airtest::DataFrame(FromAp(kSta, 100, 2))});
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].Bytes[30], 0x88);
    const auto indications = os_.Indications();
    ASSERT_EQ(indications.size(), 2u) << "the EAPOL frame closes the first batch";
    ExpectAllReturned();
}

// Retransmissions: with the duplicate check off a data frame is delivered
// again but a retransmitted EAPOL frame is not; with it on both are dropped.
// The first frame of a peer is never a duplicate, whatever its sequence
// number (the data frames here carry number 0).
TEST_P(RxPath, RetransmissionsFollowTheDuplicateSetting) {
    DataSpec data = FromAp(kSta, 60, 1);
    data.seq = 0;
    DataSpec eapol = FromAp(kSta, 0, 0);
    eapol.seq = 1;
    eapol.etherType = 0x888E;
    eapol.payload = airtest::EapolKeyPayload();
    struct Case {
        const char* name;
        uint8_t checkDup;
        DataSpec spec;
        size_t deliveredOfTwo;
    };
    const Case cases[] = {
        {"DataCheckOff", 0, data, 2},
        {"EapolCheckOff", 0, eapol, 1},
        {"DataCheckOn", 1, data, 1},
        {"EapolCheckOn", 1, eapol, 1},
    };
    uint16_t nextSeq = 100;
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        port0_->Cfg.RxCheckDupFrame = c.checkDup;
        if (c.spec.seq != 0) c.spec.seq = nextSeq++;
        // A fresh peer history for each case.
        for (auto& d : adapter_->RxPathContext->Dup) d = {};
        const size_t before = os_.FrameCount();
        const std::vector<uint8_t> mpdu = airtest::DataFrame(c.spec);
        Hear({mpdu});
        Hear({mpdu});
        EXPECT_EQ(os_.FrameCount() - before, c.deliveredOfTwo);
    }
    ExpectAllReturned();
}

// The duplicate check remembers the last eight sequence numbers of a TID:
// numbers not yet written (a history of three) never match, a remembered
// number is dropped, and the ninth number on forgets the oldest.
TEST_P(RxPath, DuplicateHistoryHoldsTheLastEightNumbersOfATid) {
    port0_->Cfg.RxCheckDupFrame = 1;
    for (auto& d : adapter_->RxPathContext->Dup) d = {};
    struct Step {
        uint16_t seq;
        bool delivered;
    };
    const Step steps[] = {
        {5, true},  {6, true},  {7, true},  {0, true},   // zeroed slots are not history
        {5, false}, {8, true},  {9, true},  {10, true},  // 5 is remembered
        {11, true}, {12, true},                          // 12 takes the place of 5
        {5, true},  {12, false}, {0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.seq);
        DataSpec spec = FromAp(kSta, 60, 3);
        spec.seq = step.seq;
        const size_t before = os_.FrameCount();
        Hear({airtest::DataFrame(spec)});
        EXPECT_EQ(os_.FrameCount() - before, step.delivered ? 1u : 0u);
    }
    ExpectAllReturned();
}

// A receive report feeds port 0's signal statistics only when its byte
// count is the one its flags describe; the flag word is read only when the
// report says its optional words are there.
TEST_P(RxPath, ReceiveReportsUpdatePortZeroOnlyWhenTheirLengthsAgree) {
    auto report = [](bool optional, uint32_t flags, uint32_t extraWords, uint32_t countDelta) {
        uint32_t words = 20 + (optional ? 2 + ((flags >> 16 & 1) ? 18 : 0) +
                                              ((flags >> 17 & 1) ? 2 : 0)
                                        : 0) +
                         extraWords;
        std::vector<uint8_t> b(4 * words + 16, 0);
        const uint32_t w0 = (4 * words + countDelta) | 11u << 27 | (optional ? 1u << 25 : 0u);
        std::memcpy(b.data(), &w0, 4);
        if (optional) {
            std::memcpy(b.data() + 80, &flags, 4);
            const uint32_t g0 = 0x11111111, g2 = 0x22222222, g6 = 0x00008C64;  // RCPI 100, 140
            std::memcpy(b.data() + 88, &g0, 4);
            std::memcpy(b.data() + 88 + 8, &g2, 4);
            std::memcpy(b.data() + 88 + 24, &g6, 4);
            const uint32_t value = 0xABCD0123;
            std::memcpy(b.data() + 88 + 72, &value, 4);
        }
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool taken;
        uint32_t value;
        int8_t average0;
    };
    const Case cases[] = {
        {"GroupAndValue", report(true, 3u << 16, 0, 0), true, 0xABCD0123, -8},
        {"CountOneWordShort", report(true, 3u << 16, 0, static_cast<uint32_t>(-4)), false, 0, 0},
        {"NoOptionalWords", report(false, 0, 0, 0), true, 0, 0},
        {"FlagsWithoutOptionalWords", report(false, 0, 18, 0), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RxPathContext* rx = adapter_->RxPathContext;
        rx->RxReportWord = 0;
        rx->Signal[0] = {};
        const uint32_t dropped = Dropped();
        RxDmaqPacket* packet = RxDmaqAlloc(adapter_, 0);
        ASSERT_NE(packet, nullptr);
        std::memcpy(packet->DmaBuffer, c.bytes.data(), c.bytes.size());
        packet->ReceivedBytes = static_cast<uint32_t>(c.bytes.size());
        N6PciProcessRxReport(Hif(), packet);
        EXPECT_EQ(Dropped(), dropped + (c.taken ? 0 : 1));
        EXPECT_EQ(rx->RxReportWord, c.value);
        EXPECT_EQ(rx->Signal[0].RssiAverage[0], c.average0);
        EXPECT_EQ(RxDmaqStat(adapter_, 0), poolFree_);
    }
}

}  // namespace

namespace {

// Free receive records go out last given back first (those are still warm),
// a run of them in the order they were given back, and a record given back
// while every record is free already is not kept twice. Frames the OS
// returns in one chain longer than a return run all come back.
TEST_P(RxPath, ReceiveRecordsGoOutLastGivenBackFirstAndALongReturnBringsEverythingBack) {
    std::vector<NblElement*> taken(100);
    ASSERT_EQ(NdisCommonRxRecordTakeRun(adapter_, taken.data(), static_cast<uint32_t>(taken.size())),
              taken.size());
    NdisCommonRxRecordFreeRun(adapter_, taken.data(), 10);
    NdisCommonRxRecordFree(adapter_, taken[50]);
    std::vector<NblElement*> again(6);
    ASSERT_EQ(NdisCommonRxRecordTakeRun(adapter_, again.data(), 6), 6u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(again[i], taken[5 + i]) << i;
    EXPECT_EQ(again[5], taken[50]);
    NdisCommonRxRecordFreeRun(adapter_, again.data(), 6);
    // Given back again while free and the list has room: kept once, so no
    // two frames are ever wrapped in one record.
    const uint32_t freeBefore = NdisCommonRxRecordsFree(adapter_);
    NdisCommonRxRecordFree(adapter_, again[0]);
    NdisCommonRxRecordFreeRun(adapter_, again.data() + 1, 2);
    EXPECT_EQ(NdisCommonRxRecordsFree(adapter_), freeBefore);
    NdisCommonRxRecordFreeRun(adapter_, taken.data() + 10, 40);
    NdisCommonRxRecordFreeRun(adapter_, taken.data() + 51, 49);
    ASSERT_EQ(NdisCommonRxRecordsFree(adapter_), NBL_RX_RECORD_COUNT);
    std::vector<NblElement*> all(NBL_RX_RECORD_COUNT);
    ASSERT_EQ(NdisCommonRxRecordTakeRun(adapter_, all.data(), NBL_RX_RECORD_COUNT),
              NBL_RX_RECORD_COUNT);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a record taken twice";
    NdisCommonRxRecordFreeRun(adapter_, all.data(), NBL_RX_RECORD_COUNT);
    NdisCommonRxRecordFree(adapter_, all[5]);
    EXPECT_EQ(NdisCommonRxRecordsFree(adapter_), NBL_RX_RECORD_COUNT);

    std::vector<std::vector<uint8_t>> mpdus;
    for (uint32_t i = 0; i < 150; ++i) {
        DataSpec s = FromAp(kSta, 64 + i, static_cast<uint8_t>(i));
        s.qos = true;
        s.tid = 1;
        mpdus.push_back(airtest::DataFrame(s));
    }
    Hear(mpdus);
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), mpdus.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].Bytes.size(), 24u + 8u + 64u + i) << "in order, frame " << i;
    }
    ExpectAllReturned();
}

}  // namespace
