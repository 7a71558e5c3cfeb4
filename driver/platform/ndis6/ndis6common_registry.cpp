/*
 * Saves run-time state in the registry and reads a few values back. Values of the adapter itself
 * go through its NDIS configuration, opened by OpenAdapterConfig; values under fixed absolute
 * paths go through Zw calls, mostly in WriteAbsoluteDword. Each function opens its own handle and
 * closes it before returning, so no handle is shared between calls. A failed open or write is
 * traced and reported in the returned status, with the exceptions noted at the functions.
 */
#include "driver/platform/ndis6/ndis6common_registry.h"

#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"

namespace {

// Keeps only a pointer to the name, so the string must outlive the write; the callers here pass
// literals.
struct ConfigWriteItem {
    const char16_t* name;
    uint32_t value;
};

// On success the caller must close *config with NdisCloseConfiguration. A null handle reported
// with success is turned into a failure, so callers need to test only the status.
NDIS_STATUS OpenAdapterConfig(AdapterContext* adapter, NDIS_HANDLE* config) {
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     sizeof(NDIS_CONFIGURATION_OBJECT)};
    object.NdisHandle = adapter->MiniportAdapterHandle;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, config);
    if (status == STATUS_SUCCESS && *config == nullptr) status = STATUS_UNSUCCESSFUL;
    return status;
}

// Writes integers to the adapter's configuration; a failed write is traced
// and the next one still written. Returns the last write's status.
NTSTATUS WriteConfigIntegers(AdapterContext* adapter, const ConfigWriteItem* items, size_t count,
                             const char* caller) {
    NDIS_HANDLE config = nullptr;
    NDIS_STATUS status = OpenAdapterConfig(adapter, &config);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s: configuration open 0x%08x", caller,
                 static_cast<uint32_t>(status));
        return status;
    }
    for (size_t i = 0; i < count; ++i) {
        NDIS_CONFIGURATION_PARAMETER parameter{};
        parameter.ParameterType = NdisParameterInteger;
        parameter.IntegerData = items[i].value;
        NdisWriteConfiguration(&status, config, items[i].name, &parameter);
        if (status != STATUS_SUCCESS) {
            // The number traced is the position in items, not a mask bit: for mask 0xA in
            // Ndis6CommonSetRegistry, write 1 is TestYBFlag.
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s: write %zu failed 0x%08x", caller, i,
                     static_cast<uint32_t>(status));
        }
    }
    // Reached after failed writes too, so the handle is closed on every path past the open.
    NdisCloseConfiguration(config);
    return status;
}

// Sets one DWORD of an absolute key, creating the key when absent.
NTSTATUS WriteAbsoluteDword(const char16_t* keyPath, const char16_t* name, uint32_t value,
                            const char* caller) {
    HANDLE key = nullptr;
    NTSTATUS status = ZwCreateKey(&key, KEY_SET_VALUE, keyPath, nullptr);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s(%d): key 0x%08x", caller, __LINE__,
                 static_cast<uint32_t>(status));
        return status;
    }
    status = ZwSetValueKey(key, name, REG_DWORD, &value, sizeof(value));
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s(%d): set 0x%08x", caller, __LINE__,
                 static_cast<uint32_t>(status));
    }
    ZwClose(key);
    return status;
}

}  // namespace

// Writes the values whose mask bits are set, in bit order. Bits above the fourth are ignored, and
// a mask that selects nothing returns success without opening the configuration.
NTSTATUS Ndis6CommonSetRegistry(AdapterContext* adapter, uint32_t mask) {
    const RadioStateBytes& radio = adapter->Radio;
    // Packs the low bit of each state byte into bits 0 to 3. Software 1, Hardware 0, Combined 1
    // and Fourth 1 give 1 + 4 + 8 = 13. The masking keeps a byte such as 2 from spilling into its
    // neighbour's bit.
    uint32_t radioValue = (radio.Software & 1u) | (radio.Hardware & 1u) << 1 |
                          (radio.Combined & 1u) << 2 | (radio.Fourth & 1u) << 3;
    // The position in this table is the mask bit, so the order must match the REG_WRITE_
    // constants.
    const ConfigWriteItem all[4] = {{u"Radio", radioValue},
                                    {u"LastChannel", adapter->Defaults.LastChannel},
                                    {u"LastBand", adapter->Defaults.LastBand},
                                    {u"TestYBFlag", adapter->TestYBFlag}};
    ConfigWriteItem chosen[4];
    size_t count = 0;
    for (uint32_t bit = 0; bit < 4; ++bit) {
        if ((mask & (1u << bit)) != 0) chosen[count++] = all[bit];
    }
    if (count == 0) return STATUS_SUCCESS;
    return WriteConfigIntegers(adapter, chosen, count, "Ndis6CommonSetRegistry");
}

