// The private control device of the adapter (requests from the vendor's
// tools): its registration at bring-up and removal at halt.
#pragma once
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
