#pragma once
// The simulated kernel's interface as driver code sees it: everything ntddk.h and wdm.h give a
// driver on the real platform that the simulated machine offers. Declarations and plain types
// only: the machine behind them (the world, its scheduler and managers) stays in the simulator's
// own headers and sources, so a driver source compiles as kernel C++ and sees nothing else.
#include "sim/nt/DriverSpecs.h"
#include "sim/nt/Io.h"
#include "sim/nt/IoTypes.h"
#include "sim/nt/Ke.h"
#include "sim/nt/Mdl.h"
#include "sim/nt/NtTypes.h"
#include "sim/nt/Ob.h"
#include "sim/nt/PnpPowerTypes.h"
#include "sim/nt/Ps.h"
#include "sim/nt/ZwRegistry.h"
