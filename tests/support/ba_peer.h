// An adversarial access point on the simulated air, built from the
// standard's layouts (never with the driver's builders): QoS data under a
// block-ack session in any order, block-ack requests, A-MSDUs (honest and
// forged), fragmented MSDUs, protected frames with the packet number of
// their CCMP header (replayed on request; encrypted for real under the keys
// the test gives it, which the test installs in the device too) and
// plaintext frames on a protected link. It keeps its own record of every MSDU it sent, so that a
// test compares what the OS got with what went on the air. It opens and
// ends sessions with its own ADDBA and DELBA frames (the simulated firmware
// answers them on the air), and for rigs without a firmware it writes the
// agreement events the firmware would send, in the legacy event layout.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/crypto/frame_crypto.h"
#include "tests/support/air_sender.h"

namespace airtest {

// How one frame goes on the air.
struct BaSendOptions {
    uint8_t tid = 0;
    bool isProtected = false;
    uint64_t pn = 0;  // 0: the next packet number of the peer
    uint8_t keyId = 0;
    bool group = false;  // to the broadcast address
    uint8_t frag = 0;
    bool moreFrag = false;
    bool qos = true;
    bool fromDs = true;  // false: a frame between members of one BSS (ad hoc)
    bool order = false;  // +HTC: a 4-byte HT control field behind the QoS field
};

class BaPeer {
public:
    BaPeer(const Mac& self, const Mac& station) : self_(self), sta_(station), bssid_(self) {}
    // Address 3 of what it sends (its own address by default).
    void SetBssid(const Mac& bssid) { bssid_ = bssid; }
    // The CCMP keys it protects frames with: the pairwise key for frames to
    // the station, the group key for group frames (any key id). Without
    // one, a protected frame carries a security header over a plaintext
    // body, which a chip holding no key hands up as a key miss.
    void SetKeys(std::vector<uint8_t> pairwise, std::vector<uint8_t> group) {
        pairwiseKey_ = std::move(pairwise);
        groupKey_ = std::move(group);
    }

    using Options = BaSendOptions;

    // The MSDU body of a sequence number: LLC/SNAP, IPv4 EtherType and a
    // payload that names the sequence number and the peer.
    std::vector<uint8_t> Msdu(uint16_t seq, size_t length = 40) const {
        std::vector<uint8_t> b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
        b.push_back(static_cast<uint8_t>(seq >> 8));
        b.push_back(static_cast<uint8_t>(seq));
        b.push_back(self_[5]);
        const std::vector<uint8_t> rest = Payload(length, static_cast<uint8_t>(seq * 3 + self_[5]));
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    }

    // A data MPDU carrying `body` behind its headers.
    std::vector<uint8_t> Mpdu(uint16_t seq, const std::vector<uint8_t>& body, Options o) {
        const std::vector<uint8_t>& key = o.group ? groupKey_ : pairwiseKey_;
        const bool encrypt = o.isProtected && !key.empty();
        std::vector<uint8_t> b;
        b.push_back(o.qos ? 0x88 : 0x08);
        uint8_t flags = o.fromDs ? 0x02 : 0x00;
        if (o.moreFrag) flags |= 0x04;
        if (o.isProtected && !encrypt) flags |= 0x40;
        if (o.order) flags |= 0x80;
        b.push_back(flags);
        b.insert(b.end(), {0x2C, 0x00});
        PutMac(b, o.group ? kBroadcast : sta_);
        PutMac(b, self_);
        PutMac(b, bssid_);
        const uint16_t seqCtl = static_cast<uint16_t>((seq << 4) | (o.frag & 0xF));
        b.push_back(static_cast<uint8_t>(seqCtl));
        b.push_back(static_cast<uint8_t>(seqCtl >> 8));
        if (o.qos) b.insert(b.end(), {static_cast<uint8_t>(o.tid & 0xF), 0});
        if (o.qos && o.order) b.insert(b.end(), {0x0D, 0xC0, 0xFF, 0xEE});
        if (encrypt) {
            const uint64_t pn = o.pn != 0 ? o.pn : ++pn_;
            if (o.pn > pn_) pn_ = o.pn;
            b.insert(b.end(), body.begin(), body.end());
            return *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, key, o.keyId, pn, b);
        }
        if (o.isProtected) {
            const uint64_t pn = o.pn != 0 ? o.pn : ++pn_;
            if (o.pn > pn_) pn_ = o.pn;
            b.insert(b.end(), {static_cast<uint8_t>(pn), static_cast<uint8_t>(pn >> 8), 0,
                               static_cast<uint8_t>(0x20 | (o.keyId << 6)),
                               static_cast<uint8_t>(pn >> 16), static_cast<uint8_t>(pn >> 24),
                               static_cast<uint8_t>(pn >> 32), static_cast<uint8_t>(pn >> 40)});
        }
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }

