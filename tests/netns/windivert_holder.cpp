// Opens a diversion handle and holds it until killed: the integration tests kill it with
// SIGKILL to leave rules behind the way a crashed program would. With "exit" it returns from
// main at once without closing the handle, as a program that forgets to.
//   windivert_netns_holder "<filter>" [exit]
#include "internal/windivert/windivert.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : "outbound and ip and udp";
  auto h = vb::windivert::Open(filter, vb::windivert::LayerNetwork, 0, 0);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().text().c_str());
    return 1;
  }
  if (argc > 2 && std::string_view(argv[2]) == "exit") {
    (void)h->release();  // leaked on purpose: the exit handler must still remove the rule
    return 0;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
