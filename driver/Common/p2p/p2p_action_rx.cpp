/*
 * Sorts received management action frames and decides what becomes of each: traced, dropped,
 * handed to the Wi-Fi Direct code or passed to the OS. Frames are viewed through one length-capped
 * span and read at fixed offsets behind the 24-byte management header. Radio measurement and WNM
 * frames must also come from the associated AP and fit the state of the port's action machine. A
 * BSS transition request leaves its candidate channels, bands and a found flag on the adapter, and
 * sometimes an association delay on the port, before the OS sees it. The operating-mode handler
 * takes parsed values instead of a frame and works on port 0.
 */
#include "driver/Common/p2p/p2p_action_rx.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_gas.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "os/kernel/clock.h"

namespace {

// The transmitter address follows frame control (2 bytes), duration (2) and the receiver address
// (6).
constexpr uint32_t kSenderOffset = 10;
// A sender index from here up is treated as no known peer; PeerPublicAction then lets only vendor
// and GAS frames through.
constexpr uint8_t kNoWlanIndexLimit = 20;
// The vendor type follows the three OUI bytes, so one four-byte compare settles both.
constexpr uint8_t kWfaOui[4] = {0x50, 0x6F, 0x9A, 0x09};
constexpr uint8_t kMboOui[4] = {0x50, 0x6F, 0x9A, 0x16};
constexpr uint8_t kMboAttrAssocRetryDelay = 8;
// These four are bits of the request mode, the byte at offset 27 of a BSS transition request.
constexpr uint8_t kBtmCandidateList = 0x01;
constexpr uint8_t kBtmDisassocImminent = 0x04;
constexpr uint8_t kBtmTerminationIncluded = 0x08;
constexpr uint8_t kBtmSessionUrl = 0x10;
constexpr uint8_t kOpClass6Ghz = 131;
constexpr uint32_t kP2pCmdPublicActionReceived = 0x20000009;
// Header 24, category and action 2, frame control field 2, timestamp 8 and beacon interval 2 make
// 38 bytes; the SSID starts right behind them.
constexpr uint32_t kFilsMinLength = 38;

// The cap holds whatever BodyLength says, so every bound checked against this span also stays
// within MAX_MLME_MSG_LEN.
std::span<const uint8_t> FrameOf(const MlmeQueueElement* element) {
    return {element->Body, std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN)};
}

