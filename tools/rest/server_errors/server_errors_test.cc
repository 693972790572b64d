/*
 * Pins down the text that NewServiceError produces and how errors::As finds a ServiceError through
 * wrappers, including that a source error is printed after the message yet stays out of the cause
 * chain.
 */
#include "tools/rest/server_errors/server_errors.h"

#include <gtest/gtest.h>

namespace tools::server_errors {
namespace {

TEST(ServiceError, TextNamesTypeTitleMessageAndSourceWhenThereIsOne) {
  Error plain = NewServiceError(kNotFound, "column not found");
  EXPECT_EQ(plain.Text(), "[not found] - Not found: column not found");
  Error sourced =
      NewServiceError(kBadRequest, "received unexpected data types", errors::New("bad number"));
  EXPECT_EQ(sourced.Text(),
            "[bad request] - Bad request: received unexpected data types, error: bad number");
  EXPECT_EQ(errors::Wrap(sourced, "handler failed").Text(),
            "handler failed: [bad request] - Bad request: received unexpected data types, "
            "error: bad number");
}

TEST(ServiceError, OutermostOneIsFoundAndItsSourceIsNotSearched) {
  Error inner = NewServiceError(kNotFound, "inner");
  Error outer = NewServiceError(kBadRequest, "outer", errors::Wrap(inner, "lower failed"));
  // Two ServiceErrors are in play: the lookup steps through the "b" and "a" wrappers and must stop
  // at the one with code 400, since the inner one hangs only off source_error.
  const ServiceError* found = errors::As<ServiceError>(errors::Wrap(errors::Wrap(outer, "a"), "b"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message, "outer");
  EXPECT_EQ(found->http_code, 400);
  // The source error stays beside the ServiceError, not in its chain.
  EXPECT_EQ(outer.Cause(), nullptr);
  EXPECT_EQ(found->source_error->Text(), "lower failed: [not found] - Not found: inner");
}

}  // namespace
}  // namespace tools::server_errors
