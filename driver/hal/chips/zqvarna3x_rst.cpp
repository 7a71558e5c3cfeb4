#include "driver/hal/chips/zqvarna3x_rst.h"

void AsicVarna3xFillResetOps(ChipOps*) {}
