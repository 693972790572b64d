/*
 * Checks how request bytes become a finished, waiting or refused request, and which status a
 * refusal carries. The tests pass literal requests through one helper, which owns a reader for the
 * length of a single call and copies out the last step, the refusal and the leftover bytes. Where
 * piece size matters, the same request is fed whole and in small pieces and must come out the
 * same. The budget test also drives a reader by hand, because the helper's reader has given its
 * bytes back by the time it returns.
 */
#include "tools/http/server/request_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace tools::http_server {
namespace {

using Step = RequestReader::Step;

struct Read {
  Step step = Step::kMore;
  unsigned refusal = 0;
  // Kept apart from step, which the next Put overwrites as soon as the reader has asked.
  bool asked_for_continue = false;
  http::Request request;
  std::string rest;  // bytes after the request
};

// Feeds `bytes` in pieces of `piece` bytes, offering again what the reader left, until the
// request is done or refused or the bytes run out.
Read ReadFrom(std::string_view bytes, const ReaderLimits& limits, std::size_t piece = 1 << 20) {
  // The reader is local, so its destructor returns whatever the body took from the budget before
  // the caller looks at it. It also lets a caller pass a temporary as limits, which the reader
  // holds only by reference.
  Read read;
  RequestReader reader(limits);
  reader.Begin(read.request);
  std::string pending;
  // Running out of bytes ends the loop with step still kMore, which is how a caller recognises an
  // incomplete request.
  for (std::size_t at = 0;
       at < bytes.size() && read.step != Step::kDone && read.step != Step::kRefused;) {
    const std::size_t next = std::min(bytes.size(), at + piece);
    pending.append(bytes.substr(at, next - at));
    at = next;
    // Goes round again only after kContinue. The reader gives that step only when it has taken all
    // it was offered, so the next Put sees an empty string and returns kMore.
    for (;;) {
      std::size_t taken = 0;
      read.step = reader.Put(pending, taken);
      pending.erase(0, taken);
      if (read.step != Step::kContinue) break;
      read.asked_for_continue = true;
    }
    // The following request may be split between what the reader left in pending and what was
    // never fed, so both are joined.
    if (read.step == Step::kDone) read.rest = pending + std::string(bytes.substr(at));
  }
  // Stays 0 unless the request was refused.
  read.refusal = reader.Refusal();
  return read;
}

TEST(RequestReader, HoldsRequestsToOneValidHostAndAUsableTarget) {
  struct Case {
    std::string_view request;
    Step step;
  };
  // HTTP/1.0 may leave Host out, while HTTP/1.1 must send it, though an empty value will do.
  // Naming it twice is refused in either version.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", Step::kRefused},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", Step::kRefused},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", Step::kRefused},
      {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", Step::kRefused},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Step::kRefused},
      {"GET / HTTP/1.0\r\n\r\n", Step::kDone},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", Step::kDone},
      {"GET / HTTP/1.1\r\nhost: [::1]:8080\r\n\r\n", Step::kDone},
      {"GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", Step::kDone},
      // An absolute target without a host has a path that is no path of this server.
      {"GET http:x/y HTTP/1.1\r\nHost: a\r\n\r\n", Step::kRefused},
      {"GET http:///y HTTP/1.1\r\nHost: a\r\n\r\n", Step::kRefused},
      {"GET http://a:%20q HTTP/1.1\r\nHost: a\r\n\r\n", Step::kRefused},
      // A field after the body is no header: it neither names a second host nor counts.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: b\r\n\r\n",
       Step::kDone},
  };
  for (const auto& c : cases) {
    Read read = ReadFrom(c.request, {});
    EXPECT_EQ(read.step, c.step) << c.request;
    if (c.step == Step::kRefused) {
      EXPECT_EQ(read.refusal, 400u) << c.request;
    }
  }
}

TEST(RequestReader, AsksForContinueOnlyForAnHttp11BodyNotYetSent) {
  struct Case {
    std::string_view request;
    bool asks;
  };
  // Each request arrives in a single Put. In the fourth case the h comes along with the header, so
  // the client is evidently not waiting; in the last a length of 0 completes the request before
  // the expectation is looked at.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nh", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFrom(c.request, {}).asked_for_continue, c.asks) << c.request;
  }
}

// Nothing else bounds these lines: the header limit is behind, and the body limit counts data.
TEST(RequestReader, RefusesChunkFramingThatRunsPastItsBound) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 8192 bytes without a line end, twice the bound of 4096.
  const std::string endless(2 * kMaxChunkFramingBytes, 'x');
  struct Case {
    std::string name;
    std::string body;
    Step step;
  };
  const Case cases[] = {
      {"chunk size line", "5;ext=" + endless, Step::kRefused},
      {"digits of a chunk size", std::string(2 * kMaxChunkFramingBytes, '0'), Step::kRefused},
      {"last chunk's line", "0;ext=" + endless, Step::kRefused},
      {"trailer line", "0\r\nX-Trailer: " + endless, Step::kRefused},
      {"trailer section",
       "0\r\n" +
           [] {
             std::string lines;
             // Every line here is complete, but the blank line that ends the section never comes,
             // so it is the section as a whole that outgrows the bound.
             for (int i = 0; lines.size() < 2 * kMaxChunkFramingBytes; ++i) {
               lines += "X-T" + std::to_string(i) + ": v\r\n";
             }
             return lines;
           }(),
       Step::kRefused},
      {"framing within the bound",
       "5;name=" + std::string(1000, 'v') + "\r\nhello\r\n0\r\nX-T: " + std::string(1000, 't') +
           "\r\n\r\n",
       Step::kDone},
  };
  for (const auto& c : cases) {
    // In one piece the excess shows in a single Put. At 512 bytes the untaken framing piles up
    // over several calls: the head is 56 bytes, so eight pieces leave at most 4040 bytes of
    // framing and the ninth passes 4096.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{512}}) {
      Read read = ReadFrom(head + c.body, {}, piece);
      EXPECT_EQ(read.step, c.step) << c.name << " in pieces of " << piece;
      if (c.step == Step::kRefused) {
        EXPECT_EQ(read.refusal, 400u) << c.name;
      }
      if (c.step == Step::kDone) {
        EXPECT_EQ(read.request.body, "hello") << c.name;
      }
    }
  }
}

