// The 6 GHz enhancement settings of the Heron chips in the United States:
// the firmware's single-stream 6 GHz rate adaptation (1SS, OFDM only and a
// power offset), derived from the enhancement mode, lowered when the
// platform's SAR limit of the joined channel is tight, and sent as four
// text settings.
#pragma once
#include <cstdint>

#include "os/status.h"

struct AdapterContext;
struct PortContext;

// The settings apply: a Heron chip in the United States.
bool rlm6GEnhanceApplies(const AdapterContext* adapter);
// The power-limit section letter the mode selects: "M" in mode 1, "0" in
// mode 0, the customer's letter (CSSCode) otherwise.
uint16_t rlm6GEnhanceSectionLetter(const AdapterContext* adapter);
// Sets the four settings and the power-limit section letter from the mode.
void rlmConfig6GEnhanceRegistry(AdapterContext* adapter);
// Sends the settings as text lines; stops at the first refused one, and
// after the first when the 1SS switch is off.
NTSTATUS rlmControl6GRaTestMode(AdapterContext* adapter);
// Adjusts the settings for the access point the port joined.
void rlmRefine6GEnhanceUnderSar(AdapterContext* adapter, PortContext* port);
// The SAR threshold of a joined channel: width code, centre channel,
// secondary offset and the power file's 6 GHz variant; 0 for none.
uint8_t rlm6GEnhanceSarThreshold(uint8_t width, uint8_t centre, uint32_t secondary,
                                 uint8_t variant);
