#pragma once
// The event history as a JSON answer or a CSV or HTML download, written page
// by page and piece by piece to a sink so that the answer is never held whole
// in memory.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processors/api/pieces.h"
#include "types/event.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// A text in the wanted language, or the text itself.
using Translator = std::function<std::string(const std::string&)>;

using Events = std::vector<std::shared_ptr<types::Event>>;
// Takes one page of events.
using PageSink = std::function<verrors::Error(const Events&)>;
// Hands the pages of an answer to the page sink in order; the page sink's
// error stops it and is returned.
using Pages = std::function<verrors::Error(const PageSink&)>;

inline constexpr std::string_view kCSVHeader =
    "Number;Date/Time;Type;Connection;Device;Address;Port;Message";
inline constexpr std::string_view kHTMLHeaderRow =
    "<tr><th>Number</th><th>Date/Time</th><th>Type</th><th>Connection</th><th>Device</th>"
    "<th>Address</th><th>Port</th><th>Message</th></tr>";

// One CSV line in UTF-8, line feed included. A text field that starts with
// "=", "+", "-", "@", a tab or a carriage return gets a leading "'"; a field
// holding ";", a quotation mark or a line break is then quoted (quotes doubled).
std::string CSVLine(const types::Event& e);
// One table row; every text taken from the event is HTML-escaped.
std::string HTMLRow(const types::Event& e);
std::string EscapeHTML(std::string_view text);

// Each writes the head, every page's rows, then the tail, and stops at the
// first error of `pages` or `sink`: then the answer is left unfinished.

// {"begin", "end", "events"} as dumped whole (begin and end left out when
// zero; events never null), the same bytes.
verrors::Error WriteJSON(util::Time begin, util::Time end, const Pages& pages, const Sink& sink);
// The CSV answer in Windows-1251.
verrors::Error WriteCSV(const Pages& pages, const Translator& tr, const Sink& sink);
// The HTML answer in UTF-8.
verrors::Error WriteHTML(const Pages& pages, std::string_view lang, const Translator& tr,
                         const Sink& sink);

}  // namespace velmor::processors::api
