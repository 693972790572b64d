#include "src/config/config.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/remote/redact.h"
#include "tools/text/text.h"

namespace discovery::config {

std::vector<tools::config::Setting> Config::Settings() {
  return {
      {"log.lvl", &log.lvl},
      {"log.path", &log.path},
      {"log.with_response", &log.with_response},
      {"http.host", &http.host},
      {"http.port", &http.port},
      {"http.max_header_size", &http.max_header_size},
      {"http.read_timeout", &http.read_timeout},
      {"http.write_timeout", &http.write_timeout},
      {"http.max_body_size", &http.max_body_size},
      {"http.max_connections", &http.max_connections},
      {"http.max_waiters", &http.max_waiters},
      {"http.header_timeout", &http.header_timeout},
      {"http.body_timeout", &http.body_timeout},
      {"http.idle_timeout", &http.idle_timeout},
      {"http.stall_timeout", &http.stall_timeout},
      {"http.max_pending_bytes", &http.max_pending_bytes},
      {"http.max_pending_write_bytes", &http.max_pending_write_bytes},
      {"http.tls.cert_file", &http.tls.cert_file},
      {"http.tls.key_file", &http.tls.key_file},
      {"module.back_url", &module.back_url},
      {"pprof.enabled", &pprof.enabled},
      {"rabbit_mq.user", &rabbit_mq.user},
      {"rabbit_mq.password", &rabbit_mq.password, /*secret=*/true},
      {"rabbit_mq.host", &rabbit_mq.host},
      {"rabbit_mq.port", &rabbit_mq.port},
      {"rabbit_mq.vhost", &rabbit_mq.vhost},
      {"remote.max_body_size", &remote.max_body_size},
      {"remote.allowed_networks", &remote.allowed_networks},
      {"remote.ca_file", &remote.ca_file},
      {"registry.down_retention", &registry.down_retention},
      {"statistics.period", &statistics.period},
      {"auth.enabled", &auth.enabled},
      {"auth.tokens_file", &auth.tokens_file},
      {"store.backend", &store.backend},
      {"store.etcd.endpoints", &store.etcd.endpoints},
      {"store.etcd.prefix", &store.etcd.prefix},
      {"store.etcd.dial_timeout", &store.etcd.dial_timeout},
  };
}

void Config::Init(std::string_view path) {
  embedding.Init(path.empty() ? kDefaultConfigPath : path, Settings(), std::string(kEnvPrefix));
  Saturate();
}

tools::Status Config::Load(std::string_view path, const tools::config::EnvLookup& env) {
  tools::Status loaded = embedding.Load(path.empty() ? kDefaultConfigPath : path, Settings(),
                                        std::string(kEnvPrefix), env);
  Saturate();
  return loaded;
}

void Config::Saturate() {
  http.read_timeout = std::min(http.read_timeout, kMaxTimeoutSeconds);
  http.write_timeout = std::min(http.write_timeout, kMaxTimeoutSeconds);
  for (int64_t* seconds :
       {&http.header_timeout, &http.body_timeout, &http.idle_timeout, &http.stall_timeout,
        &registry.down_retention, &statistics.period, &store.etcd.dial_timeout}) {
    *seconds = std::min(*seconds, kMaxTimeoutSeconds);
  }
}

nlohmann::ordered_json View(const Config& c) {
  // Text as valid UTF-8 (U+FFFD for stray bytes), so that writing the view never fails.
  auto text = [](const std::string& s) { return tools::text::ToValidUtf8(s); };
  return {
      {"Log",
       {{"Lvl", c.log.lvl}, {"Path", text(c.log.path)}, {"WithResponse", c.log.with_response}}},
      {"Http",
       {{"Host", text(c.http.host)},
        {"Port", c.http.port},
        {"MaxHeaderSize", c.http.max_header_size},
        {"ReadTimeout", c.http.read_timeout},
        {"WriteTimeout", c.http.write_timeout},
        {"MaxBodySize", c.http.max_body_size},
        {"MaxConnections", c.http.max_connections},
        {"MaxWaiters", c.http.max_waiters},
        {"HeaderTimeout", c.http.header_timeout},
        {"BodyTimeout", c.http.body_timeout},
        {"IdleTimeout", c.http.idle_timeout},
        {"StallTimeout", c.http.stall_timeout},
        {"MaxPendingBytes", c.http.max_pending_bytes},
        {"MaxPendingWriteBytes", c.http.max_pending_write_bytes},
        {"Tls",
         {{"CertFile", text(c.http.tls.cert_file)}, {"KeyFile", text(c.http.tls.key_file)}}}}},
      // Anyone who reaches the port may read the view: a password in the URL is not shown.
      {"Module", {{"BackUrl", text(tools::remote::RedactUrl(c.module.back_url))}}},
      {"PProf", {{"Enabled", c.pprof.enabled}}},
      {"RabbitMQ",
       {{"User", text(c.rabbit_mq.user)},
        {"Host", text(c.rabbit_mq.host)},
        {"Port", text(c.rabbit_mq.port)},
        {"VHost", text(c.rabbit_mq.vhost)}}},
      {"Remote",
       {{"MaxBodySize", c.remote.max_body_size},
        {"AllowedNetworks", text(c.remote.allowed_networks)},
        {"CaFile", text(c.remote.ca_file)}}},
      {"Registry", {{"DownRetention", c.registry.down_retention}}},
      {"Statistics", {{"Period", c.statistics.period}}},
      {"Auth", {{"Enabled", c.auth.enabled}, {"TokensFile", text(c.auth.tokens_file)}}},
      {"Store",
       {{"Backend", text(c.store.backend)},
        {"Etcd",
         {{"Endpoints", text(c.store.etcd.endpoints)},
          {"Prefix", text(c.store.etcd.prefix)},
          {"DialTimeout", c.store.etcd.dial_timeout}}}}},
  };
}

std::string EchoHeader() {
  return fmt::format("ENV prefix: {} \nDefault config path: {}\n", kEnvPrefix, kDefaultConfigPath);
}

}  // namespace discovery::config
