#include "driver/hal/chips/kestrel.h"

void fwLogMmioHandler() {}
