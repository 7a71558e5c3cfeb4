// The cipher-key properties as the OS sends them: each cipher's entry reaches
// the key installer, a refused key fails the property with 0xC0010015, a
// deleted key leaves the firmware and the driver, and the default key id
// reaches the firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlmeinfo_key.h"
#include "tests/support/link_fixture.h"
#include "tests/support/wdi_adapter_fixture.h"
#include "os/wdi/cipher_keys.h"
#include "os/wdi/tlv_link.h"

namespace {

using os::wdi::TlvArray;
using os::wdi::WdiCipherKeyEntry;

// Sends the cipher-key properties through the host as the OS would and checks both the key slots
// of the port and the commands meant for the firmware. Entry builds one key, Add and Delete wrap a
// single entry in a message and return its status. The commands end up in linktest::gCalls,
// through the recorder that SetUp installs. SetUp also prepares a connected port with a peer entry
// for linktest::kBssid, the address the key entries refer to.
class KeyProperty : public WdiAdapterFixture {
  protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        {
            // The lists are shared with the recorder and so are cleared under its lock. The braces
            // release the lock before the adapter is opened.
            std::lock_guard lock(linktest::gLock);
            linktest::gCalls.clear();
            linktest::gRefused.clear();
        }
        ASSERT_EQ(Open(), STATUS_SUCCESS);
        // Installed after the open, so commands sent during the open are not among the recorded
        // calls; DefaultKeyIdReachesTheFirmware counts on finding exactly one.
        gZqCmdSendSetQueryRequest = linktest::Record;
        adapter_->ChipInfo.KeyCmdFormat = 2;
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        // The table has to be set up before the lookup below can find an entry in it.
        MlmeSyncInitMacTab(adapter_, port_, 1);
        ap_ = MlmeSyncMacTabMatchedRoleType(port_, MAC_ROLE_DEFAULT1);
        ASSERT_NE(ap_, nullptr);
        // Must match the address that Entry and Delete put into their messages.
        std::memcpy(ap_->Addr, linktest::kBssid, 6);
        // The keys of a link: the station is connected.
        port_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    }
    void TearDown() override {
        // The usual recorder goes back in before the base class tears down, so commands sent by
        // that step do not land in this file's list.
        gZqCmdSendSetQueryRequest = RecordCommand;
        port_->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
        WdiAdapterFixture::TearDown();
    }

