// Applying a country to the adapter and the firmware, and choosing one from
// what the access points announce.
//
// DomainConfigureDomainInfo is the one routine that makes the adapter's
// country effective: it sends the regulatory domain (rebuilding the plan
// and the channel list first), selects the 6 GHz standard-power and
// very-low-power rules, and then runs DomainCountryApplied, where
// everything that follows a new country hangs (the Bluetooth side's country
// and the per-country power limits). Every application, and every domain
// command the scan side sends, holds the adapter's domain lock, so the
// commands of two countries never interleave at the firmware.
#pragma once
#include <cstdint>

#include "os/status.h"

struct AdapterContext;
struct PortContext;

// Takes the adapter's domain lock (passive level only: false above it,
// where nothing may wait); releases it.
bool DomainApplyAcquire(AdapterContext* adapter);
void DomainApplyRelease(AdapterContext* adapter);

NTSTATUS DomainConfigureDomainInfo(AdapterContext* adapter, PortContext* port);
// The same with the domain lock already held by the caller.
NTSTATUS DomainConfigureDomainInfoLocked(AdapterContext* adapter, PortContext* port);
// Sets the country (two capital letters) and applies it, as one step under
// the domain lock. Letters that are not a country are refused.
NTSTATUS DomainChangeCountry(AdapterContext* adapter, PortContext* port, char first, char second);

// What follows the firmware's acceptance of a new country's domain, under
// the domain lock: the country for the Bluetooth driver, then the
// per-country power limits when CountryRoamingEn is set (not for the world
// code "DF"). The power limits' failure is the result.
NTSTATUS DomainCountryApplied(AdapterContext* adapter, PortContext* port);

// The 6 GHz rules of the country (first letter * 256 + second).
void DomainConfigureSPRuleInfo(AdapterContext* adapter, uint16_t countryCode);
void DomainConfigureVLPRuleInfo(AdapterContext* adapter, uint16_t countryCode);

// The country most access points in the repository announce (first letter
// in the low byte, as the adapter's operating country), or 0: up to 20
// distinct codes are counted in repository order, a tie goes to the first
// seen, and a winner below CountryDecisionNum stands only when it is the
// one code seen, once.
void DomainCountryDecisionByBcn(AdapterContext* adapter, uint16_t* country);

// The scan side's step after a finished scan is merged: with
// DynamicCountryDecisionEn set, a decided country other than the adapter's
// becomes the country and is applied for port 0. True when it moved.
bool DomainCountryDecisionAfterScan(AdapterContext* adapter);
