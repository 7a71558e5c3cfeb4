// The chip's key table and its link-encryption engine: the keys the
// firmware's key commands install (pairwise per station-table entry, group
// and management keys by key index), the transmit packet number of each,
// and the work the chip does with them: a frame sent with protection asked
// is encrypted under the receiver's key, a protected frame heard is
// decrypted (its packet number goes to the receive descriptor for the
// driver's replay check), a group management frame's MMIE is checked.
// A frame that fails its MIC is dropped and counted, as the chip's
// security engine does.
//
// A protected frame for which the table holds no key is a key miss: it goes
// up as it was heard, marked so in its receive descriptor, as a chip hands
// it up.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "os/crypto/wpa.h"
#include "sim/air/air_frame.h"
#include "sim/device/radio_rx.h"

namespace sim {

enum class LinkCipher : uint8_t { Ccmp128, Gcmp256, BipCmac128, BipGmac256 };
size_t LinkKeyLength(LinkCipher cipher);

class LinkKeyTable {
  public:
    // A pairwise key of a station-table entry. False for a wrong length
    // or a BIP cipher.
    bool SetPairwise(uint8_t wlanIndex, LinkCipher cipher, std::span<const uint8_t> key);
    // A group key (index 1-3, CCMP or GCMP) or a management key (index 4
    // or 5, BIP); false otherwise.
    bool SetGroup(uint8_t keyIndex, LinkCipher cipher, std::span<const uint8_t> key);
    void RemovePairwise(uint8_t wlanIndex);
    void RemoveGroup(uint8_t keyIndex);
    // Forgets and zeroes every key (a chip reset).
    void Clear();
    bool HasPairwise(uint8_t wlanIndex) const;
    bool HasGroup(uint8_t keyIndex) const;
    // The key bytes (tests compare them with what the OS installed).
    std::optional<std::vector<uint8_t>> PairwiseKey(uint8_t wlanIndex) const;
    std::optional<std::vector<uint8_t>> GroupKey(uint8_t keyIndex) const;
    size_t Count() const;

    // Transmit: the protected MPDU under the entry's pairwise key (or the
    // group key of the lowest installed index for a group-addressed data
    // frame; BIP for a group management frame), or none without a key.
    std::optional<std::vector<uint8_t>> Protect(uint8_t wlanIndex, std::span<const uint8_t> mpdu);

    enum class RxOutcome : uint8_t { NoKey, Decrypted, Verified, Failed };
    struct RxResult {
        RxOutcome outcome = RxOutcome::NoKey;
        // Decrypted: the header (protected bit kept), the 8-byte security
        // header and the plaintext body, MIC removed: what the descriptor
        // builder expects of a decrypted frame.
        std::vector<uint8_t> mpdu;
    };
    // Receive: a frame heard from the station-table entry (none: not in
    // the table).
    RxResult Unprotect(std::optional<uint8_t> wlanIndex, std::span<const uint8_t> mpdu);
    uint64_t MicFailures() const;

  private:
    struct Entry {
        LinkCipher cipher = LinkCipher::Ccmp128;
        os::crypto::SecretBytes key;
        uint64_t txPn = 0;
    };
    mutable std::mutex mutex_;
    std::map<uint8_t, Entry> pairwise_;
    std::map<uint8_t, Entry> group_;
    uint64_t micFailures_ = 0;
};

// What the chip's receive side goes on with for a heard frame: the frame as
// it is (no key applies), the decrypted frame, or none (a MIC failure,
// unless the radio passes security errors up). Only frames for the radio's
// own address or a group are tried. `outcome` (when given) receives what
// the descriptor is to report of a protected frame.
std::optional<AirFrame> ApplyReceiveKeys(LinkKeyTable& keys, const RadioRx& radio,
                                         const AirFrame& frame,
                                         RxCipherOutcome* outcome = nullptr);

}  // namespace sim
