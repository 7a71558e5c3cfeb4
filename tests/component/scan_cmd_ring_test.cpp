// Scan commands through the command channel to the ring: the legacy framing
// on the older chips, the unified scan command 0x16 on Kestrel.
#include <gtest/gtest.h>

#include "driver/Common/zqcmd_scan.h"
#include "tests/support/fw_channel_fixture.h"

namespace {

// Sends a scan and then an abort through the command channel and checks the bytes that reach the
// bus, once on Wren and once on Kestrel. Use brings the channel up for the chip under test, and
// Unified tells the single test body which framing to expect. The sends are waited for, because
// LastSent shows just the latest frame.
class ScanCmdRing : public FwChannelFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    bool Unified() const { return GetParam() == PCI_DEVICE_ID_KESTREL; }
    void SetUp() override {
        FwChannelFixture::SetUp();
        port0_->BssIndex = 0;
        adapter_->BssSlots[0] = {1, port0_};
        Use(GetParam(), true);
    }
    uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
        return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
    }
};

TEST_P(ScanCmdRing, ScanAndAbortLeaveInTheChipsFormat) {
    ScanReqParams& req = adapter_->ScanReq;
    req.ScanToken = 17;
    req.ChannelKind = SCAN_CHANNEL_LISTED;
    req.ChannelCount = 3;
    req.Channels[0] = {1, 1};
    req.Channels[1] = {1, 6};
    req.Channels[2] = {2, 36};
    ASSERT_EQ(ZqCmdSendScanReqMsgV2(adapter_, nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return BusSends() == 1; }));
    std::vector<uint8_t> sent = LastSent();
    if (Unified()) {
        // On Kestrel the payload starts at byte 48 with the token in a fixed part of four bytes,
        // and the tagged elements follow from byte 52.
        ASSERT_GE(sent.size(), 48u + 4u);
        EXPECT_EQ(U16(sent, 32 + 2), 0x16);
        EXPECT_EQ(sent[48], 17);  // token
        EXPECT_EQ(U16(sent, 52), 0x01);
        // The channel element: three entries padded to 8 bytes.
        bool channels = false;
        for (size_t at = 52; at + 4 <= sent.size();) {
            const uint16_t tag = U16(sent, at);
            const uint16_t len = U16(sent, at + 2);
            if (tag == 0x0C) {
                channels = true;
                // A 4-byte tag head, a 4-byte list head and three 2-byte entries make 14, padded
                // to 16. The third entry starts at 8 + 4, so its channel is at offset 13.
                EXPECT_EQ(len, 16);
                EXPECT_EQ(sent[at + 5], 3);
                EXPECT_EQ(sent[at + 13], 36);
            }
            // A length below the size of its own head would stop the walk from moving on and loop
            // for ever.
            if (len < 4) break;
            at += len;
        }
        EXPECT_TRUE(channels);
    } else {
        ASSERT_EQ(sent.size(), 64u + 1188u);
        EXPECT_EQ(sent[32 + 4], 0x03);
        EXPECT_EQ(sent[64], 17);
        EXPECT_EQ(sent[64 + 159], 3);
    }

    // The abort is refused unless a scan is marked as running, and sending the scan command
    // directly does not go through the code that marks it.
    adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING);
    ASSERT_EQ(ZqCmdSendAbortScan(adapter_, port0_), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return BusSends() == 2; }));
    sent = LastSent();
    if (Unified()) {
        EXPECT_EQ(U16(sent, 32 + 2), 0x16);
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 48, sent.end()),
                  (std::vector<uint8_t>{17, 0, 0, 0, 2, 0, 8, 0, 0, 0, 0, 0}));
    } else {
        EXPECT_EQ(sent[32 + 4], 0x1B);
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 64, sent.end()),
                  (std::vector<uint8_t>{17, 0, 0, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, ScanCmdRing,
                         ::testing::Values(PCI_DEVICE_ID_WREN, PCI_DEVICE_ID_KESTREL),
                         [](const auto& info) {
                             return info.param == PCI_DEVICE_ID_KESTREL ? std::string("Kestrel")
                                                                        : std::string("Wren");
                         });

}  // namespace
