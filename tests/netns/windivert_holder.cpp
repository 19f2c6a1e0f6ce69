// Opens a diversion handle and holds it until killed: the integration tests kill it with
// SIGKILL to leave rules behind the way a crashed program would.
//   windivert_netns_holder "<filter>"
#include "internal/windivert/windivert.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : "outbound and ip and udp";
  auto h = vb::windivert::Open(filter, vb::windivert::LayerNetwork, 0, 0);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
