// Writes the fuzzers' seed corpora: make_seeds SEEDS_DIR, one folder per
// target under it (SEEDS_DIR/<target>). The install seeds are the hostile
// archives of the install tests (unsafe names, lying sizes and CRCs,
// encryption, duplicates, code page 437, links) plus ordinary bundles of both
// compression methods; the answer and index seeds are well-formed documents
// and the hostile shapes their tests use (deep nesting, odd types, huge
// numbers), and so are the bridge's messages.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zip_builder.h"

namespace fs = std::filesystem;
using ziptest::Entry;

namespace {

// Binary mode and the string's own length keep NULs and line ends exactly as built, so a seed
// reaches its fuzzer byte for byte. An existing file is overwritten, which makes a second run
// harmless. The stream does not create folders, so dir must already exist.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Sets only name, data and the uncompressed method. The other fields keep Entry's defaults until
// main overrides one to make a header lie.
Entry stored(std::string name, std::string data) { return {name, data, ziptest::STORE}; }

}  // namespace

// Starts from one complete answer and derives the larger variants from it, so a field added to
// good also reaches the bom, signing_key and staged seeds.
void answer_seeds(const fs::path& dir) {
  // 64 hex digits, the form of a SHA-256. It need not match an archive, because fuzz_answer
  // refuses every download.
  const std::string digest(64, 'a');
  const std::string good =
      R"({"version": "1.2.0", "url": "/api/app/bundle/1.2.0.zip", "sha256": ")" + digest +
      R"(", "signature": "AAAA", "min_shell": 1, )"
      R"("shell_update_url": "https://korvalin.example/shell", )"
      R"("index": "/api/app/bundle/1.2.0.zip.index"})";
  // The brackets balance, so this is valid JSON nested 2,000 levels deep; what it tries is the
  // handling of depth, not of broken syntax.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::pair<const char*, std::string> seeds[] = {
      {"good", good},
      {"bom", "\xEF\xBB\xBF" + good},
      {"empty", "{}"},
      {"min_shell_text", R"({"version": "1.2.0", "min_shell": " +7 "})"},
      {"min_shell_float", R"({"version": "1.2.0", "min_shell": 1.5e300})"},
      {"min_shell_object", R"({"version": "1.2.0", "min_shell": {"v": [1, "\u001b"]}})"},
      {"deep_version", R"({"version": )" + deep + "}"},
      {"types",
       R"({"version": ["1.2.0"], "url": 5, "sha256": null, "signature": {}, "shell_update_url": true})"},
      {"escapes", R"({"version": "1.2.0\u0000", "url": "/api/app/bundle/\ud83d\ude00"})"},
      // Certified keys and staged releases: the well-formed shape, then the
      // types and ranges a hostile server may put in their place.
      {"signing_key",
       good.substr(0, good.size() - 1) +
           R"(, "signing_key": {"key": "AAAA", "key_version": 3, "signature": "AAAA"}})"},
      {"signing_key_types",
       R"({"version": "1.2.0", "signing_key": {"key": 1, "key_version": "3", "signature": []}})"},
      {"signing_key_range",
       R"({"version": "1.2.0", "signing_key": {"key": "A", "key_version": 18446744073709551615, "signature": "A"}})"},
      {"signing_key_deep", R"({"version": "1.2.0", "signing_key": )" + deep + "}"},
      {"staged", good.substr(0, good.size() - 1) + R"(, "staged": )" +
                     good.substr(0, good.size() - 1) + R"(, "percent": 100}})"},
      {"staged_types",
       R"({"version": "1.2.0", "staged": {"version": "1.3.0", "percent": 50.5, "min_shell": "x"}})"},
      {"staged_deep",
       R"({"version": "1.2.0", "staged": {"percent": 100, "version": "1.3.0", "min_shell": )" +
           deep + "}}"},
  };
  for (const auto& [name, text] : seeds) put(dir, name, text);
}

void index_seeds(const fs::path& dir) {
  const std::string a(64, 'a'), b(64, 'b');
  // The numbers fit together and must be changed together: records cover bytes 0 to 30 and 30 to
  // 90, the central directory starts at 90 and is 22 long, and 90 + 22 gives the size, 112.
  const std::string good =
      R"({"format": 1, "size": 112, "central_directory": [90, 22], "records": [[0, 30, ")" + a +
      R"(", 0], [30, 60, ")" + b + R"(", 305419896]]})";
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // "huge" aims at integer limits: an offset of 2^64 - 1 plus a length of 1 wraps to 0 in unsigned
  // 64-bit arithmetic, -1 stands where a length belongs, and 4294967296 is one more than 32 bits
  // hold.
  const std::pair<const char*, std::string> seeds[] = {
      {"good", good},
      {"no_records", R"({"format": 1, "size": 22, "central_directory": [0, 22], "records": []})"},
      {"deep_records",
       R"({"format": 1, "size": 22, "central_directory": [0, 22], "records": )" + deep + "}"},
      {"deep_format", R"({"format": )" + deep + "}"},
      {"huge",
       R"({"format": 1, "size": 18446744073709551615, "central_directory": [18446744073709551615, 1], "records": [[0, -1, "", 4294967296]]})"},
  };
  for (const auto& [name, text] : seeds) put(dir, name, text);
}

