#pragma once
// Where a device is in its life, as every part of the driver tests it.
#include <stdint.h>

namespace orlanx {

enum class DeviceState : int32_t {
  Idle = 0,            // constructed, start not finished
  Started = 1,         // started and in D0
  SystemResumed = 2,   // the system is working again, the device not yet in D0
  PoweredDown = 3,     // D1 to D3
  SurpriseRemoved = 4, // pulled
  Removed = 5,         // torn down
};

// Started, SystemResumed or PoweredDown: the device is there and its control device may be opened.
inline bool IsPresent(DeviceState state) {
  return state == DeviceState::Started || state == DeviceState::SystemResumed || state == DeviceState::PoweredDown;
}

inline const char* DeviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::Idle: return "Idle";
    case DeviceState::Started: return "Started";
    case DeviceState::SystemResumed: return "SystemResumed";
    case DeviceState::PoweredDown: return "PoweredDown";
    case DeviceState::SurpriseRemoved: return "SurpriseRemoved";
    case DeviceState::Removed: return "Removed";
  }
  return "?";
}

}  // namespace orlanx
