// libzip handles on an archive held in memory: the unpacking reads through
// them (plan.cpp, unpack.cpp), and the release tool writes its archives with
// the same handle types. Any thread; a handle is used by one thread at a
// time, but several handles may read one buffer at once.
#pragma once

#include <zip.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shell::bundles {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;
// A source not (or no longer) owned by an archive.
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;

// A std::runtime_error "<what>: <libzip's message>".
std::runtime_error zip_failure(const std::string& what, zip_error_t* error);

// A read-only handle on `archive`, which it borrows (no copy): the bytes
// must outlive the handle. Throws std::runtime_error when libzip cannot read
// the archive.
Zip open_archive(std::string_view archive);

}  // namespace shell::bundles
