// Event history with its downloads, the system log and the journal.
#include "api/answers.h"
#include "api/handlers.h"
#include "i18n/i18n.h"
#include "processors/api/history.h"
#include "processors/api/time_text.h"
#include "processors/scheme/scheme.h"
#include "processors/userslog/userslog.h"

namespace velmor::api {
namespace {

namespace papi = processors::api;

// A download written piece by piece.
void Download(request::Request& r, std::string_view content_type, std::string_view file_name,
              const request::BodyProducer& produce) {
  r.SetHeader("Content-Disposition", "attachment; filename=" + std::string(file_name));
  r.FinishStream(200, content_type, produce);
}

template <typename T>
util::Json ListOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  util::Json j = util::Json::array();
  for (const auto& item : list) j.push_back(item.JSON());
  return j;
}

}  // namespace

void HandlerGetEvents(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  const std::string lang = r.QueryValue("lang");
  const papi::Translator tr = [lang](const std::string& text) {
    return i18n::Translate(lang, text);
  };
  const auto scheme = processors::scheme::Get();
  auto history = papi::ReadEvents(*model, scheme.get(), r.QueryValue("begin").MustTime(),
                                  r.QueryValue("end").MustTime(), tr);
  if (!history) {
    // The database's text names statements and tables: it goes to the log,
    // never to the client.
    r.Log().WithError(history.error()).Error("Unable to get events");
    return FinishErr(
        r, 500,
        verrors::VelmorError::New().Type(verrors::kDatabaseError).Message("unable to get events"));
  }
  const auto& pages = history->pages;
  const std::string type = r.QueryValue("type");
  if (type == "CSV" || type == "csv") {
    return Download(r, "text/csv; charset=windows-1251", "events.csv",
                    [&](const papi::Sink& sink) { return papi::WriteCSV(pages, tr, sink); });
  }
  if (type == "HTML" || type == "html") {
    return Download(r, "text/html; charset=UTF-8", "events.html",
                    [&](const papi::Sink& sink) { return papi::WriteHTML(pages, lang, tr, sink); });
  }
  r.FinishStream(200, "application/json", [&](const papi::Sink& sink) {
    return papi::WriteJSON(history->begin, history->end, pages, sink);
  });
}

void HandlerDelEvents(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  const auto begin = r.QueryValue("begin").MustTime();
  const auto end = r.QueryValue("end").MustTime();
  if (auto err = papi::DelEvents(*model, begin, end)) return FinishErr(r, 500, err);
  Journal(r,
          {.action = std::string(types::kActionClearEvents),
           .details = util::Sprintf("from %s to %s", papi::TimeText(begin), papi::TimeText(end))});
  r.FinishNoContent();
}

void HandlerGetSystemLogs(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  auto list = papi::ListSystemLogs(*model, r.QueryValue("begin").MustTime(),
                                   r.QueryValue("end").MustTime(), r.QueryValue("level"));
  if (!list) return FinishErr(r, 500, list.error());
  r.FinishJSON(200, ListOrNull(*list));
}

void HandlerDelSystemLogs(request::Request& r) {
  auto* model = ModelOr500(r);
  if (!model) return;
  if (auto err = papi::DeleteSystemLogs(*model, r.QueryValue("begin").MustTime(),
                                        r.QueryValue("end").MustTime(), r.QueryValue("level"))) {
    return FinishErr(r, 500, err);
  }
  r.FinishNoContent();
}

void HandlerGetUsersLogs(request::Request& r) {
  auto list = processors::userslog::List(r.QueryValue("begin").MustTime(),
                                         r.QueryValue("end").MustTime(), r.QueryValue("action"));
  if (list.err) return FinishErr(r, 500, list.err);
  util::Json j = nullptr;
  for (auto& entry : list.value) {
    entry.Details.clear();
    if (j.is_null()) j = util::Json::array();
    j.push_back(entry.JSON());
  }
  r.FinishJSON(200, j);
}

}  // namespace velmor::api
