#include "types/model/data_model.h"

#include "types/event.h"

namespace velmor::types::model {

Partial<std::size_t> DataModel::PutEvents(std::span<const std::shared_ptr<const Event>> events) {
  Partial<std::size_t> out;
  for (const auto& event : events) {
    if ((out.err = PutEvent(*event))) return out;
    ++out.value;
  }
  return out;
}

}  // namespace velmor::types::model
