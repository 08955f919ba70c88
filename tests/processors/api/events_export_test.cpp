#include "processors/api/events_export.h"

#include <gtest/gtest.h>

#include "processors/api/cp1251.h"

namespace velmor::processors::api {
namespace {

std::shared_ptr<types::Event> MakeEvent(std::int64_t id, std::string type, std::string circle,
                                        std::string device_type, std::uint8_t addr,
                                        std::uint8_t port, std::string message) {
  auto e = std::make_shared<types::Event>();
  e->ID = id;
  e->Time = *util::ParseTime("2024-03-01T14:05:09.123+03:00");
  e->Type = std::move(type);
  e->CircleID = std::move(circle);
  e->DeviceType = std::move(device_type);
  e->DeviceID = addr;
  e->PortID = port;
  e->Message = std::move(message);
  return e;
}

std::string Identity(const std::string& s) { return s; }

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
  };
  for (const auto& c : cases) EXPECT_EQ(CSVLine(*c.event), c.line);
}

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
  auto err = WriteCSV({MakeEvent(1, "alarm", "c", "T", 3, 1, "Тревога")}, Identity,
                      [&](std::string_view piece) {
                        body.append(piece);
                        return verrors::Error();
                      });
  ASSERT_FALSE(err);
  EXPECT_EQ(body, std::string(kCSVHeader) +
                      "\n1;2024-03-01T14:05:09+03:00;alarm;c;T;3;1;\xD2\xF0\xE5\xE2\xEE\xE3\xE0\n");
}

TEST(EventsExport, HTMLEscapesEveryDataCell) {
  auto e = MakeEvent(3, "alarm", "<c&1>", "\"T\"", 4, 0, "<script>x()</script>");
  EXPECT_EQ(
      HTMLRow(*e),
      "<tr><td>3</td><td>2024-03-01T14:05:09+03:00</td><td>alarm</td><td>&lt;c&amp;1&gt;</td>"
      "<td>&#34;T&#34;</td><td>4</td><td></td><td>&lt;script&gt;x()&lt;/script&gt;</td></tr>");
  std::string page;
  auto err = WriteHTML(
      {e}, "ru", [](const std::string& s) { return s == "Events" ? std::string("События") : s; },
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

TEST(EventsExport, StreamsInPiecesAndStopsWhenTheClientIsGone) {
  std::vector<std::shared_ptr<types::Event>> many;
  for (int i = 0; i < 5000; ++i)
    many.push_back(MakeEvent(i, "alarm", "c", "T", 1, 1, std::string(60, 'm')));
  for (bool html : {false, true}) {
    std::size_t pieces = 0;
    std::size_t largest = 0;
    auto count = [&](std::string_view p) {
      ++pieces;
      largest = std::max(largest, p.size());
      return verrors::Error();
    };
    ASSERT_FALSE(html ? WriteHTML(many, "en", Identity, count) : WriteCSV(many, Identity, count));
    EXPECT_GT(pieces, 4u);
    EXPECT_LT(largest, 128u * 1024);

    pieces = 0;
    auto gone = [&](std::string_view) {
      ++pieces;
      return verrors::Error::Plain("broken pipe");
    };
    auto err = html ? WriteHTML(many, "en", Identity, gone) : WriteCSV(many, Identity, gone);
    EXPECT_EQ(err.String(), "broken pipe");
    EXPECT_EQ(pieces, 1u);
  }
}

}  // namespace
}  // namespace velmor::processors::api
