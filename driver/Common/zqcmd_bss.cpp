// Firmware commands of networks and peers: network activation, BSS
// information and radio-link records, station records, power-management
// state of a BSS, beacon template, MU EDCA and spatial-reuse parameters.
#include "driver/Common/zqcmd_bss.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Turns port, peer and adapter state into fixed-size firmware payloads and sends them through one
// helper, Send. Senders check their pointers, build the payload on the stack and return the status
// of the command path. Longer records have their own builders, which zero the whole buffer and
// then write fields at fixed byte offsets, so a skipped byte goes out as 0. The radio-link fill
// serves both its own command and the middle of the BSS record. Building also changes state: the
// BSS record stores a stream count in the port, and the station record may clear a bit in the
// peer's HT capabilities. Deactivating a network also removes its station records.
constexpr uint32_t kPortFlagBit7 = 0x80;
constexpr uint32_t kPortFlagBit8 = 0x100;
constexpr uint8_t kPeerStateAuthenticated = 2;
constexpr uint8_t kPeerStateAssociated = 3;

// Every command here leaves through this call as a normal-class set with no response buffer, so
// callers get just a status. The size is narrowed to 16 bits, which the largest payload here, the
// 608-byte beacon, fits easily.
NTSTATUS Send(PortContext* port, uint8_t id, uint8_t ext, uint8_t option,
              std::span<const uint8_t> payload) {
    return ZqCmdSendSetQueryRequest(port, id, FW_CMD_CLASS_NORMAL, ext, FW_CMD_SET, option,
                                    payload.data(), static_cast<uint16_t>(payload.size()), nullptr,
                                    nullptr, 0);
}

// Loads the flags afresh on each call, so two calls may see different values. Code that needs
// several bits to agree should take one snapshot, as ZqCmdBuildStaRec does.
bool PortBit(const PortContext* port, uint32_t bit) { return (port->PortFlags.load() & bit) != 0; }

// The port's access-point entry (its own-role entry for the other roles).
MacTableEntry* RolePeer(PortContext* port) {
    // Accepts a null port, and the result may be null as well, so callers have to test the entry
    // before using it.
    return port != nullptr ? MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) : nullptr;
}

// With useStationPeer, the access point of the station port when there is
// one; else the port's own.
MacTableEntry* RlmPeer(AdapterContext* adapter, PortContext* port, uint8_t useStationPeer) {
    // The fallback to the port's own entry applies when no station port exists. A station port
    // without a matching entry yields null, not the other port's peer.
    if (useStationPeer != 0) {
        PortContext* station = GetPortByType(adapter, PORT_TYPE_STATION);
        if (station != nullptr) return RolePeer(station);
    }
    return RolePeer(port);
}

uint8_t BandByte(uint32_t band) {
    switch (band) {
        case BAND_24G: return 1;
        case BAND_5G: return 2;
        case BAND_6G: return 3;
        default: return 0;
    }
}

// Streams of an HE map: 2 when the second is supported, 1 when the first is.
uint8_t HeMapStreams(uint16_t map) {
    // Each stream has two bits, and the value 3 means not supported. For 0xFFFA both low pairs are
    // 2, giving 2 streams; for 0xFFFE the second pair is 3 and the first is 2, giving 1; 0xFFFF
    // gives 0. A map of 0 counts as 2 streams, because 0 is a supported value.
    if (((map >> 2) & 3) != 3) return 2;
    if ((map & 3) != 3) return 1;
    return 0;
}

bool PeerHasHeOperation(const MacTableEntry* peer) {
    // There is no separate presence flag: one non-zero byte is enough, and an all-zero HE
    // operation counts as absent.
    return std::any_of(std::begin(peer->HeOperation), std::end(peer->HeOperation),
                       [](uint8_t b) { return b != 0; });
}

