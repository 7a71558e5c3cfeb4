// Receive security and reassembly end to end against an adversarial access
// point: replayed packet numbers on unicast and group frames for every key
// management, plaintext on a protected link and the exemption list, frames
// whose descriptor does not vouch for them, and fragmented MSDUs in order, out of order, interleaved with another
// sender's, stale, oversized and across a reassociation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "sim/device/chip_models.h"
#include "sim/device/link_keys.h"
#include "sim/device/radio_rx.h"
#include "tests/support/ba_rx_fixture.h"

namespace {

using airtest::BaPeer;

constexpr uint16_t kOlderChip = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

constexpr uint32_t kAuthOpen = 1;
constexpr uint32_t kAuthRsnaPsk = 7;

struct ReplayCase {
    const char* name;
    uint16_t deviceId;
    uint32_t auth;  // key management of the link
    bool group;
    bool htc = false;  // +HTC: the packet number sits behind the HT control field
};

class RxReplay : public BaRxFixture, public ::testing::WithParamInterface<ReplayCase> {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(GetParam().deviceId);
        port0_->Cipher.AuthAlgorithm = GetParam().auth;
        ap_->AuthMode = GetParam().auth;
        ap_->Ba.PairwiseKeyInstalled = 1;
    }
};

INSTANTIATE_TEST_SUITE_P(, RxReplay,
                         ::testing::Values(ReplayCase{"UnicastPsk", kOlderChip, 7, false},
                                           ReplayCase{"UnicastSae", kOlderChip, 9, false},
                                           ReplayCase{"UnicastOwe", kKestrel, 10, false},
                                           ReplayCase{"GroupPsk", kKestrel, 7, true},
                                           ReplayCase{"GroupSae", kOlderChip, 9, true},
                                           ReplayCase{"GroupOwe", kOlderChip, 10, true},
                                           ReplayCase{"UnicastPskHtc", kOlderChip, 7, false, true},
                                           ReplayCase{"GroupSaeHtc", kKestrel, 9, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A repeated or older packet number is dropped whatever the key management
// and the addressing; a gap is accepted and becomes the new counter.
TEST_P(RxReplay, OldPacketNumbersAreDropped) {
    const bool group = GetParam().group;
    const auto at = [&](uint16_t seq, uint64_t pn) {
        return peer_.Data(seq, {.isProtected = true,
                                .pn = pn,
                                .keyId = group ? kGroupKeyId : uint8_t{0},
                                .group = group,
                                .order = GetParam().htc});
    };
    Hear({at(1, 10), at(2, 10), at(3, 9), at(4, 15), at(5, 16)});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{1, 4, 5}));
    EXPECT_EQ(adapter_->RxReplayDrops.load(), 2u);
    ExpectBodiesAsSent(peer_);
    ExpectAllReturned();
}

class RxProtectedLink : public BaRxFixture {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(kOlderChip);
    }
    std::vector<uint8_t> Eapol(uint16_t seq) {
        return peer_.Mpdu(seq, BaPeer::EapolBody(seq), {});
    }
};

// On an RSNA station link a plaintext data frame is dropped before and after
// the pairwise key is installed; the plaintext EAPOL frames of the handshake
// pass, and protected data passes once the key is in place.
TEST_F(RxProtectedLink, PlaintextIsDroppedButTheHandshakePasses) {
    port0_->Cipher.AuthAlgorithm = kAuthRsnaPsk;
    Hear({peer_.Data(1), Eapol(2), peer_.Data(3, {.isProtected = true, .pn = 1})});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{2}));
    ap_->Ba.PairwiseKeyInstalled = 1;
    Hear({peer_.Data(4), peer_.Data(5, {.isProtected = true, .pn = 2})});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{2, 5}));
    EXPECT_EQ(Dropped(RX_DROP_SECURITY), 3u);
    ExpectAllReturned();
}

// With exclude-unencrypted, a plaintext frame is refused and counted unless
// an exemption entry for its EtherType says "always exempt", which refuses
// the protected form instead; a plaintext fragment is not refused by the
// rule.
TEST_F(RxProtectedLink, ExcludeUnencryptedAndTheExemptionList) {
    port0_->Cipher.AuthAlgorithm = kAuthOpen;
    port0_->ExcludeUnencrypted = 1;
    Hear({peer_.Data(1), peer_.Data(2, {.isProtected = true, .pn = 1})});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{2}));
    EXPECT_EQ(port0_->ExcludedUnicast.load(), 1u);
    port0_->Exemptions[0] = {0x0800, 1, 3};
    port0_->ExemptionCount = 1;
    Hear({peer_.Data(3), peer_.Data(4, {.isProtected = true, .pn = 2})});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{2, 3}));
    port0_->ExemptionCount = 0;
    Hear(peer_.Fragments(6, 2));
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{2, 3, 6}));
    ExpectAllReturned();
}

