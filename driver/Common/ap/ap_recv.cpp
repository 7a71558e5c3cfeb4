#include "driver/Common/ap/ap_recv.h"

#include <cstring>
#include <span>

#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/ap/ap_rsn.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/recv_reorder.h"
#include "driver/Common/recv_run.h"
#include "driver/Common/recv_security.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"

namespace {

constexpr uint32_t kHeader = 24;
constexpr uint32_t kLlcSnap = 8;
constexpr uint32_t kFcsLength = 4;
constexpr uint32_t kBarLength = 20;
constexpr uint32_t kPsPollLength = 16;
constexpr uint8_t kTypeMgmt = 0;
constexpr uint8_t kTypeControl = 1;
constexpr uint8_t kTypeData = 2;
constexpr uint8_t kSubtypeAssocReq = 0;
constexpr uint8_t kSubtypeAuth = 11;
constexpr uint8_t kSubtypeBar = 8;
constexpr uint8_t kSubtypePsPoll = 10;
constexpr uint8_t kSubtypeBlockAck = 9;
constexpr uint8_t kSubtypeAction = 13;
constexpr uint8_t kSubtypeActionNoAck = 14;
constexpr uint16_t kFcQos = 0x0080;
constexpr uint16_t kFcNoData = 0x0040;  // subtype bit 2: null, QoS null, CF without data
constexpr uint16_t kFcToDs = 0x0100;
constexpr uint16_t kFcFromDs = 0x0200;
constexpr uint16_t kFcMoreFrag = 0x0400;
constexpr uint16_t kFcRetry = 0x0800;
constexpr uint16_t kFcPowerMgmt = 0x1000;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint16_t kFcOrder = 0x8000;
constexpr uint8_t kQosAmsduPresent = 0x80;
// Where the chip puts the first A-MSDU subframe header behind the QoS
// control, and the subframe header itself (destination, source, length).
constexpr uint32_t kAmsduHeaderOffset = 2;
constexpr uint32_t kSubframeHeader = 14;
constexpr uint32_t kHtControl = 4;
constexpr uint32_t kAddress4 = 6;
constexpr uint32_t kClientIndexLimit = 20;
constexpr uint32_t kAssociated = 2;
constexpr uint32_t kAuthenticatedOnly = 1;
constexpr uint32_t kSubStateDriverGroup = 3;
constexpr uint32_t kOpModeStation = 0;
constexpr uint32_t kOpModeAllOnPort0 = 3;
constexpr uint8_t kProtectFlags = 60;
constexpr uint8_t kLegacyMinSpacing = 7;
constexpr uint8_t kLlcSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

uint16_t Fc(const uint8_t* h) { return static_cast<uint16_t>(h[0] | (h[1] << 8)); }
void SetFc(uint8_t* h, uint16_t fc) {
    h[0] = static_cast<uint8_t>(fc);
    h[1] = static_cast<uint8_t>(fc >> 8);
}
bool Group(const uint8_t* address) { return (address[0] & 1) != 0; }

void Drop(const char* why, const uint8_t* frame) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "AP rx: %s (from %02x:%02x:%02x:%02x:%02x:%02x)", why,
             frame[10], frame[11], frame[12], frame[13], frame[14], frame[15]);
}

bool IsEapol(std::span<const uint8_t> payload) {
    return payload.size() >= sizeof(kLlcSnapEapol) &&
           std::memcmp(payload.data(), kLlcSnapEapol, sizeof(kLlcSnapEapol)) == 0;
}

// The frame's own descriptor error check: a frame the security engine
// failed is lost, except the shared-key third authentication frame, which
// is under the default WEP key the authentication machine checks itself
// (the chip's missing key is no error for it).
bool DescriptorError(const RxdFields& fields, std::span<const uint8_t> frame) {
    if (fields.CipherErrors == 0) return false;
    const uint8_t type = (frame[0] >> 2) & 0x3;
    const uint8_t subtype = (frame[0] >> 4) & 0xF;
    const bool protectedFrame = (frame[1] & 0x40) != 0;
    return !(type == kTypeMgmt && subtype == kSubtypeAuth && protectedFrame &&
             fields.CipherErrors == RXD_ERROR_KEY_MISS);
}

