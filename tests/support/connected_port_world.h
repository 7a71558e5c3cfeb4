// A bare adapter with port 0 connected as a station to one BSS, as the
// connected-beacon action reads it: the candidate entry of the BSS, the
// AP's peer entry, the link's SSID and BSSID, the scan buffers, the
// channel list of the world plan. Firmware
// commands go to a counter instead of a transport. For routine-level
// tests, the fuzz target and the benchmark of the connected beacons.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd.h"

namespace connectedworld {

inline constexpr uint8_t kBssid[6] = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x21};
inline constexpr char kSsid[] = "wpa2lab";
inline constexpr uint8_t kChannel = 36;

inline std::atomic<uint32_t>& CommandCount() {
    static std::atomic<uint32_t> count{0};
    return count;
}
inline std::atomic<uint8_t>& LastCommandId() {
    static std::atomic<uint8_t> id{0};
    return id;
}
inline NTSTATUS CountCommand(PortContext*, uint8_t commandId, uint8_t, uint8_t, uint8_t, uint8_t,
                             const uint8_t*, uint16_t, FwCmdCallback, void*, uint32_t) {
    ++CommandCount();
    LastCommandId() = commandId;
    return STATUS_SUCCESS;
}

// A beacon of the connected BSS: SSID, rates, DS channel, TIM, HT
// capabilities (40 MHz capable) and operation, WMM parameters.
inline std::vector<uint8_t> Beacon(const uint8_t bssid[6], const char* ssid, uint8_t channel,
                                   uint8_t htOpByte1 = 0, std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> f(BEACON_FIXED_LEN, 0);
    f[0] = 0x80;
    std::memset(&f[4], 0xFF, 6);
    std::memcpy(&f[10], bssid, 6);
    std::memcpy(&f[16], bssid, 6);
    f[32] = 100;
    f[34] = 0x11;
    auto add = [&](std::initializer_list<uint8_t> e) { f.insert(f.end(), e); };
    const size_t n = std::strlen(ssid);
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(n));
    f.insert(f.end(), ssid, ssid + n);
    add({1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    add({3, 1, channel});
    add({5, 4, 0, 1, 0, 0});
    std::vector<uint8_t> ht(28, 0);
    ht[0] = 45, ht[1] = 26, ht[2] = 0x6E, ht[5] = 0xFF, ht[6] = 0xFF;
    f.insert(f.end(), ht.begin(), ht.end());
    std::vector<uint8_t> op(24, 0);
    op[0] = 61, op[1] = 22, op[2] = channel, op[3] = htOpByte1;
    f.insert(f.end(), op.begin(), op.end());
    add({221, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x01, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27,
         0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00});
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

struct World {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    MacTableEntry* ap = nullptr;
    World() {
        adapter->Registry.FWBuildScnChList = 1;
        adapter->ChipInfo.MaxBandwidth = 3;
        port->Adapter = adapter.get();
        port->PortType = PORT_TYPE_STATION;
        port->PhyMode = PHY_11BGN_MIXED;
        port->HtEnable = 1;
        adapter->Ports[0] = port.get();
        MlmeQueueReset(&adapter->Mlme);
        MlmeRepositTableInit(adapter.get());
        MlmeSyncInitMacTabPool(adapter.get());
        MlmeSyncInitMacTab(adapter.get(), port.get(), 1);
        ap = MlmeSyncMacTabMatchedRoleType(port.get(), MAC_ROLE_DEFAULT1);
        cnmInitAndGetBssIndexForPort(adapter.get(), port.get());
        // The channel list of the world plan, as the open builds it: a
        // switch is followed only to a channel it holds.
        NdisAllocateSpinLock(&adapter->ChannelListLock);
        rlmDomainSetCountry(adapter.get(), 'D', 'F');
        DomainGetDomainInfo(adapter.get());
        DomainBuildChannelList(adapter.get(), port.get());
        gZqCmdSendSetQueryRequest = &CountCommand;
        Reset();
    }
    ~World() {
        gZqCmdSendSetQueryRequest = nullptr;
        MlmeFreeRepositTable(adapter.get());
    }
    // Back to the connected state on channel 36 at 20 MHz.
    void Reset() {
        PortContext& p = *port;
        std::memcpy(p.CurrentBssid, kBssid, 6);
        p.CurrSsidLen = static_cast<uint8_t>(std::strlen(kSsid));
        std::memcpy(p.CurrSsid, kSsid, p.CurrSsidLen);
        p.Channel = kChannel;
        p.PortCentralChannel = kChannel;
        p.Band = BAND_5G;
        p.OperatingBw = 0;
        p.PortFlags.store(PORT_FLAG_CONNECTED);
        p.CsaBeaconLossGrace = 0;
        BssTable& c = adapter->ConnectAttempt.CandidateTab;
        BssTableInit(&c);
        c.Count = 1;
        BssEntry& e = c.Entries[0];
        std::memcpy(e.Bssid, kBssid, 6);
        e.Channel = kChannel;
        e.Band = BAND_5G;
        e.SsidLen = p.CurrSsidLen;
        std::memcpy(e.Ssid, kSsid, e.SsidLen);
        e.Valid = 1;
        BssTableReindex(&c);
        if (ap != nullptr) {
            std::memcpy(ap->Addr, kBssid, 6);
            std::memset(ap->HtOperation, 0, sizeof ap->HtOperation);
            ap->HtOperation[0] = kChannel;
            ap->VhtChannelWidth = ap->VhtCentreSeg0 = ap->VhtCentreSeg1 = 0;
        }
        std::memset(adapter->TargetBssCaps.ApHtOperation, 0, 22);
        adapter->TargetBssCaps.ApHtOperation[0] = kChannel;
        port->Edca.ParamSetCount = 1;
    }
    // The frame as the receive path hands it to the MLME.
    static void Fill(MlmeQueueElement* e, const std::vector<uint8_t>& frame, uint8_t channel = kChannel) {
        e->MachineId = SYNC_STATE_MACHINE;
        e->MsgId = SyncMsgPeerBeacon;
        e->PortIndex = 0;
        e->Rssi[0] = e->Rssi[1] = e->Rssi[2] = -45;
        e->RecvBand = 2;
        e->RecvChannel = channel;
        e->BodyLength = static_cast<uint32_t>(std::min<size_t>(frame.size(), MAX_MLME_MSG_LEN));
        std::memcpy(e->Body, frame.data(), e->BodyLength);
    }
};

}  // namespace connectedworld