    // One key entry; the key bytes live in the fixture until the call ends.
    WdiCipherKeyEntry Entry(uint32_t cipher, uint32_t keyId, uint32_t keyType, size_t keyLength,
                            uint32_t presence) {
        // The entry points into key_, so building a second entry overwrites the bytes of the
        // first. Send one before the next is built.
        key_.assign(keyLength, 0);
        // The bytes count up from 0xA1, so the key is not zero and can be told from a cleared
        // slot.
        for (size_t i = 0; i < keyLength; ++i) key_[i] = static_cast<uint8_t>(0xA1 + i);
        WdiCipherKeyEntry e{};
        // The address bit is added for every entry. A presence of 0 thus still names a peer but
        // carries no key, which CcmpWithoutItsKey uses.
        e.Presence = presence | os::wdi::WDI_CIPHER_KEY_ADDRESS_PRESENT;
        e.KeyId = keyId;
        e.CipherAlgorithm = cipher;
        e.KeyType = keyType;
        std::memcpy(e.KeyAddress, linktest::kBssid, 6);
        const TlvArray bytes{static_cast<uint32_t>(key_.size()), key_.data()};
        if ((presence & os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT) != 0) e.CcmpKey = bytes;
        if ((presence & os::wdi::WDI_CIPHER_KEY_GCMP_256_PRESENT) != 0) e.Gcmp256Key = bytes;
        if ((presence & os::wdi::WDI_CIPHER_KEY_BIP_PRESENT) != 0) e.BipKey = bytes;
        if ((presence & os::wdi::WDI_CIPHER_KEY_WEP_PRESENT) != 0) e.WepKey = bytes;
        if ((presence & os::wdi::WDI_CIPHER_KEY_BIP_GMAC_256_PRESENT) != 0) e.BipGmac256Key = bytes;
        if ((presence & os::wdi::WDI_CIPHER_KEY_TKIP_PRESENT) != 0) {
            // The temporal key, then 16 bytes of MIC keys.
            key_.resize(keyLength + 16, 0x5A);
            // Built afresh, because the resize changed the length and may have moved the storage
            // that the earlier descriptor points to. A 16-byte key gives 32 bytes here.
            e.TkipKeys = TlvArray{static_cast<uint32_t>(key_.size()), key_.data()};
        }
        return e;
    }
    NDIS_STATUS Add(WdiCipherKeyEntry entry) {
        os::wdi::WdiSetCipherKeysParameters p{};
        // The count is in entries here, while the key arrays count bytes. The entry is a by-value
        // parameter, so its address stays valid until the call returns.
        p.Keys = TlvArray{1, &entry};
        return host_
            .SendMessage(OID_WDI_SET_ADD_CIPHER_KEYS, Header(0), os::wdi::kWdiMsgSetAddCipherKeys,
                         &p)
            .Status;
    }
    NDIS_STATUS Delete(uint32_t keyId, uint32_t keyType) {
        WdiCipherKeyEntry e{};
        // A delete names the peer through PeerMacAddress and its own presence bit, not through the
        // KeyAddress that an added key uses, and it carries no key bytes.
        e.Presence = os::wdi::WDI_CIPHER_KEY_PEER_MAC_PRESENT;
        e.KeyId = keyId;
        e.CipherAlgorithm = OS_CIPHER_CCMP;
        e.KeyType = keyType;
        std::memcpy(e.PeerMacAddress, linktest::kBssid, 6);
        os::wdi::WdiSetCipherKeysParameters p{};
        p.Keys = TlvArray{1, &e};
        return host_
            .SendMessage(OID_WDI_SET_DELETE_CIPHER_KEYS, Header(0),
                         os::wdi::kWdiMsgSetDeleteCipherKeys, &p)
            .Status;
    }
    static std::vector<linktest::LinkCall> Calls() {
        std::lock_guard lock(linktest::gLock);
        // Returns a copy made under the lock, so a test can inspect the calls without holding it.
        return linktest::gCalls;
    }

    PortContext* port_ = nullptr;
    MacTableEntry* ap_ = nullptr;
    std::vector<uint8_t> key_;
    std::vector<uint8_t> mic_;
};

struct EntryCase {
    const char* name;
    uint32_t cipher, keyId, keyType;
    size_t keyLength;
    uint32_t presence;
    // The expected index into GroupKeys. Pairwise keys are looked up there as well, in slot 0.
    uint32_t slot;
    uint8_t cipherId;
};

class KeyEntry : public KeyProperty, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(KeyEntry, ReachesTheInstaller) {
    const EntryCase& c = GetParam();
    ASSERT_EQ(Add(Entry(c.cipher, c.keyId, c.keyType, c.keyLength, c.presence)), STATUS_SUCCESS);
    EXPECT_EQ(port_->GroupKeys[c.slot].Cipher, c.cipherId);
    // This field keeps the cipher value as the OS sent it, whereas the slot above holds the
    // driver's own id for it.
    EXPECT_EQ(adapter_->LastKeys.LastCipher, c.cipher);
}

