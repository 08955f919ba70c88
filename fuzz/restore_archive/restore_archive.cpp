// Backup archives given to restore: the ZIP container and every record the
// restore reads and checks before it changes anything.
#include "processors/api/restore_archive.h"
#include "fuzz.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  const auto path =
      fuzz::WriteScratchFile("backup.zip", {reinterpret_cast<const char*>(data), size});
  auto zip = processors::api::ZipReader::Open(path);
  if (!zip) return 0;
  if (auto records = processors::api::ReadRestoreArchive(**zip)) {
    for (const auto& circle : records->Circles) (void)circle->JSON().dump();
    for (const auto& event : records->Events) (void)event.JSON().dump();
  }
  return 0;
}
