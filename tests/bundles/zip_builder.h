// A tiny ZIP writer for hostile test archives: every field that an attacker
// controls (names as raw bytes, flags, declared sizes, CRCs, stored bytes,
// attributes) can be set to a lie. Also used to make the fuzzer's seeds.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ziptest {

inline constexpr std::uint16_t STORE = 0;
inline constexpr std::uint16_t DEFLATE = 8;
inline constexpr std::uint16_t FLAG_ENCRYPTED = 1 << 0;
inline constexpr std::uint16_t FLAG_UTF8 = 1 << 11;
inline constexpr std::uint32_t UNIX_FILE = 0100644u << 16;
inline constexpr std::uint32_t UNIX_SYMLINK = 0120777u << 16;

struct Entry {
  std::string name;  // raw bytes, NULs allowed
  std::string data;  // the content before compression
  std::uint16_t method = DEFLATE;
  std::uint16_t flags = 0;
  std::uint32_t external = UNIX_FILE;
  std::optional<std::uint32_t> crc;    // default: CRC-32 of data
  std::optional<std::uint32_t> size;   // default: data.size()
  std::optional<std::string> payload;  // default: data compressed by method
};

inline std::string deflate_raw(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

inline std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace detail {
inline void u16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void u32(std::string& s, std::uint32_t v) {
  u16(s, v & 0xffff);
  u16(s, v >> 16);
}
}  // namespace detail

// The whole archive: local headers with data, central directory, end record.
inline std::string build(const std::vector<Entry>& entries) {
  using detail::u16;
  using detail::u32;
  constexpr std::uint32_t DOS_DATE_1980 = (0 << 9) | (1 << 5) | 1;
  std::string out, central;
  for (const Entry& e : entries) {
    const std::string payload = e.payload ? *e.payload
                                          : (e.method == DEFLATE ? deflate_raw(e.data) : e.data);
    const std::uint32_t crc = e.crc ? *e.crc : crc_of(e.data);
    const std::uint32_t size = e.size ? *e.size : static_cast<std::uint32_t>(e.data.size());
    const auto offset = static_cast<std::uint32_t>(out.size());

    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, e.flags);
    u16(out, e.method);
    u16(out, 0);
    u16(out, DOS_DATE_1980);
    u32(out, crc);
    u32(out, static_cast<std::uint32_t>(payload.size()));
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += payload;

    u32(central, 0x02014b50);
    u16(central, (3 << 8) | 30);  // made by: Unix, version 3.0
    u16(central, 20);
    u16(central, e.flags);
    u16(central, e.method);
    u16(central, 0);
    u16(central, DOS_DATE_1980);
    u32(central, crc);
    u32(central, static_cast<std::uint32_t>(payload.size()));
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.external);
    u32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

}  // namespace ziptest
