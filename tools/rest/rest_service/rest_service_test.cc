/*
 * Drives the request service through its public interface with hand-built requests. The small
 * records below declare form, json or uri names with rules and modifiers, and the tests bind into
 * them, then check the filled fields or the Status. Answer turns a failed Status into the response
 * a client would get, so the JSON text can be compared too. Error answers are also checked for
 * what they log and what they attach to the request. The last test calls ParseQuery directly,
 * without the service.
 */
#include "tools/rest/rest_service/rest_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/rest/rest_service/url_query.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/tracing/span_context.h"

namespace tools::rest_service {
namespace {

using server_errors::ServiceError;

// Keeps every record in memory, so a test can check both that an error was logged and that one was
// not.
class RecordingLogger final : public logging::CtxLogger {
 public:
  // Accepting every level means no record is lost to a level check made before logging.
  bool Enabled(logging::Level) const override { return true; }
  void LogWithCtx(logging::Level level, const Context&, std::string message) const override {
    std::lock_guard lock(mutex_);
    records_.emplace_back(level, std::move(message));
  }
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<std::pair<logging::Level, std::string>> Records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  // Both members are mutable because LogWithCtx and Records are const yet must lock, and
  // LogWithCtx must append.
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<logging::Level, std::string>> records_;
};

// Shaped like the registration body: JSON names, no rules.
struct Registration {
  std::string front_address;
  std::string back_address;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  int64_t heartbeat_interval = 0;

  static const validation::Fields<Registration>& Fields() {
    using R = Registration;
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // between binds.
    static const validation::Fields<R> fields{
        {"FrontAddress", &R::front_address, {.json = "front_url"}},
        {"BackAddress", &R::back_address, {.json = "back_url"}},
        {"Version", &R::version, {.json = "version"}},
        {"Name", &R::name, {.json = "name"}},
        {"DisplayName", &R::display_name, {.json = "display_name"}},
        {"Type", &R::type, {.json = "type"}},
        {"HeartbeatInterval", &R::heartbeat_interval, {.json = "heartbeat_interval"}},
    };
    return fields;
  }
};

// Shaped like the list query.
struct ListQuery {
  int64_t offset = 0;
  // Must itself satisfy min=1,max=250, since a query without a limit is validated with this value.
  int64_t limit = 30;
  std::string order_by;
  std::string order_direction;
  std::vector<std::string> type;
  // The optional separates a missing key (nullopt) from an empty value, which binds as false.
  std::optional<bool> has_front_url;
  std::string filters_string;

  static const validation::Fields<ListQuery>& Fields() {
    using R = ListQuery;
    // With omitempty an empty order_by or order_direction skips its oneof rule. The limit has no
    // omitempty, so a bound 0 is still checked and fails min=1.
    static const validation::Fields<R> fields{
        {"Offset", &R::offset, {.form = "offset", .binding = "min=0"}},
        {"Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}},
        {"OrderBy", &R::order_by, {.form = "order_by", .binding = "omitempty,oneof=id name"}},
        {"OrderDirection",
         &R::order_direction,
         {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}},
        {"Type", &R::type, {.form = "type"}},
        {"HasFrontUrl",
         &R::has_front_url,
         {.form = "has_front_url", .binding = "omitempty,boolean"}},
        {"FiltersString", &R::filters_string, {.form = "q"}},
    };
    return fields;
  }
};

// The id is unsigned, so "-1" already fails to convert, while "0" converts and is left for the
// rules to reject.
struct Deregistration {
  uint64_t id = 0;
  static const validation::Fields<Deregistration>& Fields() {
    static const validation::Fields<Deregistration> fields{
        {"ID", &Deregistration::id, {.uri = "id", .binding = "required,gt=0"}},
    };
    return fields;
  }
};

// Combines modifiers with rules: login is trimmed and lowercased, email loses only trailing white
// space, and dive applies the tag rule to each element of the list.
struct Profile {
  std::string login;
  std::optional<std::string> email;
  std::vector<std::string> tags;
  static const validation::Fields<Profile>& Fields() {
    static const validation::Fields<Profile> fields{
        {"Login",
         &Profile::login,
         {.json = "login", .binding = "username-custom", .mod = "trim,lcase"}},
        {"Email", &Profile::email, {.json = "email", .mod = "rtrim"}},
        {"Tags", &Profile::tags, {.json = "tags", .binding = "dive,not_only_spaces-custom"}},
    };
    return fields;
  }
};

// The modifier "shout" is not one the sanitizer knows, so binding this record fails after "trim"
// has run.
struct Misdeclared {
  std::string name;
  static const validation::Fields<Misdeclared>& Fields() {
    static const validation::Fields<Misdeclared> fields{
        {"Name", &Misdeclared::name, {.json = "name", .mod = "trim,shout"}},
    };
    return fields;
  }
};

// GoogleTest builds a new fixture for each test, so the logger starts without records every time.
class RestServiceTest : public ::testing::Test {
 protected:
  // The text is stored as given, so callers write the percent escapes themselves.
  http::Request Query(std::string query) {
    http::Request r;
    r.method = "GET";
    r.query = std::move(query);
    return r;
  }
  http::Request Body(std::string body) {
    http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    return r;
  }
  http::Request Path(std::string name, std::string value) {
    http::Request r;
    r.params.emplace_back(std::move(name), std::move(value));
    return r;
  }

