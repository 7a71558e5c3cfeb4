// The Wi-Fi Direct public action frames the driver builds itself: the
// fixed part, the attributes of each frame in their order, and the WSC
// element of the GO negotiation and provision discovery frames.
#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

// Category 4 with action 9 is the 802.11 vendor specific public action; Fixed writes the pair in
// front of the OUI in each frame built here.
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kActionVendor = 9;
constexpr uint8_t kCountry[3] = {0x47, 0x4C, 0x04};
// Room for all attributes of one frame before they are split into elements. Attrs::Add leaves out
// an attribute that would pass this size.
constexpr uint32_t kAttributesMax = 1024;
constexpr uint32_t kCallerFormation = 0x6401;
// WSC attribute ids. They go out high byte first through be16, while the attribute lengths in
// Attrs::Add go out low byte first.
constexpr uint16_t kWscVersion = 0x104A;
constexpr uint16_t kWscVendorExt = 0x1049;
constexpr uint16_t kWscTestAttr = 0x10FE;
constexpr uint16_t kWscDevPassId = 0x1012;
constexpr uint16_t kWscConfigMethods = 0x1008;
constexpr uint8_t kWfaVendorId[3] = {0x00, 0x37, 0x2A};
// Owner is bit 0 and formation bit 6; together they are the 0x41 that the GO negotiation response
// and confirmation OR in.
constexpr uint8_t kGroupCapOwner = 0x01;
constexpr uint8_t kGroupCapFormation = 0x40;
// Bit of Defaults.WifiDirectControl that adds the Extended Listen Timing attribute to the GO
// negotiation request.
constexpr uint32_t kExtListenBit = 0x200000;
constexpr uint32_t kWscTestbedBit = 0x1;

// Attributes gathered in order, then spread over P2P elements.
class Attrs {
  public:
    // Adapter and port are kept as plain pointers for the InsertP2PSubElmt calls, so both must
    // outlive the object; it is built as a local of one frame function.
    Attrs(AdapterContext* adapter, PortContext* port) : adapter_(adapter), port_(port) {}
    // Appends id, two length bytes (low byte first) and body. A 5-byte channel body becomes id,
    // 05, 00 and the five bytes, 8 in all. An attribute that does not fit is dropped whole and
    // used_ stays, so a half-written attribute can't end up in the list and later, smaller ones
    // may still go in.
    void Add(uint8_t id, std::span<const uint8_t> body) {
        if (used_ + 3 + body.size() > bytes_.size()) return;
        bytes_[used_] = id;
        bytes_[used_ + 1] = static_cast<uint8_t>(body.size());
        bytes_[used_ + 2] = static_cast<uint8_t>(body.size() >> 8);
        std::copy(body.begin(), body.end(), bytes_.begin() + static_cast<long>(used_ + 3));
        used_ += 3 + body.size();
    }
    void Byte(uint8_t id, uint8_t v) { Add(id, std::span<const uint8_t>(&v, 1)); }
    void Addr(uint8_t id, const uint8_t* a) { Add(id, std::span<const uint8_t>(a, 6)); }
    // Listen and Operating Channel always in the form of a port that is
    // not a Wi-Fi Direct port: country "GL", class, channel.
    void Channel(uint8_t id, uint8_t channel) {
        // The band argument is 1 up to channel 14 and 2 above it: channel 6 asks for the class
        // with 1, channel 36 with 2.
        const uint8_t body[5] = {kCountry[0], kCountry[1], kCountry[2],
                                 P2pOpClassOfChannel(channel, channel > 14 ? 2 : 1, 4), channel};
        Add(id, body);
    }
    // For attributes whose body InsertP2PSubElmt composes itself: it writes straight into the free
    // tail, header included, and its return value moves used_ on. With a full buffer nothing is
    // called.
    void Written(uint8_t id, const uint8_t* source) {
        if (used_ >= bytes_.size()) return;
        used_ += InsertP2PSubElmt(adapter_, port_, id, source,
                                  std::span<uint8_t>(bytes_).subspan(used_));
    }
    void ChannelList() {
        // The adapter's channel list: the driver-run port is never the
        // device port, whose list is the OS's record.
        uint8_t entries[P2P_ATTR_BUFFER_SIZE] = {};
        // n is a byte count, not a number of channels: it sets both the copy length and the
        // attribute length below.
        uint8_t n = 0;
        InsertP2PSubElmtChannelList(adapter_, port_, nullptr, &n,
                                    std::span<uint8_t>(entries, P2P_ATTR_BUFFER_SIZE - 6));
        // The entries were given 6 bytes less than this buffer, so the 3 country bytes in front of
        // them still fit. Keep that margin when either size changes.
        uint8_t body[P2P_ATTR_BUFFER_SIZE] = {};
        std::memcpy(body, kCountry, 3);
        std::memcpy(body + 3, entries, n);
        Add(P2P_ATTR_CHANNEL_LIST, std::span<const uint8_t>(body, 3u + n));
    }
    // Body is the 6-byte address followed by the bare SSID without a length of its own; the
    // attribute length tells where it ends. A 9-byte SSID gives a 15-byte body. Longer SSIDs are
    // cut to P2P_SSID_MAX, and with length 0 the ssid pointer is not read.
    void GroupId(const uint8_t* address, const uint8_t* ssid, uint8_t ssidLength) {
        uint8_t body[6 + P2P_SSID_MAX] = {};
        const uint8_t n = std::min<uint8_t>(ssidLength, P2P_SSID_MAX);
        std::memcpy(body, address, 6);
        if (n != 0) std::memcpy(body + 6, ssid, n);
        Add(P2P_ATTR_GROUP_ID, std::span<const uint8_t>(body, 6u + n));
    }
    // A view into this object, not a copy: it must not be kept past the Attrs it came from, and a
    // later Add can make it out of date.
    std::span<const uint8_t> Bytes() const { return {bytes_.data(), used_}; }

