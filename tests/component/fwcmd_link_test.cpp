// Key, filter, multicast, power and radio commands byte by byte, and the
// chip layer's key entry that chooses the address a key is bound to.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/common/hal_key.h"
#include "os/kernel/trace.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/chip_doubles.h"

namespace {

// The two addresses differ from their second byte on, so a test can tell which one a key was bound
// to.
const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// A key block: address, driver cipher, length, key bytes 0x10.., MIC keys
// 0x70.. and 0x80...
std::vector<uint8_t> KeyBlock(uint8_t cipher, uint8_t length) {
    std::vector<uint8_t> b(KEY_BLOCK_LEN, 0);
    std::memcpy(b.data(), kPeer, 6);
    b[KEY_BLOCK_CIPHER_AT] = cipher;
    b[KEY_BLOCK_LENGTH_AT] = length;
    // The whole key area is filled whatever length says, so a copy that runs past the length shows
    // up as non-zero bytes. For a 5-byte key, bytes 0x15 and up must not be sent.
    for (size_t i = 0; i < KEY_MAX_LEN; ++i) b[KEY_BLOCK_KEY_AT + i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < 8; ++i) {
        // The two MIC keys start at different values, so swapping them or taking key bytes in
        // their place is noticed.
        b[KEY_BLOCK_TX_MIC_AT + i] = static_cast<uint8_t>(0x70 + i);
        b[KEY_BLOCK_RX_MIC_AT + i] = static_cast<uint8_t>(0x80 + i);
    }
    return b;
}

// A station port with BSS index 1 and its peer entry, on a chip layer set to key command format 2.
// Key tests enter through AsicAddRemoveKey, the others call the command functions directly; both
// end in the recorder fw_.
class FwCmdLink : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        port0_->InUse = 1;
        // Not 0, so that the index can be told from zero padding in the payloads. BssSlots[1]
        // below has to match it.
        port0_->BssIndex = 1;
        std::memcpy(port0_->CurrentBssid, kBssid, 6);
        adapter_->BssSlots[1] = {1, port0_};
        // With format 1, AsicAddRemoveKey returns STATUS_NOT_SUPPORTED and sends nothing.
        adapter_->ChipInfo.KeyCmdFormat = 2;
        MlmeSyncInitMacTabPool(adapter_);
        MlmeSyncInitMacTab(adapter_, port0_, 1);
        ap_ = MlmeSyncMacTabMatchedRoleType(port0_, GetWlanRoleType(port0_));
        ASSERT_NE(ap_, nullptr);
    }
    void TearDown() override {
        // Has to come before the adapter is torn down; ap_ is not valid after it.
        MlmeSyncDeInitMacTab(adapter_, port0_);
        AdapterFixture::TearDown();
    }
    // Fills in what the key tests share: port 0, the peer's WLAN index and kPeer as the address.
    // Whether kPeer or the port's BSSID is sent depends on the pairwise flag, the cipher and the
    // operating mode.
    NTSTATUS Key(uint8_t add, uint32_t pairwise, const std::vector<uint8_t>& block,
                 uint8_t keyIndex = 1) {
        return AsicAddRemoveKey(adapter_, add, 0, keyIndex, ap_->WlanIndex, pairwise,
                                block.data(), kPeer);
    }

    FwCommandRecorder fw_;
    MacTableEntry* ap_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- keys

TEST_F(FwCmdLink, PairwiseCcmpKeyRecordGoldenBytesAndItWaitsForKeyDone) {
    ASSERT_EQ(Key(1, 1, KeyBlock(4, 16), 0), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 1u);
    const auto& c = fw_.Commands[0];
    EXPECT_EQ(c.CommandId, 0x07);
    EXPECT_EQ(c.Class, 0xED);
    EXPECT_EQ(c.Option, 13);  // waits for the key-done event
    std::vector<uint8_t> want(64, 0);
    // Bytes 4 to 9 are the address, 11 the firmware's cipher number, 13 the length, 14 the WLAN
    // index; the key starts at 16. Bytes 1 and 2 both follow the pairwise flag.
    const uint8_t head[16] = {1, 1, 1, 0, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 1, 4, 0, 16,
                              ap_->WlanIndex, 0};
    std::memcpy(want.data(), head, 16);
    for (size_t i = 0; i < 16; ++i) want[16 + i] = static_cast<uint8_t>(0x10 + i);
    EXPECT_EQ(c.Payload, want);
}