// The 5 GHz wide-channel fields when the peer allows 160 MHz on an 80 MHz
// channel and the adapter is set for 160 MHz: the channel table decides.
bool Wide160(AdapterContext* adapter, PortContext* port, const MacTableEntry* peer,
             BssRlmParam* r) {
    // Width 1 with both centres set is how a VHT BSS announces more than 80 MHz. A false return
    // leaves the record untouched, so the caller can fill in the plain values instead.
    const bool segments = peer->VhtChannelWidth == 1 && peer->VhtCentreSeg0 != 0 &&
                          peer->VhtCentreSeg1 != 0;
    if (!segments || cnmGetBssMaxBw(adapter, port, BAND_5G) != 3) return false;
    const bool vht = peer->VhtPresent != 0 && (peer->VhtCapBody[0] & 0x08) != 0;
    // Either the VHT or the HE capability is enough, but HE counts only when the port has it
    // enabled and the peer is flagged for it.
    const bool he = port->HeEnable != 0 && (peer->Flags & MAC_FLAG_HE) != 0 &&
                    (peer->HeCaps[6] & 0x08) != 0;
    if (!vht && !he) return false;
    // Starts at 0 so that anything except an explicit 3 from the table lands in the 80 MHz branch.
    // With centres 42 and 50, a result of 3 gives width 2 around 50; otherwise the record says
    // width 1 around 42.
    uint8_t bw = 0;
    Vht5GBwDecisionByChannel(adapter, r->PrimaryChannel, peer->VhtCentreSeg1, &bw);
    if (bw == 3) {
        r->WideWidth = 2;
        r->CentreSeg0 = peer->VhtCentreSeg1;
    } else {
        r->WideWidth = 1;
        r->CentreSeg0 = peer->VhtCentreSeg0;
    }
    // Both outcomes describe one contiguous channel whose centre is already in CentreSeg0.
    r->CentreSeg1 = 0;
    return true;
}

// Reads byte by byte, so the pointer needs no alignment: 0x34, 0x12 gives 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

PortContext* PortOfBss(AdapterContext* adapter, uint8_t bssIndex) {
    return GetPortByBssIndex(adapter, bssIndex);
}

}  // namespace

void BssRlmStreams(const AdapterContext* adapter, const MacTableEntry* peer, uint8_t* tx,
                   uint8_t* rx) {
    // An HE peer is judged by its maps. Otherwise one count serves both directions: 1 for an HT
    // peer whose second MCS byte (MCS 8-15) is zero, else 2, which includes peers without HT. The
    // adapter's nibbles then cap each direction: a StreamConfig low byte of 0x21 allows 2 transmit
    // streams and 1 receive stream.
    uint8_t t, r;
    if (PeerHasHeOperation(peer)) {
        // Receive then transmit map of 80 MHz.
        t = HeMapStreams(peer->HePeerMaps[1]);
        r = HeMapStreams(peer->HePeerMaps[0]);
    } else {
        const bool ht = (peer->RateClass & MAC_RATE_CLASS_HT) != 0;
        t = r = (!ht || peer->HtMcs[1] != 0) ? 2 : 1;
    }
    *tx = std::min<uint8_t>(t, static_cast<uint8_t>(adapter->StreamConfig >> 4 & 0x0F));
    *rx = std::min<uint8_t>(r, static_cast<uint8_t>(adapter->StreamConfig & 0x0F));
}

