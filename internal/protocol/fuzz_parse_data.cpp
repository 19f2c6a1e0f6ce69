#include "internal/protocol/data.h"

#include <cstdlib>

using namespace vb::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = ParseData(View(data, size));
  if (!d) return 0;
  // Rebuilding the payload from what was parsed gives back the input exactly.
  Bytes out;
  AppendData(out, d->Flow, d->Payload);
  if (out.size() != size || !std::equal(out.begin(), out.end(), data)) std::abort();
  return 0;
}
