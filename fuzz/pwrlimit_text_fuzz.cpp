// The power-limit file path with arbitrary bytes: the decipher walk (a
// file that may or may not start with the enciphered marker) and every
// table reader over what it hands on, for the 2.4/5 GHz and the 6 GHz
// text. Nothing may crash, read past the file or the text, or loop; the
// records keep their channels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/Common/rlm/rlm_pwrlimit.h"
#include "driver/Common/skudecrypt.h"
#include "fuzz/fuzz_driver.h"

namespace {

template <typename Record>
void CheckChannels(const Record* records, uint32_t count, std::span<const uint8_t> first,
                   std::span<const uint8_t> second) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t want = i < first.size() ? first[i] : second[i - first.size()];
        if (records[i].Channel != want) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver driver;
    AdapterContext* adapter = driver.adapter;
    if (size == 0 || size > 1 << 20) return 0;
    // The first byte picks the country, section letter and power level.
    const uint8_t knobs = data[0];
    static const char kCountries[][2] = {{'U', 'S'}, {'0', '0'}, {'C', 'N'}, {'W', 'W'}};
    adapter->PwrLimitCountry[0] = kCountries[knobs & 3][0];
    adapter->PwrLimitCountry[1] = kCountries[knobs & 3][1];
    adapter->PwrLimitSectionLetter = (knobs & 4) != 0 ? 'M' : '0';
    adapter->Registry.TxPowerLevel = (knobs >> 3) & 3;
    adapter->PlatformQuirk0 = (knobs & 0x20) != 0 ? 2 : 0;
    const bool sixG = (knobs & 0x40) != 0;

    // An exact-size copy of the file, so a read past it is caught.
    std::vector<uint8_t> file(data + 1, data + size);
    std::vector<uint8_t> text(file.size() + 1, 0);
    const uint32_t length = static_cast<uint32_t>(file.size());
    if (length != 0 &&
        !ReadExternalPowerTable(adapter, text.data(), file.data(), length, SKU_TEXT_OFFSET)) {
        return 0;
    }
    std::vector<uint8_t> exact(text.begin(), text.begin() + length);

    const uint32_t count = sixG ? PWR_LIMIT_CHANNELS_6G : PWR_LIMIT_CHANNELS_2G5G;
    const auto first = sixG ? rlmDomainPwrLimitChannels6g() : rlmDomainPwrLimitChannels2g4();
    const auto second = sixG ? std::span<const uint8_t>() : rlmDomainPwrLimitChannels5g();
    uint32_t version = 0;
    TxPwrLimitRecord* perRate =
        sixG ? rlmDomainInitTxPwrLimitData_6G(adapter) : rlmDomainInitTxPwrLimitData(adapter);
    TxPwrLegacyLimitRecord* legacy = sixG ? rlmDomainInitTxPwrLegacyLimitData_6G(adapter)
                                          : rlmDomainInitTxPwrLegacyLimitData(adapter);
    TxPwrLimitRecordV3* v3 = rlmDomainInitTxPwrLimitData_V3(adapter);
    rlmDomainParsePerRate(adapter, exact.data(), length, sixG, &version, perRate, count);
    if (version > 2) std::abort();
    rlmDomainParseLegacy(adapter, exact.data(), length, sixG, &version, legacy, count);
    rlmDomainParseV3(adapter, exact.data(), length, &version, v3, PWR_LIMIT_CHANNELS_2G5G);
    CheckChannels(perRate, count, first, second);
    CheckChannels(legacy, count, first, second);
    CheckChannels(v3, PWR_LIMIT_CHANNELS_2G5G, rlmDomainPwrLimitChannels2g4(),
                  rlmDomainPwrLimitChannels5g());
    rlmDomainFreePwrLimitRecords(perRate, count * sizeof(TxPwrLimitRecord));
    rlmDomainFreePwrLimitRecords(legacy, count * sizeof(TxPwrLegacyLimitRecord));
    rlmDomainFreePwrLimitRecords(v3, PWR_LIMIT_CHANNELS_2G5G * sizeof(TxPwrLimitRecordV3));

    // The raw-line query over the same text.
    adapter->SkuText[SKU_FILE_2G5G] = exact.data();
    adapter->SkuLength[SKU_FILE_2G5G] = length;
    char keyword[200] = "ofdm";
    char line[200] = {};
    rlmDomainGetTxPwrLimitFString(adapter, adapter->PwrLimitCountry, knobs, keyword, line,
                                  sizeof(line));
    if (keyword[199] != 0 || line[199] != 0) std::abort();
    adapter->SkuText[SKU_FILE_2G5G] = nullptr;
    adapter->SkuLength[SKU_FILE_2G5G] = 0;
    return 0;
}