void FillBssRlmParam(AdapterContext* adapter, PortContext* port, BssRlmParam* r,
                     uint8_t useStationPeer) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return;
    const MacTableEntry* peer = RlmPeer(adapter, port, useStationPeer);
    if (peer == nullptr) return;
    // The HT operation fields come from the adapter's target BSS, while protection, rates and
    // wide-channel fields come from the peer entry. The low two bits of byte 1 are the secondary
    // channel offset.
    const uint8_t* ht = adapter->TargetBssCaps.ApHtOperation;
    r->BssIndex = port->BssIndex;
    r->Band = BandByte(port->Band);
    r->PrimaryChannel = port->Channel;
    r->SecondaryOffset = ht[1] & 3;
    r->ErpProtection = peer->RtsFlag;
    r->HtProtection = peer->HtProtection;
    r->Reserved6 = 0;
    r->RifsMode = peer->Rifs;
    r->HtOpInfo3 = Le16(ht + 4);
    r->HtOpInfo2 = Le16(ht + 2);
    r->HtOpInfo1 = ht[1];
    r->Reserved13 = 0;
    r->Fixed14 = 1;
    // These zeros stand for 2.4 GHz, and for 6 GHz when the peer has no 6 GHz operation data; the
    // branches below overwrite them in the other cases.
    r->WideWidth = r->CentreSeg0 = r->CentreSeg1 = 0;
    if (port->Band == BAND_5G) {
        if (!Wide160(adapter, port, peer, r)) {
            // Reached when Wide160 declined. The second centre is passed on only for width 2, so a
            // width of 1 with a leftover second centre is reported as plain 80 MHz.
            r->WideWidth = peer->VhtChannelWidth;
            r->CentreSeg0 = peer->VhtCentreSeg0;
            r->CentreSeg1 = peer->VhtChannelWidth == 2 ? peer->VhtCentreSeg1 : 0;
        }
    } else if (port->Band == BAND_6G && peer->He6gPresent != 0) {
        r->WideWidth = peer->He6gOpWidth;
        r->CentreSeg0 = peer->He6gSegment0;
        r->CentreSeg1 = peer->He6gSegment1;
    }
    r->PeerRateSet = peer->RateBitmap;
    BssRlmStreams(adapter, peer, &r->TxStreams, &r->RxStreams);
}

NTSTATUS ZqCmdBuildBssInfo(AdapterContext* adapter, PortContext* port, uint8_t useStationPeer,
                           std::span<uint8_t, BSS_INFO_CMD_LEN> out) {
    // Runs before the checks, so an early return never leaves stale bytes in the caller's buffer,
    // and callers may pass an uninitialised one.
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    const BssSlot* slot = GetPortBssSlot(adapter, port);
    if (slot == nullptr || slot->InUse == 0) return STATUS_UNSUCCESSFUL;
    // Two entries are in play. The port's own entry supplies the station-record index, WLAN index
    // and authentication type; the peer, possibly taken from the station port, supplies
    // capabilities, rates and HE operation. They are the same entry unless a station port was
    // asked for and found.
    MacTableEntry* own = RolePeer(port);
    MacTableEntry* peer = own;
    PortContext* station = useStationPeer != 0 ? GetPortByType(adapter, PORT_TYPE_STATION) : nullptr;
    if (station != nullptr) peer = RolePeer(station);
    if (own == nullptr || peer == nullptr) return STATUS_UNSUCCESSFUL;

    ByteWriter w(out);
    const PortOpState& op = adapter->PortOp[port->PortNumber % MAX_PORT_NUM];
    // The name field spans bytes 4-35 and the BSSID starts at 36, so a longer length would run
    // into it.
    const uint8_t ssidLength = std::min<uint8_t>(op.AttemptSsidLength, 32);
    w.U8(0, port->BssIndex);
    // Inverted: the byte is 0 when the flag is set. Byte 42 below follows its flag directly.
    w.U8(1, PortBit(port, kPortFlagBit7) ? 0 : 1);
    w.U8(2, port->PortType == PORT_TYPE_P2P_GO ? 2 : 0);
    w.U8(3, ssidLength);
    w.Bytes(4, {op.AttemptSsid, ssidLength});
    w.Bytes(36, {port->CurrentBssid, 6});
    w.U8(42, PortBit(port, kPortFlagBit8) ? 1 : 0);
    w.U16(44, peer->CapabilityInfo);
    w.U16(46, peer->RateBitmap);
    w.U8(48, own->StaRecIndex);
    w.U16(50, peer->BasicRateBitmap);
    w.U8(52, peer->MaxLegacyRateIndex);
    w.U8(53, AuthModeToBssInfoAuthType(own->AuthMode));
    w.U8(54, port->Cfg.WmmEnable);
    w.U8(55, static_cast<uint8_t>(peer->Flags));
    w.U8(58, own->WlanIndex);
    // The table is consulted only for ports with this flag, and just the results 3 and 21 are
    // passed on; any other result is sent as 0.
    if (PortBit(port, kPortFlagBit7)) {
        const uint32_t quirk = IotApTableLookup(adapter, port);
        w.U8(61, quirk == 3 || quirk == 21 ? static_cast<uint8_t>(quirk) : 0);
    }
    BssRlmParam rlm{};
    FillBssRlmParam(adapter, port, &rlm, useStationPeer);
    // Copied as raw memory over bytes 68-89, so the struct's layout is the wire format. Reordering
    // or widening a field changes this record and the separate radio-link command together.
    w.Bytes(BSS_INFO_RLM_AT, {reinterpret_cast<const uint8_t*>(&rlm), sizeof(rlm)});
    w.U8(90, 4);
    w.U8(91, port->BssIndexType);
    w.U8(93, rlm.TxStreams);
    // A side effect of building: the port keeps the transmit stream count last reported to the
    // firmware.
    port->BssInfoNss = rlm.TxStreams;
    // The six HE operation bytes land contiguously in 96-101: three of parameters, one of BSS
    // colour, two of the basic MCS map.
    w.Bytes(96, {peer->HeOperation, 3});
    w.U8(99, peer->HeOperation[3]);
    w.Bytes(100, {peer->HeOperation + 4, 2});
    return STATUS_SUCCESS;
}

