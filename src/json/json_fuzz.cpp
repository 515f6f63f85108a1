// Fuzzes the reader and checks that every written form reads back to the same bytes.
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using corvane::json::Value;
using corvane::json::WriteOptions;

// Writes `v`, reads the text back and requires that writing it again gives the same bytes and
// the same canonical form.
void CheckRoundTrip(const Value& v, const WriteOptions& options, const std::string& canonical) {
  const std::string text = corvane::json::Write(v, options);
  corvane::Result<Value> back = corvane::json::Parse(text);
  if (!back) std::abort();
  if (corvane::json::Write(*back, options) != text) std::abort();
  if (corvane::json::WriteCanonical(*back) != canonical) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::size_t consumed = 0;
  corvane::Result<Value> first = corvane::json::ParseFirst(input, &consumed);
  if (first && consumed > size) std::abort();

  // Record decoding must never crash, whatever the member types.
  std::string s;
  bool b = false;
  std::int64_t n = 0;
  Value any;
  (void)corvane::json::DecodeRecord(input, true, {{"s", &s}, {"b", &b}, {"n", &n}, {"any", &any}});

  corvane::Result<Value> v = corvane::json::Parse(input);
  if (!v) return 0;
  // A whole document is also its own first value.
  if (!first || *first != *v) std::abort();

  const std::string canonical = corvane::json::WriteCanonical(*v);
  CheckRoundTrip(*v, WriteOptions{.sortMembers = true, .escapeHtml = false}, canonical);
  CheckRoundTrip(*v, WriteOptions{}, canonical);
  CheckRoundTrip(*v, WriteOptions{.indent = 2}, canonical);
  return 0;
}
