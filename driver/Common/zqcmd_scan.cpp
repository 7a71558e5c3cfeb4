// Scan, offload, channel-privilege and domain commands.
#include "driver/Common/zqcmd_scan.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

// Tags both pool allocations made here, the offload record in ZqCmdConfigNLO and the domain record
// in ZqCmdSendDomainInfoCmd_V2, so the two look the same in a pool dump.
constexpr uint32_t kNloTag = os::PoolTag("47ZQ");

// A range test, so it holds only while the P2P port types are numbered without a gap and no other
// type lies between the device and the client value.
bool IsP2pPortType(uint32_t type) { return type >= PORT_TYPE_P2P_DEVICE && type <= PORT_TYPE_P2P_CLIENT; }

// The one way out for the senders below. Class and direction are fixed, so a caller chooses just
// the command id, the option and the payload. The size is narrowed to 16 bits, so a payload must
// stay below 65536 bytes.
NTSTATUS Send(PortContext* port, uint8_t id, uint8_t option, std::span<const uint8_t> payload,
              FwCmdCallback callback = nullptr, void* context = nullptr, uint32_t argument = 0) {
    return ZqCmdSendSetQueryRequest(port, id, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET, option,
                                    payload.data(), static_cast<uint16_t>(payload.size()),
                                    callback, context, argument);
}

// The part of the request's channel list that this command carries: from
// the split start, the split count or every remaining entry.
struct ChannelSlice {
    uint32_t first = 0;
    uint32_t count = 0;
};
// Clamps in an order that keeps first + count within the channel array. With 40 channels,
// SplitStart 32 and SplitCount 0 this gives first 32, count 8; a SplitStart beyond the total gives
// count 0 instead of an underflow. A SplitCount of 0 means no limit, not an empty slice.
ChannelSlice SliceOf(const ScanReqParams& req) {
    const uint32_t total = std::min<uint32_t>(req.ChannelCount, SCAN_CHANNEL_MAX);
    ChannelSlice s;
    s.first = std::min<uint32_t>(req.SplitStart, total);
    s.count = total - s.first;
    if (req.SplitCount != 0) s.count = std::min<uint32_t>(s.count, req.SplitCount);
    return s;
}

// Osprey, Heron and Wren with their branded variants: the chips whose
// firmware predates the short-SSID list of the second scan format and that
// may put 6 GHz in their domain. Finch, though of the same register
// generation, takes the longer scan command.
bool OspreyHeronOrWren(uint16_t id) {
    return id == PCI_DEVICE_ID_OSPREY || id == PCI_DEVICE_ID_OSPREY_B || id == PCI_DEVICE_ID_HERON ||
           id == PCI_DEVICE_ID_HERON_B || id == PCI_DEVICE_ID_WREN;
}

// The adapter may use 6 GHz in the domain it gives the firmware.
bool Domain6gSetting(const AdapterContext* adapter) {
    // All three must agree: the chip, bit 0 of the registry setting and the firmware's own
    // capability. The result both routes the domain command to the second format and turns on the
    // 6 GHz thinning in ZqCmdBuildDomainInfoV2.
    return OspreyHeronOrWren(adapter->PciDeviceId) && (adapter->Registry.Config_6G & 1) != 0 &&
           adapter->FwCap6Ghz != 0;
}

// Writes a 32-bit length followed by the SSID bytes. The length is clamped before either is
// written, so the stored length matches the copied bytes and an oversized SSID can't run into the
// next entry. The rest of the entry keeps the zeros of the caller's initial fill.
void WriteSsidEntry(ByteWriter& w, size_t at, uint8_t length, const uint8_t* ssid) {
    const uint8_t n = std::min<uint8_t>(length, SCAN_SSID_MAX);
    w.U32(at, n);
    w.Bytes(at + 4, std::span<const uint8_t>(ssid, n));
}

}  // namespace

// ---------------------------------------------------------------- builders

