/*
 * Runs one web session from start to end: checks the page files, binds, serves from a second
 * thread while the calling thread runs the session, then stops the server.
 */
#include "frontends/web/web_run.h"

#include <filesystem>

#include "frontends/web/web_server.h"
#include "frontends/web/web_session.h"

namespace boardsim::web {

int serve_web(Board& board, const WebOptions& options, const std::function<bool()>& stop, std::ostream& err) {
  const std::string root = options.root.empty() ? BOARDSIM_WEB_ROOT : options.root;
  if (!std::filesystem::exists(root + "/page/index.html") ||
      !std::filesystem::exists(root + "/node_modules/@xterm/xterm/lib/xterm.js")) {
    err << "boardsim: --web: the page is not built in " << root << " (build the host tree, which runs npm ci)"
        << std::endl;
    return 2;
  }
  // Declared before the server, which keeps a reference to it, and so destroyed after it.
  WebSession session(board, options.ain0_volts, std::filesystem::path(options.image).filename().string());
  WebServer server(session, root, err);
  if (!server.bind(options.address, options.port)) return 2;
  server.start();
  const std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
  // The port is read back from the server because a requested port of 0 is replaced by the one
  // bound.
  err << "boardsim: page at http://" << host << ":" << server.port() << "/" << std::endl;
  if (options.address.rfind("127.", 0) != 0 && options.address != "::1" && options.address != "localhost")
    err << "boardsim: --web-listen " << options.address
        << ": not a loopback address, so anyone who reaches it can drive the board" << std::endl;
  // Blocks until the session ends.
  session.run(stop, options.end);
  server.stop();
  return 0;
}

}  // namespace boardsim::web
