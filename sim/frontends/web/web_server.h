// The browser front end's HTTP server (cpp-httplib): the page's own files, the JSON API and the
// live stream as server-sent events. Requests are carried out by a WebSession on the run's thread.
//
// Connections, request heads and methods are checked first (http_gate.h). Every request then
// passes the Host and Origin rules of web_api.h (403 otherwise); a body needs a Content-Length in
// digits (411, 400) of at most kMaxBodyBytes (413); only the files listed in the page table are served, from `root` in the
// build tree (404 for any other path, so no path reaches outside it). Each refused request is
// answered with {"error": reason} and logged as one line on `log`. At most kMaxStreams streams
// are open at once (503 beyond), which keeps threads free for the API; a stream whose reader stops
// reading is closed once it falls a whole frame ring behind. At most kMaxDownloads pin recordings
// are downloaded at once (503 beyond, with Retry-After), which bounds the memory they take.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "frontends/web/web_session.h"

namespace boardsim::web {

class GatedServer;

inline constexpr int kMaxStreams = 8;
inline constexpr int kMaxDownloads = 2;

class WebServer {
 public:
  WebServer(WebSession& session, std::string root, std::ostream& log);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds ADDRESS:PORT (port 0: any free port); false with a reason on `log` if it cannot.
  bool bind(const std::string& address, int port);
  int port() const { return port_; }
  void start();  // serves on a thread of its own
  void stop();

 private:
  void routes();
  void log_line(const std::string& line);

  WebSession& session_;
  std::string root_;
  std::ostream& log_;
  std::mutex log_mutex_;
  std::unique_ptr<GatedServer> server_;
  std::thread thread_;
  std::atomic<bool> listener_done_{false};
  int port_ = 0;
  std::shared_ptr<std::atomic<int>> streams_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> downloads_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace boardsim::web
