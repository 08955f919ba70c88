#pragma once
// One circle of the scheme: its configuration, its link session, the devices
// found on it and its live state.
//
// The circle's lock (record_lock.h) also guards its devices and their ports.
// Operations that talk to the link (Close, SetConnection) read what they need
// under the lock and call the link without it.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/base_circle.h"
#include "types/base_device.h"
#include "types/circle_status.h"
#include "types/device.h"
#include "types/device_info.h"
#include "types/line_share.h"
#include "types/record_lock.h"
#include "util/channel.h"
#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::converter {
class Circle;  // converter/circle.h
}
namespace velmor::logging {
class Logger;
}

namespace velmor::types {

class DevicesScheme;

// A request on one of a circle's signal queues. A restart request names the
// session that failed, so that a failure reported while that session was
// being replaced does not replace its successor too.
struct Request {
  std::weak_ptr<converter::Circle> link{};
};
// A signal queue of capacity 0: a send completes when a listener takes it.
using RequestQueue = std::shared_ptr<util::Channel<Request>>;

using DeviceTable = std::map<std::uint8_t, std::shared_ptr<Device>>;

class Circle : public std::enable_shared_from_this<Circle> {
 public:
  // A circle with its configuration only.
  static std::shared_ptr<Circle> New(BaseCircle base = {});
  // A circle from its JSON form: the configured members (id, type,
  // description, tag, ports, max_devices_count), enabled and the three
  // periods. Members of the live state are not read.
  static verrors::Result<std::shared_ptr<Circle>> FromJSON(const util::Json& j);

  // Configuration.
  BaseCircle Base() const;
  std::string ID() const;
  std::string Type() const;
  std::array<std::optional<converter::CirclePort>, 2> Ports() const;
  std::uint8_t MaxDevicesCount() const;
  void SetMaxDevicesCount(std::uint8_t n);
  // ID, "circle", Tag, Description, Enabled.
  DeviceInfo Info() const;
  // Takes Tag, Description and Enabled as stored.
  void SetInfo(const DeviceInfo& info);
  // The operator's texts only.
  void SetDescriptionAndTag(std::string description, std::string tag);

  // Presence and switching.
  BaseDevice Presence() const;
  // Active, found and updated now, no longer missing; devices untouched.
  void Found();
  // Inactive, missing since now unless already, updated now; with
  // `with_devices` also every device missing and every port inactive.
  void Missing(bool with_devices);
  bool IsActive() const;
  void SetActive(bool active);
  verrors::Error Enable();  // always succeeds
  // Disables the circle and every device.
  void Disable();
  bool IsEnabled() const;

  // Status.
  CircleStatus GetStatus() const;
  // Stores the text; "not connected" or a text containing "unable to
  // connect" also marks the circle and all its devices missing.
  void SetStatus(CircleStatus status);
  // The status computed from the circle's content (status rules).
  void SetActualStatus();
  bool IsBroken() const;
  void SetBroken(bool broken);
  // Broken and Active as given; ports 1 and 2 both TRX when split, else TX
  // and RX; then SetActualStatus. A session made from Ports() afterwards
  // opens the ports in the new roles.
  void SetStateFallback(bool split, bool active, bool broken);

  // Periods; 0 = none (RestoreBrokenPeriod: the runtime's default).
  util::Duration UpdatePeriod() const;
  void SetUpdatePeriod(util::Duration d);
  util::Duration StatusUpdatePeriod() const;
  void SetStatusUpdatePeriod(util::Duration d);
  util::Duration RestoreBrokenPeriod() const;
  void SetRestoreBrokenPeriod(util::Duration d);

  // Life of the runtime's workers.
  bool IsClosed() const;
  // Marks the circle closed, wakes every WaitClosed, closes the signal
  // queues (their listeners end) and then the link session, if any.
  void Close();
  // Sleeps for `d` or until the circle is closed, whichever comes first;
  // true when the circle is closed. The circle's workers sleep here, so a
  // closed circle's workers end at once, not at their next wake-up.
  bool WaitClosed(util::Duration d) const;
  bool IsReconnectInProgress() const;
  void SetReconnectInProgress(bool on);
  // Sets ReconnectInProgress unless it is set already; true when it was set here.
  bool TryStartReconnect();
  bool IsFindDevicesProgress() const;
  void SetFindDevicesProgress(bool on);
  // One discovery pass at a time: true when this caller may run one (and
  // must call EndPass when it ends), false while another runs. A quiet
  // (background) pass gives way: a request for another pass asks it to end
  // (GiveWay), and takes the turn once it has.
  bool TryStartPass(bool background);
  void EndPass();
  bool GiveWay() const;
  // The running pass goes on quietly from here, and gives way as above.
  void PassGoesQuiet();
  // How the polls and the discovery probes share the circle's line.
  LineShare& Line() const { return line_; }
  // How long the last complete status poll of every device took (metrics).
  util::Duration LastPollCycle() const;
  void SetLastPollCycle(util::Duration d);

