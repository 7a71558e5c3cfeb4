// The certificate-test hook: the receive hand-off inspects long EAPOL
// frames while BlockEAPStart is 1 and marks the test CA seen where the
// frame's method puts the issuer; the transmit side then rewrites the next
// EAP response into a TLS alert, byte for byte, and clears the mark. A
// second rewrite hangs on fgCertSCV, the test network's SSID and an arming
// by key installation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/ndis6/ndis6common_cert.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "tests/support/rx_path_fixture.h"

namespace {

constexpr uint8_t kEapId = 0x5A;
constexpr uint8_t kPeap = 25;
constexpr uint8_t kEapTls = 13;
constexpr int kNameAtEnd = -1;
constexpr int kNoName = -2;

// A received EAPOL-EAP request as the receive path hands it over: 24-byte
// header, LLC/SNAP, EAPOL, EAP (type, TLS flags), filler; the test CA's
// name at `nameAt` (kNameAtEnd: 36 bytes before the end).
std::vector<uint8_t> EapFrame(size_t length, uint8_t eapType, uint8_t tlsFlags, int nameAt,
                              uint16_t etherType = 0x888E) {
    std::vector<uint8_t> f(length, 0);
    for (size_t i = 42; i < length; ++i) f[i] = static_cast<uint8_t>('a' + i % 26);
    f[0] = 0x08;
    f[1] = 0x02;
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(etherType >> 8),
                             static_cast<uint8_t>(etherType)};
    std::memcpy(&f[24], snap, 8);
    f[32] = 1;        // EAPOL version
    f[33] = 0;        // EAP packet
    f[36] = 1;        // request
    f[37] = kEapId;
    f[40] = eapType;
    f[41] = tlsFlags;
    if (nameAt != kNoName) {
        const size_t at = nameAt == kNameAtEnd ? length - 36 : static_cast<size_t>(nameAt);
        std::memcpy(&f[at], CERT_TEST_FAKE_CA_NAME, CERT_TEST_FAKE_CA_NAME_LENGTH);
    }
    return f;
}

struct InspectCase {
    const char* name;
    uint8_t blockEapStart;
    size_t length;
    uint8_t eapType;
    uint8_t tlsFlags;
    int nameAt;
    uint16_t etherType;
    bool inspected;
    bool seen;
};

class CertTestInspect : public RxPathFixture, public ::testing::WithParamInterface<InspectCase> {};

}  // namespace

// Through the hand-off itself: which frames are inspected, where the name
// counts, and what is recorded of the frame.
TEST_P(CertTestInspect, RecordsTheFrameAndMarksTheTestCaWhereTheMethodPutsIt) {
    const InspectCase& c = GetParam();
    Start(0x3A45);
    adapter_->Registry.BlockEAPStart = c.blockEapStart;
    const std::vector<uint8_t> frame = EapFrame(c.length, c.eapType, c.tlsFlags, c.nameAt, c.etherType);
    RxDmaqPacket* packet = RxDmaqAlloc(adapter_, 0);
    ASSERT_NE(packet, nullptr);
    std::memcpy(packet->DmaBuffer, frame.data(), frame.size());
    packet->Header = packet->DmaBuffer;
    packet->FrameLength = static_cast<uint32_t>(frame.size());
    Ndis6CommonReportEthFrameToLLC(adapter_, port0_, packet, 0, false, true);

    const CertTestState& s = adapter_->CertTest;
    EXPECT_EQ(s.EapId.load(), c.inspected ? kEapId : 0);
    EXPECT_EQ(s.EapType.load(), c.inspected ? c.eapType : 0);
    EXPECT_EQ(s.MoreFragments.load(), c.inspected ? (c.tlsFlags & 0x40) : 0);
    EXPECT_EQ(s.LengthIncluded.load(), c.inspected ? (c.tlsFlags & 0x80) : 0);
    EXPECT_EQ(s.FakeCaSeen.load(), c.seen ? 1 : 0);
    // The frame reaches the OS unchanged either way.
    ASSERT_EQ(os_.Frames().size(), 1u);
    EXPECT_EQ(os_.Frames()[0].Bytes, frame);
    ExpectAllReturned();
}

