/*
 * Builds the OS's GO negotiation, invitation and provision discovery frames into a buffer the
 * caller owns. A builder clears the length, writes the fixed part, gathers its attributes in a
 * local Attributes object and lets Finish spread them over P2P elements; a length still 0
 * afterwards means there is no frame. Building also changes the port: the channel pair, the group
 * id and the reduced channel list that one frame leaves behind are input to the next. The builders
 * only read or shorten the channel record, so it must be filled beforehand, as
 * P2pMsFillSupportedChList does.
 */
#include "driver/Common/p2p/p2pms_frames.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdigenerator_p2p.h"

namespace {

constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kActionVendor = 9;
constexpr uint8_t kCountry[3] = {0x47, 0x4C, 0x04};
constexpr uint8_t kDisplayAdapterChannel = 157;
constexpr uint8_t kAutoBandChannel = 36;
constexpr uint8_t kGoBand5Only = 3;
constexpr char kDisplayAdapterName[] = "MSDisplayAdapter";
constexpr uint32_t kAttributesMax = 1024;

// Attributes gathered in order, then spread over P2P elements.
class Attributes {
  public:
    Attributes(AdapterContext* adapter, PortContext* port) : adapter_(adapter), port_(port) {}
    // The source carries no length, so the caller must pass a block of the size and layout that
    // belongs to the id. The order of the calls is the order of the attributes in the frame.
    void Add(uint8_t id, const uint8_t* source) {
        // subspan needs an offset inside the buffer. Once the 1024 bytes are used up, further
        // attributes are dropped without a report to the caller.
        if (used_ >= bytes_.size()) return;
        used_ += InsertP2PSubElmt(adapter_, port_, id, source,
                                  std::span<uint8_t>(bytes_).subspan(used_));
    }
    std::span<const uint8_t> Bytes() const { return {bytes_.data(), used_}; }

  private:
    AdapterContext* adapter_;
    PortContext* port_;
    std::array<uint8_t, kAttributesMax> bytes_{};
    size_t used_ = 0;
};

// Header and fixed part; 0 when the frame buffer is too small.
uint32_t FixedPart(AdapterContext* adapter, PortContext* port, const uint8_t* peer, bool response,
                   uint8_t subtype, uint8_t token, std::span<uint8_t> frame) {
    // The one size check for all the fixed writes below: the highest is the token at byte 31, so
    // 32 bytes are enough. The 0 returned here later makes Finish give up the frame.
    if (frame.size() < P2P_PA_FIXED_LENGTH || peer == nullptr) return 0;
    // The last address is the port's own in a response and the peer's otherwise. The GO
    // negotiation confirm counts as a request here, as its builder passes false.
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), peer,
                        response ? port->MacAddress : peer);
    frame[24] = kCategoryPublic;
    frame[25] = kActionVendor;
    // Four bytes fill 26 to 29, the OUI and its type byte, right up to the subtype at byte 30.
    std::memcpy(frame.data() + 26, P2P_OUI, 4);
    frame[P2P_PA_SUBTYPE_OFFSET] = subtype;
    frame[P2P_PA_TOKEN_OFFSET] = token;
    return P2P_PA_FIXED_LENGTH;
}

void Finish(const Attributes& attributes, std::span<uint8_t> frame, uint32_t fixed,
            uint32_t* length) {
    *length = 0;
    if (fixed == 0) return;
    // An element's length field is one byte, so a long run of attributes needs more than one
    // element; that is why they are gathered first and split here.
    const uint32_t n = P2pMakeP2pElements(attributes.Bytes(), frame.subspan(fixed));
    // Attributes that yield no element bytes void the whole frame, so it never goes out with the
    // fixed part alone. On success 200 element bytes give a length of 32 + 200 = 232.
    if (n == 0 && !attributes.Bytes().empty()) return;
    *length = fixed + n;
}

// Goes by the number alone and answers only 1 or 2: channel 14 gives 1, channel 36 gives 2, and 0
// gives 1. A band 3 channel cannot be told apart this way, so callers must keep those out.
uint8_t BandOf(uint8_t channel) { return channel > 14 ? 2 : 1; }