// Action categories any station may send, associated or not (public,
// protected dual of public, unprotected WNM, self-protected, unprotected
// DMG and S1G); every other category is for associated stations only.
bool Class1ActionCategory(uint8_t category) {
    switch (category & 0x7F) {
        case 4:
        case 9:
        case 11:
        case 15:
        case 20:
        case 22:
            return true;
        default:
            return false;
    }
}

// A frame only an associated station may send, addressed to the port:
// true (the frame is dropped) when its sender (found by its address) is not
// associated; the class-2/3 answer has been started then, as for
// three-address data: a stranger gets one deauthentication per port and
// second, a station that only authenticated is sent away.
bool FromNonAssociated(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet) {
    if (std::memcmp(packet->Header + 4, port->MacAddress, 6) != 0) return false;
    const uint8_t* sender = packet->Header + 10;
    const MacTableEntry* entry = MlmeSyncMacTabMatchedBssid(port, sender);
    if (entry != nullptr && entry->AssocState == kAssociated) return false;
    if (entry != nullptr && entry->AssocState == kAuthenticatedOnly &&
        entry->WlanIndex < MAX_LEN_OF_MAC_TABLE) {
        ApSendDeauthAndDisassoc(adapter, port, entry->WlanIndex, sender);
    } else {
        ApSendDeauthOnClassError(adapter, port, sender);
    }
    return true;
}

bool RxCtrlPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
               const RxdFields& fields) {
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    const uint8_t subtype = (frame[0] >> 4) & 0xF;
    // PS-Poll, block-ack request and block ack carry their sender, and only
    // an associated station may send them.
    const bool class3 = subtype == kSubtypeBar || subtype == kSubtypeBlockAck ||
                        subtype == kSubtypePsPoll;
    if (class3 && frame.size() >= kPsPollLength && FromNonAssociated(adapter, port, packet)) {
        Drop("class 3 control frame", frame.data());
        RxDmaqFree(adapter, packet);
        return true;
    }
    if (subtype == kSubtypeBar && frame.size() >= kBarLength) {
        CntlEnqueueForRecv(adapter, port, fields.WlanIndex, packet->FrameLength, packet->Header);
    } else if (subtype == kSubtypePsPoll && frame.size() >= kPsPollLength) {
        const uint16_t aid = static_cast<uint16_t>((frame[2] | (frame[3] << 8)) & 0x3FFF);
        if (aid < MAX_LEN_OF_MAC_TABLE) {
            ApDataHandleRxPsPoll(adapter, port, frame.data() + 10, aid, 0);
        }
    }
    RxDmaqFree(adapter, packet);
    return true;
}

bool RxMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
               const int8_t signal[3], const RxdFields& fields) {
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    const uint8_t subtype = (frame[0] >> 4) & 0xF;
    const bool toBss = (frame[4] & 0x01) != 0 || std::memcmp(frame.data() + 4, port->MacAddress, 6) == 0;
    if (!toBss) return false;
    if (port->ApRxHold.load(std::memory_order_relaxed) != 0 &&
        (subtype == kSubtypeAssocReq || subtype == kSubtypeAuth)) {
        return false;
    }
    const bool action = subtype == kSubtypeAction || subtype == kSubtypeActionNoAck;
    if (action && frame.size() > kHeader && !Class1ActionCategory(frame[kHeader]) &&
        FromNonAssociated(adapter, port, packet)) {
        Drop("class 3 action frame", frame.data());
        return false;
    }
    MlmeEnqueueForRecv(adapter, port, fields.WlanIndex, signal[0], signal[1], signal[2],
                       packet->FrameLength, packet->Header);
    RxDmaqFree(adapter, packet);
    return true;
}

// Delivery of a frame a client sent: to the OS directly, through the
// block-ack reordering or the reassembly of fragments (the station path's
// engine, which keys its slots by transmitter and TID so that two clients'
// fragments never meet).
bool Deliver(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet, uint8_t tid,
             const int8_t signal[3], bool newer) {
    return newer ? Varna3xProcGeneralUcDataPkt(adapter, port, packet, tid, signal)
                 : OspreyProcGeneralUcDataPkt(adapter, port, packet, tid, signal);
}

