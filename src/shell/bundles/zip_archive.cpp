/*
 * Opens a ZIP held in memory through libzip: a source is made over the caller's bytes, then an
 * archive over that source. A libzip error at either step becomes a std::runtime_error.
 */
#include "shell/bundles/zip_archive.h"

namespace shell::bundles {

std::runtime_error zip_failure(const std::string& what, zip_error_t* error) {
  return std::runtime_error(what + ": " + zip_error_strerror(error));
}

Zip open_archive(std::string_view archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    auto failure = zip_failure("cannot read the archive", &error);
    zip_error_fini(&error);
    throw failure;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    auto failure = zip_failure("not a readable ZIP archive", &error);
    zip_error_fini(&error);
    throw failure;
  }
  zip_error_fini(&error);
  return Zip(za);
}

}  // namespace shell::bundles