uint8_t StaRecPhyClass(const MacTableEntry* peer) {
    // The bits add up, and an HT peer sets both its rate bit and 0x10. A peer with OFDM and HT
    // rates gives 0x16; VHT makes it 0x36, and HE on top 0x76.
    uint8_t c = peer->RateClass & (MAC_RATE_CLASS_CCK | MAC_RATE_CLASS_OFDM | MAC_RATE_CLASS_HT);
    if ((peer->RateClass & MAC_RATE_CLASS_HT) != 0) c |= 0x10;
    if (peer->VhtPresent != 0) c |= 0x20;
    if ((peer->Flags & MAC_FLAG_HE) != 0) c |= 0x40;
    return c;
}

void ZqCmdBuildStaRec(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                      const uint8_t* block, bool wait, std::span<uint8_t, STA_REC_CMD_LEN> out) {
    // Adapter, port and peer are used without null checks, so the caller must have tested them;
    // only block may be null.
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    const uint8_t phy = StaRecPhyClass(peer);
    // One snapshot serves all the flag tests below, so the bytes that depend on them agree even if
    // the flags change meanwhile.
    const uint32_t flags = port->PortFlags.load();
    const bool uapsd = port->Cfg.APSDCapable != 0 && (flags & kPortFlagBit8) != 0;
    const uint8_t* ac = port->Cfg.APSDAC;  // BE, BK, VI, VO
    // Reverses nothing: entry 0 becomes bit 0 and entry 3 bit 3. With BE and VO enabled the result
    // is 0x09.
    const uint8_t acBitmap = static_cast<uint8_t>((ac[3] ? 8 : 0) | (ac[2] ? 4 : 0) |
                                                  (ac[1] ? 2 : 0) | (ac[0] ? 1 : 0));

    // A channel width the adapter forbids on this band is cleared in the
    // peer's own copy first.
    if ((port->Band == BAND_24G || port->Band == BAND_5G) &&
        cnmGetBssMaxBw(adapter, port, port->Band) == 0) {
        // Must happen before byte 40 is written from the same field. The change stays in the peer
        // entry after this call, so later readers see the narrower width too: 0x6F becomes 0x6D.
        // The 6 GHz band is not touched.
        peer->HtCapabilities[0] &= static_cast<uint8_t>(~0x02);
    }

    w.U8(0, peer->StaRecIndex);
    w.U8(1, static_cast<uint8_t>(peer->TypeWord));
    w.Bytes(2, {peer->Addr, 6});
    w.U16(8, peer->EntryNumber);
    w.U16(10, peer->ListenInterval);
    w.U8(12, port->BssIndex);
    w.U8(13, phy);
    w.U16(14, Le16(peer->HtMcs + 10));  // highest receive rate of the HT set
    w.U16(16, peer->RateBitmap);
    w.U8(18, (flags & kPortFlagBit8) != 0 ? 1 : 0);
    w.U8(19, uapsd ? 1 : 0);
    // The driver's states are renumbered for the record: 2 becomes 1, 3 becomes 2, and everything
    // else is reported as 0.
    w.U8(20, peer->PeerState == kPeerStateAuthenticated  ? 1
             : peer->PeerState == kPeerStateAssociated ? 2
                                                       : 0);
    w.U8(21, (peer->RateClass & MAC_RATE_CLASS_HT) != 0 ? 1 : 0);
    w.Bytes(24, {peer->HtMcs, 10});
    w.U16(34, peer->CapabilityInfo);
    w.Bytes(40, {peer->HtCapabilities, 2});
    w.U16(42, peer->ExtCapWord);
    w.U32(44, peer->TxBfWord);
    w.U8(48, peer->HtCapabilities[2]);
    w.U8(49, peer->HtCapabilities[25]);
    w.U8(50, peer->MinMpduStartSpacing);
    // Has to match the option the command is sent with; ZqCmdSendStaRecUpdate derives both from
    // one variable.
    w.U8(51, wait ? 1 : 0);
    if (uapsd) {
        // The same four-category map goes into both nibbles, so 0x09 is sent as 0x99. Without
        // U-APSD this byte and the next stay 0.
        w.U8(52, static_cast<uint8_t>(acBitmap | (acBitmap << 4)));
        w.U8(53, port->UapsdMaxSp);
    }
    w.U8(54, peer->WlanIndex);
    w.U8(55, 0xFF);
    w.Bytes(56, {peer->VhtCapBody, 6});
    // In the VHT MCS set the highest-rate value takes 13 bits; the mask drops the upper three,
    // here for receive and at byte 66 for transmit.
    w.U16(62, Le16(peer->VhtCapBody + 6) & 0x1FFF);
    w.U16(64, Le16(peer->VhtCapBody + 8));
    w.U16(66, Le16(peer->VhtCapBody + 10) & 0x1FFF);
    // LdpcInUse is tested first: when it is 0 the value is 3, whatever StbcOverride holds.
    // Otherwise an override of 1 gives 2, and any other gives 1.
    w.U8(68, adapter->LdpcInUse == 0 ? 3 : adapter->StbcOverride == 1 ? 2 : 1);
    const uint8_t v = peer->HeMaxNssIdx;
    // The upper nibble is the index less one, with 0 kept at 0 to avoid wrapping and 255 mapped to
    // 1. An index of 4 with HeBw 2 gives 0x32.
    const uint8_t high = v == 0 ? 0 : v == 255 ? 1 : static_cast<uint8_t>(v - 1);
    w.U8(69, static_cast<uint8_t>((high << 4) | (peer->HeBw & 0x0F)));
    w.U8(70, peer->SpatialStreams);
    w.U8(76, adapter->StaRecAmpduTx);
    w.U8(77, adapter->StaRecAmpduRx);
    // The caller's block must hold 32 readable bytes; without one, bytes 96-127 stay zero.
    if (block != nullptr) w.Bytes(STA_REC_CALLER_BLOCK_AT, {block, STA_REC_CALLER_BLOCK_LEN});

    // The A-MSDU enables, masked by the option pair of the peer's PHY class.
    uint8_t amsduTx = adapter->StaRecAmsduTx, amsduRx = adapter->StaRecAmsduRx;
    // Entries 0 and 1 mask HT peers, 2 and 3 mask VHT or HE peers. The higher class is tested
    // first because such a peer may carry the HT bit as well. A peer with none of these keeps the
    // adapter's values unmasked.
    const uint8_t* pair = adapter->StaRecOptionFlags;
    if ((phy & 0x20) != 0 || (peer->Flags & MAC_FLAG_HE) != 0) {
        amsduTx &= pair[2];
        amsduRx &= pair[3];
    } else if ((phy & 0x10) != 0) {
        amsduTx &= pair[0];
        amsduRx &= pair[1];
    }
    const size_t nameLength = std::min<size_t>(peer->DeviceNameLen, sizeof(peer->DeviceName));
    // Compares only as many characters as the peer reported, so a name cut short still matches. An
    // empty name is excluded because comparing zero bytes would always succeed, and the upper
    // bound keeps the comparison inside the constant.
    if (nameLength != 0 && nameLength <= sizeof(STA_REC_IOT_TV_NAME) - 1 &&
        std::memcmp(peer->DeviceName, STA_REC_IOT_TV_NAME, nameLength) == 0) {
        amsduTx = amsduRx = 0;
    }
    w.U8(128, amsduTx);
    w.U8(129, amsduRx);
    w.U32(132, adapter->StaRecLenCap);
    if ((flags & kPortFlagBit7) != 0) {
        // The HE MAC capabilities (6 bytes) and PHY capabilities (11 bytes) go out only for ports
        // with this flag; the rate maps below are written either way.
        w.Bytes(136, {peer->HeCaps, 6});
        w.Bytes(142, {peer->HeCaps + 6, 11});
    }
    // Six maps fill bytes 156-167, directly followed by the 6 GHz capability at 168.
    for (size_t i = 0; i < 6; ++i) w.U16(156 + 2 * i, peer->HePeerMaps[i]);
    if (peer->He6gPresent != 0) w.U16(168, peer->He6gBandCap);
}

