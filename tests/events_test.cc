// GET /api/v1/discovery/events against the running binary: the events of registrations, misses
// and deregistrations, resuming with Last-Event-ID (header or query), a resume from before the
// history that gets a reset, and a token that sees only the modules it may read.
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/registration.h"
#include "tests/support/service.h"
#include "tests/support/tokens.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using tools::testing::HttpConnection;

const TestToken kEventsReader{1, "billing-reader", "reader-3c9a",
                              R"([{"prefix": "billing-", "access": "read"}])"};
const TestToken kEventsAdmin{2, "ops", "admin-71fe", R"([{"prefix": "", "access": "write"}])"};

struct Event {
  std::string event;
  std::string id;
  std::string data;
};

// A client of the event stream over a raw connection: reads the chunks and splits them into
// events, leaving comments out.
class EventStream {
 public:
  // Sends the request; the answer's status and headers are in `head`, and a read gives up after
  // 10 s.
  static tools::Result<EventStream> Open(const std::string& address, const std::string& token,
                                         const std::string& query = "",
                                         const std::string& last_event_id = "") {
    auto connection = HttpConnection::Dial(address, 10s);
    if (!connection) return tools::Fail(connection.error());
    std::string request = fmt::format("GET /api/v1/discovery/events{} HTTP/1.1\r\nHost: t\r\n",
                                      query.empty() ? "" : "?" + query);
    if (!token.empty()) request += fmt::format("Authorization: Bearer {}\r\n", token);
    if (!last_event_id.empty()) request += fmt::format("Last-Event-ID: {}\r\n", last_event_id);
    if (auto sent = connection->Send(request + "\r\n"); !sent) return tools::Fail(sent.error());
    auto head = connection->ReadHead();
    if (!head) return tools::Fail(head.error());
    EventStream stream(std::move(*connection));
    stream.head = std::move(*head);
    return stream;
  }

  tools::Result<Event> Next() {
    for (;;) {
      const std::size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end + 1);
        body_.erase(0, end + 2);
        Event event;
        bool any = false;
        for (std::size_t at = 0, eol; (eol = block.find('\n', at)) != std::string::npos;
             at = eol + 1) {
          std::string_view line(block.data() + at, eol - at);
          const std::size_t colon = line.find(": ");
          if (line.starts_with(':') || colon == std::string_view::npos) continue;
          const std::string_view field = line.substr(0, colon);
          const std::string value(line.substr(colon + 2));
          any = true;
          if (field == "event") event.event = value;
          if (field == "id") event.id = value;
          if (field == "data") event.data += value;
        }
        if (any) return event;
        continue;
      }
      auto chunk = connection_.ReadChunk();
      if (!chunk) return tools::Fail(chunk.error());
      if (chunk->empty()) return tools::Fail(tools::errors::New("the stream ended"));
      body_ += *chunk;
    }
  }

  tools::testing::HttpReply head;

 private:
  explicit EventStream(HttpConnection connection) : connection_(std::move(connection)) {}
  HttpConnection connection_;
  std::string body_;
};

// An event as the table writes it: "register billing-a up", "status billing-a down",
// "deregister billing-a down", "reset {}"; "removed" last for a record that left the store.
std::string Describe(const Event& event) {
  if (event.event == "reset") return "reset " + event.data;
  Json data = Json::parse(event.data, nullptr, false);
  if (data.is_discarded()) return event.event + " (data is no JSON) " + event.data;
  std::string text = fmt::format("{} {} {}", event.event, data.value("name", "?"),
                                 data.value("status", false) ? "up" : "down");
  if (data.value("removed", false)) text += " removed";
  return text;
}

class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    service_ = new Service(
        AuthEnv(scratch_->Write("tokens.json", TokensFile({kEventsReader, kEventsAdmin}))));
    module_ = new tools::testing::FakeModule();
  }
  static void TearDownTestSuite() {
    delete module_;
    delete service_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_TRUE(service_->Ready()); }

  static tools::testing::HttpReply Call(std::string_view method, const std::string& target,
                                        const std::string& body = "") {
    auto reply = tools::testing::Fetch(
        service_->address(), method, target,
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kEventsAdmin.token}},
        body);
    EXPECT_TRUE(reply) << target;
    return reply ? *reply : tools::testing::HttpReply{};
  }
  static uint64_t Register(const std::string& name, int heartbeat_interval = 600) {
    auto reply = Call("POST", "/api/module/v1/discovery",
                      RegistrationBody(name, module_->BackUrl(), heartbeat_interval).dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return Json::parse(reply.body, nullptr, false).value("uuid", uint64_t{0});
  }

  static Scratch* scratch_;
  static Service* service_;
  static tools::testing::FakeModule* module_;
};

Scratch* Events::scratch_ = nullptr;
Service* Events::service_ = nullptr;
tools::testing::FakeModule* Events::module_ = nullptr;