bool RxDataPktProc(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet, uint8_t tid,
                   const int8_t signal[3], const RxdFields& fields, bool newer) {
    std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    const uint16_t fc = Fc(packet->Header);
    const uint16_t seqCtl = static_cast<uint16_t>(frame[22] | (frame[23] << 8));
    const bool fragment = (seqCtl & 0xF) != 0 || (fc & kFcMoreFrag) != 0;
    if (!fragment && IsEapol(frame.subspan(kHeader)) &&
        adapter->ApEapolToMlme.load(std::memory_order_relaxed) != 0) {
        MlmeEnqueueForRecv(adapter, port, fields.WlanIndex, signal[0], signal[1], signal[2],
                           packet->FrameLength, packet->Header);
        RxDmaqFree(adapter, packet);
        return true;
    }
    if (!fragment && port->PortSubState == kSubStateDriverGroup &&
        port->PortType != PORT_TYPE_P2P_GO &&
        ApDataBridgeToWdsAndWirelessSta(adapter, port, packet, nullptr, tid)) {
        RxDmaqFree(adapter, packet);
        return true;
    }
    return Deliver(adapter, port, packet, tid, signal, newer);
}

bool RxDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
               const int8_t signal[3], const RxdFields& fields, bool newer) {
    std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    const uint16_t fc = Fc(packet->Header);
    const uint8_t* transmitter = frame.data() + 10;
    // A power-save change: the frame's power-management bit differs from
    // what the client's entry holds.
    if (fields.WlanIndex < kClientIndexLimit) {
        MacTableEntry* e = MacTabRxPeerOfWlanIdx(port, fields.WlanIndex);
        const uint8_t ps = (fc & kFcPowerMgmt) != 0 ? 1 : 0;
        if (e != nullptr && std::memcmp(e->Addr, transmitter, 6) == 0 &&
            std::atomic_ref<uint8_t>(e->PsState).load(std::memory_order_acquire) != ps) {
            port->ApPsIndications.fetch_add(1, std::memory_order_relaxed);
            APPsIndicate(adapter, port, transmitter, fields.WlanIndex,
                         static_cast<uint64_t>(os::Clock::SystemTime()), ps);
        }
    }
    // Only frames to the distribution system.
    if ((fc & kFcToDs) == 0) {
        Drop("not to the DS", frame.data());
        return false;
    }
    // The sender must be associated, whatever its frame's form: on an
    // access point nobody else's data goes anywhere.
    if (ApDataCheckClass2Class3Error(adapter, port, static_cast<uint16_t>(fields.WlanIndex),
                                     packet->Header)) {
        Drop("class 2/3", frame.data());
        return false;
    }
    // Heard from: the firmware's idle reports count again from nothing.
    if (fields.WlanIndex < kClientIndexLimit) {
        if (MacTableEntry* e = MacTabRxPeerOfWlanIdx(port, fields.WlanIndex);
            e != nullptr && std::memcmp(e->Addr, transmitter, 6) == 0) {
            std::atomic_ref<uint8_t>(e->AgeoutCount).store(0);
        }
    }
    // Frames without data; a port on hold.
    if ((fc & kFcNoData) != 0 || port->ApRxHold.load(std::memory_order_relaxed) != 0) {
        return false;
    }
    // The sender's entry, associated.
    RxRunTally(adapter, RX_TALLY_AP_DATA, 1);
    MacTableEntry* entry = MacTabRxPeerOfAddress(port, transmitter);
    if (entry == nullptr || entry->AssocState != kAssociated) {
        Drop("no associated entry", frame.data());
        return false;
    }
    // What goes between the header and the body.
    const bool qos = (fc & 0x8C) == 0x88;
    const bool fourAddress = (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs);
    const uint32_t qosAt = kHeader + (fourAddress ? kAddress4 : 0);
    uint32_t extension = 0;
    bool amsdu = false;
    uint8_t tid = 0;
    if (qos) {
        if (frame.size() < qosAt + 2) return false;
        extension = fourAddress ? kAddress4 + 2 : 2;
        tid = static_cast<uint8_t>(frame[qosAt] & 0x7);
        if ((frame[qosAt] & kQosAmsduPresent) != 0) {
            extension += kAmsduHeaderOffset + kSubframeHeader;
            amsdu = true;
        }
        if ((fc & kFcOrder) != 0) extension += kHtControl;
    } else if (fourAddress) {
        extension = kAddress4;
    }
    // The descriptor's TID is the one the reordering keys on.
    if (qos) tid = fields.Tid;
    packet->Tid = static_cast<int16_t>((fc >> 4) & 0xF);
    const uint16_t plainFc = qos ? static_cast<uint16_t>(fc & ~kFcQos) : fc;
    // An A-MSDU whose first subframe does not match the link goes whole.
    if (amsdu) {
        SetFc(packet->Header, plainFc);
        const auto offset = static_cast<uint8_t>(extension - kSubframeHeader);
        const bool attack = newer ? Varna3xAmsduAttackDetection(adapter, port, packet, offset)
                                  : OspreyAmsduAttackDetection(adapter, port, packet, offset);
        if (attack) {
            // The dropped frame moves the reordering: what the run holds
            // goes through it first.
            RxRunFlush(adapter);
            NdisAcquireSpinLock(BaReorderLock(port));
            UpdateLastIndSeqForDroppedFrame(adapter, port, packet, tid);
            NdisReleaseSpinLock(BaReorderLock(port));
            adapter->RxAmsduAttackDrops.fetch_add(1, std::memory_order_relaxed);
            Drop("A-MSDU attack", frame.data());
            return false;
        }
    }
    // Everything behind the header is read only when the frame holds the
    // shortened header and a whole LLC/SNAP header.
    if (frame.size() < kHeader + extension + kLlcSnap) {
        Drop("short", frame.data());
        return false;
    }
    // The 24 header bytes move forward over what goes.
    if (extension > 0) {
        uint8_t header[kHeader];
        std::memcpy(header, packet->Header, kHeader);
        SetFc(header, plainFc);
        std::memcpy(packet->Header + extension, header, kHeader);
        packet->Header += extension;
        packet->FrameLength -= extension;
    }
    frame = std::span<const uint8_t>(packet->Header, packet->FrameLength);
    const std::span<const uint8_t> payload = frame.subspan(kHeader);
    // Frames that must not pass before the link is protected.
    const bool invalid = newer ? Varna3xDetectRxInvalidEAPOL(adapter, port, packet, payload)
                               : OspreyDetectRxInvalidEAPOL(adapter, port, packet, payload);
    if (invalid) {
        Drop("invalid EAPOL", frame.data());
        return false;
    }
    // EAPOL: its sequence number is kept.
    const bool eapol = IsEapol(payload);
    if (eapol) {
        port->ApEapolSequence.store(static_cast<uint32_t>(frame[22] | (frame[23] << 8)) >> 4,
                                    std::memory_order_relaxed);
    }
    // The OS's exemption list and exclude-unencrypted; the handshake
    // itself is what makes the keys, so EAPOL always passes.
    if (!eapol && port->PrivacyExemptionBypass.load(std::memory_order_relaxed) == 0 &&
        RecvCheckExemptionList(adapter, port, frame, 0) != 0) {
        Drop("exemption list", frame.data());
        return false;
    }
    // A legacy client's first retry outside an aggregate.
    if (entry->LegacyRetrySeen == 0 && fields.Ampdu && (fc & kFcRetry) != 0) {
        if (port->Cipher.UnicastCipher != AP_CIPHER_CCMP) {
            AsicUpdateProtect(adapter, port, entry->HtOperation, kProtectFlags, 0);
        }
        entry->LegacyRetrySeen = 1;
        entry->MinMpduStartSpacing = kLegacyMinSpacing;
        port->ApLegacyPeer.store(1, std::memory_order_relaxed);
    }
    return RxDataPktProc(adapter, port, packet, tid, signal, fields, newer);
}

void RxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
              const int8_t signal[3], const RxdLayout& layout) {
    if (packet->Header == nullptr || packet->RxDescriptor == nullptr) {
        RxDmaqFree(adapter, packet);
        return;
    }
    // Counted in the pass's own tally, published once at its end.
    RxRunTally(adapter, RX_TALLY_AP_PACKETS, 1);
    RxRunTally(adapter, RX_TALLY_AP_BYTES,
               packet->FrameLength > kFcsLength ? packet->FrameLength - kFcsLength : 0);
    const RxdFields fields = RxdFieldsOf(layout, packet);
    // Shorter than the shortest control frame this access point takes (a
    // PS-Poll), or of a protocol version it does not speak: nothing of it
    // means what its fields say. Data and management frames need the whole
    // header.
    if (packet->FrameLength < kPsPollLength || (packet->Header[0] & 0x3) != 0) {
        RxDmaqFree(adapter, packet);
        return;
    }
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    if (DescriptorError(fields, frame) || fields.HeaderTranslated) {
        RxDmaqFree(adapter, packet);
        return;
    }
    RxRunTally(adapter, RX_TALLY_AP_GOOD, 1);
    const bool newer = layout.Generation == 3;
    bool taken = false;
    switch ((frame[0] >> 2) & 0x3) {
        case kTypeData:
            if (frame.size() < kHeader) break;
            if (OspreyRecvCheckDuplicatePkt(adapter, port, fields, frame, packet)) break;
            taken = newer ? Varna3xApDataRxDataPkt(adapter, port, packet, signal)
                          : OspreyApDataRxDataPkt(adapter, port, packet, signal);
            break;
        case kTypeMgmt:
            if (frame.size() < kHeader) break;
            taken = newer ? Varna3xApDataRxMgntPkt(adapter, port, packet, signal)
                          : OspreyApDataRxMgntPkt(adapter, port, packet, signal);
            break;
        case kTypeControl:
            taken = newer ? Varna3xApDataRxCtrlPkt(adapter, port, packet)
                          : OspreyApDataRxCtrlPkt(adapter, port, packet);
            break;
        default:
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "AP rx: extension frame dropped");
            break;
    }
    if (!taken) RxDmaqFree(adapter, packet);
}

