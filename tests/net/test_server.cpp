/*
 * Runs small HTTP or HTTPS servers and a proxy on loopback ports inside the test program. A Server
 * has one accepting thread and one thread per connection, which reads request heads in turn, logs
 * each and calls the handler until it returns false or the client leaves. ConnectProxy is built
 * alike, but relays bytes between a client and the host it names. Both stop in the same way: set a
 * flag, shut the sockets down to wake blocked reads, and join the threads before releasing what
 * they use.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace testserver {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so each char goes through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  // Port 0 was only a request for a free port; the number really given is read back here, in
  // network byte order.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to 100 ms for a connection; -1 when none came.
int accept_some(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  // The short timeout lets the accept loops look at their stop flag between waits. A failed poll
  // or accept also gives -1, and the callers simply try again.
  if (::poll(&p, 1, 100) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool send_all(int fd, std::string_view bytes) {
  // send may take only part of the bytes, so the loop drops what went out and goes on with the
  // rest. MSG_NOSIGNAL turns a client that hung up into a false result instead of a signal.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const Pki& Pki::get() {
  // Made once, on first use, even when several threads ask together. If the lambda throws, the
  // static stays unset and the next call tries again.
  static const Pki pki = [] {
    // mkdtemp replaces the X's in this array with the name it made, so the buffer must be
    // writable.
    char pattern[] = "/tmp/korvalin-pki-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    Pki made{pattern};
    const std::string command = std::string("sh '") + KORVALIN_SOURCE_DIR +
                                "/tests/net/make_test_pki.sh' '" + made.dir.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_test_pki.sh failed");
    // Removed when the test program ends. The handler runs after `pki`
    // itself is gone, so it keeps its own copy of the path (never freed).
    static const auto* folder = new std::filesystem::path(made.dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return made;
  }();
  return pki;
}

std::string Request::header(std::string_view name) const {
  // The colon is part of the match, so "Range" does not match a "Range-Unit:" line. The search
  // starts after the request line and ignores case; the first match wins and its leading spaces
  // are dropped. A missing header and an empty one both give "".
  const std::string wanted = lower(name) + ":";
  size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    size_t end = head.find("\r\n", start);
    std::string_view line(head.data() + start,
                          (end == std::string::npos ? head.size() : end) - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string_view value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end;
  }
  return {};
}

std::string response(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Each extra header must bring its own CRLF, because the blank line that ends the head comes
  // right after them. Content-Length tells the client where the body ends, so the connection can
  // carry another request.
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

// ---- Server ---------------------------------------------------------------

struct Server::State {
  // Guards the stop flag, descriptors, threads and requests. ssl_ctx is set before the accepting
  // thread starts and freed after the threads are joined, so it is read without the lock.
  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::vector<Request> requests;
  SSL_CTX* ssl_ctx = nullptr;
};

namespace {

// Borrows the socket, the TLS session and the server's stop signal, and releases none of them;
// Server::serve does that after its last use of this object.
class ConnectionImpl : public Connection {
 public:
  ConnectionImpl(int fd, SSL* ssl, std::mutex& mutex, std::condition_variable& cv, bool& stopping)
      : _fd(fd), _ssl(ssl), _mutex(mutex), _cv(cv), _stopping(stopping) {}

  bool send(std::string_view bytes) override {
    if (_ssl == nullptr) return send_all(_fd, bytes);
    while (!bytes.empty()) {
      // SSL_write takes its length as an int, so one call gets at most 1 MiB; a body of 2.5 MiB
      // needs at least three calls.
      int n =
          SSL_write(_ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void pause(double seconds) override {
    std::unique_lock lock(_mutex);
    // Waits on the stop signal instead of sleeping, so a long pause does not hold up the server's
    // destructor.
    _cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _stopping; });
  }

  // Reads one request head; nothing at the end of the stream.
  std::optional<std::string> read_head() {
    while (true) {
      if (size_t end = _buffer.find("\r\n\r\n"); end != std::string::npos) {
        // Keeps the CRLF of the last header line but drops the blank line. Bytes after it stay in
        // _buffer as the start of the next head, since one read may bring more than one request.
        std::string head = _buffer.substr(0, end + 2);
        _buffer.erase(0, end + 4);
        return head;
      }
      // A head that grows past 64 KiB without its blank line is treated like the end of the
      // stream.
      if (_buffer.size() > 65536) return std::nullopt;
      char chunk[16384];
      int n = _ssl != nullptr ? SSL_read(_ssl, chunk, sizeof chunk)
                              : static_cast<int>(::recv(_fd, chunk, sizeof chunk, 0));
      if (n <= 0) return std::nullopt;
      _buffer.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int _fd;
  SSL* _ssl;
  std::mutex& _mutex;
  std::condition_variable& _cv;
  bool& _stopping;
  std::string _buffer;
};

}  // namespace

Server::Server(Handler handler, Options options)
    : _handler(std::move(handler)),
      _options(std::move(options)),
      _state(std::make_shared<State>()) {
  // A client that hangs up must not end the test program (SSL_write and
  // SSL_shutdown write to the socket without MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  if (_options.tls) {
    const auto& pki = Pki::get();
    _state->ssl_ctx = SSL_CTX_new(TLS_server_method());
    const auto cert = pki.dir / (_options.tls->name + ".pem");
    const auto key = pki.dir / (_options.tls->name + ".key");
    if (_state->ssl_ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(_state->ssl_ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(_state->ssl_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test certificate " + cert.string());
    }
  }
  // Listening starts before the thread does, so the port is known when the constructor returns,
  // and a client that connects at once waits in the backlog.
  _listen_fd = listen_loopback(_port);
  _acceptor = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  {
    std::lock_guard lock(_state->mutex);
    _state->stopping = true;
    // Shutting a socket down wakes a thread blocked in a read or write on it. Closing is left to
    // that thread.
    for (int fd : _state->fds) ::shutdown(fd, SHUT_RDWR);
  }
  _state->stop_cv.notify_all();
  // The accepting thread goes first, so that no connection thread can be added after the list is
  // taken below.
  _acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_state->mutex);
    // The threads are moved out so that they can be joined without the lock, which each one needs
    // in order to finish.
    threads.swap(_state->threads);
  }
  for (auto& t : threads) t.join();
  ::close(_listen_fd);
  if (_state->ssl_ctx != nullptr) SSL_CTX_free(_state->ssl_ctx);
}

std::string Server::url(std::string_view path) const {
  return std::string(_options.tls ? "https" : "http") + "://localhost:" + std::to_string(_port) +
         std::string(path);
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(_state->mutex);
  return _state->requests;
}

void Server::accept_loop() {
  while (true) {
    {
      std::lock_guard lock(_state->mutex);
      if (_state->stopping) return;
    }
    int fd = accept_some(_listen_fd);
    if (fd < 0) continue;
    ++_accepted;
    std::lock_guard lock(_state->mutex);
    // The stop may have come while accept_some waited. The destructor has then already gone
    // through `fds`, so a connection added now would not be shut down, and joining its thread
    // could hang.
    if (_state->stopping) {
      ::close(fd);
      return;
    }
    _state->fds.push_back(fd);
    _state->threads.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  SSL* ssl = nullptr;
  State& s = *_state;
  auto finish = [&] {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    std::lock_guard lock(s.mutex);
    // The descriptor leaves the list before it is closed, both under one lock. Otherwise the
    // destructor could shut down a number the system had already given to something else.
    s.fds.erase(std::remove(s.fds.begin(), s.fds.end(), fd), s.fds.end());
    ::close(fd);
  };
  // A silent server accepts the connection and then neither reads nor answers until it is stopped.
  if (_options.silent) {
    std::unique_lock lock(s.mutex);
    s.stop_cv.wait(lock, [&] { return s.stopping; });
    lock.unlock();
    finish();
    return;
  }
  if (s.ssl_ctx != nullptr) {
    ssl = SSL_new(s.ssl_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      // Cleared so that finish() skips SSL_shutdown, which must not be called after a failed
      // handshake.
      ssl = nullptr;
      finish();
      return;
    }
  }
  ConnectionImpl connection(fd, ssl, s.mutex, s.stop_cv, s.stopping);
  while (auto head = connection.read_head()) {
    Request request;
    request.head = *head;
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the method is "GET" and the target
    // is the six characters from 4, "/a?b=1".
    const size_t first_space = head->find(' ');
    const size_t second_space = head->find(' ', first_space + 1);
    request.method = head->substr(0, first_space);
    request.target = head->substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard lock(s.mutex);
      // Logged before the handler runs, so a client that has its answer can count on finding the
      // request in requests().
      s.requests.push_back(request);
    }
    bool keep = false;
    try {
      keep = _handler(request, connection);
    } catch (...) {
      keep = false;
    }
    if (!keep) break;
  }
  finish();
}

// ---- ConnectProxy ---------------------------------------------------------

ConnectProxy::ConnectProxy() {
  _listen_fd = listen_loopback(_port);
  _acceptor = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  _stopping = true;
  // Joined before the sockets are shut down, so a connection accepted at the last moment is in
  // _fds too.
  _acceptor.join();
  {
    std::lock_guard lock(_mutex);
    for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, because a tunnel may still need it. Closing the descriptors only
  // afterwards keeps their numbers from being reused while a tunnel still works with them.
  for (auto& t : _threads) t.join();
  for (int fd : _fds) ::close(fd);
  ::close(_listen_fd);
}

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(_mutex);
  return _tunnels;
}

std::vector<std::string> ConnectProxy::forwarded() const {
  std::lock_guard lock(_mutex);
  return _forwarded;
}

void ConnectProxy::accept_loop() {
  while (!_stopping) {
    int fd = accept_some(_listen_fd);
    if (fd < 0) continue;
    std::lock_guard lock(_mutex);
    _fds.push_back(fd);
    _threads.emplace_back([this, fd] { tunnel(fd); });
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char chunk[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    head.append(chunk, static_cast<size_t>(n));
  }
  // "CONNECT host:port HTTP/1.1"
  const size_t a = head.find(' ');
  const size_t b = head.find(' ', a + 1);
  if (b == std::string::npos) return;
  if (head.compare(0, 8, "CONNECT ") != 0) {
    // A plain http request through the proxy: answered by the proxy itself.
    {
      // A plain proxy request carries the full URL as its target, and that is what is kept here.
      std::lock_guard lock(_mutex);
      _forwarded.push_back(head.substr(a + 1, b - a - 1));
    }
    send_all(client,
             "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nfrom proxy");
    return;
  }
  const std::string target = head.substr(a + 1, b - a - 1);
  {
    std::lock_guard lock(_mutex);
    _tunnels.push_back(target);
  }
  // The last colon splits host from port: "localhost:8443" gives "localhost" and "8443".
  const size_t colon = target.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int upstream = -1;
  if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints,
                    &found) == 0) {
    // Tries the addresses in turn until one connects. "localhost" may resolve to an IPv6 address
    // first, while listen_loopback listens on IPv4 only, so a refused attempt must not end the
    // search.
    for (addrinfo* ai = found; ai != nullptr && upstream < 0; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        upstream = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
  }
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(_mutex);
    // Listed so that the destructor closes it along with the client's socket.
    _fds.push_back(upstream);
  }
  // Sent only once the upstream is connected, because the client takes what follows as coming from
  // the target.
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!_stopping) {
    // The timeout lets an idle tunnel notice _stopping within about 100 ms.
    if (::poll(p, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
      // What one side sends goes to the other, p[1 - i]. An end of stream or an error on either
      // side ends the whole tunnel, and checking n first keeps a negative count out of the cast.
      if (n <= 0 || !send_all(p[1 - i].fd, std::string_view(chunk, static_cast<size_t>(n)))) {
        done = true;
      }
    }
    if (done) break;
  }
  // Both descriptors are closed by the destructor.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(upstream, SHUT_RDWR);
}

// ---- ScopedEnv ------------------------------------------------------------

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
  if (const char* old = std::getenv(name)) _old = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// A variable that was not set before is removed again, not left empty. Nested scopes for one name
// unwind correctly because the inner one is destroyed first.
ScopedEnv::~ScopedEnv() {
  if (_old) {
    ::setenv(_name.c_str(), _old->c_str(), 1);
  } else {
    ::unsetenv(_name.c_str());
  }
}

}  // namespace testserver