void ZqCmdBuildScanReqV1(const ScanReqParams& req, std::span<uint8_t, SCAN_REQ_CMD_LEN> out) {
    // The record is cleared first because the code below skips whatever the request doesn't use;
    // without this, stale stack bytes from the sender's buffer would go to the firmware.
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    w.U8(0, req.ScanToken);
    w.U8(1, req.BssIndex);
    w.U8(2, req.ScanType);
    w.U8(3, req.SsidType);
    // This format has room for one SSID, so it is filled just when the request names exactly one.
    // With none or several, length and name stay zero.
    if (req.SsidCount == 1) {
        const uint8_t n = std::min<uint8_t>(req.SsidLength[0], SCAN_SSID_MAX);
        w.U8(4, n);
        w.Bytes(12, std::span<const uint8_t>(req.Ssid[0], n));
    }
    w.U16(8, req.ChannelDwellTime);
    w.U16(10, req.MinDwellTime);
    // A neighbour scan goes out as a plain listed scan here, since this format has no BSSID list;
    // ZqCmdBuildScanReqV2 keeps the difference with a flag.
    const bool listed =
        req.ChannelKind == SCAN_CHANNEL_LISTED || req.ChannelKind == SCAN_CHANNEL_NEIGHBOUR;
    w.U8(44, listed ? SCAN_CHANNEL_LISTED : static_cast<uint8_t>(req.ChannelKind));
    if (listed) {
        const ChannelSlice s = SliceOf(req);
        // The table holds 32 pairs, from byte 48 up to the IE length at 112. A longer slice is
        // cut, so the remaining channels need another request with a later SplitStart: 40 channels
        // take one command from 0 and one from 32.
        const uint32_t n = std::min<uint32_t>(s.count, SCAN_REQ_CHANNELS);
        w.U8(45, static_cast<uint8_t>(n));
        for (uint32_t i = 0; i < n; ++i) {
            w.U8(48 + 2 * i, static_cast<uint8_t>(req.Channels[s.first + i].Band));
            w.U8(49 + 2 * i, req.Channels[s.first + i].Channel);
        }
    }
    // The clamp keeps the elements inside the record: they start at 114 and the maximum of 600
    // bytes ends exactly at 714, the command length.
    const uint16_t ie = std::min<uint16_t>(req.ExtraIeLength, SCAN_EXTRA_IE_MAX);
    w.U16(112, ie);
    w.Bytes(114, std::span<const uint8_t>(req.ExtraIe, ie));
}

