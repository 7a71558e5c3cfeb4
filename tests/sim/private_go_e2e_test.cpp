// The group-owner channel controls of the private control device end to
// end: the preferred channel list a tool loads decides the channel the next
// start-AP task puts the group on, and the tool reads that channel back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "tests/support/softap_world.h"
#include "tools/qvoctl/qvoctl.h"

namespace {

using simtest::SoftApWorld;

class PrivateGoChannels : public SoftApWorld<uint16_t> {
protected:
    os::io::Result Send(uint32_t code, std::vector<uint8_t>& buffer) {
        std::unique_ptr<os::io::Handle> tool;
        EXPECT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool),
                  STATUS_SUCCESS);
        std::vector<uint8_t> code4(4);
        std::memcpy(code4.data(), &code, 4);
        return tool->Control(IOCTL_QVO_PRIVATE, code4, buffer);
    }
    // The 766-byte list of {band, PHY mode, channel} entries.
    static std::vector<uint8_t> PhyList(std::initializer_list<std::array<uint8_t, 3>> entries) {
        std::vector<uint8_t> b(766, 0);
        b[0] = static_cast<uint8_t>(entries.size());
        size_t at = 1;
        for (const auto& e : entries) {
            std::copy(e.begin(), e.end(), b.begin() + at);
            at += 3;
        }
        return b;
    }
};

// The list's best 5 GHz channel wins over the channel the OS asked for; a
// radar channel and channel 165 ahead of another are passed over; without
// a list the OS's channel stands.
TEST_P(PrivateGoChannels, PreferredListDecidesTheNextStartApChannel) {
    std::vector<uint8_t> list = PhyList({{2, 9, 44},  // PHY mode above 8: skipped
                                         {2, 4, 165},
                                         {2, 4, 52},  // radar channel
                                         {2, 4, 149},
                                         {1, 2, 6}});
    ASSERT_EQ(Send(0xFFFCF11F, list).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->GoPreferred.Enable, 1u);
    EXPECT_EQ(adapter_->GoPreferred.List5g.Count, 3u);
    EXPECT_EQ(adapter_->GoPreferred.List2g.Count, 1u);

    os::wdi::ApStartSettings s;
    s.ssid = "qvo-go";
    s.channel = 1;
    s.band = 1;
    ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
    EXPECT_EQ(go_->Channel, 149u);
    std::vector<uint8_t> state(4, 0);
    ASSERT_EQ(Send(0xFFFCF121, state).Status, STATUS_SUCCESS);
    EXPECT_EQ(state, (std::vector<uint8_t>{1, 2, 149, 4}));
    EXPECT_EQ(qvoctl::Run({"go-channel"}), "group owner running, 5 GHz channel 149");
    EXPECT_EQ(StopAp(), STATUS_SUCCESS);

    std::vector<uint8_t> none;
    ASSERT_EQ(Send(0xFFFCF120, none).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->GoPreferred.Enable, 0u);
    ASSERT_EQ(StartAp(s, 0x42), STATUS_SUCCESS);
    EXPECT_EQ(go_->Channel, 1u);
    EXPECT_EQ(StopAp(0x43), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Chips, PrivateGoChannels, ::testing::Values(uint16_t{0x3A42}),
                         [](const auto&) { return std::string("Heron"); });

}  // namespace
