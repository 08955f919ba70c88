// Device parameter files, as uploads and backups carry them: the JSON object
// read as a parameter set, shown again, and written to a device of the chosen
// model (every command answered "ok"). Input: the model byte, then the file.
#include "devices/find.h"
#include "fake_circle.h"

using namespace velmor;

namespace {

constexpr std::uint8_t kModels[] = {1, 21, 22, 23, 31, 43};

// Answers every command with an empty "!" frame.
std::string Agreeable() { return std::string(4096, '\0'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  fuzz::Input in(data, size);
  const std::uint8_t model = kModels[in.Byte() % std::size(kModels)];
  const auto text = in.Rest();
  const auto j = util::Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return 0;
  auto set = devices::options::OptionsFromMap(j);
  // The set shown is what reading it back gives.
  const auto shown = set->Map();
  fuzz::Require(devices::options::OptionsFromMap(shown)->Map() == shown);
  (void)set->JSONBytes();

  static const std::string answers = Agreeable();
  auto circle = std::make_shared<fuzz::FakeCircle>(answers);
  auto device = devices::NewDevice(circle, devices::types::Type(model), 7);
  if (device) (void)(*device)->SetOptions(*set);
  return 0;
}
