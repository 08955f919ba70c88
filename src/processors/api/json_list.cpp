/*
 * Writes a JSONRows list through a Pieces buffer: null when it is empty, otherwise "[", then each
 * row's dump with commas and a flush after every row, then "]".
 */
#include "processors/api/json_list.h"

namespace velmor::processors::api {

verrors::Error WriteJSONRows(const JSONRows& list, const Sink& sink) {
  if (list.empty || !list.rows) return sink(util::Dump(nullptr));
  detail::Pieces out(sink, "[");
  bool first = true;
  if (auto err = list.rows([&](const util::Json& row) {
        if (!first) out.Text() += ',';
        first = false;
        out.Text() += util::Dump(row);
        return out.Flush();
      })) {
    return err;
  }
  out.Text() += ']';
  return out.Finish();
}

}  // namespace velmor::processors::api