uint32_t ZqCmdBuildScanReqV2(AdapterContext* adapter, PortContext* port, const ScanReqParams& req,
                             std::span<uint8_t, SCAN_REQ_V2_CMD_LEN> out) {
    using namespace scanv2;
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    // Decides the tail of the record and the returned length. Chips without the short-SSID list
    // must get the shorter length, so this value is tested again after the common part is built.
    const bool shortSsids = !OspreyHeronOrWren(adapter->PciDeviceId);
    w.U8(kToken, req.ScanToken);
    w.U8(kBssIndex, req.BssIndex);
    w.U8(kScanType, req.ScanType);
    w.U8(kSsidType, req.SsidType);
    // The command has four SSID entries; a request never names more.
    const uint8_t ssids = std::min<uint8_t>(req.SsidCount, SCAN_SSID_SLOTS);
    w.U8(kSsidCount, ssids);
    w.U8(kCountByte, req.V2Byte);
    const bool neighbour = req.ChannelKind == SCAN_CHANNEL_NEIGHBOUR;
    uint8_t flags = 0;
    // The flag bit needs a connected station port as well as RandomAddressFlag, while the address
    // bytes further down depend on RandomAddressFlag alone. A null port simply leaves the bit
    // clear.
    if (port != nullptr && port->PortType == PORT_TYPE_STATION &&
        (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0 && adapter->RandomAddressFlag == 1) {
        flags |= kFlagRandomAddress;
    }
    if (neighbour) flags |= kFlagBssidList;
    w.U8(kFlags, flags);
    for (uint32_t i = 0; i < ssids; ++i) {
        WriteSsidEntry(w, kSsids + kSsidEntryLen * i, req.SsidLength[i], req.Ssid[i]);
    }
    w.U16(kDfsDwell, req.DfsDwellTime);
    w.U16(kChannelDwell, req.ChannelDwellTime);
    w.U16(kMinDwell, req.MinDwellTime);
    // The same dwell time is sent a second time in this field, so a change to ChannelDwellTime
    // reaches both places.
    w.U16(kTiming2, req.ChannelDwellTime);

    const bool listed = req.ChannelKind == SCAN_CHANNEL_LISTED || neighbour;
    if (listed) {
        const ChannelSlice s = SliceOf(req);
        // The test is on the slice, not on the request's total, so a large request still goes out
        // as a list when SplitCount keeps each part at 64 or fewer.
        if (s.count <= SCAN_REQ_V2_CHANNELS) {
            w.U8(kChannelType, SCAN_CHANNEL_LISTED);
            const uint32_t first = std::min<uint32_t>(s.count, SCAN_REQ_CHANNELS);
            w.U8(kChannelCount, static_cast<uint8_t>(first));
            for (uint32_t i = 0; i < s.count; ++i) {
                // The two channel tables are not adjacent. With 50 channels, the first 32 go to
                // offset 160 on and the other 18 to offset 830 on, with counts 32 and 18; channel
                // index 40 lands at 830 + 2 * 8 = 846.
                const size_t at = i < SCAN_REQ_CHANNELS ? kChannels + 2 * i
                                                        : kChannels2 + 2 * (i - SCAN_REQ_CHANNELS);
                w.U8(at, static_cast<uint8_t>(req.Channels[s.first + i].Band));
                w.U8(at + 1, req.Channels[s.first + i].Channel);
            }
            // The second count and the marker byte are written just when the second table is used;
            // at 32 channels or fewer both stay zero.
            if (s.count > SCAN_REQ_CHANNELS) {
                w.U8(kChannelCount2, static_cast<uint8_t>(s.count - SCAN_REQ_CHANNELS));
                w.U8(kMoreChannels, 1);
            }
        }
        // More than 64 channels: no channel at all, the firmware scans every one.
    } else {
        w.U8(kChannelType, static_cast<uint8_t>(req.ChannelKind));
    }
    const uint16_t ie = std::min<uint16_t>(req.ExtraIeLength, SCAN_EXTRA_IE_MAX);
    w.U16(kIeLength, ie);
    w.Bytes(kIe, std::span<const uint8_t>(req.ExtraIe, ie));
    if (adapter->RandomAddressFlag == 1) {
        w.Bytes(kRandomAddress, std::span<const uint8_t>(adapter->RandomAddress, 6));
    }
    // Addresses are copied up to BssidCount, but the channel and SSID-index bytes are copied for
    // every slot. A slot beyond the count therefore has an all-zero address, whatever its other
    // two bytes hold.
    if (neighbour) {
        const uint8_t n = std::min<uint8_t>(req.BssidCount, SCAN_BSSID_SLOTS);
        for (uint32_t i = 0; i < n; ++i) {
            w.Bytes(kBssids + 6 * i, std::span<const uint8_t>(req.Bssid[i], 6));
        }
        for (uint32_t i = 0; i < SCAN_BSSID_SLOTS; ++i) {
            w.U8(kBssidChannels + i, req.BssidChannel[i]);
            w.U8(kBssidSsidIndexes + i, req.BssidSsidIndex[i]);
        }
    }
    // The short-SSID entries begin at offset 1188, which is also the shorter command length, so
    // these chips get a record that ends right before them. The short-SSID count at 1148 is inside
    // that length and stays zero.
    if (!shortSsids) return SCAN_REQ_V2_CMD_LEN_GEN1;
    const uint8_t shorts = std::min<uint8_t>(req.ShortSsidCount, SCAN_SSID_SLOTS);
    w.U8(kShortSsidCount, shorts);
    for (uint32_t i = 0; i < shorts; ++i) {
        w.Bytes(kShortSsids + 4 * i, std::span<const uint8_t>(req.ShortSsid[i], 4));
    }
    w.Bytes(kV2Extra, std::span<const uint8_t>(req.V2Extra, 4));
    return SCAN_REQ_V2_CMD_LEN;
}

void ZqCmdBuildNLOConfig(const PortContext* port, const NloOffloadRequest& request,
                         uint8_t sequence, std::span<uint8_t, NLO_CONFIG_CMD_LEN> out) {
    using namespace nlocfg;
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    w.U8(0, 2);
    w.U8(1, sequence);
    w.U8(2, 1);
    // One entry per (network, authentication pair), in order, as far as the
    // record's tables hold them.
    uint32_t entry = 0;
    const uint32_t networks = std::min<uint32_t>(request.NetworkCount, NLO_MAX_NETWORKS);
    for (uint32_t n = 0; n < networks; ++n) {
        const NloNetwork& net = request.Networks[n];
        const uint8_t len = std::min<uint8_t>(net.SsidLength, SCAN_SSID_MAX);
        const uint32_t pairs = std::min<uint32_t>(net.PairCount, NLO_MAX_AUTH_PAIRS);
        // A network with two authentication pairs takes two entries with the same SSID, and one
        // with no pairs takes none. The entry number runs on across networks; once the table is
        // full the remaining networks add nothing.
        for (uint32_t p = 0; p < pairs && entry < NLO_MAX_NETWORK_ENTRIES; ++p, ++entry) {
            // The hidden table shares the entry number with the network table instead of being
            // packed. A hidden network at entry 3 has its SSID at 8 + 36 * 3 = 116 and its network
            // entry at 368 + 44 * 3 = 500.
            if (net.Hidden != 0 && entry < NLO_MAX_HIDDEN) {
                WriteSsidEntry(w, kHidden + 36 * entry, len, net.Ssid);
            }
            const size_t at = kNetworks + kNetworkEntryLen * entry;
            w.Bytes(at, std::span<const uint8_t>(net.Ssid, len));
            w.U8(at + 33, len);
            // The top bit marks a hidden network and shares the byte with the first value of the
            // pair, so that value has to fit in the lower seven bits to stay distinct from the
            // mark.
            w.U8(at + 34, static_cast<uint8_t>((net.Hidden != 0 ? 0x80 : 0) | net.Pairs[p].First));
            w.U16(at + 36, net.Pairs[p].Second);
        }
    }
    // The same entry count goes into bytes 3 and 4. It counts entries after the pairs are spread
    // out, not networks.
    w.U8(3, static_cast<uint8_t>(entry));
    w.U8(4, static_cast<uint8_t>(entry));
    uint32_t channels = 0;
    for (uint32_t i = 0; i < request.ChannelCount && i < SCAN_CHANNEL_MAX; ++i) {
        if (channels == NLO_MAX_CHANNELS) break;
        const NloChannel& ch = request.Channels[i];
        // A zero channel is skipped without using up a slot, so the written list has no holes and
        // the count below covers just the real channels.
        if (ch.Channel == 0) continue;
        // The OS's band numbers: 1 2.4 GHz, 2 5 GHz, 3 6 GHz as the driver's.
        w.U8(kChannels + 2 * channels, static_cast<uint8_t>(ch.WdiBand));
        w.U8(kChannels + 2 * channels + 1, ch.Channel);
        ++channels;
    }
    w.U8(kChannelType, channels != 0 ? SCAN_CHANNEL_LISTED : 0);
    w.U8(kChannelCount, static_cast<uint8_t>(channels));
    w.U8(kBssIndex, port != nullptr ? port->BssIndex : 0);
    // The values are not sent in index order: 2, 4, 3, 5. Index 4 goes to offset 1232 and index 3
    // to 1236, so a loop over the indexes would swap the middle two.
    w.U32(kValues, request.Values[2]);
    w.U32(kValues + 4, request.Values[4]);
    w.U32(kValues + 8, request.Values[3]);
    w.U32(kValues + 12, request.Values[5]);
}

void ZqCmdBuildDomainInfo(AdapterContext* adapter, std::span<uint8_t, DOMAIN_CMD_LEN> out) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    w.U8(0, static_cast<uint8_t>(adapter->CountryCode[0]));
    w.U8(1, static_cast<uint8_t>(adapter->CountryCode[1]));
    const DomainGroup* plan = adapter->DomainInfo;
    // Without a plan the record carries the two country letters and zeros for every subband.
    if (plan == nullptr) return;
    for (uint32_t i = 0; i < DOMAIN_SUBBAND_SLOTS; ++i) {
        const DomainSubband& sb = plan->Subbands[i];
        const size_t at = 4 + 8 * i;
        w.U8(at, sb.OperatingClass);
        w.U8(at + 1, sb.Band);
        // The operating class and band are copied for any slot, but the channel range just for
        // bands 1 to 7; other slots keep zero for step, first channel and count.
        if (sb.Band >= 1 && sb.Band <= 7) {
            w.U8(at + 2, sb.ChannelStep);
            w.U8(at + 3, sb.FirstChannel);
            w.U8(at + 4, sb.ChannelCount);
        }
    }
}

