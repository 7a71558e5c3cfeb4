// Arbitrary bytes as the scan commands the simulated firmware reads from
// host memory (legacy 0x1A and 0x03 of both lengths, the unified scan
// command), as the network-list offload's lists (legacy 0x62, the unified
// scheduled scan) with a heard frame matched against what they list, and as
// frames an access point hears on the air. The first byte
// picks the reader and whether the bytes are fitted to the command's
// length, so that the fields behind the length check are reached too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/firmware/nlo.h"
#include "sim/firmware/scan.h"

namespace {

// Every decoded request stays within the limits of its fields.
void Check(bool ok, const sim::fw::ScanRequest& q) {
    if (!ok) return;
    if (q.ssids.size() > 10 || q.channels.size() > 64 || q.shortSsids.size() > 4 ||
        q.extraElements.size() > sim::fw::kScanMaxExtraElements || q.bssids.size() > 4) {
        __builtin_trap();
    }
    for (const auto& s : q.ssids) {
        if (s.size() > 32) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    sim::fw::ScanRequest q;
    std::string why;
    const bool fit = (mode & 0x80) != 0;
    switch (mode & 0x7) {
        case 0:
            if (fit) bytes.resize(sim::fw::kScanV1Length, 0);
            Check(sim::fw::DecodeLegacyScanV1(bytes, &q, &why), q);
            break;
        case 1:
        case 2: {
            const size_t length =
                (mode & 0x7) == 1 ? sim::fw::kScanV2Length : sim::fw::kScanV2LongLength;
            if (fit) bytes.resize(length, 0);
            Check(sim::fw::DecodeLegacyScanV2(bytes, length, &q, &why), q);
            break;
        }
        case 3:
            Check(sim::fw::DecodeUnifiedScan(bytes, &q, &why), q);
            break;
        case 4: {
            sim::fw::NloList list;
            const size_t split = bytes.empty() ? 0 : bytes[0] % (bytes.size() + 1);
            std::vector<uint8_t> command(bytes.begin(), bytes.begin() + split);
            if (fit) command.resize(sim::fw::kLegacyNloListLength, 0);
            const bool ok = (mode & 0x40) != 0
                                ? sim::fw::DecodeUnifiedNloList(command, &list, &why)
                                : sim::fw::DecodeLegacyNloList(command, &list, &why);
            if (!ok) break;
            if (list.networks.size() > 16 || list.channels.size() > 74) __builtin_trap();
            for (const auto& n : list.networks) {
                if (n.ssid.size() > 32) __builtin_trap();
            }
            (void)sim::fw::NloMatch(list, std::span(bytes).subspan(split));
            break;
        }
        default: {
            static sim::Air air;
            static sim::AccessPoint ap(air, [] {
                sim::BssDescription b;
                b.bssid = {0x02, 0xAB, 0, 0, 0, 1};
                b.ssid = "fuzz";
                b.hidden = true;
                b.channel = sim::MakeChannel(sim::AirBand::Band5G, 36);
                b.ht = b.vht = b.he = true;
                b.security = sim::ApSecurity::Wpa3Sae;
                return b;
            }());
            sim::AirFrame f;
            f.channel = ap.Bss().channel;
            f.mpdu = bytes;
            air.Send(std::move(f), &air);
            air.ClearCapture();
            (void)sim::FindElement(bytes, sim::kEidExtension, mode >> 4);
            break;
        }
    }
    return 0;
}
