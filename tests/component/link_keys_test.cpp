// Key installation of a station port: every cipher stored where it belongs
// and programmed for the right peer, the refusals, removal that reaches the
// firmware and wipes every copy, and no key byte in any trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmeinfo_key.h"
#include "os/kernel/trace.h"
#include "tests/support/link_fixture.h"

namespace {

// Keys come over a link: the station port is connected (a group key for a
// station without one is refused).
class KeyFixture : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    }
};
using KeyTest = KeyFixture;

// One row holds the arguments of an install and what must be found afterwards in the key slot and
// in the last firmware command.
struct InstallCase {
    const char* name;
    uint32_t osCipher;
    uint32_t keyIndex;
    uint8_t pairwise;
    size_t keyLength;        // of the key itself
    uint8_t cipherId;        // stored in the slot
    uint8_t storedLength;    // in the slot
    bool mgmt;               // slot 4 and the management-key store
    uint8_t expectWlanOfAp;  // the firmware call names the AP's entry (else the own entry)
    uint32_t firmwarePairwise;
};

class Install : public KeyFixture, public ::testing::WithParamInterface<InstallCase> {
  protected:
    // Wraps the key in the layout its cipher is installed with: WEP takes the bare key bytes, TKIP
    // a fixed 48-byte record, and the other ciphers a record that carries its own length field.
    std::vector<uint8_t> Record(const InstallCase& c) {
        const std::vector<uint8_t> key = KeyBytes(c.keyLength);
        switch (c.osCipher) {
            case OS_CIPHER_WEP40:
            case OS_CIPHER_WEP104:
            case OS_CIPHER_WEP:
                return key;
            case OS_CIPHER_TKIP: {
                // The TKIP layout is two 4-byte lengths at offsets 8 and 12, then 32 bytes from
                // offset 16: the 16-byte key and two 8-byte MIC keys, 48 bytes in total.
                std::vector<uint8_t> r(48, 0);
                const uint32_t sixteen = 16;
                std::memcpy(r.data() + 8, &sixteen, 4);
                std::memcpy(r.data() + 12, &sixteen, 4);
                // One rising pattern runs across key and MIC keys, so the first byte of each part
                // tells where it was copied from.
                const std::vector<uint8_t> all = KeyBytes(32);
                std::copy(all.begin(), all.end(), r.begin() + 16);
                return r;
            }
            default:
                return LengthRecord(key);
        }
    }
};

