/*
 * Pins the exact bytes of the encoders and the order in which LastEventId looks for its value. The
 * cases run in tables whose failure message prints the expected text or the query.
 */
#include "tools/http/sse.h"

#include <gtest/gtest.h>

namespace tools::http {
namespace {

// "ends\n" needs two data lines, or the client's join would lose the final break. The identifier
// is given its length, 6, because a plain literal would stop at the NUL.
TEST(EncodeSseEvent, WritesTheFieldsAndOneDataLinePerLineOfData) {
  struct Case {
    SseEvent event;
    std::string_view want;
  } cases[] = {
      {{.event = "status", .id = "42", .data = R"({"a":1})"},
       "event: status\nid: 42\ndata: {\"a\":1}\n\n"},
      {{.data = "one\ntwo\r\nthree\rfour"}, "data: one\ndata: two\ndata: three\ndata: four\n\n"},
      {{.data = "ends\n"}, "data: ends\ndata: \n\n"},
      {{.event = "reset", .data = ""}, "event: reset\ndata: \n\n"},
      // A break or NUL in a name or identifier would end the field or void the identifier.
      {{.event = "a\nb", .id = std::string_view("4\r\n2\0x", 6)}, "event: ab\nid: 42x\ndata: \n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeSseEvent(c.event), c.want) << c.want;
  }
}

TEST(EncodeSseComment, PrefixesEveryLine) {
  EXPECT_EQ(EncodeSseComment("keep-alive"), ": keep-alive\n\n");
  EXPECT_EQ(EncodeSseComment("a\nb"), ": a\n: b\n\n");
}

// "%34" decodes to "4", hence "34". A longer name, a bare name and a malformed escape give none,
// while an empty header still counts as present.
TEST(LastEventId, TakesTheHeaderBeforeTheQueryParameter) {
  struct Case {
    std::optional<std::string> header;
    std::string query;
    std::optional<std::string> want;
  } cases[] = {
      {"17", "lastEventId=3", "17"},
      {std::nullopt, "a=1&lastEventId=3%34&b", "34"},
      {std::nullopt, "lastEventIdx=3&lastEventId", std::nullopt},
      {std::nullopt, "lastEventId=%zz", std::nullopt},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Request request;
    if (c.header) request.headers.Add("last-event-id", *c.header);
    request.query = c.query;
    EXPECT_EQ(LastEventId(request), c.want) << c.query;
  }
}

}  // namespace
}  // namespace tools::http
