// The certificate-test hook: while BlockEAPStart is 1, received EAP-TLS and
// PEAP frames are watched for the name of the test intermediate CA of the
// Hotspot 2.0 test set-up; the transmit path then answers the next EAP
// request with a TLS alert that rejects that CA.
#pragma once
#include <cstddef>
#include <cstdint>

struct AdapterContext;
struct PortContext;
struct RxDmaqPacket;

// The test CA's name as it stands in the certificate (no terminator).
inline constexpr char CERT_TEST_FAKE_CA_NAME[] = "Fake Hotspot 2.0 Intermediate CA";
inline constexpr size_t CERT_TEST_FAKE_CA_NAME_LENGTH = sizeof(CERT_TEST_FAKE_CA_NAME) - 1;
static_assert(CERT_TEST_FAKE_CA_NAME_LENGTH == 32);

// Received EAPOL frames longer than this are inspected.
inline constexpr uint32_t CERT_TEST_MIN_INSPECTED = 501;

// The SSID prefix of the test network of the fgCertSCV rewrite.
inline constexpr char CERT_TEST_SCV_SSID_PREFIX[] = "SCV-11.1.17_PEAP0_";
inline constexpr size_t CERT_TEST_SCV_SSID_PREFIX_LENGTH = sizeof(CERT_TEST_SCV_SSID_PREFIX) - 1;
static_assert(CERT_TEST_SCV_SSID_PREFIX_LENGTH == 18);

// Records the received EAP frame's identifier, type and TLS fragmentation
// flags in the adapter's certificate-test state and marks the test CA seen
// when its name stands where the frame's method puts the issuer (byte 203
// for PEAP, 36 bytes before the end otherwise). The frame is the 802.11
// frame the receive path hands over (24-byte header, LLC/SNAP, EAPOL);
// nothing outside it is read and nothing in it changes.
void Check_For_CAFake_Cert(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet);

// True while fgCertSCV is set and the SSID the adapter connects to starts
// with the test network's prefix; key installation arms the SSID-keyed
// rewrite with it.
bool CertTestScvNetwork(const AdapterContext* adapter);
