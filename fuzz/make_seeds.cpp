// Writes the fuzzers' seed corpora: make_seeds INSTALL_DIR VERIFY_DIR.
// The install seeds are the hostile archives of the install tests (unsafe
// names, lying sizes and CRCs, encryption, duplicates, code page 437, links)
// plus ordinary bundles of both compression methods.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zip_builder.h"

namespace fs = std::filesystem;
using ziptest::Entry;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

Entry stored(std::string name, std::string data) { return {name, data, ziptest::STORE}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const fs::path install = argv[1], verify = argv[2];
  fs::create_directories(install);
  fs::create_directories(verify);

  Entry link{"link", "../../etc/passwd"};
  link.external = ziptest::UNIX_SYMLINK;
  Entry encrypted = stored("e", "secret");
  encrypted.flags = ziptest::FLAG_ENCRYPTED;
  Entry utf8 = stored("\xe4\xb8\xad/\xe6\x96\x87.py", "x = 1\n");
  utf8.flags = ziptest::FLAG_UTF8;
  Entry past = stored("a", std::string(300, 'p'));
  past.size = 100;
  Entry short_data{"a", std::string(300, 's')};
  short_data.size = 400;
  Entry bad_crc{"a", std::string(300, 'c')};
  bad_crc.crc = 7;
  Entry bzip2 = stored("b", "data");
  bzip2.method = 12;

  const std::vector<std::pair<std::string, std::vector<Entry>>> seeds = {
      {"bundle", {{"client/", ""}, {"client/__init__.py", "def launch(info):\n    return None\n"},
                  stored("common/data.bin", std::string("\0\1\2\3\4", 5)), {"version.txt", "1.0.0"},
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
  for (const auto& [name, entries] : seeds) put(install, name + ".zip", ziptest::build(entries));

  const std::string kat = std::string("Ykt1NKXVKjfGwDje7eW+F9QrSyvbpxtOu/NCj1XKXRY=") + '\0' +
                          "P4BlduIfI3my6b6ECCqjH1u8Z/JI2xcruCQY9LzFn3NXL82NYxvBiO7fpm5HZG0n/"
                          "6HjnlYLaV+4ejhgbJEcAA==" + '\0' +
                          "Korvalin bundle signature v1\n1.2.3\n"
                          "b88cde1ffa08ac0a25eebc0b7f97f0b53eb082ca6dd0d81268e92ecf1f7c94fe\n1";
  put(verify, "kat", kat);
  return 0;
}