void Entry(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
           const int8_t signal[3], const RxdLayout& layout) {
    if (adapter == nullptr || packet == nullptr) return;
    if (port == nullptr) {
        RxDmaqFree(adapter, packet);
        return;
    }
    RxPacket(adapter, port, packet, signal, layout);
}

}  // namespace

void OspreyApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                const int8_t signal[3]) {
    Entry(adapter, port, packet, signal, kRxdLayoutVarna2x);
}

void Varna3xApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                 const int8_t signal[3]) {
    Entry(adapter, port, packet, signal, kRxdLayoutVarna3x);
}

bool OspreyApDataRxCtrlPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet) {
    return RxCtrlPkt(adapter, port, packet, RxdFieldsOf(kRxdLayoutVarna2x, packet));
}
bool Varna3xApDataRxCtrlPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet) {
    return RxCtrlPkt(adapter, port, packet, RxdFieldsOf(kRxdLayoutVarna3x, packet));
}
bool OspreyApDataRxMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                           const int8_t signal[3]) {
    return RxMgntPkt(adapter, port, packet, signal, RxdFieldsOf(kRxdLayoutVarna2x, packet));
}
bool Varna3xApDataRxMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                            const int8_t signal[3]) {
    return RxMgntPkt(adapter, port, packet, signal, RxdFieldsOf(kRxdLayoutVarna3x, packet));
}
bool OspreyApDataRxDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                           const int8_t signal[3]) {
    return RxDataPkt(adapter, port, packet, signal, RxdFieldsOf(kRxdLayoutVarna2x, packet), false);
}
bool Varna3xApDataRxDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                            const int8_t signal[3]) {
    return RxDataPkt(adapter, port, packet, signal, RxdFieldsOf(kRxdLayoutVarna3x, packet), true);
}
bool OspreyApDataRxDataPktProc(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                               uint8_t tid, const int8_t signal[3]) {
    return RxDataPktProc(adapter, port, packet, tid, signal,
                         RxdFieldsOf(kRxdLayoutVarna2x, packet), false);
}
bool Varna3xApDataRxDataPktProc(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                uint8_t tid, const int8_t signal[3]) {
    return RxDataPktProc(adapter, port, packet, tid, signal,
                         RxdFieldsOf(kRxdLayoutVarna3x, packet), true);
}

