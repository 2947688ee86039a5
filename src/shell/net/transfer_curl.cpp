// The transfer of one request of the bounded fetch with libcurl: the shell's
// User-Agent, a per-read time-out, the overall bounds, a hard limit on the
// body.
//
// libcurl does the HTTP and TLS work. Each thread keeps one multi handle (it
// owns the connection cache) and one easy handle, so the version query and
// the download that follows it share one connection and one TLS handshake.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell/shell.h"
#include "shell/net/curl_options.h"
#include "shell/net/transfer.h"

namespace shell::net::detail {
namespace {

const std::string USER_AGENT = "Korvalin-shell/" + std::to_string(shell::SHELL_VERSION);
// libcurl's default is 16 KiB; a larger buffer halves the callbacks on a
// 20 MB download. The curl command line uses about the same.
constexpr long BUFFER_SIZE = 128 * 1024;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("無法初始化網路程式庫");
    }
  });
}

// One per thread: the multi handle keeps the live connections between calls.
struct Client {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  // libcurl keeps the pointer, so the buffer lives as long as the handle.
  char error[CURL_ERROR_SIZE] = "";

  Client() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (!multi || !easy) throw std::runtime_error("無法初始化網路程式庫");
    if (CURLcode code = curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, BUFFER_SIZE);
        code != CURLE_OK) {
      throw std::runtime_error(std::string("網路程式庫錯誤：") + curl_easy_strerror(code));
    }
  }
  // The easy handle is never left inside the multi handle (see Attached),
  // so the two may be freed in member order.
};

Client& client() {
  global_init();
  thread_local Client c;
  return c;
}

// Throws the shell's message for a failure of the multi handle.
void check_multi(CURLMcode code) {
  if (code != CURLM_OK) {
    throw std::runtime_error(std::string("網路程式庫錯誤：") + curl_multi_strerror(code));
  }
}

// Detaches the easy handle from the multi handle on every path; its
// connection then goes back to the multi handle's cache.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : _multi(multi), _easy(easy) {
    check_multi(curl_multi_add_handle(multi, easy));
  }
  ~Attached() { curl_multi_remove_handle(_multi, _easy); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* _multi;
  CURL* _easy;
};

// What the callbacks see of one request.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;  // unless the bounds have a sink
  std::uint64_t received = 0;
  std::exception_ptr sink_failed;
  std::uint64_t limit = 0;
  bool reserved = false;
  bool too_big = false;
  bool out_of_memory = false;
  bool any_byte = false;
  // The body is a redirect's: it is counted, not kept, and reading stops
  // after REDIRECT_BODY_LIMIT bytes of it.
  std::uint64_t redirect_bytes = 0;
  bool redirect_cut = false;
  Clock::time_point last_activity;
  // Told of the wanted body's progress; may be null.
  const FetchBounds* bounds = nullptr;
  std::optional<std::uint64_t> announced;
};

bool is_redirect_status(CURL* easy) {
  long status = 0;
  return curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 300 &&
         status <= 399;
}

bool has_sink(const Transfer& t) { return t.bounds != nullptr && t.bounds->sink; }

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  t->any_byte = true;
  if (is_redirect_status(t->easy)) {
    t->redirect_bytes += n;
    if (t->redirect_bytes <= REDIRECT_BODY_LIMIT) return n;
    t->redirect_cut = true;
    return 0;  // stops the transfer; the redirect itself is still followed
  }
  // Never hold more than limit + 1 bytes: the answer is refused as soon as it
  // grows past the limit.
  if (n > t->limit - std::min<std::uint64_t>(t->received, t->limit)) {
    t->too_big = true;
    return 0;  // aborts the transfer
  }
  try {
    if (!t->reserved) {
      // One allocation for the whole body when its length is announced;
      // the limit caps what a server can make us reserve.
      t->reserved = true;
      curl_off_t length = -1;
      // The length of an encoded body says nothing of its decoded size.
      curl_header* encoding = nullptr;
      const bool encoded = curl_easy_header(t->easy, "Content-Encoding", 0, CURLH_HEADER, -1,
                                            &encoding) == CURLHE_OK;
      if (!encoded &&
          curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0) {
        t->announced = static_cast<std::uint64_t>(length);
        if (!has_sink(*t))
          t->body.reserve(static_cast<size_t>(
              std::min<std::uint64_t>(static_cast<std::uint64_t>(length), t->limit)));
      }
    }
    if (has_sink(*t)) {
      try {
        t->bounds->sink({data, n});
      } catch (...) {
        t->sink_failed = std::current_exception();
        return 0;  // aborts the transfer
      }
    } else {
      t->body.append(data, n);
    }
    t->received += n;
    if (t->bounds != nullptr && t->bounds->progress) t->bounds->progress(t->received, t->announced);
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

extern "C" size_t on_header(char*, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  t->any_byte = true;
  return size * count;
}

std::string curl_message(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    message += ": ";
    message += detail;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
  }
  return message;
}

