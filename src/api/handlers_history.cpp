// Event history with its downloads, the system log and the journal.
#include <optional>
#include <string_view>

#include "api/answers.h"
#include "api/handlers.h"
#include "i18n/i18n.h"
#include "processors/api/history.h"
#include "processors/api/numbers.h"
#include "processors/api/time_text.h"
#include "processors/scheme/scheme.h"
#include "types/users_log_entry.h"

namespace velmor::api {
namespace {

namespace papi = processors::api;

// A download written piece by piece.
void Download(request::Request& r, std::string_view content_type, std::string_view file_name,
              const request::BodyProducer& produce) {
  // The attachment disposition makes a browser save the body under file_name instead of showing
  // it; it is set here because headers go out before FinishStream starts the body.
  r.SetHeader("Content-Disposition", "attachment; filename=" + std::string(file_name));
  r.FinishStream(200, content_type, produce);
}

// A positive row count; none for anything else (no limit).
std::optional<std::size_t> RowLimit(std::string_view text) {
  // Example: "50" gives 50, while "0", "-3" or text that ParseInt rejects all give no limit.
  const auto n = papi::ParseInt(text);
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

}  // namespace

void HandlerGetEvents(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  // The translator captures lang by value, so it keeps its own copy of the language for every row
  // it translates.
  const std::string lang = r.QueryValue("lang");
  const papi::Translator tr = [lang](const std::string& text) {
    return i18n::Translate(lang, text);
  };
  const std::string type = r.QueryValue("type");
  // Only these four exact spellings pick a download; any other type, the empty one included, gets
  // the JSON answer.
  const bool download = type == "CSV" || type == "csv" || type == "HTML" || type == "html";
  // A limit pages the JSON answer (the operator's feed); downloads are whole.
  const auto limit = download ? std::nullopt : RowLimit(r.QueryValue("limit"));
  // The local shared pointer keeps the scheme alive for the whole read, while ReadEvents receives
  // only its raw pointer.
  const auto scheme = processors::scheme::Get();
  // Rows come back split into pages of kEventPageRows each, and the row limit is passed on only
  // for the JSON answer.
  auto history =
      papi::ReadEvents(*model, scheme.get(), r.QueryValue("begin").MustTime(),
                       r.QueryValue("end").MustTime(), tr, types::model::kEventPageRows, limit);
  if (!history) {
    // The database's text names statements and tables: it goes to the log,
    // never to the client.
    r.Log().WithError(history.error()).Error("Unable to get events");
    return FinishErr(
        r, 500,
        verrors::VelmorError::New().Type(verrors::kDatabaseError).Message("unable to get events"));
  }
  // The writers below capture pages, tr and lang by reference, so history must stay alive while
  // they run.
  const auto& pages = history->pages;
  if (type == "CSV" || type == "csv") {
    // The CSV file is declared as windows-1251, while the HTML file is declared as UTF-8.
    return Download(r, "text/csv; charset=windows-1251", "events.csv",
                    [&](const papi::Sink& sink) { return papi::WriteCSV(pages, tr, sink); });
  }
  if (type == "HTML" || type == "html") {
    return Download(r, "text/html; charset=UTF-8", "events.html",
                    [&](const papi::Sink& sink) { return papi::WriteHTML(pages, lang, tr, sink); });
  }
  // Besides the pages, the JSON answer carries the begin and end times that ReadEvents reported.
  r.FinishStream(200, "application/json", [&](const papi::Sink& sink) {
    return papi::WriteJSON(history->begin, history->end, pages, sink);
  });
}

void HandlerDelEvents(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  const auto begin = r.QueryValue("begin").MustTime();
  const auto end = r.QueryValue("end").MustTime();
  // A journal entry is written only after the deletion succeeds; a failed delete answers 500 and
  // leaves no trace in the journal.
  if (auto err = papi::DelEvents(*model, begin, end)) return FinishErr(r, 500, err);
  Journal(r,
          {.action = std::string(types::kActionClearEvents),
           .details = util::Sprintf("from %s to %s", papi::TimeText(begin), papi::TimeText(end))});
  r.FinishNoContent();
}

void HandlerGetSystemLogs(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  auto list = papi::ReadSystemLogs(*model, r.QueryValue("begin").MustTime(),
                                   r.QueryValue("end").MustTime(), r.QueryValue("level"));
  // A failed read answers 500 with the error as ReadSystemLogs gave it.
  if (!list) return FinishErr(r, 500, list.error());
  r.FinishStream(200, "application/json",
                 [&](const papi::Sink& sink) { return papi::WriteJSONRows(*list, sink); });
}

void HandlerDelSystemLogs(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  // The deletion takes the same begin, end and level filter as the read above.
  if (auto err = papi::DeleteSystemLogs(*model, r.QueryValue("begin").MustTime(),
                                        r.QueryValue("end").MustTime(), r.QueryValue("level"))) {
    return FinishErr(r, 500, err);
  }
  r.FinishNoContent();
}

void HandlerGetUsersLogs(request::Request& r) {
  // Without a database the journal is empty.
  auto* model = types::model::Get();
  // Unlike the other handlers, a missing model answers 200 with JSON null instead of 500.
  if (!model) return r.FinishJSON(200, nullptr);
  // The action query value is passed on as a filter, together with the time range.
  auto list = papi::ReadUsersLogs(*model, r.QueryValue("begin").MustTime(),
                                  r.QueryValue("end").MustTime(), r.QueryValue("action"));
  if (!list) return FinishErr(r, 500, list.error());
  r.FinishStream(200, "application/json",
                 [&](const papi::Sink& sink) { return papi::WriteJSONRows(*list, sink); });
}

}  // namespace velmor::api