// A rekey without reassociation: a fragment the receive path cached under
// the old key while the firmware was switching (after the cache was emptied
// for the command) is gone once the new key is in place, so nothing can
// complete it under the new key.
TEST_F(FwCmdLink, PairwiseKeyLeavesNoFragmentOfTheOldKeyCached) {
    // Runs inside the send, after the driver has emptied the cache, and plays the receive path. It
    // takes FragLock itself, so a driver that held this lock while sending would hang here.
    fw_.OnSend = [&](const FwCommandRecorder::Command&) {
        NdisAcquireSpinLock(&adapter_->FragLock);
        adapter_->FragBuffers[3].Length = 200;
        adapter_->FragBuffers[3].Seq = 77;
        NdisReleaseSpinLock(&adapter_->FragLock);
    };
    ASSERT_EQ(Key(1, 1, KeyBlock(4, 16), 0), STATUS_SUCCESS);
    // Checks each slot, not just the one filled above; a length of 0 means that nothing is cached
    // in it.
    for (const FragmentBuffer& slot : adapter_->FragBuffers) EXPECT_EQ(slot.Length, 0u);
}

// Input of one key call and what has to come of it. For a refused key the fields after status are
// unused, since the test stops once it has seen that nothing was sent.
struct KeyCase {
    const char* name;
    uint8_t add;
    uint32_t pairwise;
    uint8_t cipher, length;
    NTSTATUS status;
    // sentLength can differ from the length given: TKIP turns 16 into 32 and an unknown cipher
    // gives 0.
    uint8_t option, fwCipher, sentLength;
    size_t keyBytes;    // key bytes copied from the block
    bool micKeys;       // TKIP's MIC keys after a 16-byte key
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyRecord : public FwCmdLink, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyRecord, CipherMapLengthAndWait) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(Key(c.add, c.pairwise, KeyBlock(c.cipher, c.length)), c.status);
    // A refusal has to leave the recorder empty; without the return, the checks below would index
    // a command that does not exist.
    if (c.status != STATUS_SUCCESS) {
        EXPECT_TRUE(fw_.Commands.empty());
        return;
    }
    ASSERT_EQ(fw_.Commands.size(), 1u);
    const auto& p = fw_.Commands[0].Payload;
    EXPECT_EQ(fw_.Commands[0].Option, c.option);
    EXPECT_EQ(p[0], c.add);
    EXPECT_EQ(p[1], c.pairwise);
    EXPECT_EQ(p[2], c.pairwise);
    EXPECT_EQ(p[11], c.fwCipher);
    EXPECT_EQ(p[13], c.sentLength);
    for (size_t i = 0; i < 32; ++i) {
        uint8_t want = i < c.keyBytes ? static_cast<uint8_t>(0x10 + i) : 0;
        // With MIC keys, record bytes 16 to 23 of the key area are 0x70 to 0x77 and bytes 24 to 31
        // are 0x80 to 0x87, transmit before receive.
        if (c.micKeys && i >= 16) want = static_cast<uint8_t>(i < 24 ? 0x70 + i - 16 : 0x80 + i - 24);
        EXPECT_EQ(p[16 + i], want) << "key byte " << i;
    }
    // The key area ends at byte 48; the rest of the 64-byte record stays zero even for a 32-byte
    // key.
    for (size_t i = 48; i < 64; ++i) EXPECT_EQ(p[i], 0);
}