// Under a block-ack session the check follows the sequence order: frames
// reordered inside the window are not taken for replays, a replay of a
// delivered number is.
TEST_F(RxProtectedLink, ReorderedFramesAreCheckedInSequenceOrder) {
    port0_->Cipher.AuthAlgorithm = 9;
    ap_->Ba.PairwiseKeyInstalled = 1;
    OpenSession(0, 40);
    Hear({peer_.Data(40, {.isProtected = true, .pn = 100}),
          peer_.Data(42, {.isProtected = true, .pn = 102}),
          peer_.Data(41, {.isProtected = true, .pn = 101}),
          peer_.Data(43, {.isProtected = true, .pn = 101})});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{40, 41, 42}));
    EXPECT_EQ(adapter_->RxReplayDrops.load(), 1u);
    ExpectAllReturned();
}

// ---- frames the descriptor does not vouch for ----

// What the chip hands up and what it claims of it: an error bit of its
// security engine, a key index the station holds no group key of, a header
// it says it translated, another protocol version, a group-addressed
// EAPOL frame, or the later parts of an A-MSDU whose first part never
// arrived. None reaches the OS, and the link goes on: an honest protected
// frame behind it is delivered.
enum class Untrusted {
    MicError,
    IcvError,
    KeyMissError,
    GroupKeyIndexNotHeld,
    TranslatedHeaderClaim,
    ProtocolVersion,
    GroupEapol,
    AmsduWithoutItsFirstPart,
};

struct UntrustedCase {
    const char* name;
    Untrusted kind;
};

class RxUntrusted
    : public BaRxFixture,
      public ::testing::WithParamInterface<std::tuple<UntrustedCase, uint16_t>> {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(std::get<1>(GetParam()));
        port0_->Cipher.AuthAlgorithm = kAuthRsnaPsk;
        ap_->Ba.PairwiseKeyInstalled = 1;
    }
    // What the chip hands up for a frame heard now: one buffer per MSDU.
    std::vector<std::vector<uint8_t>> Buffers(const std::vector<uint8_t>& mpdu) {
        sim::RxCipherOutcome outcome = sim::RxCipherOutcome::Decrypted;
        const auto heard = sim::ApplyReceiveKeys(Device().LinkKeys(), Device().Radio(),
                                                 airtest::OnAir(mpdu), &outcome);
        EXPECT_TRUE(heard.has_value());
        if (!heard.has_value()) return {};
        return Device().Radio().BuildAll(*heard, outcome);
    }
    // The error bits of the chip's security engine (MIC 0x1, ICV 0x2, key
    // miss 0x4): bits 24-26 of word 1 on the older generation, bits 25-27
    // of word 3 on the newer.
    void SetErrorBits(std::vector<uint8_t>& buffer, uint32_t bits) const {
        const size_t word = Older() ? 4 : 12;
        const uint32_t shift = Older() ? 24 : 25;
        uint32_t w = 0;
        std::memcpy(&w, buffer.data() + word, 4);
        w |= bits << shift;
        std::memcpy(buffer.data() + word, &w, 4);
    }
    void InjectAll(const std::vector<std::vector<uint8_t>>& buffers) {
        for (const auto& b : buffers) Device().InjectRx(sim::kDataRxRing, b);
        Pass();
    }
};

INSTANTIATE_TEST_SUITE_P(
    , RxUntrusted,
    ::testing::Combine(
        ::testing::Values(UntrustedCase{"MicError", Untrusted::MicError},
                          UntrustedCase{"IcvError", Untrusted::IcvError},
                          UntrustedCase{"KeyMissError", Untrusted::KeyMissError},
                          UntrustedCase{"GroupKeyIndexNotHeld", Untrusted::GroupKeyIndexNotHeld},
                          UntrustedCase{"TranslatedHeaderClaim", Untrusted::TranslatedHeaderClaim},
                          UntrustedCase{"ProtocolVersion", Untrusted::ProtocolVersion},
                          UntrustedCase{"GroupEapol", Untrusted::GroupEapol},
                          UntrustedCase{"AmsduWithoutItsFirstPart",
                                        Untrusted::AmsduWithoutItsFirstPart}),
        ::testing::Values(kOlderChip, kKestrel)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               sim::FindChipModel(std::get<1>(info.param))->name;
    });

