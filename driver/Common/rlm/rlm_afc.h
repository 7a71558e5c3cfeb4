// The AFC power table of 6 GHz standard-power operation, the local maximum
// transmit power under spectrum management and the power-capability
// element of an association request, and the per-WLAN-index table reset.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

struct AdapterContext;

inline constexpr uint32_t POWER_CAPABILITY_ELEMENT_LEN = 4;
// What the radio can do, announced in the power-capability element (dBm).
inline constexpr uint8_t TX_POWER_CAPABILITY_MIN_DBM = 3;
inline constexpr uint8_t TX_POWER_CAPABILITY_MAX_DBM = 23;
// The highest power an AFC group or a local maximum can hold (dBm); values
// from the air that would go beyond it, or below 0, stop there.
inline constexpr uint8_t AFC_POWER_CEILING = 127;

// Every group unset with its name and offset.
bool AFCArrayInit(AdapterContext* adapter);
// Every group at base + its offset, kept within 0 to AFC_POWER_CEILING.
bool SetAllAFCPwrBuffer(AdapterContext* adapter, uint8_t base);
// The AFC power an access point's envelope value gives as the base: the
// value is a signed number as the envelope carries it.
uint8_t AFCBaseFromEnvelope(uint8_t envelopeValue);
// The AFC cap of a 6 GHz rate group on the current AFC channel: false when
// AFC is off, the group has no row or no power, or the channel is no 6 GHz
// channel (value then holds the row's power).
bool AFCPowerValuesGetForAMod(AdapterContext* adapter, std::string_view group, uint8_t* value);
// Whether the AFC table has a row named exactly as the rate group.
bool AFCHasGroup(const AdapterContext* adapter, std::string_view group);

// The local maximum transmit power: the regulatory maximum less the power
// constraint (255: none), never below 0. Returns 1 when a local maximum was
// set, 0 when there is no regulatory maximum (255). Sets the capability
// the association request announces.
uint8_t MDSMCalculateMaxTxPower(AdapterContext* adapter, uint8_t regulatoryMax,
                                uint8_t powerConstraint);
// Writes the power-capability element (id, length 2, minimum, maximum).
void MDSMCreatePowerCapabilityIE(AdapterContext* adapter, std::span<uint8_t, 4> out);

// Clears a valid entry of the per-WLAN-index table (indexes 0 to 20).
void rlmWlanIdxEntryReset(AdapterContext* adapter, uint32_t index);
