/*
 * Holds the table of known models and implements a device's runtime behaviour: answering a request
 * by command code, changing settings from JSON, tracking temporarily raised status bits, and
 * describing itself as JSON. A Device copies its model's defaults when built and keeps a pointer
 * to the model for its command table. Respond looks the command up there and calls a handler made
 * by the builders at the end, which read and write the device's public fields. Set writes those
 * same fields, so a value set over the control socket is what the next matching command reads.
 */
#include "velmorsim/device.h"

#include <cctype>
#include <cstdio>

#include "util/format.h"

namespace velmor::sim {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Built once on first use; this order fixes the order of ModelNames and, because FindModel returns
// the first match, which entry wins if two names differ only in case.
const std::vector<Model>& Models() {
  static const std::vector<Model> models = [] {
    std::vector<Model> all;
    all.push_back(GenericModel());
    all.push_back(KBModel());
    all.push_back(SModel("S1", 21));
    all.push_back(SModel("S2", 22));
    all.push_back(SModel("S3", 23));
    all.push_back(SModel("S4", 31));
    all.push_back(TModel("T1", true));
    all.push_back(TModel("T2", false));
    all.push_back(QModel());
    return all;
  }();
  return models;
}

// Accepts only JSON integers in 0..65535; callers that need a byte check the bound of 255
// themselves.
Result<int> IntValue(const util::Json& v, std::string_view name) {
  if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 0xffff) {
    return std::unexpected(util::Sprintf("%s: expected a non-negative integer", name));
  }
  return static_cast<int>(v.get<long long>());
}

}  // namespace

// Compares lowercased names, so "kb" finds "KB"; the pointer refers into the static table and
// stays valid for the life of the program.
const Model* FindModel(std::string_view name) {
  const auto want = Lower(name);
  for (const auto& m : Models()) {
    if (Lower(m.name) == want) return &m;
  }
  return nullptr;
}

std::vector<std::string> ModelNames() {
  std::vector<std::string> names;
  for (const auto& m : Models()) names.push_back(m.name);
  return names;
}

// Every mutable field starts from the model's defaults; the maps are copied, so changing one
// device leaves the model and other devices of that model untouched.
Device::Device(const Model& model, std::uint8_t address)
    : addr(address),
      type_code(model.type_code),
      status(model.status),
      channel_config(model.channel_config),
      fw_major(model.fw_major),
      fw_minor(model.fw_minor),
      scalars(model.scalars),
      channels(model.channels),
      model_(&model) {}

// Checks run in order: silence first, then a pending forced failure (counted down even for
// commands the model does not know), then the table lookup, then the handler. Example: fail_next 2
// gives "?" to the next two requests and normal answers from the third on.
std::optional<std::string> Device::Respond(std::uint8_t cmd, std::span<const std::uint8_t> body) {
  if (silent) return std::nullopt;
  if (fail_next > 0) {
    --fail_next;
    return EncodeReply(false, cmd);
  }
  const auto it = model_->commands.find(cmd);
  if (it == model_->commands.end()) return EncodeReply(false, cmd);
  const Answer answer = it->second(*this, body);
  if (!answer.ok) {
    // A failed handler discards any address change it queued, so only a successful reply can move
    // the device.
    next_addr.reset();
    return EncodeReply(false, cmd);
  }
  return EncodeReply(true, cmd, answer.body);
}