// Key type 1 marks the pairwise rows and 0 the others. The OS has one value for WEP, so the length
// selects the variant: 13 bytes are 104 bits and give CIPHER_ID_WEP104.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, KeyEntry,
    ::testing::Values(EntryCase{"CcmpPairwise", OS_CIPHER_CCMP, 0, 1, 16,
                                os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT, 0, CIPHER_ID_CCMP},
                      EntryCase{"CcmpGroup", OS_CIPHER_CCMP, 2, 0, 16,
                                os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT, 2, CIPHER_ID_CCMP},
                      EntryCase{"Gcmp256Pairwise", OS_CIPHER_GCMP256, 0, 1, 32,
                                os::wdi::WDI_CIPHER_KEY_GCMP_256_PRESENT, 0, CIPHER_ID_GCMP256},
                      EntryCase{"TkipGroup", OS_CIPHER_TKIP, 1, 0, 16,
                                os::wdi::WDI_CIPHER_KEY_TKIP_PRESENT, 1, CIPHER_ID_TKIP},
                      EntryCase{"Wep104", OS_CIPHER_WEP, 0, 0, 13, os::wdi::WDI_CIPHER_KEY_WEP_PRESENT, 0,
                                CIPHER_ID_WEP104},
                      EntryCase{"Bip", OS_CIPHER_BIP, 4, 0, 16, os::wdi::WDI_CIPHER_KEY_BIP_PRESENT, 4,
                                CIPHER_ID_BIP},
                      EntryCase{"BipGmac256", OS_CIPHER_BIP_GMAC256, 4, 0, 32,
                                os::wdi::WDI_CIPHER_KEY_BIP_GMAC_256_PRESENT, 4, CIPHER_ID_BIP_GMAC256}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    uint32_t cipher, keyId;
    size_t keyLength;
    uint32_t presence;
    // Applies to rows that do not name a type; GroupIndexBeyond5 sets 0, because it tests the
    // index of a group key.
    uint32_t keyType = 1;
};

class RefusedEntry : public KeyProperty, public ::testing::WithParamInterface<RefusedCase> {};

// The OS is told when its key was not installed.
TEST_P(RefusedEntry, FailsWithKeyRefused) {
    const RefusedCase& c = GetParam();
    EXPECT_EQ(Add(Entry(c.cipher, c.keyId, c.keyType, c.keyLength, c.presence)),
              MakeStatus(0xC0010015));
    // A refused key must leave every slot empty, and the check after this one shows that no
    // command went out for it either.
    for (const GroupKeySlot& slot : port_->GroupKeys) EXPECT_EQ(slot.Cipher, CIPHER_ID_NONE);
    EXPECT_TRUE(Calls().empty());
}

