// Group-owner channel and scan-channel controls: where the adapter's group
// owner may operate and which channels scans use, as a vendor tool steers
// them. The records are read by the scan and group-owner code when it next
// runs.
#include "driver/platform/ndiscommon/ndiscommonioctl_go.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Two country bytes, one count byte and up to 255 channels: 2 + 1 + 255 = 258.
constexpr uint32_t kGoSupportRecord = 258;
// A 4-byte head and two entries of 264 bytes: 4 + 2 * 264 = 532.
constexpr uint32_t kGoPreferredRecord = 532;
constexpr size_t kGoPreferredEntry = 264;
constexpr uint32_t kGoOperationRecord = 16;
constexpr uint32_t kScanFilterRecord = 40;
// One count byte and up to 255 entries of three bytes: 1 + 3 * 255 = 766. No 8-bit count can
// therefore lead past the record.
constexpr uint32_t kGoPhyRecord = 766;
constexpr uint32_t kGoPhyAnswer = 4;
constexpr uint32_t kPortTypeGo = 4;

// The 5 GHz channels where radar detection is required. ListChannels leaves them out; channels a
// tool names itself are not tested against this.
bool RadarChannel(uint8_t channel) {
    return (channel >= 52 && channel <= 64) || (channel >= 100 && channel <= 144);
}

// A full list drops the channel with a trace line, so callers may append without checking for
// room.
void Append(GoPhyList& list, uint8_t channel, uint8_t phyMode) {
    if (list.Count >= GO_PHY_LIST_SIZE) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "preferred list full: channel %u dropped", channel);
        return;
    }
    list.Entries[list.Count++] = {channel, phyMode};
}

void ClearPreferred(AdapterContext* adapter) { adapter->GoPreferred = GoPreferredChannelList{}; }

// The channel list's channels of a band (2.4 GHz: below 15; 5 GHz: 15 and
// above, radar channels left out), read whole under the domain lock.
void ListChannels(AdapterContext* adapter, bool low, GoPhyList& into) {
    const bool locked = DomainApplyAcquire(adapter);
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        // Entries of band 3 go to neither list, whatever their channel number.
        if (e.Band == 3) continue;
        // Channel 11 goes to the low list and 36 to the high one, while 52 is left out of both as
        // a radar channel.
        if (low ? e.ChannelNum < 15 : (e.ChannelNum >= 15 && !RadarChannel(e.ChannelNum))) {
            Append(into, e.ChannelNum, 0);
        }
    }
    if (locked) DomainApplyRelease(adapter);
}

// Returns the group-owner port only once it has started. Callers read null as no group owner
// running, whether the port is missing or merely idle.
PortContext* RunningGo(AdapterContext* adapter) {
    PortContext* go = GetPortByType(adapter, kPortTypeGo);
    return go != nullptr && go->GoStarted.load() != 0 ? go : nullptr;
}

// The choice is kept in the adapter even with no group owner running. A running one also takes it
// at once: its port is updated first, then the BSS information is sent again.
void ShowGo(AdapterContext* adapter, uint8_t hidden) {
    adapter->GoHidden = hidden;
    if (PortContext* go = RunningGo(adapter); go != nullptr) {
        go->HideSsid = hidden;
        ZqCmdSetBssInfo(adapter, go, 0);
    }
}

}  // namespace

