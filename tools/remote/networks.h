// The addresses that outbound connections may go to: a list of CIDR blocks, IPv4 and IPv6,
// checked against each address a connection is about to be opened to, after name resolution.
//
//   auto allowed = remote::Networks::Parse("127.0.0.0/8, 10.0.0.0/8, fd00::/8");
//   if (!allowed) ... allowed.error() names the entry that does not parse ...
//   allowed->Allows(boost::asio::ip::make_address("10.1.2.3"))  // true
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tools/errors/errors.h"

namespace tools::remote {

class Networks {
 public:
  // An empty list: every address.
  Networks() = default;

  // Comma-separated blocks "address/prefix"; an address alone is a block of one address, host
  // bits below the prefix are ignored, blanks around entries too. A list of only blanks is the
  // empty list; an empty entry between commas, an address that does not parse or a prefix out
  // of range is an error naming the entry.
  static Result<Networks> Parse(std::string_view list);

  bool AllowsAny() const { return !blocks_; }
  // Whether a connection to `address` may be opened. An IPv4 address written as IPv6
  // (::ffff:a.b.c.d) is checked as the IPv4 address it is.
  bool Allows(const boost::asio::ip::address& address) const;

 private:
  struct Block {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
    int prefix = 0;
  };
  // Shared: a copy per exchange costs a reference count.
  std::shared_ptr<const std::vector<Block>> blocks_;
};

// The error of a connection that the allowed networks refuse.
Error AddressNotAllowed(const boost::asio::ip::address& address, uint16_t port);

}  // namespace tools::remote