TEST_P(Install, StoresAndProgramsTheKey) {
    const InstallCase& c = GetParam();
    // The BIP rows need this: without protection their key is not sent to the firmware, and the
    // check for a recorded call would fail.
    ProtectManagementFrames();
    const std::vector<uint8_t> record = Record(c);
    ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, c.keyIndex, c.osCipher,
                             static_cast<uint32_t>(record.size()), record.data(), 0, c.pairwise),
              STATUS_SUCCESS);

    // BIP keys of index 4 and 5 share the one management slot. The other keys, pairwise ones
    // included, sit in the slot of their own index.
    const GroupKeySlot& slot = port0_->GroupKeys[c.mgmt ? MGMT_KEY_SLOT : c.keyIndex];
    EXPECT_EQ(slot.Cipher, c.cipherId);
    EXPECT_EQ(slot.KeyLength, c.storedLength);
    if (c.storedLength != 0) {
        // KeyBytes starts at 0xA1 and goes up by one per byte, so a wrong copy offset changes this
        // value.
        EXPECT_EQ(slot.Key[0], 0xA1);
    }
    if (!c.mgmt) {
        EXPECT_EQ(slot.KeyType, c.pairwise != 0 ? KEY_TYPE_PAIRWISE : KEY_TYPE_GROUP);
    }
    // A pairwise key is also kept in the access point's table entry and raises the flag on the
    // adapter; the slot alone is not enough.
    if (c.pairwise != 0) {
        EXPECT_EQ(ap_->KeyLength, c.storedLength);
        EXPECT_EQ(ap_->KeyValid, 1u);
        EXPECT_EQ(adapter_->PairwiseKeyInstalled.load(), 1);
    }
    if (c.osCipher == OS_CIPHER_TKIP) {
        // The MIC keys follow the 16 key bytes: transmit starts at pattern byte 16, receive at
        // byte 24.
        EXPECT_EQ(slot.TxMic[0], 0xA1 + 16);
        EXPECT_EQ(slot.RxMic[0], 0xA1 + 24);
    }
    if (c.mgmt && c.osCipher == OS_CIPHER_BIP) {
        EXPECT_EQ(adapter_->MgmtKeys.KeyIndex, c.keyIndex);
        // The store has an entry per management index, counted from 4, so index 5 lands in entry
        // 1.
        EXPECT_EQ(adapter_->MgmtKeys.Entries[c.keyIndex - 4].KeyLength, 16);
    }

    const auto keys = KeyCalls();
    // This must stop the test on an empty list, since back() on an empty vector is undefined.
    ASSERT_FALSE(keys.empty());
    // A WEP group key produces two commands, first for the access point and then for the group.
    // The last one is the group's, which is what the WEP rows describe.
    const auto& last = keys.back();
    EXPECT_EQ(last.Key.Add, 1);
    EXPECT_EQ(last.Key.KeyIndex, c.keyIndex);
    EXPECT_EQ(last.Key.Pairwise, c.firmwarePairwise);
    EXPECT_EQ(last.Key.WlanIndex, c.expectWlanOfAp != 0 ? ap_->WlanIndex : own_->WlanIndex);
    // The expected value comes from the driver's own mapping, so this shows that the command
    // agrees with the mapping, not that the mapping itself is right.
    EXPECT_EQ(last.FwCipher, ZqCmdKeyCipher(c.cipherId).FwCipher);
}

