// NTSTATUS values used across the stand-in OS and the driver.
#pragma once
#include <cstdint>

using NTSTATUS = int32_t;
using NDIS_STATUS = NTSTATUS;

// Keeps all 32 bits but reads them as signed, so a code with its top bit set comes out negative:
// 0xC0000001 becomes -1073741823. The parameter is unsigned because such a literal does not fit in
// int32_t.
constexpr NTSTATUS MakeStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }
// Looks at the sign alone, so any non-negative code passes, not just zero. A caller that needs
// plain completion has to compare with STATUS_SUCCESS.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// This code and STATUS_PENDING below are positive (258 and 259), so NT_SUCCESS accepts both
// although neither is STATUS_SUCCESS.
inline constexpr NTSTATUS STATUS_TIMEOUT = MakeStatus(0x00000102);
inline constexpr NTSTATUS STATUS_PENDING = MakeStatus(0x00000103);
// The top bit is set here too, so NT_SUCCESS rejects it along with the 0xC codes.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = MakeStatus(0xC000007B);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = MakeStatus(0xC0000184);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = MakeStatus(0xC00002B6);

inline constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = STATUS_SUCCESS;
// Positive (65537), so NT_SUCCESS lets it through; a test for it must name the value.
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_RECOGNIZED = MakeStatus(0x00010001);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = MakeStatus(0xC0010014);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = MakeStatus(0xC0010015);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = MakeStatus(0xC0010017);
inline constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_READY = MakeStatus(0xC0010011);
inline constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = MakeStatus(0xC001000C);
inline constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_REMOVED = MakeStatus(0xC0010018);
inline constexpr NDIS_STATUS NDIS_STATUS_RESOURCE_CONFLICT = MakeStatus(0xC001001E);
inline constexpr NDIS_STATUS NDIS_STATUS_DEVICE_FAILED = MakeStatus(0xC0010008);
