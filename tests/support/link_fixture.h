// A station port 0 associated with one access point (its own role-0 entry
// and the AP's role-1 entry in the MAC table, the BSS slot 0 in use), with
// the link and key commands answered by a stand-in that records every call
// in order (key requests copied, since the slot they point at changes).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link_stubs.h"
#include "tests/support/adapter_fixture.h"

namespace linktest {

inline const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct LinkCall {
    std::string Name;
    uint32_t Value = 0;
    bool HasKey = false;
    KeyCmdRequest Key{};
    uint8_t Cipher = 0;  // of the key material at the time of the call
    uint8_t KeyLength = 0;
};

inline std::mutex gLock;
inline std::vector<LinkCall> gCalls;
// Commands the stand-in refuses, by name.
inline std::vector<std::string> gRefused;

inline NTSTATUS Record(AdapterContext*, const ZqCmdLinkCall& call) {
    std::lock_guard lock(gLock);
    LinkCall c;
    c.Name = call.Name;
    c.Value = call.Value;
    if (call.Key != nullptr) {
        c.HasKey = true;
        c.Key = *call.Key;
        if (call.Key->KeyMaterial != nullptr) {
            c.Cipher = call.Key->KeyMaterial->Cipher;
            c.KeyLength = call.Key->KeyMaterial->KeyLength;
        }
        c.Key.KeyMaterial = nullptr;
    }
    gCalls.push_back(c);
    const bool refused = std::find(gRefused.begin(), gRefused.end(), c.Name) != gRefused.end();
    return refused ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

inline NTSTATUS AnswerCommand(PortContext*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                              const uint8_t*, uint16_t, FwCmdCallback, void*, uint32_t) {
    return STATUS_SUCCESS;
}

}  // namespace linktest

class LinkFixture : public AdapterFixture {
  protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        {
            std::lock_guard lock(linktest::gLock);
            linktest::gCalls.clear();
            linktest::gRefused.clear();
        }
        gZqCmdLinkStandIn = linktest::Record;
        gZqCmdSendSetQueryRequest = linktest::AnswerCommand;
        CreatePort0();
        port0_->InUse = 1;
        port0_->BssIndex = 0;
        adapter_->BssSlots[0].InUse = 1;
        adapter_->BssSlots[0].Owner = port0_;
        adapter_->ChipInfo.PhyCfgLayout = 2;
        MlmeSyncInitMacTabPool(adapter_);
        MlmeSyncInitMacTab(adapter_, port0_, 1);
        own_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_DEFAULT0);
        ap_ = MlmeSyncMacTabMatchedRoleType(port0_, MAC_ROLE_DEFAULT1);
        std::memcpy(ap_->Addr, linktest::kBssid, 6);
        std::memcpy(port0_->CurrentBssid, linktest::kBssid, 6);
    }
    void TearDown() override {
        MlmeSyncDeInitMacTab(adapter_, port0_);
        gZqCmdLinkStandIn = nullptr;
        gZqCmdSendSetQueryRequest = nullptr;
        AdapterFixture::TearDown();
    }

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
    static void ClearCalls() {
        std::lock_guard lock(linktest::gLock);
        linktest::gCalls.clear();
    }
    static void Refuse(const std::string& name) {
        std::lock_guard lock(linktest::gLock);
        linktest::gRefused.push_back(name);
    }

  public:
    // A key record of the OS layout {address (8), u32 length, key}.
    static std::vector<uint8_t> LengthRecord(const std::vector<uint8_t>& key,
                                             const uint8_t* address = linktest::kBssid) {
        std::vector<uint8_t> r(12 + key.size(), 0);
        if (address != nullptr) std::memcpy(r.data(), address, 6);
        const uint32_t n = static_cast<uint32_t>(key.size());
        std::memcpy(r.data() + 8, &n, 4);
        std::copy(key.begin(), key.end(), r.begin() + 12);
        return r;
    }
    static std::vector<uint8_t> KeyBytes(size_t n, uint8_t first = 0xA1) {
        std::vector<uint8_t> k(n);
        for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(first + i);
        return k;
    }

  protected:
    // Management-frame protection agreed with the AP.
    void ProtectManagementFrames() {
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
        return std::search(p, p + size, pattern.begin(), pattern.end()) != p + size;
    }

  protected:
    MacTableEntry* own_ = nullptr;
    MacTableEntry* ap_ = nullptr;
};