// Radio measurement and WNM come only from the port's own AP.
bool FromOwnAp(const PortContext* port, std::span<const uint8_t> frame) {
    // CurrentBssid counts only while the port is connected, so an unconnected port accepts no
    // sender. The size test comes before the compare because the address ends at byte 16.
    const bool associated = (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
    return associated && frame.size() >= kSenderOffset + 6 &&
           std::memcmp(frame.data() + kSenderOffset, port->CurrentBssid, 6) == 0;
}

// The channel's band as the roaming scan names it: 3 for a 6 GHz channel
// of the list announced under the 6 GHz class, 2 above 14, else 1.
uint8_t CandidateBand(AdapterContext* adapter, uint8_t channel, uint8_t opClass) {
    // The class has to be asked first, since 6 GHz reuses low channel numbers: channel 5 under
    // class 131 gives 3 if the list has it, while channel 5 under another class gives 1.
    if (opClass == kOpClass6Ghz && ChannelInListLookup(adapter, channel, 0)) return 3;
    if (channel > 14 && ChannelInListLookup(adapter, channel, 1)) return 2;
    return 1;
}

// A BSSID of the scan table (not the port's own) known under the port's SSID.
bool CandidateInScanTable(AdapterContext* adapter, PortContext* port, const uint8_t bssid[6]) {
    // The AP the port is already on is no roaming target, even when the request lists it.
    if (std::memcmp(bssid, port->CurrentBssid, 6) == 0) return false;
    const BssTable& table = adapter->ScanTab;
    // The stored count is capped at the array size before it bounds the loop; the SSID length
    // below is capped for the same reason.
    const uint32_t count = std::min<uint32_t>(table.Count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = table.Entries[i];
        if (std::memcmp(e.Bssid, bssid, 6) != 0) continue;
        const uint32_t ssidLength = std::min<uint32_t>(e.SsidLen, MAX_LEN_OF_SSID);
        // Lengths are compared first, so an SSID that is only a prefix of the port's does not
        // match. On a mismatch the loop goes on, because a later entry may hold the same BSSID
        // with the right SSID.
        if (ssidLength == port->SsidLen && std::memcmp(e.Ssid, port->Ssid, ssidLength) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Reads the action code, filters unknown senders, then dispatches. Wi-Fi Direct and GAS exchanges
// take place before any association, so their frames must pass without a peer entry.
void PeerPublicAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    ByteReader r(FrameOf(element));
    const uint8_t action = r.U8(ACTION_CODE_OFFSET);
    if (!r.Ok()) return;
    // Codes 10 to 13 are the GAS initial and comeback requests and responses; they reach
    // P2pSdReceive through the default branch.
    const bool gas = action >= 10 && action <= 13;
    if (element->SenderWlanIndex >= kNoWlanIndexLimit && action != PUBLIC_ACTION_VENDOR && !gas) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "public action %u from an unknown sender dropped", action);
        return;
    }
    switch (action) {
        case PUBLIC_ACTION_EXT_CHANNEL_SWITCH: {
            // The four bytes behind the action code are mode, class, channel and count. They are
            // only traced; no channel change starts here.
            const auto ecsa = r.Bytes(ACTION_TOKEN_OFFSET, 4);
            if (ecsa.size() != 4) return;
            DBGPRINT(DBG_P2P, DBG_LVL_INFO,
                     "extended channel switch: mode %u, class %u, channel %u, count %u", ecsa[0],
                     ecsa[1], ecsa[2], ecsa[3]);
            return;
        }
        case PUBLIC_ACTION_VENDOR: {
            const auto oui = r.Bytes(ACTION_TOKEN_OFFSET, 4);
            if (oui.size() != 4 || std::memcmp(oui.data(), kWfaOui, 4) != 0) return;
            // The device port serves only as a gate: without one, or with its discovery state at
            // 0, the frame is dropped. The work below is done on the port that received the frame.
            PortContext* device = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
            if (device == nullptr || device->P2pDiscoveryState == 0) return;
            if (port->InUse != 0 && port->PortType == PORT_TYPE_P2P_DEVICE) {
                // The whole frame, header first: the machine reads the
                // addresses, the sequence number and the subtype.
                const auto frame = FrameOf(element);
                // The command carries the frame in a payload of limited size, and a cut frame
                // would be useless to the reader, so a longer one is dropped whole.
                if (frame.size() > INTERNAL_CMD_PAYLOAD_SIZE) {
                    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "Wi-Fi Direct public action of %zu bytes",
                             frame.size());
                    return;
                }
                ZQEnqueueInternalCmd(adapter, port, kP2pCmdPublicActionReceived, frame.data(),
                                     static_cast<uint32_t>(frame.size()));
            } else {
                P2PPublicAction(adapter, port, element);
            }
            return;
        }
        default:
            if (gas) {
                P2pSdReceive(adapter, element);
                return;
            }
            DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "public action %u not taken", action);
            return;
    }
}

// Walks the fixed part, the SSID and then the optional fields, whose offsets depend on which
// earlier ones are present. With control field 0x1427 the SSID has 7 + 1 = 8 bytes at 38, the
// length byte is at 46, the capability at 47, the class at 49 and the channel at 50.
bool scanParseFILSDisInfor(std::span<const uint8_t> frame, FilsDiscoveryInfo* info) {
    if (info == nullptr || frame.size() < kFilsMinLength) return false;
    *info = FilsDiscoveryInfo{};
    ByteReader r(frame);
    info->FrameControl = r.U16(26);
    const auto stamp = r.Bytes(28, 8);
    if (stamp.size() == 8) std::memcpy(info->Timestamp, stamp.data(), 8);
    info->BeaconInterval = r.U16(36);
    // The five low bits hold the length less one, so the result is 1 to 32 and always fits the
    // 32-byte Ssid array.
    const uint32_t ssidLength = (info->FrameControl & 0x1F) + 1u;
    const auto ssid = r.Bytes(38, ssidLength);
    if (ssid.size() != ssidLength) return false;
    std::memcpy(info->Ssid, ssid.data(), ssid.size());
    info->SsidLength = static_cast<uint8_t>(ssid.size());
    size_t at = 38 + ssidLength;
    // The order of these three tests is the order of the fields in the frame; swapping them would
    // shift every later offset.
    if ((info->FrameControl & 0x1000) != 0) info->LengthField = r.U8(at++);
    if ((info->FrameControl & 0x20) != 0) {
        info->Capability = r.U16(at);
        at += 2;
    }
    if ((info->FrameControl & 0x400) != 0) {
        info->OperatingClass = r.U8(at);
        info->PrimaryChannel = r.U8(at + 1);
    }
    // The optional reads are not checked one by one; this result covers them all, so false can
    // come with a partly filled record.
    return r.Ok();
}

void PeerFILSDiscAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    // Only these chip IDs, on an unassociated station port and for a frame received on band 3, go
    // on to the parser. The parsed record is traced and then discarded.
    const uint16_t chip = adapter->PciDeviceId;
    const bool chipTakes = chip == 0x3A41 || chip == 0x3A42 || chip == 0x3A43 || chip == 0x3A51 ||
                           chip == 0x3A52;
    const bool unassociated = (port->PortFlags.load() & PORT_FLAG_CONNECTED) == 0;
    if (!chipTakes || port->PortType != PORT_TYPE_STATION || !unassociated ||
        element->RecvBand != 3) {
        return;
    }
    FilsDiscoveryInfo info;
    if (!scanParseFILSDisInfor(FrameOf(element), &info)) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "FILS discovery frame too short");
        return;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "FILS discovery: interval %u, class %u, channel %u",
             info.BeaconInterval, info.OperatingClass, info.PrimaryChannel);
}

uint8_t PeerRMAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return 0;
    const auto frame = FrameOf(element);
    if (!FromOwnAp(port, frame)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "radio measurement frame not from the AP dropped");
        return 0;
    }
    ByteReader r(frame);
    const uint8_t action = r.U8(ACTION_CODE_OFFSET);
    if (!r.Ok()) return 0;
    // The state is read once so that both tests below judge the same value. A measurement request
    // is taken only when the machine is idle, a neighbour report response only while it waits for
    // an answer.
    const uint32_t state = port->ActionMachine.CurrState.load();
    if (state == ACTION_STATE_IDLE && action == RM_ACTION_MEASUREMENT_REQUEST) {
        // Only a beacon report, asked in the frame's first element, goes to
        // the OS.
        // The element must hold its own length: token, mode and type at
        // least.
        const uint8_t elementLength = r.U8(30);
        // Behind the token at 26 and the repetitions at 27 and 28, the element has its id at 29,
        // length at 30 and type at 33. The size test stands first so that a frame of 33 bytes or
        // fewer is refused before the type is looked at; Has then checks that the whole stated
        // length is present.
        if (frame.size() <= 33 || r.U8(29) != kEidMeasurementRequest || elementLength < 3 ||
            !r.Has(31, elementLength) || r.U8(33) != MEASUREMENT_TYPE_BEACON) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "measurement request not for a beacon report");
            return 0;
        }
        ActionIndicateToOs(adapter, port, element);
        return 1;
    }
    if (state == ACTION_STATE_WAIT_RESPONSE && action == RM_ACTION_NEIGHBOR_REPORT_RESPONSE) {
        ActionIndicateToOs(adapter, port, element);
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "NBR Response: %u bytes", element->BodyLength);
        return 1;
    }
    return 0;
}