long timeout_ms_of(double timeout) {
  return std::max<long>(1, static_cast<long>(timeout * 1000.0));
}

// Sets every option of one request on `c.easy`. Every option this file uses
// is set on every request, so nothing of the previous request carries over.
// (No curl_easy_reset: libcurl refuses to change the buffer size again while
// the handle holds its buffer.)
void configure(Client& c, const std::string& url, double timeout, const Allowed& allowed,
               Transfer& transfer) {
  CURL* easy = c.easy.get();
#define SET(option, value) check(#option, curl_easy_setopt(easy, option, value))
  c.error[0] = '\0';
  const std::string proxy = proxy_for(url);
  const std::string bypass = no_proxy();

  SET(CURLOPT_URL, url.c_str());
  SET(CURLOPT_ERRORBUFFER, c.error);
  SET(CURLOPT_FORBID_REUSE, 0L);
  SET(CURLOPT_USERAGENT, USER_AGENT.c_str());
  SET(CURLOPT_HTTPGET, 1L);
  SET(CURLOPT_RANGE, allowed.range.empty() ? nullptr : allowed.range.c_str());
  // "": every encoding this libcurl can decode; nullptr: none asked for.
  SET(CURLOPT_ACCEPT_ENCODING, allowed.bounds->compressed ? "" : nullptr);
  SET(CURLOPT_FOLLOWLOCATION, 0L);
  SET(CURLOPT_PROTOCOLS_STR, allowed.protocols);
  SET(CURLOPT_REDIR_PROTOCOLS_STR, allowed.protocols);
  // libcurl measures the average rate itself (bytes over the last seconds).
  SET(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(allowed.bounds->min_rate));
  SET(CURLOPT_LOW_SPEED_TIME, allowed.bounds->min_rate > 0 ? allowed.bounds->rate_window : 0L);
  SET(CURLOPT_NOSIGNAL, 1L);
  SET(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms_of(timeout));
  SET(CURLOPT_PROXY, proxy.c_str());
  SET(CURLOPT_NOPROXY, bypass.c_str());
  SET(CURLOPT_SSL_VERIFYPEER, 1L);
  SET(CURLOPT_SSL_VERIFYHOST, 2L);
  use_trust_store(easy);
  // The announced length is checked before the body is read.
  SET(CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(std::min<std::uint64_t>(
          transfer.limit, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
  SET(CURLOPT_WRITEFUNCTION, on_body);
  SET(CURLOPT_WRITEDATA, &transfer);
  SET(CURLOPT_HEADERFUNCTION, on_header);
  SET(CURLOPT_HEADERDATA, &transfer);
#undef SET
  transfer.easy = easy;
}

// How the wait for one request ended. Anything but FINISHED abandons the
// request before libcurl is done with it.
enum class Ending {
  FINISHED,   // libcurl ended the transfer; its own result says how well
  CANCELLED,  // FetchBounds::cancelled answered true
  OVERDUE,    // the fetch's own bound or the step's deadline passed
  STALLED,    // the per-read time-out passed without a byte
};

// The per-read time-out. Connecting (TCP, proxy tunnel, TLS) is bounded by
// libcurl's connect time-out; from then on `limit` runs afresh after every
// byte, like a socket time-out, and not over the whole exchange.
class ReadTimeout {
 public:
  ReadTimeout(double timeout, Transfer& transfer)
      : _start(Clock::now()),
        _limit(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))),
        _transfer(transfer) {
    transfer.last_activity = _start;
  }

  // Whether the request has stalled by `now`.
  bool passed(Clock::time_point now) {
    if (!_connected) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(_transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0 || _transfer.any_byte) {
        _connected = true;
        _transfer.last_activity = std::max(_transfer.last_activity, now);
      } else if (now - _start > _limit + std::chrono::seconds(1)) {
        // Safety net should libcurl's connect time-out not fire.
        return true;
      }
    }
    return _connected && now - _transfer.last_activity > _limit;
  }

  // When the request stalls unless a byte arrives first.
  Clock::time_point next() const {
    return _connected ? _transfer.last_activity + _limit : _start + _limit;
  }

 private:
  Clock::time_point _start;
  Clock::duration _limit;
  Transfer& _transfer;
  bool _connected = false;
};

