// Circles, the operator data of circles and devices, and events.
#include <array>

#include "converter/port.h"
#include "db/text.h"
#include "types/circle.h"
#include "types/device.h"
#include "types/device_info.h"
#include "types/devices_scheme.h"
#include "types/event.h"
#include "types/model/pgsql.h"
#include "types/model/statements.h"
#include "types/port.h"

namespace velmor::types::model {
namespace {

// The operator data upsert has a fixed deadline of its own.
constexpr auto kDeviceDataTimeout = std::chrono::seconds(10);

// Widths of the events table's varchar columns, in characters.
constexpr std::size_t kEventCircleIDChars = 200;
constexpr std::size_t kEventTextChars = 100;  // device_type, device_tag
// Values of one events row.
constexpr std::size_t kEventColumns = 9;

// The members of a port's JSON form that are not serial settings.
constexpr std::array<std::string_view, 3> kPortMembers = {"addr", "timeout", "type"};

// A port's serial settings as a JSON object keyed by the settings' field
// names, or nothing when the port has none.
std::optional<util::Json> SerialJson(const std::optional<converter::CirclePort>& port) {
  // No port, or a port without serial settings, gives null, which MakePort reads back as a port
  // with no Config.
  if (!port || !port->Config) return std::nullopt;
  util::Json all = converter::ToJson(*port);
  // What remains after dropping addr, timeout and type, which have columns of their own, is the
  // serial settings object stored in the jsonb column.
  for (auto key : kPortMembers) all.erase(std::string(key));
  return all;
}

// The port of one circles row.
struct PortColumns {
  std::string addr;
  util::Duration timeout{};
  int type = 0;
  // The port's jsonb column; absent or null means the port has no serial settings.
  std::optional<util::Json> serial;
};

// Builds the port from its columns. With a serial object, addr, timeout and type are put back into
// it and the whole is parsed by CirclePortFromJson, reversing SerialJson; a non-null value that is
// not an object is an error. For example a stored {} parses with no Config, which is then replaced
// by a default Config.
verrors::Result<converter::CirclePort> MakePort(const PortColumns& c) {
  converter::CirclePort port{.Addr = c.addr,
                             .Timeout = c.timeout,
                             .Type = static_cast<converter::PortType>(c.type),
                             .Config = std::nullopt};
  if (!c.serial || c.serial->is_null()) return port;
  if (!c.serial->is_object())
    return std::unexpected(verrors::Error::Plain("serial settings are not an object"));
  util::Json all = *c.serial;
  all["addr"] = c.addr;
  all["timeout"] = c.timeout.count();
  all["type"] = c.type;
  auto port_read = converter::CirclePortFromJson(all);
  // An object without members still says the port has serial settings.
  if (port_read && !port_read->Config) port_read->Config = serial::Config{};
  return port_read;
}

}  // namespace

// Tags and operator data.

verrors::Result<std::optional<Pgsql::Tag>> Pgsql::getTagByName(const std::string& name,
                                                               db::Deadline deadline) {
  // Returns nothing when no tag has the name; when several match, the id of the first row returned
  // is used.
  auto rows = pool_->Query(deadline, sql::kGetTagByName, name);
  const auto context = [&] { return util::Sprintf("unable to get Tag with name=%s", name); };
  if (!rows) return std::unexpected(Wrap(context(), rows.error()));
  if (rows->Size() == 0) return std::nullopt;
  auto id = (*rows)[0].Get<std::int64_t>(0);
  if (!id) return std::unexpected(Wrap(context(), id.error()));
  return Tag{*id, name};
}

verrors::Result<Pgsql::Tag> Pgsql::putTag(const std::string& name, db::Deadline deadline) {
  auto rows = pool_->Query(deadline, sql::kPutTag, name);
  const auto context = [&] { return util::Sprintf("unable to insert new Tag with name=%s", name); };
  if (!rows) return std::unexpected(Wrap(context(), rows.error()));
  // The insert returns the new id in one row; any other row count is reported as an error.
  auto id = rows->Size() == 1 ? (*rows)[0].Get<std::int64_t>(0)
                              : std::unexpected(verrors::Error::Plain("no id returned"));
  if (!id) return std::unexpected(Wrap(context(), id.error()));
  return Tag{*id, name};
}

// Finds the tag by name, inserting it when missing, then upserts the devices row keyed by its id.
// An empty tag stores a null tag_id. All three statements share one deadline taken at the start,
// so together they get ten seconds.
verrors::Error Pgsql::putDeviceData(const DeviceInfo& info) {
  const auto deadline = db::After(kDeviceDataTimeout);
  std::optional<std::int64_t> tag_id;
  if (!info.Tag.empty()) {
    auto found = getTagByName(info.Tag, deadline);
    if (!found) return found.error();
    if (*found) {
      tag_id = (*found)->id;
    } else {
      auto made = putTag(info.Tag, deadline);
      if (!made) return made.error();
      tag_id = made->id;
    }
  }
  if (auto err = pool_->Exec(deadline, sql::kPutDeviceData, info.ID, info.DeviceType, tag_id,
                             info.Description, info.Enabled)) {
    return Wrap("unable to put device data", err);
  }
  return {};
}

// Reads the row matching both id and type. No row leaves info untouched and is not an error; a
// null column leaves the matching field at the caller's value.
verrors::Error Pgsql::getDevicesData(DeviceInfo& info) {
  auto rows = pool_->Query(Deadline(), sql::kGetDeviceData, info.ID, info.DeviceType);
  if (!rows) return Wrap("unable to get device info", rows.error());
  if (rows->Size() == 0) return {};
  std::optional<std::string> description, tag;
  std::optional<bool> enabled;
  if (auto err = (*rows)[0].Scan(description, tag, enabled))
    return Wrap("unable to get device info", err);
  if (description) info.Description = *description;
  if (tag) info.Tag = *tag;
  if (enabled) info.Enabled = *enabled;
  return {};
}

verrors::Error Pgsql::PutDeviceData(const DeviceInfo& info) { return putDeviceData(info); }

verrors::Error Pgsql::PutDevicesDataAll(const std::vector<DeviceInfo>& list) {
  // Each entry is its own statement: the first failure stops the loop and the entries written
  // before it stay stored.
  for (const auto& info : list) {
    if (auto err = putDeviceData(info)) return err;
  }
  return {};
}

// A scan failure ends the read with the rows read so far and the error; a null description or tag
// becomes an empty string.
Partial<std::vector<DeviceInfo>> Pgsql::GetDevicesDataAll() {
  Partial<std::vector<DeviceInfo>> out;
  auto rows = pool_->Query(Deadline(), sql::kGetDevicesDataAll);
  if (!rows) {
    out.err = Wrap("unable to get device info list", rows.error());
    return out;
  }
  for (const db::Row row : *rows) {
    DeviceInfo info;
    std::optional<std::string> description, tag;
    if (auto err = row.Scan(info.ID, info.DeviceType, description, tag, info.Enabled)) {
      out.err = Wrap("unable to get device info from row", err);
      return out;
    }
    info.Description = description.value_or("");
    info.Tag = tag.value_or("");
    out.value.push_back(std::move(info));
  }
  return out;
}

verrors::Error Pgsql::PutDevice(const Device& device) { return putDeviceData(device.Info()); }

verrors::Error Pgsql::GetDevice(Device& device) {
  DeviceInfo info;
  info.ID = device.ID();
  // The operator data is looked up under the device type, so a row stored under the circle type
  // with the same id is not read here.
  info.DeviceType = kDeviceInfoDevice;
  if (auto err = getDevicesData(info)) return err;
  device.SetInfo(info);
  return {};
}

// Circles.

verrors::Error Pgsql::PutCircle(const Circle& circle) {
  // The operator data is written first; when that fails the circles row is left as it was.
  if (auto err = putDeviceData(circle.Info())) return err;
  const auto ports = circle.Ports();
  // An absent port writes an empty address, zero timeout and type 0, and SerialJson gives null, so
  // each NOT NULL port column still gets a value.
  const auto addr = [&](int i) { return ports[i] ? ports[i]->Addr : std::string(); };
  const auto timeout = [&](int i) { return ports[i] ? ports[i]->Timeout : util::Duration{}; };
  const auto type = [&](int i) { return ports[i] ? static_cast<int>(ports[i]->Type) : 0; };
  // The arguments follow $1 to $15 of kPutCircle; on conflict every column but the id is replaced.
  if (auto err = pool_->Exec(Deadline(), sql::kPutCircle, circle.ID(), circle.Type(),
                             static_cast<int>(circle.MaxDevicesCount()), circle.UpdatePeriod(),
                             circle.StatusUpdatePeriod(), addr(0), timeout(0), type(0), addr(1),
                             timeout(1), type(1), circle.RestoreBrokenPeriod(), circle.IsEnabled(),
                             SerialJson(ports[0]), SerialJson(ports[1]))) {
    return Wrap("unable to put circle", err);
  }
  return {};
}

verrors::Error Pgsql::SetCircleEnabled(const Circle& circle) {
  // As in PutCircle the operator data goes first; only the enabled column of the circles row is
  // changed.
  if (auto err = putDeviceData(circle.Info())) return err;
  if (auto err = pool_->Exec(Deadline(), sql::kSetCircleEnabled, circle.IsEnabled(), circle.ID())) {
    return Wrap("unable to put circle enabled field", err);
  }
  return {};
}

// Builds one circle per row. A failed query gives an empty list; a row that fails to scan or has
// an unreadable serial value ends the read, returning the circles built before it and the error.
Partial<std::vector<std::shared_ptr<Circle>>> Pgsql::GetCircles() {
  Partial<std::vector<std::shared_ptr<Circle>>> out;
  auto rows = pool_->Query(Deadline(), sql::kGetCircles);
  if (!rows) {
    out.err = Wrap("unable to get all circles", rows.error());
    return out;
  }
  for (const db::Row row : *rows) {
    BaseCircle base;
    std::uint8_t max_devices = 0;
    util::Duration update{}, status_update{}, restore_broken{};
    std::array<PortColumns, 2> ports;
    bool enabled = false;
    auto err = row.Scan(base.ID, base.Type, max_devices, update, status_update, ports[0].addr,
                        ports[0].timeout, ports[0].type, ports[1].addr, ports[1].timeout,
                        ports[1].type, restore_broken, enabled, ports[0].serial, ports[1].serial);
    // Runs only while no error is set, so a scan failure skips the ports and the first bad port
    // stops the rest.
    for (std::size_t i = 0; i < ports.size() && !err; ++i) {
      auto port = MakePort(ports[i]);
      if (port)
        base.Ports[i] = std::move(*port);
      else
        err = port.error();
    }
    if (err) {
      out.err = Wrap("unable to scan record for get all circles", err);
      return out;
    }
    base.MaxDevicesCount = max_devices;
    auto circle = Circle::New(std::move(base));
    circle->SetUpdatePeriod(update);
    circle->SetStatusUpdatePeriod(status_update);
    circle->SetRestoreBrokenPeriod(restore_broken);
    // Enable's result is discarded; the circle is returned either way.
    if (enabled) {
      (void)circle->Enable();
    } else {
      circle->Disable();
    }
    out.value.push_back(std::move(circle));
  }
  return out;
}

verrors::Error Pgsql::GetCircle(Circle& circle) {
  DeviceInfo info;
  info.ID = circle.ID();
  info.DeviceType = kDeviceInfoCircle;
  if (auto err = getDevicesData(info)) return err;
  circle.SetInfo(info);
  return {};
}

verrors::Error Pgsql::DelCircle(const Circle& circle) {
  if (auto err = pool_->Exec(Deadline(), sql::kDelCircle, circle.ID()))
    return Wrap("unable to delete circle", err);
  return {};
}

// Events.

verrors::Error Pgsql::PutEvent(const Event& event) {
  // A single event is a one-row batch written as new, without the check for rows already stored.
  const Event* one[] = {&event};
  return InsertEvents(one, EventWrite::kNew);
}

// Inserts all events in one statement, so the count is either every event or, on error, not set at
// all.
Partial<std::size_t> Pgsql::PutEvents(std::span<const std::shared_ptr<const Event>> events,
                                      EventWrite write) {
  std::vector<const Event*> rows;
  rows.reserve(events.size());
  for (const auto& e : events) rows.push_back(e.get());
  Partial<std::size_t> out;
  out.err = InsertEvents(rows, write);
  if (!out.err) out.value = events.size();
  return out;
}

verrors::Error Pgsql::InsertEvents(std::span<const Event* const> events, EventWrite write) {
  if (events.empty()) return {};
  // Rows of a VALUES list that is read as a table need their column types.
  static constexpr std::array<std::string_view, kEventColumns> kCasts = {
      "::timestamptz", "::varchar", "::varchar", "::integer", "::integer",
      "::text",        "::varchar", "::text",    "::varchar"};
  const bool maybe_stored = write == EventWrite::kMaybeStored;
  // kMaybeStored picks the INSERT ... SELECT over a VALUES list that skips rows matching one
  // already stored; any other write is a plain multi-row INSERT.
  std::string statement(maybe_stored ? sql::kPutEventsUnstored : sql::kPutEvents);
  std::vector<db::Param> params;
  params.reserve(events.size() * kEventColumns);
  for (std::size_t row = 0; row < events.size(); ++row) {
    // The caller's event may be read by other workers at the same time (the
    // bus offers it to consumers while it is stored), so a copy is filled.
    Event event = *events[row];
    event.FillFromReferences();
    // An event without a port keeps no port number, so that history does not
    // later attribute it to the device's first port.
    const std::optional<int> port_id =
        (event.Port || event.PortID != 0) ? std::optional<int>(event.PortID) : std::nullopt;
    // Texts are made storable and cut to their columns: one long tag or a stray
    // byte in a description must not keep a device's alarms out of history.
    for (auto&& p : {db::ToParam(event.Time), db::ToParam(event.Type.String()),
                     db::ToParam(db::ValidText(event.CircleID, kEventCircleIDChars)),
                     db::ToParam(static_cast<int>(event.DeviceID)), db::ToParam(port_id),
                     db::ToParam(db::ValidText(event.Message)),
                     db::ToParam(db::ValidText(event.DeviceType, kEventTextChars)),
                     db::ToParam(db::ValidText(event.DeviceDescription)),
                     db::ToParam(db::ValidText(event.DeviceTag, kEventTextChars))}) {
      params.push_back(p);
    }
    statement += row == 0 ? "(" : ", (";
    // The row's place goes into the text as a literal first column, n, by which
    // kPutEventsUnstoredEnd orders the insert.
    if (maybe_stored) statement += util::Sprintf("%d, ", row);
    // Example: for the second event params holds 18 values, so first is 10 and the group reads
    // "(1, $10::timestamptz, $11::varchar, ..., $18::varchar)"; the plain form gives ", ($10, ...,
    // $18)".
    const std::size_t first = params.size() - kEventColumns + 1;
    for (std::size_t i = first; i <= params.size(); ++i) {
      statement += util::Sprintf("$%d", i);
      if (maybe_stored) statement += kCasts[i - first];
      statement += i == params.size() ? ")" : ", ";
    }
  }
  // Only the unstored form needs a tail; the plain INSERT ends with its last group.
  if (maybe_stored) statement += sql::kPutEventsUnstoredEnd;
  if (auto rows = pool_->QueryParams(Deadline(), statement, params); !rows) {
    return Wrap("unable to insert new Event", rows.error());
  }
  return {};
}

// Reads one page, newest first: events between begin and end inclusive, at most rows of them,
// after the given key when there is one. A failed query reports the statement text; a scan failure
// returns the events read before it with the error.
Partial<EventList> Pgsql::GetEventsPage(const DevicesScheme* scheme, util::Time begin,
                                        util::Time end, const std::optional<EventKey>& after,
                                        std::size_t rows) {
  Partial<EventList> out;
  std::string statement(sql::kGetEvents);
  std::vector<db::Param> params = {db::ToParam(begin), db::ToParam(end), db::ToParam(rows)};
  // The key adds $4 and $5 only when given, so the parameter count matches the text.
  if (after) {
    statement += sql::kGetEventsAfter;
    params.push_back(db::ToParam(after->time));
    params.push_back(db::ToParam(after->id));
  }
  statement += sql::kGetEventsPage;
  auto read = pool_->QueryParams(Deadline(), statement, params);
  if (!read) {
    out.err = Wrap(util::Sprintf("unable to get events (%s)", statement), read.error());
    return out;
  }
  out.value.reserve(static_cast<std::size_t>(read->Size()));
  for (const db::Row row : *read) {
    auto e = std::make_shared<Event>();
    std::string type;
    std::optional<std::string> circle_id, device_type, device_description, device_tag;
    std::optional<std::int64_t> device_id, port_id;
    if (auto err = row.Scan(e->ID, e->Time, type, circle_id, device_id, port_id, e->Message,
                            device_type, device_description, device_tag)) {
      out.err = Wrap("unable to scan record by get events", err);
      return out;
    }
    e->Type = type;
    if (circle_id) {
      e->CircleID = *circle_id;
      // Without a scheme, or when the scheme has no such circle, Circle stays empty, and neither
      // device nor port is resolved below.
      if (scheme) e->Circle = scheme->GetCircle(*circle_id);
    }
    // Numbers are kept even when the device or port has left the live
    // scheme since: history must still say where an event came from.
    if (e->Circle && device_id && *device_id >= 0 && *device_id <= 0xFF) {
      e->DeviceID = static_cast<std::uint8_t>(*device_id);
      e->Device = e->Circle->GetDevice(e->DeviceID);
    }
    // A stored 254 becomes PortID 255; 255 is not accepted, since adding one would not fit in a
    // byte.
    if (e->Device && port_id && *port_id >= 0 && *port_id < 0xFF) {
      e->Port = e->Device->GetPort(static_cast<std::uint8_t>(*port_id));
      // History numbers ports from 1; live events carry the stored number.
      e->PortID = static_cast<std::uint8_t>(*port_id + 1);
    }
    if (device_type) e->DeviceType = *device_type;
    if (device_description) e->DeviceDescription = *device_description;
    if (device_tag) e->DeviceTag = *device_tag;
    out.value.push_back(std::move(e));
  }
  return out;
}

// A zero begin or end leaves that side open, and both zero add no condition, so every event
// matches. The statement is left open inside its subselect and handed with its parameters to
// deleteInBatches.
verrors::Error Pgsql::ClearEvents(util::Time begin, util::Time end) {
  std::string statement(sql::kClearEvents);
  std::vector<db::Param> params;
  if (!begin.IsZero() && !end.IsZero()) {
    statement += sql::kClearEventsBoth;
    params = {db::ToParam(begin), db::ToParam(end)};
  } else if (!begin.IsZero()) {
    statement += sql::kClearEventsFrom;
    params = {db::ToParam(begin)};
  } else if (!end.IsZero()) {
    statement += sql::kClearEventsUntil;
    params = {db::ToParam(end)};
  }
  return deleteInBatches("unable to delete events", std::move(statement), std::move(params));
}

}  // namespace velmor::types::model
