// The trace-only looks at received data frames: with the traces on they
// name what the frame carries at the offsets the frame has, and for every
// cut of a frame (each in a buffer of exactly its size) they read nothing
// past it (the sanitizer build catches it) and change nothing in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/recv_trace.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/trace.h"

namespace {

// A data frame as the receive path holds it: 24-byte header, LLC/SNAP with
// the EtherType, then the payload.
// (Sized once and written in place: growing a vector from a fixed array
// trips GCC's bounds warning at -O2.)
std::vector<uint8_t> Frame(uint16_t etherType, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(32 + payload.size(), 0);
    f[0] = 0x08;
    f[1] = 0x02;
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(etherType >> 8),
                             static_cast<uint8_t>(etherType)};
    std::copy(std::begin(snap), std::end(snap), f.begin() + 24);
    std::copy(payload.begin(), payload.end(), f.begin() + 32);
    return f;
}

std::vector<uint8_t> Ipv4(uint8_t protocol, const std::vector<uint8_t>& transport) {
    const uint8_t header[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0,
                                10,   0, 0, 1, 10, 0, 0, 2};
    std::vector<uint8_t> p(20 + transport.size(), 0);
    std::copy(std::begin(header), std::end(header), p.begin());
    std::copy(transport.begin(), transport.end(), p.begin() + 20);
    return p;
}

struct TraceCase {
    const char* name;
    std::vector<uint8_t> frame;
    const char* specific;  // what RecvCheckSpecificFrame says (null: nothing)
    const char* content;   // what RecvTraceFrameContent says (null: nothing)
};

std::vector<TraceCase> Cases() {
    std::vector<uint8_t> icmpv6(48, 0);
    icmpv6[0] = 0x60;
    icmpv6[6] = 58;
    const uint8_t echo6[8] = {129, 0, 0, 0, 0x12, 0x34, 0x00, 0x2A};
    std::copy(std::begin(echo6), std::end(echo6), icmpv6.begin() + 40);
    return {
        {"EchoReply", Frame(0x0800, Ipv4(1, {0, 0, 0, 0, 0x00, 0x07, 0x01, 0x02})),
         "RX echo reply seq 258", "ICMP type 0 code 0 id 7 seq 258"},
        {"Icmpv6EchoReply", Frame(0x86DD, icmpv6), "RX ICMPv6 echo reply seq 42", nullptr},
        {"Udp", Frame(0x0800, Ipv4(17, {0x13, 0x88, 0x00, 0x35, 0x00, 0x10, 0, 0})), nullptr,
         "UDP 5000 -> 53 length 16"},
        {"EapolKeyMessage1", Frame(0x888E, {2, 3, 0, 95, 2, 0x00, 0x8A}), nullptr,
         "EAPOL-Key 4-way 1/4"},
        {"EapolKeyMessage3", Frame(0x888E, {2, 3, 0, 95, 2, 0x13, 0xCA}), nullptr,
         "EAPOL-Key 4-way 3/4"},
        {"EapRequest", Frame(0x888E, {1, 0, 0, 5, 1, 9, 0, 5, 1}), nullptr,
         "EAP request id 9 type 1"},
        {"EapolStart", Frame(0x888E, {1, 1, 0, 0}), nullptr, "EAPOL-Start"},
    };
}

bool Said(const os::TraceCapture& capture, const char* text) {
    return text != nullptr && capture.Contains(text);
}

}  // namespace

TEST(RecvTrace, NamesWhatTheFrameCarriesAndNeverReadsPastACut) {
    auto port = std::make_unique<PortContext>();
    port->PortNumber = 2;
    for (const TraceCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        for (size_t length = 0; length <= c.frame.size(); ++length) {
            std::vector<uint8_t> cut(c.frame.begin(), c.frame.begin() + static_cast<long>(length));
            cut.shrink_to_fit();
            const std::vector<uint8_t> before = cut;
            RxDmaqPacket packet;
            packet.Header = cut.empty() ? nullptr : cut.data();
            packet.FrameLength = static_cast<uint32_t>(length);
            os::TraceCapture capture;
            RecvCheckSpecificFrame(nullptr, &packet);
            RecvTraceFrameContent(port.get(), cut);
            EXPECT_EQ(cut, before);
            if (length == c.frame.size()) {
                if (c.specific != nullptr) {
                    EXPECT_TRUE(Said(capture, c.specific)) << c.specific;
                } else {
                    EXPECT_FALSE(capture.Contains("echo reply"));
                }
                if (c.content != nullptr) {
                    EXPECT_TRUE(Said(capture, c.content)) << c.content;
                }
            }
        }
    }
}
