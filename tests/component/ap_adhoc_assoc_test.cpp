// The native status records of an ad hoc peer's association: the start
// names the peer and port 0's SSID; the completion carries port 0's
// security, the current beacon with the peer as its transmitter and the
// PHY list behind it, and is sized for all of it; a record too small for
// either is refused without a byte written past it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/Common/ap/ap_assoc.h"

namespace {

uint32_t Get32(const std::vector<uint8_t>& r, size_t at) {
    return static_cast<uint32_t>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24);
}

TEST(ApAdhocAssocRecords, StartAndCompletionCarryTheirPartsAndRefuseSmallRecords) {
    auto adapter = std::make_unique<AdapterContext>();
    auto port = std::make_unique<PortContext>();
    adapter->Ports[0] = port.get();
    adapter->ApPort = port.get();
    adapter->AssocPhyType = 7;
    std::memcpy(port->CurrentSsid, "adhoc-net", 9);
    port->CurrentSsidLen = 9;
    port->Cipher.AuthAlgorithm = 1;
    port->Cipher.UnicastCipher = 0x101;
    port->Cipher.MulticastCipher = 0x101;
    port->BeaconLength = 60;
    for (uint32_t i = 0; i < port->BeaconLength; ++i) port->BeaconFrame[i] = static_cast<uint8_t>(i);
    const uint8_t peer[6] = {0x02, 0xAD, 0x00, 0x00, 0x00, 0x07};

    std::vector<uint8_t> start(AP_ADHOC_ASSOC_START_RECORD + 8, 0xEE);
    ASSERT_TRUE(APBuildAdhocAssocStartParams(port.get(), peer,
                                             std::span(start).first(AP_ADHOC_ASSOC_START_RECORD)));
    EXPECT_EQ(start[0], 0x80);
    EXPECT_EQ(start[2], AP_ADHOC_ASSOC_START_RECORD);
    EXPECT_TRUE(std::equal(peer, peer + 6, start.begin() + 4));
    EXPECT_EQ(Get32(start, 12), 9u);
    EXPECT_EQ(std::string(start.begin() + 16, start.begin() + 25), "adhoc-net");
    EXPECT_EQ(start[AP_ADHOC_ASSOC_START_RECORD], 0xEE);

    const uint32_t size = APAdhocAssocCompleteSize(adapter.get());
    EXPECT_EQ(size, port->BeaconLength + 100);
    std::vector<uint8_t> complete(size + 8, 0xEE);
    uint32_t built = 0;
    ASSERT_TRUE(APBuildAdhocAssocCompleteParams(adapter.get(), peer,
                                                std::span(complete).first(size), &built));
    EXPECT_EQ(built, size);
    EXPECT_EQ(Get32(complete, 36), AP_ADHOC_ASSOC_COMPLETE_HEAD);
    EXPECT_EQ(Get32(complete, 40), port->BeaconLength);
    EXPECT_EQ(Get32(complete, 52), 1u);
    EXPECT_EQ(Get32(complete, 56), 0x101u);
    EXPECT_EQ(Get32(complete, 64), AP_ADHOC_ASSOC_COMPLETE_HEAD + port->BeaconLength);
    EXPECT_EQ(Get32(complete, 68), 4u);
    EXPECT_EQ(Get32(complete, 76), 2u);
    const uint8_t* beacon = complete.data() + AP_ADHOC_ASSOC_COMPLETE_HEAD;
    EXPECT_TRUE(std::equal(peer, peer + 6, beacon + 10)) << "the beacon as the peer's";
    EXPECT_EQ(beacon[16], 16) << "the rest of the beacon as it stands";
    EXPECT_EQ(Get32(complete, AP_ADHOC_ASSOC_COMPLETE_HEAD + port->BeaconLength), 7u);
    EXPECT_EQ(complete[size], 0xEE);

    // One byte short: refused, nothing written.
    std::vector<uint8_t> small(size - 1, 0xEE);
    EXPECT_FALSE(APBuildAdhocAssocCompleteParams(adapter.get(), peer, small, &built));
    EXPECT_EQ(built, 0u);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_FALSE(APBuildAdhocAssocStartParams(port.get(), peer,
                                              std::span(start).first(AP_ADHOC_ASSOC_START_RECORD - 1)));
}

}  // namespace
