#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/error/error.h"

// The listening socket of a server port, shared by the HTTP and gRPC servers
// so that both word a failure alike.
namespace hollowmark::platform::listen {

// Opens `acceptor`, bound to host:port (host empty: every interface) and
// listening. Fails with "listen tcp HOST:PORT: OP: reason" ("listen tcp
// :8080: bind: address already in use"), the acceptor closed again.
Result<void> Open(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, uint16_t port);

}  // namespace hollowmark::platform::listen
