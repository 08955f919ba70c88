#pragma once
// Small pieces the endpoint handlers share: error answers, the data model,
// journal entries.
#include <cstdint>
#include <string>
#include <string_view>

#include "request/request.h"
#include "types/model/data_model.h"
#include "verrors/verrors.h"

namespace velmor::api {

// The error as the error body shows it; a plain error keeps only its text.
verrors::VelmorError AsVelmorError(const verrors::Error& err);
void FinishErr(request::Request& r, int status, const verrors::Error& err);
// 400 for an error of that type, 500 for any other.
void FinishErrByType(request::Request& r, std::string_view bad_request_type,
                     const verrors::Error& err);

// The data model; without one, 500 has been answered.
types::model::DataModel* ModelOr500(request::Request& r);

struct JournalEntry {
  std::string action{};
  std::string circle_id{};
  std::uint8_t device_id = 0;
  std::uint8_t port_id = 0;
  std::string details{};
};
// Adds the entry for the calling user to the journal of operator actions.
void Journal(const request::Request& r, JournalEntry entry);

}  // namespace velmor::api