// Three country bytes, the operating class, then the channel. The channel in byte 4 is what the
// invitation builders test in the OS's own five-byte block.
std::array<uint8_t, 5> OpChannelAttr(uint8_t channel) {
    return {kCountry[0], kCountry[1], kCountry[2],
            P2pOpClassOfChannel(channel, BandOf(channel), 4), channel};
}

bool StationConnected(AdapterContext* adapter) {
    for (PortContext* p : adapter->Ports) {
        if (p != nullptr && p->PortType == PORT_TYPE_STATION && MlmeCntlPortConnected(p)) {
            return true;
        }
    }
    return false;
}

// Same scan as StationConnected, but hands back the port so that its band and channel can be read.
// With several connected stations the first in port order wins; empty slots are skipped.
const PortContext* ConnectedStation(AdapterContext* adapter) {
    for (PortContext* p : adapter->Ports) {
        if (p != nullptr && p->PortType == PORT_TYPE_STATION && MlmeCntlPortConnected(p)) return p;
    }
    return nullptr;
}

// Both ranges include their ends: 52 and 100 are radar channels, 48 and 149 are not. The number
// says nothing of the band, so callers check that themselves.
bool RadarChannel(uint8_t channel) {
    return (channel >= 50 && channel <= 64) || (channel >= 100 && channel <= 144);
}

uint8_t AutoBandChannel(AdapterContext* adapter) {
    return adapter->Defaults.P2P_GO_Band == kGoBand5Only ? kAutoBandChannel
                                                        : adapter->AbCleanChannel;
}

bool IsDisplayAdapter(AdapterContext* adapter, const uint8_t* peer) {
    const uint8_t index = P2pDiscoTabSearch(adapter, peer, nullptr, nullptr);
    if (index >= P2P_DISCO_TAB_SIZE) return false;
    // The name is exactly 16 characters and the terminator is not compared, so this is a prefix
    // match: a device name with a suffix after it matches too.
    return std::memcmp(adapter->P2pContext->DiscoTab[index].DeviceName, kDisplayAdapterName, 16) ==
           0;
}

bool InDiscoTable(AdapterContext* adapter, const uint8_t* peer) {
    return P2pDiscoTabSearch(adapter, peer, nullptr, nullptr) < P2P_DISCO_TAB_SIZE;
}

// Keeps the two halves of the proposed pair equal. The GO negotiation response and confirm later
// set P2pFixedChannel alone, so code that reads one half must not assume the other matches.
void SetPair(PortContext* port, uint8_t channel) {
    port->GroupOperatingChannel = channel;
    port->P2pFixedChannel = channel;
}

// The channel a GO negotiation request proposes (the pair is updated).
uint8_t GoNegRequestChannel(AdapterContext* adapter, PortContext* port, const uint8_t* peer) {
    const bool autoBand = adapter->Defaults.AutoWfdBandEnable != 0;
    const PortContext* station = ConnectedStation(adapter);
    // A connected station decides first, unless it is on band 3 or a radar channel, where a group
    // should not follow it. With the listen channel 6 and the station on 36, auto band proposes
    // 36, while without auto band the configured channel is taken because the bands differ.
    if (station != nullptr && station->Band != 3 && !RadarChannel(station->Channel)) {
        const bool otherBand = station->Band != BandOf(port->ListenChannel);
        SetPair(port, !autoBand && otherBand
                          ? static_cast<uint8_t>(port->Cfg.WfdGOOperatingChannel)
                          : station->Channel);
    } else if (autoBand) {
        SetPair(port, AutoBandChannel(adapter));
    } else if (port->P2pFixedChannel == 0) {
        // Reached only without auto band and without a usable station channel. A pair set by an
        // earlier frame is kept; the configured channel fills it only while P2pFixedChannel is 0.
        SetPair(port, static_cast<uint8_t>(port->Cfg.WfdGOOperatingChannel));
    }
    uint8_t proposed = port->GroupOperatingChannel;
    // Only a proposal outside 1 to 14, which includes 0, is moved to 157. A 2.4 GHz proposal
    // stands, and so does any proposal while a station is connected.
    if (station == nullptr && (proposed < 1 || proposed > 14) && IsDisplayAdapter(adapter, peer)) {
        SetPair(port, kDisplayAdapterChannel);
        proposed = kDisplayAdapterChannel;
    }
    if (autoBand && proposed == 0 && station == nullptr) proposed = AutoBandChannel(adapter);
    // A proposal of channel 0 names no channel at all: the listen channel
    // is one the device can use.
    if (proposed == 0) proposed = port->ListenChannel;
    // The fallback to the listen channel is only returned, not stored: the frame can name channel
    // 6 while the pair stays 0, leaving later frames free to choose.
    return proposed;
}

