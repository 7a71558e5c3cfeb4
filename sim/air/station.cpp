/*
 * Plays the client side of a Wi-Fi link by building the frames a client sends and moving a small
 * state machine on the frames it hears. Outgoing frames all pass through Put, which numbers, logs
 * and transmits them; incoming ones enter at Hear, which handles management frames itself and
 * passes data frames to HearData. One non-recursive mutex guards the changing state and is
 * released before each call to Put or into the air, because Put locks it again. A protected link
 * needs EnableRsn before the access point's first EAPOL frame and Associate for the SSID, BSSID
 * and security element; the supplicant is created from these when that frame arrives.
 */
#include "sim/air/station.h"

#include <algorithm>

#include "os/crypto/eapol_key.h"
#include "os/crypto/random.h"
#include "sim/air/ap_rsn.h"
#include "sim/crypto/frame_crypto.h"
#include "os/kernel/clock.h"
#include "sim/air/wep.h"

namespace sim {
namespace {

// Subtypes go into the high nibble of the first frame control byte with the type bits left zero
// for management, so 11 becomes 0xB0.
constexpr uint8_t kSubAuth = 11;
constexpr uint8_t kSubAssocReq = 0;
constexpr uint8_t kSubAssocRsp = 1;
constexpr uint8_t kSubReassocReq = 2;
constexpr uint8_t kSubReassocRsp = 3;
constexpr uint8_t kSubDisassoc = 10;
constexpr uint8_t kSubDeauth = 12;
constexpr uint8_t kEidChallenge = 16;
// Frame control and duration take 4 bytes, three addresses 18 and sequence control 2, which puts
// sequence control at bytes 22 and 23.
constexpr size_t kHeader = 24;

// Dividing by ten turns 100 ns ticks into microseconds, so 25 ticks give 2. Only sent log entries
// use this clock; heard ones take the time carried by the frame.
uint64_t NowUs() {
    return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Reads little-endian without a bounds check: bytes 34 12 give 0x1234. Callers must first make
// sure that at + 1 lies inside the span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

Station::Station(Air& air, const Mac& address, const AirChannel& channel)
    : air_(air), address_(address), channel_(channel) {
    // This hands the air a pointer to the station, so it stays in the body, after all members are
    // initialised and a call to Hear would find a complete object.
    air_.Tune(this, channel_);
}

// Detaching comes before the members are destroyed, since the air was given a raw pointer to this
// object.
Station::~Station() { air_.Detach(this); }

void Station::Tune(const AirChannel& channel) {
    {
        std::lock_guard lock(mutex_);
        channel_ = channel;
    }
    air_.Tune(this, channel);
}

// Takes mutex_ itself, so no caller may hold it.
void Station::Put(std::vector<uint8_t> mpdu, bool keepSequence) {
    AirFrame f;
    {
        std::lock_guard lock(mutex_);
        // The 12-bit counter wraps from 4095 to 0 and advances even when the frame keeps its own
        // sequence control.
        sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
        if (mpdu.size() >= kHeader && !keepSequence) {
            // The number fills the upper 12 bits and the fragment number becomes 0: sequence 0x123
            // is written as bytes 30 12.
            mpdu[22] = static_cast<uint8_t>(sequence_ << 4);
            mpdu[23] = static_cast<uint8_t>(sequence_ >> 4);
        }
        f.channel = channel_;
        StationLogEntry e;
        e.timeUs = NowUs();
        e.sent = true;
        e.subtype = mpdu.empty() ? 0 : static_cast<uint8_t>(mpdu[0] >> 4);
        if (mpdu.size() >= 10) std::copy_n(mpdu.begin() + 4, 6, e.peer.begin());
        // The copy is taken after numbering, so the log holds the bytes that go out.
        e.mpdu = mpdu;
        log_.push_back(std::move(e));
    }
    f.rate = ManagementRate(f.channel.band);
    f.mpdu = std::move(mpdu);
    // Sent without the lock, so that a call back into Hear during Send can take mutex_.
    air_.Send(std::move(f), this);
}

void Station::Scan(const std::string& ssid) {
    AirBand band;
    {
        std::lock_guard lock(mutex_);
        // Set before the probe goes out, so that even an immediate response is collected. It stays
        // set afterwards, and the list keeps growing until the next Scan clears it.
        scanning_ = true;
        heard_.clear();
        band = channel_.band;
    }
    const std::vector<uint8_t> name(ssid.begin(), ssid.end());
    Put(ProbeRequestFrame(address_, kBroadcastMac, name, band, {}, 0));
}

std::vector<HeardBss> Station::ScanResults() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

// Reads target_ and algorithm_ without locking, so the caller must hold mutex_. The sequence
// control written here is a placeholder that Put fills in.
std::vector<uint8_t> Station::AuthFrame(uint16_t sequence,
                                        std::span<const uint8_t> elements) const {
    std::vector<uint8_t> f = {static_cast<uint8_t>(kSubAuth << 4), 0, 0, 0};
    f.insert(f.end(), target_.begin(), target_.end());
    f.insert(f.end(), address_.begin(), address_.end());
    f.insert(f.end(), target_.begin(), target_.end());
    Put16(f, 0);
    Put16(f, static_cast<uint16_t>(algorithm_));
    Put16(f, sequence);
    Put16(f, 0);
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
}

void Station::Authenticate(const Mac& bssid, AuthAlgorithm algorithm, std::vector<uint8_t> wepKey,
                           uint8_t keyIndex) {
    std::vector<uint8_t> frame;
    {
        std::lock_guard lock(mutex_);
        target_ = bssid;
        algorithm_ = algorithm;
        wepKey_ = std::move(wepKey);
        keyIndex_ = keyIndex;
        // The state changes before the frame is sent, because Hear ignores authentication answers
        // in any other state.
        state_ = State::Authenticating;
        authStatus_.reset();
        frame = AuthFrame(1, {});
    }
    Put(std::move(frame));
}

Station::State Station::AuthState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Stays empty until the exchange ends. A successful shared-key challenge, sequence 2 with status
// 0, does not set it.
std::optional<uint16_t> Station::AuthStatus() const {
    std::lock_guard lock(mutex_);
    return authStatus_;
}

std::vector<uint8_t> Station::AssociationRequest(const Mac& bssid, const std::string& ssid,
                                                 const StationCapabilities& caps,
                                                 bool reassociation) const {
    AirBand band;
    {
        // Only the band is read under the lock; the address is constant and the rest comes from
        // the arguments. The lock taken here means callers must not hold mutex_.
        std::lock_guard lock(mutex_);
        band = channel_.band;
    }
    const uint8_t subtype = reassociation ? kSubReassocReq : kSubAssocReq;
    std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4), 0, 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), address_.begin(), address_.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    Put16(f, 0);
    // Capability: ESS, privacy with a security element, short preamble and
    // short slot time for an ERP client on 2.4 GHz.
    uint16_t capability = 0x0001;
    if (!caps.securityElement.empty()) capability |= 0x0010;
    if (band == AirBand::Band2G4) capability |= 0x0020;
    if (band == AirBand::Band2G4 && !caps.onlyB) capability |= 0x0400;
    // A b/g client with a security element on 2.4 GHz gets 0x0001 + 0x0010 + 0x0020 + 0x0400 =
    // 0x0431, while an open request on 5 GHz carries 0x0001.
    Put16(f, capability);
    Put16(f, caps.listenInterval);
    // A reassociation request has a current AP address between the listen interval and the SSID;
    // here it repeats the BSSID the request is sent to.
    if (reassociation) f.insert(f.end(), bssid.begin(), bssid.end());
    f.push_back(kEidSsid);
    f.push_back(static_cast<uint8_t>(ssid.size()));
    f.insert(f.end(), ssid.begin(), ssid.end());
    // Rates count in units of 500 kbit/s and the top bit marks a basic rate: 0x82 is 1 Mbit/s
    // basic, 0x0C is 6 Mbit/s optional. The rates element holds eight, so the last four b/g rates,
    // 24 to 54 Mbit/s, go into the extended element.
    if (band == AirBand::Band2G4) {
        if (caps.onlyB) {
            f.insert(f.end(), {kEidRates, 4, 0x82, 0x84, 0x8B, 0x96});
        } else {
            f.insert(f.end(), {kEidRates, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
            f.insert(f.end(), {kEidExtRates, 4, 0x30, 0x48, 0x60, 0x6C});
        }
    } else {
        f.insert(f.end(), {kEidRates, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    }
    f.insert(f.end(), caps.securityElement.begin(), caps.securityElement.end());
    if (caps.ht && !caps.onlyB) {
        // HT capabilities: short GI 20 (and 40, with the 40 MHz bit), one
        // stream's MCS 0-7, A-MPDU 64 KB with 8 us spacing.
        std::vector<uint8_t> ht(26, 0);
        uint16_t info = 0x0020;
        // Bit 1 announces the 40 MHz width and bit 6 its short GI, making the field 0x0062 instead
        // of 0x0020.
        if (caps.ht40) info |= 0x0042;
        ht[0] = static_cast<uint8_t>(info);
        ht[1] = static_cast<uint8_t>(info >> 8);
        // The low two bits are the length exponent, 2^(13+3) - 1 = 65535 bytes, and value 6 in the
        // next three bits is the 8 us spacing; the byte is 0x1B.
        ht[2] = 0x03 | (6 << 2);
        ht[3] = 0xFF;
        f.push_back(kEidHtCap);
        f.push_back(26);
        f.insert(f.end(), ht.begin(), ht.end());
    }
    if (caps.vht && band != AirBand::Band2G4) {
        // VHT capabilities: 3895-byte MPDUs, short GI 80, MCS 0-9 on one
        // stream both ways.
        const uint8_t vht[12] = {0x20, 0, 0, 0, 0xFE, 0xFF, 0, 0, 0xFE, 0xFF, 0, 0};
        f.push_back(kEidVhtCap);
        f.push_back(12);
        f.insert(f.end(), vht, vht + 12);
    }
    if (caps.he) {
        // HE capabilities: extension id, MAC (6), PHY (11), the 80 MHz maps.
        std::vector<uint8_t> he(1 + 6 + 11 + 4, 0);
        he[0] = kExtHeCap;
        // The maps start at 1 + 6 + 11 = 18. They use the same two-bit layout as VHT, but here the
        // value 2 means MCS 0-11.
        he[18] = 0xFE;
        he[19] = 0xFF;
        he[20] = 0xFE;
        he[21] = 0xFF;
        f.push_back(kEidExtension);
        f.push_back(static_cast<uint8_t>(he.size()));
        f.insert(f.end(), he.begin(), he.end());
        if (band == AirBand::Band6G) {
            f.insert(f.end(), {kEidExtension, 3, kExtHe6GhzCap, 0x00, 0x00});
        }
    }
    if (caps.wmm) {
        // WMM information element: OUI 00:50:F2, type 2, subtype 0, version
        // 1, QoS info 0.
        f.insert(f.end(), {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00});
    }
    f.insert(f.end(), caps.extraElements.begin(), caps.extraElements.end());
    return f;
}

void Station::Associate(const Mac& bssid, const std::string& ssid, const StationCapabilities& caps,
                        bool reassociation) {
    // Built before locking, because AssociationRequest takes mutex_ itself.
    std::vector<uint8_t> frame = AssociationRequest(bssid, ssid, caps, reassociation);
    {
        std::lock_guard lock(mutex_);
        target_ = bssid;
        ssid_ = ssid;
        securityElement_ = caps.securityElement;
        // Dropping the supplicant makes the next EAPOL frame start a new one with this SSID, BSSID
        // and security element. The passphrase is kept, so EnableRsn need not be called again.
        rsn_.reset();
        pairwiseInstalled_ = false;
        rxPnSeen_ = groupRxPnSeen_ = false;
        state_ = State::Associating;
        answer_.reset();
        dropReason_.reset();
    }
    Put(std::move(frame));
}

// Put still overwrites the sequence control when the frame has at least 24 bytes; a shorter frame
// goes out unchanged.
void Station::SendRaw(std::vector<uint8_t> mpdu) { Put(std::move(mpdu)); }

void Station::SendRawKeepSequence(std::vector<uint8_t> mpdu) { Put(std::move(mpdu), true); }

std::optional<AssociationAnswer> Station::Answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::optional<uint16_t> Station::DropReason() const {
    std::lock_guard lock(mutex_);
    return dropReason_;
}

std::vector<StationLogEntry> Station::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Only stores the passphrase; the PMK is derived when the first EAPOL frame arrives. A supplicant
// that already exists keeps its old key until Associate drops it, and an empty passphrase makes
// HearData ignore EAPOL.
void Station::EnableRsn(const std::string& passphrase) {
    std::lock_guard lock(mutex_);
    passphrase_ = passphrase;
}

bool Station::HandshakeDone() const {
    std::lock_guard lock(mutex_);
    return rsn_ != nullptr && rsn_->PairwiseDone();
}

// Copies the bytes under the lock, so the result outlives a supplicant that Associate drops. It is
// empty while no supplicant exists.
std::vector<uint8_t> Station::TemporalKey() const {
    std::lock_guard lock(mutex_);
    if (rsn_ == nullptr) return {};
    const auto k = rsn_->TemporalKey();
    return {k.begin(), k.end()};
}

std::vector<uint8_t> Station::GroupKey() const {
    std::lock_guard lock(mutex_);
    if (rsn_ == nullptr) return {};
    const auto k = rsn_->GroupKey();
    return {k.begin(), k.end()};
}

// The count lives in the supplicant, so it falls back to 0 when Associate drops it.
uint64_t Station::RefusedEapol() const {
    std::lock_guard lock(mutex_);
    return rsn_ == nullptr ? 0 : rsn_->Refused();
}

std::vector<StationData> Station::ReceivedData() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t Station::ReceivedCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

// Also counts frames that arrive in the clear once the pairwise key is installed.
uint64_t Station::DroppedData() const {
    std::lock_guard lock(mutex_);
    return droppedData_;
}

void Station::SendData(const Mac& to, uint16_t etherType, std::span<const uint8_t> payload,
                       uint8_t tid) {
    std::vector<uint8_t> m;
    {
        std::lock_guard lock(mutex_);
        DataFrameSpec spec;
        // With ToDS, address 1 is the access point and address 3 the final destination.
        spec.a1 = target_;
        spec.a2 = address_;
        spec.a3 = to;
        spec.qos = true;
        spec.tid = tid;
        spec.etherType = etherType;
        m = BuildDataFrame(spec, payload);
        if (pairwiseInstalled_ && rsn_ != nullptr) {
            // Incrementing first makes 1 the first packet number under a new key and keeps a
            // number from being used twice. Put can still write the sequence number afterwards,
            // because CCMP masks it out of the authenticated data. If encryption fails, nothing is
            // sent and the number stays spent.
            auto p = EncryptMpdu(FrameCipher::Ccmp128, rsn_->TemporalKey(), 0, ++txPn_, m);
            if (!p.has_value()) return;
            m = std::move(*p);
        }
    }
    Put(std::move(m));
}

// A data frame from the access point: decrypted under the TK or the GTK
// (an older packet number is a replay), EAPOL to the supplicant, whose
// answer goes back at once and whose keys are used from then on; other
// data is kept.
void Station::HearData(const AirFrame& frame) {
    const auto v = ReadDataFrame(frame.mpdu);
    if (!v.has_value() || !v->fromDs || v->toDs) return;
    const bool group = (v->a1[0] & 1) != 0;
    std::vector<uint8_t> reply;
    {
        std::lock_guard lock(mutex_);
        // Frames from another BSS, for another client or outside an association are ignored
        // without being counted as dropped.
        if (v->a2 != target_ || (!group && v->a1 != address_) || state_ != State::Associated) {
            return;
        }
        std::vector<uint8_t> plain(frame.mpdu.begin(), frame.mpdu.end());
        if (v->isProtected) {
            std::span<const uint8_t> key;
            if (rsn_ != nullptr) key = group ? rsn_->GroupKey() : rsn_->TemporalKey();
            const auto security = SecurityHeaderOf(frame.mpdu);
            // The order of the tests matters: a non-empty key implies that rsn_ exists, which the
            // key id comparison relies on.
            auto d = key.empty() || !security.has_value() ||
                             (group && security->first != rsn_->GroupKeyId())
                         ? std::nullopt
                         : DecryptMpdu(FrameCipher::Ccmp128, key, frame.mpdu);
            // The TK and the GTK are numbered separately by the sender, so each has its own last
            // number.
            uint64_t& last = group ? groupRxPn_ : rxPn_;
            bool& seen = group ? groupRxPnSeen_ : rxPnSeen_;
            // Numbers must strictly rise: after 5, another 5 or a 4 is dropped and 6 is accepted.
            // The first frame under a new key is accepted with any number.
            if (!d.has_value() || (seen && d->packetNumber <= last)) {
                ++droppedData_;
                return;
            }
            // Updated only after decryption succeeded, so a damaged frame cannot push the limit
            // forward and shut out good ones.
            last = d->packetNumber;
            seen = true;
            plain = std::move(d->mpdu);
        } else if (pairwiseInstalled_) {
            // Once the keys are in, nothing comes in the clear.
            ++droppedData_;
            return;
        }
        // Parsed again because the EtherType and payload are readable only in the decrypted copy.
        const auto p = ReadDataFrame(plain);
        if (!p.has_value() || p->isProtected) return;
        if (p->etherType == os::crypto::kEtherTypeEapol) {
            if (group || passphrase_.empty()) return;
            // Created on the first EAPOL frame, when Associate has already stored the SSID, BSSID
            // and security element it needs.
            if (rsn_ == nullptr) {
                StationRsnConfig config;
                const std::span<const uint8_t> ssid(reinterpret_cast<const uint8_t*>(ssid_.data()),
                                                    ssid_.size());
                auto pmk = os::crypto::PassphraseToPmk(passphrase_, ssid);
                if (!pmk.has_value()) return;
                config.pmk = std::move(*pmk);
                config.own = address_;
                config.bssid = target_;
                config.ownRsnElement = securityElement_;
                rsn_ = std::make_unique<StationRsn>(std::move(config));
            }
            StationRsnKeys keys;
            const std::vector<uint8_t> answer = rsn_->OnEapol(p->payload, &keys);
            // Without an answer the method ends here, before the key flags are looked at.
            if (answer.empty()) return;
            DataFrameSpec spec;
            spec.a1 = target_;
            spec.a2 = address_;
            // The access point is itself the destination of the handshake, so address 3 repeats
            // its address.
            spec.a3 = target_;
            spec.qos = true;
            spec.tid = 7;
            spec.etherType = os::crypto::kEtherTypeEapol;
            reply = BuildDataFrame(spec, answer);
            // Message 4 leaves in the clear; the keys go in behind it.
            if (pairwiseInstalled_) {
                // Answers sent after installation, such as those of a group-key handshake, take
                // the next packet number like other data.
                auto e = EncryptMpdu(FrameCipher::Ccmp128, rsn_->TemporalKey(), 0, ++txPn_, reply);
                if (!e.has_value()) return;
                reply = std::move(*e);
            }
            // This comes after the reply is built, since setting the flag earlier would encrypt
            // the first message 4. New keys restart the numbering in both directions.
            if (keys.pairwiseNew) {
                pairwiseInstalled_ = true;
                txPn_ = 0;
                rxPnSeen_ = false;
            }
            if (keys.groupNew) groupRxPnSeen_ = false;
        } else {
            StationData data;
            data.source = p->a3;
            data.group = group;
            // Taken from the frame as heard, because the decrypted copy no longer has the
            // protected bit.
            data.wasProtected = v->isProtected;
            data.etherType = p->etherType;
            data.payload.assign(p->payload.begin(), p->payload.end());
            received_.push_back(std::move(data));
            return;
        }
    }
    if (!reply.empty()) Put(std::move(reply));
}

void Station::Hear(const AirFrame& frame) {
    // Data frames to the client (or to every client) go in the log as
    // heard, type 2 marked in the subtype's high bits, then to the data
    // side (decryption, EAPOL, received data).
    if (frame.mpdu.size() >= kHeader && ((frame.mpdu[0] >> 2) & 0x3) == 2) {
        Mac a1;
        std::copy_n(frame.mpdu.begin() + 4, 6, a1.begin());
        if (a1 != address_ && (a1[0] & 0x01) == 0) return;
        {
            std::lock_guard lock(mutex_);
            StationLogEntry e;
            e.timeUs = frame.timeUs;
            // The entry keeps the frame as it was on the air, still encrypted if protected; QoS
            // data is logged as 0x80 | 8 = 0x88.
            e.subtype = static_cast<uint8_t>(kDataLogMark | (frame.mpdu[0] >> 4));
            std::copy_n(frame.mpdu.begin() + 10, 6, e.peer.begin());
            e.mpdu = frame.mpdu;
            log_.push_back(std::move(e));
        }
        HearData(frame);
        return;
    }
    const std::optional<MgmtView> m = ReadMgmt(frame.mpdu);
    if (!m.has_value()) return;
    const bool forMe = m->a1 == address_ || m->a1 == kBroadcastMac;
    if (!forMe) return;
    // An associated client follows the channel switch its access point
    // announces: at the last count it is on the new channel with it.
    if (m->subtype == kSubtypeBeacon && m->body.size() >= 12) {
        std::optional<AirChannel> moveTo;
        {
            std::lock_guard lock(mutex_);
            const auto csa = FindElement(m->body.subspan(12), kEidChannelSwitch);
            // The element holds mode, new channel and count. On channel 1, the bytes 0 6 1 move
            // the station to channel 6, while a count of 5 does nothing yet. Comparing with the
            // current number keeps later beacons from tuning again.
            if (state_ == State::Associated && m->a3 == target_ && csa.has_value() &&
                csa->size() >= 3 && (*csa)[2] <= 1 && (*csa)[1] != channel_.number) {
                channel_ = MakeChannel(channel_.band, (*csa)[1], channel_.widthMhz);
                moveTo = channel_;
            }
        }
        if (moveTo.has_value()) air_.Tune(this, *moveTo);
    }
    std::vector<uint8_t> answer;
    {
        std::lock_guard lock(mutex_);
        StationLogEntry e;
        e.timeUs = frame.timeUs;
        e.subtype = m->subtype;
        e.peer = m->a2;
        e.mpdu = frame.mpdu;
        log_.push_back(std::move(e));

        if ((m->subtype == kSubtypeBeacon || m->subtype == kSubtypeProbeRsp) && scanning_ &&
            m->body.size() >= 12) {
            // The first frame heard from a BSSID makes its entry; later ones do not update it.
            const bool known = std::any_of(heard_.begin(), heard_.end(),
                                           [&](const HeardBss& b) { return b.bssid == m->a3; });
            if (!known) {
                HeardBss b;
                b.bssid = m->a3;
                b.channel = frame.channel;
                b.capability = Get16(m->body, 10);
                // With no SSID element the BSS is still listed, with an empty name.
                if (auto ssid = FindElement(m->body.subspan(12), kEidSsid); ssid.has_value()) {
                    b.ssid.assign(ssid->begin(), ssid->end());
                }
                heard_.push_back(std::move(b));
            }
            return;
        }
        if ((m->subtype == kSubAssocRsp || m->subtype == kSubReassocRsp) &&
            state_ == State::Associating && m->a2 == target_ && m->body.size() >= 6) {
            AssociationAnswer a;
            a.subtype = m->subtype;
            a.capability = Get16(m->body, 0);
            a.status = Get16(m->body, 2);
            // The top two bits of the field are set on the air, so 0xC001 is AID 1.
            a.aid = static_cast<uint16_t>(Get16(m->body, 4) & 0x3FFF);
            a.elements.assign(m->body.begin() + 6, m->body.end());
            state_ = a.status == 0 ? State::Associated : State::AssociationRefused;
            answer_ = std::move(a);
            return;
        }
        if ((m->subtype == kSubDisassoc || m->subtype == kSubDeauth) && m->a2 == target_ &&
            m->body.size() >= 2) {
            // Accepted in any state, as long as it comes from the target. The keys stay in place,
            // but HearData ignores data until the station is associated again.
            dropReason_ = Get16(m->body, 0);
            state_ = State::Disassociated;
            return;
        }
        if (m->subtype != kSubAuth || state_ != State::Authenticating || m->a2 != target_ ||
            m->body.size() < 6) {
            return;
        }
        const uint16_t algorithm = Get16(m->body, 0);
        const uint16_t sequence = Get16(m->body, 2);
        const uint16_t status = Get16(m->body, 4);
        if (algorithm != static_cast<uint16_t>(algorithm_)) return;
        // Open system ends with message 2 and shared key with message 4. A non-zero status ends
        // either one early, so a refusal in message 2 never reaches the challenge step.
        const bool last = algorithm_ == AuthAlgorithm::Open ? sequence == 2 : sequence == 4;
        if (last || status != 0) {
            authStatus_ = status;
            state_ = status == 0 ? State::Authenticated : State::Refused;
            return;
        }
        if (algorithm_ != AuthAlgorithm::SharedKey || sequence != 2) return;
        // The challenge comes back under the station's WEP key, with an IV
        // of its own random source.
        const auto challenge = FindElement(m->body.subspan(6), kEidChallenge);
        if (!challenge.has_value()) return;
        // The whole authentication body is encrypted, so it is built apart from the header: a
        // 128-byte challenge gives 6 + 2 + 128 = 136 bytes.
        std::vector<uint8_t> plain;
        Put16(plain, static_cast<uint16_t>(algorithm_));
        Put16(plain, 3);
        Put16(plain, 0);
        plain.push_back(kEidChallenge);
        plain.push_back(static_cast<uint8_t>(challenge->size()));
        plain.insert(plain.end(), challenge->begin(), challenge->end());
        uint8_t iv[3];
        os::RandomBytes(iv);
        answer = AuthFrame(3, {});
        // Cuts the 30-byte frame back to its header, dropping the six clear body bytes that the
        // encrypted body replaces. The state stays Authenticating until message 4 arrives.
        answer.resize(kHeader);
        answer[1] |= 0x40;  // protected
        const std::vector<uint8_t> body = WepEncrypt(plain, wepKey_, iv, keyIndex_);
        answer.insert(answer.end(), body.begin(), body.end());
    }
    // Only the shared-key challenge gets this far with an answer, and it is sent after the lock is
    // released.
    if (!answer.empty()) Put(std::move(answer));
}

}  // namespace sim