// Takes no mask: the four values are written on each call, and once the configuration is open the
// result is that of the lastESco write.
NTSTATUS Ndis6CommonSetRegistryChannelState(AdapterContext* adapter) {
    const RegistrySettings& r = adapter->Registry;
    const ConfigWriteItem items[4] = {{u"ucLastHeChannelWidth", r.ucLastHeChannelWidth},
                                      {u"ucLastHeChannelFrequencyS1", r.ucLastHeChannelFrequencyS1},
                                      {u"ucLastHeChannelFrequencyS2", r.ucLastHeChannelFrequencyS2},
                                      {u"lastESco", r.lastESco}};
    return WriteConfigIntegers(adapter, items, 4, "Ndis6CommonSetRegistryChannelState");
}

// Refreshes DynamicCountryDecisionEn from the configuration, then writes the country only if that
// setting is not 0. When it is 0, the status returned is the one from the read, so a failed read
// shows up as a failure although no write was tried.
NTSTATUS Ndis6CommonSetRegistryRegionString(AdapterContext* adapter) {
    NDIS_HANDLE config = nullptr;
    NDIS_STATUS status = OpenAdapterConfig(adapter, &config);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_ERROR, "Ndis6CommonSetRegistryRegionString: open 0x%08x",
                 static_cast<uint32_t>(status));
        return status;
    }
    NDIS_CONFIGURATION_PARAMETER* read = nullptr;
    NdisReadConfiguration(&status, &read, config, u"DynamicCountryDecisionEn",
                          NdisParameterInteger);
    // A failed read keeps the setting as it stood, and that older value then decides whether the
    // country is written.
    if (status == STATUS_SUCCESS && read != nullptr) {
        adapter->Registry.DynamicCountryDecisionEn = static_cast<uint8_t>(read->IntegerData);
    }
    if (adapter->Registry.DynamicCountryDecisionEn != 0) {
        // The first letter is in the low byte: 0x5355 gives U (0x55), then S (0x53). The string is
        // counted, 4 bytes for two characters, and needs no terminator.
        uint16_t country = adapter->Defaults.CountryCode;
        char16_t text[2] = {static_cast<char16_t>(country & 0xFF),
                            static_cast<char16_t>(country >> 8)};
        NDIS_CONFIGURATION_PARAMETER parameter{};
        parameter.ParameterType = NdisParameterString;
        parameter.StringData = {sizeof(text), sizeof(text), text};
        NdisWriteConfiguration(&status, config, u"CountryRegionString", &parameter);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_CONNECT, DBG_LVL_ERROR, "CountryRegionString write 0x%08x",
                     static_cast<uint32_t>(status));
        }
    }
    NdisCloseConfiguration(config);
    return status;
}

// The adapter is not used: the key path is fixed, so adapters of this driver share one value and
// the last write stands.
NTSTATUS Ndis6CommonSetRegistryPowerState(AdapterContext*, uint32_t deviceState) {
    // The range test also protects the subtraction below, where state 0 would wrap to 0xFFFFFFFF.
    if (deviceState < 1 || deviceState > 4) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "Ndis6CommonSetRegistryPowerState: state %u refused",
                 deviceState);
        return STATUS_UNSUCCESSFUL;
    }
    return WriteAbsoluteDword(kServiceParametersKey, u"PowerState", deviceState - 1,
                              "Ndis6CommonSetRegistryPowerState");
}

