#include "frontends/web/web_server.h"

#include <cerrno>
#include <cstring>

#include <httplib.h>

#include <fstream>
#include <map>
#include <sstream>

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

// Holds one of the stream places while any copy of the stream's provider lives.
struct StreamPlace {
  explicit StreamPlace(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  ~StreamPlace() { --*count_; }
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

WebServer::WebServer(WebSession& session, std::string root, std::ostream& log)
    : session_(session), root_(std::move(root)), log_(log), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 24); };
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
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void WebServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void WebServer::routes() {
  httplib::Server& s = *server_;

  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!host_allowed(host)) {
      reply_error(res, 403, "host '" + host + "' is not this machine's address");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!origin_allowed(req.get_header_value("Origin"), host)) {
      reply_error(res, 403, "origin '" + req.get_header_value("Origin") + "' is not the page's own");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;  // a handler's own error reply
    const std::string reason = res.status == 413   ? "body larger than " + std::to_string(kMaxBodyBytes) + " bytes"
                               : res.status == 404 ? "no such page or API"
                               : res.status == 400 ? "malformed request (a POST needs a Content-Length, 0 will do)"
                                                   : "request refused";
    reply_error(res, res.status, reason);
  });

  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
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
      const Json text = session_.call([window](WebSession& w) { return Json(w.vcd(window)); });
      res.set_header("Content-Disposition", "attachment; filename=\"pins.vcd\"");
      res.set_content(text.get<std::string>(), "text/plain; charset=us-ascii");
    });
  });

  s.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) {
    if (++*streams_ > kMaxStreams) {
      --*streams_;
      return reply_error(res, 503, "too many live streams open");
    }
    auto place = std::make_shared<StreamPlace>(streams_);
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
          "text/event-stream", [this, place, cursor, hello](std::size_t, httplib::DataSink& sink) {
            if (!hello->empty()) {
              const std::string first = "retry: 1000\n\n" + *hello;
              hello->clear();
              return sink.write(first.data(), first.size());
            }
            const FrameRing::Batch batch = session_.frames().read_from(*cursor, std::chrono::milliseconds(500));
            if (batch.closed) {  // the run ended: the end of the stream, so that the browser retries
              sink.done();
              return true;
            }
            *cursor = batch.next;
            std::string out;
            if (batch.dropped) out += sse_event("dropped", std::to_string(batch.dropped));
            for (const std::string& frame : batch.frames) out += sse_event("frame", frame);
            if (out.empty()) out = ": idle\n\n";
            return sink.write(out.data(), out.size());
          });
    });
  });
}

}  // namespace boardsim::web