// Each row opens a stream, does its steps with the admin token and reads the events it wants,
// in order. A resuming row first opens a stream that sees the registration of "<tag>before"
// and ends, registers "<tag>away" meanwhile, and resumes from the event it saw. Every name
// holds its row's tag; events of other rows' modules are skipped.
TEST_F(Events, StreamTheChangesATokenMayReadFromWhereTheClientLeftOff) {
  enum class Resume { kNo, kHeader, kQuery, kBeforeTheHistory };
  struct Row {
    std::string tag;
    std::string token;
    Resume resume;
    // "register <name>", "quiet <name>" (a heartbeat interval of 1 s and no beat), "deregister
    // <name>".
    std::vector<std::string> steps;
    std::vector<std::string> want;
  } rows[] = {
      {"-ev1-",
       kEventsAdmin.token,
       Resume::kNo,
       {"register billing-ev1-a"},
       {"register billing-ev1-a up"}},
      {"-ev2-",
       kEventsAdmin.token,
       Resume::kNo,
       {"quiet billing-ev2-quiet"},
       {"register billing-ev2-quiet up", "status billing-ev2-quiet down"}},
      {"-ev3-",
       kEventsAdmin.token,
       Resume::kNo,
       {"register files-ev3-b", "deregister files-ev3-b"},
       {"register files-ev3-b up", "deregister files-ev3-b down"}},
      {"-ev4-",
       kEventsAdmin.token,
       Resume::kHeader,
       {"register billing-ev4-after"},
       {"register billing-ev4-away up", "register billing-ev4-after up"}},
      {"-ev5-", kEventsAdmin.token, Resume::kQuery, {}, {"register billing-ev5-away up"}},
      {"-ev6-",
       kEventsAdmin.token,
       Resume::kBeforeTheHistory,
       {"register billing-ev6-a"},
       {"reset {}", "register billing-ev6-a up"}},
      {"-ev7-",
       kEventsReader.token,
       Resume::kNo,
       {"register files-ev7-hidden", "register billing-ev7-shown"},
       {"register billing-ev7-shown up"}},
  };
  std::map<std::string, uint64_t> ids;
  auto run = [&](const std::string& step) {
    const std::size_t space = step.find(' ');
    const std::string verb = step.substr(0, space), name = step.substr(space + 1);
    if (verb == "register") ids[name] = Register(name);
    if (verb == "quiet") ids[name] = Register(name, 1);
    if (verb == "deregister") {
      EXPECT_EQ(Call("DELETE", fmt::format("/api/module/v1/discovery/{}", ids[name])).status, 200u);
    }
  };
  auto next_of = [](EventStream& stream, const std::string& tag) -> tools::Result<Event> {
    for (;;) {
      auto event = stream.Next();
      if (!event || event->event == "reset" || event->data.find(tag) != std::string::npos) {
        return event;
      }
    }
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    std::string query, last_event_id;
    if (row.resume == Resume::kHeader || row.resume == Resume::kQuery) {
      auto first = EventStream::Open(service_->address(), kEventsAdmin.token);
      ASSERT_TRUE(first) << first.error().Text();
      run("register billing" + row.tag + "before");
      auto seen = next_of(*first, row.tag);
      ASSERT_TRUE(seen) << seen.error().Text();
      ASSERT_EQ(Describe(*seen), "register billing" + row.tag + "before up");
      run("register billing" + row.tag + "away");
      (row.resume == Resume::kHeader ? last_event_id : query) =
          row.resume == Resume::kHeader ? seen->id : "lastEventId=" + seen->id;
    }
    if (row.resume == Resume::kBeforeTheHistory) last_event_id = "1";

    auto stream = EventStream::Open(service_->address(), row.token, query, last_event_id);
    ASSERT_TRUE(stream) << stream.error().Text();
    EXPECT_EQ(stream->head.status, 200u);
    EXPECT_EQ(stream->head.headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(stream->head.headers.Get("Transfer-Encoding"), "chunked");
    // A reset names the index when the stream began, which may come after a change the client
    // made as soon as it had the answer's head: such a change is the list's to show. So the
    // steps wait for the reset.
    std::optional<tools::Result<Event>> reset;
    if (row.resume == Resume::kBeforeTheHistory) reset = next_of(*stream, row.tag);
    for (const std::string& step : row.steps) run(step);
    uint64_t last_id = 0;
    for (const std::string& want : row.want) {
      auto event = reset ? *std::exchange(reset, std::nullopt) : next_of(*stream, row.tag);
      ASSERT_TRUE(event) << "waiting for " << want << ": " << event.error().Text();
      EXPECT_EQ(Describe(*event), want);
      const uint64_t id = std::stoull(event->id);
      EXPECT_GT(id, last_id) << want;
      last_id = id;
    }
  }
}

TEST_F(Events, RefusesAResumePointThatIsNoIndexAndAClientWithoutToken) {
  auto bad = EventStream::Open(service_->address(), kEventsAdmin.token, "", "yesterday");
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(bad->head.status, 400u);
  auto anonymous = EventStream::Open(service_->address(), "");
  ASSERT_TRUE(anonymous) << anonymous.error().Text();
  EXPECT_EQ(anonymous->head.status, 401u);
}

}  // namespace
}  // namespace discovery::testing
