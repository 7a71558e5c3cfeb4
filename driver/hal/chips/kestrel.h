// Kestrel chip model.
#pragma once

// Reads the firmware log through registers; does nothing until the log
// reader is in place.
void fwLogMmioHandler();
