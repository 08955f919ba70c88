/*
 * Turns pages of events into a JSON, CSV or HTML answer written piece by piece to a sink. Each
 * writer builds its head text, wraps it in a Pieces buffer over the sink, and passes WritePages a
 * formatter that appends one event's text. WritePages flushes after every event, then appends the
 * tail and finishes. The JSON head and tail come from cutting the dump of an answer whose events
 * array is empty, so the streamed bytes match one whole dump. CSV lines are run through the
 * Windows-1251 encoder as they are appended, while HTML rows stay UTF-8 with their texts escaped.
 */
#include "processors/api/events_export.h"

#include "processors/api/cp1251.h"
#include "processors/api/pieces.h"
#include "util/format.h"
#include "util/json.h"

namespace velmor::processors::api {
namespace {

using detail::Pieces;

// Writes every row of every page with `row`, then the tail.
template <typename Row>
verrors::Error WritePages(Pieces& out, const Pages& pages, Row row, std::string_view tail) {
  // The first Flush error ends this page callback, `pages` stops and returns it, and the tail is
  // then never written.
  if (auto err = pages([&](const Events& page) {
        for (const auto& e : page) {
          // Null entries in a page are skipped, and they add no separator.
          if (!e) continue;
          row(*e, out.Text());
          if (auto err = out.Flush()) return err;
        }
        return verrors::Error();
      })) {
    return err;
  }
  out.Text() += tail;
  return out.Finish();
}

// For example, "=SUM(A1)" becomes "'=SUM(A1)", "a;b" becomes "\"a;b\"", and say "hi" becomes
// "\"say \"\"hi\"\"\"".
std::string CSVField(const std::string& cell) {
  // A spreadsheet takes a cell that starts like this for a formula: a leading
  // quote makes it text.
  const bool formula =
      !cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos;
  // The apostrophe is added before quoting, so a cell that needs quoting carries it inside the
  // quotes.
  const std::string text = formula ? "'" + cell : cell;
  // A cell without a separator, quote or line break is written bare.
  if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A number that prints nothing when it is 0.
std::string Blank0(int n) { return n == 0 ? std::string() : std::to_string(n); }

// Closes the head that WriteHTML opens, adds the table styles and opens the table that
// kHTMLHeaderRow and the rows fill.
constexpr std::string_view kHTMLHead =
    "<style>table, th, td {  border-collapse: collapse; }th, td {padding: 15px;\ttext-align: left;}"
    "#t01 tr:nth-child(even) {  background-color: #eee;} #t01 tr:nth-child(odd) { "
    "background-color: #fff;}"
    "#t01 th {  color: white;  background-color: black;}</style></head><body>"
    "<table id=\"t01\" style=\"width:100%;\">";

}  // namespace

std::string CSVLine(const types::Event& e) {
  // The number and the time are written bare, because neither can hold a separator. A device
  // address or port of 0 leaves its column empty.
  return util::Sprintf("%d;%s;%s;%s;%s;%s;%s;%s\n", e.ID, e.Time.FormatSeconds(),
                       CSVField(e.Type.String()), CSVField(e.CircleID), CSVField(e.DeviceType),
                       Blank0(e.DeviceID), Blank0(e.PortID), CSVField(e.Message));
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string HTMLRow(const types::Event& e) {
  return util::Sprintf(
      "<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</"
      "td></tr>",
      e.ID, EscapeHTML(e.Time.FormatSeconds()), EscapeHTML(e.Type.String()), EscapeHTML(e.CircleID),
      EscapeHTML(e.DeviceType), Blank0(e.DeviceID), Blank0(e.PortID), EscapeHTML(e.Message));
}

// The head and tail cut works only because the dump of `head` ends with the empty events array and
// the object's closing brace.
verrors::Error WriteJSON(util::Time begin, util::Time end, const Pages& pages, const Sink& sink) {
  // The dump of the answer without events, cut before its closing "]}":
  // each event's dump goes in between, as in the dump of the whole tree.
  util::Json head = util::Json::object();
  if (!begin.IsZero()) head["begin"] = begin.Format();
  if (!end.IsZero()) head["end"] = end.Format();
  head["events"] = util::Json::array();
  constexpr std::string_view kTail = "]}";
  std::string text = util::Dump(head);
  // For example, {"events":[]} becomes {"events":[ once its last 2 bytes are cut, and kTail later
  // closes it again.
  text.resize(text.size() - kTail.size());
  Pieces out(sink, std::move(text));
  bool first = true;
  return WritePages(
      out, pages,
      [&](const types::Event& e, std::string& to) {
        // A comma goes before every event but the first, as in a whole dump.
        if (!first) to += ',';
        first = false;
        to += util::Dump(e.JSON());
      },
      kTail);
}

verrors::Error WriteCSV(const Pages& pages, const Translator& tr, const Sink& sink) {
  // When the encoder cannot be opened, nothing is sent to the sink.
  auto enc = CP1251Encoder::Open();
  if (!enc) return enc.error();
  std::string head;
  // The header is translated first and then encoded, so translated text ends up in Windows-1251 as
  // well.
  enc->Append(tr(std::string(kCSVHeader)) + "\n", head);
  Pieces out(sink, std::move(head));
  return WritePages(
      out, pages, [&](const types::Event& e, std::string& to) { enc->Append(CSVLine(e), to); }, {});
}

verrors::Error WriteHTML(const Pages& pages, std::string_view lang, const Translator& tr,
                         const Sink& sink) {
  // `lang` is escaped because it comes from outside and lands inside an attribute value.
  std::string head =
      "<html lang=\"" + EscapeHTML(lang) + "\"><head><title>" + tr("Events") + "</title>";
  head += kHTMLHead;
  head += tr(std::string(kHTMLHeaderRow));
  Pieces out(sink, std::move(head));
  return WritePages(
      out, pages, [](const types::Event& e, std::string& to) { to += HTMLRow(e); },
      "</table></body></html>");
}

}  // namespace velmor::processors::api
