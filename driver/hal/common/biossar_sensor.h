// The platform's SAR sensor: a WMI data block whose method 3 answers the
// sensor mode (1 to 8), which picks the dynamic SAR set the limit getters
// use, and a notification block whose events say the mode may have changed.
// A changed mode applies the domain and the power limits again.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "os/status.h"

struct AdapterContext;
namespace os {
struct WmiEventRecord;
}

inline constexpr NTSTATUS STATUS_SENSOR_NOT_SUPPORTED = MakeStatus(0xC00000BB);

// The first instance name of a sensor block's all-data record, or none when
// the record's offsets or lengths leave it.
std::optional<std::u16string> SarSensorInstanceName(std::span<const uint8_t> record);

NTSTATUS SarOpenSensorObject(AdapterContext* adapter);
// Ends the notifications, waits for one that runs, releases the blocks.
void SarCloseSensorObject(AdapterContext* adapter);
NTSTATUS SarGetSensorData(AdapterContext* adapter, uint32_t methodId, uint32_t* value);
NTSTATUS SarGetSensorMode(AdapterContext* adapter, uint32_t* mode);
void SarRecordSensorMode(AdapterContext* adapter, uint32_t mode);
NTSTATUS SarRegisterForWmiNotification(AdapterContext* adapter);
// The notification block's events: a changed mode applies the domain and
// the power limits again. Runs on a thread of the WMI service.
void SarWmiNotificationCallback(const os::WmiEventRecord* event, void* context);
// The periodic retry: while not done, counts the attempt (done at the
// twelfth) and opens the sensor.
void SarSensorPeriodicRetry(AdapterContext* adapter);
// The sensor's current mode while the sensor is open.
bool rlmSarSensorValue(AdapterContext* adapter, uint32_t* value);
// A return to full power allows the sensor to open again.
void SarSensorResume(AdapterContext* adapter);