Result<void> Device::Set(std::string_view name, const util::Json& value) {
  if (name == "silent") {
    if (!value.is_boolean()) return std::unexpected("silent: expected true or false");
    silent = value.get<bool>();
    return {};
  }
  if (name == "latency") {
    auto d = value.is_string() ? util::ParseDuration(value.get<std::string>()) : std::nullopt;
    if (!d || d->count() < 0)
      return std::unexpected("latency: expected a duration such as \"20ms\"");
    latency = *d;
    return {};
  }
  if (name == "fw") {
    unsigned major = 0, minor = 0;
    char tail = 0;
    // sscanf must fill exactly two numbers: a trailing character would fill tail and make the
    // count 3, so "5.5" passes while "5.5x" and "5" fail.
    if (!value.is_string() ||
        std::sscanf(value.get<std::string>().c_str(), "%u.%u%c", &major, &minor, &tail) != 2 ||
        major > 255 || minor > 255) {
      return std::unexpected("fw: expected MAJOR.MINOR, such as \"5.5\"");
    }
    fw_major = static_cast<std::uint8_t>(major);
    fw_minor = static_cast<std::uint8_t>(minor);
    return {};
  }
  if (name == "status") {
    // An empty list is refused and each element must be 0..255; status is replaced only after
    // every element passes, so a bad list keeps the old bytes.
    if (!value.is_array() || value.empty())
      return std::unexpected("status: expected a list of bytes");
    std::vector<std::uint8_t> bytes;
    for (const auto& b : value) {
      auto v = IntValue(b, name);
      if (!v || *v > 255) return std::unexpected("status: expected a list of bytes");
      bytes.push_back(static_cast<std::uint8_t>(*v));
    }
    status = std::move(bytes);
    return {};
  }
  // fail accepts up to 65535; type and channel_config must also be at most 255.
  if (name == "fail" || name == "type" || name == "channel_config") {
    auto v = IntValue(value, name);
    if (!v) return std::unexpected(v.error());
    if (name == "fail") {
      fail_next = *v;
    } else if (*v > 255) {
      return std::unexpected(util::Sprintf("%s: expected a byte", name));
    } else if (name == "type") {
      type_code = static_cast<std::uint8_t>(*v);
    } else {
      channel_config = static_cast<std::uint8_t>(*v);
    }
    return {};
  }
  // Names not matched above are tried as model parameters, scalars before per-channel ones.
  if (auto it = scalars.find(std::string(name)); it != scalars.end()) {
    auto v = IntValue(value, name);
    if (!v) return std::unexpected(v.error());
    it->second = *v;
    return {};
  }
  if (auto it = channels.find(std::string(name)); it != channels.end()) {
    // A single number sets all four channels to it; a list of four sets each channel, and nothing
    // changes unless all four pass.
    if (value.is_number()) {
      auto v = IntValue(value, name);
      if (!v) return std::unexpected(v.error());
      it->second.fill(*v);
      return {};
    }
    if (!value.is_array() || value.size() != 4) {
      return std::unexpected(util::Sprintf("%s: expected a number or a list of four", name));
    }
    ChannelValues values{};
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = IntValue(value[i], name);
      if (!v) return std::unexpected(v.error());
      values[i] = *v;
    }
    it->second = values;
    return {};
  }
  return std::unexpected(util::Sprintf("unknown setting %q for model %s", name, model_->name));
}

void Device::Raise(std::size_t port, std::uint8_t bits,
                   std::chrono::steady_clock::duration duration) {
  // At most one entry exists per port and bit pattern; raising the same bits again replaces the
  // old entry and its deadline.
  std::erase_if(raised, [&](const RaisedBits& r) { return r.port == port && r.bits == bits; });
  RaisedBits r{port, bits, std::nullopt};
  // A zero or negative duration leaves until empty, so the bits stay until replaced.
  if (duration > std::chrono::steady_clock::duration::zero())
    r.until = std::chrono::steady_clock::now() + duration;
  raised.push_back(r);
}

// Expired raises are dropped here as they are read. Example: status {0x01, 0x00} with 0x04 raised
// on port 0 and 0x02 on port 5 answers {0x05, 0x00}; the raise on a port beyond the status bytes
// is ignored.
std::vector<std::uint8_t> Device::StatusNow() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(raised, [&](const RaisedBits& r) { return r.until && *r.until <= now; });
  std::vector<std::uint8_t> out = status;
  for (const auto& r : raised) {
    if (r.port < out.size()) out[r.port] |= r.bits;
  }
  return out;
}

