// The Linux driver: argument checks, iptables lookup and the capability check; handles are
// made in nfqueue_handle.cpp, rules in nfqueue_rules.cpp.
#include "internal/windivert/nfqueue_linux.h"

#include "internal/core/command.h"
#include "internal/windivert/internal.h"
#include "internal/windivert/nfqueue_handle.h"
#include "internal/windivert/nfqueue_marks.h"
#include "internal/windivert/nfqueue_rules.h"

#include <sys/capability.h>

#include <cerrno>
#include <cstdlib>

namespace vb::windivert {

namespace {

class NfqDriver : public Driver {
 public:
  explicit NfqDriver(NfqueueOptions o) : opts_(std::move(o)) {}

  core::Result<std::unique_ptr<Handle>> Open(std::string_view filterText, uint32_t layer,
                                             int16_t priority, uint64_t flags) override {
    if (auto e = detail::CheckOpenArgs(layer, flags)) return core::Fail(e);
    auto prog = detail::CompileForOpen(filterText, layer);
    if (!prog) return core::Fail(prog.error());
    std::string ipt = iptables();
    if (ipt.empty()) {
      std::string what = opts_.Iptables.empty()
                             ? std::string("программа iptables")
                             : fmt::format("программа iptables {}", core::quote(opts_.Iptables));
      return core::Fail(nfq::missing(what, "установите пакет iptables", nfq::osError(ENOENT)));
    }
    return nfq::openHandle(opts_, ipt, std::move(*prog), priority, marks(ipt));
  }

  uint32_t BypassMark() const override { return marks(iptables()); }
  core::Error CheckElevated() override {
    cap_t caps = cap_get_proc();
    if (!caps) return nfq::osError(errno);
    cap_flag_value_t admin = CAP_CLEAR, raw = CAP_CLEAR;
    cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &admin);
    cap_get_flag(caps, CAP_NET_RAW, CAP_EFFECTIVE, &raw);
    cap_free(caps);
    if (admin == CAP_SET && raw == CAP_SET) return {};
    return MakeSysError(0, "у процесса нет прав CAP_NET_ADMIN и CAP_NET_RAW", EPERM);
  }

 private:
  std::string iptables() const {
    return core::FindProgram(opts_.Iptables.empty() ? "iptables" : opts_.Iptables);
  }

  // The mark bits of the calling thread's namespace: those of its chain when there is one,
  // else the ones given, else a fresh choice (the same one as long as the namespace's rules stay
  // as they are, so the tunnel's sockets, marked before any handle exists, and the chain made
  // a moment later agree).
  uint32_t marks(const std::string& ipt) const {
    if (opts_.Marks) return opts_.Marks;
    if (ipt.empty()) return nfq::kDefaultMarks;
    uint32_t inChain = 0;
    bool exists = false;
    nfq::Rules rules(ipt, opts_.Chain, -1, nfq::currentNetns());
    if (rules.List(&exists, &inChain) && exists && inChain) return inChain;
    return nfq::chooseMarks(nfq::marksInUse(ipt));
  }

  NfqueueOptions opts_;
};

}  // namespace

std::unique_ptr<Driver> NewNfqueueDriver(NfqueueOptions opts) {
  return std::make_unique<NfqDriver>(std::move(opts));
}

Driver& SystemDriver() {
  static std::unique_ptr<Driver> d = [] {
    NfqueueOptions o;
    if (const char* m = std::getenv("VORNABOOST_DIVERT_MARKS"); m && *m) {
      o.Marks = static_cast<uint32_t>(std::strtoul(m, nullptr, 0));
    }
    return NewNfqueueDriver(o);
  }();
  return *d;
}

}  // namespace vb::windivert