  private:
    AdapterContext* adapter_;
    PortContext* port_;
    std::array<uint8_t, kAttributesMax> bytes_{};
    // Bytes filled so far, and so the offset at which the next attribute starts.
    size_t used_ = 0;
};

// Writes the MAC header and the public action fields up to the dialog token, and returns their
// length. It returns 0 for a short buffer or a null address; callers don't test this themselves,
// since the 0 runs through Finish as "nothing built". a1 is the receiver and a3 the BSSID field,
// which differs between the frame kinds.
uint32_t Fixed(AdapterContext* adapter, PortContext* port, const uint8_t* a1, const uint8_t* a3,
               uint8_t subtype, uint8_t token, std::span<uint8_t> frame) {
    if (frame.size() < P2P_PA_FIXED_LENGTH || a1 == nullptr || a3 == nullptr) return 0;
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), a1, a3);
    frame[24] = kCategoryPublic;
    frame[25] = kActionVendor;
    // Four bytes, offsets 26 to 29: the three of the OUI and the OUI type behind it.
    std::memcpy(frame.data() + 26, P2P_OUI, 4);
    frame[P2P_PA_SUBTYPE_OFFSET] = subtype;
    frame[P2P_PA_TOKEN_OFFSET] = token;
    return P2P_PA_FIXED_LENGTH;
}

// Fixed part + P2P elements (+ WSC element); 0 when it does not fit.
uint32_t Finish(const Attrs& attrs, std::span<uint8_t> frame, uint32_t at) {
    // A 0 from the step before means that step failed; without this test the elements would be
    // written over the place of the header.
    if (at == 0) return 0;
    const uint32_t n = P2pMakeP2pElements(attrs.Bytes(), frame.subspan(at));
    // Zero bytes is a failure only when there were attributes to write. With an empty list the
    // frame simply ends at the fixed part.
    if (n == 0 && !attrs.Bytes().empty()) return 0;
    return at + n;
}

// Gets the MLME block a frame is built in, or null after logging. The caller owns the block until
// it passes it to Send, so any new early return between the two has to free it.
uint8_t* Block(AdapterContext* adapter, const char* what) {
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerFormation, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "%s: no buffer, nothing sent", what);
        return nullptr;
    }
    return block;
}

// Takes the block over in both cases, so callers must not touch or free it afterwards. Length 0 is
// how a failed build arrives here: the block is freed and no frame leaves.
void Send(AdapterContext* adapter, uint8_t* block, uint32_t length, const char* what) {
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "%s: does not fit, nothing sent", what);
        return;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "%s sent, %u bytes", what, length);
    NdisCommonHifMiniportMMRequest(adapter, block, length, 0);
}

