// The power-limit file path with arbitrary bytes: the decipher walk (a
// file that may or may not start with the enciphered marker) and every
// table reader over what it hands on, for the 2.4/5 GHz and the 6 GHz
// text. Nothing may crash, read past the file or the text, or loop; the
// records keep their channels; the text handed on holds no zero byte; a
// refused table leaves every value at "no limit"; under the access point's
// AFC caps no 6 GHz per-rate value is above the highest cap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/Common/rlm/rlm_afc.h"
#include "driver/Common/rlm/rlm_pwrlimit.h"
#include "driver/Common/skudecrypt.h"
#include "fuzz/fuzz_driver.h"

namespace {

template <typename Record>
void CheckUntouched(const Record* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        for (const auto& group : records[i].Values) {
            for (int8_t v : group) {
                if (v != PWR_LIMIT_NONE) std::abort();
            }
        }
    }
}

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
    const bool afc = (knobs & 0x80) != 0;
    adapter->Registry.AFCEnable = afc ? 1 : 0;
    uint8_t afcBound = 0;
    if (afc) {
        AFCArrayInit(adapter);
        SetAllAFCPwrBuffer(adapter, 20);
        adapter->AfcChannel = 37;
        adapter->AfcUnavailable = 0;
        for (const AfcPowerGroup& g : adapter->AfcPowerTable) {
            uint8_t cap = 0;
            if (AFCPowerValuesGetForAMod(adapter, g.Name, &cap)) afcBound = std::max(afcBound, cap);
        }
    }

    // An exact-size copy of the file, so a read past it is caught.
    std::vector<uint8_t> file(data + 1, data + size);
    std::vector<uint8_t> text(file.size() + 1, 0);
    uint32_t length = static_cast<uint32_t>(file.size());
    if (length != 0) {
        uint32_t textLength = 0;
        if (!ReadExternalPowerTable(adapter, text.data(), file.data(), length, SKU_TEXT_OFFSET,
                                    &textLength)) {
            return 0;
        }
        if (textLength > length) std::abort();
        if (std::memchr(text.data(), 0, textLength) != nullptr) std::abort();
        length = textLength;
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
    if (perRate == nullptr || legacy == nullptr || v3 == nullptr) std::abort();
    if (rlmDomainParsePerRate(adapter, exact.data(), length, sixG, &version, perRate, count) !=
        STATUS_SUCCESS) {
        CheckUntouched(perRate, count);
        rlmDomainCapPerRateRecords(adapter, version, sixG, perRate, count);
    }
    if (version > 2) std::abort();
    if (sixG && afc) {
        const auto list = rlmDomainPerRateKeywords(version);
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t j = 0; j < list.size(); ++j) {
                for (uint32_t k = 0; k < list[j].Count; ++k) {
                    if (perRate[i].Values[j][k] > static_cast<int>(afcBound)) std::abort();
                }
            }
        }
    }
    if (rlmDomainParseLegacy(adapter, exact.data(), length, sixG, &version, legacy, count) !=
        STATUS_SUCCESS) {
        CheckUntouched(legacy, count);
        rlmDomainCapLegacyRecords(adapter, sixG, legacy, count);
    }
    if (rlmDomainParseV3(adapter, exact.data(), length, &version, v3, PWR_LIMIT_CHANNELS_2G5G) !=
        STATUS_SUCCESS) {
        CheckUntouched(v3, PWR_LIMIT_CHANNELS_2G5G);
        rlmDomainCapV3Records(adapter, v3, PWR_LIMIT_CHANNELS_2G5G);
    }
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
    adapter->Registry.AFCEnable = 0;
    return 0;
}