  // The answer ResponseError gives to the failure of `st`.
  http::Response Answer(const Status& st) {
    // This check does not stop the function, so the test of st below is what keeps error() from
    // being called on a success. A success then yields an untouched response.
    EXPECT_FALSE(st);
    http::Request request;
    http::Response response;
    if (!st) rest_->ResponseError(request, response, st.error());
    return response;
  }

  // Declared before rest_ because the service logs through it and it must outlive the service:
  // members are destroyed in reverse order.
  RecordingLogger logger_;
  std::unique_ptr<Interface> rest_ = NewRestService(validation::New(), logger_);
};

TEST_F(RestServiceTest, QueryBindingFillsFieldsByFormNameAndKeepsDefaults) {
  ListQuery q;
  // The escaped comma in a%2Cb decodes to "a,b" and stays one element, so a list grows only by
  // repeated keys. The undeclared key "extra" is ignored.
  ASSERT_TRUE(rest_->Bind(Query("offset=5&type=core&type=plugin_sql&type=a%2Cb&q=x+y&extra=1"), q,
                          Binding::kQuery));
  EXPECT_EQ(q.offset, 5);
  EXPECT_EQ(q.limit, 30);
  EXPECT_EQ(q.type, (std::vector<std::string>{"core", "plugin_sql", "a,b"}));
  EXPECT_EQ(q.has_front_url, std::nullopt);
  EXPECT_EQ(q.filters_string, "x y");

  ListQuery empty_values;
  // A key with an empty value is not a missing key: it writes the zero value, false or 0, instead
  // of leaving the field alone.
  ASSERT_TRUE(rest_->Bind(Query("has_front_url=&offset="), empty_values, Binding::kQuery));
  EXPECT_EQ(empty_values.has_front_url, false);
  EXPECT_EQ(empty_values.offset, 0);

  ListQuery words;
  // The plus sign has to be sent as %2B, since a bare "+" decodes to a blank. The decoded "+7" is
  // accepted for a signed field.
  ASSERT_TRUE(rest_->Bind(Query("has_front_url=T&limit=250&limit=999&offset=%2B7"), words,
                          Binding::kQuery));
  EXPECT_EQ(words.has_front_url, true);
  EXPECT_EQ(words.limit, 250);  // a single value takes the first occurrence
  EXPECT_EQ(words.offset, 7);
}

TEST_F(RestServiceTest, LimitBeyondItsMaximumIsAValidationAnswer) {
  ListQuery q;
  Status st = rest_->Bind(Query("limit=300"), q, Binding::kQuery);
  ASSERT_FALSE(st);
  // Message gives only the outermost wrapping, which names the failed step. Answer still finds the
  // ServiceError beneath it.
  EXPECT_EQ(st.error().Message(), "rest_service service Bind Validate failed");
  http::Response r = Answer(st);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The failed field is keyed by its form name "limit", not by "Limit", and the whole text is
  // compared, so member order matters too.
  EXPECT_EQ(r.body,
            R"({"code":"validation error","httpCode":400,"title":"Validation request error",)"
            R"("message":"validation error","errors":{"limit":{"key":"max","condition":"250"}},)"
            R"("traceID":"00000000000000000000000000000000"})");
}

TEST_F(RestServiceTest, TwoInvalidFieldsGiveTwoEntries) {
  ListQuery q;
  // "limit=" replaces the default 30 with 0 and breaks min=1, and lowercase "asc" does not match
  // oneof=ASC DESC. The valid order_by adds no entry.
  http::Response r =
      Answer(rest_->Bind(Query("limit=&order_direction=asc&order_by=id"), q, Binding::kQuery));
  auto body = nlohmann::json::parse(r.body);
  // Both sides are parsed, so the order of members does not affect the comparison.
  EXPECT_EQ(body["errors"], nlohmann::json::parse(R"({"limit":{"key":"min","condition":"1"},
      "order_direction":{"key":"oneof","condition":"ASC DESC"}})"));
}

TEST_F(RestServiceTest, ValuesThatDoNotConvertAreUnexpectedDataTypes) {
  // The offset is beyond the int64_t maximum of about 9.22e18. In "+-1" the plus decodes to a
  // blank, so the text to convert is " -1".
  struct {
    std::string query;
  } cases[] = {{"limit=abc"},
               {"limit=1.5"},
               {"has_front_url=yes"},
               {"offset=99999999999999999999"},
               {"limit=+-1"}};
  for (const auto& c : cases) {
    ListQuery q;
    Status st = rest_->Bind(Query(c.query), q, Binding::kQuery);
    ASSERT_FALSE(st) << c.query;
    const auto* se = errors::As<ServiceError>(st.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->type, "bad request") << c.query;
    EXPECT_EQ(se->message, "received unexpected data types");
    auto body = nlohmann::json::parse(Answer(st).body);
    EXPECT_EQ(body["httpCode"], 400);
    // The conversion failure is passed on as "error", while "errors" is reserved for failed fields
    // and must be absent here.
    EXPECT_FALSE(body["error"].get<std::string>().empty()) << c.query;
    EXPECT_FALSE(body.contains("errors"));
  }
}

TEST_F(RestServiceTest, JsonBindingReadsKnownKeysAndIgnoresOthers) {
  Registration reg{.version = "kept"};
  // A null is accepted for a text field, and the nested value under "unknown" is skipped whatever
  // its shape.
  ASSERT_TRUE(rest_->Bind(Body(R"({"name":"mod","type":"core","heartbeat_interval":-5,
                                   "front_url":null,"unknown":[1,{"a":2}]})"),
                          reg, Binding::kJson));
  EXPECT_EQ(reg.name, "mod");
  EXPECT_EQ(reg.type, "core");
  EXPECT_EQ(reg.heartbeat_interval, -5);
  EXPECT_EQ(reg.version, "kept");
  Registration empty;
  EXPECT_TRUE(rest_->Bind(Body("{}"), empty, Binding::kJson));
  EXPECT_EQ(empty.name, "");
  // Numbers that no double holds, where nothing reads them.
  Registration huge;
  // 1e400 exceeds the largest double, about 1.8e308, but must not fail the body when its key is
  // unread. The same digits inside the name, after an escaped quote, must stay plain text.
  ASSERT_TRUE(rest_->Bind(Body(R"({"unknown":1e400,"name":"a\"1e400","deep":{"x":[-1e999]},
                                   "heartbeat_interval":7})"),
                          huge, Binding::kJson));
  EXPECT_EQ(huge.name, "a\"1e400");
  EXPECT_EQ(huge.heartbeat_interval, 7);
}

TEST_F(RestServiceTest, JsonThatDoesNotFitIsUnexpectedDataTypes) {
  // Covers malformed text, a non-object, trailing content after the object, and values of the
  // wrong type. 1e3 is refused for an integer although it is whole, 9223372036854775808 is one
  // above the int64_t maximum, and "5" is not converted from text. The last body checks that an
  // unread huge number does not hide a missing closing brace.
  const char* bodies[] = {"",
                          "not json",
                          "{\"name\":\"x\"",
                          "[]",
                          "{} {}",
                          R"({"heartbeat_interval":1.5})",
                          R"({"heartbeat_interval":1e3})",
                          R"({"heartbeat_interval":9223372036854775808})",
                          R"({"heartbeat_interval":"5"})",
                          R"({"name":5})",
                          R"({"name":{}})",
                          R"({"heartbeat_interval":1e400})",
                          R"({"heartbeat_interval":-1e400,"unknown":1})",
                          R"({"name":1e400})",
                          R"({"unknown":1e400,"name":"x")"};
  for (const char* body : bodies) {
    Registration reg;
    Status st = rest_->Bind(Body(body), reg, Binding::kJson);
    ASSERT_FALSE(st) << body;
    const auto* se = errors::As<ServiceError>(st.error());
    ASSERT_NE(se, nullptr) << body;
    EXPECT_EQ(se->message, "received unexpected data types") << body;
    // The underlying cause must be kept, since it supplies the "error" text of the answer.
    ASSERT_TRUE(se->source_error) << body;
  }
}

TEST_F(RestServiceTest, PathBindingReadsParametersByUriName) {
  Deregistration d;
  ASSERT_TRUE(rest_->BindUri(Path("id", "42"), d));
  EXPECT_EQ(d.id, 42u);

  // An unsigned field takes no sign at all, not even the plus that a signed one accepts.
  // 18446744073709551616 is 2^64, one more than uint64_t holds.
  for (const char* bad : {"abc", "-1", "+5", "18446744073709551616"}) {
    Deregistration x;
    Status st = rest_->BindUri(Path("id", bad), x);
    ASSERT_FALSE(st) << bad;
    const auto* se = errors::As<ServiceError>(st.error());
    ASSERT_NE(se, nullptr) << bad;
    EXPECT_EQ(se->message, "received unexpected data types") << bad;
  }

  Deregistration zero;
  Status st = rest_->BindUri(Path("id", "0"), zero);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rest_service service BindUri Validate failed");
  // For 0 the rule "required" is reported rather than "gt", which follows it in the tag. The dump
  // lists "condition" first because nlohmann::json sorts its keys.
  EXPECT_EQ(nlohmann::json::parse(Answer(st).body)["errors"].dump(),
            R"({"id":{"condition":"","key":"required"}})");
}

TEST_F(RestServiceTest, BindSanitizesBeforeValidating) {
  Profile p;
  ASSERT_TRUE(rest_->Bind(Body(R"({"login":"  John.Doe\u3000","email":" a@b ","tags":["x"]})"), p,
                          Binding::kJson));
  EXPECT_EQ(p.login, "john.doe");
  EXPECT_EQ(p.email, " a@b");

  Profile blank_tag;
  Status st = rest_->Bind(Body(R"({"login":"x","tags":["ok"," \t"]})"), blank_tag, Binding::kJson);
  // An element is named by its field and its index from zero, so the second tag is "tags.1".
  EXPECT_EQ(nlohmann::json::parse(Answer(st).body)["errors"].dump(),
            R"({"tags.1":{"condition":"","key":"not_only_spaces-custom"}})");

  Misdeclared m;
  st = rest_->Bind(Body(R"({"name":" x "})"), m, Binding::kJson);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rest_service service Bind Sanitize failed");
  const auto* se = errors::As<ServiceError>(st.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->type, "bad request");
  // The message uses the declared field name 'Name', not the json name 'name' that validation
  // answers use.
  EXPECT_EQ(se->message, "unknown modifier 'shout' on field 'Name'");
}

TEST_F(RestServiceTest, WrappedServiceErrorDecidesTheAnswerAndWrappingsStayHidden) {
  Error err = errors::Wrap(
      errors::Wrap(server_errors::NewServiceError(server_errors::kNotFound, "service not found",
                                                  errors::New("service not exist")),
                   "registry Get failed"),
      "use case Discovery failed");
  // These sixteen bytes must appear in the answer as 32 lowercase hex digits, beginning 4bf9 for
  // 0x4b, 0xf9.
  tracing::SpanContext span;
  span.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                   0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  span.span_id = {0, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  http::Request request;
  request.context = tracing::ContextWithSpanContext(Context(), span);
  http::Response response;
  rest_->ResponseError(request, response, err);

  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, R"({"code":"not found","httpCode":404,"title":"Not found",)"
                           R"("message":"service not found","error":"service not exist",)"
                           R"("traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})");
  ASSERT_EQ(request.errors.size(), 1u);
  // The request receives the whole chain, so the wrapping texts left out of the answer are still
  // available to the request log.
  EXPECT_EQ(request.errors[0], err);
  // An error that carries a ServiceError is attached but not logged by the service.
  EXPECT_TRUE(logger_.Records().empty());
}

