// Cost of applying one country's transmit-power limits from a realistic
// power-limit text (about 150 KB: many countries, every rate group of
// table version 2, every channel): the parse of the text into records and
// the whole application with its commands (handed to a counter instead of
// the ring). The country's section is the last one, the worst case for the
// section search.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_adapter.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_pwrlimit.h"
#include "driver/Common/skudecrypt.h"
#include "driver/Common/zqcmd_pwrlimit.h"

namespace {

// Generates a power-limit text in memory and feeds it to the driver at two depths. The first
// benchmark times the parser alone, writing into one record array reused for every pass. The
// second hands the text to the adapter as its loaded limit file and times the full application,
// with the driver's send hook pointed at a counting function. The text stays owned by the
// benchmark, so the adapter's pointer to it has to be cleared before the string goes away.
std::string RealisticText() {
    static const char* kCountries[] = {"00", "DE", "FR", "JP", "CN", "KR", "GB", "AU",
                                       "BR", "IN", "MX", "RU", "ZA", "TW", "CA", "US"};
    std::string text = "<Ver:02>\n";
    std::vector<uint8_t> channels;
    for (auto s : {rlmDomainPwrLimitChannels2g4(), rlmDomainPwrLimitChannels5g()}) {
        channels.insert(channels.end(), s.begin(), s.end());
    }
    int seed = 0;
    for (const char* c : kCountries) {
        text += std::string("[") + c + "-0]\n";
        // Writes one rate block: a line per channel with `count` values. seed runs on across
        // blocks and countries; every eleventh value is "x", the others cycle through 10 to 29.
        // The first values are 11 to 20 (seeds 1 to 10), then x (seed 11), then 22 (seed 12).
        auto block = [&](std::string_view name, uint32_t count, bool legacy) {
            text += "<" + std::string(name) + "\n";
            for (size_t i = 0; i < channels.size(); ++i) {
                // The per-rate cck block ends at the first channel above 14. Stopping instead of
                // skipping relies on the 2.4 GHz channels having been put first in the list; the
                // legacy cck block runs over all channels.
                if (!legacy && name == "cck" && channels[i] > 14) break;
                char line[16];
                std::snprintf(line, sizeof(line), "ch%03u", channels[i]);
                text += line;
                for (uint32_t k = 0; k < count; ++k) {
                    text += (++seed % 11 == 0) ? " x" : " " + std::to_string(10 + seed % 20);
                }
                text += "\n";
            }
            text += "</" + std::string(name) + ">\n";
        };
        for (const auto& k : rlmDomainPerRateKeywords(2)) block(k.Name, k.Count, false);
        for (const auto& k : rlmDomainLegacyKeywords()) block(k.Name, k.Count, true);
    }
    return text;
}

uint64_t gCommands = 0;
uint64_t gBytes = 0;
// Stands in for the send routine: adds up the calls and their payload lengths, and reports success
// so the sender sees each command as accepted.
NTSTATUS Count(PortContext*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, const uint8_t*,
               uint16_t length, FwCmdCallback, void*, uint32_t) {
    ++gCommands;
    gBytes += length;
    return STATUS_SUCCESS;
}

void BM_PwrLimitParsePerRate(benchmark::State& state) {
    BenchAdapter rig(0x3A44, false, nullptr);
    std::string text = RealisticText();
    // Selects the section to parse; "US" is the last entry of kCountries.
    rig.adapter->PwrLimitCountry[0] = 'U';
    rig.adapter->PwrLimitCountry[1] = 'S';
    TxPwrLimitRecord* records = rlmDomainInitTxPwrLimitData(rig.adapter);
    for (auto _ : state) {
        uint32_t version = 0;
        benchmark::DoNotOptimize(rlmDomainParsePerRate(
            rig.adapter, reinterpret_cast<const uint8_t*>(text.data()),
            static_cast<uint32_t>(text.size()), false, &version, records, PWR_LIMIT_CHANNELS_2G5G));
    }
    // The size is given in bytes and uses the same channel count that was passed to the parser.
    rlmDomainFreePwrLimitRecords(records, PWR_LIMIT_CHANNELS_2G5G * sizeof(TxPwrLimitRecord));
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PwrLimitParsePerRate)->Unit(benchmark::kMicrosecond);

void BM_PwrLimitApplyCountry(benchmark::State& state) {
    BenchAdapter rig(0x3A44, false, nullptr);
    std::string text = RealisticText();
    // The adapter borrows the string's buffer, so text must not be changed or destroyed while this
    // is set.
    rig.adapter->SkuText[SKU_FILE_2G5G] = reinterpret_cast<uint8_t*>(text.data());
    rig.adapter->SkuLength[SKU_FILE_2G5G] = static_cast<uint32_t>(text.size());
    rlmDomainSetCountry(rig.adapter, 'U', 'S');
    gZqCmdSendSetQueryRequest = Count;
    // Zeroed after the country is set, so the totals cover the timed loop alone.
    gCommands = gBytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ZqCmdSendPwrLimitCmd(rig.adapter));
    gZqCmdSendSetQueryRequest = nullptr;
    // text is destroyed before rig, being declared after it; clearing the pointer keeps the
    // adapter's teardown from seeing a dead buffer.
    rig.adapter->SkuText[SKU_FILE_2G5G] = nullptr;
    rig.adapter->SkuLength[SKU_FILE_2G5G] = 0;
    state.counters["text_bytes"] = static_cast<double>(text.size());
    // Totals over the loop divided by its passes: the commands one application sends.
    state.counters["commands"] = static_cast<double>(gCommands) / state.iterations();
    state.counters["command_bytes"] = static_cast<double>(gBytes) / state.iterations();
}
BENCHMARK(BM_PwrLimitApplyCountry)->Unit(benchmark::kMicrosecond);

}  // namespace
