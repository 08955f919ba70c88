#pragma once
// A list answer written row by row as it is read: the JSON null when it has no
// rows, otherwise the array of the rows, byte for byte the dump of the whole
// list, with never more than a page of rows and a piece of text held.
#include <functional>

#include "processors/api/pieces.h"
#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// Takes the JSON of the next row.
using RowSink = std::function<verrors::Error(const util::Json&)>;

struct JSONRows {
  // Known before the answer starts, as it decides between null and an array.
  bool empty = true;
  // Hands every row to the row sink in order; the row sink's error stops it
  // and is returned.
  std::function<verrors::Error(const RowSink&)> rows;
};

// Stops at the first error of the rows or the sink; the answer is left
// unfinished then.
verrors::Error WriteJSONRows(const JSONRows& list, const Sink& sink);

}  // namespace velmor::processors::api
