// The transmit-vector text of the status reports: the field layout of each
// chip generation, the OFDM rate names, the signed half-dB power and the
// vector that is not there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/Common/dbg_txrate.h"
#include "tests/support/adapter_fixture.h"

namespace {

class TxRateText : public AdapterFixture {
protected:
    std::string Vector(uint16_t chip, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t room = 512,
                       NTSTATUS expected = STATUS_SUCCESS) {
        adapter_->PciDeviceId = chip;
        uint8_t v[12];
        const uint32_t words[3] = {w0, w1, w2};
        std::memcpy(v, words, sizeof v);
        std::string buffer(room, '\0');
        TextReply reply{buffer.data(), room, 0};
        EXPECT_EQ(print_driver_tx_vector_info(adapter_, v, &reply), expected);
        EXPECT_EQ(reply.Used + reply.Left, room);
        return buffer.substr(0, reply.Used);
    }
};

TEST_F(TxRateText, OfdmNames) {
    EXPECT_STREQ(varna3x_to_ofdm_rate_str(11), "6M");
    EXPECT_STREQ(varna3x_to_ofdm_rate_str(12), "54M");
    EXPECT_STREQ(varna3x_to_ofdm_rate_str(7), "N/A");
}

TEST_F(TxRateText, VectorLayoutsPerGeneration) {
    struct Case {
        const char* name;
        uint16_t chip;
        uint32_t w0, w1, w2;
        const char* text;
    };
    const Case cases[] = {
        {"no vector", 0x3A43, 0xFFFFFFFF, 0, 0, "Last TX Rate         = N/A\n"},
        // First generation: OFDM 6M (code 11 in W2), 20 MHz, power 0xF3 (-13 half-dB).
        {"first gen OFDM", 0x3A43, 0x00F31000, 0, 11,
         "Last TX Rate         = 6M, BW20, OFDM, BCC\nChip Out TX Power    = -6.5 dBm\n"},
        // First generation: VHT, 80 MHz, STBC, short GI, MCS 8, LDPC, three streams, +6.0.
        {"first gen VHT", 0x3A42, 0x000C4240, 0x04000000, 0x288,
         "Last TX Rate         = NSS3_MCS8, BW80, SGI, VHT, STBC, LDPC\n"
         "Chip Out TX Power    = +6.0 dBm\n"},
        // Other chips: code and streams in W0, GI in W2 bit 27, a 7-bit power.
        {"other CCK", 0x3A60, 0x7A000003, 0, 0,
         "Last TX Rate         = 11M, BW20, LP, CCK, BCC\nChip Out TX Power    = -3.0 dBm\n"},
        {"other HT", 0x3A60, 0x0C202487, 0, 0x08000000,
         "Last TX Rate         = MCS7, BW40, SGI, MM, LDPC\nChip Out TX Power    = +6.0 dBm\n"},
        // Kestrel: streams in W2 bits 28-30; HE SU is its mode name.
        {"kestrel HE", 0x3A45, 0x00018100, 0, 0x30000005,
         "Last TX Rate         = NSS4_MCS5, BW40, LGI, HE_SU, BCC\nChip Out TX Power    = +0.5 dBm\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Vector(c.chip, c.w0, c.w1, c.w2), c.text);
    }
}

TEST_F(TxRateText, PieceThatDoesNotFitEndsTheCallKeepingWhatFitted) {
    const std::string text = Vector(0x3A43, 0x00F31000, 0, 11, 30, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(text, "Last TX Rate         = 6M, ");
}

}  // namespace
