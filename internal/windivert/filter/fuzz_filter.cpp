// Compiles arbitrary text as a filter; whatever compiles is evaluated on a packet made from
// the same bytes. The compiler must never crash or hang, report positions inside the text,
// and evaluation must end (every jump goes to a lower test).
#include "internal/windivert/filter/filter.h"

#include <cstdlib>
#include <span>
#include <string_view>

using namespace vb::windivert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = filter::Compile(text, filter::LayerNetwork);
  if (!p) {
    if (p.error().pos > size) std::abort();
    if (p.error().message.empty()) std::abort();
    return 0;
  }
  Address a;
  a.SetOutbound(size % 2 == 0);
  (void)p->Eval(std::span<const uint8_t>(data, size), a);
  return 0;
}
