#include "devices/find.h"

#include <chrono>

#include "converter/command.h"
#include "converter/reply.h"
#include "devices/base/base_device.h"

namespace velmor::devices {

namespace {

// A consumer that stopped reading must not hang discovery forever.
constexpr auto kProgressTimeout = std::chrono::seconds(10);

bool IsType(const verrors::Error& err, std::string_view type) {
  const auto* e = err.AsVelmorError();
  return e && e->IsType(type);
}

// Offers each step's text until one hand-over times out or finds the queue
// closed: a reader that stopped reading then costs one time-out per scan, not
// one per address.
class ProgressReporter {
 public:
  explicit ProgressReporter(Progress p) : p_(std::move(p)) {}
  ~ProgressReporter() {
    if (p_) p_->Close();
  }
  void Put(std::string text) {
    if (!p_ || gave_up_) return;
    gave_up_ = p_->Send(std::move(text), kProgressTimeout) != util::ChannelStatus::kOk;
  }

 private:
  Progress p_;
  bool gave_up_ = false;
};

}  // namespace

std::pair<std::shared_ptr<Devices>, verrors::Error> Find(CirclePtr circle, std::uint8_t first,
                                                         std::uint8_t last, Progress progress) {
  ProgressReporter report(std::move(progress));
  auto found = std::make_shared<Devices>(circle);
  if (!circle) {
    verrors::Error err = verrors::VelmorError::New()
                             .Type(verrors::kCircleConnectionNil)
                             .Message("no circle connection to scan");
    report.Put(err.String());
    return {nullptr, err};
  }
  verrors::Error remembered;
  int count = 0;
  // An int counter: the scan ends after 255 instead of wrapping round to 0.
  for (int a = first; a <= last; ++a) {
    const auto addr = static_cast<std::uint8_t>(a);
    const auto command = converter::NewCommand(base::kIdentification, addr);
    const auto reply = circle->Send(command);
    if (const auto& err = reply.Error()) {
      if (IsType(err, verrors::kNoReply) || IsType(err, verrors::kUnexpectedAnswer)) {
        report.Put(util::Sprintf("device on addr %d not found", a));
        remembered = {};
        continue;
      }
      report.Put(util::Sprintf("device on addr %d return error: %s", a, err.String()));
      return {nullptr, err};
    }
    if (auto err = reply.Check()) {
      report.Put(err.String());
      return {nullptr, err};
    }
    auto [bytes, err] = reply.DecodeAsByteSlice();
    if (err) {
      report.Put(err.String());
      return {nullptr, err};
    }
    if (bytes.size() < 3) {
      remembered = verrors::VelmorError::New(circle->Fields(), command.Fields())
                       .Type(verrors::kUnexpectedAnswer)
                       .Messagef("decoded result too short (%d) < 4: (%s)", bytes.size(),
                                 std::string(bytes.begin(), bytes.end()));
      report.Put(remembered.String());
      continue;
    }
    if (bytes[0] != base::kIdentification) {
      remembered =
          verrors::VelmorError::New(circle->Fields(), command.Fields())
              .Type(verrors::kUnexpectedAnswer)
              .Messagef("unexpected command ID (%d), expected %d", bytes[0], base::kIdentification);
      report.Put(remembered.String());
      continue;
    }
    auto device = NewDevice(circle, types::Type(bytes[1]), bytes[2]);
    if (!device) {
      if (IsType(device.error(), verrors::kUnknownDevice)) {
        report.Put(util::Sprintf("unknown device on addr %d", a));
        remembered = {};
        continue;
      }
      report.Put(device.error().String());
      return {nullptr, device.error()};
    }
    found->Add(*device);
    report.Put(util::Sprintf("device (%s) found on addr %d", (*device)->Type().String(), a));
    remembered = {};
    if (++count >= kMaxFoundDevices) break;
  }
  return {found, remembered};
}

}  // namespace velmor::devices
