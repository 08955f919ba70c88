#pragma once
// Creating, replacing and deleting circles of the live scheme.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "types/circle.h"
#include "types/devices_scheme.h"
#include "types/model/data_model.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// Fails when a converter's web page does not answer 200 (host name or address, port 80).
using HostCheck = std::function<verrors::Error(const std::string& host)>;

// The converter check over plain HTTP, bounded by `limit` as a whole.
verrors::Error CheckConverterWebPage(const std::string& host, std::chrono::milliseconds limit);

// Checks both ports of the new circle before anything running is touched,
// then replaces a circle of the same ID (keeping its enabled flag), stores
// the new one, makes it live and starts it with a device search.
verrors::Error UpdateCircle(types::model::DataModel& model,
                            const std::shared_ptr<types::DevicesScheme>& scheme,
                            const std::shared_ptr<types::Circle>& circle, const HostCheck& check);

// Disables, closes and removes the circle from the scheme and the database.
verrors::Error DeleteCircle(types::model::DataModel& model,
                            const std::shared_ptr<types::DevicesScheme>& scheme,
                            std::string_view circle_id);

}  // namespace velmor::processors::api
