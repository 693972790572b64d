/*
 * Turns module records into JSON text and back, and sorts etcd keys by what they stand for.
 * EncodeRecord and DecodeRecord mirror each other field by field, so a field added to one has to
 * be added to the other. Records stored earlier lack a new field, so it has to be optional on
 * reading, as the labels are.
 */
#include "src/cluster/record.h"

#include <nlohmann/json.hpp>

#include "tools/json/json.h"

namespace discovery::cluster {
namespace {

using Json = nlohmann::json;
using app_models::Time;

int64_t Nanos(Time time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}
Time FromNanos(int64_t nanos) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace

// The name is a view into the caller's key, so it lives no longer than that text.
Keys::Parsed Keys::Parse(std::string_view key) const {
  if (!key.starts_with(prefix_)) return {};
  key.remove_prefix(prefix_.size());
  for (auto [head, kind] : {std::pair{std::string_view("modules/"), Kind::kModule},
                            std::pair{std::string_view("alive/"), Kind::kAlive}}) {
    // A bare "modules/" has no name after it and falls through to kOther; "alive/a/b" gives the
    // name "a/b", slashes included.
    if (key.starts_with(head) && key.size() > head.size()) {
      return {.kind = kind, .name = key.substr(head.size())};
    }
  }
  return {};
}

std::string EncodeRecord(const app_models::Service& s, LeaseId lease) {
  // Dates as nanoseconds since the epoch, so that they come back exactly as they went in.
  Json record = {
      {"id", s.id},
      {"create_date", Nanos(s.create_date)},
      {"update_date", Nanos(s.update_date)},
      {"version", s.version},
      {"display_name", s.display_name},
      {"front_url", s.front_url},
      {"back_url", s.back_url},
      {"name", s.name},
      {"type", s.type},
      {"status", s.status},
      {"heartbeat_interval", s.heartbeat_interval},
      {"lease", lease},
  };
  // Only a labelled module's record carries them, so the records of others stay as they were.
  if (!s.labels.Empty()) {
    Json& labels = record["labels"] = Json::object();
    for (const auto& [key, value] : s.labels.Entries()) labels[key] = value;
  }
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw here.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

tools::Result<Record> DecodeRecord(std::string_view value) {
  auto parsed = tools::json::ParseBounded(value, 4);
  if (!parsed) return tools::Fail(parsed.error());
  const Json& j = *parsed;
  try {
    Record record;
    app_models::Service& s = record.service;
    // at() throws on a missing field and get() on a wrong type; both end in the catch below, so no
    // half-filled record is returned.
    s.id = j.at("id").get<uint64_t>();
    s.create_date = FromNanos(j.at("create_date").get<int64_t>());
    s.update_date = FromNanos(j.at("update_date").get<int64_t>());
    s.version = j.at("version").get<std::string>();
    s.display_name = j.at("display_name").get<std::string>();
    s.front_url = j.at("front_url").get<std::string>();
    s.back_url = j.at("back_url").get<std::string>();
    s.name = j.at("name").get<std::string>();
    s.type = j.at("type").get<std::string>();
    s.status = j.at("status").get<std::string>();
    s.heartbeat_interval = j.at("heartbeat_interval").get<int64_t>();
    record.lease = j.at("lease").get<int64_t>();
    // Records without labels are normal, hence find() rather than at().
    if (auto labels = j.find("labels"); labels != j.end()) {
      // An object keeps its keys in order, as the labels hold them.
      std::vector<app_models::Labels::Entry> entries;
      for (const auto& [key, value] : labels->items()) {
        entries.emplace_back(key, value.get<std::string>());
      }
      s.labels = app_models::Labels(std::move(entries));
    }
    return record;
  } catch (const Json::exception& e) {
    return tools::Fail(tools::errors::New(std::string("not a module record: ") + e.what()));
  }
}

}  // namespace discovery::cluster