// Lets libcurl work on the attached request until it ends or is abandoned.
Ending drive(Client& c, ReadTimeout& reads, const Allowed& allowed) {
  const auto& is_cancelled = allowed.bounds->cancelled;
  int running = 1;
  while (true) {
    check_multi(curl_multi_perform(c.multi.get(), &running));
    if (running == 0) return Ending::FINISHED;
    const auto now = Clock::now();
    if (is_cancelled && is_cancelled()) return Ending::CANCELLED;
    if (allowed.deadline && now >= *allowed.deadline) return Ending::OVERDUE;
    if (reads.passed(now)) return Ending::STALLED;
    auto deadline = reads.next();
    if (allowed.deadline) deadline = std::min(deadline, *allowed.deadline);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // A cancellation is noticed within a fifth of a second.
    const long long longest = is_cancelled ? 200 : 1000;
    const int wait_ms = static_cast<int>(std::clamp<long long>(wait.count() + 5, 5, longest));
    check_multi(curl_multi_poll(c.multi.get(), nullptr, 0, wait_ms, nullptr));
  }
}

// The error of a request abandoned before libcurl ended it.
void throw_if_abandoned(Ending ending, double timeout, const Allowed& allowed) {
  switch (ending) {
    case Ending::FINISHED:
      return;
    case Ending::CANCELLED:
      throw FetchCancelled();
    case Ending::OVERDUE:
      if (allowed.bounds->deadline && Clock::now() >= *allowed.bounds->deadline) {
        throw DeadlinePassed();
      }
      throw std::runtime_error("逾時：" + std::to_string(std::lround(allowed.bounds->total)) +
                               " 秒內沒有完成");
    case Ending::STALLED:
      throw std::runtime_error("讀取逾時：" + std::to_string(timeout_ms_of(timeout)) +
                               " 毫秒內沒有收到資料");
  }
}

// libcurl's result for the request it ended.
CURLcode result_of(Client& c) {
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(c.multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c.easy.get()) result = msg->data.result;
  }
  return result;
}

// The error of a request libcurl ended, if it failed.
void throw_if_failed(CURLcode result, const Client& c, const Transfer& transfer,
                     const Allowed& allowed) {
  if (transfer.redirect_cut && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (transfer.sink_failed) std::rethrow_exception(transfer.sink_failed);
  if (transfer.too_big || result == CURLE_FILESIZE_EXCEEDED) throw std::runtime_error("回覆太大");
  if (transfer.out_of_memory) throw std::runtime_error("記憶體不足");
  // A body that ends before its announced length is returned as it
  // arrived: the JSON reader or the digest check rejects it.
  if (result == CURLE_OPERATION_TIMEDOUT && allowed.bounds->min_rate > 0) {
    throw std::runtime_error("傳輸太慢：" + std::to_string(allowed.bounds->rate_window) +
                             " 秒內平均每秒不到 " + std::to_string(allowed.bounds->min_rate) +
                             " 位元組");
  }
  if (result != CURLE_OK && result != CURLE_PARTIAL_FILE) {
    throw std::runtime_error(curl_message(result, c.error));
  }
}

// The status and the headers the caller judges the answer by.
Response read_response(CURL* easy) {
  Response response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
      header != nullptr && header->value != nullptr) {
    response.location = header->value;
  }
  // A range answer is judged by these: which ranges, and how they are cut.
  const char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    response.content_type = type;
  }
  header = nullptr;
  if (curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
      header != nullptr && header->value != nullptr) {
    response.content_range = header->value;
  }
  return response;
}

// One request, no redirects followed. Fills `transfer.body`.
Response perform_on(Client& c, const std::string& url, double timeout, const Allowed& allowed,
                    Transfer& transfer) {
  configure(c, url, timeout, allowed, transfer);
  ReadTimeout reads(timeout, transfer);
  {
    Attached attached(c.multi.get(), c.easy.get());
    const Ending ending = drive(c, reads, allowed);
    if (ending != Ending::FINISHED || transfer.redirect_cut) {
      // The connection is in an unknown state; closing it keeps it out of the
      // cache.
      curl_easy_setopt(c.easy.get(), CURLOPT_FORBID_REUSE, 1L);
    }
    throw_if_abandoned(ending, timeout, allowed);
    throw_if_failed(result_of(c), c, transfer, allowed);
  }
  return read_response(c.easy.get());
}

}  // namespace

void check(const char* option, CURLcode code) {
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string("網路程式庫錯誤：") + option + ": " +
                             curl_easy_strerror(code));
  }
}

Response perform(const std::string& url, double timeout, std::uint64_t limit,
                 const Allowed& allowed) {
  Transfer transfer;
  transfer.limit = limit;
  transfer.bounds = allowed.bounds;
  Response response = perform_on(client(), url, timeout, allowed, transfer);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace shell::net::detail
