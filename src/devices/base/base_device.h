#pragma once
// The state and commands every model shares: address, type code, link
// session, the signal model of the family, and the base commands (bit rate,
// software restart, status, channel configuration, firmware version). Model
// drivers derive from it and replace what their model does differently.
//
// The exchange helpers give the four ways a command's reply is handled:
// Read (link error, check, decode, and the data bytes the command needs),
// Checked (link error and check), LinkOnly (link error only) and Quiet
// (LinkOnly, with "no reply" counted as success).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "converter/command.h"
#include "converter/frame.h"
#include "devices/device.h"
#include "devices/types/bit_rate.h"
#include "devices/types/signal.h"

namespace velmor::devices::base {

// Four channel values 0..3, channel value i from bits 2i and 2i+1.
using ChannelConfiguration = std::array<std::uint8_t, 4>;
using FirmwareVersion = std::tuple<std::uint8_t, std::uint8_t>;  // major, minor

// Command IDs of the base commands.
inline constexpr std::uint8_t kSetBitRate = 1;
inline constexpr std::uint8_t kSoftwareRestart = 2;
inline constexpr std::uint8_t kStatus = 4;
inline constexpr std::uint8_t kChannelConfiguration = 5;
inline constexpr std::uint8_t kFirmwareVersion = 38;
inline constexpr std::uint8_t kIdentification = 100;

ChannelConfiguration DecodeChannelConfiguration(std::uint8_t byte);

// The value of a successful result passed through `f`; an error passes on.
template <typename T, typename F>
auto Transform(verrors::Result<T> r, F f) -> verrors::Result<decltype(f(*r))> {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}
// Port i gets data byte i (data = the decoded reply after its echo byte).
StatusTable DecodeStatus(std::span<const std::uint8_t> data);

class BaseDevice : public Device {
 public:
  // `init_type` is the type code Init sets; its model gives the signal table.
  explicit BaseDevice(types::Type init_type);

  std::uint8_t Addr() const override { return addr_.load(); }
  CirclePtr Circle() const override;
  verrors::Fields Fields() const override;
  // An empty set and no error; models replace both.
  std::pair<options::OptionsPtr, verrors::Error> GetOptions() override;
  verrors::Error Init(CirclePtr circle, std::uint8_t addr) override;
  void SetCircle(CirclePtr circle) override;
  verrors::Error SetOptions(const options::Options& set) override;

  bool SignalIsAlarm(types::Signal s) const override { return Is(signals_.classes.alarm, s); }
  bool SignalIsBlockOpening(types::Signal s) const override {
    return Is(signals_.classes.block_opening, s);
  }
  bool SignalIsCableBreak(types::Signal s) const override {
    return Is(signals_.classes.cable_break, s);
  }
  bool SignalIsCableShortCircuit(types::Signal s) const override {
    return Is(signals_.classes.cable_short_circuit, s);
  }
  bool SignalIsFault(types::Signal s) const override { return Is(signals_.classes.fault, s); }
  bool SignalIsNormal(types::Signal s) const override { return Is(signals_.classes.normal, s); }
  bool SignalIsOff(types::Signal s) const override { return Is(signals_.classes.off, s); }
  bool SignalIsRC(types::Signal s) const override { return Is(signals_.classes.remote_control, s); }
  bool SignalIsRelayOn(types::Signal s) const override { return Is(signals_.classes.relay_on, s); }
  const types::SignalTable& Signals() const override { return signals_.names; }

  // Command 4: one status byte per port after the echo.
  verrors::Result<StatusTable> StatusRequest() override;
  types::Type Type() const override { return types::Type(type_.load()); }

  void SetTries(std::uint8_t tries) override { tries_.store(tries); }
  void SetAddr(std::uint8_t addr) { addr_.store(addr); }
  void SetType(types::Type type) { type_.store(type.Byte()); }

  // Command 1: the code the device now reports (outside 0..5 read as 1).
  verrors::Result<types::BitRate> SetBitRate(types::BitRate rate);
  // Command 2. A device that restarts without answering yields "no reply".
  verrors::Error SoftwareRestart();
  // Command 5.
  virtual verrors::Result<ChannelConfiguration> ChannelConfigurationRequest();
  // Command 38: major, minor.
  verrors::Result<FirmwareVersion> FirmwareVersionRequest();

 protected:
  // Sends and returns the decoded reply (echo at 0, data from 1); fails when
  // it holds fewer than `data_bytes` data bytes.
  verrors::Result<converter::Bytes> Read(std::uint8_t cmd, std::span<const std::uint8_t> body,
                                         std::size_t data_bytes);
  verrors::Error Checked(std::uint8_t cmd, std::span<const std::uint8_t> body);
  verrors::Error LinkOnly(std::uint8_t cmd, std::span<const std::uint8_t> body);
  verrors::Error Quiet(std::uint8_t cmd, std::span<const std::uint8_t> body);

  // Data byte `i` (1-based, after the echo) of a Read result.
  static std::uint16_t U16LE(const converter::Bytes& r, std::size_t i) {
    return static_cast<std::uint16_t>(r[i] | (r[i + 1] << 8));
  }

  // An "unexpected answer" error for a value the command refuses; carries
  // the circle's, the device's and the command's fields. Nothing is sent.
  verrors::Error RangeError(std::uint8_t cmd, std::span<const std::uint8_t> body,
                            std::string message) const;
  // A new error with the circle's and the device's fields.
  verrors::VelmorError NewError() const;
  verrors::Fields CircleFields() const;

 private:
  static bool Is(const std::optional<std::uint8_t>& element, types::Signal s) {
    return element && s.Byte() == *element;
  }
  converter::Reply Exchange(std::uint8_t cmd, std::span<const std::uint8_t> body);

  const types::SignalModel& signals_;
  const types::Type init_type_;
  // The address changes after sharing (SetAddress of the S family) and the
  // session on reconnect, while the status poller reads them.
  std::atomic<std::uint8_t> addr_{0};
  std::atomic<std::uint8_t> type_{0};
  std::atomic<std::uint8_t> tries_{0};
  mutable std::mutex cnv_mu_;  // guards cnv_
  CirclePtr cnv_;
};

}  // namespace velmor::devices::base
