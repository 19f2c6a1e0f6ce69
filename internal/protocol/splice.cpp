#include "internal/protocol/splice.h"

#include "internal/protocol/stream.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vb::protocol {

namespace {

// One read from TCP fills at most four stream frames, which a Stream writes with one call; a
// read from a Stream returns one frame's payload at most anyway.
constexpr size_t kCopyBufBytes = 4 * MaxFramePayload;

// The abort of both connections, run at most once. It holds its lock while aborting so that
// retire() can wait out a context callback that is in the middle of it.
class AbortBoth {
 public:
  AbortBoth(net::Conn& a, net::Conn& b) : a_(a), b_(b) {}
  void Run() {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    a_.Abort();
    b_.Abort();
  }
  // After this returns, Run never touches the connections.
  void Retire() {
    std::lock_guard lk(mu_);
    done_ = true;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  net::Conn& a_;
  net::Conn& b_;
};

void copyOneWay(net::Conn& src, net::Conn& dst, AbortBoth& abort) {
  std::vector<uint8_t> buf(kCopyBufBytes);
  for (;;) {
    net::IOResult r = src.Read(buf);
    if (r.err) {
      if (!r.err.is(net::ErrEOF) || dst.CloseWrite()) abort.Run();
      return;
    }
    if (dst.Write({buf.data(), r.n}).err) {
      abort.Run();
      return;
    }
  }
}

}  // namespace

void Splice(net::Conn& a, net::Conn& b, const core::Context& ctx) {
  // Shared with the context callback, which may still be on its way out when Splice returns.
  auto abort = std::make_shared<AbortBoth>(a, b);
  auto stop = ctx.AfterFunc([abort] { abort->Run(); });
  {
    std::jthread back([&] { copyOneWay(b, a, *abort); });
    copyOneWay(a, b, *abort);
  }
  stop.Stop();
  abort->Retire();
  (void)a.Close();
  (void)b.Close();
}

}  // namespace vb::protocol
