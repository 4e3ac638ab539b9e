#include "frontends/web/http_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "frontends/output_files.h"

namespace boardsim::web {
namespace {

using Clock = std::chrono::steady_clock;

thread_local socket_t t_socket = -1;
thread_local bool t_close_after = false;

// Waits up to `ms` (0: only looks) for the socket to be readable or writable.
bool wait_for(socket_t sock, short events, int ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

int millis(Clock::duration d) {
  return static_cast<int>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// What reading a request's line and headers came to.
struct Head {
  int status = 0;  // 0: a request for the library; else the refusal's status
  std::string reason, request_line;
  bool closed = false;  // the client went away (or never sent anything): nothing to answer
};

Head refused(int status, std::string reason) {
  Head h;
  h.status = status;
  h.reason = std::move(reason);
  return h;
}

Head client_gone() {
  Head h;
  h.closed = true;
  return h;
}

// One read buffer for all the requests of a connection.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, int read_ms, int write_ms) : sock_(sock), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return pos_ < buf_.size() || wait_for(sock_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ < buf_.size()) {
      const std::size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(sock_, POLLIN, read_ms_)) return -1;
    return receive(ptr, size);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!wait_for(sock_, POLLOUT, write_ms_)) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // The first line of what has arrived, for the log.
  std::string first_line() const {
    const std::string_view text(buf_.data() + pos_, buf_.size() - pos_);
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
  }

  // True when a request starts within `ms`: bytes already read (pipelined) or arriving.
  bool next_request_within(int ms) { return pos_ < buf_.size() || wait_for(sock_, POLLIN, ms); }

