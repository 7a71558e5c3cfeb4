/*
 * Chooses the group owner's channel and derives the HT and VHT settings and port width that go
 * with it. P2pGoChooseChannel returns a channel without storing it; P2pSetDefaultGOHt then works
 * from port->Channel and fills the group's Ht record, which the beacon code announces. The group
 * record is found through P2pGroupOf, by port number. The adapter's channel list is read between
 * DomainApplyAcquire and DomainApplyRelease, and the release is made only if the acquire returned
 * true.
 */
#include "driver/Common/p2p/p2p_go_channel.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_types.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint32_t kPeerListMax = 118;

bool Radar(uint8_t channel) {
    return (channel >= 50 && channel <= 64) || (channel >= 100 && channel <= 144);
}

// Takes no lock itself, so callers hold the domain acquire around it. Entries of band 3 do not
// count, so a number listed only there is not found.
bool InAdapterList(AdapterContext* adapter, uint8_t channel) {
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        if (e.ChannelNum == channel && e.Band != 3) return true;
    }
    return false;
}

// The first usable channel of the band of 'like' (2.4 GHz when like is 14
// or below), 0 when there is none.
uint8_t FirstUsableOfBand(AdapterContext* adapter, bool fiveGhz) {
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        // With fiveGhz set and a list of 1, 6, 52, 36, the first two are of the wrong band, 52
        // needs radar detection, and 36 is returned.
        if (e.Band == 3 || (e.ChannelNum > 14) != fiveGhz || Radar(e.ChannelNum)) continue;
        return e.ChannelNum;
    }
    return 0;
}

// The list ends at the first 0, at its size or at kPeerListMax, whichever comes first: 36, 40, 0,
// 44 counts 2. The cap also keeps the pick array in P2pCheckAndUpdateGroupChannel from
// overrunning.
size_t PeerCount(std::span<const uint8_t> list) {
    size_t n = 0;
    while (n < list.size() && n < kPeerListMax && list[n] != 0) ++n;
    return n;
}

// Only port 0 is considered, and only while it is connected; otherwise the group has no station
// link to follow.
PortContext* StationPort(AdapterContext* adapter) {
    PortContext* station = adapter->Ports[0];
    return station != nullptr && MlmeCntlPortConnected(station) ? station : nullptr;
}

// Port 0's channel a group may share: not a radar or 2.4 GHz 12-14 channel,
// not 6 GHz.
bool Followable(const PortContext* station) {
    if (station->Band == BAND_6G) return false;
    if (station->Channel > 14) return !Radar(station->Channel);
    // Channel 0 passes this test; P2pGoChannelUsable, which P2pGoChooseChannel asks next, turns it
    // down.
    return station->Channel < 12;
}

}  // namespace

// The result points into the adapter's P2P context and is not the caller's to free. Null arguments
// give null, so callers can pass the result of a port lookup straight in.
P2pGroupState* P2pGroupOf(AdapterContext* adapter, const PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->P2pContext == nullptr ||
        port->PortNumber >= P2P_GROUP_PORTS) {
        return nullptr;
    }
    return &adapter->P2pContext->Group[port->PortNumber];
}

bool P2pGoChannelUsable(AdapterContext* adapter, uint8_t channel) {
    if (adapter == nullptr || channel == 0 || Radar(channel)) return false;
    const bool locked = DomainApplyAcquire(adapter);
    const bool found = InAdapterList(adapter, channel);
    if (locked) DomainApplyRelease(adapter);
    return found;
}

