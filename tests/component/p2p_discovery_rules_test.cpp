// The rules of Wi-Fi Direct discovery that the end-to-end suites cannot
// reach one by one: the OS's device and type filter, the collection of the
// elements of what a search hears (P2P elements merged), and the test that
// decides whether a probe request is one to answer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/p2p/p2p_disco.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_probe.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "sim/air/p2p_device.h"

namespace {

using Type = std::array<uint8_t, 8>;

// The filter test passes this address as the candidate's in each call and Entry() copies it into
// the list entry, so an entry matches by address unless a row alters it.
constexpr uint8_t kAddr[6] = {0x02, 0x50, 0xD0, 0, 0, 1};

struct FilterCase {
    const char* name;
    std::vector<P2pDeviceFilterEntry> list;  // empty: no device list
    std::vector<Type> requested;             // empty: no type list
    std::string ssid;                        // the candidate's
    Type primary;
    std::vector<Type> secondary;
    bool match;
};

// Builds an entry that matches by address. The rows pass mask 0xF for any kind of peer, 2 for a
// group owner only and 1 for a device only. The SSID goes in without a terminator, so SsidLength
// alone says where it ends, and the text must fit the entry's Ssid array.
P2pDeviceFilterEntry Entry(uint8_t mask, const std::string& ssid) {
    P2pDeviceFilterEntry e;
    std::memcpy(e.DeviceAddr, kAddr, 6);
    e.MatchKind = P2P_MATCH_ADDRESS;
    e.TypeMask = mask;
    e.SsidLength = static_cast<uint32_t>(ssid.size());
    std::memcpy(e.Ssid, ssid.data(), ssid.size());
    return e;
}

constexpr Type kComputer{0, 1, 0x00, 0x50, 0xF2, 0x04, 0, 1};
// Only the category is set, with OUI and subcategory zero. It has to match kGame, which shares
// category 10 but carries a full OUI and subcategory 2.
constexpr Type kCategory10{0, 10, 0, 0, 0, 0, 0, 0};
constexpr Type kGame{0, 10, 0x00, 0x50, 0xF2, 0x04, 0, 2};
constexpr Type kPrinter{0, 3, 0x00, 0x50, 0xF2, 0x04, 0, 1};

TEST(P2pDiscoveryFilter, DeviceListAndRequestedTypes) {
    // Rows without a device list test the types alone, and rows without types test the list alone.
    // With both given, both must match: the Entry(0xF, "DIRECT-") row matches by address, yet is
    // refused because kPrinter is not the candidate's type.
    const FilterCase cases[] = {
        {"wildcard group SSID: any SSID of the device", {Entry(0xF, "DIRECT-")}, {},
         "DIRECT-xy-other", kComputer, {}, true},
        {"group owner only, real SSID: not a device without SSID", {Entry(2, "DIRECT-ab-tv")}, {},
         "", kComputer, {}, false},
        {"group owner only, same SSID", {Entry(2, "DIRECT-ab-tv")}, {}, "DIRECT-ab-tv", kComputer,
         {}, true},
        {"device only, other address", {[] {
             // Changes the last byte from 1 to 9. Mask and SSID would suit this candidate, so only
             // the address can cause the refusal.
             auto e = Entry(1, "");
             e.DeviceAddr[5] = 9;
             return e;
         }()},
         {}, "", kComputer, {}, false},
        {"category only matches the second secondary type", {}, {kCategory10}, "", kComputer,
         {kPrinter, kGame}, true},
        {"a fifth requested type is not tried", {},
         {kPrinter, kPrinter, kPrinter, kPrinter, kComputer}, "", kComputer, {}, false},
        {"types given, none matching, though the list matched", {Entry(0xF, "DIRECT-")},
         {kPrinter}, "", kComputer, {}, false},
        {"an all-zero requested type is skipped", {}, {Type{}, kComputer}, "", kComputer, {}, true},
    };
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    port->InUse = 1;
    for (const FilterCase& c : cases) {
        // Set again for each row because the port is shared; a flag left from an earlier row would
        // announce a device list where the pointer is null.
        port->DiscoverFilterFlags = c.list.empty() ? 0 : P2P_FILTER_DEVICES;
        // One slot above the limit, so that a row can pass a type more than the filter may try.
        // Unused slots stay zero.
        uint8_t requested[P2P_REQUESTED_TYPES_MAX + 1][8] = {};
        for (size_t i = 0; i < c.requested.size(); ++i) {
            std::memcpy(requested[i], c.requested[i].data(), 8);
        }
        // Packed 8 bytes apiece, so the second type starts at byte 8; 32 bytes hold four types.
        uint8_t secondary[32] = {};
        for (size_t i = 0; i < c.secondary.size(); ++i) {
            std::memcpy(secondary + 8 * i, c.secondary[i].data(), 8);
        }
        EXPECT_EQ(P2pMsDeviceAddrAndTypeMatch(
                      adapter.get(), port.get(), c.list.empty() ? nullptr : c.list.data(),
                      static_cast<uint32_t>(c.list.size()),
                      static_cast<uint8_t>(c.requested.size()), c.requested.empty() ? nullptr : requested,
                      kAddr, reinterpret_cast<const uint8_t*>(c.ssid.data()),
                      static_cast<uint8_t>(c.ssid.size()), c.primary.data(),
                      static_cast<uint8_t>(c.secondary.size()), secondary),
                  c.match)
            << c.name;
    }
}

// A probe response whose attributes come in two P2P elements: one merged
// element whose 16-bit length counts the first body and the second's
// attributes, after the WSC element kept whole.
TEST(P2pDiscoveryElements, SplitP2pElementsMergeIntoOne) {
    std::vector<uint8_t> attributes;
    const uint8_t capability[2] = {0x25, 0};
    sim::AppendP2pAttribute(attributes, 2, capability);
    sim::P2pDeviceDescription d;
    d.name = "split";
    // The cut falls between the two attributes, so each P2P element holds a whole one.
    const size_t split = attributes.size();
    sim::AppendP2pAttribute(attributes, 13, sim::P2pDeviceInfoBody(d));
    // 24 bytes of management header and 12 of fixed fields (timestamp, interval, capability) come
    // before the first element; 0x50 marks a probe response.
    std::vector<uint8_t> frame(36, 0);
    frame[0] = 0x50;
    const std::vector<uint8_t> wsc = {221, 6, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A};
    frame.insert(frame.end(), wsc.begin(), wsc.end());
    const auto elements = sim::P2pElements(attributes, split);
    frame.insert(frame.end(), elements.begin(), elements.end());

    uint8_t buffer[512] = {};
    uint32_t length = 0;
    uint8_t ssidLength = 0;
    ASSERT_EQ(PeerP2pScanRspSanity(nullptr, nullptr, frame, nullptr, nullptr, &ssidLength, &length,
                                   buffer),
              1);
    // 8 bytes of WSC element, then the merged element: 3 bytes of id and 16-bit length, 4 of OUI
    // and type, and the attributes of both parts.
    ASSERT_EQ(length, wsc.size() + 3 + 4 + attributes.size());
    EXPECT_EQ(std::memcmp(buffer, wsc.data(), wsc.size()), 0);
    const uint8_t* merged = buffer + wsc.size();
    EXPECT_EQ(merged[0], 221);
    // The length is stored low byte first and counts the OUI and type but not the 3 bytes before
    // them. The attributes therefore start at byte 7.
    EXPECT_EQ(merged[1] | merged[2] << 8, 4 + attributes.size());
    EXPECT_EQ(std::memcmp(merged + 7, attributes.data(), attributes.size()), 0);

    // A buffer too small for the merged element leaves it out whole.
    uint8_t tiny[12] = {};
    // The 8-byte WSC element fits in the 12 bytes, but the 4 left cannot hold even the 7-byte
    // header of the merged one. The call reports 0, and the length covers only what was stored.
    EXPECT_EQ(PeerP2pScanRspSanity(nullptr, nullptr, frame, nullptr, nullptr, &ssidLength, &length,
                                   tiny),
              0);
    EXPECT_EQ(length, wsc.size());
}

TEST(P2pProbeRequestRules, OnlyP2pRequestsForDirectFromOfdmSendersAreAnswered) {
    sim::P2pDeviceDescription from;
    from.deviceAddress = {0x02, 0, 0, 0, 0, 7};
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        uint8_t valid;
    };
    // Swaps the rates element of an otherwise valid request, so that the rates alone decide the
    // result. Rates count in 500 kb/s with the top bit marking a basic rate: 0x82 is 1 Mb/s, 0x96
    // is 11 and 0x0C is 6.
    auto withRates = [&](std::vector<uint8_t> rates) {
        auto f = sim::P2pProbeRequestFrame(from, "DIRECT-", false, true, 0);
        // The rates element follows the 9-byte SSID element.
        const size_t at = 24 + 9;
        // Takes out the id, the length byte and as many bytes as that length says. The offset
        // holds only for the 7-character SSID used here.
        f.erase(f.begin() + at, f.begin() + at + 2 + f[at + 1]);
        std::vector<uint8_t> e = {1, static_cast<uint8_t>(rates.size())};
        e.insert(e.end(), rates.begin(), rates.end());
        f.insert(f.begin() + at, e.begin(), e.end());
        return f;
    };
    auto bareP2p = sim::P2pProbeRequestFrame(from, "DIRECT-", false, false, 0);
    // Length 4 covers just the OUI and type, so the element is well formed but has no attributes.
    const std::vector<uint8_t> onlyOui = {221, 4, 0x50, 0x6F, 0x9A, 0x09};
    bareP2p.insert(bareP2p.end(), onlyOui.begin(), onlyOui.end());
    const Case cases[] = {
        {"P2P request for DIRECT-", sim::P2pProbeRequestFrame(from, "DIRECT-", false, true, 0), 1},
        {"wildcard SSID", sim::P2pProbeRequestFrame(from, "", false, true, 0), 0},
        {"802.11b rates only", withRates({0x82, 0x84, 0x8B, 0x96}), 0},
        {"802.11b rates and 6 Mb/s", withRates({0x82, 0x84, 0x8B, 0x96, 0x0C}), 1},
        {"no P2P element", sim::P2pProbeRequestFrame(from, "DIRECT-", false, false, 0), 0},
        {"P2P element without attributes", bareP2p, 0},
    };
    for (const Case& c : cases) {
        uint8_t p2p[256];
        uint8_t wsc[64];
        uint32_t p2pLength = 0;
        uint32_t wscLength = 0;
        EXPECT_EQ(PeerP2pProbeReqSanity(nullptr, nullptr, c.frame, nullptr, nullptr, nullptr,
                                        &p2pLength, p2p, &wscLength, wsc),
                  c.valid)
            << c.name;
    }
}

}  // namespace
