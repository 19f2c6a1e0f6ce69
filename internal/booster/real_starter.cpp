// Stand-in for the boost session's starter in builds that do not carry packet capture yet.
#include "internal/booster/types.h"

namespace vb::booster {

Starter RealStarter() {
  return [](StartConfig) -> core::Result<std::shared_ptr<BoostSession>> {
    return core::Fail(core::Error::New("перехват недоступен в этой сборке"));
  };
}

}  // namespace vb::booster
