// Debug readers of the connectivity infrastructure the Wi-Fi, Bluetooth and
// firmware parts share (clocks, buses, power domains), run by the
// connectivity check at bring-up. The readers only trace what they read
// (changing nothing but the debug selector); Heron's three enablers arm the
// infrastructure's bus time-out monitors.
#pragma once

struct AdapterContext;

// Osprey and Finch.
void OspreySysInfraDbgNo3(AdapterContext* adapter);
void OspreySysInfraDbgNo7No8(AdapterContext* adapter);

// Heron.
void HeronSysInfraDbgOther(AdapterContext* adapter);
void HeronSysInfraDbgNo3No4(AdapterContext* adapter);
void HeronSysInfraDbgNo5No6(AdapterContext* adapter);
void HeronSysInfraDbgNo7(AdapterContext* adapter);
void HeronSysInfraDbgNo8(AdapterContext* adapter);
void HeronSysInfraDbgNo9(AdapterContext* adapter);
void HeronSysInfraSystrapParse(AdapterContext* adapter);
void HeronSysInfraCfgClkParse(AdapterContext* adapter);
void HeronEnableOffDomainTimeout(AdapterContext* adapter);
void HeronEnableOnDomainTimeout(AdapterContext* adapter);
void HeronEnableVDNRBusDebugMonitorTimeoutFunction(AdapterContext* adapter);