// Each row breaks one condition. 15 and 17 bytes lie on either side of the 16 that CCMP needs, 8
// bytes match no WEP key size, and index 6 is the first one past the last slot.
INSTANTIATE_TEST_SUITE_P(
    BadEntries, RefusedEntry,
    ::testing::Values(
        RefusedCase{"UnknownCipher", 0x100, 0, 16, os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT},
        RefusedCase{"Ccmp17Bytes", OS_CIPHER_CCMP, 0, 17, os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT},
        RefusedCase{"Ccmp15Bytes", OS_CIPHER_CCMP, 0, 15, os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT},
        RefusedCase{"CcmpWithoutItsKey", OS_CIPHER_CCMP, 0, 16, 0},
        RefusedCase{"Gcmp256Of16Bytes", OS_CIPHER_GCMP256, 0, 16,
                    os::wdi::WDI_CIPHER_KEY_GCMP_256_PRESENT},
        RefusedCase{"WepOf8Bytes", OS_CIPHER_WEP, 0, 8, os::wdi::WDI_CIPHER_KEY_WEP_PRESENT},
        RefusedCase{"GroupIndexBeyond5", OS_CIPHER_CCMP, 6, 16,
                    os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What the OS's supplicant sends after a handshake (pairwise key, GTK and
// IGTK, group keys bound to the broadcast address) is installed.
TEST_F(KeyProperty, TheSupplicantsKeysAreInstalled) {
    auto supplied = [](os::wdi::SuppliedKeyKind kind, os::crypto::Cipher cipher, uint8_t id) {
        os::wdi::SuppliedKey k;
        k.kind = kind;
        k.cipher = cipher;
        k.keyId = id;
        // The filling is 0x30 plus the key id, so a stored byte tells which key it came from: 0x31
        // in slot 1 is the group key with id 1.
        k.key = os::crypto::SecretBytes(
            std::vector<uint8_t>(os::crypto::CipherKeyLength(cipher), static_cast<uint8_t>(0x30 + id)));
        if (kind == os::wdi::SuppliedKeyKind::Pairwise) {
            std::copy(linktest::kBssid, linktest::kBssid + 6, k.peer.begin());
        } else {
            k.peer.fill(0xFF);
        }
        return k;
    };
    std::vector<os::wdi::SuppliedKey> keys;
    keys.push_back(supplied(os::wdi::SuppliedKeyKind::Pairwise, os::crypto::Cipher::Ccmp128, 0));
    keys.push_back(supplied(os::wdi::SuppliedKeyKind::Group, os::crypto::Cipher::Ccmp128, 1));
    keys.push_back(supplied(os::wdi::SuppliedKeyKind::Management, os::crypto::Cipher::BipCmac128, 4));
    // The installer works through the same host, so its keys take the property path that the other
    // tests use.
    os::wdi::KeyCipherInstaller installer(host_, 0);
    EXPECT_EQ(installer.Install(keys), STATUS_SUCCESS);
    EXPECT_EQ(port_->GroupKeys[0].Cipher, CIPHER_ID_CCMP);
    EXPECT_EQ(port_->GroupKeys[1].Cipher, CIPHER_ID_CCMP);
    EXPECT_EQ(port_->GroupKeys[1].Key[0], 0x31);
    EXPECT_EQ(port_->GroupKeys[MGMT_KEY_SLOT].Cipher, CIPHER_ID_BIP);
    // The management key's own id is kept apart from its slot and has to match the id that was
    // supplied.
    EXPECT_EQ(adapter_->MgmtKeys.KeyIndex, 4);
}

TEST_F(KeyProperty, NoKeyEntryIsRefused) {
    // The message is valid but lists no key. It gets the same status as a bad key, not a success
    // for having nothing to do.
    os::wdi::WdiSetCipherKeysParameters p{};
    EXPECT_EQ(host_
                  .SendMessage(OID_WDI_SET_ADD_CIPHER_KEYS, Header(0),
                               os::wdi::kWdiMsgSetAddCipherKeys, &p)
                  .Status,
              MakeStatus(0xC0010015));
}

TEST_F(KeyProperty, DeleteRemovesTheKey) {
    // The key must be present first, or the empty slot checked at the end would prove nothing.
    ASSERT_EQ(Add(Entry(OS_CIPHER_CCMP, 1, 0, 16, os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT)), STATUS_SUCCESS);
    ASSERT_EQ(Delete(1, 0), STATUS_SUCCESS);
    const auto calls = Calls();
    // Needed before back() is used, which has no defined result on an empty vector.
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().HasKey);
    // The add was recorded too, so the last call is the one to look at; Add is 0 when the key is
    // being removed.
    EXPECT_EQ(calls.back().Key.Add, 0);
    EXPECT_EQ(calls.back().Key.KeyIndex, 1);
    EXPECT_EQ(port_->GroupKeys[1].Cipher, CIPHER_ID_NONE);
    // The key bytes are wiped as well, not just the cipher id; the first byte was 0xA1 while the
    // key was installed.
    EXPECT_EQ(port_->GroupKeys[1].Key[0], 0);
}

TEST_F(KeyProperty, DefaultKeyIdReachesTheFirmware) {
    // No presence bit is set, so the zero in KeyId does not count as a choice of key 0 and the
    // property is refused.
    os::wdi::WdiSetDefaultKeyIdParameters p{};
    EXPECT_EQ(
        host_
            .SendMessage(OID_WDI_SET_DEFAULT_KEY_ID, Header(0), os::wdi::kWdiMsgSetDefaultKeyId, &p)
            .Status,
        MakeStatus(0xC0010015));
    p.Presence = os::wdi::WDI_DEFAULT_KEY_ID_PRESENT;
    p.KeyId = 2;
    ASSERT_EQ(
        host_
            .SendMessage(OID_WDI_SET_DEFAULT_KEY_ID, Header(0), os::wdi::kWdiMsgSetDefaultKeyId, &p)
            .Status,
        STATUS_SUCCESS);
    EXPECT_EQ(port_->DefaultKeyId, 2);
    const auto calls = Calls();
    // One call in total: the refused attempt above must not have sent anything.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Name, "ZqCmdSetDefaultKeyId");
    ASSERT_EQ(calls[0].Payload.size(), 4u);
    EXPECT_EQ(calls[0].Payload[1], 2u);  // {BSS index, key index, WLAN index, 1}
}

}  // namespace