uint32_t ZqCmdBuildDomainInfoV2(
    AdapterContext* adapter, uint8_t plainList,
    std::span<uint8_t, DOMAIN_V2_CMD_HEAD + DOMAIN_V2_ENTRY_LEN * CHANNEL_LIST_MAX> out) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    w.U8(0, static_cast<uint8_t>(adapter->CountryCode[0]));
    w.U8(1, static_cast<uint8_t>(adapter->CountryCode[1]));
    const bool preferred6g = Domain6gSetting(adapter);
    uint8_t counts[3] = {};
    uint32_t written = 0;
    // Held across the whole walk, so that the entry total, the entries and the three counts come
    // from one state of the list. The loop must not leave early without releasing it.
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    const uint32_t total = std::min<uint32_t>(adapter->ChannelListNum, CHANNEL_LIST_MAX);
    for (uint32_t i = 0; i < total; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        // Example: 37 passes because 32 is a multiple of 16, while 33 leaves 12 and is dropped. A
        // dropped channel neither counts nor advances the write position, so the entries stay
        // packed.
        if (e.Band == RLM_BAND_6G && preferred6g) {
            // Only the preferred scanning channels 5, 21, 37, ...
            if (e.ChannelNum < 5 || (e.ChannelNum - 5) % 16 != 0) continue;
            ++counts[2];
        } else if (e.Band == RLM_BAND_2G4) {
            ++counts[0];
        } else if (e.Band == RLM_BAND_5G) {
            ++counts[1];
        }
        const size_t at = DOMAIN_V2_CMD_HEAD + DOMAIN_V2_ENTRY_LEN * written;
        w.U16(at, e.ChannelNum);
        // A nonzero plainList sends the channel numbers with all their flags cleared; otherwise
        // the flags of the channel list go out unchanged.
        w.U32(at + 4, plainList != 0 ? 0u : e.Flags);
        ++written;
    }
    NdisReleaseSpinLock(&adapter->ChannelListLock);
    w.U8(8, counts[0]);
    w.U8(9, counts[1]);
    w.U8(10, counts[2]);
    // The length follows the three counts, so 11 channels at 2.4 GHz and 20 at 5 GHz give 12 + 8 *
    // 31 = 260 bytes out of the full-size buffer.
    return DOMAIN_V2_CMD_HEAD + DOMAIN_V2_ENTRY_LEN * (counts[0] + counts[1] + counts[2]);
}