// A Content-Type line, then a body: answers to a request for 0-9,100-199,
// 990-999 of a 1,000-byte resource, right and wrong.
void byteranges_seeds(const fs::path& dir) {
  // Builds one part with its delimiter, headers and filler body. Both ends of a Content-Range are
  // inclusive, hence the + 1: 100-199 carries 100 bytes.
  auto part = [](const std::string& boundary, int first, int last, int complete = 1000) {
    return "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(complete) +
           "\r\n\r\n" + std::string(static_cast<std::size_t>(last - first + 1), 'd');
  };
  // The newline is where fuzz_byteranges cuts the Content-Type from the body, so it must stay the
  // first one in the seed.
  const std::string type = "multipart/byteranges; boundary=B\n";
  const std::string end = "\r\n--B--\r\n";
  // "three", "one" and "whole" each match one of the range sets fuzz_byteranges asks for, so
  // change them together with those sets. "content_range" has an empty body; its first line is
  // meant for parse_content_range.
  const std::pair<const char*, std::string> seeds[] = {
      {"three", type + part("B", 0, 9) + part("B", 100, 199) + part("B", 990, 999) + end},
      {"one", type + part("B", 5, 5) + end},
      {"whole", type + part("B", 0, 999) + end},
      {"missing", type + part("B", 0, 9) + part("B", 990, 999) + end},
      {"other_resource",
       type + part("B", 0, 9) + part("B", 100, 199, 1001) + part("B", 990, 999) + end},
      {"quoted", "multipart/byteranges; boundary=\"B\"\n" + part("B", 5, 5) + end},
      {"content_range", "bytes 0-9/1000\n"},
  };
  for (const auto& [name, text] : seeds) put(dir, name, text);
}

// The first byte's lowest bit asks fuzz_bridge to put the window's secret in
// front of the rest ("1"), or to leave the message as it is ("0").
void bridge_seeds(const fs::path& dir) {
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  // After a leading "1" the text continues the object that fuzz_bridge opens, so it starts at
  // "name" and brings only the closing brace.
  const std::pair<const char*, std::string> seeds[] = {
      {"call", R"(1"name":"add","args":[1,"\u9752",{"a":[null,true]}]})"},
      {"no_args", R"(1"name":"add","args":[]})"},
      {"deep_args", R"(1"name":"add","args":)" + deep + "}"},
      {"wrong_shape", R"(1"name":{},"args":"x"})"},
      {"no_secret", R"(0{"secret":"guess","name":"add","args":[]})"},
  };
  for (const auto& [name, text] : seeds) put(dir, name, text);
}

// Access-log lines behind the chunk-size byte: answered queries in both
// offsets' directions, escapes, the shapes the reader skips, and a line over
// the length limit.
void access_log_seeds(const fs::path& dir) {
  // 00:30 at +0100 is 23:30 UTC on the day before, so this query belongs to 17 December.
  const std::string query =
      "203.0.113.7 - - [18/Dec/2026:00:30:00 +0100] \"GET "
      "/api/app/latest?shell=1&os=mac&current=1.6.0 HTTP/1.1\" 200 312 \"-\" \"Korvalin/1\"\n";
  // The chunk is the first byte plus one: 8 bytes for \x07, 2 for \x01, 256 for \xff. That byte is
  // a literal of its own because a hex escape would swallow the digits that follow. In "lines",
  // 20:00 at -0500 falls on the next UTC day, and the offsets on the years 9999 and 0000 push the
  // date outside four-digit years. "long" ends with a good query, to be read after the oversized
  // line.
  const std::pair<const char*, std::string> seeds[] = {
      {"query", "\x07" + query},
      {"lines",
       "\x01" + query +
           "::1 - - [17/Dec/2026:20:00:00 -0500] \"GET /api/app/latest-win?current=1%2E6%2e0 "
           "HTTP/2.0\" 304 0\r\n\n"
           "10.0.0.1 - bob [31/Dec/9999:23:59:60 -2359] \"GET /api/app/latest?current=%zz&current "
           "HTTP/1.0\" 404 - \"a\\\"b\" \"-\"\n"
           "1.2.3.4 - - [01/Jan/0000:00:00:00 +2359] \"\\x16\\x03\" 400 157 \"-\" \"-\"\n"},
      {"long", "\xff" + query + std::string(17000, 'a') + "\n" + query},
  };
  for (const auto& [name, text] : seeds) put(dir, name, text);
}

