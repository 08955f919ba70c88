/*
 * Tests the event exporters: single CSV lines and HTML rows, the Windows-1251 encoder, and the
 * writers that pull events from a `Pages` source and push text to a `Sink`. Helpers build events
 * at one fixed time, cut a list into pages of any size, and gather a writer's pieces into one
 * string. Paged output must match the output for one whole list, and JSON must match one dumped
 * tree. Output must go out in bounded pieces and stop at the first failing sink call. A failing
 * page source must leave the answer without its closing tail.
 */
#include "processors/api/events_export.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "processors/api/cp1251.h"
#include "util/json.h"

namespace velmor::processors::api {
namespace {

std::shared_ptr<types::Event> MakeEvent(std::int64_t id, std::string type, std::string circle,
                                        std::string device_type, std::uint8_t addr,
                                        std::uint8_t port, std::string message) {
  auto e = std::make_shared<types::Event>();
  e->ID = id;
  // The milliseconds are dropped on export: CSV and HTML show `14:05:09+03:00`.
  e->Time = *util::ParseTime("2024-03-01T14:05:09.123+03:00");
  e->Type = std::move(type);
  e->CircleID = std::move(circle);
  e->DeviceType = std::move(device_type);
  e->DeviceID = addr;
  e->PortID = port;
  e->Message = std::move(message);
  return e;
}

// A translation that leaves every text as it is, for writers that take a translator.
std::string Identity(const std::string& s) { return s; }

// The events in pages of `size` (all in one page when 0).
Pages InPages(Events events, std::size_t size = 0) {
  // A zero `size` makes one page of the whole list. `max(…, 1)` keeps the step above zero so the
  // loop always advances. For 5 events in pages of 2, the slices are [0,2), [2,4) and [4,5). The
  // first error from `each` ends the walk and is returned.
  return [events = std::move(events), size](const PageSink& each) {
    const std::size_t step = size == 0 ? std::max<std::size_t>(events.size(), 1) : size;
    for (std::size_t at = 0; at < events.size(); at += step) {
      const auto end =
          events.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, events.size()));
      if (auto err = each(Events(events.begin() + static_cast<std::ptrdiff_t>(at), end)))
        return err;
    }
    return verrors::Error();
  };
}

// The whole answer of one writer, and its error.
std::pair<std::string, verrors::Error> Written(
    const std::function<verrors::Error(const Sink&)>& write) {
  std::string body;
  // Every piece is appended and accepted, so the writer's own error is the only one returned.
  auto err = write([&](std::string_view piece) {
    body.append(piece);
    return verrors::Error();
  });
  return {body, err};
}