// ---------------------------------------------------------------- senders

NTSTATUS ZqCmdChPrivilage(AdapterContext* adapter, PortContext* port, uint8_t channel, uint8_t band,
                          uint8_t action, uint8_t requestType, FwCmdCallback callback,
                          void* callbackContext, uint32_t callbackArgument, uint8_t flagByte) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    if (action > CH_PRIVILEGE_RELEASE) return STATUS_UNSUCCESSFUL;
    MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT0);

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The release must name the holder, so it uses the stored BSS index and token, not the port
    // passed in. It has to be sent before the token is advanced below, or it would carry the new
    // request's number. The held mark is dropped whatever the send returned.
    if (adapter->ChPrivilegeHeld.load() == 1) {
        uint8_t release[CH_PRIVILEGE_CMD_LEN] = {};
        release[0] = adapter->ChPrivilegeBssIndex;
        release[1] = adapter->ChPrivilegeToken;
        release[2] = CH_PRIVILEGE_RELEASE;
        status = Send(port, FW_CMD_ID_CH_PRIVILEGE, FW_CMD_OPTION_NO_WAIT, release);
        adapter->ChPrivilegeHeld.store(0);
    }
    if (IsP2pPortType(port->PortType) &&
        (adapter->AdapterFlags.load() & AF_CH_PRIVILEGE_PENDING) != 0) {
        ClearAdapterFlagWithCaller(adapter, AF_CH_PRIVILEGE_PENDING, __func__);
    }
    // With nothing held, a release sends no command and returns STATUS_UNSUCCESSFUL, so callers
    // can't read that status as a firmware failure.
    if (action == CH_PRIVILEGE_RELEASE) return status;

    uint8_t record[CH_PRIVILEGE_CMD_LEN] = {};
    ByteWriter w(record);
    // Each request gets a fresh token, which wraps from 255 to 0. It stays in the adapter for the
    // release that ends this privilege.
    adapter->ChPrivilegeToken = static_cast<uint8_t>(adapter->ChPrivilegeToken + 1);
    w.U8(0, port->BssIndex);
    w.U8(1, adapter->ChPrivilegeToken);
    w.U8(2, CH_PRIVILEGE_REQUEST);
    w.U8(3, channel);
    w.U8(5, band);
    w.U8(9, requestType);
    w.U8(10, 4);
    w.U8(11, flagByte);
    uint32_t duration = 0;
    if (requestType == CH_REQ_TYPE_CONNECT) {
        w.U8(4, 0);
        w.U8(6, port->OperatingBw);
        w.U8(7, port->PortCentralChannel);
        // A connecting P2P client asks for a duration of 4000 only while port 0 is connected;
        // every other connect sends 0.
        if (port->PortType == PORT_TYPE_P2P_CLIENT) {
            PortContext* port0 = adapter->Ports[0];
            duration = (port0 != nullptr && (port0->PortFlags.load() & PORT_FLAG_CONNECTED) != 0)
                           ? 4000
                           : 0;
        }
    } else {
        if (band == RLM_BAND_6G) {
            // The pending 6 GHz values serve one request: clearing the mark makes the next one
            // fall back on the peer. They also take priority when a peer exists, and leave the
            // secondary offset in byte 4 at zero.
            if (adapter->Pending6gValid == 1) {
                w.U8(6, adapter->Pending6gWidth);
                w.U8(7, adapter->Pending6gSeg0);
                w.U8(8, adapter->Pending6gSeg1);
                adapter->Pending6gValid = 0;
            } else if (peer != nullptr) {
                w.U8(4, peer->He6gSecondaryOffset);
                w.U8(6, peer->He6gOpWidth);
                w.U8(7, peer->He6gSegment0);
                w.U8(8, peer->He6gSegment1);
            }
        } else if (peer != nullptr) {
            w.U8(6, peer->VhtChannelWidth);
            // At 2.4 GHz just the width is sent; the centre segments apply to 5 GHz alone here.
            if (band == RLM_BAND_5G) {
                w.U8(7, peer->VhtCentreSeg0);
                w.U8(8, peer->VhtCentreSeg1);
            }
        }
        if (requestType == 2) duration = 500;
    }
    w.U32(12, duration);
    // Set before the send and not taken back if the send fails; the next call for a P2P port
    // clears it near the top.
    if (IsP2pPortType(port->PortType) &&
        (adapter->AdapterFlags.load() & AF_CH_PRIVILEGE_PENDING) == 0) {
        SetAdapterFlagWithCaller(adapter, AF_CH_PRIVILEGE_PENDING, __func__);
    }
    return Send(port, FW_CMD_ID_CH_PRIVILEGE, FW_CMD_OPTION_WAIT_RESPONSE, record, callback,
                callbackContext, callbackArgument);
}