// The generic WEP row has no size in its cipher: the 13 bytes of the key select WEP104. The
// pairwise rows use index 0 and expect the access point's entry, the others the port's own.
INSTANTIATE_TEST_SUITE_P(
    EveryCipher, Install,
    ::testing::Values(
        InstallCase{"Wep40Group", OS_CIPHER_WEP40, 0, 0, 5, CIPHER_ID_WEP40, 5, false, 0, 0},
        InstallCase{"Wep104Group", OS_CIPHER_WEP104, 1, 0, 13, CIPHER_ID_WEP104, 13, false, 0, 0},
        InstallCase{"WepAnyOf13Bytes", OS_CIPHER_WEP, 3, 0, 13, CIPHER_ID_WEP104, 13, false, 0, 0},
        InstallCase{"TkipPairwise", OS_CIPHER_TKIP, 0, 1, 16, CIPHER_ID_TKIP, 16, false, 1, 1},
        InstallCase{"CcmpPairwise", OS_CIPHER_CCMP, 0, 1, 16, CIPHER_ID_CCMP, 16, false, 1, 1},
        InstallCase{"CcmpGroupIndex2", OS_CIPHER_CCMP, 2, 0, 16, CIPHER_ID_CCMP, 16, false, 0, 0},
        InstallCase{"Gcmp256Pairwise", OS_CIPHER_GCMP256, 0, 1, 32, CIPHER_ID_GCMP256, 32, false, 1,
                    1},
        InstallCase{"BipIndex4", OS_CIPHER_BIP, 4, 0, 16, CIPHER_ID_BIP, 16, true, 0, 0},
        InstallCase{"BipIndex5", OS_CIPHER_BIP, 5, 0, 16, CIPHER_ID_BIP, 16, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The key is installed as a group key, yet the access point's entry gets it too, marked pairwise.
// That command comes first, and the group's follows on the port's own entry.
TEST_F(KeyTest, WepGroupKeyGoesToTheApAndToTheGroup) {
    const std::vector<uint8_t> key = KeyBytes(5);
    ASSERT_EQ(
        MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 1, OS_CIPHER_WEP40, 5, key.data(), 0, 0),
        STATUS_SUCCESS);
    const auto keys = KeyCalls();
    // Both entries are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Key.WlanIndex, ap_->WlanIndex);
    EXPECT_EQ(keys[0].Key.Pairwise, 1u);
    EXPECT_EQ(keys[1].Key.WlanIndex, own_->WlanIndex);
    EXPECT_EQ(keys[1].Key.Pairwise, 0u);
}

// BIP reaches the firmware only while management frames are protected; the
// driver keeps it either way.
TEST_F(KeyTest, BipKeyWithoutProtectionIsKeptButNotProgrammed) {
    const std::vector<uint8_t> record = LengthRecord(KeyBytes(16));
    ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 4, OS_CIPHER_BIP,
                             static_cast<uint32_t>(record.size()), record.data(), 0, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(port0_->GroupKeys[MGMT_KEY_SLOT].Cipher, CIPHER_ID_BIP);
    EXPECT_TRUE(KeyCalls().empty());
}

// CCMP and GCMP-256 keys of indexes 4 and 5 live whole in the management
// store and never reach the firmware's key table.
TEST_F(KeyTest, ManagementIndexesKeepWholeKeys) {
    const std::vector<uint8_t> gcmp = LengthRecord(KeyBytes(32));
    ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 5, OS_CIPHER_GCMP256,
                             static_cast<uint32_t>(gcmp.size()), gcmp.data(), 0, 0),
              STATUS_SUCCESS);
    const MgmtKeyEntry& e = adapter_->MgmtKeys.Entries[1];
    EXPECT_EQ(e.KeyLength, 32);
    // Checking the last byte catches a copy that stops after 16 of the 32 bytes.
    EXPECT_EQ(e.Key[31], 0xA1 + 31);
    EXPECT_EQ(adapter_->MgmtKeys.KeyIndex, 5);
    EXPECT_TRUE(KeyCalls().empty());
}

struct RefusalCase {
    const char* name;
    uint32_t osCipher;
    uint32_t keyIndex;
    std::vector<uint8_t> record;
};

class KeyRefusal : public KeyFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KeyRefusal, AnswersKeyRefusedAndStoresNothing) {
    const RefusalCase& c = GetParam();
    ProtectManagementFrames();
    // The last argument makes each row a pairwise install, which is why the peer's entry is
    // checked as well as the port's slots.
    EXPECT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, c.keyIndex, c.osCipher,
                             static_cast<uint32_t>(c.record.size()), c.record.data(), 0, 1),
              MakeStatus(0xC0010015));
    // All slots are checked, not just the one named by the index, so a key written to the wrong
    // place before the refusal is noticed too.
    for (const GroupKeySlot& slot : port0_->GroupKeys) EXPECT_EQ(slot.Cipher, CIPHER_ID_NONE);
    EXPECT_EQ(ap_->KeyValid, 0u);
    EXPECT_TRUE(KeyCalls().empty());
}

// Builds the length-prefixed record used for CCMP and GCMP. The record puts 12 bytes in front of
// the key, hence the 28 passed for a 16-byte key and the 44 for a 32-byte one.
std::vector<uint8_t> Ccmp(size_t n) {
    return LinkFixture::LengthRecord(LinkFixture::KeyBytes(n));
}
// A record whose length field promises 16 key bytes but which holds 12.
std::vector<uint8_t> ShortCcmp() {
    std::vector<uint8_t> r = Ccmp(16);
    // The record goes from 28 to 24 bytes while its length field still says 16, so reading the
    // promised key would run 4 bytes past the end.
    r.resize(r.size() - 4);
    return r;
}
// A TKIP record with correct lengths and full size, so the row that uses it can be refused only
// for its management index.
std::vector<uint8_t> TkipRecord() {
    std::vector<uint8_t> r(48, 0);
    const uint32_t sixteen = 16;
    std::memcpy(r.data() + 8, &sixteen, 4);
    std::memcpy(r.data() + 12, &sixteen, 4);
    return r;
}