// Cells are separated by `;`. An empty device type and a zero address or port give empty cells, as
// in case 8. A cell holding `;`, a quote or a line break is quoted, with inner quotes doubled. A
// cell starting with `=`, `+`, `-`, `@`, a tab or a carriage return gets a leading apostrophe. In
// case 12 the cell is also quoted because of the CR. Case 13 shows the same characters inside a
// cell stay untouched.
TEST(EventsExport, CSVLines) {
  struct Case {
    std::shared_ptr<types::Event> event;
    std::string line;
  } cases[] = {
      {MakeEvent(7, "alarm", "c1", "Velmor-T1", 5, 2, "alarm on port"),
       "7;2024-03-01T14:05:09+03:00;alarm;c1;Velmor-T1;5;2;alarm on port\n"},
      {MakeEvent(8, "circle broken", "c1", "", 0, 0, "ring cut"),
       "8;2024-03-01T14:05:09+03:00;circle broken;c1;;;;ring cut\n"},
      {MakeEvent(9, "alarm", "a;b", "T", 1, 0, "say \"hi\"\nnext"),
       "9;2024-03-01T14:05:09+03:00;alarm;\"a;b\";T;1;;\"say \"\"hi\"\"\nnext\"\n"},
      // Cells a spreadsheet would run as formulas are made text; inside a cell they are harmless.
      {MakeEvent(10, "alarm", "=1+2", "+T", 1, 1, "-2+3"),
       "10;2024-03-01T14:05:09+03:00;alarm;'=1+2;'+T;1;1;'-2+3\n"},
      {MakeEvent(11, "@SUM(A1)", "c", "T", 1, 1, "\t=cmd|' /C calc'!A0"),
       "11;2024-03-01T14:05:09+03:00;'@SUM(A1);c;T;1;1;'\t=cmd|' /C calc'!A0\n"},
      {MakeEvent(12, "alarm", "c", "T", 1, 1, "\r=HYPERLINK(\"x\")"),
       "12;2024-03-01T14:05:09+03:00;alarm;c;T;1;1;\"'\r=HYPERLINK(\"\"x\"\")\"\n"},
      {MakeEvent(13, "alarm", "c", "T", 1, 1, "a=b, 1-2 @home"),
       "13;2024-03-01T14:05:09+03:00;alarm;c;T;1;1;a=b, 1-2 @home\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CSVLine(*c.event), c.line);
}

// Cyrillic maps one byte per letter and `€` to 0x88. A character with no Windows-1251 byte, such
// as ✓ or a four-byte emoji, becomes one `?`. Each invalid byte becomes one `?`: `\xFF` and `\xC3`
// (not followed by a continuation byte) give two. A sequence cut off at the end gives one.
TEST(EventsExport, CSVInWindows1251WithQuestionMarks) {
  auto enc = CP1251Encoder::Open();
  ASSERT_TRUE(enc.has_value());
  struct Case {
    std::string utf8;
    std::string cp1251;
  } cases[] = {
      {"Тревога", "\xD2\xF0\xE5\xE2\xEE\xE3\xE0"},
      {"ok ✓ €", "ok ? \x88"},
      {"bad \xFF\xC3 end", "bad ?? end"},
      {"cut \xD0", "cut ?"},
      {"😀x", "?x"},
  };
  for (const auto& c : cases) {
    std::string out;
    enc->Append(c.utf8, out);
    EXPECT_EQ(out, c.cp1251) << c.utf8;
  }

  std::string body;
  // `Identity` only translates, so the Windows-1251 bytes in `body` show the CSV writer encodes on
  // its own. The header line comes first.
  auto err = WriteCSV(InPages({MakeEvent(1, "alarm", "c", "T", 3, 1, "Тревога")}), Identity,
                      [&](std::string_view piece) {
                        body.append(piece);
                        return verrors::Error();
                      });
  ASSERT_FALSE(err);
  EXPECT_EQ(body, std::string(kCSVHeader) +
                      "\n1;2024-03-01T14:05:09+03:00;alarm;c;T;3;1;\xD2\xF0\xE5\xE2\xEE\xE3\xE0\n");
}

// `<`, `&` and `>` are escaped as entities and `"` as `&#34;`; port 0 again gives an empty cell.
TEST(EventsExport, HTMLEscapesEveryDataCell) {
  auto e = MakeEvent(3, "alarm", "<c&1>", "\"T\"", 4, 0, "<script>x()</script>");
  EXPECT_EQ(
      HTMLRow(*e),
      "<tr><td>3</td><td>2024-03-01T14:05:09+03:00</td><td>alarm</td><td>&lt;c&amp;1&gt;</td>"
      "<td>&#34;T&#34;</td><td>4</td><td></td><td>&lt;script&gt;x()&lt;/script&gt;</td></tr>");
  std::string page;
  // The translator supplies the page title: "Events" comes back in Russian.
  auto err = WriteHTML(
      InPages({e}), "ru",
      [](const std::string& s) { return s == "Events" ? std::string("События") : s; },
      [&](std::string_view piece) {
        page.append(piece);
        return verrors::Error();
      });
  ASSERT_FALSE(err);
  EXPECT_TRUE(
      page.starts_with("<html lang=\"ru\"><head><title>События</title><style>table, th, td {"));
  EXPECT_NE(page.find("padding: 15px;\ttext-align: left;}"), std::string::npos);
  EXPECT_NE(page.find("<table id=\"t01\" style=\"width:100%;\">" + std::string(kHTMLHeaderRow) +
                      "<tr><td>3</td>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</tr></table></body></html>"));
}

// 5000 events of over 60 bytes each must reach the sink in more than 4 pieces, each under 128 KiB.
// When the sink fails, each writer returns the sink's error after exactly one call.
TEST(EventsExport, StreamsInPiecesAndStopsWhenTheClientIsGone) {
  Events many;
  for (int i = 0; i < 5000; ++i)
    many.push_back(MakeEvent(i, "alarm", "c", "T", 1, 1, std::string(60, 'm')));
  const std::function<verrors::Error(const Sink&)> writers[] = {
      [&](const Sink& sink) { return WriteCSV(InPages(many), Identity, sink); },
      [&](const Sink& sink) { return WriteHTML(InPages(many), "en", Identity, sink); },
      [&](const Sink& sink) { return WriteJSON({}, {}, InPages(many), sink); },
  };
  for (const auto& write : writers) {
    std::size_t pieces = 0;
    std::size_t largest = 0;
    auto count = [&](std::string_view p) {
      ++pieces;
      largest = std::max(largest, p.size());
      return verrors::Error();
    };
    ASSERT_FALSE(write(count));
    EXPECT_GT(pieces, 4u);
    EXPECT_LT(largest, 128u * 1024);

    pieces = 0;
    auto gone = [&](std::string_view) {
      ++pieces;
      return verrors::Error::Plain("broken pipe");
    };
    auto err = write(gone);
    EXPECT_EQ(err.String(), "broken pipe");
    EXPECT_EQ(pieces, 1u);
  }
}

// Messages carry a line break, a control byte and an invalid byte. Ports cycle through 0, 1 and 2.
TEST(EventsExport, JSONIsTheDumpOfTheWholeAnswer) {
  Events many;
  for (int i = 0; i < 2500; ++i) {
    // Quotes, a control character and a stray byte: escaped and replaced as in a whole dump.
    many.push_back(
        MakeEvent(i, "alarm", "c\"1", "T", 1, i % 3, "line\n\x01 \xFF " + std::to_string(i)));
  }
  const util::Time at = *util::ParseTime("2024-03-01T14:05:09+03:00");
  struct Case {
    const char* name;
    util::Time begin, end;
    Events events;
  } cases[] = {
      {"no events, no bounds", {}, {}, {}},
      {"no events", at, at, {}},
      {"one event, only end", {}, at, {many[0]}},
      {"one event, only begin", at, {}, {many[0]}},
      {"many", at, at, many},
  };
  // `begin` and `end` appear only when non-zero, while `events` is always present, even empty.
  // Pages of 0, 1 and 7 must all give the same bytes as this dump.
  for (const auto& c : cases) {
    // The answer as built before it was streamed: one tree, dumped.
    util::Json whole = util::Json::object();
    if (!c.begin.IsZero()) whole["begin"] = c.begin.Format();
    if (!c.end.IsZero()) whole["end"] = c.end.Format();
    whole["events"] = util::Json::array();
    for (const auto& e : c.events) whole["events"].push_back(e->JSON());
    for (std::size_t page : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      auto [body, err] = Written([&](const Sink& sink) {
        return WriteJSON(c.begin, c.end, InPages(c.events, page), sink);
      });
      ASSERT_FALSE(err) << c.name;
      EXPECT_EQ(body, util::Dump(whole)) << c.name << ", pages of " << page;
    }
  }
}

// 1200 events with descending IDs. Pages of 1000 leave a last page of 200. The header must appear
// once however the list is split.
TEST(EventsExport, PagesMakeTheSameDownloadAsOneList) {
  Events many;
  for (int i = 0; i < 1200; ++i)
    many.push_back(MakeEvent(1200 - i, "alarm", "c", "T", 2, 1, "Тревога " + std::to_string(i)));
  for (bool html : {false, true}) {
    auto write = [&](std::size_t page) {
      return Written([&](const Sink& sink) {
        return html ? WriteHTML(InPages(many, page), "en", Identity, sink)
                    : WriteCSV(InPages(many, page), Identity, sink);
      });
    };
    const auto [whole, err] = write(0);
    ASSERT_FALSE(err);
    const std::string head(html ? kHTMLHeaderRow : kCSVHeader);
    // `find` equal to `rfind` means the header occurs exactly once.
    EXPECT_EQ(whole.find(head), whole.rfind(head)) << "one head";
    for (std::size_t page : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      const auto [paged, paged_err] = write(page);
      ASSERT_FALSE(paged_err);
      EXPECT_EQ(paged, whole) << (html ? "HTML" : "CSV") << ", pages of " << page;
    }
  }
  // The empty history: the head and the tail only.
  EXPECT_EQ(Written([](const Sink& sink) { return WriteCSV(InPages({}), Identity, sink); }).first,
            std::string(kCSVHeader) + "\n");
  EXPECT_TRUE(Written([](const Sink& sink) {
                return WriteHTML(InPages({}), "en", Identity, sink);
              }).first.ends_with(std::string(kHTMLHeaderRow) + "</table></body></html>"));
}

TEST(EventsExport, AFailingPageLeavesTheAnswerUnfinished) {
  const Events one = {MakeEvent(1, "alarm", "c", "T", 1, 1, "m")};
  // Delivers one page and then fails, as a source losing its database mid-answer would.
  const Pages failing = [&](const PageSink& each) {
    if (auto err = each(one)) return err;
    return verrors::Error::Plain("database gone");
  };
  const std::function<verrors::Error(const Sink&)> writers[] = {
      [&](const Sink& sink) { return WriteCSV(failing, Identity, sink); },
      [&](const Sink& sink) { return WriteHTML(failing, "en", Identity, sink); },
      [&](const Sink& sink) { return WriteJSON({}, {}, failing, sink); },
  };
  for (const auto& write : writers) {
    auto [body, err] = Written(write);
    EXPECT_EQ(err.String(), "database gone");
    // The closing `</html>` or `]}` is never written, so a client can tell the answer was cut
    // short.
    EXPECT_FALSE(body.ends_with("</html>") || body.ends_with("]}")) << body;
  }
}

}  // namespace
}  // namespace velmor::processors::api
