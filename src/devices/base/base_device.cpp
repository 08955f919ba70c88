/*
 * Every command goes through Exchange, which builds a command from the current address and try
 * count and sends it on the circle session. Without a session, Exchange returns a failed reply
 * instead. Read, Checked, LinkOnly and Quiet take that reply apart to different depths. Command
 * methods decode what Read returns, with the echo at index 0 and data from index 1. The session
 * pointer is guarded by cnv_mu_, while address, type and tries are atomics.
 */
#include "devices/base/base_device.h"

#include "converter/reply.h"

namespace velmor::devices::base {

ChannelConfiguration DecodeChannelConfiguration(std::uint8_t byte) {
  ChannelConfiguration c{};
  // Example: byte 0xE4 (binary 11 10 01 00) gives channels {0, 1, 2, 3}, lowest bit pair first.
  for (int i = 0; i < 4; ++i) c[i] = (byte >> (2 * i)) & 3;
  return c;
}

StatusTable DecodeStatus(std::span<const std::uint8_t> data) {
  StatusTable t;
  for (std::size_t i = 0; i < data.size(); ++i)
    t.emplace(static_cast<int>(i), types::Signal(data[i]));
  return t;
}

BaseDevice::BaseDevice(types::Type init_type)
    : signals_(init_type.Signals()), init_type_(init_type) {
  // type_ starts at the initial code, so Type() reports it even before Init runs.
  type_.store(init_type.Byte());
}

CirclePtr BaseDevice::Circle() const {
  std::lock_guard lock(cnv_mu_);
  // Returns a copy of the shared pointer, so the caller keeps this session alive even if SetCircle
  // replaces it meanwhile.
  return cnv_;
}

void BaseDevice::SetCircle(CirclePtr circle) {
  std::lock_guard lock(cnv_mu_);
  cnv_ = std::move(circle);
}

verrors::Error BaseDevice::Init(CirclePtr circle, std::uint8_t addr) {
  SetCircle(std::move(circle));
  SetAddr(addr);
  // Init returns no error. It also resets the type code to init_type_, undoing any earlier
  // SetType.
  SetType(init_type_);
  return {};
}

verrors::Fields BaseDevice::Fields() const {
  return {{"device_addr", Addr()}, {"device_type", Type().String()}};
}

std::pair<options::OptionsPtr, verrors::Error> BaseDevice::GetOptions() {
  return {std::make_shared<options::Options>(), {}};
}

verrors::Error BaseDevice::SetOptions(const options::Options&) { return {}; }

verrors::Fields BaseDevice::CircleFields() const {
  auto c = Circle();
  return c ? c->Fields() : verrors::Fields{};
}

verrors::VelmorError BaseDevice::NewError() const {
  return verrors::VelmorError::New(CircleFields(), Fields());
}

verrors::Error BaseDevice::RangeError(std::uint8_t cmd, std::span<const std::uint8_t> body,
                                      std::string message) const {
  return verrors::VelmorError::New(CircleFields(), Fields(),
                                   converter::NewCommand(cmd, Addr(), body).Fields())
      .Type(verrors::kUnexpectedAnswer)
      .Message(std::move(message));
}

converter::Reply BaseDevice::Exchange(std::uint8_t cmd, std::span<const std::uint8_t> body) {
  auto command = converter::NewCommand(cmd, Addr(), body);
  // The address and try count are read once per command, so a concurrent SetAddr or SetTries only
  // affects later commands.
  command.SetTries(tries_.load());
  auto circle = Circle();
  // With no session, nothing is sent, and the reply carries a circle-connection-nil error built
  // from the device's and the command's fields.
  if (!circle) {
    return converter::Reply({}, command)
        .Fail(verrors::VelmorError::New(Fields(), command.Fields())
                  .Type(verrors::kCircleConnectionNil)
                  .Message("device has no circle connection"));
  }
  return circle->Send(command);
}

verrors::Result<converter::Bytes> BaseDevice::Read(std::uint8_t cmd,
                                                   std::span<const std::uint8_t> body,
                                                   std::size_t data_bytes) {
  auto reply = Exchange(cmd, body);
  if (reply.Error()) return std::unexpected(reply.Error());
  if (auto err = reply.Check()) return std::unexpected(err);
  auto [bytes, err] = reply.DecodeAsByteSlice();
  if (err) return std::unexpected(err);
  // Example: with data_bytes 2, a decoded reply of the echo plus one byte (size 2) fails with "1
  // data bytes, 2 expected". The empty check keeps size()-1 from wrapping around on an empty
  // reply.
  if (bytes.size() < 1 + data_bytes) {
    return std::unexpected(
        verrors::Error(verrors::VelmorError::New(CircleFields(), Fields(), reply.Command().Fields())
                           .Type(verrors::kUnexpectedAnswer)
                           .Messagef("reply to command %d too short: %d data bytes, %d expected",
                                     cmd, bytes.empty() ? 0 : bytes.size() - 1, data_bytes)));
  }
  return std::move(bytes);
}

verrors::Error BaseDevice::Checked(std::uint8_t cmd, std::span<const std::uint8_t> body) {
  auto reply = Exchange(cmd, body);
  if (reply.Error()) return reply.Error();
  return reply.Check();
}

verrors::Error BaseDevice::LinkOnly(std::uint8_t cmd, std::span<const std::uint8_t> body) {
  return Exchange(cmd, body).Error();
}

verrors::Error BaseDevice::Quiet(std::uint8_t cmd, std::span<const std::uint8_t> body) {
  auto err = LinkOnly(cmd, body);
  // Only a no-reply error is turned into success; any other link error is returned as it is.
  if (const auto* e = err.AsVelmorError(); e && e->IsType(verrors::kNoReply)) return {};
  return err;
}

verrors::Result<StatusTable> BaseDevice::StatusRequest() {
  auto r = Read(kStatus, {}, 0);
  if (!r) return std::unexpected(r.error());
  // subspan(1) drops the echo so that port 0 gets data byte 1. Read with 0 data bytes already
  // ensured the echo is there.
  return DecodeStatus(std::span(*r).subspan(1));
}

verrors::Result<types::BitRate> BaseDevice::SetBitRate(types::BitRate rate) {
  const std::uint8_t body[] = {rate.Byte()};
  auto r = Read(kSetBitRate, body, 1);
  if (!r) return std::unexpected(r.error());
  // Index 1 exists because Read demanded one data byte after the echo.
  return types::BitRate::FromReply((*r)[1]);
}

// Only the link error counts; the reply is neither checked nor decoded.
verrors::Error BaseDevice::SoftwareRestart() { return LinkOnly(kSoftwareRestart, {}); }

verrors::Result<ChannelConfiguration> BaseDevice::ChannelConfigurationRequest() {
  auto r = Read(kChannelConfiguration, {}, 1);
  if (!r) return std::unexpected(r.error());
  return DecodeChannelConfiguration((*r)[1]);
}

verrors::Result<FirmwareVersion> BaseDevice::FirmwareVersionRequest() {
  auto r = Read(kFirmwareVersion, {}, 2);
  if (!r) return std::unexpected(r.error());
  // Indices 1 and 2 are the two data bytes Read required, taken as major and minor.
  return FirmwareVersion{(*r)[1], (*r)[2]};
}

}  // namespace velmor::devices::base
