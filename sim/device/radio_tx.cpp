/*
 * Turns the transmit descriptors the host posts into frames on the simulated air and tells the
 * host when its buffers are done. A data frame is decoded, checked, gathered from host memory,
 * numbered, optionally encrypted and sent with retries; its id then waits in a pending list. The
 * ids go back as reports on a receive ring when a transmit pass ends, a batch fills or a hold is
 * lifted. A management frame carries its bytes behind the descriptor and gets no report. One mutex
 * guards the lists and settings, and is released before frames are sent or reports injected.
 */
#include "sim/device/radio_tx.h"

#include <cstring>

#include "os/kernel/clock.h"
#include "sim/air/mgmt_frames.h"
#include "sim/common/bytes.h"

namespace sim {
namespace {

constexpr size_t kHeadBytes = 64;
constexpr size_t kTxdBytes = 32;
constexpr uint16_t kIdValid = 0x8000;
constexpr uint16_t kLast = 0x8000;
// A piece's length word holds the length in its low 12 bits and the last-piece flag in bit 15:
// 0x8040 is a final piece of 64 bytes.
constexpr uint16_t kLengthMask = 0xFFF;
constexpr uint16_t kNoId = 0x7FFF;
constexpr uint32_t kReportType = 6;
constexpr uint32_t kMaxBody = 2400;
// One past the highest 4-bit TID, so frames without QoS get a sequence counter of their own.
constexpr uint32_t kNonQosTid = 16;
constexpr uint8_t kRetryBit = 0x08;  // frame control, second byte

// The width must stay below 32, since shifting 1u by 32 is undefined. Bits(0x04000060, 25, 7)
// gives 2.
uint32_t Bits(uint32_t word, uint32_t shift, uint32_t width) {
    return (word >> shift) & ((1u << width) - 1);
}

uint32_t OfdmKbps(uint32_t code) {
    switch (code) {
        case 0x0B: return 6000;
        case 0x0F: return 9000;
        case 0x0A: return 12000;
        case 0x0E: return 18000;
        case 0x09: return 24000;
        case 0x0D: return 36000;
        case 0x08: return 48000;
        case 0x0C: return 54000;
        default: return 6000;
    }
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

// Fields that sit at the same place in both generations are read first, then the ones that moved.
// Only the older layout sets echo; on the newer one it keeps its default.
DecodedTxd DecodeTxd(Generation generation, std::span<const uint8_t> txd) {
    ByteReader r(txd);
    uint32_t dw[8];
    for (uint32_t i = 0; i < 8; ++i) dw[i] = r.U32(4 * i);
    DecodedTxd d;
    d.byteCount = Bits(dw[0], 0, 16);
    d.queue = Bits(dw[0], 25, 7);
    // The bit is inverted: clear means a data frame.
    d.data = Bits(dw[0], 24, 1) == 0;
    d.isProtected = Bits(dw[3], 1, 1) != 0;
    d.basicRate = Bits(dw[3], 28, 1) != 0;
    d.packetId = Bits(dw[5], 0, 8);
    d.statusWanted = Bits(dw[5], 9, 1) != 0;
    d.rateCode = Bits(dw[6], 16, 6);
    d.phyMode = Bits(dw[6], 22, 4);
    if (generation == Generation::Older) {
        d.wlanIndex = Bits(dw[1], 0, 10);
        // The length is counted in 2-byte units, so a field of 13 is a 26-byte QoS header.
        d.headerLength = Bits(dw[1], 11, 5) * 2;
        d.headerPad = Bits(dw[1], 18, 1) != 0;
        d.tid = Bits(dw[1], 20, 3);
        d.groupAddressed = Bits(dw[2], 10, 1) != 0;
        // Only the value 2 of this two-bit field selects a fixed rate; 3 does not.
        d.fixedRate = Bits(dw[2], 30, 2) == 2;
        d.noAck = Bits(dw[3], 0, 1) != 0;
        d.echo = Bits(dw[3], 29, 1) != 0;
        d.baSession = Bits(dw[7], 10, 1) != 0;
    } else {
        d.wlanIndex = Bits(dw[1], 0, 12);
        d.headerLength = Bits(dw[1], 16, 5) * 2;
        d.headerPad = Bits(dw[2], 10, 1) != 0;
        d.tid = Bits(dw[1], 21, 4);
        d.groupAddressed = Bits(dw[3], 4, 1) != 0;
        d.noAck = Bits(dw[3], 0, 1) != 0;
        d.fixedRate = Bits(dw[1], 31, 1) != 0;
        d.baSession = Bits(dw[3], 5, 1) != 0;
    }
    return d;
}

uint32_t ChipReportVersion(const ChipModel& model) {
    return model.generation == Generation::Newer ? 5 : 3;
}

uint32_t ReportRing(const ChipModel& model) {
    // The newer generation has no report ring: reports come with the
    // events on hardware ring 0. Wren takes them on ring 1.
    if (model.generation == Generation::Newer) return 0;
    return model.deviceId == 0x3A43 ? 1 : 4;
}

// The first word holds the total byte count, both header words included, and the report type from
// bit 27; the second holds the version from bit 16. Three ids in version 5 take two entry words,
// so the count is 8 + 4 * 2 = 16. An empty id list gives the 8 header bytes alone.
std::vector<uint8_t> BuildMsduReport(uint32_t version, const std::vector<uint16_t>& ids) {
    std::vector<uint32_t> words;
    switch (version) {
        case 0:
            // One 16-bit id per entry: the entry count follows the byte
            // count, the ids fill its first half and no-id marks the rest.
            for (size_t i = 0; i < ids.size(); ++i) {
                // An even id opens a word with no-id in its upper half and the odd id after it
                // replaces that half. Ids 1, 2, 3 give 0x00020001 and 0x7FFF0003, then one filler
                // word 0x7FFF7FFF brings the count to three.
                const size_t at = i / 2;
                const uint32_t id = ids[i];
                if (i % 2 == 0) words.push_back(id | uint32_t{kNoId} << 16);
                else words[at] = (words[at] & 0xFFFF) | id << 16;
            }
            while (words.size() < ids.size()) words.push_back(uint32_t{kNoId} | uint32_t{kNoId} << 16);
            break;
        case 5:
            for (size_t i = 0; i < ids.size(); i += 2) {
                const uint16_t a = ids[i];
                const uint16_t b = i + 1 < ids.size() ? ids[i + 1] : kNoId;
                // Two 15-bit ids share a word, at bits 0-14 and 15-29: ids 1 and 2 give
                // 0x00010001. An odd last id is paired with no-id.
                words.push_back((a & 0x7FFFu) | (b & 0x7FFFu) << 15);
            }
            break;
        case 1:
            for (uint16_t id : ids) words.push_back(id);
            break;
        default:
            for (uint16_t id : ids) words.push_back(uint32_t{id & 0x7FFFu} << 16);
            break;
    }
    std::vector<uint8_t> out;
    const uint32_t byteCount = static_cast<uint32_t>(8 + 4 * words.size());
    Put32(out, byteCount | kReportType << 27);
    Put32(out, (version & 7) << 16);
    for (uint32_t w : words) Put32(out, w);
    return out;
}

RadioTx::RadioTx(Device& device, Air& air, AirChannel channel)
    : device_(device), air_(air), channel_(channel), version_(ChipReportVersion(device.Model())) {
    device_.SetTxPassListener([this] { FlushReports(); });
}

// The listener captures this object, so it is removed before the object goes; the device must
// therefore outlive it.
RadioTx::~RadioTx() { device_.SetTxPassListener(nullptr); }

void RadioTx::SetChannel(const AirChannel& channel) {
    std::lock_guard lock(mutex_);
    channel_ = channel;
}

void RadioTx::SetRetryLimit(uint32_t attempts) {
    std::lock_guard lock(mutex_);
    // Zero becomes one, as the send loop would otherwise never put an acknowledged frame on the
    // air.
    retryLimit_ = attempts == 0 ? 1 : attempts;
}

uint32_t RadioTx::RetryLimit() const {
    std::lock_guard lock(mutex_);
    return retryLimit_;
}

// Ids already pending are encoded in the new version too, because the format is chosen at flush
// time.
void RadioTx::SetReportVersion(uint32_t version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

// While held, neither the end of a pass nor a full batch sends reports; ids pile up until the
// release flushes them at once.
void RadioTx::HoldReports(bool hold) {
    std::vector<std::vector<uint8_t>> reports;
    {
        std::lock_guard lock(mutex_);
        hold_ = hold;
        if (!hold) FlushLocked(&reports);
    }
    Inject(reports);
}

// Zero turns batching off. A new size takes effect with the next data frame, not on ids already
// waiting.
void RadioTx::SetReportBatch(uint32_t ids) {
    std::lock_guard lock(mutex_);
    batch_ = ids;
}

void RadioTx::FlushReports() {
    std::vector<std::vector<uint8_t>> reports;
    {
        std::lock_guard lock(mutex_);
        if (hold_) return;
        FlushLocked(&reports);
    }
    Inject(reports);
}

// The dropped ids are never reported, so the host does not get those buffers back through a
// report.
void RadioTx::DropHeldReports() {
    std::lock_guard lock(mutex_);
    pending_.clear();
}

// The caller holds the mutex and passes an empty list, since the list's whole size is added to the
// report counter. 130 pending ids become reports of 64, 64 and 2; none pending makes no report.
void RadioTx::FlushLocked(std::vector<std::vector<uint8_t>>* out) {
    constexpr size_t kIdsPerReport = 64;
    for (size_t at = 0; at < pending_.size(); at += kIdsPerReport) {
        const size_t end = std::min(pending_.size(), at + kIdsPerReport);
        out->push_back(BuildMsduReport(
            version_, std::vector<uint16_t>(pending_.begin() + static_cast<long>(at),
                                            pending_.begin() + static_cast<long>(end))));
    }
    reports_ += out->size();
    pending_.clear();
}

void RadioTx::Inject(std::vector<std::vector<uint8_t>>& reports) {
    const uint32_t ring = ReportRing(device_.Model());
    for (const auto& r : reports) device_.InjectRx(ring, r);
}

// A frame with neither the fixed nor the basic rate flag goes at the HT default. Otherwise the
// code is read as OFDM, and an unknown one gives 6 Mbit/s.
AirRate TxRate(const DecodedTxd& txd) {
    if (!txd.fixedRate && !txd.basicRate) return Air::HtRate(7);
    AirRate rate;
    rate.mode = AirRateMode::Ofdm;
    rate.legacyKbps = OfdmKbps(txd.rateCode);
    return rate;
}

uint64_t DataFrameAirtimeUs(Generation generation, std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeadBytes) return 0;
    const DecodedTxd t = DecodeTxd(generation, bytes.first(kTxdBytes));
    // The MPDU is the header without its pad, then the body: the byte count
    // less the descriptor and the head piece, plus the header.
    const uint32_t head = ByteReader(bytes.subspan(kTxdBytes, 32)).U16(12);
    // With 1558 bytes in the descriptor, a 28-byte padded head and a 26-byte header, the MPDU is
    // 1558 - 32 - 28 + 26 = 1524 bytes. The check keeps the unsigned subtraction from wrapping.
    const uint32_t mpdu = t.byteCount >= 32 + head ? t.byteCount - 32 - head + t.headerLength : 0;
    return Air::AirtimeUs(TxRate(t), mpdu);
}

// A frame too short to hold a pointer block is dropped before its id is known. Later failures skip
// the sending but still reach the end, where the id is queued and the frame recorded.
void RadioTx::OnDataFrame(const TxFrame& frame) {
    auto fault = [&](const char* text, uint32_t value) {
        device_.RecordFault(FaultKind::FrameLayout, true, frame.ring, value, text);
    };
    if (frame.bytes.size() < kHeadBytes) {
        fault("data descriptor shorter than its 64-byte head", static_cast<uint32_t>(frame.bytes.size()));
        return;
    }
    const std::span<const uint8_t> bytes(frame.bytes);
    SentFrame sent;
    sent.ring = frame.ring;
    sent.txd = DecodeTxd(device_.Model().generation, bytes.first(kTxdBytes));
    ByteReader a(bytes.subspan(kTxdBytes, 32));
    const uint16_t idWord = a.U16(0);
    const uint64_t buf0 = a.U32(8);
    const uint16_t len0 = a.U16(12);
    struct Piece {
        uint64_t bus;
        uint32_t length;
    };
    std::vector<Piece> pieces;
    const uint16_t lens[3] = {a.U16(14), a.U16(24), a.U16(26)};
    const uint64_t bufs[3] = {a.U32(16), a.U32(20), a.U32(28)};
    bool last = false;
    // Stops at the first piece flagged last, so the slots behind it are ignored. If none of the
    // three has the flag, the frame is refused below.
    for (uint32_t i = 0; i < 3 && !last; ++i) {
        pieces.push_back({bufs[i], static_cast<uint32_t>(lens[i] & kLengthMask)});
        last = (lens[i] & kLast) != 0;
    }
    sent.msduId = (idWord & kIdValid) != 0 ? static_cast<uint16_t>(idWord & 0x7FFF) : kNoId;
    sent.pieces = static_cast<uint32_t>(pieces.size());
    uint32_t body = 0;
    for (const Piece& p : pieces) body += p.length;
    const DecodedTxd& t = sent.txd;
    bool good = true;
    if (!last) {
        fault("pointer block without a last piece", idWord);
        good = false;
    } else if (t.headerLength < 24 || len0 < t.headerLength || len0 > 32 || body > kMaxBody) {
        // The later steps rely on these limits: the sequence field at bytes 22 and 23 must exist,
        // and the header is copied out of the head, so it may not be longer than it.
        fault("header length, head or body out of range", len0);
        good = false;
    } else if (t.byteCount != 32u + len0 + body) {
        fault("descriptor byte count differs from the pointer block", t.byteCount);
        good = false;
    }
    if (good) {
        std::vector<uint8_t> head(len0);
        good = device_.HostMemory().Read(buf0, head);
        // Only the header is kept, so pad bytes behind it stay off the air: a 28-byte head with a
        // 26-byte header loses two.
        std::vector<uint8_t> mpdu(head.begin(), head.begin() + t.headerLength);
        for (const Piece& p : pieces) {
            if (!good) break;
            std::vector<uint8_t> part(p.length);
            good = device_.HostMemory().Read(p.bus, part);
            mpdu.insert(mpdu.end(), part.begin(), part.end());
        }
        if (good) {
            const bool qos = (mpdu[0] & 0x0C) == 0x08 && (mpdu[0] & 0x80) != 0;
            const uint32_t tid = qos && mpdu.size() >= 26 ? (mpdu[24] & 0x0F) : kNonQosTid;
            uint64_t receiver = 0;
            for (int k = 0; k < 6; ++k) receiver = receiver << 8 | mpdu[4 + k];
            AirFrame air;
            {
                std::lock_guard lock(mutex_);
                // Numbers run per receiver and TID. The number is taken once, before encryption
                // and the retry loop, so retries repeat it and a receiver can recognise
                // duplicates.
                uint16_t& next = sequence_[{receiver, tid}];
                // The number fills bits 4-15 of the field, with fragment number 0 below: 0x123 is
                // stored as 0x30, 0x12. After 0xFFF it wraps to 0.
                mpdu[22] = static_cast<uint8_t>((next & 0x0F) << 4);
                mpdu[23] = static_cast<uint8_t>(next >> 4);
                next = static_cast<uint16_t>((next + 1) & 0xFFF);
                air.channel = ChannelLocked();
            }
            air.rate = TxRate(t);
            // Protection asked (descriptor bit or header bit) under an
            // installed key: the security engine encrypts; without a key
            // the frame leaves as the host gave it.
            if (t.isProtected || (mpdu[1] & 0x40) != 0) {
                auto p = device_.LinkKeys().Protect(static_cast<uint8_t>(t.wlanIndex), mpdu);
                if (p.has_value()) mpdu = std::move(*p);
            }
            sent.mpdu = mpdu;
            const uint32_t limit = RetryLimit();
            // Bit 0 of the first receiver byte marks a group address; such frames draw no
            // acknowledgement and get a single attempt.
            const bool acked = !t.noAck && (mpdu[4] & 1) == 0;
            const AirRate rate = air.rate;
            uint32_t attempts = 0;
            bool delivered = false;
            while (!delivered && attempts < (acked ? limit : 1)) {
                AirFrame attempt = air;
                // Each attempt works on a fresh copy, because the transmit call takes the frame
                // over and the retry bit must not reach the recorded one.
                attempt.mpdu = mpdu;
                if (attempts != 0) attempt.mpdu[1] |= kRetryBit;
                ++attempts;
                // A lost frame draws no acknowledgement: the chip sends it
                // again, marked as a retry, up to its retry limit. (The air
                // has no acknowledgement frames; a frame nobody is tuned to
                // hear counts as delivered.)
                delivered = !air_.Transmit(std::move(attempt), this).lost;
            }
            device_.Stations().OnTransmit(static_cast<uint8_t>(t.wlanIndex), tid, attempts,
                                          delivered, rate);
        }
    }
    std::vector<std::vector<uint8_t>> reports;
    {
        std::lock_guard lock(mutex_);
        // A frame the device could not send is reported done all the same,
        // as a chip drops it: the host never waits for it.
        if (sent.msduId != kNoId) pending_.push_back(sent.msduId);
        // Refused frames are recorded as well, with an empty MPDU.
        sent_.push_back(std::move(sent));
        if (!hold_ && batch_ != 0 && pending_.size() >= batch_) FlushLocked(&reports);
    }
    Inject(reports);
}

// The caller holds the mutex. The channel the air knows for this device wins; the one set here is
// only the fallback.
AirChannel RadioTx::ChannelLocked() const {
    return air_.ChannelOf(&device_).value_or(channel_);
}

// The frame goes out once, with the sequence number the host wrote. Unlike a data frame, one that
// fails a check is not recorded.
void RadioTx::OnManagementFrame(const TxFrame& frame) {
    auto fault = [&](const char* text, uint32_t value) {
        device_.RecordFault(FaultKind::FrameLayout, true, frame.ring, value, text);
    };
    constexpr size_t kHeader = 24;
    if (frame.bytes.size() < kTxdBytes + kHeader) {
        fault("management descriptor shorter than descriptor and header",
              static_cast<uint32_t>(frame.bytes.size()));
        return;
    }
    const std::span<const uint8_t> bytes(frame.bytes);
    SentFrame sent;
    sent.ring = frame.ring;
    sent.txd = DecodeTxd(device_.Model().generation, bytes.first(kTxdBytes));
    sent.msduId = kNoId;
    if (sent.txd.byteCount != bytes.size()) {
        fault("management descriptor byte count differs from the frame", sent.txd.byteCount);
        return;
    }
    sent.mpdu.assign(bytes.begin() + kTxdBytes, bytes.end());
    // A management frame the host marked protected (header bit or
    // descriptor) goes through the security engine like data: under the
    // receiver's pairwise key when the table holds one, as it is otherwise.
    if (sent.txd.isProtected || (sent.mpdu[1] & 0x40) != 0) {
        auto p = device_.LinkKeys().Protect(static_cast<uint8_t>(sent.txd.wlanIndex), sent.mpdu);
        if (p.has_value()) sent.mpdu = std::move(*p);
    }
    AirFrame air;
    {
        std::lock_guard lock(mutex_);
        air.channel = ChannelLocked();
    }
    air.rate = ManagementRate(air.channel.band);
    air.mpdu = sent.mpdu;
    // On the air when the doorbell rang, however late this engine pass runs.
    if (frame.postedAt > os::Clock::kVirtualEpoch && os::Clock::IsVirtual()) {
        // Posting times count in 100 ns steps, so 25000 steps after the epoch become 2500 us.
        air.timeUs = static_cast<uint64_t>(frame.postedAt - os::Clock::kVirtualEpoch) / 10;
    }
    // The device's own receiver does not hear what it sends.
    air_.Send(std::move(air), static_cast<const AirListener*>(&device_));
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(sent));
}

std::vector<SentFrame> RadioTx::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

size_t RadioTx::SentCount() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

// Counts reports, not ids, and does so when they are built, just before injection.
uint64_t RadioTx::ReportsSent() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

}  // namespace sim