// Option 13 appears for adding a pairwise key; group keys and removals get 8. The driver's cipher
// numbers are mapped, for example 2 to 5 and 3 to 2. Cipher 9 has no mapping and still succeeds,
// with cipher and length 0, while 17 keeps its number and length but carries no key bytes. TKIP's
// 32 is 16 key bytes plus two MIC keys of 8.
INSTANTIATE_TEST_SUITE_P(
    , KeyRecord,
    ::testing::Values(
        KeyCase{"GroupKeyDoesNotWait", 1, 0, 4, 16, STATUS_SUCCESS, 8, 4, 16, 16, false},
        KeyCase{"RemovalDoesNotWait", 0, 1, 4, 16, STATUS_SUCCESS, 8, 4, 16, 16, false},
        KeyCase{"Wep40", 1, 0, 1, 5, STATUS_SUCCESS, 8, 1, 5, 5, false},
        KeyCase{"Wep104", 1, 0, 2, 13, STATUS_SUCCESS, 8, 5, 13, 13, false},
        KeyCase{"TkipCarriesItsMicKeys", 1, 1, 3, 16, STATUS_SUCCESS, 13, 2, 32, 16, true},
        KeyCase{"Gcmp256HoldsThirtyTwoBytes", 1, 1, 12, 32, STATUS_SUCCESS, 13, 12, 32, 32,
                false},
        KeyCase{"Cipher17KeepsItsBytesOut", 1, 0, 17, 16, STATUS_SUCCESS, 8, 17, 16, 0, false},
        KeyCase{"UnknownCipherSendsNoKey", 1, 0, 9, 16, STATUS_SUCCESS, 8, 0, 0, 0, false},
        KeyCase{"KeyLongerThanTheRecordIsRefused", 1, 1, 12, 33, STATUS_INVALID_PARAMETER, 0, 0,
                0, 0, false},
        KeyCase{"TkipOfOtherThanSixteenIsRefused", 1, 1, 3, 32, STATUS_INVALID_PARAMETER, 0, 0,
                0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FwCmdLink, KeyAddressIsThePeersForPairwiseElseTheBssid) {
    ASSERT_EQ(Key(1, 1, KeyBlock(4, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Key(1, 0, KeyBlock(4, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Key(1, 0, KeyBlock(6, 16)), STATUS_SUCCESS);
    // From here on only the operating mode differs. The group key of cipher 6 moves from the BSSID
    // to the given address, while that of cipher 4 stays with the BSSID.
    adapter_->Defaults.OpMode = 1;
    ASSERT_EQ(Key(1, 0, KeyBlock(6, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Key(1, 0, KeyBlock(4, 16)), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 5u);
    // In the order of the calls above: pairwise, group with ciphers 4 and 6, then group with 6 and
    // 4 after the mode change.
    const bool toPeer[5] = {true, false, false, true, false};
    for (size_t i = 0; i < 5; ++i) {
        const uint8_t* want = toPeer[i] ? kPeer : kBssid;
        EXPECT_EQ(std::memcmp(fw_.Commands[i].Payload.data() + 4, want, 6), 0) << i;
    }
}

TEST_F(FwCmdLink, KeyForAMissingPortOrPeerFailsAndSendsNothing) {
    const auto block = KeyBlock(4, 16);
    // First a port number with no port, then WLAN index 17 with no entry in the table. Each call
    // has one bad argument, so each failure has one cause.
    EXPECT_EQ(AsicAddRemoveKey(adapter_, 1, 3, 0, ap_->WlanIndex, 1, block.data(), kPeer),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(AsicAddRemoveKey(adapter_, 1, 0, 0, 17, 1, block.data(), kPeer), STATUS_UNSUCCESSFUL);
    adapter_->ChipInfo.KeyCmdFormat = 1;
    EXPECT_EQ(Key(1, 1, block), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(fw_.Commands.empty());
}

TEST_F(FwCmdLink, KeyBytesNeverReachTheTrace) {
    os::TraceCapture trace;
    // Covers an accepted key, a refused one and a TKIP key with its MIC keys, because the error
    // path may log differently from the success path.
    ASSERT_EQ(Key(1, 1, KeyBlock(12, 32)), STATUS_SUCCESS);
    ASSERT_EQ(Key(1, 1, KeyBlock(12, 33)), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Key(1, 1, KeyBlock(3, 16)), STATUS_SUCCESS);
    // Shows that the capture sees the key code's messages; with an empty trace the negative checks
    // below would pass without proving anything.
    EXPECT_TRUE(trace.Contains("key"));
    // Neither the key nor a MIC key appears, as bytes in any notation.
    for (const char* needle : {"10 11 12", "10:11:12", "101112", "0x10, 0x11", "70 71 72",
                               "707172", "70:71:72", "1a:1b", "1a 1b", "1a1b"}) {
        // The needles 1a and 1b are key bytes 10 and 11, so a dump that starts in the middle of
        // the key is noticed too.
        EXPECT_FALSE(trace.Contains(needle)) << needle;
    }
}

TEST_F(FwCmdLink, DefaultKeyRecord) {
    KeyCmdRequest r;
    // The request names a port, not a BSS. Key index 2 and WLAN index 7 have to arrive in bytes 1
    // and 2 of the payload.
    r.PortNumber = 0;
    r.KeyIndex = 2;
    r.WlanIndex = 7;
    ASSERT_EQ(ZqCmdSetDefaultKeyId(adapter_, &r), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 1u);
    EXPECT_EQ(fw_.Commands[0].CommandId, 0x08);
    EXPECT_EQ(fw_.Commands[0].Option, 8);
    EXPECT_EQ(fw_.Commands[0].Payload, (std::vector<uint8_t>{1, 2, 7, 1}));
}

// ---------------------------------------------------------------- filter and multicast

TEST_F(FwCmdLink, PacketFilterAlwaysAddsMulticastAndBroadcastAndThePortKeepsTheCallers) {
    ASSERT_EQ(ZqCmdSetCurrentPacketFilter(adapter_, port0_, 0), STATUS_SUCCESS);
    ASSERT_EQ(ZqCmdSetCurrentPacketFilter(adapter_, port0_, 0x21), STATUS_SUCCESS);
    // The port keeps 0x21 as it was given, not the widened value that goes to the firmware.
    EXPECT_EQ(port0_->UserCfg.RxPacketFilter, 0x21u);
    ASSERT_EQ(fw_.Commands.size(), 2u);
    std::vector<uint8_t> want(68, 0);
    // The added bits are 0x0A: a filter of 0 is sent as 0x0A, and 0x21 as 0x21 | 0x0A = 0x2B.
    want[0] = 0x0A;
    EXPECT_EQ(fw_.Commands[0].CommandId, 0x0A);
    EXPECT_EQ(fw_.Commands[0].Option, 16);
    EXPECT_EQ(fw_.Commands[0].Payload, want);
    want[0] = 0x2B;
    EXPECT_EQ(fw_.Commands[1].Payload, want);
}

// The device id chooses the payload length, 200 or 204 bytes; the number of addresses decides
// between sending and refusal.
struct MulticastCase {
    const char* name;
    uint16_t deviceId;
    uint32_t addresses;
    NTSTATUS status;
    size_t length;
};
void PrintTo(const MulticastCase& c, std::ostream* os) { *os << c.name; }

class MulticastList : public FwCmdLink, public ::testing::WithParamInterface<MulticastCase> {};

TEST_P(MulticastList, LengthByGenerationAndAddressCap) {
    const MulticastCase& c = GetParam();
    adapter_->PciDeviceId = c.deviceId;
    std::vector<uint8_t> list(6 * c.addresses);
    // Values start at 1 and stay below 256 even for 33 addresses (198 bytes), so no list byte can
    // be mistaken for padding.
    for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(ZqCmdSetMulticastList(adapter_, port0_, list.data(),
                                    static_cast<uint32_t>(list.size())),
              c.status);
    if (c.status != STATUS_SUCCESS) {
        EXPECT_TRUE(fw_.Commands.empty());
        return;
    }
    ASSERT_EQ(fw_.Commands.size(), 1u);
    const auto& p = fw_.Commands[0].Payload;
    ASSERT_EQ(p.size(), c.length);
    // The caller passes a length in bytes; the record carries the number of addresses, so 192
    // becomes 32.
    EXPECT_EQ(p[0], c.addresses);
    EXPECT_EQ(p[4], 1);  // BSS index
    EXPECT_TRUE(std::equal(list.begin(), list.end(), p.begin() + 8));
    // The list area ends at 8 + 32 * 6 = 200, so a full list leaves nothing to check here.
    for (size_t i = 8 + list.size(); i < 200; ++i) EXPECT_EQ(p[i], 0) << i;
    // The newer generation's record is four bytes longer, and the first of them is 0xFF.
    if (c.length == 204) {
        EXPECT_EQ(p[200], 0xFF);
    }
}

// An empty list is still sent, with count 0 and at full length. 33 addresses are refused as a
// whole, not cut to 32.
INSTANTIATE_TEST_SUITE_P(
    , MulticastList,
    ::testing::Values(MulticastCase{"FirstGenerationFull", 0x3A43, 32, STATUS_SUCCESS, 200},
                      MulticastCase{"NewerGenerationFull", 0x3A45, 32, STATUS_SUCCESS, 204},
                      MulticastCase{"NewerGenerationEmpty", 0x3A55, 0, STATUS_SUCCESS, 204},
                      MulticastCase{"MoreThanThirtyTwoRefused", 0x3A43, 33,
                                    STATUS_INVALID_PARAMETER, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FwCmdLink, MulticastListRefusedForBssIndexFiveOrMore) {
    // Unlike the radio-link command, which reports success when it skips an index out of range,
    // this one returns an error.
    port0_->BssIndex = 5;
    const uint8_t one[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
    EXPECT_EQ(ZqCmdSetMulticastList(adapter_, port0_, one, 6), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZqCmdSetMulticastList(adapter_, port0_, nullptr, 6), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(fw_.Commands.empty());
}

// ---------------------------------------------------------------- power and radio

TEST_F(FwCmdLink, PowerProfileIsKeptForAStationPortOnly) {
    ASSERT_EQ(ZqCmdSetPowerCtrl(adapter_, port0_, 2), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PowerSaveProfile, 2);
    // The value 1 is sent, but the stored profile stays 2.
    ASSERT_EQ(ZqCmdSetPowerCtrl(adapter_, port0_, 1), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PowerSaveProfile, 2);
    port0_->PortType = PORT_TYPE_P2P_GO;
    ASSERT_EQ(ZqCmdSetPowerCtrl(adapter_, port0_, 3), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PowerSaveProfile, 2);
    // When the send fails, its status is returned and the stored profile keeps its old value.
    fw_.Result = STATUS_TIMEOUT;
    port0_->PortType = PORT_TYPE_STATION;
    EXPECT_EQ(ZqCmdSetPowerCtrl(adapter_, port0_, 0), STATUS_TIMEOUT);
    EXPECT_EQ(adapter_->PowerSaveProfile, 2);
    // Byte 0 is the port's BSS index, byte 1 the profile.
    EXPECT_EQ(fw_.Commands[0].Payload, (std::vector<uint8_t>{1, 2, 0, 0}));
    port0_->BssIndex = 6;  // no slot: 255
    fw_.Result = STATUS_SUCCESS;
    ASSERT_EQ(ZqCmdSetPowerCtrl(adapter_, port0_, 2), STATUS_SUCCESS);
    EXPECT_EQ(fw_.Commands.back().Payload[0], 255);
}

struct SmallCase {
    const char* name;
    // Gives commands with different parameters one signature; each lambda passes on what its
    // command needs.
    std::function<NTSTATUS(AdapterContext*, PortContext*)> send;
    uint8_t id, ext, set, option;
    std::vector<uint8_t> head;  // the first bytes; the rest is 0
    size_t length;
};
void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

class SmallCommand : public FwCmdLink, public ::testing::WithParamInterface<SmallCase> {};

TEST_P(SmallCommand, PayloadAndFraming) {
    const SmallCase& c = GetParam();
    // Categories 1 and 3 give 2 + 8 = 0x0A, the first byte UapsdTest expects.
    port0_->Cfg.APSDAC[1] = 1;  // background
    port0_->Cfg.APSDAC[3] = 1;  // voice
    ASSERT_EQ(c.send(adapter_, port0_), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 1u);
    const auto& cmd = fw_.Commands[0];
    EXPECT_EQ(cmd.CommandId, c.id);
    EXPECT_EQ(cmd.ExtendedId, c.ext);
    EXPECT_EQ(cmd.SetQuery, c.set);
    EXPECT_EQ(cmd.Option, c.option);
    // Starts from zeros at the full length, so the comparison also covers the size and the tail.
    // The head must not be longer than length.
    std::vector<uint8_t> want(c.length, 0);
    std::copy(c.head.begin(), c.head.end(), want.begin());
    EXPECT_EQ(cmd.Payload, want);
}

// Arguments are translated, not copied: radio on is 2 and off is 1, while for the LED on is 2, off
// is 3 and init is 1. Commands with id 0xED are told apart by the extended id. The power
// management word goes out low byte first, and Bluetooth is the one case here with SetQuery 0.
INSTANTIATE_TEST_SUITE_P(
    , SmallCommand,
    ::testing::Values(
        SmallCase{"UapsdTest", [](auto* a, auto* p) { return ZqCmdSetWmMPSTest(a, p); }, 0x1E, 0, 1,
                  8, {0x0A, 0, 1, 0, 1}, 5},
        SmallCase{"NicPower", [](auto* a, auto*) { return ZqCmdSendNicPowerCtrl(a, 3); }, 0x04, 0,
                  1, 8, {3}, 4},
        SmallCase{"RadioOn", [](auto* a, auto*) { return ZqCmdSetRadioOnOff(a, 1); }, 0xED, 7, 1,
                  16, {7, 2}, 32},
        SmallCase{"RadioOff", [](auto* a, auto*) { return ZqCmdSetRadioOnOff(a, 0); }, 0xED, 7, 1,
                  16, {7, 1}, 32},
        SmallCase{"LedRadioOn", [](auto* a, auto*) { return ZqCmdLedCtrl(a, 1); }, 0xED, 5, 1, 16,
                  {2}, 2},
        SmallCase{"LedRadioOff", [](auto* a, auto*) { return ZqCmdLedCtrl(a, 0); }, 0xED, 5, 1, 16,
                  {3}, 2},
        SmallCase{"LedInit", [](auto* a, auto*) { return ZqCmdLedCtrlInit(a, 1); }, 0xED, 5, 1, 16,
                  {1}, 2},
        SmallCase{"PciePm", [](auto* a, auto*) { return ZqCmdSetPciePmCtrl(a, 0x01020304); }, 0xDB,
                  0, 1, 16, {4, 3, 2, 1}, 4},
        SmallCase{"PcieLinkCounter",
                  [](auto* a, auto*) { return ZqCmdQueryPcieLinkStateCounter(a, 5); }, 0xDA, 0, 1,
                  16, {5}, 4},
        SmallCase{"BluetoothOn", [](auto* a, auto*) { return ZqCmdBtCtrl(a, 1); }, 0xED, 191, 0, 8,
                  {1}, 20},
        SmallCase{"BluetoothOff", [](auto* a, auto*) { return ZqCmdBtCtrl(a, 0); }, 0xED, 191, 0,
                  8, {0}, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FwCmdLink, LedInitOffAndUnknownBluetoothModeSendNothing) {
    // The LED has an init command but no counterpart for 0, and Bluetooth knows 0 and 1. Anything
    // else tried here fails before the send.
    EXPECT_EQ(ZqCmdLedCtrlInit(adapter_, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZqCmdBtCtrl(adapter_, 2), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(fw_.Commands.empty());
}

TEST_F(FwCmdLink, EdcaWindowsAreExponentsOnTheNewerGenerationOnly) {
    EdcaParm edca{};
    // The driver keeps windows as exponents. The first generation gets the window itself, 2^4 - 1
    // = 15; the newer one gets the 4 unchanged.
    for (int ac = 0; ac < 4; ++ac) edca.Cwmin[ac] = 4;
    adapter_->PciDeviceId = 0x3A43;
    ASSERT_EQ(ZqCmdSetEdcaParm(adapter_, port0_, edca), STATUS_SUCCESS);
    adapter_->PciDeviceId = 0x3A45;
    ASSERT_EQ(ZqCmdSetEdcaParm(adapter_, port0_, edca), STATUS_SUCCESS);
    ASSERT_EQ(fw_.Commands.size(), 2u);
    EXPECT_EQ(fw_.Commands[0].Payload[0], 15);
    EXPECT_EQ(fw_.Commands[1].Payload[0], 4);
}