// The channel record reduced to the pair's first channel.
void ReduceChannelList(AdapterContext* adapter, PortContext* port) {
    // The cut is made in the port's record itself, so later frames list the single channel too
    // until the record is filled again. A pair of 0 is left out because it would advertise no
    // usable channel.
    if (StationConnected(adapter) && adapter->P2pContext->RoleFlags == 0 &&
        port->GroupOperatingChannel != 0) {
        port->P2pChannelRecord[1] = 1;
        port->P2pChannelRecord[2] = port->GroupOperatingChannel;
    }
}

void UseGroupId(PortContext* port, const P2pGroupIdParam* groupId) {
    // Clamped so that an overlong SSID cannot run past GroupSsid. Bytes after the new length keep
    // their old contents, so readers must go by GroupSsidLength.
    const uint8_t length = std::min<uint8_t>(groupId->SsidLength, P2P_SSID_MAX);
    std::memcpy(port->GroupSsid, groupId->Ssid, length);
    port->GroupSsidLength = length;
    std::memcpy(port->P2pGroupIdAddr, groupId->DeviceAddr, 6);
}

// True while a station is connected, this port's group is started or any group owner or client
// port is connected. The invitation builders then refuse the OS's channel, which could pull the
// pair away from a link in use.
bool Busy(AdapterContext* adapter, const PortContext* port) {
    if (StationConnected(adapter) || port->GoStarted.load() == 1) return true;
    for (PortContext* p : adapter->Ports) {
        if (p != nullptr && (p->PortType == PORT_TYPE_P2P_GO || p->PortType == PORT_TYPE_P2P_CLIENT) &&
            MlmeCntlPortConnected(p)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void P2pMsFillSupportedChList(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    uint8_t count = 0;
    const uint32_t total = std::min<uint32_t>(adapter->ChannelListNum, CHANNEL_LIST_MAX);
    for (uint32_t i = 0; i < total && count < P2P_CHANNEL_RECORD_MAX; ++i) {
        const ChannelListEntry& e = adapter->ChannelList[i];
        // Zero is skipped because it ends a channel list. A list of 1, 6, 36 and 52 on bands 1 and
        // 2 gives a count of 3, since 52 is a radar channel.
        if (e.Band == 3 || (e.Band == 2 && RadarChannel(e.ChannelNum)) || e.ChannelNum == 0) continue;
        port->P2pChannelRecord[2 + count++] = e.ChannelNum;
    }
    // Only the count bounds the list, as old channels after it are not cleared. Byte 0, the class,
    // is left as it was.
    port->P2pChannelRecord[1] = count;
}

void P2pMsUpdateGoCh2g(AdapterContext* adapter, PortContext* port, uint8_t channel) {
    if (adapter == nullptr || port == nullptr) return;
    // The port changed is the adapter's group owner port, not the one passed in. Only the stored
    // pair changes here, and the channel may be of either band.
    PortContext* go = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    if (go == nullptr) return;
    go->GroupOperatingChannel = channel;
    go->P2pFixedChannel = channel;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner port %u moves to channel %u", go->PortNumber,
             channel);
}

void P2pMsMakeGONegoReq(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                        uint8_t token, uint8_t intent, uint8_t tieBreaker,
                        const uint8_t* interfaceAddr, uint8_t groupCapability,
                        std::span<uint8_t> frame, uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (adapter == nullptr || port == nullptr || interfaceAddr == nullptr) return;
    const uint32_t fixed = FixedPart(adapter, port, peer, false, P2P_GO_NEG_REQ, token, frame);
    const uint8_t capability[2] = {port->P2pDevCapability, groupCapability};
    // The tie breaker is bit 0 and the intent sits above it: intent 7 with tie breaker 1 gives 15.
    const uint8_t intentByte = static_cast<uint8_t>(intent * 2 + (tieBreaker & 1));
    // Group owner time first, then client time, in 10 ms units: the defaults 40 and 30 mean 400 ms
    // and 300 ms.
    const uint8_t timeouts[2] = {port->P2pGoConfigTimeout, port->P2pClientConfigTimeout};
    const auto channel = OpChannelAttr(GoNegRequestChannel(adapter, port, peer));
    Attributes a(adapter, port);
    a.Add(P2P_ATTR_CAPABILITY, capability);
    a.Add(P2P_ATTR_GO_INTENT, &intentByte);
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    a.Add(P2P_ATTR_LISTEN_CHANNEL, &port->ListenChannel);
    a.Add(P2P_ATTR_INTENDED_ADDR, interfaceAddr);
    a.Add(P2P_ATTR_CHANNEL_LIST, port->P2pChannelRecord);
    a.Add(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    a.Add(P2P_ATTR_OP_CHANNEL, channel.data());
    Finish(a, frame, fixed, length);
}

void P2pMsMakeGONegoRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                        uint8_t token, uint8_t status, uint8_t intent, uint8_t tieBreaker,
                        const uint8_t* interfaceAddr, uint8_t groupIdPresent,
                        const P2pGroupIdParam* groupId, uint8_t groupCapability,
                        std::span<uint8_t> frame, uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (adapter == nullptr || port == nullptr || interfaceAddr == nullptr) return;
    const uint32_t fixed = FixedPart(adapter, port, peer, true, P2P_GO_NEG_RSP, token, frame);
    const uint8_t capability[2] = {port->P2pDevCapability, groupCapability};
    const uint8_t intentByte = static_cast<uint8_t>(intent * 2 + (tieBreaker & 1));
    const uint8_t timeouts[2] = {port->P2pGoConfigTimeout, port->P2pClientConfigTimeout};
    // Unlike the request, the response makes no channel choice of its own, so the pair must be
    // settled before this call. The listen channel stands in only while the pair is 0.
    uint8_t proposed = port->GroupOperatingChannel;
    if (proposed == 0) proposed = port->ListenChannel;
    const auto channel = OpChannelAttr(proposed);
    const bool withGroup = groupIdPresent != 0 && groupId != nullptr;
    Attributes a(adapter, port);
    a.Add(P2P_ATTR_STATUS, &status);
    a.Add(P2P_ATTR_CAPABILITY, capability);
    a.Add(P2P_ATTR_GO_INTENT, &intentByte);
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    a.Add(P2P_ATTR_OP_CHANNEL, channel.data());
    a.Add(P2P_ATTR_INTENDED_ADDR, interfaceAddr);
    // Must come before the channel list is added, since Add reads the record at that moment.
    ReduceChannelList(adapter, port);
    a.Add(P2P_ATTR_CHANNEL_LIST, port->P2pChannelRecord);
    a.Add(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    if (withGroup) {
        UseGroupId(port, groupId);
        a.Add(P2P_ATTR_GROUP_ID, groupId->DeviceAddr);
        // Stores the channel the frame really named, the listen channel included. With a pair of 0
        // and listen channel 6, P2pFixedChannel becomes 6 while GroupOperatingChannel stays 0.
        if (status == 0 && proposed != 0) port->P2pFixedChannel = proposed;
    }
    Finish(a, frame, fixed, length);
}

void P2pMsMakeGONegoConfirm(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                            uint8_t token, uint8_t status, uint8_t groupIdPresent,
                            const P2pGroupIdParam* groupId, uint8_t groupCapability,
                            std::span<uint8_t> frame, uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    const uint32_t fixed = FixedPart(adapter, port, peer, false, P2P_GO_NEG_CONFIRM, token, frame);
    const bool station = StationConnected(adapter);
    // Looks at the record before ReduceChannelList below can rewrite it. A single listed channel
    // becomes the pair when no station or role holds the device elsewhere, or when the port is
    // already on that channel.
    if (port->P2pChannelRecord[1] == 1 &&
        ((!station && adapter->P2pContext->RoleFlags == 0) ||
         port->P2pChannelRecord[2] == port->Channel)) {
        SetPair(port, port->P2pChannelRecord[2]);
    }
    uint8_t proposed = port->GroupOperatingChannel;
    if (adapter->Defaults.AutoWfdBandEnable != 0 && proposed == 0 && !station) {
        proposed = AutoBandChannel(adapter);
    }
    // The override is decided only for a successful negotiation with a peer in the discovery
    // table; otherwise its earlier value stays. With a station connected it takes P2pFixedChannel,
    // so it can hold other values than 0 and 157.
    if (InDiscoTable(adapter, peer) && status == 0) {
        if (station) {
            port->P2pGoChannelOverride = port->P2pFixedChannel;
        } else if (IsDisplayAdapter(adapter, peer)) {
            SetPair(port, proposed);
            port->P2pGoChannelOverride = kDisplayAdapterChannel;
        } else {
            port->P2pGoChannelOverride = 0;
        }
    }
    if (proposed == 0) proposed = port->ListenChannel;
    const auto channel = OpChannelAttr(proposed);
    const uint8_t capability[2] = {port->P2pDevCapability, groupCapability};
    Attributes a(adapter, port);
    a.Add(P2P_ATTR_STATUS, &status);
    a.Add(P2P_ATTR_CAPABILITY, capability);
    a.Add(P2P_ATTR_OP_CHANNEL, channel.data());
    ReduceChannelList(adapter, port);
    a.Add(P2P_ATTR_CHANNEL_LIST, port->P2pChannelRecord);
    if (groupIdPresent != 0 && groupId != nullptr) {
        UseGroupId(port, groupId);
        a.Add(P2P_ATTR_GROUP_ID, groupId->DeviceAddr);
        if (status == 0 && proposed != 0) port->P2pFixedChannel = proposed;
    }
    Finish(a, frame, fixed, length);
}

void P2pMsMakeInviteReq(AdapterContext* adapter, PortContext* port,
                        const P2pInviteReqParam* request, std::span<uint8_t> frame,
                        uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (adapter == nullptr || port == nullptr || request == nullptr) return;
    const uint32_t fixed = FixedPart(adapter, port, request->PeerAddr, false, P2P_INVITE_REQ,
                                     request->DialogToken, frame);
    const uint8_t timeouts[2] = {port->P2pGoConfigTimeout, port->P2pClientConfigTimeout};
    std::array<uint8_t, 5> channel{};
    const uint8_t osChannel = request->OpChannel[4];
    // The OS's channel is taken only if it is named, nonzero, found in the channel list and
    // nothing is busy. The block is then copied whole, with the OS's own country and class bytes,
    // and the pair follows it.
    if (request->OpChannelPresent != 0 && osChannel != 0 &&
        ChannelInListLookup(adapter, osChannel, 1) && !Busy(adapter, port)) {
        std::memcpy(channel.data(), request->OpChannel, 5);
        SetPair(port, osChannel);
    } else {
        const uint8_t index = P2pMsGetEntryIdx(port, request->PeerAddr);
        PortContext* go = GetPortByType(adapter, PORT_TYPE_P2P_GO);
        // An index below the maximum means the peer is in the paired list, so the bands it is
        // known to support can correct the channel. A group owner port is moved along to keep the
        // group on the channel the invitation names.
        if (index < P2P_PAIRED_DEVICE_MAX) {
            const uint8_t checked = P2pMsChkUpdateOpChannel(port, index, port->P2pFixedChannel);
            if (checked != port->P2pFixedChannel) {
                SetPair(port, checked);
                if (go != nullptr) {
                    P2pMsUpdateGoCh2g(adapter, port, checked);
                    WdiGeneratorGrpOpChannelParam(adapter, port, 2);
                }
            }
        } else if (go != nullptr && go->P2pFixedChannel > 14) {
            // Nothing is known of this peer's bands, so a group set above channel 14 is brought
            // down to 2.4 GHz: with the group owner on 36, both pairs become 11.
            SetPair(port, 11);
            P2pMsUpdateGoCh2g(adapter, port, 11);
        }
        uint8_t fixedChannel = port->P2pFixedChannel;
        if (fixedChannel == 0) fixedChannel = port->ListenChannel;
        channel = OpChannelAttr(fixedChannel);
    }
    // An empty group id must not wipe the SSID and owner address the port already holds, so they
    // are stored only when the request names a group. The attribute itself is added either way.
    const bool withGroup = request->GroupId.SsidLength != 0 ||
                           P2pIsKeyAddress(request->GroupId.DeviceAddr);
    if (withGroup) UseGroupId(port, &request->GroupId);
    Attributes a(adapter, port);
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    a.Add(P2P_ATTR_INVITATION_FLAGS, &request->InvitationFlags);
    a.Add(P2P_ATTR_OP_CHANNEL, channel.data());
    if (request->GroupBssidPresent != 0) a.Add(P2P_ATTR_GROUP_BSSID, request->GroupBssid);
    a.Add(P2P_ATTR_CHANNEL_LIST, port->P2pChannelRecord);
    a.Add(P2P_ATTR_GROUP_ID, request->GroupId.DeviceAddr);
    a.Add(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    Finish(a, frame, fixed, length);
}

void P2pMsMakeInviteRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                        uint8_t token, uint8_t status, uint8_t opChannelPresent,
                        const uint8_t* opChannel, uint8_t groupBssidPresent,
                        const uint8_t* groupBssid, std::span<uint8_t> frame, uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    const uint32_t fixed = FixedPart(adapter, port, peer, true, P2P_INVITE_RSP, token, frame);
    const uint8_t timeouts[2] = {port->P2pGoConfigTimeout, port->P2pClientConfigTimeout};
    Attributes a(adapter, port);
    a.Add(P2P_ATTR_STATUS, &status);
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    // A refusal carries only the status and the timeouts, and leaves the channel pair untouched.
    if (status == 0) {
        std::array<uint8_t, 5> channel{};
        const bool busy = Busy(adapter, port);
        if (opChannelPresent != 0 && opChannel != nullptr && opChannel[4] != 0 &&
            ChannelInListLookup(adapter, opChannel[4], 1) && !busy) {
            std::memcpy(channel.data(), opChannel, 5);
            SetPair(port, opChannel[4]);
        } else {
            // While busy, the answer has to name the channel in use: with the port on 6 and the
            // pair on 36, the pair becomes 6. A port channel of 0 is no channel and is ignored.
            if (busy && port->P2pFixedChannel != port->Channel && port->Channel != 0) {
                SetPair(port, port->Channel);
            }
            uint8_t fixedChannel = port->P2pFixedChannel;
            if (fixedChannel == 0) fixedChannel = port->ListenChannel;
            channel = OpChannelAttr(fixedChannel);
        }
        a.Add(P2P_ATTR_OP_CHANNEL, channel.data());
        if (groupBssidPresent != 0 && groupBssid != nullptr) {
            a.Add(P2P_ATTR_GROUP_BSSID, groupBssid);
        }
        a.Add(P2P_ATTR_CHANNEL_LIST, port->P2pChannelRecord);
    }
    Finish(a, frame, fixed, length);
}

void P2pMsMakeProvDiscoReq(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                           uint8_t token, uint8_t groupIdPresent, const P2pGroupIdParam* groupId,
                           uint8_t groupCapability, std::span<uint8_t> frame, uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    const uint32_t fixed = FixedPart(adapter, port, peer, false, P2P_PROVISION_REQ, token, frame);
    const uint8_t capability[2] = {port->P2pDevCapability, groupCapability};
    Attributes a(adapter, port);
    a.Add(P2P_ATTR_CAPABILITY, capability);
    a.Add(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    if (groupIdPresent != 0 && groupId != nullptr) {
        // The attribute gets only the device address; the SSID goes into the port, and this is
        // done before the attribute is added. No channel is named, so the pair stays as it is.
        UseGroupId(port, groupId);
        a.Add(P2P_ATTR_GROUP_ID, groupId->DeviceAddr);
    }
    Finish(a, frame, fixed, length);
}

// Carries no attributes, so Finish is not needed: the length is 32, or 0 when the buffer is too
// small or the peer is null.
void P2pMsMakeProvDiscoRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                           uint8_t token, std::span<uint8_t> frame, uint32_t* length) {
    if (length == nullptr) return;
    *length = 0;
    if (adapter == nullptr || port == nullptr) return;
    *length = FixedPart(adapter, port, peer, true, P2P_PROVISION_RSP, token, frame);
}
