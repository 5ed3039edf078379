#pragma once
// The user-mode API of the simulated machine, as the system's user-mode programs include it.
#include "sim/win32/FileApi.h"
#include "sim/win32/LastError.h"
#include "sim/win32/Win32Types.h"