// A channel already set in the port wins. Otherwise, unless this is a restart, the order is the
// station's channel, the port's fixed channel, the configured one, the automatic choice, and last
// the 2.4 GHz hotspot default or 11. Whatever comes out must still pass P2pGoChannelUsable. The
// result is 0 when neither band has a usable channel.
uint8_t P2pGoChooseChannel(AdapterContext* adapter, PortContext* port, uint8_t restart) {
    if (adapter == nullptr || port == nullptr) return 0;
    uint8_t channel = port->Channel;
    const bool autoBand = adapter->Defaults.AutoWfdBandEnable != 0 && port->Cfg.WfdGOOperatingChannel == 0;
    if (channel == 0 && restart == 0) {
        PortContext* station = StationPort(adapter);
        if (station != nullptr && Followable(station) && P2pGoChannelUsable(adapter, station->Channel)) {
            // One channel for both links: no time shared between channels.
            channel = station->Channel;
        } else if (port->P2pFixedChannel != 0) {
            channel = port->P2pFixedChannel;
        } else if (port->Cfg.WfdGOOperatingChannel != 0) {
            channel = static_cast<uint8_t>(port->Cfg.WfdGOOperatingChannel);
        } else if (autoBand) {
            channel = adapter->Defaults.P2P_GO_Band != 3 && adapter->AbCleanChannel != 0
                          ? adapter->AbCleanChannel
                          : static_cast<uint8_t>(adapter->Defaults.AutoWfdGOOpChannel);
        } else {
            channel = adapter->Defaults.Hotspot2gCh != 0 ? adapter->Defaults.Hotspot2gCh : 11;
        }
    }
    // P2pGoChannelUsable acquires and releases the domain itself, so it is called before the
    // acquire below.
    if (P2pGoChannelUsable(adapter, channel)) return channel;
    // A channel the country does not have, or one that needs radar
    // detection, which a group owner does not run: the first usable one of
    // the same band, else of the other.
    const bool locked = DomainApplyAcquire(adapter);
    // An unusable 52 leads to the first usable 5 GHz channel and then to 2.4 GHz. A restart with
    // channel 0 counts as 2.4 GHz, since 0 is not above 14.
    uint8_t other = FirstUsableOfBand(adapter, channel > 14);
    if (other == 0) other = FirstUsableOfBand(adapter, channel <= 14);
    if (locked) DomainApplyRelease(adapter);
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group channel %u not usable here, %u instead", channel, other);
    return other;
}

// Moves GroupOperatingChannel, not port->Channel, to a channel the peer also lists. An empty list,
// or one that already holds the group's channel, changes nothing.
void P2pCheckAndUpdateGroupChannel(AdapterContext* adapter, PortContext* port,
                                   std::span<const uint8_t> peerChannels) {
    if (adapter == nullptr || port == nullptr) return;
    const size_t n = PeerCount(peerChannels);
    const uint8_t group = port->GroupOperatingChannel;
    if (n == 0 || std::find(peerChannels.begin(), peerChannels.begin() + n, group) !=
                      peerChannels.begin() + n) {
        return;
    }
    uint8_t pick[kPeerListMax] = {};
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t ch = peerChannels[i];
        // Only candidates on the group's side of channel 14 are kept, so the group does not change
        // band.
        if ((ch > 14) == (group > 14) && P2pGoChannelUsable(adapter, ch)) pick[count++] = ch;
    }
    // No channel of the band that both sides may use: the group stays.
    if (count == 0) return;
    // count is at least 1 here, so the modulo is defined. For group channel 6 and peer channels 1,
    // 11, 36, pick holds 1 and 11; a random byte of 5 gives index 1, channel 11.
    port->GroupOperatingChannel = pick[NextRandomByte(adapter) % count];
}

// One listed channel that the adapter has is enough, and an empty list passes as well. Radar
// channels count as present here, unlike in P2pGoChannelUsable.
bool P2pPeerChannelListUsable(AdapterContext* adapter, std::span<const uint8_t> peerChannels) {
    if (adapter == nullptr) return false;
    const size_t n = PeerCount(peerChannels);
    size_t missing = 0;
    const bool locked = DomainApplyAcquire(adapter);
    for (size_t i = 0; i < n; ++i) {
        if (!InAdapterList(adapter, peerChannels[i])) ++missing;
    }
    if (locked) DomainApplyRelease(adapter);
    if (n != 0 && missing == n) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "peer channel list unusable (first %u)", peerChannels[0]);
        return false;
    }
    return true;
}

// A true result also clears EcsaDone, so a call is more than a query; on false the group record is
// unchanged.
bool P2pCheckECSARequired(AdapterContext* adapter, uint8_t newChannel) {
    if (adapter == nullptr) return false;
    PortContext* go = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    P2pGroupState* g = P2pGroupOf(adapter, go);
    if (go == nullptr || g == nullptr || adapter->Defaults.P2PECSAEnable == 0) return false;
    if (go->GoStartState != GO_START_STARTED) return false;
    // A channel that needs radar detection, or one the country lacks, is
    // never announced.
    if (newChannel == go->Channel || !P2pGoChannelUsable(adapter, newChannel)) return false;
    g->EcsaDone = 0;
    return true;
}

