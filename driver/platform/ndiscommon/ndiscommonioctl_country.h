// The country request of the private control device (operations 0 to 7 on
// a 772-byte record): read the country, its power-limit text, its channel
// list and the chip's 6 GHz country groups; change the country, its 6 GHz
// rule or the coexistence type with it.
#pragma once
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

QVO_PRIVATE_HANDLER(FuncCountry);
