// Alarm state rows.
#include "db/text.h"
#include "types/alarm.h"
#include "types/model/pgsql.h"
#include "types/model/statements.h"
#include "util/format.h"

namespace velmor::types::model {
namespace {

// Widths of the alarms table's varchar columns, in characters.
constexpr std::size_t kAlarmCircleIDChars = 200;
constexpr std::size_t kAlarmShortChars = 100;  // kind, acknowledged_by, shelved_by, device texts

// Maps a zero time to null, because the alarms table keeps unset times as null; GetAlarms turns
// null back into a zero time with value_or.
std::optional<util::Time> Stored(const util::Time& t) {
  return t.IsZero() ? std::nullopt : std::optional<util::Time>(t);
}

}  // namespace

// Reads every alarm row. A failed query returns an empty list with the error; a row that fails to
// scan ends the read, returning the alarms read before it along with the error.
Partial<std::vector<Alarm>> Pgsql::GetAlarms() {
  Partial<std::vector<Alarm>> out;
  auto read = pool_->Query(Deadline(), util::Sprintf(sql::kGetAlarms, sql::kAlarmColumnList));
  if (!read) {
    out.err = Wrap("unable to get alarms", read.error());
    return out;
  }
  out.value.reserve(static_cast<std::size_t>(read->Size()));
  for (const db::Row row : *read) {
    Alarm a;
    auto& s = a.State;
    // The four time columns may be null, so they are scanned into optionals; the scan order must
    // follow kAlarmColumnList, which the query selects.
    std::optional<util::Time> activated, cleared, acknowledged, shelved;
    if (auto err = row.Scan(a.Point.CircleID, a.Point.DeviceID, a.Point.PortID, a.Point.Kind,
                            s.Active, s.Acknowledged, activated, cleared, acknowledged,
                            s.AcknowledgedBy, s.Comment, shelved, s.ShelveReason, s.ShelvedBy,
                            a.Message, a.DeviceType, a.DeviceDescription, a.DeviceTag)) {
      out.err = Wrap("unable to scan alarm", err);
      return out;
    }
    s.ActivatedAt = activated.value_or(util::Time());
    s.ClearedAt = cleared.value_or(util::Time());
    s.AcknowledgedAt = acknowledged.value_or(util::Time());
    s.ShelvedUntil = shelved.value_or(util::Time());
    out.value.push_back(std::move(a));
  }
  return out;
}

// Writes all alarms in one multi-row upsert keyed by circle, device, port and kind; an empty span
// returns no error without running a query.
verrors::Error Pgsql::PutAlarms(std::span<const Alarm> alarms) {
  if (alarms.empty()) return {};
  std::string statement = util::Sprintf(sql::kPutAlarms, sql::kAlarmColumnList);
  std::vector<db::Param> params;
  params.reserve(alarms.size() * sql::kAlarmColumns);
  for (const Alarm& a : alarms) {
    const auto& s = a.State;
    // The values of one row, in the order of kAlarmColumnList; texts are cut to their varchar
    // widths.
    for (auto&& p :
         {db::ToParam(db::ValidText(a.Point.CircleID, kAlarmCircleIDChars)),
          db::ToParam(static_cast<int>(a.Point.DeviceID)),
          db::ToParam(static_cast<int>(a.Point.PortID)),
          db::ToParam(db::ValidText(a.Point.Kind, kAlarmShortChars)), db::ToParam(s.Active),
          db::ToParam(s.Acknowledged), db::ToParam(Stored(s.ActivatedAt)),
          db::ToParam(Stored(s.ClearedAt)), db::ToParam(Stored(s.AcknowledgedAt)),
          db::ToParam(db::ValidText(s.AcknowledgedBy, kAlarmShortChars)),
          db::ToParam(db::ValidText(s.Comment)), db::ToParam(Stored(s.ShelvedUntil)),
          db::ToParam(db::ValidText(s.ShelveReason)),
          db::ToParam(db::ValidText(s.ShelvedBy, kAlarmShortChars)),
          db::ToParam(db::ValidText(a.Message)),
          db::ToParam(db::ValidText(a.DeviceType, kAlarmShortChars)),
          db::ToParam(db::ValidText(a.DeviceDescription)),
          db::ToParam(db::ValidText(a.DeviceTag, kAlarmShortChars))}) {
      params.push_back(p);
    }
    // Placeholders run on across rows: after the first alarm params holds 18 values, giving "($1,
    // ..., $18)"; after the second it holds 36, giving ", ($19, ..., $36)".
    statement += params.size() == sql::kAlarmColumns ? "(" : ", (";
    for (std::size_t i = params.size() - sql::kAlarmColumns + 1; i <= params.size(); ++i) {
      statement += util::Sprintf(i == params.size() ? "$%d)" : "$%d, ", i);
    }
  }
  statement += sql::kPutAlarmsEnd;
  // Returned rows are ignored; only the failure of the statement counts.
  if (auto rows = pool_->QueryParams(Deadline(), statement, params); !rows) {
    return Wrap("unable to put alarms", rows.error());
  }
  return {};
}

}  // namespace velmor::types::model