// ---------------------------------------------------------------- commands

NTSTATUS ZqCmdActivateDeactivateNetwork(AdapterContext* adapter, PortContext* port,
                                        uint8_t activate) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Only activation is held back by a scan; deactivation always goes on, so a network can still
    // be taken down.
    if (activate != 0 && (adapter->AdapterFlags.load() & AF_OS_SCAN_PENDING) != 0 &&
        adapter->ScanCompletionOwed.load() == 1) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "network of port %u: not activated during a scan",
                 port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    if (PortOfBss(adapter, port->BssIndex) == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[NETWORK_ACTIVATE_CMD_LEN] = {};
    ByteWriter w(payload);
    w.U8(0, port->BssIndex);
    w.U8(1, activate != 0 ? 1 : 0);
    w.U8(2, port->BssIndexType);
    w.U8(3, port->OwnMacIndex);
    // On deactivation the address and WLAN index stay zero. On activation a missing own entry is
    // tolerated and sent as index 0.
    if (activate != 0) {
        w.Bytes(4, {port->MacAddress, MAC_ADDRESS_LENGTH});
        const MacTableEntry* own = RolePeer(port);
        w.U8(10, own != nullptr ? own->WlanIndex : 0);
    }
    const NTSTATUS status =
        Send(port, FW_CMD_ID_NETWORK_ACTIVATE, 0, FW_CMD_OPTION_NO_WAIT_16, payload);
    // Sent after the deactivation, and even when that command failed; its own status is dropped.
    // The caller sees only the result of the activate or deactivate command.
    if (activate == 0) ZqCmdSendStaRecRemove(adapter, 1, STA_REC_INDEX_ALL, port->BssIndex);
    if (status != STATUS_SUCCESS) return status;
    // The driver's view changes only once the command has succeeded, and the range test keeps the
    // port number inside the per-port array.
    if (port->PortNumber < MAX_PORT_NUM) {
        adapter->PortNetworkActive[port->PortNumber] = activate != 0 ? 1 : 0;
        if (activate == 0) rlmWlanIdxEntryReset(adapter, port->PortNumber);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZqCmdSetBssInfo(AdapterContext* adapter, PortContext* port, uint8_t useStationPeer) {
    // Left uninitialised because the builder clears it before doing anything else.
    uint8_t payload[BSS_INFO_CMD_LEN];
    const NTSTATUS built = ZqCmdBuildBssInfo(adapter, port, useStationPeer, payload);
    if (built != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "BSS information: no BSS slot or peer");
        return built;
    }
    return Send(port, FW_CMD_ID_BSS_INFO, 0, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdSetBssRlmParam(AdapterContext* adapter, PortContext* port, uint8_t useStationPeer) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    if (port->BssIndex >= 4) return STATUS_SUCCESS;
    BssRlmParam rlm{};
    FillBssRlmParam(adapter, port, &rlm, useStationPeer);
    return Send(port, FW_CMD_ID_BSS_RLM, 0, FW_CMD_OPTION_NO_WAIT,
                {reinterpret_cast<const uint8_t*>(&rlm), sizeof(rlm)});
}

NTSTATUS ZqCmdSendStaRecUpdate(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                               const uint8_t* block) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    if (peer == nullptr) peer = RolePeer(port);
    if (peer == nullptr) return STATUS_UNSUCCESSFUL;
    // Both conditions are needed to wait. The result goes into the record and also selects the
    // send option, so the firmware and the command path agree on whether an answer is due.
    const bool wait = ZqCmdIsFirstGenerationChip(adapter->PciDeviceId) &&
                      peer->PeerState == kPeerStateAssociated;
    uint8_t payload[STA_REC_CMD_LEN];
    ZqCmdBuildStaRec(adapter, port, peer, block, wait, payload);
    return Send(port, FW_CMD_ID_STA_REC_UPDATE, 0,
                wait ? FW_CMD_OPTION_WAIT_RESPONSE : FW_CMD_OPTION_NO_WAIT, payload);
}

NTSTATUS ZqCmdSendStaRecRemove(AdapterContext* adapter, uint8_t removeAll, uint8_t staRecIndex,
                               uint8_t bssIndex) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Done before the BSS index is resolved, so the reassembly slots are cleared even when no port
    // is found and nothing is sent.
    OspreyClearRxFrag(adapter, 1, 0);
    PortContext* port = PortOfBss(adapter, bssIndex);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t payload[STA_REC_REMOVE_CMD_LEN] = {removeAll, staRecIndex, bssIndex, 0};
    return Send(port, FW_CMD_ID_STA_REC_REMOVE, 0, FW_CMD_OPTION_NO_WAIT, payload);
}

