// One configuration reader, with the record it fills. Built once per format:
// VELMOR_FUZZ_EXTENSION names the file extension whose reader runs.
#include "fuzz.h"
#include "options/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmor::fuzz::Setup();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmor::options::ParseConfig(VELMOR_FUZZ_EXTENSION, text);
  return 0;
}
