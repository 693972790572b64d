/*
 * Runs ViaNames over a table of Via values, each case with fresh headers, and then over an empty
 * receiver.
 */
#include "tools/http/via.h"

#include <gtest/gtest.h>

namespace tools::http {
namespace {

// The receiver is compared whole, so a port or one more character makes it another name. In the
// case with an escaped parenthesis the comment stays open, and the name after it is still inside.
TEST(ViaNames, FindsTheReceiverInAnyEntryOfAnyViaField) {
  constexpr std::string_view kMe = "discovery-0123456789abcdef";
  struct Case {
    std::vector<std::string_view> fields;
    bool names;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"1.1 discovery-0123456789abcdef"}, true},
      {{"1.1 Discovery-0123456789ABCDEF"}, true},
      {{"1.0 fred, 1.1 p.example.net, 1.1 discovery-0123456789abcdef (ours)"}, true},
      {{"1.0 fred", "HTTP/1.1 discovery-0123456789abcdef:8080"}, false},  // another port
      {{"1.0 fred", "HTTP/1.1 discovery-0123456789abcdef"}, true},
      {{"1.1\tdiscovery-0123456789abcdef,1.0 x"}, true},
      // The name in a comment, or as a prefix of another one, is not the receiver.
      {{"1.1 proxy (sent by discovery-0123456789abcdef, 1.1 x)"}, false},
      {{"1.1 proxy (a \\) discovery-0123456789abcdef)"}, false},
      {{"1.1 discovery-0123456789abcdef0"}, false},
      {{"discovery-0123456789abcdef"}, false},  // no protocol: the name is none
      {{"1.1 other-0123456789abcdef"}, false},
  };
  for (const Case& c : cases) {
    Headers headers;
    headers.Add("Accept", "*/*");
    // The lower-case name checks that fields are found whatever their case.
    for (std::string_view value : c.fields) headers.Add("via", std::string(value));
    EXPECT_EQ(ViaNames(headers, kMe), c.names) << ::testing::PrintToString(c.fields);
  }
  // This entry has an empty receiver, which would equal "" if ViaNames did not turn an empty name
  // away first.
  Headers marked;
  marked.Add("Via", "1.1 ");
  EXPECT_FALSE(ViaNames(marked, ""));
}

}  // namespace
}  // namespace tools::http