TEST_P(RxUntrusted, NothingReachesTheOsAndTheLinkGoesOn) {
    const uint16_t seq = 20;
    switch (std::get<0>(GetParam()).kind) {
        case Untrusted::MicError:
        case Untrusted::IcvError:
        case Untrusted::KeyMissError: {
            // A frame the engine decrypted (cipher mode and packet number
            // set) whose descriptor reports the error: the firmware let it
            // through, the driver does not.
            const uint32_t bit = std::get<0>(GetParam()).kind == Untrusted::MicError   ? 0x1
                                 : std::get<0>(GetParam()).kind == Untrusted::IcvError ? 0x2
                                                                                        : 0x4;
            auto buffers = Buffers(peer_.Data(seq, {.isProtected = true}));
            ASSERT_EQ(buffers.size(), 1u);
            SetErrorBits(buffers[0], bit);
            InjectAll(buffers);
            break;
        }
        case Untrusted::GroupKeyIndexNotHeld:
            // The chip holds a key under index 2 and decrypts the frame; the
            // station was given no group key of that index.
            Hear({peer_.Data(seq, {.isProtected = true, .keyId = 2, .group = true})});
            break;
        case Untrusted::TranslatedHeaderClaim:
            // A forged A-MSDU and plaintext data, each under a descriptor
            // claiming a translated header.
            Device().Radio().SetOptions({.claimHeaderTranslated = true});
            Hear({peer_.Amsdu(seq, 3, /*forge=*/true, {.isProtected = true}),
                  peer_.Data(static_cast<uint16_t>(seq + 1))});
            Device().Radio().SetOptions({});
            break;
        case Untrusted::ProtocolVersion: {
            // EAPOL passes in the clear: under another protocol version its
            // bytes mean nothing.
            auto mpdu = peer_.Mpdu(seq, BaPeer::EapolBody(seq), {});
            mpdu[0] |= 0x01;
            Hear({mpdu});
            break;
        }
        case Untrusted::GroupEapol:
            Hear({peer_.Mpdu(seq, BaPeer::EapolBody(seq), {.group = true})});
            break;
        case Untrusted::AmsduWithoutItsFirstPart: {
            auto buffers = Buffers(peer_.Amsdu(seq, 3, /*forge=*/false, {.isProtected = true}));
            ASSERT_EQ(buffers.size(), 3u);
            buffers.erase(buffers.begin());
            InjectAll(buffers);
            break;
        }
    }
    EXPECT_EQ(Delivered(), std::vector<uint16_t>{});
    EXPECT_GE(Dropped(), 1u);
    Hear({peer_.Data(40, {.isProtected = true})});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{40}));
    ExpectAllReturned();
}

// ---- reassembly ----

class RxDefrag : public BaRxFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        BaRxFixture::SetUp();
        StartBa(GetParam());
    }
    bool SlotsEmpty() const {
        for (const FragmentBuffer& s : adapter_->FragBuffers) {
            if (s.Length != 0) return false;
        }
        return true;
    }
    // A second sender on the port: the link is not an infrastructure one,
    // so the BSS is known by address 3 and both are peers.
    BaPeer& SecondSender() {
        port0_->UserCfg.ConnectionFlags = CONN_FLAG_MEDIA_CONNECTED;
        peer_.SetBssid(kAp);
        other_.SetBssid(kAp);
        MacTableEntry* e = MacTableInsertEntry(adapter_, port0_, kOtherAp.data(), 1);
        EXPECT_NE(e, nullptr);
        if (e != nullptr) Device().Radio().SetPeer(kOtherAp, e->WlanIndex);
        return other_;
    }
    BaPeer other_{kOtherAp, kSta};
};

INSTANTIATE_TEST_SUITE_P(, RxDefrag, ::testing::Values(kOlderChip, kKestrel),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

// Three fragments in order make one frame, byte-equal to the MSDU sent, and
// leave no slot in use; out of order (0, 2, 1) nothing is delivered.
TEST_P(RxDefrag, FragmentsInOrderAndOutOfOrder) {
    Hear(peer_.Fragments(7, 3));
    auto f = peer_.Fragments(8, 3);
    Hear({f[0], f[2], f[1]});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{7}));
    ExpectBodiesAsSent(peer_);
    EXPECT_TRUE(SlotsEmpty());
    ExpectAllReturned();
}