// Most rows break one thing and keep the rest valid. CCMP takes exactly 16 bytes, hence both 15
// and 17. The TKIP row passes a 28-byte record where 48 are needed, and the index 6 row carries a
// good key. The empty row passes length 0, and its data pointer may be null.
INSTANTIATE_TEST_SUITE_P(
    BadKeys, KeyRefusal,
    ::testing::Values(RefusalCase{"UnknownCipher", 3, 0, Ccmp(16)},
                      RefusalCase{"Ccmp15Bytes", OS_CIPHER_CCMP, 0, Ccmp(15)},
                      RefusalCase{"Ccmp17Bytes", OS_CIPHER_CCMP, 0, Ccmp(17)},
                      RefusalCase{"CcmpRecordShorterThanItsLength", OS_CIPHER_CCMP, 0, ShortCcmp()},
                      RefusalCase{"Gcmp256Of16Bytes", OS_CIPHER_GCMP256, 0, Ccmp(16)},
                      RefusalCase{"Wep40Of13Bytes", OS_CIPHER_WEP40, 0, LinkFixture::KeyBytes(13)},
                      RefusalCase{"WepOf7Bytes", OS_CIPHER_WEP, 0, LinkFixture::KeyBytes(7)},
                      RefusalCase{"TkipWithoutMicKeys", OS_CIPHER_TKIP, 0, Ccmp(16)},
                      RefusalCase{"IndexBeyond5", OS_CIPHER_CCMP, 6, Ccmp(16)},
                      RefusalCase{"TkipOnManagementIndex", OS_CIPHER_TKIP, 4, TkipRecord()},
                      RefusalCase{"EmptyRecord", OS_CIPHER_CCMP, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The two failures have different answers: without a port the call is unsuccessful, while an
// address that matches no peer gets the same key-refused status as a bad key.
TEST_F(KeyTest, MissingPortOrPeerFails) {
    const std::vector<uint8_t> record = Ccmp(16);
    EXPECT_EQ(MlmeInfoAddKey(adapter_, nullptr, linktest::kBssid, 0, OS_CIPHER_CCMP, 28,
                             record.data(), 0, 1),
              STATUS_UNSUCCESSFUL);
    const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 9};
    EXPECT_EQ(
        MlmeInfoAddKey(adapter_, port0_, stranger, 0, OS_CIPHER_CCMP, 28, record.data(), 0, 1),
        MakeStatus(0xC0010015));
    // The step that programs the firmware checks the port itself, so it can also be called without
    // going through the add.
    EXPECT_EQ(MlmeInfoSetKeyToHw(adapter_, nullptr, linktest::kBssid, 0, OS_CIPHER_CCMP, 1, 0),
              STATUS_UNSUCCESSFUL);
}

// A key the firmware did not take is not reported installed.
TEST_F(KeyTest, FirmwareRefusalFailsTheInstall) {
    // Makes the recorded firmware command fail, while the key itself is valid and would otherwise
    // be accepted.
    Refuse("ZqCmdSetAddDeleteKey");
    const std::vector<uint8_t> record = Ccmp(16);
    EXPECT_NE(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 0, OS_CIPHER_CCMP, 28,
                             record.data(), 0, 1),
              STATUS_SUCCESS);
    // The flag must read 0 after the failure, so it may only stay set once the firmware has
    // accepted the key.
    EXPECT_EQ(adapter_->PairwiseKeyInstalled.load(), 0);
}

// With the remove flag a short key is not checked: it is stored with length
// 0 and taken out of the firmware.
TEST_F(KeyTest, RemoveFlagSkipsTheLengthCheck) {
    // The same 15-byte key is refused when the remove flag is 0.
    const std::vector<uint8_t> record = Ccmp(15);
    // The last two arguments are the remove flag and the pairwise flag, both set here.
    ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 0, OS_CIPHER_CCMP,
                             static_cast<uint32_t>(record.size()), record.data(), 1, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(port0_->GroupKeys[0].KeyLength, 0);
    const auto keys = KeyCalls();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].Key.Add, 0);
}

