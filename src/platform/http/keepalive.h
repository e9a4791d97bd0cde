#pragma once
// Keepalive for the WebSockets the server accepts: each is pinged this often (so proxies
// that cut idle connections see traffic), and one whose peer leaves two pings in a row
// unanswered is closed. Zero (the default) sends no pings. Set once at start-up; the
// sessions opened afterwards use it.
#include <chrono>

namespace bf::http {

void setWebSocketPingInterval(std::chrono::milliseconds every);

}  // namespace bf::http
