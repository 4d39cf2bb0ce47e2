/*
 * Opens a TCP acceptor in the order address, socket, bind, listen. A failure at one of these steps
 * goes through one local helper, which closes the acceptor and words the message.
 */
#include "internal/platform/listen/listen.h"

#include <cctype>
#include <string_view>

#include <fmt/format.h>

namespace hollowmark::platform::listen {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<void> Open(tcp::acceptor& acceptor, const std::string& host, uint16_t port) {
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    // A separate code keeps a failing close from replacing the error being reported.
    acceptor.close(ignored);
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(fmt::format("listen tcp {}:{}: {}: {}", host, port, op, reason));
  };
  boost::system::error_code ec;
  // An empty host means the IPv4 wildcard. Other hosts must be numeric addresses: make_address
  // resolves no names.
  auto address = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return fail("address", ec);
  tcp::endpoint ep(address, port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  // Has to come before bind, the call it affects.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

}  // namespace hollowmark::platform::listen
