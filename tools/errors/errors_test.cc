/*
 * Checks the three things callers rely on in errors: the joined text of wrapped layers,
 * recognition by identity, and lookup by kind.
 */
#include "tools/errors/errors.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

// A kind of its own for As to find; its constructor ends with the cause, as Make expects of a
// kind.
class CodedError : public ErrorDetail {
 public:
  CodedError(int code, std::string message, std::unique_ptr<const Error> cause)
      : ErrorDetail(std::move(message), std::move(cause)), code(code) {}
  int code;
};

TEST(Errors, WrapReadsMessageColonCause) {
  Error base = errors::New("service not exist");
  Error wrapped = errors::Wrap(errors::Wrap(base, "registry Get failed"), "use case Get failed");
  EXPECT_EQ(wrapped.Text(), "use case Get failed: registry Get failed: service not exist");
  EXPECT_EQ(wrapped.Message(), "use case Get failed");
}

TEST(Errors, IsRecognisesIdentityThroughWrappingOnly) {
  Error target = errors::New("service not exist");
  // Equal text but a separate body, so it must not count as the same error.
  Error lookalike = errors::New("service not exist");
  EXPECT_TRUE(errors::Is(errors::Wrap(target, "outer"), target));
  EXPECT_FALSE(errors::Is(errors::Wrap(lookalike, "outer"), target));
  EXPECT_FALSE(errors::Is(target, lookalike));
}

TEST(Errors, AsFindsTheOutermostErrorOfAKind) {
  Error inner = errors::Make<CodedError>(404, "not found", nullptr);
  Error outer = errors::Make<CodedError>(500, "failed", std::make_unique<const Error>(inner));
  Error wrapped = errors::Wrap(outer, "handler failed");
  const CodedError* found = errors::As<CodedError>(wrapped);
  ASSERT_NE(found, nullptr);
  // Both coded errors are in the chain; the search goes from the outside in and stops at 500
  // before it reaches 404.
  EXPECT_EQ(found->code, 500);
  EXPECT_EQ(errors::As<CodedError>(errors::New("plain")), nullptr);
  EXPECT_EQ(wrapped.Text(), "handler failed: failed: not found");
}

}  // namespace
}  // namespace tools