  // Signal queues; absent until MakeRequestQueues.
  void MakeRequestQueues();
  RequestQueue NeedRestart() const;
  RequestQueue NeedUpdate() const;
  RequestQueue NeedStatusUpdate() const;

  // The link session; may be absent.
  std::shared_ptr<converter::Circle> GetConnection() const;
  // Hands `link` to every device's driver and stores it in one locked step
  // (a device added meanwhile cannot keep the old link), then starts its four
  // listeners (events, errors, debug commands, debug replies).
  void SetConnection(std::shared_ptr<converter::Circle> link);
  // The circle's commands logger, made on first use.
  std::shared_ptr<logging::Logger> CommandsLogger();

  // Devices.
  DeviceTable GetDevices() const;
  std::shared_ptr<Device> GetDevice(std::uint8_t addr) const;
  // Adds or replaces the device under its address and hands its driver the
  // circle's current link (discovery may have made it on a link replaced
  // since); a device made for another circle is ignored.
  void AddDevice(std::shared_ptr<Device> device);
  // Removes the device at `addr`; false when there is none.
  bool DelDevice(std::uint8_t addr);
  // Replaces the table by an empty one.
  void ResetDevices();

  // The scheme that holds the circle; none for a copy or a loose circle.
  std::shared_ptr<DevicesScheme> Scheme() const;
  void SetScheme(const std::shared_ptr<DevicesScheme>& scheme);

  // A snapshot taken under the read lock: configuration, presence, status,
  // Broken, periods, the link session and a copy of every device. No owner
  // scheme, signal queues or commands logger; the runtime flags are false.
  std::shared_ptr<Circle> Copy() const;
  // id, type, description, tag, ports, max_devices_count, devices, active,
  // founded_at, missing_at, updated_at, enabled, missing, status, broken,
  // update_period, status_update_period, restore_broken_period.
  util::Json JSON() const;
  // The same, written as text. Without live options the text is kept and
  // written again only after a change to the circle's records.
  void WriteJSON(util::JsonWriter& w, JSONParts parts = {}) const;
  // circle_id, port_1 and port_2 (address of each present port),
  // circle_type, circle_status, circle_enabled.
  verrors::Fields Fields() const;
  verrors::Fields LogFields() const { return Fields(); }

 private:
  friend class Device;
  friend class Port;
  friend class DevicesScheme;
  explicit Circle(BaseCircle base);

  void MissingLocked(bool with_devices);
  void SetStatusLocked(CircleStatus status);
  CircleStatus ActualStatusLocked() const;
  void WriteJSONLocked(util::JsonWriter& w, JSONParts parts) const;
  verrors::Fields FieldsLocked() const;
  void StartListeners(const std::shared_ptr<converter::Circle>& link);

  const RecordLockPtr mu_;  // guards everything below but the commands logger
  std::weak_ptr<DevicesScheme> scheme_;
  std::shared_ptr<converter::Circle> link_;
  BaseCircle base_;
  DeviceTable devices_;
  BaseDevice base_device_;
  CircleStatus status_;
  bool broken_ = false;
  util::Duration update_period_{};
  util::Duration status_update_period_{};
  util::Duration restore_broken_period_{};
  bool closed_ = false;
  RequestQueue need_restart_;
  RequestQueue need_update_;
  RequestQueue need_status_update_;
  bool reconnect_in_progress_ = false;
  bool find_devices_progress_ = false;
  bool pass_running_ = false;
  bool pass_background_ = false;
  bool pass_give_way_ = false;
  util::Duration last_poll_cycle_{};
  mutable LineShare line_;  // has its own lock

  // The last text of WriteJSON, with and without commands, and the lock's
  // generation it was written at. Taken after mu_.
  struct KeptText {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> text;
  };
  mutable std::mutex text_mu_;
  mutable KeptText kept_text_[2];

  // WaitClosed sleeps on closed_cv_ under closed_mu_; Close notifies under it
  // after setting closed_, so no wake-up is lost. Taken before mu_, never after.
  mutable std::mutex closed_mu_;
  mutable std::condition_variable closed_cv_;

  std::mutex logger_mu_;  // guards commands_logger_, so that one is made
  std::shared_ptr<logging::Logger> commands_logger_;
};

}  // namespace velmor::types