INSTANTIATE_TEST_SUITE_P(
    , CertTestInspect,
    ::testing::Values(
        InspectCase{"OffInspectsNothing", 0, 600, kPeap, 0, 203, 0x888E, false, false},
        InspectCase{"FiveHundredBytesNotInspected", 1, 500, kPeap, 0, 203, 0x888E, false, false},
        InspectCase{"FiveHundredOneInspected", 1, 501, kPeap, 0, 203, 0x888E, true, true},
        InspectCase{"PeapNameAt203", 1, 900, kPeap, 0, 203, 0x888E, true, true},
        InspectCase{"PeapNameElsewhereIgnored", 1, 900, kPeap, 0, kNameAtEnd, 0x888E, true, false},
        InspectCase{"PeapNameOneByteOffIgnored", 1, 900, kPeap, 0, 204, 0x888E, true, false},
        InspectCase{"TlsNameBeforeTheEnd", 1, 700, kEapTls, 0, kNameAtEnd, 0x888E, true, true},
        InspectCase{"TlsNameAt203Ignored", 1, 700, kEapTls, 0, 203, 0x888E, true, false},
        InspectCase{"FragmentFlagsRecorded", 1, 700, kEapTls, 0xC0, kNameAtEnd, 0x888E, true, true},
        InspectCase{"NotEapolNotInspected", 1, 700, kEapTls, 0, kNameAtEnd, 0x0800, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

class CertTestHook : public ::testing::Test {
protected:
    std::unique_ptr<AdapterContext> adapter_ = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port_ = std::make_unique<PortContext>();

    void ClearCertState() {
        CertTestState& s = adapter_->CertTest;
        for (auto* b : {&s.EapId, &s.MoreFragments, &s.LengthIncluded, &s.EapType, &s.FakeCaSeen,
                        &s.ScvArmed}) {
            b->store(0);
        }
    }

    // Runs the transmit-side check on the frame in place.
    void Send(std::vector<uint8_t>& frame) {
        TxDmaqPacket packet;
        packet.Header = packet.Data = frame.data();
        packet.MappedLength = packet.FrameLength = static_cast<uint32_t>(frame.size());
        uint8_t type = 0xEE;
        EXPECT_TRUE(N6XmitCheckEAPFrame(adapter_.get(), &packet, &type));
        EXPECT_EQ(type, 0);
    }
};

// An outgoing EAP-TLS response as the OS hands it over: 24-byte header,
// LLC/SNAP, EAPOL-EAP, EAP response of the identifier, TLS flags with the
// length included, the TLS record carrying a client key exchange (byte 51
// is the handshake type), `length` bytes in all; `qos` makes it QoS data,
// everything 2 bytes later.
std::vector<uint8_t> EapResponse(size_t length, bool qos = false) {
    std::vector<uint8_t> f(length, 0xC3);
    const size_t s = qos ? 2 : 0;
    f[0] = qos ? 0x88 : 0x08;
    f[1] = 0x01;
    const uint8_t body[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E,  // LLC/SNAP
                            0x02, 0x00, 0x01, 0x00,                          // EAPOL v2, EAP, 256
                            0x02, kEapId, 0x01, 0x00, kEapTls, 0x80,         // response, TLS, L
                            0x00, 0x00, 0x00, 0xF6,                          // TLS length
                            0x16, 0x03, 0x03, 0x00, 0xF1, 0x10};             // handshake, CKE
    std::memcpy(&f[24 + s], body, sizeof(body));
    return f;
}

}  // namespace

// The test CA's alert, byte for byte: an EAPOL-EAP response of 17 bytes
// whose TLS record is the fatal alert 48; the identifier and type stay, the
// length of the frame does not change, and the mark is spent.
TEST_F(CertTestHook, TestCaAlertRewritesTheResponseByteForByte) {
    const uint8_t golden[] = {0x01, 0x00, 0x00, 0x11,              // EAPOL v1, EAP, 17
                              0x02, kEapId, 0x00, 0x11, kEapTls,   // response, id, 17, type
                              0x80, 0x00, 0x00, 0x00, 0x07,        // L flag, TLS length 7
                              0x15, 0x03, 0x03, 0x00, 0x02,        // alert record, TLS 1.2, 2
                              0x02, 0x30};                         // fatal, unknown CA
    for (const bool qos : {false, true}) {
        SCOPED_TRACE(qos ? "QoS" : "plain");
        adapter_->Registry.BlockEAPStart = 1;
        adapter_->CertTest.FakeCaSeen = 1;
        std::vector<uint8_t> frame = EapResponse(300, qos);
        const std::vector<uint8_t> before = frame;
        Send(frame);
        const size_t s = qos ? 2 : 0;
        ASSERT_EQ(frame.size(), before.size());
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 32 + s, frame.begin() + 53 + s),
                  std::vector<uint8_t>(std::begin(golden), std::end(golden)));
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 32 + s, before.begin()));
        EXPECT_TRUE(std::equal(frame.begin() + 53 + s, frame.end(), before.begin() + 53 + s));
        EXPECT_EQ(adapter_->CertTest.FakeCaSeen.load(), 0);
        // Spent: the next response goes out as it is.
        std::vector<uint8_t> next = EapResponse(300, qos);
        Send(next);
        EXPECT_EQ(next, EapResponse(300, qos));
    }
}

