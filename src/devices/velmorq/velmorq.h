#pragma once
// Driver of the Q model (type code 43): four channels set to OFF, LF or HF,
// a large per-channel parameter set, the record buffer, the clock, amplitude,
// frequency and current measurements, and remote control. Devices with
// firmware 5.5 and later encode the cross setting the other way round.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "devices/base/base_device.h"
#include "devices/types/catalogue.h"
#include "devices/velmorq/codes.h"

namespace velmor::devices::velmorq {

class VelmorQ : public base::BaseDevice {
 public:
  VelmorQ();

  const types::CommandTable& Commands() const override;
  verrors::Result<util::Json> RunCommand(std::string_view name,
                                         const std::vector<util::Json>& args) override;
  // The channel configuration, then one pass per key over the four port
  // sets (some keys only for LF or HF channels), with the top-level "cross"
  // in between. The first failure returns what was filled so far.
  std::pair<options::OptionsPtr, verrors::Error> GetOptions() override;
  // "cross" first, then per port set each present key in a fixed order,
  // normalised where the model says so; the first failure ends the write.
  verrors::Error SetOptions(const options::Options& set) override;

  // The firmware version as far as known (0.0 until first asked).
  std::uint8_t FirmwareMajorVersion() const { return static_cast<std::uint8_t>(fw_.load() >> 8); }
  std::uint8_t FirmwareMinorVersion() const { return static_cast<std::uint8_t>(fw_.load()); }
  // Asks the firmware version once (again after a failure): both major and
  // minor at least 5.
  bool IsFW5();

  verrors::Error RemoteControl();                                   // 3
  verrors::Result<std::uint8_t> ThresholdRequest(std::uint8_t ch);  // 10
  // Command 11 on an LF channel: bytes 1-2, 3-4 (low first), byte 5.
  verrors::Result<std::tuple<std::uint16_t, std::uint16_t, std::uint8_t>> AmplitudeLFRequest(
      std::uint8_t ch);
  // Command 11 on an HF channel: bytes 1-2, 3-4, 5-6, 7-8 (low first), byte 9.
  verrors::Result<
      std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint8_t>>
  AmplitudeHFRequest(std::uint8_t ch);
  verrors::Error FrequencyMeasurementStart(std::uint8_t ch);                     // 12
  verrors::Result<std::uint16_t> FrequencyMeasurementStop(std::uint8_t ch);      // 13
  verrors::Result<std::uint8_t> PresetRequest(std::uint8_t ch);                  // 14
  verrors::Result<std::uint8_t> StrengthRequest(std::uint8_t ch);                // 15
  verrors::Result<Rejection> RejectionRequest(std::uint8_t ch);                  // 16
  verrors::Result<std::uint8_t> ThresholdNumRequest(std::uint8_t ch);            // 17
  verrors::Result<ARP> ARPRequest(std::uint8_t ch);                              // 18
  verrors::Result<Impulse> ImpulseRequest(std::uint8_t ch);                      // 19
  verrors::Result<Pause> PauseRequest(std::uint8_t ch);                          // 20
  verrors::Result<Window> WindowRequest(std::uint8_t ch);                        // 21
  verrors::Result<std::uint8_t> ImpulseCountRequest(std::uint8_t ch);            // 22
  verrors::Result<std::uint8_t> AlarmTimeCompatibilityRequest(std::uint8_t ch);  // 23
  verrors::Result<Cross> CrossRequest();                                         // 24
  verrors::Result<Delay> DelayRequest(std::uint8_t ch);                          // 25
  verrors::Result<std::uint8_t> AlarmTimeRequest(std::uint8_t ch);               // 26
  verrors::Result<std::uint8_t> CrossLockTimeRequest(std::uint8_t ch);           // 28
  verrors::Error AmplitudeMeasurementStart(std::uint8_t ch);                     // 29
  verrors::Result<std::uint16_t> AmplitudeMeasurementStop(std::uint8_t ch);      // 30
  verrors::Result<std::uint16_t> CurrentLevelRequest(std::uint8_t ch);           // 31
  verrors::Result<std::uint8_t> BlockNumberRequest();                      // 32, address 0 only
  verrors::Result<std::uint8_t> ThresholdCutRequest(std::uint8_t ch);      // 33
  verrors::Result<std::uint8_t> ThresholdCutTimeRequest(std::uint8_t ch);  // 34
  // Command 35: the low 16 bits of data bytes 1-4, and one signal per port
  // from data byte 5 on.
  verrors::Result<std::tuple<std::uint16_t, StatusTable>> LastRecordBufferRequest();
  verrors::Error ClearProtocol();                       // 36
  verrors::Result<std::uint32_t> CurrentTimeRequest();  // 37

  verrors::Error SetPreset(std::uint8_t ch, std::uint8_t value);              // 44, 0..7
  verrors::Error SetStrength(std::uint8_t ch, std::uint8_t value);            // 45, 1..8
  verrors::Error SetRejection(std::uint8_t ch, std::uint8_t value);           // 46, 0..16
  verrors::Error SetThreshold(std::uint8_t ch, std::uint8_t value);           // 47, 0..29
  verrors::Error SetARP(std::uint8_t ch, std::uint8_t value);                 // 48, 0..5
  verrors::Error SetImpulse(std::uint8_t ch, std::uint8_t value);             // 49, 2..14
  verrors::Error SetPause(std::uint8_t ch, std::uint8_t value);               // 50, 1..9
  verrors::Error SetWindow(std::uint8_t ch, std::uint8_t value);              // 51, 0..11
  verrors::Error SetImpulseCount(std::uint8_t ch, std::uint8_t value);        // 52, 1..10
  verrors::Error SetAlarmTimeCompatibility(std::uint8_t value);               // 53, 1..5
  verrors::Error SetCross(Cross value);                                       // 54
  verrors::Error SetDelay(std::uint8_t ch, std::uint8_t value);               // 55, 2..13
  verrors::Error SetTypeChannel(std::uint8_t ch, std::uint8_t value);         // 56, 0..3
  verrors::Error SetRejectionThreshold(std::uint8_t ch, std::uint8_t value);  // 57
  verrors::Error SetCrossLockTime(std::uint8_t ch, std::uint8_t value);       // 58, 1..10
  verrors::Error SetRejectionFilter(std::uint8_t ch, std::uint8_t value);     // 59, 0..16
  verrors::Error SetThresholdCut(std::uint8_t ch, std::uint8_t value);        // 60, 0..29
  verrors::Error SetThresholdCutTime(std::uint8_t ch, std::uint8_t value);    // 61, 1..15
  verrors::Error SetCurrentTime(std::uint32_t time);                          // 62
  verrors::Error SetAlarmTime(std::uint8_t ch, std::uint8_t value);           // 63, 1..5

  static const types::Catalogue<VelmorQ>& CommandCatalogue();

 private:
  verrors::Result<std::uint8_t> RequestByte(std::uint8_t cmd, std::uint8_t ch);
  verrors::Result<std::uint16_t> RequestU16(std::uint8_t cmd, std::uint8_t ch);
  verrors::Error SetInRange(std::uint8_t cmd, std::uint8_t ch, std::uint8_t value, std::uint8_t lo,
                            std::uint8_t hi, std::string_view message);
  verrors::Error AmplitudeTooShort(std::string_view band) const;

  // Major (high byte) and minor version, filled by the first successful
  // version request; one word, so that no worker sees half of it.
  std::atomic<std::uint16_t> fw_{0};
};

}  // namespace velmor::devices::velmorq
