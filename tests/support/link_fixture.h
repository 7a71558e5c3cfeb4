// A station port 0 associated with one access point (its own role-0 entry
// and the AP's role-1 entry in the MAC table, the BSS slot 0 in use), with
// every firmware command the driver sends recorded in order and answered
// (key records decoded from the command's bytes).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "tests/support/adapter_fixture.h"

namespace linktest {

inline const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The key command's fields as the firmware reads them.
struct KeyFields {
    uint8_t Add = 0;
    uint32_t Pairwise = 0;
    uint8_t KeyIndex = 0;
    uint8_t WlanIndex = 0;
};

// One command as Record saw it. Key, FwCipher and KeyLength mean something only when HasKey is
// true; otherwise they keep their zero defaults.
struct LinkCall {
    std::string Name;  // the sending routine of the command id
    std::vector<uint8_t> Payload;
    bool HasKey = false;
    KeyFields Key{};
    uint8_t FwCipher = 0;  // of the key record
    uint8_t KeyLength = 0;
};

// These strings are also what Refuse matches against, so a changed spelling here silently stops a
// refusal from applying. An id without a case, such as 0x1f, becomes "cmd 0x1f" and can be refused
// under that text.
inline std::string CommandName(uint8_t id) {
    switch (id) {
        case FW_CMD_ID_BSS_INFO: return "ZqCmdSetBssInfo";
        case FW_CMD_ID_STA_REC_UPDATE: return "ZqCmdSendStaRecUpdate";
        case FW_CMD_ID_STA_REC_REMOVE: return "ZqCmdSendStaRecRemove";
        case FW_CMD_ID_PM_BSS_CONNECTED: return "ZqCmdSetPmIndicateBssConnected";
        case FW_CMD_ID_PM_BSS_DISABLE: return "ZqCmdPmDisableBss";
        case FW_CMD_ID_POWER_CTRL: return "ZqCmdSetPowerCtrl";
        case FW_CMD_ID_KEY: return "ZqCmdSetAddDeleteKey";
        case FW_CMD_ID_DEFAULT_KEY: return "ZqCmdSetDefaultKeyId";
        default: {
            char name[16];
            std::snprintf(name, sizeof name, "cmd 0x%02x", id);
            return name;
        }
    }
}

// Guards both gCalls and gRefused. It is not recursive, so no code may send a command while
// holding it: Record takes it too.
inline std::mutex gLock;
inline std::vector<LinkCall> gCalls;
// Commands the firmware refuses, by name.
inline std::vector<std::string> gRefused;

// Takes the place of the driver's send routine. The command is logged before the refusal is looked
// up, so refused commands appear in the log as well. The completion callback is ignored and never
// runs; the caller gets only the status.
inline NTSTATUS Record(PortContext*, uint8_t commandId, uint8_t, uint8_t, uint8_t, uint8_t,
                       const uint8_t* payload, uint16_t length, FwCmdCallback, void*, uint32_t) {
    std::lock_guard lock(gLock);
    LinkCall c;
    c.Name = CommandName(commandId);
    if (payload != nullptr) c.Payload.assign(payload, payload + length);
    // A key command shorter than the record is still logged with its raw payload, but HasKey stays
    // false and nothing is read past its end.
    if (commandId == FW_CMD_ID_KEY && length >= sizeof(KeyCmdRecord)) {
        KeyCmdRecord r;
        std::memcpy(&r, payload, sizeof(r));
        c.HasKey = true;
        c.Key.Add = r.Add;
        c.Key.Pairwise = r.Pairwise;
        c.Key.KeyIndex = r.KeyIndex;
        c.Key.WlanIndex = r.WlanIndex;
        c.FwCipher = r.FwCipher;
        c.KeyLength = r.KeyLength;
    }
    gCalls.push_back(c);
    const bool refused = std::find(gRefused.begin(), gRefused.end(), c.Name) != gRefused.end();
    return refused ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

}  // namespace linktest

class LinkFixture : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        {
            // The log and the refusals are globals that outlive a test, so each test starts by
            // emptying them. The inner block releases the lock before the steps below, which may
            // send commands.
            std::lock_guard lock(linktest::gLock);
            linktest::gCalls.clear();
            linktest::gRefused.clear();
        }
        // Installed before the port and table are set up, so a command sent by those steps is
        // logged too; a test that wants only its own commands calls ClearCalls first.
        gZqCmdSendSetQueryRequest = linktest::Record;
        CreatePort0();
        port0_->InUse = 1;
        port0_->BssIndex = 0;
        adapter_->BssSlots[0].InUse = 1;
        adapter_->BssSlots[0].Owner = port0_;
        adapter_->ChipInfo.PhyCfgLayout = 2;
        adapter_->ChipInfo.KeyCmdFormat = 2;
        MlmeSyncInitMacTabPool(adapter_);
        MlmeSyncInitMacTab(adapter_, port0_, 1);
        // The lookups need the table initialised just above, and ap_ is written through at once.
        // The AP's entry and the port's current BSSID then get the same address.
        own_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_DEFAULT0);
        ap_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_DEFAULT1);
        std::memcpy(ap_->Addr, linktest::kBssid, 6);
        std::memcpy(port0_->CurrentBssid, linktest::kBssid, 6);
        // The indication sequence as the connection steps leave it before
        // link up: started, association reported.
        port0_->ConnectionStarted.store(1);
        port0_->LastIndication.store(INDICATION_ASSOCIATION_COMPLETION);
        port0_->AllowedMask.store(INDICATION_MASK_ASSOCIATED);
    }
    void TearDown() override {
        // The table goes while Record is still installed and the adapter and port still exist;
        // only then is the hook cleared and the base torn down.
        MlmeSyncDeInitMacTab(adapter_, port0_);
        gZqCmdSendSetQueryRequest = nullptr;
        AdapterFixture::TearDown();
    }

    // Returns a copy made under the lock, so a test can walk it while further commands are being
    // logged.
    static std::vector<linktest::LinkCall> Calls() {
        std::lock_guard lock(linktest::gLock);
        return linktest::gCalls;
    }
    static std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& c : Calls()) names.push_back(c.Name);
        return names;
    }
    static std::vector<linktest::LinkCall> KeyCalls() {
        std::vector<linktest::LinkCall> keys;
        for (const auto& c : Calls()) {
            if (c.HasKey) keys.push_back(c);
        }
        return keys;
    }
    // Empties the log only; refusals set with Refuse stay in force.
    static void ClearCalls() {
        std::lock_guard lock(linktest::gLock);
        linktest::gCalls.clear();
    }
    // Takes a name as CommandName spells it. Each matching command fails from now until the next
    // SetUp, as nothing removes a single refusal.
    static void Refuse(const std::string& name) {
        std::lock_guard lock(linktest::gLock);
        linktest::gRefused.push_back(name);
    }

  public:
    // A key record of the OS layout {address (8), u32 length, key}.
    static std::vector<uint8_t> LengthRecord(const std::vector<uint8_t>& key,
                                             const uint8_t* address = linktest::kBssid) {
        // A 16-byte key gives 28 bytes: address in 0 to 5, zeros in 6 and 7, length 16 in 8 to 11,
        // key from 12. A null address leaves the first eight bytes zero.
        std::vector<uint8_t> r(12 + key.size(), 0);
        if (address != nullptr) std::memcpy(r.data(), address, 6);
        const uint32_t n = static_cast<uint32_t>(key.size());
        std::memcpy(r.data() + 8, &n, 4);
        std::copy(key.begin(), key.end(), r.begin() + 12);
        return r;
    }
    // Consecutive values make a key easy to find in memory: 16 bytes from 0xA1 run to 0xB0. Values
    // wrap to 0 after 0xFF.
    static std::vector<uint8_t> KeyBytes(size_t n, uint8_t first = 0xA1) {
        std::vector<uint8_t> k(n);
        for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(first + i);
        return k;
    }

  protected:
    // Management-frame protection agreed with the AP.
    void ProtectManagementFrames() {
        // Bit 7 of the RSN capabilities says that a side is capable of management-frame
        // protection; the "required" bit, 0x40, stays clear. The assignments replace whatever
        // capabilities were set before.
        port0_->OwnRsnCapabilities = 0x80;
        port0_->ApRsnCapabilities = 0x80;
        port0_->Cipher.UnicastCipher = OS_CIPHER_CCMP;
    }

  public:
    // Whether the first bytes of the key pattern starting at `first` are
    // still in the region.
    static bool HoldsPattern(const void* region, size_t size, uint8_t first, size_t length = 5) {
        const auto* p = static_cast<const uint8_t*>(region);
        const std::vector<uint8_t> pattern = KeyBytes(length, first);
        // search returns the end of the region when nothing matches, also when the region is
        // shorter than the pattern. With the defaults and first 0xA1, the bytes A1 A2 A3 A4 A5
        // must stand in a row at any offset.
        return std::search(p, p + size, pattern.begin(), pattern.end()) != p + size;
    }

  protected:
    // Both point at entries found in the MAC table during SetUp; the fixture does not free them
    // itself, and they are not for use after TearDown.
    MacTableEntry* own_ = nullptr;
    MacTableEntry* ap_ = nullptr;
};