// Digests the request for roaming: clears the old candidates, finds where the optional fields end,
// records up to BTM_CANDIDATE_MAX channels and notes an MBO association delay. PeerWNMAction calls
// it before the OS gets the frame.
void PeerWNMBTMRequestPreProc(AdapterContext* adapter, PortContext* port,
                              const MlmeQueueElement* element) {
    if (adapter == nullptr || port == nullptr || element == nullptr ||
        port->PortType != PORT_TYPE_STATION) {
        return;
    }
    // Cleared before any check, so that even a request without candidates leaves no channels of an
    // earlier one. BtmCandidateFound is not touched here; the port's BTM timer clears it.
    std::memset(adapter->BtmCandidateChannels, 0, sizeof adapter->BtmCandidateChannels);
    std::memset(adapter->BtmCandidateBands, 0, sizeof adapter->BtmCandidateBands);
    const auto frame = FrameOf(element);
    // At least one byte must follow the 31 fixed ones; this also keeps the subtraction in the
    // trace from wrapping.
    if (frame.size() < 32) return;
    ByteReader r(frame);
    const uint8_t mode = r.U8(27);
    const uint16_t disassocTimer = r.U16(28);
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "BSS Transition Request Variable Content: %zu bytes",
             frame.size() - 31);
    // Without a candidate list nothing more is read, so an MBO delay in such a request is not kept
    // either.
    if ((mode & kBtmCandidateList) == 0) return;
    size_t at = 31;
    // The termination duration has id 4 and length 10, 12 bytes in all, which moves the start from
    // 31 to 43.
    if ((mode & kBtmTerminationIncluded) != 0 && r.U8(31) == 4 && r.U8(32) == 10) at = 43;
    // The URL is preceded by its length byte: at 43 with a length of 20, the elements start at 64.
    if ((mode & kBtmSessionUrl) != 0) at += 1u + r.U8(at);
    uint32_t recorded = 0;
    uint8_t delay = 0;
    bool delayFound = false;
    const bool imminent = (mode & kBtmDisassocImminent) != 0;
    // The element walk stops at the first element that does not fit.
    WalkElements(frame, at, [&](uint8_t id, std::span<const uint8_t> body) {
        const size_t length = body.size();
        // BSSID (6), BSSID information (4), class, channel and PHY type make 13 bytes, the least a
        // neighbour report can hold.
        if (id == kEidNeighborReport && length > 12) {
            const uint8_t* bssid = body.data();
            const uint8_t opClass = body[10];
            const uint8_t channel = body[11];
            // Tested before the limits below, so a fifth candidate, or one without a channel, can
            // still set the flag.
            if (CandidateInScanTable(adapter, port, bssid)) adapter->BtmCandidateFound.store(1);
            // When disassociation is imminent, channels are recorded only if the timer leaves 10
            // beacon intervals or more: a timer of 9 records none, though the found flag may still
            // be set.
            const bool keep = !imminent || (recorded < BTM_CANDIDATE_MAX && disassocTimer >= 10);
            // The bound protects both arrays, which share one index. Channel 0 is skipped because
            // a cleared slot also reads 0.
            if (keep && recorded < BTM_CANDIDATE_MAX && channel != 0) {
                adapter->BtmCandidateChannels[recorded] = channel;
                adapter->BtmCandidateBands[recorded] = CandidateBand(adapter, channel, opClass);
                ++recorded;
            }
        } else if (id == kEidVendorSpecific && length > 6 &&
                   std::memcmp(body.data(), kMboOui, 4) == 0 && adapter->MboEnabled != 0) {
            // MBO attributes: id, length, value, laid out as elements are.
            WalkElements(body, 4, [&](uint8_t attribute, std::span<const uint8_t> value) {
                if (attribute == kMboAttrAssocRetryDelay && !value.empty()) {
                    // If the attribute is repeated, the last one wins.
                    delay = value[0];
                    delayFound = true;
                }
            });
        }
    });
    if (imminent && delayFound) {
        AssocRetryDelay& record = port->AssocDelay;
        const uint8_t* sender = frame.data() + 10;
        // The port keeps one record. It is filled when empty or renewed by the same AP; a valid
        // record for another BSSID stays as it is.
        if (record.Valid == 0 || std::memcmp(record.Bssid, sender, 6) == 0) {
            record.Valid = 1;
            std::memcpy(record.Bssid, sender, 6);
            record.DelaySeconds = delay;
            record.StartTime = static_cast<uint64_t>(os::Clock::SystemTime());
        }
    }
}

void PeerWNMNotificationResponseAction(AdapterContext* adapter, MlmeQueueElement* element) {
    ByteReader r(FrameOf(element));
    const uint8_t token = r.U8(ACTION_TOKEN_OFFSET);
    const uint8_t status = r.U8(27);
    // Passing this means the frame reaches byte 27, so the address at 10 to 15 can be compared
    // without another length check.
    if (!r.Ok()) return;
    // The peer and token were stored by MlmeMboWNMNotificationRequestAction when it sent the
    // request. A match is only traced, and no state changes.
    if (std::memcmp(element->Body + 10, adapter->MboNotificationPeer, 6) == 0 &&
        token == adapter->MboDialogToken && status == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "WNM notification accepted (token %u)", token);
    }
}

