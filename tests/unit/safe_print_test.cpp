// The bounded line formatter of the tool texts: a text longer than its
// buffer is cut with the NUL inside the buffer, never written past it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/dbg_txrate.h"
#include "driver/Common/safe_print.h"

namespace {

constexpr char kGuard = '\x5A';

TEST(SafeBufferPrintf, CutsAtTheBufferAndNeverWritesPastIt) {
    struct Case {
        size_t size;
        std::string text;
        std::string want;
    };
    const std::string longer(300, 'x');
    for (const Case& c : {Case{16, "short", "short"}, Case{6, "exactly", "exact"},
                          Case{1, "any", ""}, Case{256, longer, std::string(255, 'x')}}) {
        std::vector<char> buffer(c.size + 8, kGuard);
        const size_t n = SafeBufferPrintf(buffer.data(), c.size, "%s", c.text.c_str());
        EXPECT_EQ(n, c.want.size()) << c.size;
        EXPECT_EQ(std::string(buffer.data()), c.want) << c.size;
        for (size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << i;
    }
    char none = kGuard;
    EXPECT_EQ(SafeBufferPrintf(&none, 0, "%d", 12), 0u);
    EXPECT_EQ(none, kGuard);
    EXPECT_EQ(SafeBufferPrintf(nullptr, 8, "%d", 12), 0u);
    // A NUL that a value carries ends the text there.
    char line[16];
    EXPECT_EQ(SafeBufferPrintf(line, sizeof line, "ab%cde", '\0'), 2u);
}

// A reply line is cut to its 255 characters before it is measured against
// the room left; a line that does not fit leaves the text as it was.
TEST(SafeBufferPrintf, ReplyLinesAreCutToTheLineBuffer) {
    std::vector<char> buffer(400, kGuard);
    TextReply out{buffer.data(), 300, 0};
    ASSERT_TRUE(out.Append("%s\n", std::string(299, 'y').c_str()));
    EXPECT_EQ(out.Used, TEXT_REPLY_LINE - 1);
    EXPECT_EQ(std::string(buffer.data(), out.Used), std::string(255, 'y'));
    EXPECT_FALSE(out.Append("%s", std::string(46, 'z').c_str()));
    EXPECT_EQ(out.Used, 255u);
    EXPECT_TRUE(out.Append("%s", std::string(45, 'z').c_str()));
    EXPECT_EQ(out.Left, 0u);
    EXPECT_EQ(buffer[300], kGuard);
}

}  // namespace
