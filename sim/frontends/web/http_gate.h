// The web server's own handling of each connection, in front of cpp-httplib's request parser.
//
// The library reads a request's line and headers with a timeout per read only, keeps no count of
// header lines or bytes, starts a new read buffer for each request of a connection (a pipelined
// second request is lost) and has no limit on connections. GatedServer takes the connection over:
//   - at most kMaxConnections are open at once; one more closes the connection that has waited
//     longest for its headers (a client dripping them), or is refused with 503 if none waits;
//   - a request's line and headers must arrive within kHeaderSeconds in all, in at most
//     kMaxHeadBytes and kMaxHeaderLines (408, 431, 414 otherwise; the connection is closed);
//   - a method other than GET, HEAD and POST gets 405, a malformed request line 400;
//   - one read buffer serves all the requests of a connection, so pipelined ones are answered in
//     turn; a multi-range request gets the whole file (200): its parts would be built in memory.
// A handler that answers without reading the body calls close_after_reply(): the connection is
// closed after the reply instead of reading the body as the next request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace boardsim::web {

inline constexpr int kMaxConnections = 24;
inline constexpr int kHeaderSeconds = 10;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderLines = 100;

// The connection the present thread serves (-1 outside one), for a handler that needs its socket.
socket_t current_socket();
void close_after_reply();

class GatedServer : public httplib::Server {
 public:
  // `log` receives one line per connection refused or cut before its request reached the library.
  explicit GatedServer(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  // Shuts down the connections that wait for a request (the server is stopping): their threads
  // end at once. Those answering one finish it (a stream ends as a whole reply, so that a browser
  // tries again), then see the server stopped.
  void shut_idle_connections();

 private:
  struct Connection {
    socket_t socket;
    bool waiting_for_head = false;
    bool evicted = false;  // shut down to make room; counted no more
    std::chrono::steady_clock::time_point since;
  };
  using Slot = std::list<Connection>::iterator;

  bool process_and_close_socket(socket_t sock) override;
  bool admit(socket_t sock, Slot& slot);
  void release(Slot slot);
  void waiting_for_head(Slot slot, bool waiting);
  void serve(Slot slot);

  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::list<Connection> open_;
};

}  // namespace boardsim::web
