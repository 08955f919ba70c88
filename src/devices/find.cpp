/*
 * Probes addresses on a circle with the identification command and turns each answer into a
 * driver. Identify sorts one reply into found, empty, line busy or failed. Find walks an address
 * range through Identify, stops at the first busy or failed probe, and gathers the found drivers
 * into a Devices registry. Each probe's text goes out through a ProgressReporter that closes the
 * queue when Find returns.
 */
#include "devices/find.h"

#include <chrono>

#include "converter/command.h"
#include "converter/reply.h"
#include "devices/base/base_device.h"

namespace velmor::devices {

namespace {

// A consumer that stopped reading must not hang discovery forever.
constexpr auto kProgressTimeout = std::chrono::seconds(10);

// False for an error that is not a Velmor error, so such errors fall to the generic branches of
// Identify.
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
  // Because the queue closes on destruction, every return of Find closes it, including the early
  // return for a missing circle.
  ~ProgressReporter() {
    if (p_) p_->Close();
  }
  void Put(std::string text) {
    if (!p_ || gave_up_) return;
    // Any status other than kOk, such as a time-out or a closed queue, turns every later Put into
    // a no-op.
    gave_up_ = p_->Send(std::move(text), kProgressTimeout) != util::ChannelStatus::kOk;
  }

 private:
  Progress p_;
  bool gave_up_ = false;
};

}  // namespace

Probe Identify(CirclePtr circle, std::uint8_t addr, std::uint8_t tries) {
  const int a = addr;
  auto command = converter::NewCommand(base::kIdentification, addr);
  command.SetTries(tries);
  const auto reply = circle->Send(command);
  if (const auto& err = reply.Error()) {
    // Silence and a foreign answer both mean nobody is at this address; no error is carried, so
    // Find's remembered error is empty for it.
    if (IsType(err, verrors::kNoReply) || IsType(err, verrors::kUnexpectedAnswer)) {
      return {Probe::kEmpty, nullptr, {}, util::Sprintf("device on addr %d not found", a)};
    }
    const auto result =
        IsType(err, verrors::kSendTimeout) || IsType(err, verrors::kCircleConnectionNil)
            ? Probe::kLineBusy
            : Probe::kFailed;
    return {result, nullptr, err,
            util::Sprintf("device on addr %d return error: %s", a, err.String())};
  }
  if (auto err = reply.Check()) return {Probe::kFailed, nullptr, err, err.String()};
  auto [bytes, err] = reply.DecodeAsByteSlice();
  if (err) return {Probe::kFailed, nullptr, err, err.String()};
  if (bytes.size() < 3) {
    verrors::Error garbled = verrors::VelmorError::New(circle->Fields(), command.Fields())
                                 .Type(verrors::kUnexpectedAnswer)
                                 .Messagef("decoded result too short (%d) < 4: (%s)", bytes.size(),
                                           std::string(bytes.begin(), bytes.end()));
    return {Probe::kEmpty, nullptr, garbled, garbled.String()};
  }
  if (bytes[0] != base::kIdentification) {
    verrors::Error garbled =
        verrors::VelmorError::New(circle->Fields(), command.Fields())
            .Type(verrors::kUnexpectedAnswer)
            .Messagef("unexpected command ID (%d), expected %d", bytes[0], base::kIdentification);
    return {Probe::kEmpty, nullptr, garbled, garbled.String()};
  }
  // The second byte is the type code and the third is the address given to the driver, so a reply
  // {id, 76, 5} asks NewDevice for type 76 at address 5.
  auto device = NewDevice(circle, types::Type(bytes[1]), bytes[2]);
  if (!device) {
    // A type without a driver counts as an empty address, not a failure, so the scan goes on.
    if (IsType(device.error(), verrors::kUnknownDevice)) {
      return {Probe::kEmpty, nullptr, {}, util::Sprintf("unknown device on addr %d", a)};
    }
    return {Probe::kFailed, nullptr, device.error(), device.error().String()};
  }
  std::string text = util::Sprintf("device (%s) found on addr %d", (*device)->Type().String(), a);
  return {Probe::kFound, *device, {}, std::move(text)};
}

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
  // This is overwritten on every probe, so only the last address's error survives: a garbled reply
  // at 10 followed by silence at 11 returns no error.
  verrors::Error remembered;
  int count = 0;
  // An int counter: the scan ends after 255 instead of wrapping round to 0.
  for (int a = first; a <= last; ++a) {
    // Tries 0 leaves the write count to the session; a stays within first..last, so the cast keeps
    // its value.
    auto probe = Identify(circle, static_cast<std::uint8_t>(a), 0);
    report.Put(std::move(probe.progress));
    if (probe.result == Probe::kFailed || probe.result == Probe::kLineBusy) {
      // A busy or failed probe ends the whole scan with no registry, and the devices already found
      // are dropped.
      return {nullptr, probe.err};
    }
    remembered = probe.err;
    if (probe.result != Probe::kFound) continue;
    found->Add(probe.device);
    // Registering the 32nd device ends the scan, even if addresses remain.
    if (++count >= kMaxFoundDevices) break;
  }
  return {found, remembered};
}

}  // namespace velmor::devices
