// The build step that embeds the dashboard's files: every file below static/ is in the program,
// byte for byte, under its path and with the digest of its bytes.
#include "src/api/http/ui/ui.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/testing/sha256.h"

namespace discovery::ui {
namespace {

using tools::testing::HexSha256;

TEST(EmbeddedFiles, AreTheStaticFilesAsTheyAreOnDisk) {
  const auto dir = std::filesystem::path(DISCOVERY_SOURCE_DIR) / "src/api/http/ui/static";
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      on_disk.insert(std::filesystem::relative(entry.path(), dir).generic_string());
    }
  }
  std::set<std::string> embedded;
  for (const EmbeddedFile& file : kEmbeddedFiles) {
    embedded.insert(std::string(file.path));
    std::ifstream in(dir / file.path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(file.content, bytes.str()) << file.path;
    EXPECT_EQ(file.sha256, HexSha256(file.content)) << file.path;
  }
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.contains("index.html"));
}

}  // namespace
}  // namespace discovery::ui
