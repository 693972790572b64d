/*
 * Holds the directly appended answers against a reference, byte for byte: the same modules built
 * into an ordered_json document and dumped. Modules supplies the awkward values, and each test
 * sets a time zone for its own scope because timestamps carry an offset. None of the modules has
 * labels, since the reference document writes no such member.
 */
#include "src/api/http/discovery_api/discovery_api.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/api/http/discovery_api/discovery_api_testing.h"
#include "src/app_models/models_testing.h"

namespace discovery::discovery_api {
namespace {

using app_models::Service;

std::vector<Service> Modules() {
  using std::chrono::nanoseconds;
  // One nanosecond short of a full second, so this timestamp needs all nine fractional digits, and
  // the one a nanosecond later has no fraction left.
  const app_models::Time created{nanoseconds(1'711'846'799'999'999'999)};
  return {
      {.id = 1,
       .create_date = created,
       .update_date = created + nanoseconds(1),
       .version = "1.2.0",
       .display_name = "Files",
       .front_url = "http://front:8080/files",
       .back_url = "http://10.0.0.5:6001",
       .name = "files",
       .type = "core",
       .status = "UP"},
      {.id = std::numeric_limits<uint64_t>::max(),
       .version = "",
       .display_name = "Caf\xC3\xA9 \"main\"\t\\ \x01\x7f \xF0\x9F\x98\x80",
       .front_url = "",
       .back_url = "http://h/\xE2\x82",  // a broken sequence
       .name = "caf\xC3\xA9",
       .type = "plugin_sql",
       .status = "DOWN"},
      {.id = 0,
       .create_date = created - std::chrono::hours(24 * 365 * 60),
       .update_date = created,
       .name = "\xFF",
       .type = "",
       .status = "UNKNOWN"},
  };
}

TEST(ResponseDiscovery, IsTheTextTheDocumentWriterGave) {
  app_models::ScopedZone zone("Europe/Berlin");
  for (const Service& module : Modules()) {
    std::string out;
    AppendResponseDiscovery(out, module);
    // The reference replaces broken UTF-8 when it is dumped, so the appended text must treat the
    // byte \xFF and the cut-off sequence alike.
    EXPECT_EQ(out, DocumentText(Document(module))) << module.id;
  }
}

TEST(ResponseList, IsTheTextTheDocumentWriterGaveForFullAndEmptyPages) {
  app_models::ScopedZone zone("Asia/Kathmandu");
  const std::vector<Service> modules = Modules();
  const std::pair<std::vector<Service>, int64_t> pages[] = {
      {{}, 0},
      {{}, 12},  // a page past the end
      {{modules[0]}, 1},
      {modules, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [page, total] : pages) {
    std::string out;
    AppendResponseList(out, page, total);
    EXPECT_EQ(out, DocumentListText(page, total)) << page.size() << " " << total;
  }
  // Compared with a literal, so the empty page is also pinned down without the reference.
  std::string empty;
  AppendResponseList(empty, {}, 0);
  EXPECT_EQ(empty, R"({"rows":[],"total":0})");
}

}  // namespace
}  // namespace discovery::discovery_api
