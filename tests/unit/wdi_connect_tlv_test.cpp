// The connect task's WDI message: its bytes as the OS sends them, and the
// candidate containers with their presence bits read back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/wdi/tlv.h"

namespace {

using namespace os::wdi;

// Serializes a connect request with one candidate, compares it with handwritten bytes, then parses
// the same buffer back and checks the presence bits and a few fields. The parameters point at
// local variables, which must outlive the TlvGenerate call. The parsed structure and the generated
// buffer are released separately at the end. The companion test feeds the parser a handwritten
// message whose candidate is incomplete.
TEST(WdiConnectTlv, GoldenBytesOfAConnectMessage) {
    WdiConnectParameters r{};
    r.Settings.RequestKind = 1;
    r.Settings.ExcludeUnencrypted = 1;
    r.Settings.RoamNeededReason = 0x11223344;
    r.Settings.BypassBetterApCheck = 1;
    uint8_t ssid[] = {'a', 'b'};
    uint32_t auth = 7, unicast = 4, multicast[] = {4, 2};
    r.Ssid = {2, ssid};
    r.AuthAlgorithms = {1, &auth};
    r.UnicastCiphers = {1, &unicast};
    r.MulticastCiphers = {2, multicast};
    WdiConnectBssEntry bss{};
    bss.Presence = WDI_CONNECT_BSS_PMKID_PRESENT;
    const uint8_t bssid[6] = {2, 1, 2, 3, 4, 5};
    std::memcpy(bss.Bssid, bssid, 6);
    std::memset(bss.Pmkid, 0xAA, 16);
    r.Presence = WDI_CONNECT_BSS_LIST_PRESENT;
    r.BssEntries = {1, &bss};

    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(TlvGenerate(kWdiMsgTaskConnect, &r, nullptr, &out, &length), STATUS_SUCCESS);
    // This element takes 4 + 16 = 20 bytes. With the BSSID element of 4 + 6 = 10 it makes up the
    // candidate's announced length of 30.
    std::vector<uint8_t> pmkidTlv = {0x0F, 0x01, 16, 0};
    pmkidTlv.insert(pmkidTlv.end(), 16, 0xAA);
    std::vector<uint8_t> expected = {
        0x01, 0x01, 14, 0, 1, 0, 1, 0, 0, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 0,  // settings
        0x02, 0x01, 2, 0, 'a', 'b',                                               // SSID
        0x03, 0x01, 4, 0, 7, 0, 0, 0,                                             // auth
        0x04, 0x01, 4, 0, 4, 0, 0, 0,                                             // unicast
        0x05, 0x01, 8, 0, 4, 0, 0, 0, 2, 0, 0, 0,                                 // multicast
        0x0E, 0x01, 30, 0,                                                        // candidate
        0x70, 0x00, 6, 0, 2, 1, 2, 3, 4, 5};
    expected.reserve(expected.size() + pmkidTlv.size());  // the optimiser's bounds check takes one allocation
    expected.insert(expected.end(), pmkidTlv.begin(), pmkidTlv.end());
    EXPECT_EQ(std::vector<uint8_t>(out, out + length), expected);

    WdiConnectParameters back{};
    ASSERT_EQ(TlvParse(kWdiMsgTaskConnect, {out, length}, nullptr, &back, sizeof back),
              STATUS_SUCCESS);
    EXPECT_EQ(back.Presence, WDI_CONNECT_BSS_LIST_PRESENT);
    // Copied to a local first, because EXPECT_EQ takes its arguments by reference and a packed
    // field cannot be bound to one.
    const uint32_t reason = back.Settings.RoamNeededReason;
    EXPECT_EQ(reason, 0x11223344u);
    ASSERT_EQ(back.BssEntries.Count, 1u);
    const auto* entry = static_cast<const WdiConnectBssEntry*>(back.BssEntries.Elements);
    EXPECT_EQ(entry->Presence, WDI_CONNECT_BSS_PMKID_PRESENT);
    EXPECT_EQ(entry->Pmkid[15], 0xAA);
    // Only after the last read through entry, which points into memory held by back.
    TlvCleanup(kWdiMsgTaskConnect, &back);
    TlvFreeGenerated(out);
}

TEST(WdiConnectTlv, CandidateWithoutBssidIsRefused) {
    // A candidate container holding only a PMKID.
    std::vector<uint8_t> tlvs = {0x01, 0x01, 14, 0};
    tlvs.insert(tlvs.end(), 14, 0);
    // Adds the SSID, authentication and cipher elements with length 0, low type byte first, so
    // they are present and the candidate is reached with just its BSSID missing.
    for (uint16_t type : {0x0102, 0x0103, 0x0104, 0x0105}) {
        tlvs.insert(tlvs.end(), {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0});
    }
    // The length 20 covers the PMKID element exactly, 4 + 16 bytes, so the container itself is
    // well formed.
    tlvs.insert(tlvs.end(), {0x0E, 0x01, 20, 0, 0x0F, 0x01, 16, 0});
    tlvs.insert(tlvs.end(), 16, 0x55);
    WdiConnectParameters r{};
    EXPECT_NE(TlvParse(kWdiMsgTaskConnect, tlvs, nullptr, &r, sizeof r), STATUS_SUCCESS);
    // The refused parse leaves no candidate array behind, so there is nothing to clean up.
    EXPECT_EQ(r.BssEntries.Elements, nullptr);
}

}  // namespace
