// The drivers' reading of their devices' answers. Input: the model, the
// catalogue command to run and its arguments, then the answers of the
// device (fake_circle.h). Each run reads the status and the parameter set,
// writes the set back, and runs the chosen command.
#include "devices/find.h"
#include "fake_circle.h"

using namespace velmor;

namespace {

// The codes NewDevice makes a driver for.
constexpr std::uint8_t kModels[] = {1, 21, 22, 23, 31, 43, 76};

util::Json Argument(devices::types::Kind kind, fuzz::Input& in) {
  using devices::types::Kind;
  switch (kind) {
    case Kind::kBool:
      return in.Byte() & 1;
    case Kind::kInt:
      return static_cast<std::int8_t>(in.Byte());
    case Kind::kUint8:
      return in.Byte();
    case Kind::kUint16:
      return in.Byte() << 8 | in.Byte();
    case Kind::kUint32:
      return static_cast<std::uint32_t>(in.Byte()) << 24 | in.Byte() << 16 | in.Byte() << 8 |
             in.Byte();
    case Kind::kSlice:
    case Kind::kArray: {
      util::Json list = util::Json::array();
      for (int n = in.Byte() % 8; n > 0; --n) list.push_back(in.Byte());
      return list;
    }
    case Kind::kString:
      return std::string(in.Bytes(in.Byte() % 16));
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  fuzz::Input in(data, size);
  const std::uint8_t model = kModels[in.Byte() % std::size(kModels)];
  const std::uint8_t command = in.Byte();
  std::vector<std::uint8_t> args_bytes;
  for (auto b : in.Bytes(in.Byte() % 16)) args_bytes.push_back(static_cast<std::uint8_t>(b));
  auto circle = std::make_shared<fuzz::FakeCircle>(in.Rest());

  auto device = devices::NewDevice(circle, devices::types::Type(model), 7);
  if (!device) return 0;
  auto& driver = **device;
  if (auto status = driver.StatusRequest()) {
    for (const auto& [port, signal] : *status) {
      (void)driver.SignalIsAlarm(signal), (void)driver.SignalIsFault(signal);
      (void)driver.SignalIsOff(signal), (void)driver.SignalIsCableBreak(signal);
    }
  }
  if (auto [set, err] = driver.GetOptions(); set) {
    (void)set->JSONBytes();
    (void)driver.SetOptions(*set);
  }
  const auto& table = driver.Commands();
  if (table.empty()) return 0;
  auto it = table.begin();
  std::advance(it, command % table.size());
  fuzz::Input arg_in(args_bytes.data(), args_bytes.size());
  std::vector<util::Json> args;
  for (const auto& info : it->second.ArgumentsIn) args.push_back(Argument(info.Kind, arg_in));
  if (auto result = driver.RunCommand(it->first, args)) (void)result->dump();
  return 0;
}