uint8_t PeerWNMAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return 0;
    const auto frame = FrameOf(element);
    // A frame that arrives while the machine is busy is dropped, not queued, even when it comes
    // from the AP.
    if (!FromOwnAp(port, frame) || port->ActionMachine.CurrState.load() != ACTION_STATE_IDLE) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "WNM frame dropped (sender or state)");
        return 0;
    }
    ByteReader r(frame);
    const uint8_t action = r.U8(ACTION_CODE_OFFSET);
    if (!r.Ok()) return 0;
    if (action == WNM_ACTION_NOTIFICATION_RESPONSE) {
        // The driver sent the request itself, so the answer ends here and 0 is returned to show
        // that the OS did not get it.
        PeerWNMNotificationResponseAction(adapter, element);
        return 0;
    }
    if (action != WNM_ACTION_BTM_REQUEST) return 0;
    // Token, request mode, disassociation timer and validity interval.
    if (frame.size() < 31) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "BSS transition request too short");
        return 0;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO,
             "BSS transition request: token %u, mode 0x%x, disassociation timer %u, validity %u",
             r.U8(26), r.U8(27) & 0xF, r.U16(28), r.U8(30));
    // This comes before the indication so that the candidates are already in place when the OS
    // reacts.
    PeerWNMBTMRequestPreProc(adapter, port, element);
    ActionIndicateToOs(adapter, port, element);
    // The timer limits how long the found flag lasts; BTMActionFrameTimeoutCallback resets it.
    if (adapter->BtmCandidateFound.load() == 1) {
        PlatformArmTimer(port, &port->BtmActionFrameTimer, BTM_CANDIDATE_HOLD_MS);
    }
    return 1;
}

// Spectrum management frames are only traced; a frame too short for an action code is ignored
// silently.
void PeerSpectrumAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr) return;
    ByteReader r(FrameOf(element));
    const uint8_t action = r.U8(ACTION_CODE_OFFSET);
    if (!r.Ok()) return;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "spectrum management action %u", action);
}

void PeerVHTOperatingModeNotificationAction(AdapterContext* adapter, uint8_t wlanIndex,
                                            uint8_t width, uint8_t rxNss, uint8_t nssType) {
    constexpr uint8_t kWidth160 = 3;
    PortContext* port = adapter != nullptr ? adapter->Ports[0] : nullptr;
    if (port == nullptr) return;
    MacTableEntry* peer = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    // The peer test must come first in effect: everything below the return writes through this
    // pointer.
    if (peer == nullptr || nssType == 1 || width == kWidth160) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE,
                 "operating mode of WLAN %u ignored: peer %s, NSS type %u, width %u", wlanIndex,
                 peer != nullptr ? "known" : "unknown", nssType, width);
        return;
    }
    // The NSS is 0-based, so a value of 1 asks for two streams and is ignored on a chip that sends
    // one.
    if (rxNss + 1u > ChipTxStreams(adapter)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "operating mode of WLAN %u ignored: NSS %u of %u",
                 wlanIndex, rxNss + 1u, ChipTxStreams(adapter));
        return;
    }
    const uint8_t streams = static_cast<uint8_t>(rxNss + 1);
    // The stream counts belong to the adapter, not to the peer, so the change reaches beyond this
    // one link.
    adapter->TxStreamCount = streams;
    adapter->RxStreamCount = streams;
    peer->OpModeWidth = width;
    // Width 0 is 20 MHz; only the three low bits are cleared and the rest of the field is kept.
    if (width == 0) peer->VhtChannelWidth = static_cast<uint8_t>(peer->VhtChannelWidth & ~7u);
    // The second byte of an HT MCS bitmap covers MCS 8 to 15, the two-stream rates, which a
    // one-stream AP cannot receive.
    if (rxNss == 0) peer->HtMcs[1] = 0;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "AP operating mode: width %u, %u streams", width, streams);
    // Sent last, after the counts and the peer entry hold their new values.
    ZqCmdSetBssInfo(adapter, port, 0);
}