NTSTATUS ZqCmdChPrivilageAbort(AdapterContext* adapter, PortContext* port) {
    // The zero channel, band, type and flag are never looked at, because a release returns before
    // the request record is built.
    return ZqCmdChPrivilage(adapter, port, 0, 0, CH_PRIVILEGE_RELEASE, 0, nullptr, nullptr, 0, 0);
}

NTSTATUS ZqCmdSendScanReqMsg(AdapterContext* adapter, const ScanReqParams* req) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (req == nullptr) req = &adapter->ScanReq;
    // Requires an OS scan to be pending, so a request without one is refused before a port is even
    // looked up. ZqCmdSendScanReqMsgV2 has no such test, and also no fallback to port 0.
    if ((adapter->AdapterFlags.load() & AF_OS_SCAN_PENDING) == 0) return STATUS_UNSUCCESSFUL;
    PortContext* port = GetPortByBssIndex(adapter, req->BssIndex);
    if (port == nullptr) port = adapter->Ports[0];
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[SCAN_REQ_CMD_LEN];
    ZqCmdBuildScanReqV1(*req, payload);
    return Send(port, FW_CMD_ID_SCAN_REQ, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdSendScanReqMsgV2(AdapterContext* adapter, const ScanReqParams* req) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (req == nullptr) req = &adapter->ScanReq;
    PortContext* port = GetPortByBssIndex(adapter, req->BssIndex);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[SCAN_REQ_V2_CMD_LEN];
    // The buffer has the longer size, but just the returned length is sent, which is 1188 or 1208
    // depending on the chip.
    const uint32_t length = ZqCmdBuildScanReqV2(adapter, port, *req, payload);
    return Send(port, FW_CMD_ID_SCAN_REQ_V2, FW_CMD_OPTION_NO_WAIT_16,
                std::span<const uint8_t>(payload, length));
}

