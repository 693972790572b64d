/*
 * Builds the token set from a parsed document and answers lookups in it. ReadTokensFile hands the
 * document to TokenSet::Parse, which goes down through ParseToken and ParseRule; the first problem
 * ends the parse, and its text carries the position, such as tokens[0].rules[1]. Parse then fills
 * the slot table that Find probes with a digest from Sha256. Token::May decides from the rules of
 * the token found.
 */
#include "src/access_control/tokens.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tools/config/config_embedding.h"

namespace discovery::access_control {
namespace {

using nlohmann::json;

tools::Error Problem(std::string text) { return tools::errors::New(std::move(text)); }

// A whole number, also as the text that YAML gives for one.
std::optional<uint64_t> WholeNumber(const json& value) {
  // A negative or fractional JSON number is neither unsigned nor a string, so it ends in nullopt
  // below.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The parse must use up the whole text: "7x" stops early, "-1" has no digits to start with, and
  // a number beyond 64 bits sets the error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return number;
}

std::optional<Digest> LowerHexDigest(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  Digest digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest.size(); ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    // Checked before the shift, since -1 marks a character that is no digit. The pair "8e" gives 8
    // << 4 | 14, that is 142.
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

// The bytes of a SHA-256 digest are already evenly spread, so the first eight serve as the hash as
// they are. Their order in the integer depends on the machine, which is harmless because the table
// lives only in memory.
uint64_t SlotHash(const Digest& digest) {
  uint64_t hash = 0;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

tools::Result<Rule> ParseRule(const json& item, const std::string& where) {
  if (!item.is_object()) return tools::Fail(Problem(where + " is not a map"));
  auto name = item.find("name");
  auto prefix = item.find("prefix");
  // A key with a null value counts as absent.
  bool has_name = name != item.end() && !name->is_null();
  bool has_prefix = prefix != item.end() && !prefix->is_null();
  // Equal flags mean both keys are present or neither is.
  if (has_name == has_prefix) {
    return tools::Fail(Problem(where + " must have exactly one of \"name\" and \"prefix\""));
  }
  const json& text = has_name ? *name : *prefix;
  if (!text.is_string()) {
    return tools::Fail(
        Problem(fmt::format("{}: \"{}\" is not text", where, has_name ? "name" : "prefix")));
  }
  Rule rule{.text = text.get<std::string>(), .prefix = has_prefix};
  auto access = item.find("access");
  if (access == item.end() || !access->is_string() || (*access != "read" && *access != "write")) {
    return tools::Fail(Problem(where + ": \"access\" must be \"read\" or \"write\", not " +
                               (access == item.end() ? std::string("missing") : access->dump())));
  }
  rule.access = *access == "write" ? Access::kWrite : Access::kRead;
  return rule;
}

tools::Result<Token> ParseToken(const json& item, const std::string& where) {
  if (!item.is_object()) return tools::Fail(Problem(where + " is not a map"));
  Token token;
  // A missing key yields a null value here, which WholeNumber rejects, so it gets the same error
  // as a malformed one.
  auto id = WholeNumber(item.value("id", json()));
  if (!id) return tools::Fail(Problem(where + ": \"id\" must be a whole number"));
  token.id = *id;
  if (auto name = item.find("name"); name != item.end() && !name->is_null()) {
    if (!name->is_string()) return tools::Fail(Problem(where + ": \"name\" is not text"));
    token.name = name->get<std::string>();
  }
  auto digest = LowerHexDigest(item.value("sha256", json()));
  if (!digest) {
    return tools::Fail(
        Problem(where + ": \"sha256\" must be 64 lower-case hexadecimal digits (sha256sum)"));
  }
  token.digest = *digest;
  if (auto rules = item.find("rules"); rules != item.end() && !rules->is_null()) {
    if (!rules->is_array()) return tools::Fail(Problem(where + ": \"rules\" is not a list"));
    for (size_t k = 0; k < rules->size(); ++k) {
      auto rule = ParseRule((*rules)[k], fmt::format("{}.rules[{}]", where, k));
      if (!rule) return tools::Fail(rule.error());
      token.rules.push_back(std::move(*rule));
    }
  }
  // The flags only ever turn on, so the order of rules does not matter. Prefix "billing-" with
  // write sets read_some and write_some; prefix "" with write sets all four. A token without rules
  // keeps them all false and may do nothing.
  for (const Rule& rule : token.rules) {
    bool all = rule.prefix && rule.text.empty();
    bool write = rule.access == Access::kWrite;
    token.read_some = true;
    token.write_some |= write;
    token.read_all |= all;
    token.write_all |= all && write;
  }
  token.info = {.id = token.id, .username = token.name};
  return token;
}

}  // namespace

// Any covering rule is enough for a read, while a write needs a covering rule that grants write.
// Rules only add permissions; none takes one away.
bool Token::May(Access access, std::string_view module) const {
  for (const Rule& rule : rules) {
    if ((access == Access::kRead || rule.access == Access::kWrite) && rule.Covers(module)) {
      return true;
    }
  }
  return false;
}

tools::Result<TokenSet> TokenSet::Parse(const json& document) {
  auto list = document.is_object() ? document.find("tokens") : document.end();
  // The object test comes first so that `list` is looked at only when it came from a lookup.
  if (!document.is_object() || list == document.end() || !list->is_array()) {
    return tools::Fail(Problem("\"tokens\" is missing or not a list"));
  }
  TokenSet set;
  for (size_t i = 0; i < list->size(); ++i) {
    std::string where = fmt::format("tokens[{}]", i);
    auto token = ParseToken((*list)[i], where);
    if (!token) return tools::Fail(token.error());
    // Compares with every token accepted so far. A bad token ends the parse, so j is also the
    // earlier token's position in the file.
    for (size_t j = 0; j < set.tokens_.size(); ++j) {
      if (set.tokens_[j].id == token->id) {
        return tools::Fail(
            Problem(fmt::format("{}: id {} is used by tokens[{}] too", where, token->id, j)));
      }
      if (set.tokens_[j].digest == token->digest) {
        return tools::Fail(
            Problem(fmt::format("{}: its sha256 is that of tokens[{}] too", where, j)));
      }
    }
    set.tokens_.push_back(std::move(*token));
  }
  // At most half full, so that a probe for an unknown digest ends at a free slot soon.
  set.slots_.assign(std::bit_ceil(std::max<size_t>(8, set.tokens_.size() * 2)), 0);
  // The size is a power of two, so the mask stands in for a modulo: 5 tokens ask for 10 slots and
  // get 16, mask 15.
  const size_t mask = set.slots_.size() - 1;
  for (size_t i = 0; i < set.tokens_.size(); ++i) {
    // Tokens whose hashes fall on the same slot move on to the next free one, wrapping at the end.
    // Find must walk in the same way to meet them.
    size_t slot = SlotHash(set.tokens_[i].digest) & mask;
    while (set.slots_[slot] != 0) slot = (slot + 1) & mask;
    set.slots_[slot] = static_cast<uint32_t>(i + 1);
  }
  return set;
}

// The pointer refers into this set's own storage, so the caller has to keep the set alive while
// using it.
const Token* TokenSet::Find(const Digest& digest) const {
  // A default-constructed set has no slots, and the mask below would wrap around to the largest
  // size_t.
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  // The walk ends because Parse leaves at least half of the slots free.
  for (size_t slot = SlotHash(digest) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const Token& token = tokens_[slots_[slot] - 1];
    // Slots are chosen by a few bits of the digest only, so the full digest has to be compared.
    if (CRYPTO_memcmp(token.digest.data(), digest.data(), digest.size()) == 0) return &token;
  }
  return nullptr;
}

Digest Sha256(std::string_view text) {
  struct ContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  // The algorithm is fetched once for the process; a context set up again for the same
  // algorithm keeps its state memory.
  static EVP_MD* const kAlgorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // One context per thread, because a computation changes its state between init and final; it is
  // freed when the thread ends.
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  Digest digest{};
  unsigned int size = 0;
  // The null checks run before OpenSSL is handed either pointer. Any failed step panics, so a
  // partly filled digest is never returned.
  if (kAlgorithm == nullptr || context == nullptr ||
      EVP_DigestInit_ex2(context.get(), kAlgorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    throw tools::Panic("SHA-256 is not available");
  }
  return digest;
}

tools::Result<TokenSet> ReadTokensFile(std::string_view path) {
  auto document = tools::config::ReadDocument(path);
  if (!document) {
    // Both failures, reading and parsing, are wrapped with the path, since the inner error may
    // give only a position in the document.
    return tools::Fail(tools::errors::Wrap(document.error(), fmt::format("tokens file {}", path)));
  }
  auto set = TokenSet::Parse(*document);
  if (!set) {
    return tools::Fail(tools::errors::Wrap(set.error(), fmt::format("tokens file {}", path)));
  }
  return set;
}

}  // namespace discovery::access_control