// The peer's address is found only after its pairwise key is installed. The all-zero address is
// asked again at the end, when a key exists, so that its refusal cannot come from an empty table.
TEST_F(KeyTest, KeyMappingLookup) {
    const uint8_t zero[6] = {};
    EXPECT_FALSE(MlmeInfoFindKeyMappingKey(adapter_, port0_, zero));
    EXPECT_FALSE(MlmeInfoFindKeyMappingKey(adapter_, port0_, linktest::kBssid));
    const std::vector<uint8_t> record = Ccmp(16);
    ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 0, OS_CIPHER_CCMP, 28,
                             record.data(), 0, 1),
              STATUS_SUCCESS);
    EXPECT_TRUE(MlmeInfoFindKeyMappingKey(adapter_, port0_, linktest::kBssid));
    EXPECT_FALSE(MlmeInfoFindKeyMappingKey(adapter_, port0_, zero));
}

// A new key's packet numbers start afresh, so installing one resets the
// receive replay counters it governs: a pairwise key all of the peer's
// per-TID counters, a group key the counter of its own index only. A
// refused install leaves them.
TEST_F(KeyTest, NewKeyResetsTheReplayCountersItGoverns) {
    // The two groups get different non-zero values, so a counter that was reset, or reset by the
    // wrong install, can be told apart.
    for (uint64_t& c : ap_->Ba.UcReplay) c = 500;
    for (uint64_t& c : ap_->Ba.GroupReplay) c = 700;
    const std::vector<uint8_t> record = Ccmp(16);
    // A group key with index 1 clears group counter 1 and leaves counter 2 at 700 and the unicast
    // counters at 500.
    ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 1, OS_CIPHER_CCMP, 28,
                             record.data(), 0, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(ap_->Ba.GroupReplay[1], 0u);
    EXPECT_EQ(ap_->Ba.GroupReplay[2], 700u);
    EXPECT_EQ(ap_->Ba.UcReplay[0], 500u);
    // The pairwise key then clears the unicast counters, and group counter 2 still holds 700.
    ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 0, OS_CIPHER_CCMP, 28,
                             record.data(), 0, 1),
              STATUS_SUCCESS);
    for (uint64_t c : ap_->Ba.UcReplay) EXPECT_EQ(c, 0u);
    EXPECT_EQ(ap_->Ba.GroupReplay[2], 700u);
    const uint8_t stranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    // The install above left this counter at 0, so it needs a new value to show that the refused
    // install does not touch it.
    ap_->Ba.UcReplay[3] = 9;
    EXPECT_NE(
        MlmeInfoAddKey(adapter_, port0_, stranger, 0, OS_CIPHER_CCMP, 28, record.data(), 0, 1),
        STATUS_SUCCESS);
    EXPECT_EQ(ap_->Ba.UcReplay[3], 9u);
}

// ---------------------------------------------------------------- removal