// Writes the value as given; Ndis6CommonUpdateDmaRemapCompatible reduces it to 0 or 1 first.
NTSTATUS Ndis6CommonSetRegistryDmaRemapCompatbileState(AdapterContext*, uint32_t value) {
    return WriteAbsoluteDword(kServiceParametersKey, u"DmaRemappingCompatible", value,
                              "Ndis6CommonSetRegistryDmaRemapCompatbileState");
}

NTSTATUS SetRegistryBtDlState(AdapterContext*, uint32_t value) {
    return WriteAbsoluteDword(kServiceParametersKey, u"BTDLState", value, "SetRegistryBtDlState");
}

NTSTATUS BtL0p4RegistrySetting(AdapterContext*) {
    return WriteAbsoluteDword(kBtL0p4Key, u"BTL0P4Trig", 0, "BtL0p4RegistrySetting");
}

// Writes the country and, if a SAR sensor value can be had, the sensor under the same key. The
// sensor is tried even when the country write failed, and the first failure is the one returned.
NTSTATUS Ndis6CommonSetRegistryCurCountryForBt(AdapterContext* adapter, uint16_t country) {
    HANDLE key = nullptr;
    NTSTATUS status = ZwCreateKey(&key, KEY_SET_VALUE, kBtRegionKey, nullptr);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "Ndis6CommonSetRegistryCurCountryForBt: key 0x%08x",
                 static_cast<uint32_t>(status));
        return status;
    }
    // REG_SZ data includes its terminator, so three characters, 6 bytes, are written here, unlike
    // the counted string in Ndis6CommonSetRegistryRegionString.
    const char16_t text[3] = {static_cast<char16_t>(country & 0xFF),
                              static_cast<char16_t>(country >> 8), u'\0'};
    status = ZwSetValueKey(key, u"country", REG_SZ, text, sizeof(text));
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "country for Bluetooth: set 0x%08x",
                 static_cast<uint32_t>(status));
    }
    uint32_t sensor = 0;
    // Having no sensor value is not a failure: it is traced and the status stays that of the
    // country write.
    if (rlmSarSensorValue(adapter, &sensor)) {
        NTSTATUS sensorStatus = ZwSetValueKey(key, u"sensor", REG_DWORD, &sensor, sizeof(sensor));
        if (sensorStatus != STATUS_SUCCESS) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "sensor for Bluetooth: set 0x%08x",
                     static_cast<uint32_t>(sensorStatus));
            if (status == STATUS_SUCCESS) status = sensorStatus;
        }
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "country for Bluetooth: no SAR sensor open");
    }
    ZwClose(key);
    return status;
}

// Only the low 16 bits of BTState count: 2 gives 1, while 0x10000 gives 0. When the read fails,
// *on is left unchanged, so the caller must check the status before using it.
NTSTATUS GetRegistryBtOnOff(AdapterContext*, uint8_t* on) {
    if (on == nullptr) return STATUS_INVALID_PARAMETER;
    uint32_t value = 0;
    uint32_t length = 0;
    NTSTATUS status = GetRegistryValueCommon(u"BTState", &length, &value, sizeof(value), kBtStateKey);
    if (status != STATUS_SUCCESS) return status;
    *on = (value & 0xFFFF) != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

void Ndis6CommonUpdateDmaRemapCompatible(AdapterContext* adapter, bool atOpen) {
    if (adapter->Registry.DmaRemappingEn != 1) return;
    uint32_t enabled = 0;
    bool read = GetHostRegistryValue(kHvciKey, u"Enabled", &enabled, sizeof(enabled)) ==
                STATUS_SUCCESS;
    // Refreshed only by a successful read, so HvciEnabled otherwise keeps its last known value,
    // which the branch for open then uses.
    if (read) adapter->HvciEnabled = enabled;
    if (atOpen) {
        // The write's status is not passed on, as this function returns nothing; a failure shows
        // only in the trace of WriteAbsoluteDword.
        Ndis6CommonSetRegistryDmaRemapCompatbileState(adapter, adapter->HvciEnabled == 1 ? 1 : 0);
    } else if (read) {
        Ndis6CommonSetRegistryDmaRemapCompatbileState(adapter, enabled != 0 ? 1 : 0);
    }
}
