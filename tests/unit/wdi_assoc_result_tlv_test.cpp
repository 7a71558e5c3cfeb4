// The association result the driver indicates: its bytes as the OS reads
// them, the result block in its packed layout included.
#include <gtest/gtest.h>

#include <vector>

#include "os/wdi/tlv.h"
#include "os/wdi/tlv_conn.h"

namespace {

using namespace os::wdi;

TEST(WdiAssociationResultTlv, GoldenBytesOfAResult) {
    WdiAssociationResult r{};
    const uint8_t bssid[6] = {2, 0xC0, 0, 0, 0, 0x42};
    std::copy(bssid, bssid + 6, r.Bssid);
    r.Result.AssociationStatus = 0;
    r.Result.Reassociation = 1;
    r.Result.AuthAlgorithm = 7;
    r.Result.UnicastCipher = 4;
    r.Result.MulticastDataCipher = 4;
    r.Result.MulticastMgmtCipher = 6;
    r.Result.FastTransition = 1;
    r.Result.DsInfo = 3;
    r.Result.BandId = 2;
    uint8_t response[] = {0x11, 0x00, 0x00, 0x00, 0x01, 0xC0};
    uint32_t phy = 10;
    r.Presence = WDI_ASSOC_RESULT_RESPONSE_PRESENT;
    r.ResponseFrame = {sizeof(response), response};
    r.ActivePhyTypes = {1, &phy};

    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(TlvGenerate(kWdiMsgAssociationResult, &r, nullptr, &out, &length), STATUS_SUCCESS);
    std::vector<uint8_t> expected = {
        0x70, 0x00, 6, 0, 2, 0xC0, 0, 0, 0, 0x42,  // BSSID
        0x20, 0x01, 48, 0,                         // the result block
        0, 0, 0, 0,                                // association status
        0, 0, 0, 0,                                // status code
        1,                                         // reassociation
        7, 0, 0, 0,                                // authentication
        4, 0, 0, 0,                                // unicast cipher
        4, 0, 0, 0,                                // multicast data cipher
        6, 0, 0, 0,                                // multicast management cipher
        0, 1,                                      // reserved, fast transition
        3, 0, 0, 0,                                // DS information
        2, 0, 0, 0};                               // band
    expected.insert(expected.end(), 13, 0);        // reserved tail
    const std::vector<uint8_t> rest = {
        0x21, 0x01, 6, 0, 0x11, 0x00, 0x00, 0x00, 0x01, 0xC0,  // association response
        0x24, 0x01, 4, 0, 10, 0, 0, 0};                          // active PHY
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(std::vector<uint8_t>(out, out + length), expected);

    WdiAssociationResult back{};
    ASSERT_EQ(TlvParse(kWdiMsgAssociationResult, {out, length}, nullptr, &back, sizeof back),
              STATUS_SUCCESS);
    EXPECT_EQ(back.Presence, WDI_ASSOC_RESULT_RESPONSE_PRESENT);
    const uint32_t mgmtCipher = back.Result.MulticastMgmtCipher;  // packed: read, not bound
    EXPECT_EQ(mgmtCipher, 6u);
    EXPECT_EQ(back.Result.FastTransition, 1);
    TlvCleanup(kWdiMsgAssociationResult, &back);
    TlvFreeGenerated(out);
}

}  // namespace