// The reassembled frame is one whole MSDU to the OS: its header no longer
// says More Fragments, its fragment number is 0 and its sequence number is
// the MSDU's.
TEST_P(RxDefrag, ReassembledFrameCarriesNoFragmentMarks_DepartureMoreFragmentsCleared) {
    Hear(peer_.Fragments(13, 3));
    ASSERT_EQ(Delivered(), (std::vector<uint16_t>{13}));
    const std::vector<uint8_t> f = os_.Frames()[0].Bytes;
    ASSERT_GE(f.size(), 24u);
    EXPECT_EQ(f[1] & 0x04, 0) << "More Fragments still set";
    const uint16_t seqCtl = static_cast<uint16_t>(f[22] | f[23] << 8);
    EXPECT_EQ(seqCtl & 0xF, 0);
    EXPECT_EQ(seqCtl >> 4, 13);
    ExpectBodiesAsSent(peer_);
    ExpectAllReturned();
}

// Two senders fragment MSDUs of the same sequence number and TID and
// interleave their fragments: each MSDU is delivered once, whole and
// byte-equal; nothing of one ends up in the other.
TEST_P(RxDefrag, InterleavedSendersAreNeverMerged) {
    BaPeer& b = SecondSender();
    const auto fa = peer_.Fragments(9, 3);
    const auto fb = b.Fragments(9, 3);
    Hear({fa[0], fb[0], fa[1], fb[1], fb[2], fa[2]});
    const auto frames = os_.Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& fr : frames) {
        const BaPeer& sender = fr.Bytes[10 + 5] == kAp[5] ? peer_ : b;
        EXPECT_EQ(std::vector<uint8_t>(fr.Bytes.begin() + 24, fr.Bytes.end()),
                  sender.Sent().at(9));
    }
    EXPECT_NE(frames[0].Bytes[15], frames[1].Bytes[15]);
    ExpectAllReturned();
}

// A continuation fragment more than four seconds after its first fragment
// finds its slot swept; within four seconds it completes the MSDU.
TEST_P(RxDefrag, StaleFragmentIsSwept) {
    auto f = peer_.Fragments(11, 2);
    Hear({f[0]});
    AdvanceMs(3999);
    Hear({f[1]});
    f = peer_.Fragments(12, 2);
    Hear({f[0]});
    AdvanceMs(4001);
    Hear({f[1]});
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{11}));
    EXPECT_TRUE(SlotsEmpty());
    ExpectAllReturned();
}

// The reassembled frame may hold 2346 bytes (24-byte header and bodies), not
// one more.
TEST_P(RxDefrag, ReassembledLengthLimit) {
    constexpr size_t kBodyFor2346 = 2346 - 24 - 11;
    Hear(peer_.Fragments(20, 3, kBodyFor2346));
    Hear(peer_.Fragments(21, 3, kBodyFor2346 + 1));
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{20}));
    ASSERT_EQ(os_.Frames().size(), 1u);
    EXPECT_EQ(os_.Frames()[0].Bytes.size(), 2346u);
    EXPECT_TRUE(SlotsEmpty());
    ExpectAllReturned();
}

// Protected fragments must carry consecutive packet numbers: a gap empties
// the slot and the MSDU is lost.
TEST_P(RxDefrag, PacketNumbersMustContinue) {
    port0_->Cipher.AuthAlgorithm = kAuthOpen;
    auto f = peer_.Fragments(30, 3, 300, {.isProtected = true, .pn = 50});
    Hear(f);  // 50, 51, 52
    auto g = peer_.Fragments(31, 2, 300, {.isProtected = true, .pn = 60});
    g[1] = peer_.Fragments(31, 2, 300, {.isProtected = true, .pn = 62})[1];
    Hear(g);
    EXPECT_EQ(Delivered(), (std::vector<uint16_t>{30}));
    EXPECT_TRUE(SlotsEmpty());
    ExpectAllReturned();
}

// A peer that associates again never continues a reassembly begun before.
TEST_P(RxDefrag, ReassociationClearsThePeersSlots) {
    const auto f = peer_.Fragments(40, 2);
    Hear({f[0]});
    EXPECT_FALSE(SlotsEmpty());
    MacTableEntry* again = MacTableInsertEntry(adapter_, port0_, kAp.data(), 1);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(SlotsEmpty());
    Hear({f[1]});
    EXPECT_TRUE(Delivered().empty());
    ExpectAllReturned();
}

}  // namespace