bool ApDataBridgeToWdsAndWirelessSta(AdapterContext* adapter, PortContext* port,
                                     RxDmaqPacket* packet, void* /*reserved*/, uint8_t tid) {
    if (adapter == nullptr || port == nullptr || packet == nullptr || packet->Header == nullptr ||
        packet->FrameLength < kHeader) {
        return false;
    }
    uint8_t* h = packet->Header;
    // ToDS form: address 1 the BSSID, 2 the source, 3 the destination.
    uint8_t destination[6];
    uint8_t source[6];
    std::memcpy(source, h + 10, 6);
    std::memcpy(destination, h + 16, 6);
    uint8_t saved[kHeader];
    bool headerSaved = false;
    if (std::memcmp(destination, port->MacAddress, 6) != 0) {
        bool forward = false;
        bool deliver = true;
        if (Group(destination)) {
            forward = true;
        } else {
            uint32_t state = 0;
            uint8_t wlan = 0;
            uint8_t ps = 0;
            uint8_t rate = 0;
            const MacTableEntry* e =
                APSearchDestEntry(adapter, port, destination, &state, &wlan, &ps, &rate);
            if (e != nullptr && state == kAssociated) {
                forward = true;
                deliver = false;
            }
        }
        if (forward && port->NoIntraBssDistribution.load(std::memory_order_relaxed) == 0) {
            std::memcpy(saved, h, kHeader);
            headerSaved = true;
            uint16_t fc = Fc(h);
            fc = static_cast<uint16_t>((fc & ~(kFcToDs | kFcRetry | kFcPowerMgmt | kFcOrder)) |
                                       kFcFromDs);
            SetFc(h, fc);
            std::memcpy(h + 4, destination, 6);
            std::memcpy(h + 10, port->CurrentBssid, 6);
            std::memcpy(h + 16, source, 6);
            TxDmaqPacket* copy =
                NdisCommonAllocateNdisNetBufferList(adapter, port->PortNumber, h, packet->FrameLength);
            if (copy == nullptr) {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "AP rx: no transmit packet to forward");
            } else {
                copy->Tid = static_cast<uint8_t>(tid & 0x7);
                if (XmitApSendPacket(adapter, port, copy) != STATUS_SUCCESS) {
                    NdisCommonCopyRecordRelease(adapter, copy);
                    TxDmaqFree(adapter, copy);
                } else {
                    adapter->ApRxBridged.fetch_add(1, std::memory_order_relaxed);
                    KeSetEvent(&port->SendThread.WorkEvent);
                }
            }
            if (!deliver) return true;
        } else if (!deliver) {
            // A client's frame for another client, forwarding not allowed:
            // nobody takes it.
            return true;
        }
    }
    // Delivery to the port itself, in the header form its type reads.
    uint16_t fc = Fc(headerSaved ? saved : h);
    const uint32_t opMode = adapter->Defaults.OpMode;
    if ((port->PortType == PORT_TYPE_STATION || port->PortType == PORT_TYPE_AP) &&
        port->InUse != 0 && port->PortNumber != 0 && opMode == kOpModeAllOnPort0) {
        fc = static_cast<uint16_t>((fc & ~(kFcToDs | kFcProtected | kFcOrder)) | kFcFromDs);
        SetFc(h, fc);
        std::memcpy(h + 4, destination, 6);
        std::memcpy(h + 10, port->CurrentBssid, 6);
        std::memcpy(h + 16, source, 6);
    } else if (port->PortType == PORT_TYPE_STATION && opMode == kOpModeStation) {
        fc = static_cast<uint16_t>(fc & ~(kFcToDs | kFcFromDs | kFcProtected | kFcOrder));
        SetFc(h, fc);
        std::memcpy(h + 10, source, 6);
        std::memcpy(h + 16, port->ApSecondAddress, 6);
    } else if (headerSaved) {
        std::memcpy(h, saved, kHeader);
    }
    return false;
}
