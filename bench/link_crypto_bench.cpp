// Cost of the device's link encryption per MSDU (a QoS data MPDU of the
// given body size), apart from the driver's: CCMP-128 and GCMP-256 encrypt
// and decrypt, and the whole key-table pass the radio makes per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/crypto/frame_crypto.h"
#include "sim/device/link_keys.h"

namespace {

std::vector<uint8_t> QosData(size_t body) {
    std::vector<uint8_t> m = {0x88, 0x01, 0,    0,    0x02, 0xAB, 0, 0, 0, 1,    0x02, 0, 0,
                              0,    0,    0x42, 0x02, 0xAB, 0,    0, 0, 1, 0x10, 0,    0, 0};
    for (size_t i = 0; i < body; ++i) m.push_back(static_cast<uint8_t>(i));
    return m;
}

void BM_Encrypt(benchmark::State& state, sim::FrameCipher cipher) {
    const std::vector<uint8_t> key(sim::FrameKeyLength(cipher), 0x11);
    const std::vector<uint8_t> m = QosData(static_cast<size_t>(state.range(0)));
    uint64_t pn = 0;
    for (auto _ : state) {
        auto out = sim::EncryptMpdu(cipher, key, 0, ++pn, m);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Decrypt(benchmark::State& state, sim::FrameCipher cipher) {
    const std::vector<uint8_t> key(sim::FrameKeyLength(cipher), 0x11);
    const auto protectedFrame =
        *sim::EncryptMpdu(cipher, key, 0, 1, QosData(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        auto out = sim::DecryptMpdu(cipher, key, protectedFrame);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// What the radio does per frame: the table lookup, encryption on transmit
// and decryption on receive.
void BM_KeyTableRoundTrip(benchmark::State& state) {
    sim::LinkKeyTable table;
    table.SetPairwise(1, sim::LinkCipher::Ccmp128, std::vector<uint8_t>(16, 0x22));
    const std::vector<uint8_t> m = QosData(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto p = table.Protect(1, m);
        auto r = table.Unprotect(1, *p);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encrypt, Ccmp128, sim::FrameCipher::Ccmp128)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Decrypt, Ccmp128, sim::FrameCipher::Ccmp128)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Encrypt, Gcmp256, sim::FrameCipher::Gcmp256)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Decrypt, Gcmp256, sim::FrameCipher::Gcmp256)->Arg(64)->Arg(1500);
BENCHMARK(BM_KeyTableRoundTrip)->Arg(1500);