QVO_PRIVATE_HANDLER(FuncGetGoSupportCH) {
    (void)irp;
    if (!PrivateFixedSize(length, kGoSupportRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // The country code is stored low byte first, ahead of the channel count.
    const uint16_t code = adapter->Defaults.CountryCode;
    buffer[0] = static_cast<uint8_t>(code & 0xFF);
    buffer[1] = static_cast<uint8_t>(code >> 8);
    GoPhyList usable;
    ListChannels(adapter, true, usable);
    ListChannels(adapter, false, usable);
    buffer[2] = usable.Count;
    for (uint32_t i = 0; i < usable.Count; ++i) buffer[3 + i] = usable.Entries[i].Channel;
    return STATUS_SUCCESS;
}

// Replaces the whole preference. The two entries start at 4 and 268; each has a use flag at its
// start, the band at +4, the count at +8 and the channels from +9. That leaves 264 - 9 = 255
// channel bytes, as many as the 8-bit count can name.
QVO_PRIVATE_HANDLER(FuncSetGoPreferredCH) {
    (void)irp;
    if (!PrivateFixedSize(length, kGoPreferredRecord, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    ClearPreferred(adapter);
    GoPreferredChannelList& p = adapter->GoPreferred;
    p.ListPresent = buffer[0];
    ByteReader in({buffer, kGoPreferredRecord});
    for (size_t entry = 0; entry < 2; ++entry) {
        const size_t at = 4 + entry * kGoPreferredEntry;
        if (in.U8(at) == 0) continue;
        const uint32_t band = in.U32(at + 4);
        const uint8_t count = in.U8(at + 8);
        const uint8_t* channels = buffer + at + 9;
        if (band > 2) {
            DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "preferred list entry of band %u", band);
            continue;
        }
        // A count of zero asks for every usable channel of the band: band 0 fills the 2.4 GHz
        // list, band 1 the 5 GHz list and band 2 both.
        if (count == 0) {
            if (band != 1) ListChannels(adapter, true, p.List2g);
            if (band != 0) ListChannels(adapter, false, p.List5g);
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Band 2 mixes both bands, so the number decides: 11 goes to the 2.4 GHz list and 36
            // to the 5 GHz list. Bands 0 and 1 decide alone, without looking at the number.
            const bool low = band == 0 || (band == 2 && channels[i] < 15);
            Append(low ? p.List2g : p.List5g, channels[i], 0);
        }
    }
    // Enabled only if some channel was stored; otherwise the cleared state from the start of the
    // handler stands.
    if (p.List2g.Count != 0 || p.List5g.Count != 0) p.Enable = 1;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncResetGoPreferredCH) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    ClearPreferred(adapter);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncResetGoPreferredCHPhymode) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    ClearPreferred(adapter);
    return STATUS_SUCCESS;
}

// Like FuncSetGoPreferredCH, but each channel brings its own PHY mode in a three-byte entry of
// band, PHY mode and channel. Any earlier preference is dropped first, even if no new entry is
// accepted.
QVO_PRIVATE_HANDLER(FuncSetGoPreferredCHPhymode) {
    (void)irp;
    if (!PrivateFixedSize(length, kGoPhyRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    ClearPreferred(adapter);
    GoPreferredChannelList& p = adapter->GoPreferred;
    const uint8_t count = buffer[0];
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t band = buffer[1 + 3 * i];
        const uint8_t phy = buffer[2 + 3 * i];
        const uint8_t channel = buffer[3 + 3 * i];
        // Bands count from 1 here, unlike the 0 to 2 of FuncSetGoPreferredCH. An entry outside its
        // band's channel or PHY limits is skipped and the rest still count: band 1, PHY 7, channel
        // 6 is dropped because PHY must be below 6.
        if (band == 1 && channel < 15 && phy < 6) {
            Append(p.List2g, channel, phy);
        } else if (band == 2 && channel >= 14 && phy <= 8) {
            Append(p.List5g, channel, phy);
        } else {
            DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "preferred entry %u/%u/%u skipped", band, phy,
                     channel);
        }
    }
    if (p.List2g.Count != 0 || p.List5g.Count != 0) {
        p.ListPresent = 1;
        p.Enable = 1;
        p.PhyModeControl = 1;
    }
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetGoPreferredCHPhymode) {
    (void)irp;
    if (!PrivateFixedSize(length, kGoPhyAnswer, written, needed)) return STATUS_BUFFER_OVERFLOW;
    PortContext* go = RunningGo(adapter);
    buffer[0] = go != nullptr ? 1 : 0;
    // Reports 2 for a running 5 GHz group owner and 1 otherwise, also when none runs, so byte 0
    // must be read first.
    buffer[1] = static_cast<uint8_t>((go != nullptr && go->Band == BAND_5G ? 1 : 0) + 1);
    buffer[2] = go != nullptr ? go->Channel : 0;
    buffer[3] = adapter->GoPreferred.ChosenPhyMode;
    return STATUS_SUCCESS;
}

// Only reports: nothing is read from the record and no channel is changed. The band is 0 or 1
// here, not 1 or 2 as in FuncGetGoPreferredCHPhymode, and all fields are zero when no group owner
// runs.
QVO_PRIVATE_HANDLER(FuncSetGoOperationCH) {
    (void)irp;
    if (!PrivateFixedSize(length, kGoOperationRecord, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    PortContext* go = RunningGo(adapter);
    ByteWriter out({buffer, kGoOperationRecord});
    out.U32(0, go != nullptr ? 1 : 0);
    out.U32(4, go != nullptr && go->Band == BAND_5G ? 1 : 0);
    out.U8(8, go != nullptr ? go->Channel : 0);
    out.U32(12, go != nullptr ? go->OperatingBw : 0);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetScanFilter) {
    (void)irp;
    if (!PrivateFixedSize(length, kScanFilterRecord, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The filter is marked invalid while it is rewritten and valid again only after the last
    // field, so code that checks the flag first does not start on a half-written filter.
    adapter->ScanFilterValid.store(0);
    std::memcpy(&adapter->ScanFilter, buffer, sizeof(PrivateScanFilter));
    // The length comes from the tool, so it is cut to the size of the SSID array that it
    // describes.
    if (adapter->ScanFilter.SsidLength > sizeof(adapter->ScanFilter.Ssid)) {
        adapter->ScanFilter.SsidLength = sizeof(adapter->ScanFilter.Ssid);
    }
    adapter->ScanFilterChannel = adapter->ScanFilter.Channel;
    // Channel 0 means the filter does not restrict the channel.
    adapter->ScanFilterChannelOn = adapter->ScanFilter.Channel != 0 ? 1 : 0;
    adapter->ScanFilterValid.store(1);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncResetScanFilter) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    // Marked invalid before the fields are cleared, in the same order as when the filter is set.
    adapter->ScanFilterValid.store(0);
    adapter->ScanFilter = PrivateScanFilter{};
    adapter->ScanFilterChannelOn = 0;
    adapter->ScanFilterChannel = 0;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncEnableGoShow) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    ShowGo(adapter, 0);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncDisableGoShow) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    ShowGo(adapter, 1);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetLegacyAndP2PScanCH) {
    (void)irp;
    if (!PrivateFixedSize(length, 2, written, needed)) return STATUS_BUFFER_OVERFLOW;
    adapter->LegacyP2pScanChannelOn = 0;
    // Byte 0 is the legacy scan channel and byte 1 the P2P one. Neither is checked against the
    // channel list here.
    adapter->LegacyScanChannel = buffer[0];
    adapter->P2pScanChannel = buffer[1];
    adapter->LegacyP2pScanChannelOn = 1;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncResetLegacyAndP2PScanCH) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    adapter->LegacyP2pScanChannelOn = 0;
    adapter->LegacyScanChannel = 0;
    adapter->P2pScanChannel = 0;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetGoPreferredBand5G) {
    (void)irp;
    if (!PrivateFixedSize(length, 1, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // Any nonzero byte counts as 1, and the one choice covers the group owner, the station and
    // station roaming together.
    const uint8_t prefer = buffer[0] != 0 ? 1 : 0;
    adapter->GoPrefer5G = prefer;
    adapter->StaPrefer5G = prefer;
    adapter->StaRoamPrefer5G = prefer;
    return STATUS_SUCCESS;
}
