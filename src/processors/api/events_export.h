#pragma once
// The event history as a CSV or an HTML download, written piece by piece to a
// sink so that the answer is never held whole in memory.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/event.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// Takes the next piece of the answer; an error when the client is gone.
using Sink = std::function<verrors::Error(std::string_view)>;
// A text in the wanted language, or the text itself.
using Translator = std::function<std::string(const std::string&)>;

inline constexpr std::string_view kCSVHeader =
    "Number;Date/Time;Type;Connection;Device;Address;Port;Message";
inline constexpr std::string_view kHTMLHeaderRow =
    "<tr><th>Number</th><th>Date/Time</th><th>Type</th><th>Connection</th><th>Device</th>"
    "<th>Address</th><th>Port</th><th>Message</th></tr>";

// One CSV line in UTF-8, line feed included. A field holding ";", a quotation
// mark or a line break is quoted (quotes doubled); others are written as they are.
std::string CSVLine(const types::Event& e);
// One table row; every text taken from the event is HTML-escaped.
std::string HTMLRow(const types::Event& e);
std::string EscapeHTML(std::string_view text);

// The whole CSV answer in Windows-1251.
verrors::Error WriteCSV(const std::vector<std::shared_ptr<types::Event>>& events,
                        const Translator& tr, const Sink& sink);
// The whole HTML answer in UTF-8.
verrors::Error WriteHTML(const std::vector<std::shared_ptr<types::Event>>& events,
                         std::string_view lang, const Translator& tr, const Sink& sink);

}  // namespace velmor::processors::api
