#pragma once
// Every statement the data model runs, each written once. Values are always
// bound as parameters ($1, $2, ...), never written into the text.
#include <cstddef>
#include <string_view>

namespace velmor::types::model::sql {

inline constexpr std::string_view kCheck = "SELECT version();";

// Tables in the order CleanAllTables empties them ("starts" is kept).
inline constexpr std::string_view kCleanOrder[] = {"logs",    "events", "users_log", "devices",
                                                   "circles", "tags",   "users",     "groups"};
inline constexpr std::string_view kCleanTable = "DELETE FROM ";

// Deletes of events, the journal and the system log remove their rows in
// batches: each statement picks at most a batch of the matching rows in
// timestamp order (through the table's timestamp index) and deletes them by
// their row address, so that one statement stays short however many rows are
// due. The tables have no index on id, so a batch named by id would scan the
// whole table each time. Each delete statement below is completed with its
// conditions and then kBatchEnd with the placeholder of the batch size. A
// zero begin is before every row, so that side is left open (kBatchFrom is
// added only for a begin that is set): a one-sided range lets the planner walk
// the timestamp index even before the table has statistics, where a range
// from the zero time makes it read and sort every due row for each batch.
inline constexpr std::string_view kBatchFrom = " AND timestamp >= $%d";
inline constexpr std::string_view kBatchEnd = " ORDER BY timestamp LIMIT $%d))";

// Tags.
inline constexpr std::string_view kGetTagByName = "SELECT id FROM tags WHERE name = $1";
inline constexpr std::string_view kPutTag = "INSERT INTO tags (name) VALUES ($1) RETURNING id";

// Operator data of circles and devices.
inline constexpr std::string_view kPutDeviceData =
    "INSERT INTO devices (id, type, tag_id, description, enabled) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (id) DO UPDATE SET type = excluded.type, tag_id = excluded.tag_id, "
    "description = excluded.description, enabled = excluded.enabled";
inline constexpr std::string_view kGetDeviceData =
    "SELECT devices.description, tags.name, devices.enabled FROM devices "
    "LEFT JOIN tags ON tags.id = devices.tag_id WHERE devices.id = $1 AND devices.type = $2";
inline constexpr std::string_view kGetDevicesDataAll =
    "SELECT devices.id, devices.type, devices.description, tags.name, devices.enabled FROM devices "
    "LEFT JOIN tags ON tags.id = devices.tag_id";

// Circles.
inline constexpr std::string_view kPutCircle =
    "INSERT INTO circles (id, type, max_devices_count, update_period, status_update_period, "
    "port_1_addr, port_1_timeout, port_1_type, port_2_addr, port_2_timeout, port_2_type, "
    "restore_broken_period, enabled, port_1_serial, port_2_serial) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
    "ON CONFLICT (id) DO UPDATE SET type = excluded.type, "
    "max_devices_count = excluded.max_devices_count, update_period = excluded.update_period, "
    "status_update_period = excluded.status_update_period, port_1_addr = excluded.port_1_addr, "
    "port_1_timeout = excluded.port_1_timeout, port_1_type = excluded.port_1_type, "
    "port_2_addr = excluded.port_2_addr, port_2_timeout = excluded.port_2_timeout, "
    "port_2_type = excluded.port_2_type, restore_broken_period = excluded.restore_broken_period, "
    "enabled = excluded.enabled, port_1_serial = excluded.port_1_serial, "
    "port_2_serial = excluded.port_2_serial";
inline constexpr std::string_view kSetCircleEnabled = "UPDATE circles SET enabled=$1 WHERE id = $2";
inline constexpr std::string_view kGetCircles =
    "SELECT id, type, max_devices_count, update_period, status_update_period, "
    "port_1_addr, port_1_timeout, port_1_type, port_2_addr, port_2_timeout, port_2_type, "
    "restore_broken_period, enabled, port_1_serial, port_2_serial FROM circles";
inline constexpr std::string_view kDelCircle = "DELETE FROM circles WHERE id = $1";

// Events.
// Followed by one "($1, …, $9)" group of values per row.
inline constexpr std::string_view kPutEvents =
    "INSERT INTO events (timestamp, type, circle_id, device_id, port_id, message, device_type, "
    "device_description, device_tag) VALUES ";
// The same for events an earlier, failed try may have stored: followed by one
// "($n, $1::timestamptz, …)" group per row (n the row's place) and
// kPutEventsUnstoredEnd, it inserts, in their order, the rows no stored row
// matches.
inline constexpr std::string_view kPutEventsUnstored =
    "INSERT INTO events (timestamp, type, circle_id, device_id, port_id, message, device_type, "
    "device_description, device_tag) SELECT v.ts, v.type, v.circle_id, v.device_id, v.port_id, "
    "v.message, v.device_type, v.device_description, v.device_tag FROM (VALUES ";
inline constexpr std::string_view kPutEventsUnstoredEnd =
    ") AS v(n, ts, type, circle_id, device_id, port_id, message, device_type, "
    "device_description, device_tag) WHERE NOT EXISTS (SELECT 1 FROM events e WHERE "
    "e.timestamp = v.ts AND e.type = v.type AND e.circle_id = v.circle_id AND "
    "e.device_id = v.device_id AND e.port_id IS NOT DISTINCT FROM v.port_id AND "
    "e.message = v.message) ORDER BY v.n";
// One page of events: $1 begin, $2 end, $3 rows; the next page continues
// after the last row's ($4 timestamp, $5 id). The row comparison lets the
// timestamp index start at that row, so every page is one short index scan.
inline constexpr std::string_view kGetEvents =
    "SELECT id, timestamp, type, circle_id, device_id, port_id, message, device_type, "
    "device_description, device_tag FROM events WHERE timestamp >= $1 AND timestamp <= $2";
inline constexpr std::string_view kGetEventsAfter = " AND (timestamp, id) < ($4, $5)";
inline constexpr std::string_view kGetEventsPage = " ORDER BY timestamp DESC, id DESC LIMIT $3";
inline constexpr std::string_view kClearEvents =
    "DELETE FROM events WHERE ctid = ANY(ARRAY(SELECT ctid FROM events";
inline constexpr std::string_view kClearEventsBoth = " WHERE timestamp >= $1 AND timestamp <= $2";
inline constexpr std::string_view kClearEventsFrom = " WHERE timestamp >= $1";
inline constexpr std::string_view kClearEventsUntil = " WHERE timestamp <= $1";

// Groups.
inline constexpr std::string_view kPutGroup =
    "INSERT INTO groups (name, read_access, write_access, configure_access) VALUES ($1, $2, $3, "
    "$4) "
    "ON CONFLICT (name) DO UPDATE SET name = excluded.name, read_access = excluded.read_access, "
    "write_access = excluded.write_access, configure_access = excluded.configure_access "
    "RETURNING id";
inline constexpr std::string_view kPutGroupWithID =
    "INSERT INTO groups (id, name, read_access, write_access, configure_access) "
    "VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (name) DO UPDATE SET id = excluded.id, name = excluded.name, "
    "read_access = excluded.read_access, write_access = excluded.write_access, "
    "configure_access = excluded.configure_access";
// After explicit IDs: moves the ID sequence past the highest ID (never back),
// so that the next PutGroup gets a free one.
inline constexpr std::string_view kMoveGroupIDsPastMax =
    "SELECT setval('groups_id_seq', "
    "GREATEST(s.last_value, (SELECT COALESCE(MAX(id), 0) FROM groups))) FROM groups_id_seq s";
inline constexpr std::string_view kGetGroupByID =
    "SELECT id, name, read_access, write_access, configure_access FROM groups WHERE id = $1";
inline constexpr std::string_view kGetGroupByName =
    "SELECT id, name, read_access, write_access, configure_access FROM groups WHERE name = $1";
inline constexpr std::string_view kGetGroups =
    "SELECT id, name, read_access, write_access, configure_access FROM groups";
inline constexpr std::string_view kDelGroup = "DELETE FROM groups WHERE id = $1";

// Users. A new password or disabling draws a new token generation, which
// ends every session of the user (a new user draws one by the column default).
inline constexpr std::string_view kPutUser =
    "INSERT INTO users (name, hash, group_id, is_enabled, is_hidden) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (name) DO UPDATE SET name = excluded.name, hash = excluded.hash, "
    "group_id = excluded.group_id, is_enabled = excluded.is_enabled, is_hidden = "
    "excluded.is_hidden, token_generation = CASE WHEN users.hash <> excluded.hash OR "
    "(users.is_enabled AND NOT excluded.is_enabled) THEN nextval('users_token_generation_seq') "
    "ELSE users.token_generation END "
    "RETURNING id, token_generation";
// An update that brings no password keeps the stored digest and never creates a user.
inline constexpr std::string_view kUpdateUserKeepHash =
    "UPDATE users SET group_id = $2, is_enabled = $3, is_hidden = $4, token_generation = CASE "
    "WHEN is_enabled AND NOT $3 THEN nextval('users_token_generation_seq') ELSE token_generation "
    "END WHERE name = $1 RETURNING id, hash, token_generation";
inline constexpr std::string_view kGetUserByName =
    "SELECT id, name, hash, group_id, is_enabled, token_generation FROM users WHERE name = $1 AND "
    "is_hidden = false";
inline constexpr std::string_view kGetUserByID =
    "SELECT id, name, hash, group_id, is_enabled, token_generation FROM users WHERE id = $1 AND "
    "is_hidden = false";
inline constexpr std::string_view kGetUsers =
    "SELECT id, name, hash, group_id, is_enabled, token_generation FROM users WHERE is_hidden = "
    "false";

// Journal of operator actions.
inline constexpr std::string_view kPutUsersLog =
    "INSERT INTO users_log (\"user\", timestamp, circle_id, device_id, port_id, action, details) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// Followed by the action condition when there is one, then by a page of rows.
inline constexpr std::string_view kGetUsersLogPage =
    "SELECT \"user\", timestamp, circle_id, device_id, port_id, action, id FROM users_log "
    "WHERE timestamp >= $1 AND timestamp <= $2";
inline constexpr std::string_view kDelUsersLogList =
    "DELETE FROM users_log WHERE ctid = ANY(ARRAY(SELECT ctid FROM users_log "
    "WHERE timestamp <= $1";
inline constexpr std::string_view kDelUsersLogAction = " AND action = $%d";
inline constexpr std::string_view kUsersLogAction = " AND action = $3";
// A page of the journal in the order of its rows: the rows after the last of
// the page before ($n id), so many rows ($m). The id index keeps every page
// one short scan; the table has no timestamp index.
inline constexpr std::string_view kUsersLogRowsAfter = " AND id > %s";
inline constexpr std::string_view kUsersLogRowsPage = " ORDER BY id LIMIT %s";

// System log.
inline constexpr std::string_view kPutSystemLog =
    "INSERT INTO logs (timestamp, level, message, full_message) VALUES ($1, $2, $3, $4)";
// Followed by the level condition when there is one, then by a page of rows.
inline constexpr std::string_view kGetSystemLogPage =
    "SELECT timestamp, level, message, full_message, id FROM logs WHERE timestamp >= $1 AND "
    "timestamp <= $2";
inline constexpr std::string_view kDelSystemLogList =
    "DELETE FROM logs WHERE ctid = ANY(ARRAY(SELECT ctid FROM logs WHERE timestamp <= $1";
// Followed by one placeholder per level, from $3 on, separated by ", ", and ")".
inline constexpr std::string_view kSystemLogLevels = " AND level IN (";

// A page of the system log, oldest first: the rows after the last row of the
// page before ($n timestamp, $n+1 id), so many rows ($m).
inline constexpr std::string_view kLogRowsAfter = " AND (timestamp, id) > (%s, %s)";
inline constexpr std::string_view kLogRowsPage = " ORDER BY timestamp, id LIMIT %s";

// Starts.
inline constexpr std::string_view kPutStart =
    "INSERT INTO starts (timestamp, checksum, version) VALUES ($1, $2, $3)";
inline constexpr std::string_view kGetStarts = "SELECT id,timestamp,checksum,version FROM starts";

// Alarm state. kPutAlarms is completed with one "($n, ...)" group of
// kAlarmColumns placeholders per row, then kPutAlarmsEnd.
inline constexpr std::string_view kAlarmColumnList =
    "circle_id, device_id, port_id, kind, active, acknowledged, activated_at, cleared_at, "
    "acknowledged_at, acknowledged_by, comment, shelved_until, shelve_reason, shelved_by, message, "
    "device_type, device_description, device_tag";
inline constexpr std::size_t kAlarmColumns = 18;
inline constexpr std::string_view kPutAlarms = "INSERT INTO alarms (%s) VALUES ";
inline constexpr std::string_view kPutAlarmsEnd =
    " ON CONFLICT ON CONSTRAINT alarms_pk DO UPDATE SET active = excluded.active, "
    "acknowledged = excluded.acknowledged, activated_at = excluded.activated_at, "
    "cleared_at = excluded.cleared_at, acknowledged_at = excluded.acknowledged_at, "
    "acknowledged_by = excluded.acknowledged_by, comment = excluded.comment, "
    "shelved_until = excluded.shelved_until, shelve_reason = excluded.shelve_reason, "
    "shelved_by = excluded.shelved_by, message = excluded.message, "
    "device_type = excluded.device_type, device_description = excluded.device_description, "
    "device_tag = excluded.device_tag";
inline constexpr std::string_view kGetAlarms = "SELECT %s FROM alarms";

}  // namespace velmor::types::model::sql