class KeyRemoval : public KeyFixture {
  protected:
    // Pairwise CCMP (pattern 0xA1..), group CCMP index 1 (0x51..), a
    // management GCMP-256 key of index 5 (0x11..), BIP index 4 (0xC1..).
    void InstallAll() {
        // Without protection the BIP key would stay out of the firmware, and the removal would
        // have one key less to take out.
        ProtectManagementFrames();
        adapter_->WowGroupKeyEnabled = 1;  // the wake-on-WLAN copy of the group key too
        // The patterns cover separate ranges: 0xA1 to 0xB0, 0x51 to 0x60, 0xC1 to 0xD0 and 0x11 to
        // 0x30. A run found in memory therefore belongs to one known key.
        const std::vector<uint8_t> pairwise = LengthRecord(KeyBytes(16, 0xA1));
        const std::vector<uint8_t> group = LengthRecord(KeyBytes(16, 0x51));
        const std::vector<uint8_t> bip = LengthRecord(KeyBytes(16, 0xC1));
        const std::vector<uint8_t> mgmt = LengthRecord(KeyBytes(32, 0x11));
        ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 0, OS_CIPHER_CCMP, 28,
                                 pairwise.data(), 0, 1),
                  STATUS_SUCCESS);
        ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 1, OS_CIPHER_CCMP, 28,
                                 group.data(), 0, 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 5, OS_CIPHER_GCMP256, 44,
                                 mgmt.data(), 0, 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(MlmeInfoAddKey(adapter_, port0_, linktest::kBssid, 4, OS_CIPHER_BIP, 28,
                                 bip.data(), 0, 0),
                  STATUS_SUCCESS);
        // Drops the install commands, so a test that follows counts only what the removal sends.
        ClearCalls();
    }
    // No byte run of any installed key is left in the driver's stores.
    void ExpectNoKeyBytes() {
        // For each key's first byte, the port's region, the peer table and the adapter's region
        // are searched in turn. The byte is cast to int in the messages because a uint8_t would
        // print as a character.
        for (uint8_t first : {0xA1, 0x51, 0xC1, 0x11}) {
            EXPECT_FALSE(HoldsPattern(static_cast<const MlmeLinkPortRegion*>(port0_),
                                      sizeof(MlmeLinkPortRegion), first))
                << std::hex << int(first);
            EXPECT_FALSE(
                HoldsPattern(&adapter_->MacTab.Entries, sizeof(adapter_->MacTab.Entries), first))
                << std::hex << int(first);
            EXPECT_FALSE(HoldsPattern(static_cast<const MlmeLinkRegion*>(adapter_),
                                      sizeof(MlmeLinkRegion), first))
                << std::hex << int(first);
        }
    }
};

TEST_F(KeyRemoval, RemoveAllTakesEveryKeyOutAndWipesTheCopies) {
    InstallAll();
    // These three checks show that the search does find the keys before the removal. Without them
    // the final check could pass simply because nothing had been stored.
    ASSERT_TRUE(HoldsPattern(static_cast<const MlmeLinkPortRegion*>(port0_),
                             sizeof(MlmeLinkPortRegion), 0xA1));
    ASSERT_TRUE(HoldsPattern(adapter_->WowGroupKey, sizeof(adapter_->WowGroupKey), 0x51));
    ASSERT_TRUE(HoldsPattern(&adapter_->MgmtKeys, sizeof(adapter_->MgmtKeys), 0x11));
    MlmeInfoWPARemoveAllKeys(adapter_, port0_);
    const auto keys = KeyCalls();
    // Four keys were installed but only three are taken out: the GCMP-256 key of index 5 never
    // reached the firmware.
    ASSERT_EQ(keys.size(), 3u);  // pairwise, group, management
    for (const auto& k : keys) {
        EXPECT_EQ(k.Name, "ZqCmdSetAddDeleteKey");
        EXPECT_EQ(k.Key.Add, 0);
    }
    // The order is fixed by the indexing: pairwise on the access point's entry, then group on the
    // port's own entry, then management.
    EXPECT_EQ(keys[0].Key.Pairwise, 1u);
    EXPECT_EQ(keys[0].Key.WlanIndex, ap_->WlanIndex);
    EXPECT_EQ(keys[1].Key.KeyIndex, 1);
    EXPECT_EQ(keys[1].Key.WlanIndex, own_->WlanIndex);
    // Index 4 is the BIP key, the one management key the firmware holds.
    EXPECT_EQ(keys[2].Key.KeyIndex, 4);
    for (const GroupKeySlot& slot : port0_->GroupKeys) EXPECT_EQ(slot.Cipher, CIPHER_ID_NONE);
    EXPECT_EQ(adapter_->PairwiseKeyInstalled.load(), 0);
    ExpectNoKeyBytes();
}

