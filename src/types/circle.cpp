/*
 * Holds one circle's configuration, presence, status, devices, link session and worker flags
 * behind one record lock that its devices share. Getters copy under a shared lock and setters
 * write under an exclusive one, while the *Locked helpers expect that lock to be held already.
 * WriteJSON keeps rendered text per lock generation, and discovery passes and reconnects are
 * claimed through flags tested and set in one locked step.
 */
#include "types/circle.h"

#include <mutex>

#include "devices/device.h"
#include "logging/registry.h"
#include "types/devices_scheme.h"
#include "types/json_fields.h"

namespace velmor::types {

// Each circle makes its own record lock; its devices must hold the same pointer, which AddDevice
// checks.
Circle::Circle(BaseCircle base) : mu_(std::make_shared<RecordLock>()), base_(std::move(base)) {}

std::shared_ptr<Circle> Circle::New(BaseCircle base) {
  // The constructor is private, so std::make_shared cannot reach it and the object is made with
  // new.
  return std::shared_ptr<Circle>(new Circle(std::move(base)));
}

verrors::Result<std::shared_ptr<Circle>> Circle::FromJSON(const util::Json& j) {
  if (auto err = detail::ExpectObject(j, "Circle")) return std::unexpected(err);
  BaseCircle base;
  if (auto err = base.ReadJSON(j)) return std::unexpected(err);
  auto c = New(std::move(base));
  // The list is built first, so all four reads run before any error is checked; the first failing
  // read in list order is returned and the half-filled circle is dropped.
  for (auto err : {detail::Read(j, "enabled", c->base_device_.Enabled),
                   detail::Read(j, "update_period", c->update_period_),
                   detail::Read(j, "status_update_period", c->status_update_period_),
                   detail::Read(j, "restore_broken_period", c->restore_broken_period_)}) {
    if (err) return std::unexpected(err);
  }
  return c;
}

BaseCircle Circle::Base() const {
  std::shared_lock lock(*mu_);
  return base_;
}

std::string Circle::ID() const {
  std::shared_lock lock(*mu_);
  return base_.ID;
}

std::string Circle::Type() const {
  std::shared_lock lock(*mu_);
  return base_.Type;
}

std::array<std::optional<converter::CirclePort>, 2> Circle::Ports() const {
  std::shared_lock lock(*mu_);
  return base_.Ports;
}

std::uint8_t Circle::MaxDevicesCount() const {
  std::shared_lock lock(*mu_);
  return base_.MaxDevicesCount;
}

void Circle::SetMaxDevicesCount(std::uint8_t n) {
  std::unique_lock lock(*mu_);
  base_.MaxDevicesCount = n;
}

DeviceInfo Circle::Info() const {
  std::shared_lock lock(*mu_);
  return {base_.ID, std::string(kDeviceInfoCircle), base_.Tag, base_.Description,
          base_device_.Enabled};
}

void Circle::SetInfo(const DeviceInfo& info) {
  std::unique_lock lock(*mu_);
  base_.Tag = info.Tag;
  base_.Description = info.Description;
  base_device_.Enabled = info.Enabled;
}

void Circle::SetDescriptionAndTag(std::string description, std::string tag) {
  std::unique_lock lock(*mu_);
  base_.Description = std::move(description);
  base_.Tag = std::move(tag);
}

BaseDevice Circle::Presence() const {
  std::shared_lock lock(*mu_);
  return base_device_;
}

void Circle::Found() {
  std::unique_lock lock(*mu_);
  const auto now = util::Time::Now();
  base_device_.Active = true;
  base_device_.FoundedAt = now;
  base_device_.UpdatedAt = now;
  // MissingAt goes back to zero, so the next loss records its own time.
  base_device_.MissingAt = {};
}

void Circle::Missing(bool with_devices) {
  std::unique_lock lock(*mu_);
  MissingLocked(with_devices);
}

void Circle::MissingLocked(bool with_devices) {
  const auto now = util::Time::Now();
  base_device_.Active = false;
  // Only the first loss since Found keeps its time; later calls move only UpdatedAt.
  if (base_device_.MissingAt.IsZero()) base_device_.MissingAt = now;
  base_device_.UpdatedAt = now;
  if (!with_devices) return;
  // Each device is marked missing while the circle's lock, which the device shares, is already
  // held.
  for (auto& [addr, device] : devices_) device->MissingLocked();
}

bool Circle::IsActive() const {
  std::shared_lock lock(*mu_);
  return base_device_.Active;
}

void Circle::SetActive(bool active) {
  std::unique_lock lock(*mu_);
  base_device_.Active = active;
}

verrors::Error Circle::Enable() {
  std::unique_lock lock(*mu_);
  base_device_.Enable();
  return {};
}

void Circle::Disable() {
  std::unique_lock lock(*mu_);
  base_device_.Disable();
  // Devices are switched off through their state directly, since the lock held here guards them
  // too.
  for (auto& [addr, device] : devices_) device->state_.Base.Disable();
}

bool Circle::IsEnabled() const {
  std::shared_lock lock(*mu_);
  return base_device_.Enabled;
}

CircleStatus Circle::GetStatus() const {
  std::shared_lock lock(*mu_);
  return status_;
}

void Circle::SetStatus(CircleStatus status) {
  std::unique_lock lock(*mu_);
  SetStatusLocked(std::move(status));
}

void Circle::SetStatusLocked(CircleStatus status) {
  // Checked before the move, which empties `status`. For example "unable to connect: timeout"
  // contains the phrase and marks the circle and its devices missing.
  const bool lost = status == kStatusNotConnected ||
                    status.String().find(kStatusUnableToConnect) != std::string::npos;
  status_ = std::move(status);
  if (lost) MissingLocked(true);
}

void Circle::SetActualStatus() {
  std::unique_lock lock(*mu_);
  SetStatusLocked(ActualStatusLocked());
}

CircleStatus Circle::ActualStatusLocked() const {
  // No devices gives NoDevices before broken_ or any device is looked at.
  if (devices_.empty()) return kStatusNoDevices;
  // Presence counts every device, disabled ones too.
  CircleStatus candidate = broken_ ? kStatusBroken : kStatusNormal;
  for (const auto& [addr, device] : devices_) {
    if (!device->state_.Base.Active) {
      candidate = kStatusDeviceLost;
      break;
    }
  }
  // Problems count enabled devices only; Off and RCActive are no problem.
  for (const auto& [addr, device] : devices_) {
    // Example: a broken circle with devices 1 and 2, device 2 inactive, gives DeviceLost; if
    // device 1 is also enabled with a problem, DeviceProblem wins over both.
    if (device->state_.Base.Enabled && device->HasProblemLocked()) return kStatusDeviceProblem;
  }
  return candidate;
}

bool Circle::IsBroken() const {
  std::shared_lock lock(*mu_);
  return broken_;
}

void Circle::SetBroken(bool broken) {
  std::unique_lock lock(*mu_);
  broken_ = broken;
}

void Circle::SetStateFallback(bool split, bool active, bool broken) {
  std::unique_lock lock(*mu_);
  broken_ = broken;
  base_device_.Active = active;
  // Index 0 is port 1: split gives TRX for both, otherwise TX for port 1 and RX for port 2.
  const converter::PortType roles[2] = {
      split ? converter::PortType::kTRX : converter::PortType::kTX,
      split ? converter::PortType::kTRX : converter::PortType::kRX};
  for (std::size_t i = 0; i < base_.Ports.size(); ++i) {
    if (base_.Ports[i]) base_.Ports[i]->Type = roles[i];
  }
  SetStatusLocked(ActualStatusLocked());
}

util::Duration Circle::UpdatePeriod() const {
  std::shared_lock lock(*mu_);
  return update_period_;
}

void Circle::SetUpdatePeriod(util::Duration d) {
  std::unique_lock lock(*mu_);
  update_period_ = d;
}

util::Duration Circle::StatusUpdatePeriod() const {
  std::shared_lock lock(*mu_);
  return status_update_period_;
}

void Circle::SetStatusUpdatePeriod(util::Duration d) {
  std::unique_lock lock(*mu_);
  status_update_period_ = d;
}

util::Duration Circle::RestoreBrokenPeriod() const {
  std::shared_lock lock(*mu_);
  return restore_broken_period_;
}

void Circle::SetRestoreBrokenPeriod(util::Duration d) {
  std::unique_lock lock(*mu_);
  restore_broken_period_ = d;
}

bool Circle::IsClosed() const {
  std::shared_lock lock(*mu_);
  return closed_;
}

bool Circle::WaitClosed(util::Duration d) const {
  // closed_mu_ is taken first and the predicate then takes mu_ for reading, the header's lock
  // order. The wait ends on timeout or on a notify that finds closed_ set.
  std::unique_lock lock(closed_mu_);
  return closed_cv_.wait_for(lock, d, [this] { return IsClosed(); });
}

bool Circle::IsReconnectInProgress() const {
  std::shared_lock lock(*mu_);
  return reconnect_in_progress_;
}

void Circle::SetReconnectInProgress(bool on) {
  std::unique_lock lock(*mu_);
  reconnect_in_progress_ = on;
}

bool Circle::TryStartReconnect() {
  std::unique_lock lock(*mu_);
  // Test and set happen under one exclusive lock, so of two concurrent callers exactly one gets
  // true.
  if (reconnect_in_progress_) return false;
  reconnect_in_progress_ = true;
  return true;
}

bool Circle::IsFindDevicesProgress() const {
  std::shared_lock lock(*mu_);
  return find_devices_progress_;
}

bool Circle::TryStartPass(bool background) {
  std::unique_lock lock(*mu_);
  if (pass_running_) {
    // Example: a background pass runs and a foreground request comes in. The flag is set and the
    // request gets false, and it can take the turn after that pass calls EndPass. Any other clash
    // just returns false.
    if (pass_background_ && !background) pass_give_way_ = true;
    return false;
  }
  pass_running_ = true;
  pass_background_ = background;
  pass_give_way_ = false;
  return true;
}

void Circle::PassGoesQuiet() {
  std::unique_lock lock(*mu_);
  pass_background_ = true;
}

bool Circle::GiveWay() const {
  std::shared_lock lock(*mu_);
  return pass_give_way_;
}

void Circle::EndPass() {
  std::unique_lock lock(*mu_);
  pass_running_ = false;
}

void Circle::SetFindDevicesProgress(bool on) {
  std::unique_lock lock(*mu_);
  find_devices_progress_ = on;
}

util::Duration Circle::LastPollCycle() const {
  std::shared_lock lock(*mu_);
  return last_poll_cycle_;
}

void Circle::SetLastPollCycle(util::Duration d) {
  std::unique_lock lock(*mu_);
  last_poll_cycle_ = d;
}

void Circle::MakeRequestQueues() {
  std::unique_lock lock(*mu_);
  // Capacity 0 means a send blocks until a listener takes it. Each call replaces all three queues,
  // and earlier holders keep the old ones.
  need_restart_ = std::make_shared<util::Channel<Request>>(0);
  need_update_ = std::make_shared<util::Channel<Request>>(0);
  need_status_update_ = std::make_shared<util::Channel<Request>>(0);
  if (!closed_) return;
  // A circle closed before it was started: its listeners end at once.
  for (const auto& q : {need_restart_, need_update_, need_status_update_}) q->Close();
}

RequestQueue Circle::NeedRestart() const {
  std::shared_lock lock(*mu_);
  return need_restart_;
}

RequestQueue Circle::NeedUpdate() const {
  std::shared_lock lock(*mu_);
  return need_update_;
}

RequestQueue Circle::NeedStatusUpdate() const {
  std::shared_lock lock(*mu_);
  return need_status_update_;
}

std::shared_ptr<converter::Circle> Circle::GetConnection() const {
  std::shared_lock lock(*mu_);
  return link_;
}

DeviceTable Circle::GetDevices() const {
  std::shared_lock lock(*mu_);
  return devices_;
}

std::shared_ptr<Device> Circle::GetDevice(std::uint8_t addr) const {
  std::shared_lock lock(*mu_);
  const auto it = devices_.find(addr);
  return it == devices_.end() ? nullptr : it->second;
}

void Circle::AddDevice(std::shared_ptr<Device> device) {
  // A device of another circle would be guarded by another lock.
  if (!device || device->mu_ != mu_ || device->circle_.lock().get() != this) return;
  std::unique_lock lock(*mu_);
  // Handing the link over only stores a reference in the driver.
  if (device->driver_ && link_) device->driver_->SetCircle(link_);
  devices_[device->Addr()] = std::move(device);
}

bool Circle::DelDevice(std::uint8_t addr) {
  std::unique_lock lock(*mu_);
  return devices_.erase(addr) > 0;
}

void Circle::ResetDevices() {
  std::unique_lock lock(*mu_);
  devices_.clear();
}

std::shared_ptr<DevicesScheme> Circle::Scheme() const {
  std::shared_lock lock(*mu_);
  return scheme_.lock();
}

void Circle::SetScheme(const std::shared_ptr<DevicesScheme>& scheme) {
  std::unique_lock lock(*mu_);
  scheme_ = scheme;
}

std::shared_ptr<Circle> Circle::Copy() const {
  // The level is read once, before the lock, so log lines are gathered only when they would be
  // printed.
  const bool debug = logging::Main().IsLevelEnabled(logging::Level::kDebug);
  Device::LogLines lines;
  auto copy = New();
  {
    std::shared_lock lock(*mu_);
    if (debug) lines.emplace_back("Copy circle, try to read lock it", FieldsLocked());
    // The copy is not shared yet: its fields are written without its lock.
    copy->link_ = link_;
    copy->base_ = base_;
    copy->base_device_ = base_device_;
    copy->broken_ = broken_;
    copy->status_ = status_;
    copy->update_period_ = update_period_;
    copy->status_update_period_ = status_update_period_;
    copy->restore_broken_period_ = restore_broken_period_;
    for (const auto& [addr, device] : devices_) {
      // Each device copy is made against the new circle under this circle's read lock; its log
      // lines are collected only in debug mode.
      copy->devices_.emplace(addr, device->CopyLocked(copy, debug ? &lines : nullptr));
    }
  }
  // Logging runs after the read lock is released, so no logger work happens while writers wait.
  for (auto& [message, fields] : lines) logging::Main().WithFields(fields).Debug(message);
  return copy;
}

util::Json Circle::JSON() const {
  std::string text;
  util::JsonWriter w(text);
  WriteJSON(w);
  return util::Json::parse(text);
}

void Circle::WriteJSON(util::JsonWriter& w, JSONParts parts) const {
  std::shared_lock lock(*mu_);
  // Live options sit behind the parameter set's own lock: always written.
  if (parts.live_options) return WriteJSONLocked(w, parts);
  // Slot 1 holds text with commands and slot 0 text without; each slot is reused on its own.
  KeptText& kept = kept_text_[parts.commands ? 1 : 0];
  // Read under the shared lock, so it cannot change while this text is checked or written.
  // Example: text kept at generation 7 is reused while the lock still reports 7; a change that
  // moves it on renders afresh.
  const auto generation = mu_->Generation();
  std::shared_ptr<const std::string> text;
  {
    // Several readers can hold the shared lock at once, so the kept slots need their own mutex,
    // taken after mu_.
    std::lock_guard text_lock(text_mu_);
    if (kept.text && kept.generation == generation) text = kept.text;
  }
  if (!text) {
    std::string fresh;
    util::JsonWriter fresh_writer(fresh);
    // Rendering happens outside text_mu_, so two readers may both render; the last one to store
    // its text wins, and both are for the same generation.
    WriteJSONLocked(fresh_writer, parts);
    text = std::make_shared<const std::string>(std::move(fresh));
    std::lock_guard text_lock(text_mu_);
    kept = {generation, text};
  }
  w.Raw(*text);
}

void Circle::WriteJSONLocked(util::JsonWriter& w, JSONParts parts) const {
  w.BeginObject();
  base_.WriteMembers(w);
  w.Key("devices");
  detail::WriteDecimalKeyed(
      w, devices_, [&](const std::shared_ptr<Device>& d) { d->WriteJSONLocked(w, parts); });
  base_device_.WriteMembers(w);
  w.Key("status").String(status_.String());
  w.Key("broken").Bool(broken_);
  w.Key("update_period").Int(update_period_.count());
  w.Key("status_update_period").Int(status_update_period_.count());
  w.Key("restore_broken_period").Int(restore_broken_period_.count());
  w.EndObject();
}

verrors::Fields Circle::Fields() const {
  std::shared_lock lock(*mu_);
  return FieldsLocked();
}

verrors::Fields Circle::FieldsLocked() const {
  verrors::Fields f;
  f["circle_id"] = base_.ID;
  // A port key appears only for a port that exists: a circle with only port 2 logs port_2 alone.
  if (base_.Ports[0]) f["port_1"] = base_.Ports[0]->Addr;
  if (base_.Ports[1]) f["port_2"] = base_.Ports[1]->Addr;
  f["circle_type"] = base_.Type;
  f["circle_status"] = status_.String();
  f["circle_enabled"] = base_device_.Enabled;
  return f;
}

}  // namespace velmor::types
