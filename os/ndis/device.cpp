/*
 * Translates an NDIS device registration into one for the I/O manager: it checks the attributes,
 * copies names, dispatch table, extension size and security into a registration record, and has
 * the device created from that. The device object doubles as the NDIS handle, so deregistration
 * only casts it back and deletes the device.
 */
#include "os/ndis/device.h"

NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE /*driverHandle*/,
                                 const NDIS_DEVICE_OBJECT_ATTRIBUTES* attributes,
                                 DEVICE_OBJECT** deviceObject, NDIS_HANDLE* deviceHandle) {
    // Cleared before the checks, so a refused call still leaves null in whichever output pointer
    // was given.
    if (deviceObject != nullptr) *deviceObject = nullptr;
    if (deviceHandle != nullptr) *deviceHandle = nullptr;
    if (attributes == nullptr || deviceObject == nullptr || deviceHandle == nullptr ||
        attributes->Header.Type != NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES ||
        attributes->Header.Revision != NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 ||
        attributes->Header.Size != NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 ||
        attributes->DeviceName == nullptr || attributes->MajorFunctions == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    os::io::DeviceRegistration registration;
    registration.DeviceName = attributes->DeviceName;
    if (attributes->SymbolicName != nullptr) registration.SymbolicName = attributes->SymbolicName;
    // The bound is inclusive and every slot is read, so a shorter table would be read past its
    // end; null entries are copied as they are.
    for (uint32_t i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        registration.MajorFunction[i] = attributes->MajorFunctions[i];
    }
    registration.ExtensionSize = attributes->ExtensionSize;
    if (attributes->DefaultSecurityDescriptor != nullptr) {
        registration.Security = *attributes->DefaultSecurityDescriptor;
    } else {
        registration.Security.Dacl = {{os::Sid::LocalSystem, GENERIC_ALL}};
    }
    const NTSTATUS status = os::io::CreateDevice(registration, deviceObject);
    if (status == STATUS_SUCCESS) *deviceHandle = *deviceObject;
    return status;
}

void NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle) {
    if (deviceHandle == nullptr) return;
    os::io::DeleteDevice(static_cast<DEVICE_OBJECT*>(deviceHandle));
}

void* NdisGetDeviceReservedExtension(DEVICE_OBJECT* deviceObject) {
    return deviceObject == nullptr ? nullptr : deviceObject->DeviceExtension;
}
