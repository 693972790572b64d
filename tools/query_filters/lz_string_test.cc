#include "tools/query_filters/lz_string.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/text/text.h"

namespace tools::query_filters {
namespace {

namespace fs = std::filesystem;

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The client library's form of a query with percent-encoded Cyrillic; it holds a "+".
constexpr std::string_view kCyrillicQuery =
    "HYQwtgpg+gNglgawgXgKQBEAMqBCAxDARlQA5stcSNscAma3AViNNoDIAXATwAdoIAjsgDGAewBOEADRSeMAK4"
    "BzOMCgBnATCA";

std::string PlusAsBlank(std::string s) {
  std::replace(s.begin(), s.end(), '+', ' ');
  return s;
}

// Streams written by the client library, kept here so that the decoder is checked on machines
// without Node.js too.
TEST(LzString, DecodesStreamsOfTheClientLibrary) {
  struct Case {
    std::string_view compressed;
    std::string_view text;
  } cases[] = {
      {"Q", ""},
      {"IYo", "aaa"},  // the second code names the entry that it defines itself
      {"BYUwNmD2A0AECWsCGBbZtDUzkA", "hello, i am a 猫"},
      // Older versions of the library padded the stream with "$".
      {"BYUwNmD2A0AECWsCGBbZtDUzkAA$", "hello, i am a 猫"},
      {"M4FwhiCuwPoKYEcC8BVACgGgCIHkDqAcgGQBucATsAJYD2AdjHXEgIwB0ADEA",
       "status_eq=UP,DOWN&version_ne=1.0"},
      {kCyrillicQuery, "name_like=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82&type_eq=core,,plugin_sql"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecompressFromEncodedURIComponent(c.compressed), c.text) << c.compressed;
    // A "+" that arrives as a blank after query decoding reads as the "+" it was.
    EXPECT_EQ(DecompressFromEncodedURIComponent(PlusAsBlank(std::string(c.compressed))), c.text)
        << c.compressed;
  }
}

TEST(LzString, RefusesInputThatIsNoStream) {
  struct Case {
    std::string_view compressed;
    std::string_view error;
  } cases[] = {
      {"", "lz-string: empty input"},
      {"BYUwNmD2A0AE!WsCGBbZtDUzkA", "lz-string: character outside the alphabet"},
      {"BYUwNmD2A0AECWsCGBbZtDUzkA\n", "lz-string: character outside the alphabet"},
      {"BYUwNmD2A0AE", "lz-string: input ends before the end-of-stream code"},
      {"w", "lz-string: code 3 names no dictionary entry"},    // the first code must be a literal
      {"Ibg", "lz-string: code 7 names no dictionary entry"},  // 4 entries so far
  };
  for (const auto& c : cases) {
    auto decoded = DecompressFromEncodedURIComponent(c.compressed);
    ASSERT_FALSE(decoded) << c.compressed;
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

// Damaged streams either fail or decode to some text; they never crash, overrun or hang, and
// what they decode to is still UTF-8.
TEST(LzString, DamagedStreamsFailOrDecodeToUtf8) {
  const std::string good(kCyrillicQuery);
  for (size_t i = 0; i < good.size(); ++i) {
    auto cut = DecompressFromEncodedURIComponent(std::string_view(good).substr(0, i));
    if (cut) {
      EXPECT_TRUE(IsUtf8(*cut));
    }
    for (char c : std::string_view("A/_9$-")) {
      std::string damaged = good;
      damaged[i] = c;
      auto decoded = DecompressFromEncodedURIComponent(damaged);
      if (decoded) {
        EXPECT_TRUE(IsUtf8(*decoded)) << damaged;
      }
    }
  }
}

// Runs the client library under Node.js over `inputs` (JSON string literals, so that unpaired
// surrogates can be written) and returns its compressToEncodedURIComponent results.
class ClientLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = FindNode();
    if (node_.empty()) GTEST_SKIP() << "Node.js is not installed";
    module_ = fs::path(DISCOVERY_SOURCE_DIR) / "third_party_assets/node_modules/lz-string";
    ASSERT_TRUE(fs::exists(module_ / "package.json"))
        << module_ << " is missing: run scripts/setup";
    dir_ = fs::temp_directory_path() / ("lz_string_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> Compress(const std::vector<std::string>& json_literals) {
    std::ofstream(dir_ / "compress.js") <<
        R"(const fs = require("fs");
const lz = require(process.argv[2]);
const inputs = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const outputs = inputs.map(s => lz.compressToEncodedURIComponent(s));
fs.writeFileSync(process.argv[4], JSON.stringify(outputs));
)";
    std::ofstream in(dir_ / "in.json");
    in << "[";
    for (size_t i = 0; i < json_literals.size(); ++i) in << (i ? "," : "") << json_literals[i];
    in << "]";
    in.close();
    std::string command = "'" + node_.string() + "' '" + (dir_ / "compress.js").string() + "' '" +
                          module_.string() + "' '" + (dir_ / "in.json").string() + "' '" +
                          (dir_ / "out.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream out(dir_ / "out.json");
    return nlohmann::json::parse(out).get<std::vector<std::string>>();
  }

 private:
  static fs::path FindNode() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      fs::path candidate = fs::path(dir) / "node";
      if (!dir.empty() && fs::exists(candidate)) return candidate;
    }
    return {};
  }