TEST(RequestReader, RefusesABodyOverTheLimitWith413BeforeItArrives) {
  const ReaderLimits limits{.max_body_bytes = 10};
  struct Case {
    std::string name;
    std::string request;
    Step step;
  };
  // Chunk sizes are hexadecimal, so b declares 11 bytes, one over the limit. In the streamed case
  // 6 + 5 = 11 is refused at the second size line, before its data; 6 + 4 = 10 just fits.
  const Case cases[] = {
      {"declared length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n",
       Step::kRefused},
      {"declared chunk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n",
       Step::kRefused},
      {"streamed chunks",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n",
       Step::kRefused},
      {"length at the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789",
       Step::kDone},
      {"chunks at the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n",
       Step::kDone},
  };
  for (const auto& c : cases) {
    Read read = ReadFrom(c.request, limits);
    EXPECT_EQ(read.step, c.step) << c.name;
    if (c.step == Step::kRefused) {
      EXPECT_EQ(read.refusal, 413u) << c.name;
    }
    if (c.step == Step::kDone) {
      EXPECT_EQ(read.request.body.size(), 10u) << c.name;
    }
  }
}

TEST(RequestReader, DropsTheBodiesThatTheRouteDoesNotKeepAndReadsOnAfterThem) {
  int asked = 0;
  const ReaderLimits limits{.keeps_body = [&](const http::Request& request) {
    ++asked;
    return request.path == "/keep";
  }};
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string request;
    std::string body;
  };
  // The query on the first target shows that the callback sees the path already split off;
  // otherwise it would not equal /keep.
  const Case cases[] = {
      {"POST /keep?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"POST /drop HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"POST /drop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{3}}) {
      Read read = ReadFrom(c.request + next, limits, piece);
      ASSERT_EQ(read.step, Step::kDone) << c.request;
      EXPECT_EQ(read.request.body, c.body) << c.request;
      // A dropped body must still be consumed to its exact end, or its bytes would be read as the
      // start of the next request.
      EXPECT_EQ(read.rest, next) << c.request;
    }
  }
  // Three requests at two piece sizes, asked once each however many pieces the request came in.
  EXPECT_EQ(asked, 6);
  // A request without a body asks nothing.
  ASSERT_EQ(ReadFrom("GET /keep HTTP/1.1\r\nHost: a\r\n\r\n", limits).step, Step::kDone);
  EXPECT_EQ(asked, 6);
}

// A body holds its bytes from the budget from the end of its header block (a chunked one as
// its chunks arrive) until the request is handled or the connection ends; a dropped body holds
// none.
TEST(RequestReader, BodiesHoldTheirBytesInTheBudgetUntilGivenBack) {
  struct Case {
    std::string_view name;
    std::string_view header;  // up to the end of the header block and some of the body
    std::size_t held;         // bytes held once that is read
    bool keeps_body = true;
  };
  // A declared length counts in full, 8, though only two bytes have come; a chunked body counts
  // only the 3 that arrived.
  const Case cases[] = {
      {"declared", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nab", 8},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", 3},
      {"dropped", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nab", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the limits and the reader, since the reader's destructor may still give
    // bytes back to it.
    ByteBudget budget(10);
    ReaderLimits limits{.keeps_body = [&](const http::Request&) { return c.keeps_body; },
                        .bodies = &budget};
    {
      Read read = ReadFrom(c.header, limits);  // the reader ends with the read: a closed connection
      EXPECT_EQ(read.step, Step::kMore);
    }
    EXPECT_EQ(budget.Held(), 0u);

    RequestReader reader(limits);
    http::Request request;
    reader.Begin(request);
    std::size_t taken = 0;
    EXPECT_EQ(reader.Put(c.header, taken), Step::kMore);
    EXPECT_EQ(budget.Held(), c.held);
    // This also clears the reader's own count, so its destructor does not give the same bytes back
    // twice.
    reader.GiveBackBody();
    EXPECT_EQ(budget.Held(), 0u);
  }
}

TEST(RequestReader, RefusesABodyThatTheBudgetCannotHoldWith503) {
  ByteBudget budget(10);
  // Leaves 4 of 10 free. The declared 5 is refused at once, since 6 is more than 10 - 5. The
  // chunked body gets its first 3, making 9, and fails on the next 2, since 9 is more than 10 - 2.
  ASSERT_TRUE(budget.TryTake(6));
  const ReaderLimits limits{.bodies = &budget};
  for (std::string_view request :
       {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
        "2\r\nde\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    Read read = ReadFrom(request, limits);
    EXPECT_EQ(read.step, Step::kRefused);
    EXPECT_EQ(read.refusal, 503u);
    // The 3 bytes taken for the first chunk went back with the reader, so a refusal halfway leaves
    // nothing behind.
    EXPECT_EQ(budget.Held(), 6u);
  }
  // Alone, a body larger than the whole bound goes through.
  budget.Give(6);
  // 12 exceeds the bound of 10, but the budget holds nothing at this point, and that is the one
  // case in which it lets such a size through.
  Read alone = ReadFrom("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\nhello, world",
                        limits);
  EXPECT_EQ(alone.step, Step::kDone);
}

}  // namespace
}  // namespace tools::http_server
