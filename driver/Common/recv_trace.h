// Trace-only looks at received data frames: echo replies with their
// sequence numbers, EAPOL message kinds, IPv4 ICMP and UDP details. They
// read the frame as the receive path holds it (24-byte header, LLC/SNAP
// header, payload), never past its length, and change nothing. Both return
// at once unless the data-path trace at the trace level is on.
#pragma once
#include <cstdint>
#include <span>

struct AdapterContext;
struct PortContext;
struct RxDmaqPacket;

// Unicast data frames that are not EAPOL.
void RecvCheckSpecificFrame(AdapterContext* adapter, RxDmaqPacket* packet);
// Data frames while the port's EnduranceTest copy has bit 0 set.
void RecvTraceFrameContent(PortContext* port, std::span<const uint8_t> frame);