// Works on a copy, so the port's stored capability is not changed. The owner bit follows the
// connect state and not the stored bit, and the formation bit is set in either case: a stored 0x01
// gives 0x41 while forming as owner and 0x40 otherwise.
uint8_t GroupCapabilityOf(PortContext* port) {
    uint8_t g = port->P2pGroupCapability;
    if (port->P2pConnectState == P2P_ANY_IN_FORMATION_AS_GO) {
        g |= kGroupCapOwner;
    } else {
        g &= static_cast<uint8_t>(~kGroupCapOwner);
    }
    return static_cast<uint8_t>(g | kGroupCapFormation);
}

PortContext* Port0(AdapterContext* adapter) { return adapter->Ports[0]; }

// Tests for null and nothing else; an all-zero address passes.
bool Valid(const uint8_t* a) { return a != nullptr; }

}  // namespace

// Returns the whole element or 0, which callers treat as a failed frame. Sizes for checking a
// change: 6 bytes with attribute 0, 17 with Version and one attribute, 27 with the Version2
// extension, 39 with the testbed attribute as well.
uint32_t P2pMakePublicActionWscIE(PortContext* port, uint16_t attribute, uint16_t value,
                                  std::span<uint8_t> out) {
    ByteWriter w(out);
    // Starts behind element id, length byte and the 4 bytes of OUI and type. The length byte at
    // offset 1 is filled in last, when the end is known.
    uint32_t at = 6;
    const auto be16 = [&](uint16_t v) {
        w.U8(at, static_cast<uint8_t>(v >> 8));
        w.U8(at + 1, static_cast<uint8_t>(v));
        at += 2;
    };
    w.U8(0, 221);
    w.Bytes(2, std::span<const uint8_t>(WSC_OUI, 4));
    if (attribute != 0) {
        be16(kWscVersion);
        be16(1);
        w.U8(at++, 0x10);
        be16(attribute);
        be16(2);
        be16(value);
        const AdapterContext* adapter = port != nullptr ? port->Adapter : nullptr;
        // Stays 0 without a port or adapter, which also keeps the branch below, where adapter is
        // dereferenced, from being entered with null.
        const uint8_t version2 =
            adapter != nullptr ? static_cast<uint8_t>(adapter->Defaults.WSCVersion2) : 0;
        if (version2 >= P2P_VERSION_NEW) {
            be16(kWscVendorExt);
            // Six bytes follow: 3 of vendor id, then subelement id 0, its length 1 and the version
            // byte. The testbed attribute is one of its own and doesn't count here.
            be16(6);
            w.Bytes(at, std::span<const uint8_t>(kWfaVendorId, 3));
            at += 3;
            w.U8(at++, 0);
            w.U8(at++, 1);
            w.U8(at++, version2);
            if ((adapter->Defaults.WSC20Testbed & kWscTestbedBit) != 0) {
                be16(kWscTestAttr);
                be16(8);
                w.Bytes(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("V5.7TEST"), 8));
                at += 8;
            }
        }
    }
    // Counts what follows the length byte: a 17-byte element carries 15.
    w.U8(1, static_cast<uint8_t>(at - 2));
    // Overflow is looked at once, here, instead of after each write; a new write must go through w
    // to be covered.
    return w.Ok() ? at : 0;
}

