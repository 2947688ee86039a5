// What is added to a fetch without changing it: cancellation, and counting
// its bytes together with those of the fetches before it. Each is written
// once, for the whole fetch and the range fetch alike.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/net/net.h"

namespace shell::net {
namespace {

// `fetch` with `around` run around every call: `around(bounds, call)` gets
// the call's bounds and the call itself, to be made with the bounds it
// chooses, and returns the answer. `Args` are the fetch's arguments before
// its bounds.
template <class... Args, class Fn, class Around>
auto wrapped(Fn fetch, Around around) {
  return [fetch = std::move(fetch), around = std::move(around)](const Args&... args,
                                                                const FetchBounds& bounds) {
    return around(bounds, [&](const FetchBounds& b) { return fetch(args..., b); });
  };
}

template <class Fn, class Around>
Fn wrapped_fetch(Fn fetch, Around around) {
  if (!fetch) return {};  // no such fetch: nothing to wrap
  if constexpr (std::is_same_v<Fn, Fetch>) {
    return wrapped<std::string, double, std::uint64_t>(std::move(fetch), std::move(around));
  } else {
    return wrapped<std::string, double, std::uint64_t, std::string>(std::move(fetch),
                                                                    std::move(around));
  }
}

auto cancel_when(std::function<bool()> cancelled) {
  return [cancelled = std::move(cancelled)](FetchBounds bounds, const auto& call) {
    bounds.cancelled = cancelled;
    return call(bounds);
  };
}

}  // namespace

Fetch cancellable(Fetch fetch, std::function<bool()> cancelled) {
  return wrapped_fetch(std::move(fetch), cancel_when(std::move(cancelled)));
}

RangeFetch cancellable(RangeFetch fetch, std::function<bool()> cancelled) {
  return wrapped_fetch(std::move(fetch), cancel_when(std::move(cancelled)));
}

// What the finished fetches received and announced.
struct ByteCount::State {
  Report report;
  std::uint64_t done_received = 0;
  std::uint64_t done_total = 0;
  bool any_total = false;

  template <class Call>
  auto count(FetchBounds bounds, const Call& call) {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    if (report) {
      bounds.progress = [&](std::uint64_t now, std::optional<std::uint64_t> total) {
        received = now;
        announced = total;
        const bool known = any_total || total.has_value();
        report(done_received + now,
               known ? std::optional(done_total + total.value_or(now)) : std::nullopt);
      };
    }
    auto answer = call(bounds);
    done_received += received;
    done_total += announced.value_or(received);
    any_total = any_total || announced.has_value();
    return answer;
  }
};

ByteCount::ByteCount(Report report) : _state(std::make_shared<State>()) {
  _state->report = std::move(report);
}

Fetch ByteCount::counted(Fetch fetch) const {
  return wrapped_fetch(std::move(fetch),
                       [state = _state](const FetchBounds& bounds, const auto& call) {
                         return state->count(bounds, call);
                       });
}

RangeFetch ByteCount::counted(RangeFetch fetch) const {
  return wrapped_fetch(std::move(fetch),
                       [state = _state](const FetchBounds& bounds, const auto& call) {
                         return state->count(bounds, call);
                       });
}

}  // namespace shell::net
