#pragma once
// What a bus driver answers for the PnP requests that reach its PDOs and that it has nothing to
// add to: success for the state changes it must accept, the request's status otherwise.
#include "sim/nt/IoTypes.h"

namespace sim::nt {

inline bool BusAcceptsPnp(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      return true;
    default:
      return false;
  }
}

}  // namespace sim::nt
