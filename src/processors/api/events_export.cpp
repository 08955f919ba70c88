#include "processors/api/events_export.h"

#include "processors/api/cp1251.h"
#include "util/format.h"

namespace velmor::processors::api {
namespace {

// Pieces are handed to the sink once they reach this size.
constexpr std::size_t kChunk = 64 * 1024;

std::string CSVField(const std::string& text) {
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

constexpr std::string_view kHTMLHead =
    "<style>table, th, td {  border-collapse: collapse; }th, td {padding: 15px;\ttext-align: left;}"
    "#t01 tr:nth-child(even) {  background-color: #eee;} #t01 tr:nth-child(odd) { "
    "background-color: #fff;}"
    "#t01 th {  color: white;  background-color: black;}</style></head><body>"
    "<table id=\"t01\" style=\"width:100%;\">";

}  // namespace

std::string CSVLine(const types::Event& e) {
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

verrors::Error WriteCSV(const std::vector<std::shared_ptr<types::Event>>& events,
                        const Translator& tr, const Sink& sink) {
  auto enc = CP1251Encoder::Open();
  if (!enc) return enc.error();
  std::string out;
  enc->Append(tr(std::string(kCSVHeader)) + "\n", out);
  for (const auto& e : events) {
    if (!e) continue;
    enc->Append(CSVLine(*e), out);
    if (out.size() >= kChunk) {
      if (auto err = sink(out)) return err;
      out.clear();
    }
  }
  return out.empty() ? verrors::Error() : sink(out);
}

verrors::Error WriteHTML(const std::vector<std::shared_ptr<types::Event>>& events,
                         std::string_view lang, const Translator& tr, const Sink& sink) {
  std::string out =
      "<html lang=\"" + EscapeHTML(lang) + "\"><head><title>" + tr("Events") + "</title>";
  out += kHTMLHead;
  out += tr(std::string(kHTMLHeaderRow));
  for (const auto& e : events) {
    if (!e) continue;
    out += HTMLRow(*e);
    if (out.size() >= kChunk) {
      if (auto err = sink(out)) return err;
      out.clear();
    }
  }
  out += "</table></body></html>";
  return sink(out);
}

}  // namespace velmor::processors::api
