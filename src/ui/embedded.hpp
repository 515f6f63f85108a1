// The files of the folder web/ (page, style sheet, script, language catalogue), compiled into
// the executable at build time. Nothing is read from disk at run time.
//
// Each file is stored gzip-compressed, the form in which a browser is sent it; the plain bytes
// are made from that once, on the first request for them, and kept for the run.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::ui {

// One compiled-in file as the build stored it.
struct StoredFile {
  std::string_view name;              // such as "web/app.js"
  const unsigned char* gzipData = nullptr;  // the file as `gzip -9n` wrote it
  std::size_t gzipSize = 0;
  std::size_t size = 0;               // of the plain bytes

  std::string_view gzip() const {
    return {reinterpret_cast<const char*>(gzipData), gzipSize};
  }
};

// Every compiled-in file, in ascending order of name. Generated at build time (embed.cmake).
std::span<const StoredFile> StoredFiles();

// The stored form of the compiled-in file `name`, or nullptr when there is no such file. Names
// are case-sensitive and folders are not files. Thread-safe; the record lives for the run.
const StoredFile* EmbeddedStored(std::string_view name);

// The plain bytes of the compiled-in file `name`, such as "web/index.html"; names are
// case-sensitive and folders are not files. The first call for a file decompresses it; the
// view then stays valid for the whole run. Empty when there is no such file, or when its
// stored form does not decompress to its recorded size (a broken build). Thread-safe.
std::optional<std::string_view> EmbeddedFile(std::string_view name);

// The names of all compiled-in files, in ascending order.
std::vector<std::string_view> EmbeddedNames();

// Decompresses one whole gzip member of `size` plain bytes. Empty when `gzip` is not exactly
// that: a damaged stream, a wrong check sum, another length, or bytes after the member.
std::optional<std::string> Gunzip(std::string_view gzip, std::size_t size);

}  // namespace corvane::ui
