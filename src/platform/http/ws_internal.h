#pragma once
// Hand-over from the HTTP server to the WebSocket sessions. Private to platform/http:
// it pulls in Beast, so only the two .cpp files that need it include it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace bf::http::detail {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct WsLimits {
  size_t maxMessageBytes = 1024 * 1024;
  size_t inboxBytes = 4 * 1024 * 1024;
};

// Completes the server handshake (writes the 101 answer, or Beast's own error answer)
// on a connection taken over from the HTTP server. The session then runs on the
// server's I/O context, which keeps running as long as the session has work.
Result<std::shared_ptr<WebSocket>> acceptWebSocket(std::shared_ptr<boost::asio::io_context> ioc,
                                                   TcpSocket&& sock, const BeastRequest& req,
                                                   const std::string& protocol,
                                                   const WsLimits& limits);
Result<std::shared_ptr<WebSocket>> acceptWebSocket(std::shared_ptr<boost::asio::io_context> ioc,
                                                   TlsSocket&& sock, const BeastRequest& req,
                                                   const std::string& protocol,
                                                   const WsLimits& limits);

}  // namespace bf::http::detail
