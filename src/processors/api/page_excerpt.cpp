/*
 * Quotes at most the first kPageExcerptLength bytes of a page with util::Quote and, when the page
 * is longer, appends its full byte count.
 */
#include "processors/api/page_excerpt.h"

#include "util/format.h"

namespace velmor::processors::api {

std::string PageExcerpt(std::string_view page) {
  std::string out = util::Quote(page.substr(0, kPageExcerptLength));
  if (page.size() > kPageExcerptLength) out += util::Sprintf("... (%d bytes)", page.size());
  return out;
}

}  // namespace velmor::processors::api
