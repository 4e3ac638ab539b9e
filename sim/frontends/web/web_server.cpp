#include "frontends/web/web_server.h"

#include <cerrno>
#include <cstring>

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "frontends/output_files.h"
#include "frontends/web/http_gate.h"

namespace boardsim::web {
namespace {

using Json = nlohmann::json;

struct PageFile {
  const char* path;  // under the web root of the build tree
  const char* type;
};

// The only files the server hands out: the page and the libraries npm installed next to it.
const std::map<std::string, PageFile>& page_files() {
  static const std::map<std::string, PageFile> files = {
      {"/", {"page/index.html", "text/html; charset=utf-8"}},
      {"/app.js", {"page/app.js", "text/javascript; charset=utf-8"}},
      {"/style.css", {"page/style.css", "text/css; charset=utf-8"}},
      {"/favicon.svg", {"page/favicon.svg", "image/svg+xml"}},
      {"/lib/xterm.js", {"node_modules/@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"}},
      {"/lib/xterm.css", {"node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"}},
      {"/lib/uPlot.js", {"node_modules/uplot/dist/uPlot.iife.min.js", "text/javascript; charset=utf-8"}},
      {"/lib/uPlot.css", {"node_modules/uplot/dist/uPlot.min.css", "text/css; charset=utf-8"}},
  };
  return files;
}

void reply_json(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The reason of the refusal the present thread answered last, for the log line: by the time the
// logger runs, the body may already be compressed for the client.
thread_local std::string t_refusal;

void reply_error(httplib::Response& res, int status, const std::string& reason) {
  t_refusal = reason;
  reply_json(res, Json{{"error", reason}}, status);
}

// Runs a handler, turning a refused request into its error reply.
template <typename Handler>
void guarded(httplib::Response& res, Handler&& handler) {
  try {
    handler();
  } catch (const ApiError& e) {
    reply_error(res, e.status(), e.what());
  } catch (const std::exception& e) {
    reply_error(res, 500, e.what());
  }
}

bool socket_writable(socket_t sock, std::chrono::milliseconds wait) {
  if (sock < 0) return true;
  pollfd p{sock, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// A close that drops what the peer has not taken and resets the connection: an orderly close
// would wait, with the kernel's buffers full, for a reader that does not read.
void abort_on_close(socket_t sock) {
  if (sock < 0) return;
  const linger now{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

std::string sse_event(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// A stream that ends at once, as every stream does when the run ends: the browser's EventSource
// then tries again (after the `retry` time), and finds the next run on the port; a refusal would
// stop it for good.
void end_stream(httplib::Response& res) {
  res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
    static const std::string retry = "retry: 1000\n\n";
    sink.write(retry.data(), retry.size());
    sink.done();
    return true;
  });
}

// Holds one of a limited number of places (streams, downloads) while any copy of the reply's
// provider lives; the library destroys it when the reply is written or the connection is lost.
struct Place {
  explicit Place(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  ~Place() { --*count_; }
  std::shared_ptr<std::atomic<int>> count_;
};

// A place of `count`, or none when `limit` are taken.
std::shared_ptr<Place> take_place(const std::shared_ptr<std::atomic<int>>& count, int limit) {
  if (++*count > limit) {
    --*count;
    return nullptr;
  }
  return std::make_shared<Place>(count);
}

// A body is read only with one Content-Length in digits, of at most kMaxBodyBytes, and only for a
// POST: anything else is refused before the library would wait for a body it cannot delimit.
std::optional<std::pair<int, std::string>> body_refusal(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::pair{411, std::string("a body needs a Content-Length (no Transfer-Encoding)")};
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) {
    if (req.method == "POST") return std::pair{411, std::string("a POST needs a Content-Length (0 will do)")};
    return std::nullopt;
  }
  if (lengths > 1) return std::pair{400, std::string("Content-Length given more than once")};
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::pair{400, "Content-Length '" + shown(text) + "' is not a number of bytes"};
  const unsigned long long length = std::stoull(text);
  if (length > kMaxBodyBytes) return std::pair{413, "body larger than " + std::to_string(kMaxBodyBytes) + " bytes"};
  if (req.method != "POST" && length > 0) return std::pair{400, req.method + " takes no body"};
  return std::nullopt;
}

// A stream's socket takes this much unread data at most (the kernel doubles it), so that a reader
// that stops reading is noticed within seconds rather than after megabytes of frames.
constexpr int kStreamSendBuffer = 16 * 1024;

}  // namespace

WebServer::WebServer(WebSession& session, std::string root, std::ostream& log)
    : session_(session),
      root_(std::move(root)),
      log_(log),
      server_(std::make_unique<GatedServer>([this](const std::string& line) { log_line(line); })) {
  // More threads than connections admitted, so that a refusal never waits for a thread.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kMaxConnections + 8); };
  // The library's default also sets SO_REUSEPORT, with which a second simulator would quietly share
  // the port; SO_REUSEADDR alone only lets a restart bind over connections in TIME_WAIT.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(kMaxBodyBytes);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  routes();
}

WebServer::~WebServer() { stop(); }

void WebServer::log_line(const std::string& line) {
  std::lock_guard lock(log_mutex_);
  log_ << "boardsim: web: " << line << std::endl;
}

bool WebServer::bind(const std::string& address, int port) {
  errno = 0;  // the library's failed bind() leaves its reason here
  if (port == 0) {
    port_ = server_->bind_to_any_port(address);
    if (port_ > 0) return true;
  } else if (server_->bind_to_port(address, port)) {
    port_ = port;
    return true;
  }
  const int error = errno;
  log_line("cannot listen on " + address + ":" + std::to_string(port) + (error ? std::string(": ") + std::strerror(error) : ""));
  return false;
}

void WebServer::start() {
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listener_done_ = true;
  });
}

void WebServer::stop() {
  if (!thread_.joinable()) return;
  // The library's stop() does nothing until its listener runs: a stop right after the start (a
  // run of zero seconds) would leave the listener in accept() for good.
  while (!server_->is_running() && !listener_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  server_->shut_idle_connections();
  thread_.join();
}

void WebServer::routes() {
  httplib::Server& s = *server_;

  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A refusal here leaves the body, if any, unread: the connection cannot carry another request.
    const auto refuse = [&res](int status, const std::string& reason) {
      close_after_reply();
      res.set_header("Connection", "close");
      reply_error(res, status, reason);
      return httplib::Server::HandlerResponse::Handled;
    };
    const std::string host = req.get_header_value("Host");
    if (!host_allowed(host)) return refuse(403, "host '" + host + "' is not this machine's address");
    if (!origin_allowed(req.get_header_value("Origin"), host))
      return refuse(403, "origin '" + req.get_header_value("Origin") + "' is not the page's own");
    if (const auto refusal = body_refusal(req)) return refuse(refusal->first, refusal->second);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;  // a handler's own error reply
    const std::string reason = res.status == 413   ? "body larger than " + std::to_string(kMaxBodyBytes) + " bytes"
                               : res.status == 404 ? "no such page or API"
                               : res.status == 414 ? "request target too long"
                               : res.status == 416 ? "range not satisfiable"
                               : res.status == 400 ? "malformed request"
                                                   : "request refused";
    reply_error(res, res.status, reason);
  });

  // Logged before the reply is written (the library's logger runs after it), so that a client's
  // next request, perhaps on another thread, cannot log ahead of this one.
  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status < 400) return;
    log_line(std::to_string(res.status) + " " + req.method + " " + req.path + ": " + t_refusal);
    t_refusal.clear();
  });

  for (const auto& [url, file] : page_files()) {
    const std::string path = root_ + "/" + file.path;
    const std::string type = file.type;
    s.Get(url, [this, path, type](const httplib::Request&, httplib::Response& res) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return reply_error(res, 500, "page file missing: " + path + " (build the host tree first)");
      std::ostringstream text;
      text << in.rdbuf();
      res.set_header("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
      res.set_content(text.str(), type.c_str());
    });
  }

  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    guarded(res, [&] { reply_json(res, session_.call([](WebSession& w) { return w.state(); })); });
  });
  s.Post("/api/ain0", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const double volts = parse_ain0(req.body);
      reply_json(res, session_.call([volts](WebSession& w) { return w.set_ain0(volts); }));
    });
  });
  s.Post("/api/press", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const PressRequest press = parse_press(req.body);
      reply_json(res, session_.call([press](WebSession& w) { return w.press(press.part, press.pressed); }));
    });
  });
  s.Post("/api/ain", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const auto [channel, volts] = parse_ain(req.body);
      reply_json(res, session_.call([channel, volts](WebSession& w) { return w.set_ain(channel, volts); }));
    });
  });
  s.Post("/api/die-temperature", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const double celsius = parse_die_temperature(req.body);
      reply_json(res, session_.call([celsius](WebSession& w) { return w.set_die_temperature(celsius); }));
    });
  });
  s.Post("/api/reset", [this](const httplib::Request&, httplib::Response& res) {
    guarded(res, [&] { reply_json(res, session_.call([](WebSession& w) { return w.reset(); })); });
  });
  s.Post("/api/inject", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const Fault fault = parse_inject(req.body);
      reply_json(res, session_.call([fault](WebSession& w) { return w.inject(fault); }));
    });
  });
  s.Post("/api/speed", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const Speed speed = parse_speed(req.body);
      reply_json(res, session_.call([speed](WebSession& w) { return w.set_speed(speed); }));
    });
  });
  s.Post("/api/pause", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const bool paused = parse_paused(req.body);
      reply_json(res, session_.call([paused](WebSession& w) { return w.set_paused(paused); }));
    });
  });
  s.Post("/api/crystal", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const bool present = parse_crystal(req.body);
      reply_json(res, session_.call([present](WebSession& w) { return w.set_crystal_at_reset(present); }));
    });
  });
  s.Post("/api/console", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      const std::string text = parse_console(req.body);
      reply_json(res, session_.call([text](WebSession& w) { return w.type(text); }));
    });
  });
  s.Get("/api/pins.vcd", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
      std::optional<std::string> value;
      if (req.has_param("seconds")) value = req.get_param_value("seconds");
      const double window = parse_vcd_seconds(value);
      // Each recording is held in memory until it is sent: only a few at once.
      auto place = take_place(downloads_, kMaxDownloads);
      if (!place) {
        res.set_header("Retry-After", "1");
        return reply_error(res, 503, "another download of the pins is under way; retry in a second");
      }
      auto text = std::make_shared<std::string>(
          session_.call([window](WebSession& w) { return Json(w.vcd(window)); }).get<std::string>());
      res.set_header("Content-Disposition", "attachment; filename=\"pins.vcd\"");
      res.set_content_provider(text->size(), "text/plain; charset=us-ascii",
                               [text, place](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 constexpr std::size_t kPiece = 64 * 1024;
                                 return sink.write(text->data() + offset, std::min(length, kPiece));
                               });
    });
  });

  s.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) {
    auto place = take_place(streams_, kMaxStreams);
    if (!place) return reply_error(res, 503, "too many live streams open");
    const socket_t sock = current_socket();
    if (sock >= 0) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
    guarded(res, [&] {
      Json start;
      try {
        start = session_.call([](WebSession& w) { return w.stream_start(); });
      } catch (const ApiError&) {
        if (!session_.ended()) throw;
        return end_stream(res);  // shutting down: a refusal would stop the browser's retries
      }
      auto cursor = std::make_shared<std::uint64_t>(start["next"].get<std::uint64_t>());
      auto hello = std::make_shared<std::string>(sse_event("hello", Json{{"console", start["console"]}, {"chart", start["chart"]}}.dump()));
      res.set_chunked_content_provider(
          "text/event-stream", [this, place, cursor, hello, sock](std::size_t, httplib::DataSink& sink) {
            if (!hello->empty()) {
              const std::string first = "retry: 1000\n\n" + *hello;
              hello->clear();
              return sink.write(first.data(), first.size());
            }
            // A reader that stopped reading: the socket takes no more, and once the ring has moved
            // past its cursor the frames it missed are gone, so the stream ends (a browser
            // reconnects and starts afresh).
            if (!socket_writable(sock, std::chrono::milliseconds(500))) {
              if (session_.frames().oldest_sequence() <= *cursor) return true;
              log_line("stream closed: its reader stopped reading and fell a whole frame ring behind");
              abort_on_close(sock);
              return false;
            }
            const FrameRing::Batch batch = session_.frames().read_from(*cursor, std::chrono::milliseconds(500));
            if (batch.closed) {  // the run ended: the end of the stream, so that the browser retries
              sink.done();
              return true;
            }
            if (batch.dropped) {
              log_line("stream closed: its reader fell " + std::to_string(batch.dropped) + " frames behind");
              abort_on_close(sock);
              return false;
            }
            *cursor = batch.next;
            std::string out;
            for (const std::string& frame : batch.frames) out += sse_event("frame", frame);
            if (out.empty()) out = ": idle\n\n";
            return sink.write(out.data(), out.size());
          });
    });
  });
}

}  // namespace boardsim::web