uint8_t P2pGoPhyModeTrans(uint8_t channel, uint8_t chosenPhyMode) {
    static constexpr uint8_t k24[9] = {1, 0, 9, 9, 13, 13, 9, 9, 9};
    static constexpr uint8_t k5[9] = {2, 8, 8, 11, 11, 11, 13, 13, 13};
    // Keeps the index inside the nine-entry tables. Within them, mode 4 on channel 6 gives 13 and
    // mode 3 on channel 36 gives 11.
    if (chosenPhyMode > 8) return channel <= 14 ? 9 : 11;
    return channel <= 14 ? k24[chosenPhyMode] : k5[chosenPhyMode];
}

// There is one backup per group, and a new one replaces the last. A restore requires an earlier
// backup, whose validity mark it clears. OperatingBw is not saved; P2pGoSwitchChannel can derive
// it from the restored settings.
void P2pBackupRestoreGoHtSettings(AdapterContext* adapter, PortContext* port, uint8_t restore) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    if (restore == 0) {
        g->HtBackup = g->Ht;
        g->BackupChannel = port->Channel;
        g->BackupCentre = port->PortCentralChannel;
        g->HtBackupValid = 1;
    } else {
        g->Ht = g->HtBackup;
        port->Channel = g->BackupChannel;
        port->PortCentralChannel = g->BackupCentre;
        g->HtBackupValid = 0;
    }
}

namespace {

// A 5 GHz group of 40 MHz or wider on ch, as the asked width allows.
void Wide5g(AdapterContext* adapter, PortContext* port, P2pGoHtSettings& ht, uint8_t ch) {
    // These channels get no 40 MHz pair here. GoBand 0 tells P2pSetDefaultGOHt that the group
    // stays at 20 MHz.
    if (ch == 140 || ch == 165 || ch == 169 || ch == 173) {
        ht.GoBand = 0;
        return;
    }
    // The lower channels of the 40 MHz pairs, whose second channel lies above. Channel 36 gets
    // 0x05 and centre 38; channel 40 gets 0x07 and the same centre, 40 - 2.
    static constexpr uint8_t kAbove[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157};
    const bool above = std::find(std::begin(kAbove), std::end(kAbove), ch) != std::end(kAbove);
    ht.HtOpByte1 = static_cast<uint8_t>((ht.HtOpByte1 & ~0x07) | (above ? 0x05 : 0x07));
    ht.HtCapInfo |= 0x0002;
    ht.HtMode = 2;
    port->OperatingBw = 1;
    port->PortCentralChannel = static_cast<uint8_t>(above ? ch + 2 : ch - 2);
    // An 80 MHz group builds on the 40 MHz fields just set, which HT clients still read; only the
    // port's width and centre are replaced.
    if (ht.GoBand >= 2 && port->Cfg.VhtCapable != 0) {
        uint8_t centre = ch;
        Vht5GCentralChannelDecision(adapter, ch, 2, &centre);
        ht.VhtInBeacon = 1;
        ht.VhtOpWidth = 1;
        ht.VhtSeg0 = centre;
        ht.VhtSeg1 = 0;
        port->OperatingBw = 2;
        port->PortCentralChannel = centre;
    }
}

}  // namespace

