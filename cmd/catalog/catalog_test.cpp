#include "cmd/catalog/catalog.h"

#include "internal/games/games.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace vb::catalog {
namespace {

// The page's demo and the cover tool read the committed copy: it must be what the program
// would write now.
TEST(PageCatalog, CommittedCopyIsCurrent) {
  std::ifstream in(VB_PAGE_CATALOG, std::ios::binary);
  ASSERT_TRUE(in) << VB_PAGE_CATALOG;
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), PageCatalog())
      << VB_PAGE_CATALOG << " отстал от каталогов программы; обновите его: "
      << "build/default/bin/vorna-catalog " << VB_PAGE_CATALOG;
}

TEST(PageCatalog, HoldsEveryGameOnce) {
  const auto doc = nlohmann::json::parse(PageCatalog());
  EXPECT_EQ(doc["games"].size(), games::Visible().size());
  EXPECT_EQ(doc["games"].size() + doc["hidden"].size(), games::Table().size());
  EXPECT_EQ(doc["games"][0]["id"], games::Visible()[0].ID);
  for (const auto& g : doc["hidden"]) EXPECT_EQ(games::Find(g["id"].get<std::string>()), nullptr);
}

}  // namespace
}  // namespace vb::catalog