TEST_F(RestServiceTest, ErrorWithoutServiceErrorIsA500ThatOnlyTheLogSees) {
  http::Request request;
  http::Response response;
  rest_->ResponseError(request, response,
                       errors::Wrap(errors::New("dial tcp: refused"), "probe failed"));

  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The cause must not reach the client: the message is a fixed text, the code is empty and there
  // is no "error" member.
  EXPECT_EQ(response.body,
            R"({"code":"","httpCode":500,"title":"Unhandled error",)"
            R"("message":"internal server error","traceID":"00000000000000000000000000000000"})");
  ASSERT_EQ(logger_.Records().size(), 1u);
  EXPECT_EQ(logger_.Records()[0].first, logging::Level::kError);
  // The log gets the full chain, outermost text first.
  EXPECT_EQ(logger_.Records()[0].second, "probe failed: dial tcp: refused");
  EXPECT_EQ(request.errors.size(), 1u);
}

TEST_F(RestServiceTest, AnswerStaysValidJsonWhenTextsAreNotUtf8) {
  // The byte 0xff never occurs in UTF-8, and nlohmann's default dump throws on such text, so the
  // answer has to be written with replacement.
  Error err = server_errors::NewServiceError(server_errors::kBadRequest, "bad \xff byte");
  http::Request request;
  http::Response response;
  rest_->ResponseError(request, response, err);
  EXPECT_EQ(nlohmann::json::parse(response.body)["message"], "bad \xef\xbf\xbd byte");
}