NTSTATUS ZqCmdSendAbortScan(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // The abort goes to the port that the stored scan request names; the caller's port is used
    // only if that one no longer resolves.
    PortContext* scanPort = GetPortByBssIndex(adapter, adapter->ScanReq.BssIndex);
    if (scanPort == nullptr) scanPort = port;
    if (scanPort == nullptr) return STATUS_UNSUCCESSFUL;
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) == 0) {
        // Nothing runs in the firmware: the OS's scan task ends here.
        PlatformIndicateScanStatus(adapter, port, STATUS_SUCCESS, 0, 0);
        // This status means that no abort command went out, although the scan has already been
        // reported as finished. A caller waiting for the firmware's answer must not wait after it.
        return STATUS_UNSUCCESSFUL;
    }
    const uint8_t payload[SCAN_ABORT_CMD_LEN] = {adapter->ScanReq.ScanToken, 0, 0, 0};
    return Send(scanPort, FW_CMD_ID_SCAN_ABORT, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdConfigNLO(AdapterContext* adapter, PortContext* port,
                        const NloOffloadRequest* request) {
    if (adapter == nullptr || port == nullptr || request == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t* record = nullptr;
    if (ALLOC_MEM(adapter, reinterpret_cast<void**>(&record), NLO_CONFIG_CMD_LEN, kNloTag) !=
        STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Advanced only after the allocation worked, so a failed allocation uses up no number. It
    // wraps from 255 to 0.
    adapter->Nlo.Sequence = static_cast<uint8_t>(adapter->Nlo.Sequence + 1);
    ZqCmdBuildNLOConfig(port, *request, adapter->Nlo.Sequence,
                        std::span<uint8_t, NLO_CONFIG_CMD_LEN>(record, NLO_CONFIG_CMD_LEN));
    const NTSTATUS status = Send(port, FW_CMD_ID_NLO_CONFIG, FW_CMD_OPTION_NO_WAIT_16,
                                 std::span<const uint8_t>(record, NLO_CONFIG_CMD_LEN));
    // Reached whether the send worked or not; the size has to match the allocated one.
    FreeMemoryWithMetaData(record, NLO_CONFIG_CMD_LEN);
    return status;
}

NTSTATUS ZqCmdEnableNLO(AdapterContext* adapter, PortContext* port, uint8_t stop) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t payload[NLO_ENABLE_CMD_LEN] = {stop, 0, 0, 0};
    const NTSTATUS status = Send(port, FW_CMD_ID_NLO_ENABLE, FW_CMD_OPTION_NO_WAIT_16, payload);
    // The argument is inverted: stop 0 starts the offload and sets Active to 1. Active follows the
    // argument, not the send's status, so check the returned status as well.
    adapter->Nlo.Active = stop == 0 ? 1 : 0;
    return status;
}

NTSTATUS ZqCmdSendDomainInfoCmd(AdapterContext* adapter, PortContext* port, uint8_t plainList) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Acquiring can fail, and then nothing is rebuilt or sent. Code that already holds the domain
    // lock has to call the Locked form instead.
    if (!DomainApplyAcquire(adapter)) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = ZqCmdSendDomainInfoCmdLocked(adapter, port, plainList);
    DomainApplyRelease(adapter);
    return status;
}

NTSTATUS ZqCmdSendDomainInfoCmdLocked(AdapterContext* adapter, PortContext* port,
                                      uint8_t plainList) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Every domain command carries a plan built now for the current country.
    DomainGetDomainInfo(adapter);
    // Any one of the three conditions selects the second format. The rebuild above must come
    // first, as both builders only read what it leaves in the adapter.
    if (adapter->DomainV2Requested != 0 || adapter->DomainCmdForm2 != 0 ||
        Domain6gSetting(adapter)) {
        return ZqCmdSendDomainInfoCmd_V2(adapter, port, plainList);
    }
    uint8_t payload[DOMAIN_CMD_LEN];
    ZqCmdBuildDomainInfo(adapter, payload);
    // Kept for both formats, although this first format's payload doesn't depend on plainList.
    adapter->LastDomainPlainList = plainList;
    return Send(port, FW_CMD_ID_DOMAIN, FW_CMD_OPTION_NO_WAIT, payload);
}

// Sends the channel list as it stands, without rebuilding it, so a direct caller is responsible
// for a current list; ZqCmdSendDomainInfoCmdLocked does the rebuild before calling here.
NTSTATUS ZqCmdSendDomainInfoCmd_V2(AdapterContext* adapter, PortContext* port, uint8_t plainList) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr uint32_t kMax = DOMAIN_V2_CMD_HEAD + DOMAIN_V2_ENTRY_LEN * CHANNEL_LIST_MAX;
    uint8_t* record = nullptr;
    if (ALLOC_MEM(adapter, reinterpret_cast<void**>(&record), kMax, kNloTag) != STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const uint32_t length =
        ZqCmdBuildDomainInfoV2(adapter, plainList, std::span<uint8_t, kMax>(record, kMax));
    adapter->LastDomainPlainList = plainList;
    const NTSTATUS status =
        Send(port, FW_CMD_ID_DOMAIN, FW_CMD_OPTION_NO_WAIT, std::span<const uint8_t>(record, length));
    // Freed with the full allocated size, not with the shorter length that was sent.
    FreeMemoryWithMetaData(record, kMax);
    return status;
}