// Built into the caller's buffer and not sent, and no answer wait is started here. The dialog
// token is the constant 1, so a response to this request has to be matched against 1. P2P elements
// come first and the WSC element is appended behind them.
void P2PMakeGONegoReq(AdapterContext* adapter, PortContext* port, uint8_t entryIndex,
                      const uint8_t* peer, std::span<uint8_t> frame, uint32_t* length) {
    if (adapter == nullptr || port == nullptr || length == nullptr || !Valid(peer) ||
        entryIndex >= P2P_GROUP_TAB_SIZE) {
        return;
    }
    const P2pGroupEntry& e = adapter->P2pContext->GroupTab[entryIndex];
    Attrs a(adapter, port);
    const uint8_t capability[2] = {port->P2pDevCapability, GroupCapabilityOf(port)};
    a.Add(P2P_ATTR_CAPABILITY, capability);
    const uint8_t intent = std::min<uint8_t>(port->GoIntent, 15);
    // Intent sits in bits 1 to 4 and the tie-breaker in bit 0: intent 7 gives 0x0E or 0x0F.
    uint8_t intentByte = static_cast<uint8_t>(intent << 1);
    // The tie-breaker is drawn at random except at intent 15, which goes out as 0x1E: two intents
    // of 15 end in status 9, so there is no tie to break.
    if (intent != 15 && (NextRandomByte(adapter) & 1) == 0) intentByte |= 1;
    a.Byte(P2P_ATTR_GO_INTENT, intentByte);
    const uint8_t timeouts[2] = {port->P2pGoConfigTimeout, port->P2pClientConfigTimeout};
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    a.Channel(P2P_ATTR_LISTEN_CHANNEL, port->ListenChannel);
    a.Addr(P2P_ATTR_INTENDED_ADDR, port->MacAddress);
    a.ChannelList();
    a.Written(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    a.Channel(P2P_ATTR_OP_CHANNEL, port->GroupOperatingChannel);
    if ((adapter->Defaults.WifiDirectControl & kExtListenBit) != 0) {
        a.Written(P2P_ATTR_EXT_LISTEN_TIMING, nullptr);
    }
    uint16_t dpid = port->P2pDevPassId;
    // A locked entry overrides the port's password id with one derived from the entry's method:
    // label or display give 1, push button 4, anything else 0.
    if ((e.Flags & P2P_ENTRY_LOCKED) != 0) {
        dpid = e.ConfigMethods == WPS_CONFIG_LABEL || e.ConfigMethods == WPS_CONFIG_DISPLAY ? 1
               : e.ConfigMethods == WPS_CONFIG_PUSHBUTTON                                 ? 4
                                                                                          : 0;
    }
    const uint32_t at = Finish(a, frame, Fixed(adapter, port, peer, peer, P2P_PA_GO_NEG_REQ, 1,
                                               frame));
    if (at == 0) {
        *length = 0;
        return;
    }
    const uint32_t wsc = P2pMakePublicActionWscIE(port, kWscDevPassId, dpid, frame.subspan(at));
    *length = wsc == 0 ? 0 : at + wsc;
}

// Besides building the frame this changes the port: the formation bit of P2pGroupCapability is set
// when answering as owner with success and cleared otherwise. The connect state must already hold
// the outcome of the role decision, since it selects the owner bits and the Group ID.
void P2PMakeGONegoRsp(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                      uint16_t devPassId, uint8_t token, uint8_t peerIntentByte, uint8_t status,
                      std::span<uint8_t> frame, uint32_t* length) {
    if (adapter == nullptr || port == nullptr || length == nullptr || !Valid(peer)) return;
    *length = 0;
    const bool owner = status == P2P_STATUS_SUCCESS &&
                       port->P2pConnectState == P2P_ANY_IN_FORMATION_AS_GO;
    Attrs a(adapter, port);
    a.Byte(P2P_ATTR_STATUS, status);
    uint8_t group = 0;
    if (owner) {
        // The frame gets owner and formation bits, the port keeps only the formation bit: a stored
        // 0x00 goes out as 0x41 and is stored as 0x40.
        group = static_cast<uint8_t>(port->P2pGroupCapability | 0x41);
        port->P2pGroupCapability |= kGroupCapFormation;
    } else {
        port->P2pGroupCapability &= static_cast<uint8_t>(~kGroupCapFormation);
    }
    const uint8_t capability[2] = {port->P2pDevCapability, group};
    a.Add(P2P_ATTR_CAPABILITY, capability);
    const uint8_t intent = std::min<uint8_t>(port->GoIntent, 15);
    // With equal intents the peer's tie-breaker is inverted so that both sides reach opposite
    // roles: own intent 7 against 0x0F (7, bit set) answers 0x0E.
    a.Byte(P2P_ATTR_GO_INTENT,
           static_cast<uint8_t>(intent << 1 | P2pGoNegoResponseTieBreaker(intent, peerIntentByte)));
    const uint8_t timeouts[2] = {port->P2pGoConfigTimeout, port->P2pClientConfigTimeout};
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    a.Channel(P2P_ATTR_OP_CHANNEL, port->GroupOperatingChannel);
    a.Channel(P2P_ATTR_LISTEN_CHANNEL, port->ListenChannel);
    a.Addr(P2P_ATTR_INTENDED_ADDR, port->MacAddress);
    a.ChannelList();
    a.Written(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    if (port->P2pConnectState == P2P_ANY_IN_FORMATION_AS_GO) {
        a.GroupId(port->MacAddress, port->GroupSsid, port->GroupSsidLength);
    }
    // Address 3 is this port's own address here, whereas the request and the confirmation carry
    // the peer's.
    const uint32_t at = Finish(
        a, frame, Fixed(adapter, port, peer, port->MacAddress, P2P_PA_GO_NEG_RSP, token, frame));
    if (at == 0) return;
    const uint32_t wsc = P2pMakePublicActionWscIE(port, kWscDevPassId, devPassId, frame.subspan(at));
    *length = wsc == 0 ? 0 : at + wsc;
}

uint32_t P2PMakeGONegoConfirmHeader(AdapterContext* adapter, PortContext* port, const uint8_t* peer,
                                    uint8_t token, std::span<uint8_t> frame) {
    if (adapter == nullptr || port == nullptr || !Valid(peer)) return 0;
    return Fixed(adapter, port, peer, peer, P2P_PA_GO_NEG_CONFIRM, token, frame);
}

// Builds and sends the last frame of the negotiation and moves the group entry on to the wait for
// its acknowledgement. The entry is touched only after a block was obtained, so a failed
// allocation leaves its state as it was.
void P2PSendGONegoConfirm(AdapterContext* adapter, PortContext* port, uint8_t token,
                          uint8_t entryIndex, const uint8_t* peer, uint8_t status) {
    if (adapter == nullptr || port == nullptr || !Valid(peer) || entryIndex >= P2P_GROUP_TAB_SIZE) {
        return;
    }
    P2pGroupEntry& e = adapter->P2pContext->GroupTab[entryIndex];
    uint8_t* block = Block(adapter, "GO negotiation confirmation");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    Attrs a(adapter, port);
    a.Byte(P2P_ATTR_STATUS, status);
    const bool owner = status == P2P_STATUS_SUCCESS &&
                       port->P2pConnectState == P2P_ANY_IN_FORMATION_AS_GO;
    const uint8_t capability[2] = {
        port->P2pDevCapability,
        owner ? static_cast<uint8_t>(port->P2pGroupCapability | 0x41) : uint8_t{0}};
    a.Add(P2P_ATTR_CAPABILITY, capability);
    // With role 2 the group is this port's own, so the frame names its operating channel, address
    // and SSID. Otherwise the channel is the one recorded in the peer's entry and no Group ID is
    // sent.
    if (e.Role == 2) {
        a.Channel(P2P_ATTR_OP_CHANNEL, port->GroupOperatingChannel);
        a.ChannelList();
        a.GroupId(port->MacAddress, port->GroupSsid, port->GroupSsidLength);
    } else {
        a.Channel(P2P_ATTR_OP_CHANNEL, e.OpChannel);
        a.ChannelList();
    }
    e.State = P2PSTATE_WAIT_GO_COMFIRM_ACK;
    e.ExchangeByte = 0;
    Send(adapter, block, Finish(a, frame, P2PMakeGONegoConfirmHeader(adapter, port, peer, token, frame)),
         "GO negotiation confirmation");
}

void P2PMakeInviteReq(AdapterContext* adapter, PortContext* port, uint8_t kind, uint8_t flags,
                      const uint8_t* peer, uint32_t* length) {
    if (adapter == nullptr || port == nullptr || !Valid(peer)) return;
    uint8_t* block = Block(adapter, "invitation request");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    // Taken after the block was obtained, so a failed allocation uses up no token. The same value
    // goes into the frame and into the answer wait.
    const uint8_t token = ++port->P2pDialogTokenCounter;
    const uint32_t cs = port->P2pConnectState;
    Attrs a(adapter, port);
    // A timeout is sent as 0 for a side that is already running. The first test is an ordered
    // compare: each connect state numbered above P2P_I_AM_CLIENT_OP counts, so renumbering those
    // states changes the frame.
    const uint8_t timeouts[2] = {
        port->GoIntent == P2P_GO_INTENT_AUTONOMOUS || cs > P2P_I_AM_CLIENT_OP
            ? uint8_t{0}
            : port->P2pGoConfigTimeout,
        cs == P2P_I_AM_CLIENT_OP ? uint8_t{0} : port->P2pClientConfigTimeout};
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    a.Byte(P2P_ATTR_INVITATION_FLAGS, flags);
    port->P2pLastInviteFlags = flags;
    // A client can only name the channel its group is on. Otherwise kind 1 offers the port's
    // second operating channel, and other kinds send no operating channel at all.
    if (cs == P2P_I_AM_CLIENT_OP) {
        a.Channel(P2P_ATTR_OP_CHANNEL, port->Channel);
    } else if (kind == 1) {
        a.Channel(P2P_ATTR_OP_CHANNEL, port->P2pSecondOpChannel);
    }
    // Kind 2 with flags 1 goes out without a group BSSID. In the other cases a client names the
    // BSSID of the group it is in, and any other port its own address.
    if (!(kind == 2 && flags == 1)) {
        a.Addr(P2P_ATTR_GROUP_BSSID,
               cs == P2P_I_AM_CLIENT_OP ? port->P2pGroupBssid : port->MacAddress);
    }
    a.ChannelList();
    // The Group ID takes the owner's device address from the port, not the port's own address,
    // because a client may invite too; GoDeviceAddr must be set before the call.
    a.GroupId(port->GoDeviceAddr, port->GroupSsid, port->GroupSsidLength);
    a.Written(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    const uint32_t n =
        Finish(a, frame, Fixed(adapter, port, peer, peer, P2P_PA_INVITE_REQ, token, frame));
    if (length != nullptr) *length = n;
    // The wait is set up before the frame is handed on, so a quick answer finds it in place, and
    // it is skipped when nothing was built, as no answer could come.
    if (n != 0) P2pAwaitAnswer(adapter, port, P2P_PA_INVITE_RSP, peer, token);
    Send(adapter, block, n, "invitation request");
}

// Channel and group BSSID go out only for kind 1 with status success; in other cases both
// arguments are ignored. A null groupBssid just leaves that attribute out. The token must be the
// one from the request, as the peer matches on it.
void P2PMakeInviteRsp(AdapterContext* adapter, PortContext* port, uint8_t kind, uint8_t token,
                      const uint8_t* peer, const uint8_t* groupBssid, uint8_t channel,
                      uint8_t status, uint32_t* length) {
    if (adapter == nullptr || port == nullptr || !Valid(peer)) return;
    uint8_t* block = Block(adapter, "invitation response");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    Attrs a(adapter, port);
    a.Byte(P2P_ATTR_STATUS, status);
    const uint8_t timeouts[2] = {port->P2pGoConfigTimeout, port->P2pClientConfigTimeout};
    a.Add(P2P_ATTR_CONFIG_TIMEOUT, timeouts);
    if (kind == 1 && status == P2P_STATUS_SUCCESS) {
        a.Channel(P2P_ATTR_OP_CHANNEL, channel);
        if (groupBssid != nullptr) a.Addr(P2P_ATTR_GROUP_BSSID, groupBssid);
    }
    a.ChannelList();
    const uint32_t n = Finish(
        a, frame, Fixed(adapter, port, peer, port->MacAddress, P2P_PA_INVITE_RSP, token, frame));
    if (length != nullptr) *length = n;
    Send(adapter, block, n, "invitation response");
}

// Asks a group owner to make one of its clients, target, reachable. The frame is addressed to
// goAddr with the group's bssid in address 3, and the answer is awaited from goAddr, not from
// target.
void P2PSendDevDiscoReq(AdapterContext* adapter, PortContext* port, const uint8_t* goAddr,
                        const uint8_t* bssid, const uint8_t* target, uint32_t* length) {
    if (adapter == nullptr || port == nullptr || !Valid(goAddr) || !Valid(bssid) ||
        !Valid(target)) {
        return;
    }
    uint8_t* block = Block(adapter, "device discoverability request");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    const uint8_t token = ++port->P2pDialogTokenCounter;
    Attrs a(adapter, port);
    a.Addr(P2P_ATTR_DEVICE_ID, target);
    const uint32_t n =
        Finish(a, frame, Fixed(adapter, port, goAddr, bssid, P2P_PA_DEV_DISC_REQ, token, frame));
    if (length != nullptr) *length = n;
    if (n != 0) P2pAwaitAnswer(adapter, port, P2P_PA_DEV_DISC_RSP, goAddr, token);
    Send(adapter, block, n, "device discoverability request");
}

// Carries the status alone. Unlike the other responses here, address 3 is the requester's address
// and not this port's.
void P2PSendDevDiscoRsp(AdapterContext* adapter, PortContext* port, uint8_t status, uint8_t token,
                        const uint8_t* requester) {
    if (adapter == nullptr || port == nullptr || !Valid(requester)) return;
    uint8_t* block = Block(adapter, "device discoverability response");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    Attrs a(adapter, port);
    a.Byte(P2P_ATTR_STATUS, status);
    Send(adapter, block,
         Finish(a, frame,
                Fixed(adapter, port, requester, requester, P2P_PA_DEV_DISC_RSP, token, frame)),
         "device discoverability response");
}

// The token comes from the caller and not from the port's counter. The order is the reverse of the
// GO negotiation frames: WSC element first, P2P elements behind it.
void P2PSendProvisionReq(AdapterContext* adapter, uint16_t method, uint8_t token,
                         const uint8_t* peer, uint32_t* length, PortContext* from) {
    PortContext* port = from != nullptr ? from : adapter != nullptr ? Port0(adapter) : nullptr;
    if (port == nullptr || !Valid(peer)) return;
    uint8_t* block = Block(adapter, "provision discovery request");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    uint32_t at = Fixed(adapter, port, peer, peer, P2P_PA_PROV_REQ, token, frame);
    if (at != 0) {
        const uint32_t wsc =
            P2pMakePublicActionWscIE(port, kWscConfigMethods, method, frame.subspan(at));
        // A failed WSC element turns the offset to 0, which Finish and Send then treat as nothing
        // built, so the block is freed and no wait starts.
        at = wsc == 0 ? 0 : at + wsc;
    }
    Attrs a(adapter, port);
    const uint8_t capability[2] = {port->P2pDevCapability, port->P2pGroupCapability};
    a.Add(P2P_ATTR_CAPABILITY, capability);
    a.Written(P2P_ATTR_DEVICE_INFO, port->MacAddress);
    const uint8_t index = P2pGroupTabSearch(adapter, peer);
    // An index at or past the table size means the peer has no entry. For a peer with role 1 the
    // request names the group it owns.
    if (index < P2P_GROUP_TAB_SIZE && adapter->P2pContext->GroupTab[index].Role == 1) {
        const P2pGroupEntry& e = adapter->P2pContext->GroupTab[index];
        const uint8_t n = std::min<uint8_t>(e.SsidLength, P2P_SSID_MAX);
        // The lengths are compared first, so the memcmp covers two SSIDs of equal length. On a
        // difference the port takes over the peer's SSID, a lasting change that later frames built
        // from GroupSsid will show.
        if (n != port->GroupSsidLength || std::memcmp(e.Ssid, port->GroupSsid, n) != 0) {
            std::memcpy(port->GroupSsid, e.Ssid, n);
            port->GroupSsidLength = n;
        }
        a.GroupId(e.DeviceAddr, e.Ssid, n);
    }
    const uint32_t n = Finish(a, frame, at);
    if (length != nullptr) *length = n;
    if (n != 0) P2pAwaitAnswer(adapter, port, P2P_PA_PROV_RSP, peer, token);
    Send(adapter, block, n, "provision discovery request");
}

// Holds no P2P attributes, just the fixed part and the WSC element, so Finish isn't used.
void P2PSendProvisionRsp(AdapterContext* adapter, uint16_t method, uint8_t token,
                         const uint8_t* peer, uint32_t* length, PortContext* from) {
    PortContext* port = from != nullptr ? from : adapter != nullptr ? Port0(adapter) : nullptr;
    if (port == nullptr || !Valid(peer)) return;
    uint8_t* block = Block(adapter, "provision discovery response");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    uint32_t at = Fixed(adapter, port, peer, port->MacAddress, P2P_PA_PROV_RSP, token, frame);
    if (at != 0) {
        // Method 0 passes attribute 0, which yields the bare 6-byte element without Version or
        // config methods; any other method is sent back as its value.
        const uint32_t wsc = P2pMakePublicActionWscIE(
            port, method != 0 ? kWscConfigMethods : 0, method, frame.subspan(at));
        at = wsc == 0 ? 0 : at + wsc;
    }
    if (length != nullptr) *length = at;
    Send(adapter, block, at, "provision discovery response");
}
