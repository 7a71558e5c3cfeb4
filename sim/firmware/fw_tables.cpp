/*
 * Turns decoded host commands into the tables a firmware would hold: networks, multicast lists,
 * BSS information, station records, keys and beacons. Apply chooses a branch by the command's kind
 * and reads its fields by name; an unknown kind changes nothing. Entries are keyed by indexes cut
 * to 8 bits, and a later command for the same index updates or replaces the earlier one. Network
 * and Key hand out copies, so a caller's result does not follow later commands.
 */
#include "sim/firmware/fw_tables.h"

#include <algorithm>

namespace sim::fw {
namespace {

uint64_t Value(const CommandFields& f, const char* name, uint64_t otherwise = 0) {
    auto it = f.values.find(name);
    return it != f.values.end() ? it->second : otherwise;
}

const std::vector<uint8_t>* Blob(const CommandFields& f, const char* name) {
    auto it = f.blobs.find(name);
    return it != f.blobs.end() ? &it->second : nullptr;
}

// Copies at most N bytes; a shorter blob leaves the rest of out as it was, and a missing one
// leaves all of it.
template <size_t N>
void CopyBlob(const CommandFields& f, const char* name, std::array<uint8_t, N>& out) {
    if (const auto* b = Blob(f, name); b != nullptr) {
        std::copy_n(b->begin(), std::min(N, b->size()), out.begin());
    }
}

}  // namespace

void FwTables::Apply(const CommandFields& f) {
    if (f.kind == "network activation") {
        // The unified form tells the device and the BSS in two commands:
        // each updates what it carries; both name the own-MAC index.
        FwNetwork& n = networks[static_cast<uint8_t>(Value(f, "own mac"))];
        // Value would read an absent field as 0, so the presence checks keep what the other
        // command of the pair has set.
        if (f.values.count("bss") != 0) n.bssIndex = static_cast<uint8_t>(Value(f, "bss"));
        if (f.values.count("active") != 0) {
            const bool active = Value(f, "active") != 0;
            // Only changes of state are counted: activating twice in a row adds one.
            if (active && !n.active) n.activations++;
            if (!active && n.active) n.deactivations++;
            n.active = active;
        }
        if (f.values.count("wlan") != 0) n.wlanIndex = static_cast<uint8_t>(Value(f, "wlan"));
        CopyBlob(f, "address", n.address);
        // This tests the stored state, not the field, so a command without "active" also clears
        // both entries while the network is inactive.
        if (!n.active) {
            bssInfo.erase(n.bssIndex);
            beacons.erase(n.bssIndex);
        }
    } else if (f.kind == "multicast addresses") {
        // Both forms carry the BSS index in the field the decoder names its
        // kind.
        auto blob = f.blobs.find("addresses");
        // A command without addresses stores an empty list in place of the old one.
        multicast[static_cast<uint8_t>(Value(f, "kind"))] =
            blob != f.blobs.end() ? blob->second : std::vector<uint8_t>{};
    } else if (f.kind == "BSS information") {
        bssInfo[static_cast<uint8_t>(Value(f, "bss"))] = f;
    } else if (f.kind == "station record") {
        // The whole command is kept, so the removal below can still read the record's "bss" field.
        staRecs[static_cast<uint8_t>(Value(f, "wlan"))] = f;
    } else if (f.kind == "station record removal") {
        const uint64_t bss = Value(f, "bss");
        const bool all = Value(f, "kind") == 1;
        for (auto it = staRecs.begin(); it != staRecs.end();) {
            const bool sameBss = Value(it->second, "bss") == bss;
            // Kind 1 takes every record of the BSS. Otherwise "wlan" names the record, or failing
            // that "starec" is looked up in staRecIndexToWlan, where an unknown index removes
            // nothing.
            bool match = sameBss;
            if (!all && f.values.count("wlan") != 0) {
                match = it->first == Value(f, "wlan");
            } else if (!all) {
                auto known = staRecIndexToWlan.find(static_cast<uint8_t>(Value(f, "starec")));
                match = known != staRecIndexToWlan.end() && known->second == it->first;
            }
            it = match ? staRecs.erase(it) : std::next(it);
        }
        // Keys go only with a whole BSS; removing a single station leaves its keys in the table.
        if (all) {
            for (auto it = keys.begin(); it != keys.end();) {
                it = it->second.bssIndex == bss ? keys.erase(it) : std::next(it);
            }
        }
    } else if (f.kind == "key") {
        const auto at = std::make_pair(static_cast<uint8_t>(Value(f, "wlan")),
                                       static_cast<uint8_t>(Value(f, "index")));
        // A missing "add" reads as 0 and so removes the key.
        if (Value(f, "add") == 0) {
            keys.erase(at);
            return;
        }
        FwKey k;
        k.bssIndex = static_cast<uint8_t>(Value(f, "bss"));
        k.wlanIndex = at.first;
        k.keyIndex = at.second;
        k.cipher = static_cast<uint8_t>(Value(f, "cipher"));
        k.pairwise = Value(f, "kind1") == 1;
        CopyBlob(f, "peer", k.peer);
        if (const auto* bytes = Blob(f, "key"); bytes != nullptr) {
            // The shorter of the two wins: length 16 with a 32-byte blob keeps 16 bytes, and so
            // does length 32 with a 16-byte blob.
            const size_t n = std::min<size_t>(Value(f, "length"), bytes->size());
            k.key.assign(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
        }
        keys[at] = std::move(k);
    } else if (f.kind == "beacon") {
        const uint8_t bss = static_cast<uint8_t>(Value(f, "bss"));
        const auto* frame = Blob(f, "frame");
        if (frame == nullptr || frame->empty()) {
            beacons.erase(bss);
        } else {
            beacons[bss] = *frame;
        }
    } else if (f.kind == "default key") {
        defaultKeyIndex = static_cast<uint32_t>(Value(f, "index"));
    }
}

// The table is keyed by own-MAC index, so this scans for the BSS and returns the first match,
// active or not.
std::optional<FwNetwork> FwTables::Network(uint8_t bssIndex) const {
    for (const auto& [ownMac, n] : networks) {
        if (n.bssIndex == bssIndex) return n;
    }
    return std::nullopt;
}

std::optional<FwKey> FwTables::Key(uint8_t wlanIndex, uint8_t keyIndex) const {
    auto it = keys.find({wlanIndex, keyIndex});
    if (it == keys.end()) return std::nullopt;
    return it->second;
}

}  // namespace sim::fw