// The rewrite waits for a whole certificate message, for its switch, and
// never writes past a short frame.
TEST_F(CertTestHook, TestCaAlertHeldBackByFragmentsAndTheSwitch) {
    struct Case {
        const char* name;
        uint8_t blockEapStart;
        uint8_t moreFragments;
        uint8_t lengthIncluded;
        bool rewritten;
    };
    const Case cases[] = {{"Whole", 1, 0, 0, true},
                          {"MoreFragments", 1, 0x40, 0, false},
                          {"LengthIncluded", 1, 0, 0x80, false},
                          {"SwitchOff", 0, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->Registry.BlockEAPStart = c.blockEapStart;
        adapter_->CertTest.FakeCaSeen = 1;
        adapter_->CertTest.MoreFragments = c.moreFragments;
        adapter_->CertTest.LengthIncluded = c.lengthIncluded;
        std::vector<uint8_t> frame = EapResponse(300);
        Send(frame);
        EXPECT_EQ(frame != EapResponse(300), c.rewritten);
        EXPECT_EQ(adapter_->CertTest.FakeCaSeen.load(), c.rewritten ? 0 : 1);
    }
    // A frame ending inside the alert: only its own bytes are written.
    adapter_->Registry.BlockEAPStart = 1;
    ClearCertState();
    adapter_->CertTest.FakeCaSeen = 1;
    std::vector<uint8_t> shortFrame = EapResponse(300);
    shortFrame.resize(45);
    shortFrame.shrink_to_fit();
    Send(shortFrame);
    EXPECT_EQ(shortFrame.size(), 45u);
    EXPECT_EQ(shortFrame[41], 0x80);
    EXPECT_EQ(shortFrame[44], 0x00);
}

// The test network's alert: only with fgCertSCV, the SSID's prefix, the
// client key exchange and an arming; once per arming; the EAPOL header's
// version and type and the EAP code stay.
TEST_F(CertTestHook, TestNetworkAlertNeedsTheSwitchTheSsidAndAnArming) {
    const uint8_t golden[] = {0x02, 0x00, 0x00, 0x11,              // version, type kept; 17
                              0x02, kEapId, 0x00, 0x11, kEapTls,   // code kept, 17
                              0x80, 0x00, 0x00, 0x00, 0x07,        // flags kept, TLS length 7
                              0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x30};
    const std::string ssid = "SCV-11.1.17_PEAP0_lab";
    auto setSsid = [&](const std::string& s) {
        std::memcpy(adapter_->ConnectAttempt.DesiredSsid, s.data(), s.size());
        adapter_->ConnectAttempt.DesiredSsidLen = static_cast<uint8_t>(s.size());
    };
    struct Case {
        const char* name;
        uint8_t fgCertScv;
        std::string ssid;
        uint8_t armed;
        uint8_t handshakeType;
        bool rewritten;
    };
    const Case cases[] = {{"Armed", 1, ssid, 1, 0x10, true},
                          {"NotArmed", 1, ssid, 0, 0x10, false},
                          {"SwitchOff", 0, ssid, 1, 0x10, false},
                          {"OtherNetwork", 1, "SCV-11.1.17_PEAP1_lab", 1, 0x10, false},
                          {"ShortSsid", 1, "SCV-11.1.17_PEAP0", 1, 0x10, false},
                          {"NotAKeyExchange", 1, ssid, 1, 0x0B, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->Registry.fgCertSCV = c.fgCertScv;
        setSsid(c.ssid);
        adapter_->CertTest.ScvArmed = c.armed;
        std::vector<uint8_t> frame = EapResponse(300);
        frame[51] = c.handshakeType;
        const std::vector<uint8_t> before = frame;
        Send(frame);
        if (c.rewritten) {
            EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 32, frame.begin() + 53),
                      std::vector<uint8_t>(std::begin(golden), std::end(golden)));
            EXPECT_TRUE(std::equal(frame.begin() + 53, frame.end(), before.begin() + 53));
            EXPECT_EQ(adapter_->CertTest.ScvArmed.load(), 0);
        } else {
            EXPECT_EQ(frame, before);
            EXPECT_EQ(adapter_->CertTest.ScvArmed.load(), c.armed);
        }
    }
    EXPECT_FALSE(CertTestScvNetwork(nullptr));
}

// Frames of every length up to past the PEAP offset, each in a buffer of
// exactly its size: the inspection never reads past the frame (the
// sanitizer build catches it) and marks nothing from a frame too short to
// hold the name where its method puts it.
TEST_F(CertTestHook, InspectionNeverReadsPastAShortFrame) {
    for (const uint8_t type : {kPeap, kEapTls}) {
        for (size_t length = 0; length <= 240; ++length) {
            std::vector<uint8_t> frame = EapFrame(std::max<size_t>(length, 42), type, 0, kNoName);
            frame.resize(length);
            frame.shrink_to_fit();
            const std::vector<uint8_t> before = frame;
            ClearCertState();
            RxDmaqPacket packet;
            packet.Header = frame.empty() ? nullptr : frame.data();
            packet.FrameLength = static_cast<uint32_t>(length);
            Check_For_CAFake_Cert(adapter_.get(), port_.get(), &packet);
            EXPECT_EQ(frame, before);
            EXPECT_EQ(adapter_->CertTest.FakeCaSeen.load(), 0) << length;
        }
    }
    // The name right at the end of a PEAP frame of 235 bytes still counts.
    std::vector<uint8_t> exact = EapFrame(235, kPeap, 0, 203);
    exact.shrink_to_fit();
    RxDmaqPacket packet;
    packet.Header = exact.data();
    packet.FrameLength = 235;
    Check_For_CAFake_Cert(adapter_.get(), port_.get(), &packet);
    EXPECT_EQ(adapter_->CertTest.FakeCaSeen.load(), 1);
}
