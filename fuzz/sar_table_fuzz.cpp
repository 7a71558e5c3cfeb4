// The platform's power tables and SAR sensor as the platform hands them over,
// past the checks that accept them: ACPI answers installed on the device
// below an opened adapter are read by the bring-up's table walk (country,
// regulatory modes and bitmaps, feature codes), then every limit lookup
// indexes them by the counts the answers gave, for every channel, section and
// band; the sensor block's record and method answers come from the input
// too, through the sensor's open, its notification and its close. Each input
// gets a fresh adapter, freed after it: nothing may be left behind, and a
// lookup never reads past the table it was kept in.
//
// Input: a knob byte (bit 0 the sensor is wanted, bit 1 dynamic country
// decisions, bit 2 6 GHz enhancement, bits 3-4 the chip, bit 5 the sensor's
// record from the input), four bytes of sensor answers (method 1, method 2,
// the mode at open, the mode the notification reads), then records of a
// method byte (its low bits pick the method, bits 6-7 how it answers: a
// package of the data bytes, raw output bytes, a failure), a length byte and
// that many data bytes. With bit 5, the last record's data is the sensor's
// all-data record instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/biossar.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/kernel/dpc.h"
#include "os/ndis/ndis_pci.h"
#include "os/pci/pci.h"
#include "os/platform/acpi.h"
#include "os/platform/wmi.h"
#include "os/wdi/host.h"
#include "fuzz/wdi_fuzz_host.h"
#include "tests/support/wdi_bringup_double.h"

namespace {

constexpr std::string_view kMethods[] = {"ZQCC", "ZQPL", "ZQAG", "ZQAS", "ZQSP", "ZQCL",
                                         "ZQFG", "AD3C", "ZQDS", "ZQSS", "ZQGS"};
constexpr uint16_t kChips[] = {0x3A42, 0x3A43, 0x3A44, 0x3A45};

struct Host : fuzzhost::WdiFuzzHost {
    os::PciFunction function;
};

void Install(void* device, const uint8_t* data, size_t size, std::vector<uint8_t>* sensorRecord) {
    size_t i = 0;
    while (i + 2 <= size) {
        const uint8_t which = data[i];
        const size_t length = std::min<size_t>(data[i + 1], size - i - 2);
        const uint8_t* bytes = data + i + 2;
        i += 2 + length;
        if (sensorRecord != nullptr && i >= size) {
            sensorRecord->assign(bytes, bytes + length);
            return;
        }
        const std::string_view method = kMethods[(which & 0x3F) % std::size(kMethods)];
        switch (which >> 6) {
            case 0:
            case 1: {
                std::vector<uint32_t> values(bytes, bytes + length);
                os::acpi::SetPackage(device, method, os::acpi::Integers(values));
                break;
            }
            case 2:
                os::acpi::SetRawOutput(device, method, std::vector<uint8_t>(bytes, bytes + length));
                break;
            default:
                os::acpi::SetFailure(device, method, STATUS_UNSUCCESSFUL);
                break;
        }
    }
}

void LookUpEverything(AdapterContext* adapter) {
    for (uint32_t channel = 0; channel <= 255; ++channel) {
        const auto c = static_cast<uint8_t>(channel);
        uint8_t limit = 0;
        SarGetSarTablePowerLimit(adapter, c, &limit);
        SarGetSarTablePowerLimit_6G(adapter, c, &limit);
        SarGetTablePwrLimit(adapter, c, &limit);
        for (uint32_t section = 0; section < 4; ++section) {
            SarGetTablePwrLimitEx(adapter, c, section, 0, &limit);
            SarGetTablePwrLimitEx(adapter, c, section, 1, &limit);
        }
        AnntenaGainGetPwrLimit(adapter, c, &limit);
        AnntenaGainGetPwrLimit_6G(adapter, c, &limit);
    }
    SarVersionCountryMapping(adapter);
    AnntenaGainSupportOrNot(adapter);
    StandardPowerSupportOrNot(adapter, 'U' << 8 | 'S');
    StandardPowerSupportOrNot(adapter, 'D' << 8 | 'E');
    TASarSupportOrNot(adapter);
    uint8_t ad3c = 0;
    uint8_t features[16] = {};
    uint32_t count = 0;
    AcpiReadD3Switches(adapter, &ad3c, features, &count, sizeof features);
    if (count > sizeof features) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h = new Host();
    if (size < 5) return 0;
    const uint8_t knobs = data[0];
    os::wdi::WdiHost& host = h->host;
    if (host.AllocateAdapter() != STATUS_SUCCESS) std::abort();
    NdisBindPciFunction(host.MiniportAdapterHandle(), &h->function);
    auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
    adapter->PciDeviceId = kChips[(knobs >> 3) & 3];
    adapter->Radio = RadioStateBytes{1, 1, 1, 0};
    if (host.OpenAdapter() != STATUS_SUCCESS) std::abort();

    std::vector<uint8_t> record;
    const bool ownRecord = (knobs & 0x20) != 0;
    Install(&h->function, data + 5, size - 5, ownRecord ? &record : nullptr);
    adapter->Registry.DynamicCountryDecisionEn = (knobs >> 1) & 1;
    adapter->Registry.SmartCountryDecisionEn = (knobs >> 1) & 1;
    adapter->Registry.Enable6GEnhance = (knobs >> 2) & 1;
    SarGetSarPwrTbl(adapter);
    LookUpEverything(adapter);
    // The channel plan the platform's regulatory answers allow.
    DomainConfigureDomainInfo(adapter, adapter->Ports[0]);

    if ((knobs & 1) != 0) {
        os::wmi::SetSensorBlock(u"ACPI\\PNP0C14\\SAR_0");
        if (ownRecord) os::wmi::SetSensorRecord(record);
        os::wmi::SetSensorMethod(1, STATUS_SUCCESS, data[1]);
        os::wmi::SetSensorMethod(2, (data[2] & 0x80) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                                 data[2] & 0x7F);
        os::wmi::SetSensorMethod(3, STATUS_SUCCESS, data[3]);
        adapter->Registry.SarSensorMode = 1;
        SarOpenSensorObject(adapter);
        os::wmi::SetSensorMethod(3, (data[4] & 0x80) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                                 data[4] & 0x7F);
        uint32_t value = 0;
        SarGetSensorData(adapter, data[4] & 3, &value);
        os::wmi::Notify(os::kSarSensorNotifyGuid);
        os::wmi::WaitNotifications();
        const os::WmiEventRecord event{os::kSarSensorNotifyGuid};
        SarWmiNotificationCallback(&event, adapter);
        if (adapter->SarTables.SensorMode < 1 || adapter->SarTables.SensorMode > 8) std::abort();
        LookUpEverything(adapter);
        SarCloseSensorObject(adapter);
    }
    os::FlushWorkItems();

    host.CloseAdapter();
    NdisUnbindPciFunction(host.MiniportAdapterHandle());
    os::acpi::ResetAll();
    os::wmi::Reset();
    // An input may not leave memory, timers, threads or WMI blocks behind.
    if (!host.FreeAdapter()) std::abort();
    if (os::wmi::OpenObjects() != 0) std::abort();
    return 0;
}