// The first byte sets how the navigation came about (bit 0 a new window, bit
// 1 a user's click, bit 2 a window that loads its own HTML).
void page_url_seeds(const fs::path& dir) {
  // \2 is a plain click; \5 is 4 + 1, a new window from a page with its own HTML and no click. In
  // "mail", %62 decodes to b, so that field's name reads bcc only after decoding.
  const std::pair<const char*, std::string> seeds[] = {
      {"file", std::string("\0index.html")},
      {"nested", std::string("\0sub/a%2Ejs")},
      {"dots", std::string("\0sub/..%2F..%2Foutside.txt")},
      {"link_out", std::string("\0out")},
      {"web_click", std::string("\2HTTPS://example.com/")},
      {"mail", std::string("\2mailto:a@b.example?subject=x&%62cc=y&attach=/etc/passwd")},
      {"bundle", std::string("\5app://bundle/index.html?q#f")},
  };
  for (const auto& [name, text] : seeds) put(dir, name, text);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  const fs::path install = root / "fuzz_install", verify = root / "fuzz_verify";
  // The folders come first because put cannot create them. Names must match the first argument of
  // the calls below.
  for (const char* target :
       {"fuzz_install", "fuzz_verify", "fuzz_answer", "fuzz_index", "fuzz_byteranges",
        "fuzz_bridge", "fuzz_access_log", "fuzz_page_url"}) {
    fs::create_directories(root / target);
  }
  answer_seeds(root / "fuzz_answer");
  index_seeds(root / "fuzz_index");
  byteranges_seeds(root / "fuzz_byteranges");
  bridge_seeds(root / "fuzz_bridge");
  access_log_seeds(root / "fuzz_access_log");
  page_url_seeds(root / "fuzz_page_url");

  // A symbolic link in a zip keeps its target as the entry's data; the external attributes mark it
  // as a link.
  Entry link{"link", "../../etc/passwd"};
  link.external = ziptest::UNIX_SYMLINK;
  Entry encrypted = stored("e", "secret");
  encrypted.flags = ziptest::FLAG_ENCRYPTED;
  Entry utf8 = stored("\xe4\xb8\xad/\xe6\x96\x87.py", "x = 1\n");
  utf8.flags = ziptest::FLAG_UTF8;
  // The declared size disagrees with the 300 bytes of data in both directions: 100 here, 400 for
  // short_data.
  Entry past = stored("a", std::string(300, 'p'));
  past.size = 100;
  Entry short_data{"a", std::string(300, 's')};
  short_data.size = 400;
  Entry bad_crc{"a", std::string(300, 'c')};
  bad_crc.crc = 7;
  Entry bzip2 = stored("b", "data");
  bzip2.method = 12;

  // Names holding a NUL need an explicit length: "ok.txt", the NUL and "../x" make 11 bytes.
  // "duplicates" reaches one path through two spellings, "conflict" wants a as both file and
  // folder, and "cp437" leaves the UTF-8 flag unset.
  const std::vector<std::pair<std::string, std::vector<Entry>>> seeds = {
      {"bundle",
       {{"client/", ""},
        {"client/__init__.py", "def launch(info):\n    return None\n"},
        stored("common/data.bin", std::string("\0\1\2\3\4", 5)),
        {"version.txt", "1.0.0"},
        utf8}},
      {"parent", {stored("../x", "x")}},
      {"absolute", {stored("/etc/x", "x")}},
      {"backslash", {stored("a\\b", "x")}},
      {"drive", {stored("C:x", "x")}},
      {"escape", {stored("client/../../x", "x")}},
      {"nul", {stored(std::string("ok.txt\0../x", 11), "x")}},
      {"link", {link}},
      {"past", {past}},
      {"short", {short_data}},
      {"crc", {bad_crc}},
      {"encrypted", {encrypted}},
      {"bzip2", {bzip2}},
      {"duplicates", {stored("a", "1"), {"a", "2"}, stored("./a", "3")}},
      {"cp437", {stored("\x82t\x82.txt", "x")}},
      {"conflict", {stored("a", "x"), stored("a/b", "y")}},
      {"dots", {stored("./", ""), stored("a//b/./c", "c"), stored("", "")}},
      {"zeros", {{"z", std::string(20000, '\0')}}},
  };
  // No digest or signature goes with the archives, since fuzz_install computes and signs its own
  // for each input.
  for (const auto& [name, entries] : seeds) put(install, name + ".zip", ziptest::build(entries));

  // Key, signature and message in the order fuzz_verify cuts them, at the first two NULs. The NULs
  // are added as characters because a C string would end at them.
  const std::string kat = std::string("Ykt1NKXVKjfGwDje7eW+F9QrSyvbpxtOu/NCj1XKXRY=") + '\0' +
                          "P4BlduIfI3my6b6ECCqjH1u8Z/JI2xcruCQY9LzFn3NXL82NYxvBiO7fpm5HZG0n/"
                          "6HjnlYLaV+4ejhgbJEcAA==" +
                          '\0' +
                          "Korvalin bundle signature v1\n1.2.3\n"
                          "b88cde1ffa08ac0a25eebc0b7f97f0b53eb082ca6dd0d81268e92ecf1f7c94fe\n1";
  put(verify, "kat", kat);
  return 0;
}
