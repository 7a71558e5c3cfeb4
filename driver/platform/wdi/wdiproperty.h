// Property handlers of the property table. Those whose work is not built yet
// answer STATUS_NOT_SUPPORTED.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/miniport.h"

#define WDI_PROPERTY_HANDLER(name) NTSTATUS name(AdapterContext*, NDIS_OID_REQUEST*, void*)
WDI_PROPERTY_HANDLER(WdiPropertyGetAdapterCapabilities);
WDI_PROPERTY_HANDLER(WdiPropertySetNetworkListOffload);
WDI_PROPERTY_HANDLER(WdiPropertySetAdapterConfiguration);
WDI_PROPERTY_HANDLER(WdiPropertySetReceivePacketFilter);
WDI_PROPERTY_HANDLER(WdiPropertySetMulticastList);
WDI_PROPERTY_HANDLER(WdiPropertyGetStatistics);
WDI_PROPERTY_HANDLER(WdiPropertySetFlushBssEntry);
WDI_PROPERTY_HANDLER(WdiPropertyGetBssEntryList);
WDI_PROPERTY_HANDLER(WdiPropertySetConnectionQuality);
WDI_PROPERTY_HANDLER(WdiPropertySetPrivacyExemptionList);
WDI_PROPERTY_HANDLER(WdiPropertySetAddCipherKeys);
WDI_PROPERTY_HANDLER(WdiPropertySetDeleteCipherKeys);
WDI_PROPERTY_HANDLER(WdiPropertySetDefaultKeyId);
WDI_PROPERTY_HANDLER(WdiPropertySetAdvertisementInfo);
WDI_PROPERTY_HANDLER(WdiPropertySetPowerState);
WDI_PROPERTY_HANDLER(WdiPropertySetP2pListenState);
WDI_PROPERTY_HANDLER(WdiPropertySetP2pWpsEnabled);
WDI_PROPERTY_HANDLER(WdiPropertyGetNextActionFrameDialogToken);
WDI_PROPERTY_HANDLER(WdiPropertySetAssociationParameters);
WDI_PROPERTY_HANDLER(WdiPropertySetNeighborReportEntries);
WDI_PROPERTY_HANDLER(WdiPropertySetFastBssTransitionParameters);
WDI_PROPERTY_HANDLER(WdiPropertySetSAEParams);
WDI_PROPERTY_HANDLER(WdiPropertySetAddWolPattern);
WDI_PROPERTY_HANDLER(WdiPropertySetRemoveWolPattern);
WDI_PROPERTY_HANDLER(WdiPropertySetAddPmProtocolOffload);
WDI_PROPERTY_HANDLER(WdiPropertySetRemovePmProtocolOffload);
#undef WDI_PROPERTY_HANDLER

// The OS's power-saving level (0 to 24) for a station port: applied at
// once, or through the control thread at DISPATCH_LEVEL. Refused on a port
// without a role or of an access point, and above 24.
NTSTATUS NdisWdiSetOidDot11PowerMgmtRequest(AdapterContext* adapter, PortContext* port,
                                            uint32_t level);
