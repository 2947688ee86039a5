// A small scriptable HTTP(S) server and a CONNECT proxy on loopback, for
// driving the fetch and the update check against well-behaved, broken and
// hostile servers. Each connection runs on its own thread; the script (a
// handler per request) writes raw bytes, so it can lie about lengths, stall,
// or hang up halfway.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testserver {

// Certificates made once per test program with make_test_pki.sh.
struct Pki {
  std::filesystem::path dir;
  std::filesystem::path ca() const { return dir / "ca.pem"; }
  static const Pki& get();
};

// A certificate and key the server presents: "localhost", "other" or "rogue".
struct Tls {
  std::string name;
};

struct Request {
  std::string method;
  std::string target;
  std::string head;  // request line and headers, as received
  // The value of the first header called `name` (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Writes all of `bytes`; false when the peer has gone.
  virtual bool send(std::string_view bytes) = 0;
  // Waits `seconds`, or less when the server is being stopped.
  virtual void pause(double seconds) = 0;
};

// Called for every request; answers by writing to the connection. Returns
// true to keep the connection open for the next request.
using Handler = std::function<bool(const Request&, Connection&)>;

// "HTTP/1.1 <status> X", Content-Length, the given extra header lines (each
// ending in "\r\n") and the body.
std::string response(int status, std::string_view body, std::string_view extra_headers = "");

class Server {
 public:
  struct Options {
    std::optional<Tls> tls;
    // Accept connections but never read or write on them (a server that
    // hangs while connecting).
    bool silent = false;
  };
  Server(Handler handler, Options options);
  explicit Server(Handler handler) : Server(std::move(handler), Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return _port; }
  // "http(s)://localhost:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  int accepted() const { return _accepted.load(); }
  std::vector<Request> requests() const;

 private:
  struct State;
  void accept_loop();
  void serve(int fd);

  Handler _handler;
  Options _options;
  int _listen_fd = -1;
  int _port = 0;
  std::atomic<int> _accepted{0};
  std::shared_ptr<State> _state;
  std::thread _acceptor;
};

// An HTTP proxy: it tunnels CONNECT host:port (https URLs) and answers
// plain http requests itself with "from proxy".
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  // The targets of the CONNECT requests received so far.
  std::vector<std::string> tunnels() const;
  // The absolute URLs of the plain http requests received so far.
  std::vector<std::string> forwarded() const;

 private:
  void accept_loop();
  void tunnel(int fd);

  int _listen_fd = -1;
  int _port = 0;
  std::atomic<bool> _stopping{false};
  mutable std::mutex _mutex;
  std::vector<std::string> _tunnels;
  std::vector<std::string> _forwarded;
  std::vector<int> _fds;
  std::vector<std::thread> _threads;
  std::thread _acceptor;
};

// Sets (or with nullopt unsets) an environment variable for the lifetime of
// the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  std::optional<std::string> _old;
};

// For the lifetime of the guard, what a test of the real fetch against these
// servers starts from: the test CA trusted through the platform's default
// store (the test programs carry no cacert.pem), and no proxy variable set,
// so that every request goes straight to loopback.
class LoopbackEnv {
 private:
  ScopedEnv _trust{"SSL_CERT_FILE", Pki::get().ca().string()};
  ScopedEnv _p1{"http_proxy", std::nullopt}, _p2{"HTTP_PROXY", std::nullopt};
  ScopedEnv _p3{"https_proxy", std::nullopt}, _p4{"HTTPS_PROXY", std::nullopt};
  ScopedEnv _p5{"no_proxy", std::nullopt}, _p6{"NO_PROXY", std::nullopt};
  ScopedEnv _p7{"all_proxy", std::nullopt}, _p8{"ALL_PROXY", std::nullopt};
};

}  // namespace testserver
