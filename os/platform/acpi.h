// ACPI method evaluation through the device below the adapter. A driver
// builds a device I/O control request (the extended evaluate-method code)
// with an input record naming a method and an output buffer, and sends it
// to its next-lower device object; the ACPI driver there evaluates the
// method in the adapter's own ACPI device and writes the package it returns.
//
// The stand-in has no namespace interpreter: a test installs, per device
// object and per method name, what the platform answers. An answer is a
// package of elements, a failure status, or raw output bytes (to play a
// platform that writes a wrong signature or elements whose lengths lie).
// Any answer can be made to complete later, from another thread, after the
// request came back pending: the caller must wait for it before it touches
// or frees its buffers. Methods nobody installed are absent.
//
// Records (little-endian, as the platform publishes them):
//   input  (260 bytes): u32 signature "AeiA"; 256-byte method name field
//                       (four characters, then zeros)
//   output:             u32 signature "AeoB"; u32 total length; u32 element
//                       count; elements {u16 type, u16 data length, data}
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "os/kernel/dispatcher.h"
#include "os/status.h"

namespace os {

inline constexpr uint32_t IOCTL_ACPI_EVAL_METHOD_EX = 0x0032C018;
// Evaluation with arguments (a device-specific method): the input record
// "AeiC", u32 method name, u32 size of the arguments that follow, u32
// argument count, then each argument {u16 type, u16 data length, data}.
inline constexpr uint32_t IOCTL_ACPI_EVAL_METHOD = 0x0032C004;
inline constexpr uint32_t ACPI_EVAL_INPUT_SIGNATURE_COMPLEX = 0x43696541;  // "AeiC"
inline constexpr uint32_t ACPI_EVAL_INPUT_SIGNATURE_EX = 0x41696541;  // "AeiA"
inline constexpr uint32_t ACPI_EVAL_OUTPUT_SIGNATURE = 0x426F6541;    // "AeoB"
inline constexpr uint32_t ACPI_EVAL_INPUT_LENGTH = 260;
inline constexpr uint32_t ACPI_EVAL_NAME_FIELD = 256;
inline constexpr uint32_t ACPI_EVAL_OUTPUT_HEAD = 12;
inline constexpr uint16_t ACPI_ELEMENT_INTEGER = 0;
inline constexpr uint16_t ACPI_ELEMENT_STRING = 1;
inline constexpr uint16_t ACPI_ELEMENT_BUFFER = 2;

inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);

// How a request ended: its status and the bytes written to the output.
struct IO_STATUS_BLOCK {
    NTSTATUS Status = STATUS_PENDING;
    uint32_t Information = 0;
};

// Sends a device I/O control request to deviceObject (an internal request
// when internal is set). Returns the request's status at once, or
// STATUS_PENDING: then the request completes later, fills ioStatus and sets
// event (a notification event the caller owns), and the buffers stay in
// use until then.
NTSTATUS IoCallDriverDeviceControl(void* deviceObject, uint32_t code, bool internal,
                                   std::span<const uint8_t> input, std::span<uint8_t> output,
                                   KEvent* event, IO_STATUS_BLOCK* ioStatus);

namespace acpi {

struct Element {
    uint16_t Type = ACPI_ELEMENT_INTEGER;
    std::vector<uint8_t> Data;
};

// A package of integers, each as a 4-byte integer element.
std::vector<Element> Integers(std::span<const uint32_t> values);
std::vector<Element> Integers(std::initializer_list<uint32_t> values);
// The output record of a package, as the ACPI driver writes it.
std::vector<uint8_t> OutputRecord(std::span<const Element> package);

// What the platform answers for one method of one device.
void SetPackage(void* deviceObject, std::string_view method, std::vector<Element> package);
void SetFailure(void* deviceObject, std::string_view method, NTSTATUS status);
// The output buffer's first bytes, exactly as given (the request's
// information is their length, clipped to the buffer).
void SetRawOutput(void* deviceObject, std::string_view method, std::vector<uint8_t> bytes);
// Every later answer of the device completes from another thread after the
// request came back pending.
void SetPending(void* deviceObject, bool pending);
// Forgets one device's answers; ResetAll forgets every device's and waits
// for the completions still running.
void Reset(void* deviceObject);
void ResetAll();

// Evaluations asked of a method of a device since its last reset, whatever
// the answer.
uint32_t EvaluationCount(void* deviceObject, std::string_view method);
// The input records of the evaluations with arguments of a method since
// the device's last reset, in order, as the caller sent them (records the
// stand-in refused as malformed are not kept).
std::vector<std::vector<uint8_t>> ArgumentInputs(void* deviceObject, std::string_view method);

}  // namespace acpi
}  // namespace os
