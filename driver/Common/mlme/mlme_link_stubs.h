// Roaming's side of a lost link.
#pragma once

#include "driver/Common/mlme/mlme_roam.h"
