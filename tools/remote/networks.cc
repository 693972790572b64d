#include "tools/remote/networks.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tools/text/text.h"

namespace tools::remote {
namespace {

// Whether the first `prefix` bits of `a` and `b` agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, int prefix) {
  const int whole = prefix / 8;
  if (!std::equal(a, a + whole, b)) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<Networks> Networks::Parse(std::string_view list) {
  Networks networks;
  if (text::TrimOws(list).empty()) return networks;
  auto blocks = std::make_shared<std::vector<Block>>();
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view entry = text::TrimOws(list.substr(0, comma));
    auto invalid = [&](std::string_view why) {
      return Fail(errors::New(fmt::format("invalid network \"{}\": {}", entry, why)));
    };
    if (entry.empty()) return invalid("empty entry");
    const size_t slash = entry.find('/');
    boost::system::error_code ec;
    const auto address =
        boost::asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return invalid("not an IP address");
    Block block;
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
      block.prefix = 32;
    } else {
      if (address.to_v6().scope_id() != 0) return invalid("a zone has no place in a block");
      block.v6 = true;
      block.bytes = address.to_v6().to_bytes();
      block.prefix = 128;
    }
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      int prefix = -1;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          prefix < 0 || prefix > block.prefix) {
        return invalid(fmt::format("prefix length is not a number from 0 to {}", block.prefix));
      }
      block.prefix = prefix;
    }
    blocks->push_back(block);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  networks.blocks_ = std::move(blocks);
  return networks;
}

bool Networks::Allows(const boost::asio::ip::address& address) const {
  if (!blocks_) return true;
  bool v6 = address.is_v6();
  std::array<uint8_t, 16> bytes{};
  if (v6 && address.to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                     address.to_v6()).to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    v6 = false;
  } else if (v6) {
    bytes = address.to_v6().to_bytes();
  } else {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  }
  return std::any_of(blocks_->begin(), blocks_->end(), [&](const Block& block) {
    return block.v6 == v6 && SamePrefix(block.bytes.data(), bytes.data(), block.prefix);
  });
}

Error AddressNotAllowed(const boost::asio::ip::address& address, uint16_t port) {
  return errors::New(fmt::format(
      "connection to {} port {} refused: the address is not in the allowed networks",
      address.to_string(), port));
}

}  // namespace tools::remote
