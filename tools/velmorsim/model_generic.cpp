#include "velmorsim/device.h"

namespace velmor::sim {

// A plain device that knows only the commands every model shares. It
// identifies as a one-port S1 unless its type and status are set otherwise.
Model GenericModel() {
  Model m;
  m.name = "generic";
  m.type_code = 21;
  m.status = {0};
  handlers::AddBase(m);
  return m;
}

}  // namespace velmor::sim
