#include "driver/hal/chips/zqvarna2x_rst.h"

void AsicVarna2xFillResetOps(ChipOps*) {}