// Expects port->Channel to be set already. It starts from 20 MHz defaults, widens them from the
// station link or through Wide5g, and finally either keeps the wide result or writes the 20 MHz
// fields again.
void P2pSetDefaultGOHt(AdapterContext* adapter, PortContext* port, uint8_t restart) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    P2pGoHtSettings& ht = g->Ht;
    ht.VhtInBeacon = 0;
    ht.VhtOpWidth = ht.VhtSeg0 = ht.VhtSeg1 = 0;
    const uint8_t ch = port->Channel;
    port->GroupOperatingChannel = ch;
    // HT defaults: SM power save off, short guard interval at 20 and
    // 40 MHz, transmit STBC, one receive STBC stream, 7935-byte A-MSDUs.
    ht.HtOpByte1 = 0;
    ht.HtOpPrimary = ch;
    ht.HtMode = 1;
    // Bits 2 to 4 are the minimum MPDU spacing, raised to at least 5 (4 microseconds); the other
    // bits stay. 0x0B has spacing 2 and becomes 0x17, while 0x1B has spacing 6 and is kept.
    ht.AmpduParams = static_cast<uint8_t>((port->HtCapBody[2] & 0xE3) |
                                          (std::max<uint8_t>((port->HtCapBody[2] >> 2) & 7, 5) << 2));
    ht.HtExtCap = 0x0C00;
    ht.Mcs[0] = 0xFF;
    ht.Mcs[1] = ht.Mcs[2] = 0;
    // Clearing 0x0202 removes the 40 MHz bit and the upper bit of the receive STBC field, so that
    // setting 0x0100 leaves exactly one stream. The 40 MHz bit returns only if the group turns out
    // wide.
    ht.HtCapInfo = static_cast<uint16_t>(((port->HtCapBody[0] | (port->HtCapBody[1] << 8)) &
                                          ~0x0202) | 0x09EC);
    ht.GoBand = static_cast<uint8_t>(std::min<uint32_t>(adapter->Defaults.P2P_GO_Band, 3));

    bool wide = false;
    port->OperatingBw = 0;
    port->PortCentralChannel = ch;
    PortContext* station = StationPort(adapter);
    // On a restart the station's width is not taken over, even on the same channel; the configured
    // GoBand decides then.
    if (station != nullptr && station->Channel == ch && restart == 0) {
        // Sharing the station's channel: its width, as its BSS allows.
        port->PortCentralChannel = station->PortCentralChannel;
        port->OperatingBw = station->OperatingBw;
        ht.GoBand = station->OperatingBw;
        if (station->OperatingBw != 0 && ch > 14) {
            ht.HtCapInfo |= 0x0002;
            ht.HtOpByte1 = static_cast<uint8_t>(0x04 | (station->PortCentralChannel > ch ? 1 : 3));
            ht.HtMode = 2;
            if (station->OperatingBw >= 2 && port->Cfg.VhtCapable != 0) {
                ht.VhtInBeacon = 1;
                ht.VhtOpWidth = 1;
                ht.VhtSeg0 = station->PortCentralChannel;
            }
            wide = true;
        }
    } else if (ch > 14) {
        if (ht.GoBand != 0) {
            Wide5g(adapter, port, ht, ch);
            // Read back because Wide5g sets GoBand to 0 for a channel without a pair.
            wide = ht.GoBand != 0;
        }
    }
    // A 2.4 GHz group stays at 20 MHz.
    if (ch > 14 && port->Cfg.VhtCapable != 0 && ht.VhtInBeacon == 0) {
        // A 20 or 40 MHz group of a VHT owner still announces its VHT
        // operation (width 0 with its centre).
        ht.VhtInBeacon = 1;
        ht.VhtOpWidth = 0;
        ht.VhtSeg0 = port->PortCentralChannel;
    }
    // Also reached by a 2.4 GHz group that shares a 40 MHz station's channel: the width and centre
    // copied from the station are reset here. The backup is taken before the fields are narrowed,
    // so it holds the values from above.
    if (!wide) {
        // Nothing wider than 20 MHz: the HT fields say so.
        P2pBackupRestoreGoHtSettings(adapter, port, 0);
        ht.HtCapInfo &= static_cast<uint16_t>(~0x0002);
        ht.Mcs[0] = 0xFF;
        ht.HtOpPrimary = ch;
        ht.HtOpByte1 = 0;
        ht.HtMode = 1;
        port->Channel = ch;
        port->PortCentralChannel = ch;
        port->OperatingBw = 0;
        if (ch > 14 && ht.VhtInBeacon != 0) ht.VhtSeg0 = ch;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner of port %u: channel %u centre %u bw %u HT %u VHT %u",
             port->PortNumber, ch, port->PortCentralChannel, port->OperatingBw, ht.HtMode,
             ht.VhtInBeacon);
}

// Changes no channel, only OperatingBw, to fit the group's settings: VHT width 1 gives 2, and VHT
// width 0 gives 1 if the 40 MHz capability is set on a 5 GHz channel, else 0. Without VHT, the
// width drops to 0 when the centre equals the channel and otherwise stays as it was.
void P2pGoSwitchChannel(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    const P2pGoHtSettings& ht = g->Ht;
    if (ht.VhtInBeacon == 1 && ht.VhtOpWidth == 1) {
        port->OperatingBw = 2;
    } else if (ht.VhtInBeacon == 1 && ht.VhtOpWidth == 0) {
        port->OperatingBw = (ht.HtCapInfo & 0x0002) != 0 && port->Channel > 14 ? 1 : 0;
    } else if (port->Channel == port->PortCentralChannel) {
        port->OperatingBw = 0;
    }
}

// Works on the adapter's group owner port, whichever port is passed in, and does nothing unless
// that owner is running.
void P2pBackToOpChannel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    PortContext* go = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    if (go != nullptr && go->PortSubState == P2P_PORT_SUBSTATE_GO) P2pGoSwitchChannel(adapter, go);
}