  fs::path node_, module_, dir_;
};

std::string Literal(std::string_view utf8) { return nlohmann::json(utf8).dump(); }

TEST_F(ClientLibrary, StreamsOfAnyTextDecodeToThatText) {
  // Long random text over a mixed alphabet: the dictionary passes 2^16 entries, so codes grow past
  // 16 bits, and literals of both widths appear throughout.
  std::mt19937 random(7);
  const std::vector<std::string> alphabet = {"a",  "b", "c", "=", "&", "_", "é", "ÿ", "Ā", "я",
                                             "猫", "€", "😀", "𝄞", "%", "+", " ", "0", "9"};
  std::string long_random;
  for (int i = 0; i < 300000; ++i) long_random += alphabet[random() % alphabet.size()];

  struct Case {
    std::string literal;
    std::string text;
  };
  std::vector<Case> cases = {
      {Literal(""), ""},
      {Literal("status_eq=UP,DOWN&version_ne=1.0&create_date_ge=2024-03-05"),
       "status_eq=UP,DOWN&version_ne=1.0&create_date_ge=2024-03-05"},
      {Literal("name_eq=café,Привет,猫,😀&x=\x01\x7f"), "name_eq=café,Привет,猫,😀&x=\x01\x7f"},
      {Literal(std::string("nul\0inside", 10)), std::string("nul\0inside", 10)},
      // Unpaired surrogates have no UTF-8 form and become U+FFFD.
      {R"("\ud800x\udc00y\ud83d")", "\uFFFDx\uFFFDy\uFFFD"},
      {Literal(long_random), long_random},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.literal);
  std::vector<std::string> compressed = Compress(literals);
  ASSERT_EQ(compressed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].literal.substr(0, 80));
    auto decoded = DecompressFromEncodedURIComponent(compressed[i]);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_TRUE(*decoded == cases[i].text);
    EXPECT_TRUE(DecompressFromEncodedURIComponent(PlusAsBlank(compressed[i])) == cases[i].text);
  }
}

TEST_F(ClientLibrary, OutputUpToTheLimitIsWrittenAndBeyondItRefused) {
  // One run of a letter: each code of its stream stands for one unit more than the one before.
  auto compressed = Compress({Literal(std::string(kMaxDecompressedUnits, 'a')),
                              Literal(std::string(kMaxDecompressedUnits + 1, 'a'))});
  ASSERT_EQ(compressed.size(), 2u);
  auto at_limit = DecompressFromEncodedURIComponent(compressed[0]);
  ASSERT_TRUE(at_limit) << at_limit.error().Text();
  EXPECT_TRUE(*at_limit == std::string(kMaxDecompressedUnits, 'a'));
  auto beyond = DecompressFromEncodedURIComponent(compressed[1]);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Text(), "lz-string: decompressed text longer than 1048576 code units");
}

}  // namespace
}  // namespace tools::query_filters
