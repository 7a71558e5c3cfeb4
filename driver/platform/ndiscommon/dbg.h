// Trace flags and levels of the driver. Each component traces under its own
// flag; routine entry and exit go under DBG_FUNC at level 5.
#pragma once
#include <cstdint>

#include "os/kernel/trace.h"

inline constexpr uint32_t DBG_INIT = 0x1;
inline constexpr uint32_t DBG_FWCMD = 0x4;
inline constexpr uint32_t DBG_DATAPATH = 0x400;
inline constexpr uint32_t DBG_WDI = 0x800;
inline constexpr uint32_t DBG_MLME = 0x1000;
inline constexpr uint32_t DBG_SOFTAP = 0x4000;
inline constexpr uint32_t DBG_CONNECT = 0x8000;
inline constexpr uint32_t DBG_P2P = 0x40000;
inline constexpr uint32_t DBG_PRIVATE = 0x80000;
inline constexpr uint32_t DBG_FUNC = 0x100000;

inline constexpr uint32_t DBG_LVL_ERROR = 1;
inline constexpr uint32_t DBG_LVL_WARN = 2;
inline constexpr uint32_t DBG_LVL_INFO = 3;
inline constexpr uint32_t DBG_LVL_TRACE = 4;
inline constexpr uint32_t DBG_LVL_VERBOSE = 5;

#define DBGPRINT(flag, level, ...) OS_TRACE((flag), (level), __VA_ARGS__)