// latency appears only when set; params merges scalars and per-channel lists into one object.
util::Json Device::ToJson() const {
  util::Json j = util::Json::object();
  j["addr"] = addr;
  j["model"] = model_->name;
  j["type"] = type_code;
  j["status"] = status;
  j["channel_config"] = channel_config;
  j["fw"] = util::Sprintf("%d.%d", fw_major, fw_minor);
  j["bit_rate"] = bit_rate;
  j["silent"] = silent;
  j["fail"] = fail_next;
  if (latency) j["latency"] = util::FormatDuration(*latency);
  util::Json params = util::Json::object();
  for (const auto& [k, v] : scalars) params[k] = v;
  for (const auto& [k, v] : channels) params[k] = v;
  j["params"] = params;
  return j;
}

namespace handlers {

// Example: a body starting with 3 gives index 2; 0, 5 or an empty body gives nothing.
std::optional<int> ChannelIndex(std::span<const std::uint8_t> body) {
  if (body.empty() || body[0] < 1 || body[0] > 4) return std::nullopt;
  return body[0] - 1;
}

// Low byte first: 1000 (0x03E8) is written as 0xE8, 0x03.
void PutU16(Bytes& out, int v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

Handler Accept() {
  return [](Device&, std::span<const std::uint8_t>) { return Answer{}; };
}

Handler GetScalar(std::string name) {
  return [name](Device& d, std::span<const std::uint8_t>) {
    // Only the low byte of the scalar fits in the answer.
    return Answer{true, {static_cast<std::uint8_t>(d.scalars.at(name))}};
  };
}

Handler SetScalar(std::string name, int lo, int hi) {
  return [name, lo, hi](Device& d, std::span<const std::uint8_t> body) {
    // The byte compared with lo and hi is unsigned, so only the range 0..255 can ever pass.
    if (body.empty() || body[0] < lo || body[0] > hi) return Answer::Fail();
    d.scalars.at(name) = body[0];
    return Answer{};
  };
}

Handler GetChannel(std::string name) {
  return [name](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    if (!ch) return Answer::Fail();
    return Answer{true, {static_cast<std::uint8_t>(d.channels.at(name)[*ch])}};
  };
}

Handler SetChannel(std::string name, int lo, int hi) {
  return [name, lo, hi](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    if (!ch || body.size() < 2 || body[1] < lo || body[1] > hi) return Answer::Fail();
    d.channels.at(name)[*ch] = body[1];
    return Answer{};
  };
}

Handler GetChannel16(std::string name) {
  return [name](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    if (!ch) return Answer::Fail();
    Answer a;
    PutU16(a.body, d.channels.at(name)[*ch]);
    return a;
  };
}

Handler SetChannel16(std::string name, int lo, int hi, int step) {
  return [name, lo, hi, step](Device& d, std::span<const std::uint8_t> body) {
    auto ch = ChannelIndex(body);
    if (!ch || body.size() < 3) return Answer::Fail();
    // Body is [ch, low, high]; example [2, 0xE8, 0x03] with step 10 stores 1000 for channel 2
    // (index 1), while 1001 fails the step test.
    const int v = body[1] | (body[2] << 8);
    if (v < lo || v > hi || v % step != 0) return Answer::Fail();
    d.channels.at(name)[*ch] = v;
    return Answer{};
  };
}

void AddBase(Model& m) {
  // A bit rate code 0..5 is stored and echoed back; an empty body or a code above 5 is refused.
  m.commands[1] = [](Device& d, std::span<const std::uint8_t> body) {
    if (body.empty() || body[0] > 5) return Answer::Fail();
    d.bit_rate = body[0];
    return Answer{true, {d.bit_rate}};
  };
  m.commands[2] = Accept();
  // Status answers the live bytes with raised bits applied, not only the stored ones.
  m.commands[4] = [](Device& d, std::span<const std::uint8_t>) {
    return Answer{true, d.StatusNow()};
  };
  m.commands[5] = [](Device& d, std::span<const std::uint8_t>) {
    return Answer{true, {d.channel_config}};
  };
  m.commands[38] = [](Device& d, std::span<const std::uint8_t>) {
    return Answer{true, {d.fw_major, d.fw_minor}};
  };
  // Identification answers the type code followed by the device's current address.
  m.commands[100] = [](Device& d, std::span<const std::uint8_t>) {
    return Answer{true, {d.type_code, d.addr}};
  };
}

}  // namespace handlers
}  // namespace velmor::sim