  // Reads until the buffer holds a whole request head (line and headers), checking it on the way.
  Head read_head(Clock::time_point deadline) {
    for (;;) {
      skip_empty_lines();
      Head head = check_head();
      if (head.status != 0 || head.closed || !head.request_line.empty()) return head;
      const int left = millis(deadline - Clock::now());
      if (left == 0 || !wait_for(sock_, POLLIN, left)) {
        if (pos_ == buf_.size()) return client_gone();  // an idle connection: closed silently
        return refused(408, "request line and headers not complete within " + std::to_string(kHeaderSeconds) + " s");
      }
      if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
      char chunk[4096];
      const ssize_t n = receive(chunk, sizeof chunk);
      if (n <= 0) return client_gone();
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Empty lines before a request line are to be ignored (RFC 9112, 2.2).
  void skip_empty_lines() {
    while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
  }

  // The head's limits and syntax, on what has arrived so far; a request line once it is whole.
  Head check_head() const {
    const std::string_view text(buf_.data() + pos_, buf_.size() - pos_);
    std::size_t lines = 0, start = 0;
    std::string_view first;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      const std::size_t length = (end == std::string_view::npos ? text.size() : end) - start;
      if (lines == 0 && length > kMaxRequestLine)
        return refused(414, "request line longer than " + std::to_string(kMaxRequestLine) + " bytes");
      if (length > kMaxRequestLine)
        return refused(431, "a header line longer than " + std::to_string(kMaxRequestLine) + " bytes");
      if (end == std::string_view::npos) break;
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return whole_head(first, text.substr(0, end + 1));
      if (lines == 0) first = line;
      if (++lines > kMaxHeaderLines + 1)
        return refused(431, "more than " + std::to_string(kMaxHeaderLines) + " header lines");
      start = end + 1;
    }
    if (text.size() > kMaxHeadBytes)
      return refused(431, "request line and headers longer than " + std::to_string(kMaxHeadBytes) + " bytes");
    return Head{};
  }

  static Head whole_head(std::string_view first, std::string_view head) {
    if (head.size() > kMaxHeadBytes)
      return refused(431, "request line and headers longer than " + std::to_string(kMaxHeadBytes) + " bytes");
    Head h;
    h.request_line = std::string(first);
    const std::size_t sp1 = first.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    const bool shaped = sp1 != std::string_view::npos && sp1 > 0 && sp2 != std::string_view::npos && sp2 > sp1 + 1 &&
                        first.find(' ', sp2 + 1) == std::string_view::npos;
    const std::string_view method = shaped ? first.substr(0, sp1) : "";
    const std::string_view version = shaped ? first.substr(sp2 + 1) : "";
    const bool method_ok = std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool controls = std::any_of(first.begin(), first.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!shaped || !method_ok || controls || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      h.status = 400;
      h.reason = "malformed request line (expected METHOD TARGET HTTP/1.1)";
    } else if (method != "GET" && method != "HEAD" && method != "POST") {
      h.status = 405;
      h.reason = "method " + std::string(method) + " not allowed (GET, HEAD, POST)";
    }
    return h;
  }

  socket_t sock_;
  int read_ms_, write_ms_;
  std::string buf_;
  std::size_t pos_ = 0;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// A refusal the library never sees; the connection is closed after it.
void write_refusal(socket_t sock, int status, const std::string& reason) {
  const std::string body = nlohmann::json{{"error", reason}}.dump();
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\nCache-Control: no-store\r\n";
  if (status == 405) reply += "Allow: GET, HEAD, POST\r\n";
  reply += "\r\n" + body;
  std::size_t done = 0;
  while (done < reply.size() && wait_for(sock, POLLOUT, 1000)) {
    const ssize_t n = ::send(sock, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

socket_t current_socket() { return t_socket; }
void close_after_reply() { t_close_after = true; }

bool GatedServer::process_and_close_socket(socket_t sock) {
  Slot slot;
  if (admit(sock, slot)) {
    serve(slot);
    release(slot);
  } else {
    write_refusal(sock, 503, "more than " + std::to_string(kMaxConnections) + " connections open");
    log_("503 (connection): more than " + std::to_string(kMaxConnections) + " connections open");
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

bool GatedServer::admit(socket_t sock, Slot& slot) {
  std::lock_guard lock(mutex_);
  const auto counted = std::count_if(open_.begin(), open_.end(), [](const Connection& c) { return !c.evicted; });
  if (counted >= kMaxConnections) {
    // Room is made by the connection that has waited longest for a request: a client that opens
    // connections and drips their headers (or keeps them idle) cannot lock the others out.
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (!it->evicted && it->waiting_for_head && (oldest == open_.end() || it->since < oldest->since)) oldest = it;
    if (oldest == open_.end()) return false;
    ::shutdown(oldest->socket, SHUT_RDWR);  // its thread sees the end and releases the entry
    oldest->evicted = true;
  }
  slot = open_.insert(open_.end(), Connection{sock, false, false, Clock::now()});
  return true;
}

void GatedServer::release(Slot slot) {
  std::lock_guard lock(mutex_);
  open_.erase(slot);
}

void GatedServer::waiting_for_head(Slot slot, bool waiting) {
  std::lock_guard lock(mutex_);
  slot->waiting_for_head = waiting;
  slot->since = Clock::now();
}

void GatedServer::shut_idle_connections() {
  std::lock_guard lock(mutex_);
  for (const Connection& c : open_)
    if (c.waiting_for_head) ::shutdown(c.socket, SHUT_RDWR);
}

void GatedServer::serve(Slot slot) {
  const socket_t sock = slot->socket;
  ConnectionStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                        static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  t_socket = sock;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    waiting_for_head(slot, true);
    const auto deadline = Clock::now() + std::chrono::seconds(kHeaderSeconds);
    if (!strm.next_request_within(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
    const Head head = strm.read_head(deadline);
    waiting_for_head(slot, false);
    if (head.closed) break;
    if (head.status != 0) {
      write_refusal(sock, head.status, head.reason);
      const std::string line = strm.first_line();
      log_(std::to_string(head.status) + " " + (line.empty() ? "-" : shown(line)) + ": " + head.reason);
      break;
    }
    t_close_after = false;
    bool closed = false;
    const bool written = process_request(strm, left == 1, closed, [](httplib::Request& req) {
      // Each range of a multi-range reply is built in memory, so a request naming thousands of
      // them would take gigabytes: such a request gets the whole file. The API has no ranges.
      if (req.ranges.size() > 1 || req.path.rfind("/api/", 0) == 0) req.ranges.clear();
    });
    if (!written) {
      // A reply that could not be written (the peer stopped reading): reset the connection, as an
      // orderly close would keep the kernel's buffers waiting for a reader that does not read.
      const linger now{1, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    if (!written || closed || t_close_after) break;
  }
  t_socket = -1;
}

}  // namespace boardsim::web
