/*
 * Checks that a record survives encoding and decoding unchanged, with and without labels, and that
 * keys are told apart by prefix and kind.
 */
#include "src/cluster/record.h"

#include <gtest/gtest.h>

namespace discovery::cluster {
namespace {

TEST(Record, ComesBackExactlyAsItWentInAndOnlyARecordDecodes) {
  // The two dates differ by 138 ns within one microsecond, so any coarser rounding would show. The
  // quotes and the "ü" exercise JSON escaping and UTF-8.
  app_models::Service service{
      .id = 2049,
      .create_date = app_models::Time(std::chrono::nanoseconds(1797567761219848861)),
      .update_date = app_models::Time(std::chrono::nanoseconds(1797567761219848999)),
      .version = "1.0",
      .display_name = "Files \"ü\"",
      .front_url = "",
      .back_url = "http://127.0.0.1:8080",
      .name = "files",
      .type = "core",
      .status = "UNKNOWN",
      .heartbeat_interval = -5,
  };
  // This lease is above 2^53, so a detour through a double would change its last digits.
  std::string unlabelled = EncodeRecord(service, 7587886012345678901);
  EXPECT_EQ(unlabelled.find("labels"), std::string::npos) << unlabelled;
  auto back = DecodeRecord(unlabelled);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->service, service);
  EXPECT_EQ(back->lease, 7587886012345678901);

  service.labels = app_models::Labels({{"Team", "files \"ü\""}, {"_tier", ""}, {"zone", "b"}});
  back = DecodeRecord(EncodeRecord(service, 1));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->service, service);
  EXPECT_FALSE(back->service.labels.Empty());

  // In turn: no text, not an object, fields missing after "id", "id" of the wrong type, and JSON
  // cut short.
  for (std::string_view broken : {"", "[]", R"({"id":1})", R"({"id":"x"})", "{"}) {
    EXPECT_FALSE(DecodeRecord(broken)) << broken;
  }
}

TEST(Keys, NameWhatTheyHoldUnderTheirPrefixOnly) {
  Keys keys("/discovery/");
  EXPECT_EQ(keys.Module("files"), "/discovery/modules/files");
  // A kind directory without a name, the keys of other uses and a foreign prefix all have to come
  // out as kOther with an empty name.
  struct Case {
    std::string_view key;
    Keys::Kind kind;
    std::string_view name;
  } cases[] = {
      {"/discovery/modules/files", Keys::Kind::kModule, "files"},
      {"/discovery/alive/a/b", Keys::Kind::kAlive, "a/b"},
      {"/discovery/modules/", Keys::Kind::kOther, ""},
      {"/discovery/ids", Keys::Kind::kOther, ""},
      {"/discovery/leader/statistics", Keys::Kind::kOther, ""},
      {"/other/modules/files", Keys::Kind::kOther, ""},
  };
  for (const Case& c : cases) {
    Keys::Parsed parsed = keys.Parse(c.key);
    EXPECT_EQ(parsed.kind, c.kind) << c.key;
    EXPECT_EQ(parsed.name, c.name) << c.key;
  }
}

}  // namespace
}  // namespace discovery::cluster
