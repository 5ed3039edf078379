#pragma once
// The simulated kernel's interface as driver code sees it: everything ntddk.h and wdm.h give a
// driver on the real platform that the simulated machine offers.
#include "sim/nt/Io.h"
#include "sim/nt/IoTypes.h"
#include "sim/nt/Ke.h"
#include "sim/nt/Mdl.h"
#include "sim/nt/NtTypes.h"
#include "sim/nt/Object.h"
#include "sim/nt/PnpPowerTypes.h"
#include "sim/nt/Process.h"
#include "sim/nt/ZwRegistry.h"