TEST_F(RestServiceTest, UserLanguageIsTheBaseOfThePreferredEntry) {
  // An entry without q counts as 1, so de-DE beats fr;q=0.5. Case and an underscore separator are
  // tolerated, while q=0 and "*" give no language. The last three rows do not parse: a quality
  // that is no number, a numeric language and a subtag longer than eight characters.
  struct {
    std::optional<std::string> header;
    std::string want;
    unsigned status;  // of the response; 200 when nothing was answered
  } cases[] = {
      {std::nullopt, "", 200},
      {"", "", 200},
      {"en-US", "en", 200},
      {"da, en-GB;q=0.8, en;q=0.7", "da", 200},
      {"fr;q=0.5, de-DE", "de", 200},
      {"fr-CH, fr;q=0.9, en;q=0.8, *;q=0.5", "fr", 200},
      {"EN_us", "en", 200},
      {"zh-Hant-TW ; q = 0.9", "zh", 200},
      {"en;q=0", "", 200},
      {"*", "", 200},
      {"en;q=abc", "", 500},
      {"12-US", "", 500},
      {"en-toolongsubtag", "", 500},
  };
  for (const auto& c : cases) {
    http::Request request;
    // Separates a missing header from one that is present but empty; both must give "" without an
    // answer.
    if (c.header) request.headers.Add("Accept-Language", *c.header);
    http::Response response;
    EXPECT_EQ(rest_->GetUserLang(request, response), c.want) << c.header.value_or("(none)");
    EXPECT_EQ(response.status, c.status) << c.header.value_or("(none)");
  }
}

TEST(UrlQuery, ParsesLikeHtmlFormsAndReportsTheFirstBadPair) {
  // The empty piece between "&&" vanishes, "flag" gets an empty value and "=v" an empty key.
  // "c=%zz" and "d=1;2" are dropped, yet "e=%41" after them is still decoded to "A".
  ParsedQuery q = ParseQuery("a=1&&b=x+y%21&a=2&flag&=v&c=%zz&d=1;2&e=%41");
  EXPECT_EQ(q.values,
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"flag", ""}, {"", "v"}, {"e", "A"}}));
  ASSERT_TRUE(q.error);
  // The semicolon in "d=1;2" is also an error, but the earlier one is kept.
  EXPECT_EQ(q.error->Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(q.Values("a"), (std::vector<std::string>{"1", "2"}));
  // The lone "%" spoils only its own pair; a=1 stays.
  EXPECT_FALSE(ParseQuery("a=1&b=%").values.empty());
  EXPECT_TRUE(ParseQuery("a=1&b=%").error);
  EXPECT_TRUE(ParseQuery("x;y").error);
}

}  // namespace
}  // namespace tools::rest_service
