// Record layout of a ZIP archive and the index file describing it.
//
// The layout is read by hand rather than through libzip: libzip does not
// tell where an entry's local header starts, and only the end record and the
// central directory's fixed fields are needed.
#include "shell/update/archive_index.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "shell/bundles/central_directory.h"
#include "shell/text/outside_json.h"
#include "shell/signing/signing.h"

namespace shell::update {
namespace {

using nlohmann::json;

using shell::bundles::END_RECORD_SIZE;
constexpr std::uint64_t CENTRAL_HEADER_SIZE = 46;
constexpr std::uint64_t LOCAL_HEADER_SIZE = 30;

std::uint32_t u16(std::string_view data, std::uint64_t at) {
  return static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
}

std::uint32_t u32(std::string_view data, std::uint64_t at) {
  return u16(data, at) | u16(data, at + 2) << 16;
}

bool signature_at(std::string_view data, std::uint64_t at, std::uint32_t signature) {
  return at + 4 <= data.size() && u32(data, at) == signature;
}

// The end record whose comment runs exactly to the end of the archive: the
// index must cover every byte, so trailing bytes or a comment that lies
// about its length make the archive unusable for partial updates.
std::uint64_t find_end_record(std::string_view data) {
  if (data.size() < END_RECORD_SIZE) throw std::runtime_error("封存檔太短");
  if (const auto at = shell::bundles::exact_end_record(data)) return *at;
  throw std::runtime_error("找不到封存檔的結尾紀錄");
}

[[noreturn]] void bad_index(const std::string& why) {
  throw std::runtime_error("索引無效：" + why);
}

std::uint64_t unsigned_of(const json& value, const char* what) {
  if (!value.is_number_unsigned()) bad_index(std::string(what) + " 不是非負整數");
  return value.get<std::uint64_t>();
}

bool lower_hex_digest(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

ArchiveLayout archive_layout(std::string_view data) {
  const std::uint64_t end = find_end_record(data);
  const std::uint64_t entries = u16(data, end + 10);
  const std::uint64_t cd_size = u32(data, end + 12);
  const std::uint64_t cd_offset = u32(data, end + 16);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    throw std::runtime_error("不支援 ZIP64 封存檔");
  }
  if (cd_offset + cd_size > end) throw std::runtime_error("中央目錄超出封存檔");

  std::set<std::uint64_t> starts;
  std::uint64_t at = cd_offset;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at + CENTRAL_HEADER_SIZE > cd_offset + cd_size || !signature_at(data, at, 0x02014b50)) {
      throw std::runtime_error("中央目錄損毀");
    }
    const std::uint64_t local = u32(data, at + 42);
    if (local + LOCAL_HEADER_SIZE > cd_offset || !signature_at(data, local, 0x04034b50)) {
      throw std::runtime_error("項目位置超出範圍");
    }
    starts.insert(local);
    at += CENTRAL_HEADER_SIZE + u16(data, at + 28) + u16(data, at + 30) + u16(data, at + 32);
  }
  if (at > cd_offset + cd_size) throw std::runtime_error("中央目錄損毀");

  ArchiveLayout layout;
  // Whatever precedes the first entry counts as one more record, so that the
  // records always cover everything before the central directory.
  if (cd_offset > 0) starts.insert(0);
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    const auto next = std::next(it);
    const std::uint64_t stop = next == starts.end() ? cd_offset : *next;
    layout.records.push_back({*it, stop - *it});
  }
  layout.central_directory = {cd_offset, data.size() - cd_offset};
  return layout;
}

std::uint32_t local_header_crc(std::string_view archive, const ByteRange& record) {
  if (record.length < LOCAL_HEADER_SIZE || record.offset > archive.size() ||
      archive.size() - record.offset < LOCAL_HEADER_SIZE) {
    return 0;
  }
  return u32(archive, record.offset + 14);
}

ArchiveIndex index_of(std::string_view archive) {
  const ArchiveLayout layout = archive_layout(archive);
  ArchiveIndex index;
  index.size = archive.size();
  index.central_directory = layout.central_directory;
  index.records.reserve(layout.records.size());
  for (const ByteRange& r : layout.records) {
    index.records.push_back({r, shell::signing::sha256_hex(archive.substr(r.offset, r.length)),
                             local_header_crc(archive, r)});
  }
  return index;
}

std::string index_text(const ArchiveIndex& index) {
  json records = json::array();
  for (const auto& r : index.records) {
    records.push_back({r.range.offset, r.range.length, r.sha256, r.crc32});
  }
  json out = json::object();
  out["format"] = INDEX_FORMAT;
  out["size"] = index.size;
  out["central_directory"] = {index.central_directory.offset, index.central_directory.length};
  out["records"] = std::move(records);
  return out.dump();
}

ArchiveIndex parse_index(std::string_view text, std::uint64_t max_size) {
  json doc;
  try {
    doc = shell::text::parse_outside_json<json>(text);
  } catch (const shell::text::BadJson& e) {
    bad_index(std::string("不是有效的 JSON：") + e.what());
  }
  if (!doc.is_object()) bad_index("最上層不是物件");
  // Fields are read in place: a copy, a comparison of containers or a
  // dump() would recurse once per level of nesting the server chose.
  static const json NOTHING;
  const auto field = [&doc](const char* name) -> const json& {
    const auto it = doc.find(name);
    return it == doc.end() ? NOTHING : *it;
  };
  const json& format = field("format");
  if (!format.is_number() || format != INDEX_FORMAT) bad_index("不認得的格式");

  ArchiveIndex index;
  index.size = unsigned_of(field("size"), "size");
  if (index.size < END_RECORD_SIZE || index.size > max_size) bad_index("封存檔大小超出範圍");

  const json& cd = field("central_directory");
  if (!cd.is_array() || cd.size() != 2) bad_index("central_directory 格式錯誤");
  index.central_directory = {unsigned_of(cd[0], "central_directory"),
                             unsigned_of(cd[1], "central_directory")};
  // Compared without adding, so that huge values cannot wrap around.
  if (index.central_directory.offset > index.size ||
      index.central_directory.length != index.size - index.central_directory.offset ||
      index.central_directory.length < END_RECORD_SIZE) {
    bad_index("中央目錄的範圍不符");
  }

  const json& records = field("records");
  if (!records.is_array()) bad_index("records 不是陣列");
  // Every record holds at least a local header.
  if (records.size() > index.central_directory.offset / LOCAL_HEADER_SIZE)
    bad_index("項目數目不合理");
  index.records.reserve(records.size());
  std::uint64_t expected = 0;
  for (const json& r : records) {
    if (!r.is_array() || r.size() != 4) bad_index("項目格式錯誤");
    const std::uint64_t offset = unsigned_of(r[0], "offset");
    const std::uint64_t length = unsigned_of(r[1], "length");
    if (offset != expected) bad_index("項目重疊或有空隙");
    if (length < LOCAL_HEADER_SIZE || length > index.central_directory.offset - offset) {
      bad_index("項目長度超出範圍");
    }
    if (!lower_hex_digest(r[2])) bad_index("項目雜湊格式錯誤");
    const std::uint64_t crc = unsigned_of(r[3], "crc32");
    if (crc > 0xFFFFFFFFu) bad_index("crc32 超出範圍");
    index.records.push_back(
        {{offset, length}, r[2].get<std::string>(), static_cast<std::uint32_t>(crc)});
    expected = offset + length;
  }
  if (expected != index.central_directory.offset) bad_index("項目沒有延伸到中央目錄");
  return index;
}

}  // namespace shell::update
