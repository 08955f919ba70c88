#pragma once
// Switching circles and devices in and out of service.
#include <string_view>

#include "types/devices_scheme.h"
#include "types/model/data_model.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// `action` "enable" or "disable", `type` "circle" or "device" (others do
// nothing), `id` a circle ID or a full device ID. The switch is stored and
// published as an "activate/deactivate" event.
verrors::Error ServiceMode(types::model::DataModel& model, const types::DevicesScheme* scheme,
                           std::string_view action, std::string_view type, std::string_view id);

}  // namespace velmor::processors::api
