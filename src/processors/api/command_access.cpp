#include "processors/api/command_access.h"

#include <algorithm>
#include <array>

namespace velmor::processors::api {
namespace {

// Reads whose names do not end in "Request". Measuring the amplitude takes a
// start and a stop; neither changes a setting.
constexpr std::array<std::string_view, 14> kReads = {
    "AmplitudeMeasurementStart",
    "AmplitudeMeasurementStop",
    "GetFlankDisabled",
    "GetOptions",
    "Signals",
    "SignalIsAlarm",
    "SignalIsBlockOpening",
    "SignalIsCableBreak",
    "SignalIsCableShortCircuit",
    "SignalIsFault",
    "SignalIsNormal",
    "SignalIsOff",
    "SignalIsRC",
    "SignalIsRelayOn",
};

}  // namespace

bool CommandOnlyReads(std::string_view name) {
  return name.ends_with("Request") || std::ranges::find(kReads, name) != kReads.end();
}

}  // namespace velmor::processors::api