    // An EAPOL frame body (LLC/SNAP 88 8E) carrying the sequence number.
    static std::vector<uint8_t> EapolBody(uint16_t seq) {
        std::vector<uint8_t> b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
        b.push_back(static_cast<uint8_t>(seq >> 8));
        b.push_back(static_cast<uint8_t>(seq));
        b.resize(b.size() + 20, 0x11);
        return b;
    }

    // A whole QoS data MSDU; recorded as sent.
    std::vector<uint8_t> Data(uint16_t seq, Options o = {}) {
        const std::vector<uint8_t> body = Msdu(seq);
        sent_[seq] = body;
        return Mpdu(seq, body, o);
    }

    // An A-MSDU of `count` subframes for the station; with forge, the first
    // subframe header is the LLC/SNAP header a plain frame would carry
    // there (the aggregation attack), so its destination is not ours.
    std::vector<uint8_t> Amsdu(uint16_t seq, size_t count, bool forge = false, Options o = {}) {
        std::vector<uint8_t> body;
        for (size_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> msdu = Msdu(static_cast<uint16_t>(seq * 16 + i), 30);
            const size_t start = body.size();
            if (i == 0 && forge) {
                body.insert(body.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00});
            } else {
                PutMac(body, sta_);
            }
            PutMac(body, self_);
            body.push_back(static_cast<uint8_t>(msdu.size() >> 8));
            body.push_back(static_cast<uint8_t>(msdu.size()));
            body.insert(body.end(), msdu.begin(), msdu.end());
            if (i + 1 < count) {
                while ((body.size() - start) % 4 != 0) body.push_back(0);
            }
        }
        // The A-MSDU bit is outside what the MIC covers: set after the
        // encryption as before it, it gives the same frame.
        std::vector<uint8_t> mpdu = Mpdu(seq, body, o);
        mpdu[24] |= 0x80;  // A-MSDU present
        return mpdu;
    }

    // The MSDU of `seq` in `count` fragments of (about) equal size; recorded.
    std::vector<std::vector<uint8_t>> Fragments(uint16_t seq, size_t count, size_t length = 300,
                                                Options o = {}) {
        const std::vector<uint8_t> body = Msdu(seq, length);
        sent_[seq] = body;
        std::vector<std::vector<uint8_t>> out;
        const size_t piece = (body.size() + count - 1) / count;
        for (size_t i = 0; i < count; ++i) {
            const size_t from = i * piece;
            const size_t to = std::min(body.size(), from + piece);
            Options f = o;
            f.frag = static_cast<uint8_t>(i);
            if (o.pn != 0) f.pn = o.pn + i;
            f.moreFrag = i + 1 < count;
            out.push_back(Mpdu(seq, std::vector<uint8_t>(body.begin() + static_cast<long>(from),
                                                         body.begin() + static_cast<long>(to)),
                               f));
        }
        return out;
    }

    // A compressed block-ack request of 20 bytes.
    std::vector<uint8_t> Bar(uint8_t tid, uint16_t ssn) const {
        std::vector<uint8_t> b = {0x84, 0x00, 0x00, 0x00};
        PutMac(b, sta_);
        PutMac(b, self_);
        const uint16_t control = static_cast<uint16_t>(0x0004 | (tid << 12));
        b.push_back(static_cast<uint8_t>(control));
        b.push_back(static_cast<uint8_t>(control >> 8));
        const uint16_t ssc = static_cast<uint16_t>(ssn << 4);
        b.push_back(static_cast<uint8_t>(ssc));
        b.push_back(static_cast<uint8_t>(ssc >> 8));
        return b;
    }

    // Block-ack action frames (category 3) the peer sends to the station:
    // its ADDBA request opening a session it sends under, its ADDBA
    // response to the station's request and its DELBA (initiator: the peer
    // ends the session it sends under).
    std::vector<uint8_t> AddBaRequest(uint8_t token, uint8_t tid, uint16_t ssn,
                                      uint16_t bufferSize, uint16_t timeout = 0) const {
        std::vector<uint8_t> b = ActionHeader();
        b.insert(b.end(), {3, 0, token});
        PutU16(b, static_cast<uint16_t>(0x2 | (tid << 2) | (bufferSize << 6)));
        PutU16(b, timeout);
        PutU16(b, static_cast<uint16_t>(ssn << 4));
        return b;
    }
    std::vector<uint8_t> AddBaResponse(uint8_t token, uint8_t tid, uint16_t bufferSize,
                                       uint16_t status = 0) const {
        std::vector<uint8_t> b = ActionHeader();
        b.insert(b.end(), {3, 1, token});
        PutU16(b, status);
        PutU16(b, static_cast<uint16_t>(0x2 | (tid << 2) | (bufferSize << 6)));
        PutU16(b, 0);
        return b;
    }
    std::vector<uint8_t> DelBa(uint8_t tid, bool initiator, uint16_t reason = 37) const {
        std::vector<uint8_t> b = ActionHeader();
        b.insert(b.end(), {3, 2});
        PutU16(b, static_cast<uint16_t>((initiator ? 0x0800 : 0) | (tid << 12)));
        PutU16(b, reason);
        return b;
    }

    // The firmware's legacy events (12-byte header, then the payload).
    static std::vector<uint8_t> Event(uint8_t id, const std::vector<uint8_t>& payload) {
        const size_t length = 12 + payload.size();
        // Sized once and filled in place: an insert behind the header
        // trips the optimiser's bounds warning.
        std::vector<uint8_t> e(length, 0);
        e[0] = static_cast<uint8_t>(length);
        e[1] = static_cast<uint8_t>(length >> 8);
        e[4] = id;
        std::copy(payload.begin(), payload.end(), e.begin() + 12);
        return e;
    }
    static std::vector<uint8_t> RxAddBa(uint8_t staRec, uint8_t tid, uint16_t ssn,
                                        uint16_t bufferSize, uint16_t extension = 0,
                                        uint16_t timeout = 0) {
        const uint16_t params =
            static_cast<uint16_t>(0x2 | ((tid & 0xF) << 2) | ((bufferSize & 0x3FF) << 6));
        const uint16_t ssc = static_cast<uint16_t>(ssn << 4);
        return Event(0x0A, {staRec, 0, static_cast<uint8_t>(params),
                            static_cast<uint8_t>(params >> 8), static_cast<uint8_t>(timeout),
                            static_cast<uint8_t>(timeout >> 8), static_cast<uint8_t>(ssc),
                            static_cast<uint8_t>(ssc >> 8), static_cast<uint8_t>(extension),
                            static_cast<uint8_t>(extension >> 8)});
    }
    static std::vector<uint8_t> RxDelBa(uint8_t staRec, uint8_t tid) {
        return Event(0x0B, {staRec, tid});
    }
    static std::vector<uint8_t> TxAddBa(uint8_t staRec, uint8_t tid, uint8_t hint = 0) {
        return Event(0x2E, {staRec, tid, 0, hint});
    }

    // What the peer sent, by sequence number.
    const std::map<uint16_t, std::vector<uint8_t>>& Sent() const { return sent_; }
    const Mac& Address() const { return self_; }

private:
    std::vector<uint8_t> ActionHeader() const {
        std::vector<uint8_t> b = {0xD0, 0x00, 0x00, 0x00};
        PutMac(b, sta_);
        PutMac(b, self_);
        PutMac(b, bssid_);
        b.insert(b.end(), {0x00, 0x00});
        return b;
    }
    static void PutU16(std::vector<uint8_t>& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }

    Mac self_;
    Mac sta_;
    Mac bssid_;
    uint64_t pn_ = 0;
    std::vector<uint8_t> pairwiseKey_;
    std::vector<uint8_t> groupKey_;
    std::map<uint16_t, std::vector<uint8_t>> sent_;
};

}  // namespace airtest
