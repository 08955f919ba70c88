#pragma once
// One simulated detector: its address, model, status bytes and parameters,
// and how it answers a request addressed to it.
//
// A model is a table of command handlers plus the defaults a new device of
// that model starts with. Commands a model does not know are answered "?",
// as are requests whose body is too short or whose values are out of range.
// Devices are not thread-safe; the ring serialises all access to them.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/time.h"
#include "velmorsim/frame.h"

namespace velmor::sim {

template <typename T>
using Result = std::expected<T, std::string>;

class Device;

// What a handler answers: a body for "!", or failure for "?".
struct Answer {
  bool ok = true;
  Bytes body;
  static Answer Fail() { return {false, {}}; }
};

using Handler = std::function<Answer(Device&, std::span<const std::uint8_t> body)>;

// Per-channel parameters hold one value per channel 1..4.
using ChannelValues = std::array<int, 4>;

struct Model {
  std::string name;  // as given on the command line: "generic", "KB", "S1", ..., "Q"
  std::uint8_t type_code = 0;
  std::vector<std::uint8_t> status;  // default status byte per port
  std::uint8_t channel_config = 0;   // four two-bit channel values, channel 1 in bits 1-0
  std::uint8_t fw_major = 1, fw_minor = 0;
  std::map<std::string, int> scalars;
  std::map<std::string, ChannelValues> channels;
  std::map<std::uint8_t, Handler> commands;
};

// The models known by name (case-insensitive): generic, KB, S1, S2, S3, S4,
// T1, T2, Q. Returns nullptr for any other name.
const Model* FindModel(std::string_view name);
std::vector<std::string> ModelNames();

class Device {
 public:
  Device(const Model& model, std::uint8_t addr);

  // The reply frame to a request addressed to this device, or nothing when
  // the device is silenced.
  std::optional<std::string> Respond(std::uint8_t cmd, std::span<const std::uint8_t> body);

  // Sets one named setting from JSON: "type", "status" (list of bytes),
  // "channel_config", "fw" ("5.5"), "latency" ("20ms"), "silent", "fail",
  // or any parameter of the model (a number, or a list of four for a
  // per-channel parameter).
  Result<void> Set(std::string_view name, const util::Json& value);
  util::Json ToJson() const;

  const Model& model() const { return *model_; }

  // Whether the firmware counts as "5.5 and later" for the cross encoding:
  // major and minor both at least 5, the same test the service applies.
  bool CrossReversed() const { return fw_major >= 5 && fw_minor >= 5; }

  std::uint8_t addr;
  std::uint8_t type_code;
  std::vector<std::uint8_t> status;
  std::uint8_t channel_config;
  std::uint8_t fw_major, fw_minor;
  std::uint8_t bit_rate = 1;
  std::map<std::string, int> scalars;
  std::map<std::string, ChannelValues> channels;
  bool silent = false;
  int fail_next = 0;  // answer "?" to this many requests, then normally again
  std::optional<util::Duration> latency;
  // Device clock (models that keep one): the value last set and when.
  std::uint32_t clock_value = 0;
  std::chrono::steady_clock::time_point clock_set_at = std::chrono::steady_clock::now();
  // Set by a handler that changes the device's address once its reply is out.
  std::optional<std::uint8_t> next_addr;

  // Status bits a command raised (a relay switched on, remote control), on
  // top of `status` until `until` passes (for ever without it).
  struct RaisedBits {
    std::size_t port = 0;
    std::uint8_t bits = 0;
    std::optional<std::chrono::steady_clock::time_point> until;
  };
  std::vector<RaisedBits> raised;
  // Raises `bits` on `port` for `duration` (zero: until replaced), replacing
  // an earlier raise of the same bits on that port.
  void Raise(std::size_t port, std::uint8_t bits, std::chrono::steady_clock::duration duration);
  // The status bytes the status command answers now.
  std::vector<std::uint8_t> StatusNow();

 private:
  const Model* model_;
};

// Handler builders shared by the model tables.
namespace handlers {
// Adds the commands every model understands: set bit rate 1, software
// restart 2, status 4, channel configuration 5, firmware version 38 and
// identification 100.
void AddBase(Model& m);
// Empty-bodied read of a scalar: the value as one byte.
Handler GetScalar(std::string name);
// One-byte setter of a scalar within [lo, hi].
Handler SetScalar(std::string name, int lo, int hi);
// Read of a per-channel value: body [ch], answer one byte.
Handler GetChannel(std::string name);
// Setter of a per-channel value: body [ch, value] within [lo, hi].
Handler SetChannel(std::string name, int lo, int hi);
// 16-bit little-endian variants of the per-channel read and write.
Handler GetChannel16(std::string name);
Handler SetChannel16(std::string name, int lo, int hi, int step);
// Accepts the command and answers "!" with an empty body.
Handler Accept();
// The channel byte of a body, 1..4, as an index 0..3; nothing otherwise.
std::optional<int> ChannelIndex(std::span<const std::uint8_t> body);
void PutU16(Bytes& out, int v);
}  // namespace handlers

// Model tables, one per family file.
Model GenericModel();
Model KBModel();
Model SModel(std::string name, std::uint8_t type_code);
Model TModel(std::string name, bool t1);
Model QModel();

}  // namespace velmor::sim
