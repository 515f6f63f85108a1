/*
 * Finds compiled-in files by binary search and serves either their stored gzip record or their
 * plain bytes. EmbeddedFile turns the record's position in the table into an index to a parallel
 * array of slots, and the first caller for a slot fills it through Gunzip while concurrent callers
 * for that file wait.
 */
#include "ui/embedded.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::ui {
namespace {

// The plain bytes of one stored file, made on first use.
struct Plain {
  std::once_flag made;
  std::optional<std::string> bytes;
};

// The array is sized once and never grows, so a slot's string stays put and views into it remain
// valid.
Plain& plainOf(std::size_t index) {
  static const std::unique_ptr<Plain[]> plains(new Plain[StoredFiles().size()]);
  return plains[index];
}

}  // namespace

const StoredFile* EmbeddedStored(std::string_view name) {
  auto files = StoredFiles();
  // The search relies on the table's ascending order. It yields the first name not less than the
  // wanted one, which may be a different file, hence the equality check.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const StoredFile& f, std::string_view n) { return f.name < n; });
  if (it == files.end() || it->name != name) return nullptr;
  return &*it;
}

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  const StoredFile* file = EmbeddedStored(name);
  if (!file) return std::nullopt;
  Plain& plain = plainOf(static_cast<std::size_t>(file - StoredFiles().data()));
  // A failed Gunzip also completes the call, so the slot stays empty and later requests fail
  // without another attempt.
  std::call_once(plain.made, [&] { plain.bytes = Gunzip(file->gzip(), file->size); });
  if (!plain.bytes) return std::nullopt;
  return std::string_view(*plain.bytes);
}

std::vector<std::string_view> EmbeddedNames() {
  std::vector<std::string_view> names;
  for (const StoredFile& f : StoredFiles()) names.push_back(f.name);
  return names;
}

std::optional<std::string> Gunzip(std::string_view gzip, std::size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  // 16 above the window bits: a gzip header and trailer around the deflate stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // The buffer holds exactly the expected size: a longer file never reaches the stream's end, a
  // shorter one fails on total_out, and trailing bytes remain in avail_in.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == size;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace corvane::ui
