#include "src/config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace discovery::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("config-test-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }

  tools::Status Load(const std::string& path) {
    return config_.Load(path, [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  Config config_;
};

TEST_F(ConfigTest, DefaultsHoldWithoutFileOrEnvironment) {
  ASSERT_TRUE(Load((dir_ / "missing.json").string()));
  EXPECT_EQ(config_.log.lvl, 4u);
  EXPECT_EQ(config_.log.path, "/tmp/platform/discovery.log");
  EXPECT_EQ(config_.http.port, 6011u);
  EXPECT_EQ(config_.module.back_url, "http://127.0.0.1:6011");
  EXPECT_EQ(config_.rabbit_mq.port, "5672");
  EXPECT_EQ(config_.rabbit_mq.password, "qapex");
}

TEST_F(ConfigTest, EnvironmentBeatsFileBeatsDefaultsAndFileKeysIgnoreCase) {
  env_["KELVAROSTA_DISCOVERY_HTTP_PORT"] = "7100";
  env_["KELVAROSTA_DISCOVERY_RABBIT_MQ_VHOST"] = "";
  ASSERT_TRUE(Load(File("c.json", R"({"HTTP": {"Port": 7000, "Host": "0.0.0.0"},
      "rabbit_mq": {"vhost": "/platform", "user": "admin"}, "unknown": {"x": 1}, "log": {"nope": 2}})")));
  EXPECT_EQ(config_.http.port, 7100u);
  EXPECT_EQ(config_.http.host, "0.0.0.0");
  EXPECT_EQ(config_.rabbit_mq.vhost, "");
  EXPECT_EQ(config_.rabbit_mq.user, "admin");
  EXPECT_EQ(config_.log.lvl, 4u);
}

// The TLS files sit one map deeper than the other settings: in a file as a map "tls" of the
// section "http" (keys in any case, JSON or YAML), in the environment as HTTP_TLS_<KEY>.
TEST_F(ConfigTest, NestedSettingsComeFromNestedMapsAndFromTheEnvironment) {
  env_["KELVAROSTA_DISCOVERY_HTTP_TLS_KEY_FILE"] = "/env/key.pem";
  ASSERT_TRUE(Load(File("c.yaml",
                        "Http:\n  port: 7000\n  TLS:\n    Cert_File: /file/cert.pem\n"
                        "    key_file: /file/key.pem\nremote:\n  ca_file: /ca.pem\n")));
  EXPECT_EQ(config_.http.port, 7000u);
  EXPECT_EQ(config_.http.tls.cert_file, "/file/cert.pem");
  EXPECT_EQ(config_.http.tls.key_file, "/env/key.pem");
  EXPECT_EQ(config_.remote.ca_file, "/ca.pem");

  EXPECT_NE(config_.Marshal("env").find("KELVAROSTA_DISCOVERY_HTTP_TLS_CERT_FILE=/file/cert.pem\n"),
            std::string::npos);
  EXPECT_NE(config_.Marshal("yaml").find("  tls:\n    cert_file: /file/cert.pem\n"
                                         "    key_file: /env/key.pem\n"),
            std::string::npos);
  EXPECT_EQ(View(config_)["Http"]["Tls"]["CertFile"], "/file/cert.pem");
  EXPECT_EQ(View(config_)["Remote"]["CaFile"], "/ca.pem");
}

TEST_F(ConfigTest, DecodingIsLenientAboutRepresentation) {
  env_["KELVAROSTA_DISCOVERY_LOG_LVL"] = "0x6";
  env_["KELVAROSTA_DISCOVERY_HTTP_READ_TIMEOUT"] = "010";
  env_["KELVAROSTA_DISCOVERY_HTTP_WRITE_TIMEOUT"] = "-0b11";
  env_["KELVAROSTA_DISCOVERY_PPROF_ENABLED"] = "TRUE";
  env_["KELVAROSTA_DISCOVERY_HTTP_PORT"] = "";
  env_["KELVAROSTA_DISCOVERY_LOG_WITH_RESPONSE"] = "t";
  ASSERT_TRUE(
      Load(File("c.json", R"({"rabbit_mq": {"port": 5673}, "http": {"max_header_size": true},
      "module": {"back_url": 12.5}})")));
  EXPECT_EQ(config_.log.lvl, 6u);
  EXPECT_EQ(config_.http.read_timeout, 8);
  EXPECT_EQ(config_.http.write_timeout, -3);
  EXPECT_TRUE(config_.pprof.enabled);
  EXPECT_EQ(config_.http.port, 0u);
  EXPECT_TRUE(config_.log.with_response);
  EXPECT_EQ(config_.rabbit_mq.port, "5673");
  EXPECT_EQ(config_.http.max_header_size, 1);
  EXPECT_EQ(config_.module.back_url, "12.5");
}

TEST_F(ConfigTest, TimeOutsBeyondWhatATimerHoldsAreCutToTheLongestItDoes) {
  const std::pair<const char*, int64_t> cases[] = {
      {"9223372036", 9'223'372'036},  // the longest: 2^63 - 1 nanoseconds, in whole seconds
      {"9223372037", kMaxTimeoutSeconds},
      {"10000000000", kMaxTimeoutSeconds},
      {"9223372036854775807", kMaxTimeoutSeconds},
      {"-5", -5},  // none, like 0
  };
  for (const auto& [text, seconds] : cases) {
    env_ = {{"KELVAROSTA_DISCOVERY_HTTP_READ_TIMEOUT", text},
            {"KELVAROSTA_DISCOVERY_HTTP_WRITE_TIMEOUT", text}};
    ASSERT_TRUE(Load(""));
    EXPECT_EQ(config_.http.read_timeout, seconds) << text;
    EXPECT_EQ(config_.http.write_timeout, seconds) << text;
    // A timer counts nanoseconds: the time-out must not overflow into the past.
    auto timer = std::chrono::nanoseconds(std::chrono::seconds(config_.http.read_timeout));
    EXPECT_EQ(timer.count() > 0, seconds > 0) << text;
  }
}

TEST_F(ConfigTest, UnconvertibleValuesFailWithTheUnmarshalMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"KELVAROSTA_DISCOVERY_HTTP_PORT", "abc"},
      {"KELVAROSTA_DISCOVERY_HTTP_PORT", "-1"},
      {"KELVAROSTA_DISCOVERY_HTTP_PORT", "4294967296"},
      {"KELVAROSTA_DISCOVERY_PPROF_ENABLED", "yes"},
      {"KELVAROSTA_DISCOVERY_LOG_LVL", "09"},
  };
  for (const auto& [name, value] : cases) {
    env_ = {{name, value}};
    tools::Status loaded = Load("");
    ASSERT_FALSE(loaded) << name << "=" << value;
    EXPECT_TRUE(loaded.error().Text().starts_with("tools ConfigEmbedding Init Unmarshal failed: "))
        << loaded.error().Text();
  }
  env_.clear();
  EXPECT_FALSE(Load(File("c.json", R"({"http": {"port": {"nested": 1}}})")));
  // A fractional number at 2^63 is past the top of a signed 64-bit field.
  EXPECT_FALSE(Load(File("c.json", R"({"http": {"read_timeout": 9223372036854775808.0}})")));
}

TEST_F(ConfigTest, UnreadableFilesContributeNothing) {
  for (const auto& path :
       {File("c.xml", R"({"http": {"port": 1}})"), File("c.json", "{not json"),
        File("noext", R"({"http": {"port": 1}})"), (dir_ / "absent.json").string()}) {
    ASSERT_TRUE(Load(path));
    EXPECT_EQ(config_.http.port, 6011u) << path;
  }
}

TEST_F(ConfigTest, FilesNestedTooDeepOrExpandingTooFarAreRefusedWhole) {
  auto nested = [](int depth, const std::string& open, const std::string& close,
                   const std::string& innermost = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += innermost;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Each alias level repeats the one below ten times: a million values from a few lines.
  std::string bomb = "http:\n  port: 7000\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 5; ++i) {
    std::string below = "*a" + std::to_string(i - 1);
    bomb += fmt::format("a{0}: &a{0} [{1}", i, below);
    for (int k = 1; k < 10; ++k) bomb += ", " + below;
    bomb += "]\n";
  }
  // The port is read only when the whole file is.
  const std::string json = R"({"http": {"port": 7000}, "x": )";
  const std::string yaml = "http:\n  port: 7000\nx: ";
  const std::pair<std::string, std::string> refused[] = {
      {"c.json", json + nested(150'000, "[", "]") + "}"},
      {"c.json", json + nested(100, R"({"a": )", "}", "1") + "}"},
      {"c.yaml", yaml + nested(150'000, "[", "]") + "\n"},
      {"c.yaml", yaml + nested(100, "[", "]") + "\n"},
      {"c.yaml", bomb},
  };
  for (const auto& [name, content] : refused) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Load(File(name, content)));
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(config_.http.port, 6011u) << content.substr(0, 60);
    EXPECT_NE(
        logged.find("tools ConfigEmbedding Init MergeInConfig failed: While parsing config: "),
        std::string::npos)
        << logged.substr(0, 300);
  }
  // One level less is read.
  ASSERT_TRUE(Load(File("c.json", json + nested(99, R"({"a": )", "}", "1") + "}")));
  EXPECT_EQ(config_.http.port, 7000u);
}

TEST_F(ConfigTest, YamlFilesAreRead) {
  ASSERT_TRUE(Load(
      File("c.yaml", "http:\n  port: 7000\npprof:\n  enabled: true\nrabbit_mq:\n  port: 5999\n")));
  EXPECT_EQ(config_.http.port, 7000u);
  EXPECT_TRUE(config_.pprof.enabled);
  EXPECT_EQ(config_.rabbit_mq.port, "5999");
}

TEST_F(ConfigTest, EnvListingNamesEveryVariableButThePassword) {
  ASSERT_TRUE(Load(""));
  EXPECT_EQ(config_.Marshal("env"),
            "KELVAROSTA_DISCOVERY_AUTH_ENABLED=false\n"
            "KELVAROSTA_DISCOVERY_AUTH_TOKENS_FILE=\n"
            "KELVAROSTA_DISCOVERY_HTTP_BODY_TIMEOUT=60\n"
            "KELVAROSTA_DISCOVERY_HTTP_HEADER_TIMEOUT=60\n"
            "KELVAROSTA_DISCOVERY_HTTP_HOST=127.0.0.1\n"
            "KELVAROSTA_DISCOVERY_HTTP_IDLE_TIMEOUT=120\n"
            "KELVAROSTA_DISCOVERY_HTTP_MAX_BODY_SIZE=4\n"
            "KELVAROSTA_DISCOVERY_HTTP_MAX_CONNECTIONS=0\n"
            "KELVAROSTA_DISCOVERY_HTTP_MAX_HEADER_SIZE=0\n"
            "KELVAROSTA_DISCOVERY_HTTP_MAX_PENDING_BYTES=268435456\n"
            "KELVAROSTA_DISCOVERY_HTTP_MAX_PENDING_WRITE_BYTES=268435456\n"
            "KELVAROSTA_DISCOVERY_HTTP_MAX_WAITERS=10000\n"
            "KELVAROSTA_DISCOVERY_HTTP_PORT=6011\n"
            "KELVAROSTA_DISCOVERY_HTTP_READ_TIMEOUT=0\n"
            "KELVAROSTA_DISCOVERY_HTTP_STALL_TIMEOUT=60\n"
            "KELVAROSTA_DISCOVERY_HTTP_TLS_CERT_FILE=\n"
            "KELVAROSTA_DISCOVERY_HTTP_TLS_KEY_FILE=\n"
            "KELVAROSTA_DISCOVERY_HTTP_WRITE_TIMEOUT=0\n"
            "KELVAROSTA_DISCOVERY_LOG_LVL=4\n"
            "KELVAROSTA_DISCOVERY_LOG_PATH=/tmp/platform/discovery.log\n"
            "KELVAROSTA_DISCOVERY_LOG_WITH_RESPONSE=false\n"
            "KELVAROSTA_DISCOVERY_MODULE_BACK_URL=http://127.0.0.1:6011\n"
            "KELVAROSTA_DISCOVERY_PPROF_ENABLED=false\n"
            "KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST=127.0.0.1\n"
            "KELVAROSTA_DISCOVERY_RABBIT_MQ_PORT=5672\n"
            "KELVAROSTA_DISCOVERY_RABBIT_MQ_USER=guest\n"
            "KELVAROSTA_DISCOVERY_RABBIT_MQ_VHOST=\n"
            "KELVAROSTA_DISCOVERY_REGISTRY_DOWN_RETENTION=0\n"
            "KELVAROSTA_DISCOVERY_REMOTE_ALLOWED_NETWORKS=\n"
            "KELVAROSTA_DISCOVERY_REMOTE_CA_FILE=\n"
            "KELVAROSTA_DISCOVERY_REMOTE_MAX_BODY_SIZE=1\n"
            "KELVAROSTA_DISCOVERY_STATISTICS_PERIOD=5\n"
            "KELVAROSTA_DISCOVERY_STORE_BACKEND=memory\n"
            "KELVAROSTA_DISCOVERY_STORE_ETCD_DIAL_TIMEOUT=5\n"
            "KELVAROSTA_DISCOVERY_STORE_ETCD_ENDPOINTS=\n"
            "KELVAROSTA_DISCOVERY_STORE_ETCD_PREFIX=/discovery/\n");
}

TEST_F(ConfigTest, YamlQuotesOnlyTextThatWouldReadAsAnotherType) {
  ASSERT_TRUE(Load(""));
  EXPECT_EQ(config_.Marshal("yaml"),
            "ConfigEmbedding: {}\n"
            "auth:\n"
            "  enabled: false\n"
            "  tokens_file: \"\"\n"
            "http:\n"
            "  body_timeout: 60\n"
            "  header_timeout: 60\n"
            "  host: 127.0.0.1\n"
            "  idle_timeout: 120\n"
            "  max_body_size: 4\n"
            "  max_connections: 0\n"
            "  max_header_size: 0\n"
            "  max_pending_bytes: 268435456\n"
            "  max_pending_write_bytes: 268435456\n"
            "  max_waiters: 10000\n"
            "  port: 6011\n"
            "  read_timeout: 0\n"
            "  stall_timeout: 60\n"
            "  tls:\n"
            "    cert_file: \"\"\n"
            "    key_file: \"\"\n"
            "  write_timeout: 0\n"
            "log:\n"
            "  lvl: 4\n"
            "  path: /tmp/platform/discovery.log\n"
            "  with_response: false\n"
            "module:\n"
            "  back_url: http://127.0.0.1:6011\n"
            "pprof:\n"
            "  enabled: false\n"
            "rabbit_mq:\n"
            "  host: 127.0.0.1\n"
            "  port: \"5672\"\n"
            "  user: guest\n"
            "  vhost: \"\"\n"
            "registry:\n"
            "  down_retention: 0\n"
            "remote:\n"
            "  allowed_networks: \"\"\n"
            "  ca_file: \"\"\n"
            "  max_body_size: 1\n"
            "statistics:\n"
            "  period: 5\n"
            "store:\n"
            "  backend: memory\n"
            "  etcd:\n"
            "    dial_timeout: 5\n"
            "    endpoints: \"\"\n"
            "    prefix: /discovery/\n");
}

TEST_F(ConfigTest, JsonIsSortedIndentedAndWithoutPassword) {
  ASSERT_TRUE(Load(""));
  for (const char* format : {"json", "", "xml"}) {
    std::string json = config_.Marshal(format);
    EXPECT_TRUE(
        json.starts_with("{\n    \"ConfigEmbedding\": {},\n    \"auth\": {\n        \"enabled\""))
        << json;
    EXPECT_EQ(json.find("password"), std::string::npos);
    EXPECT_EQ(json.find("qapex"), std::string::npos);
    EXPECT_NE(json.find("\"port\": \"5672\""), std::string::npos);
  }
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsPrintedWithReplacementCharacters) {
  const std::string replaced = "\xEF\xBF\xBD";
  env_["KELVAROSTA_DISCOVERY_LOG_PATH"] = "/tmp/\xFF.log";
  ASSERT_TRUE(Load(File("c.yaml", "module:\n  back_url: http://h\xFE\n")));
  EXPECT_EQ(config_.log.path, "/tmp/\xFF.log");  // the record keeps the bytes it was given
  for (const char* format : {"json", "yaml", "env"}) {
    std::string printed = config_.Marshal(format);
    EXPECT_NE(printed.find("/tmp/" + replaced + ".log"), std::string::npos) << format;
    EXPECT_NE(printed.find("http://h" + replaced), std::string::npos) << format;
  }
  EXPECT_NE(View(config_).dump().find("/tmp/" + replaced + ".log"), std::string::npos);

  // The error text of a value that cannot be decoded shows it the same way.
  env_.clear();
  tools::Status loaded = Load(File("c.yaml", "http:\n  port: {a: \xFF}\n"));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Text().find(replaced), std::string::npos) << loaded.error().Text();
}

TEST_F(ConfigTest, ViewShowsNoPasswordOfTheBackUrl) {
  env_["KELVAROSTA_DISCOVERY_MODULE_BACK_URL"] = "http://svc:s3cret@127.0.0.1:6011";
  ASSERT_TRUE(Load(""));
  EXPECT_EQ(View(config_)["Module"]["BackUrl"], "http://svc:xxxxx@127.0.0.1:6011");
  EXPECT_EQ(config_.module.back_url, "http://svc:s3cret@127.0.0.1:6011");  // used as given
}

TEST_F(ConfigTest, ViewKeepsSectionOrderAndHidesThePassword) {
  ASSERT_TRUE(Load(""));
  EXPECT_EQ(
      View(config_).dump(),
      R"({"Log":{"Lvl":4,"Path":"/tmp/platform/discovery.log","WithResponse":false},)"
      R"("Http":{"Host":"127.0.0.1","Port":6011,"MaxHeaderSize":0,"ReadTimeout":0,"WriteTimeout":0,)"
      R"("MaxBodySize":4,"MaxConnections":0,"MaxWaiters":10000,"HeaderTimeout":60,)"
      R"("BodyTimeout":60,"IdleTimeout":120,)"
      R"("StallTimeout":60,"MaxPendingBytes":268435456,"MaxPendingWriteBytes":268435456,)"
      R"("Tls":{"CertFile":"","KeyFile":""}},)"
      R"("Module":{"BackUrl":"http://127.0.0.1:6011"},"PProf":{"Enabled":false},)"
      R"("RabbitMQ":{"User":"guest","Host":"127.0.0.1","Port":"5672","VHost":""},)"
      R"("Remote":{"MaxBodySize":1,"AllowedNetworks":"","CaFile":""},"Registry":{"DownRetention":0},)"
      R"("Statistics":{"Period":5},"Auth":{"Enabled":false,"TokensFile":""},)"
      R"("Store":{"Backend":"memory","Etcd":{"Endpoints":"","Prefix":"/discovery/","DialTimeout":5}}})");
}

}  // namespace
}  // namespace discovery::config
