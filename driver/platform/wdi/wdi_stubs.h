// Entry points of the WDI front end that the adapter core calls.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"

#include "driver/platform/wdi/wdigenerator.h"
