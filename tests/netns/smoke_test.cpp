// The namespace helpers themselves: two hosts on a link reach each other, and nothing is left
// behind once the topology is gone.
#include "tests/netns/netns.h"

#include <gtest/gtest.h>

namespace vb::netns {
namespace {

TEST(Netns, TwoHostsPingAndCleanUp) {
  VB_REQUIRE_ROOT();
  std::string ns;
  {
    Topology t("vbsmk");
    t.AddHost("a");
    t.AddHost("b");
    t.Link("a", "10.231.0.1/24", "b", "10.231.0.2/24");
    EXPECT_EQ(t.Run("a", {"ping", "-c1", "-W2", "10.231.0.2"}), 0);
    ns = t.Ns("a");
  }
  EXPECT_NE(access(("/run/netns/" + ns).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vb::netns