TEST_F(KeyRemoval, DeleteOneKeyRemovesItFromFirmwareAndDriver) {
    InstallAll();
    ASSERT_EQ(MlmeInfoRemoveKey(adapter_, port0_, linktest::kBssid, 1, 0), STATUS_SUCCESS);
    const auto keys = KeyCalls();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].Key.Add, 0);
    EXPECT_EQ(keys[0].Key.KeyIndex, 1);
    EXPECT_EQ(port0_->GroupKeys[1].Cipher, CIPHER_ID_NONE);
    // Clearing the cipher alone would not do; the key bytes must be gone from the port's region
    // too.
    EXPECT_FALSE(HoldsPattern(static_cast<const MlmeLinkPortRegion*>(port0_),
                              sizeof(MlmeLinkPortRegion), 0x51));
    EXPECT_EQ(port0_->GroupKeys[0].Cipher, CIPHER_ID_CCMP);  // the others stay

    // Index 0 with the pairwise flag names the access point's key, whose copy in the peer table
    // has to be wiped along with its valid mark.
    ASSERT_EQ(MlmeInfoRemoveKey(adapter_, port0_, linktest::kBssid, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(ap_->KeyValid, 0u);
    EXPECT_FALSE(HoldsPattern(&adapter_->MacTab.Entries, sizeof(adapter_->MacTab.Entries), 0xA1));
    // Index 6 is out of range and gets the same answer as on an install.
    EXPECT_EQ(MlmeInfoRemoveKey(adapter_, port0_, linktest::kBssid, 6, 0), MakeStatus(0xC0010015));
}

// The wipe takes only the adapter and is called with no removal before it, so it must clear the
// ports, the peer table and the management store by itself.
TEST_F(KeyRemoval, HaltWipesEveryKeyCopy) {
    InstallAll();
    MlmeInfoWipeAllKeyMaterial(adapter_);
    ExpectNoKeyBytes();
}

// Whatever the trace level, a key shows up in no trace line: neither as
// hex, in either case or spacing, nor as raw bytes.
TEST_F(KeyRemoval, NoKeyByteInAnyTrace) {
    // The capture has to exist before the keys are installed, or the trace lines of the install
    // would not be searched.
    os::TraceCapture capture;
    InstallAll();
    MlmeInfoWPARemoveAllKeys(adapter_, port0_);
    // An empty capture would make the searches below pass without checking anything.
    ASSERT_FALSE(capture.Lines().empty());
    for (uint8_t first : {0xA1, 0x51, 0xC1, 0x11}) {
        // Three bytes in a row are searched for, because a single one such as 11 could turn up in
        // an unrelated number. The longest form is 8 characters plus the terminator.
        char forms[4][32];
        std::snprintf(forms[0], sizeof forms[0], "%02x%02x%02x", first, first + 1, first + 2);
        std::snprintf(forms[1], sizeof forms[1], "%02X%02X%02X", first, first + 1, first + 2);
        std::snprintf(forms[2], sizeof forms[2], "%02x %02x %02x", first, first + 1, first + 2);
        std::snprintf(forms[3], sizeof forms[3], "%02X:%02X:%02X", first, first + 1, first + 2);
        // The same three bytes unformatted, to catch a key buffer that was traced as a string.
        const std::string raw{static_cast<char>(first), static_cast<char>(first + 1),
                              static_cast<char>(first + 2)};
        for (const std::string& line : capture.Lines()) {
            for (const char* f : forms) EXPECT_EQ(line.find(f), std::string::npos) << line;
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
        }
    }
}

}  // namespace