NTSTATUS ZqCmdPmIndicateBssCreated(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[PM_BSS_CREATED_CMD_LEN] = {};
    ByteWriter w(payload);
    w.U8(0, port->BssIndex);
    w.U8(1, port->DtimPeriod);
    w.U16(2, 100);
    return Send(port, FW_CMD_ID_PM_BSS_CREATED, 0, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdSetPmIndicateBssConnected(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t* ac = port->Cfg.APSDAC;
    // Same bit order as in the station record, but sent whole in two separate bytes and regardless
    // of APSDCapable, which has its own byte. VI and VO enabled give 0x0C.
    const uint8_t acBitmap = static_cast<uint8_t>((ac[3] ? 8 : 0) | (ac[2] ? 4 : 0) |
                                                  (ac[1] ? 2 : 0) | (ac[0] ? 1 : 0));
    uint8_t payload[PM_BSS_CONNECTED_CMD_LEN] = {};
    ByteWriter w(payload);
    w.U8(0, port->BssIndex);
    w.U8(1, port->DtimPeriod);
    // The listen interval and association id are held by the adapter; the other values come from
    // the port.
    w.U16(2, adapter->ListenInterval);
    w.U16(4, port->BeaconInterval);
    w.U16(6, adapter->AssocId);
    w.U8(8, port->Cfg.APSDCapable != 0 ? 1 : 0);
    w.U8(9, acBitmap);
    w.U8(10, acBitmap);
    return Send(port, FW_CMD_ID_PM_BSS_CONNECTED, 0, FW_CMD_OPTION_NO_WAIT, payload);
}

NTSTATUS ZqCmdPmDisableBss(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t payload[PM_BSS_DISABLE_CMD_LEN] = {port->BssIndex, 0, 0, 0};
    return Send(port, FW_CMD_ID_PM_BSS_DISABLE, 0, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdUpdateBeacon(AdapterContext* adapter, PortContext* port, const uint8_t* beacon,
                           uint32_t length, uint16_t value, uint8_t byteValue) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Checked before any copying: the template starts at byte 8, so 600 bytes exactly fill the
    // 608-byte payload. A null beacon is accepted only with length 0, which sends an empty
    // template.
    if (length > BEACON_TEMPLATE_MAX || (length != 0 && beacon == nullptr)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "beacon template of %u bytes refused", length);
        return STATUS_UNSUCCESSFUL;
    }
    uint8_t payload[BEACON_CMD_LEN] = {};
    ByteWriter w(payload);
    w.U8(0, byteValue);
    w.U8(1, port->BssIndex);
    w.U16(4, value);
    // The payload is sent at full size with a zero tail, so this field tells where the template
    // ends. The cast loses nothing, as the length is at most 600 here.
    w.U16(6, static_cast<uint16_t>(length));
    if (length != 0) w.Bytes(8, {beacon, length});
    return Send(port, FW_CMD_ID_BEACON, 0, FW_CMD_OPTION_NO_WAIT, payload);
}

NTSTATUS ZQcmdnicQmUpdateMUEdcaParams(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[MU_EDCA_CMD_LEN] = {};
    ByteWriter w(payload);
    w.U8(4, port->BssIndex);
    w.U8(5, PortBit(port, kPortFlagBit8) ? 1 : 0);
    w.U8(6, port->MuEdcaQosInfo);
    for (size_t i = 0; i < 4; ++i) {
        const auto& ac = port->MuEdca[i];
        // Categories sit 8 bytes apart but use only five. The last one starts at 32 and ends with
        // its timer at 36; the rest of the 72 bytes stays zero.
        const size_t at = 8 + 8 * i;
        w.U8(at, ac.Cwmin);
        w.U8(at + 1, ac.Cwmax);
        w.U8(at + 2, ac.Aifsn);
        w.U8(at + 3, ac.Acm);
        w.U8(at + 4, ac.Timer);
    }
    return Send(port, FW_CMD_ID_MU_EDCA, 0, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZQcmdnicRlmUpdateSRParams(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[SR_PARAMS_CMD_LEN] = {};
    ByteWriter w(payload);
    w.U8(4, port->BssIndex);
    w.U8(5, port->SrControl);
    w.U8(6, port->NonSrgObssPdMaxOffset);
    w.U8(7, port->SrgObssPdMinOffset);
    w.U8(8, port->SrgObssPdMaxOffset);
    // Each 64-bit bitmap is sent as two 32-bit words, low half first: colour bit 40 shows up as
    // 0x100 in the word at byte 16.
    w.U32(12, static_cast<uint32_t>(port->SrgBssColorBitmap));
    w.U32(16, static_cast<uint32_t>(port->SrgBssColorBitmap >> 32));
    w.U32(20, static_cast<uint32_t>(port->SrgPartialBssidBitmap));
    w.U32(24, static_cast<uint32_t>(port->SrgPartialBssidBitmap >> 32));
    // The one command here that carries a non-zero extended id beside its command id.
    return Send(port, FW_CMD_ID_SR_PARAMS, FW_EXT_ID_SR_PARAMS, FW_CMD_OPTION_NO_WAIT, payload);
}
