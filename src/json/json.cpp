#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <numeric>

namespace corvane::json {

namespace detail {

// Lets the reader build values in place instead of copying through the factories.
struct ValueAccess {
  static Type& type(Value& v) { return v.type_; }
  static bool& boolean(Value& v) { return v.bool_; }
  static std::string& text(Value& v) { return v.text_; }
  static std::vector<Value>& items(Value& v) { return v.items_; }
  static std::vector<Member>& members(Value& v) { return v.members_; }
};

}  // namespace detail

namespace {

using detail::ValueAccess;

// Deep enough for any real document, shallow enough that the recursive reader stays well
// inside a thread's stack (also under the sanitizers).
constexpr int kMaxDepth = 1000;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence that starts at p (*p >= 0x80), or 0 when the byte
// at p does not start one. Overlong forms, surrogates and values past U+10FFFF are not
// well-formed, and a sequence cut short counts as invalid at its first byte only, so the caller
// replaces bad input one byte at a time.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      out += kReplacement;
      return;
    }
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else if (c <= 0x10FFFF) {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)),
                       static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  } else {
    out += kReplacement;
  }
}

// Bytes that end a plain run inside a string literal: the quote, the backslash, controls and
// the start of anything that is not ASCII.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Eight bytes at a time: each mask below has the high bit set in every byte that needs a
// closer look. A flag can be wrong only in a byte after a correctly flagged one (a borrow runs
// upwards), so the lowest flag is always exact and `FirstFlagged` finds the first such byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

constexpr std::uint64_t ZeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr std::uint64_t BytesEqual(std::uint64_t w, unsigned char c) { return ZeroBytes(w ^ (kOnes * c)); }
// Bytes below 0x20 or at or above 0x80.
constexpr std::uint64_t ControlOrHighBytes(std::uint64_t w) {
  return ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
}

// The 8 bytes at p, the first in the lowest position.
std::uint64_t Load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

std::size_t FirstFlagged(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) >> 3; }

// Bytes that end a plain run inside a string literal being read.
std::uint64_t StringStopBytes(std::uint64_t w) {
  return ControlOrHighBytes(w) | BytesEqual(w, '"') | BytesEqual(w, '\\');
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Keeps the first place and the last value of each repeated name. Documents rarely repeat a
// name, so the common case only has to prove that there is no repeat.
void CollapseRepeatedNames(std::vector<Member>& members) {
  const std::size_t n = members.size();
  if (n < 2) return;
  bool repeated = false;
  if (n <= 32) {
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (SameName(members[j].first, members[i].first)) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
  }
  // Sorting indices keeps large objects from turning the check quadratic.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return members[a].first < members[b].first;
  });
  std::vector<bool> drop(n, false);
  for (std::size_t g = 0; g < n;) {
    std::size_t e = g + 1;
    while (e < n && members[order[e]].first == members[order[g]].first) ++e;
    if (e - g > 1) {
      repeated = true;
      // The stable sort leaves the first occurrence first and the last one last.
      members[order[g]].second = std::move(members[order[e - 1]].second);
      for (std::size_t k = g + 1; k < e; ++k) drop[order[k]] = true;
    }
    g = e;
  }
  if (!repeated) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (drop[r]) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.resize(w);
}

// True when `literal` follows the JSON number grammar exactly.
bool IsNumberLiteral(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

// ---------------------------------------------------------------------------------------------
// Reader

class Reader {
 public:
  // With `keep_top_repeats`, the members of the top-level object keep every occurrence of a
  // repeated name, for record decoding, which applies each occurrence in turn.
  Reader(std::string_view text, bool keep_top_repeats)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        keepTopRepeats(keep_top_repeats) {}

  bool ReadValue(Value& out, int depth) {
    SkipSpace();
    if (p_ == end_) return FailEnd();
    switch (*p_) {
      case '{':
        return ReadObject(out, depth + 1);
      case '[':
        return ReadArray(out, depth + 1);
      case '"':
        ValueAccess::type(out) = Type::kString;
        return ReadString(ValueAccess::text(out));
      case 't':
        ValueAccess::type(out) = Type::kBool;
        ValueAccess::boolean(out) = true;
        return ReadLiteral("true");
      case 'f':
        ValueAccess::type(out) = Type::kBool;
        return ReadLiteral("false");
      case 'n':
        return ReadLiteral("null");
      default:
        if (*p_ == '-' || IsDigit(*p_)) return ReadNumber(out);
        return FailChar(" looking for beginning of value");
    }
  }

  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool FailChar(const char* context) {
    const unsigned char c = *p_;
    std::string m = "json: invalid character '";
    if (c == '\'') {
      m += "\\'";
    } else if (c >= 0x20 && c < 0x7F) {
      m += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      m += "\\x";
      m += kHex[c >> 4];
      m += kHex[c & 15];
    }
    m += '\'';
    m += context;
    return FailAt(std::move(m));
  }

  Error TakeError() { return Error(std::move(error_)); }

 private:
  bool FailEnd() {
    error_ = "json: unexpected end of input";
    return false;
  }
  bool FailAt(std::string message) {
    error_ = std::move(message) + " at offset " + std::to_string(Offset());
    return false;
  }

  bool ReadObject(Value& out, int depth) {
    if (depth > kMaxDepth) return FailAt("json: nesting deeper than 1000");
    ++p_;
    ValueAccess::type(out) = Type::kObject;
    std::vector<Member>& members = ValueAccess::members(out);
    SkipSpace();
    if (p_ == end_) return FailEnd();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    // Most objects are small; one allocation of a few members saves the first regrowths.
    members.reserve(8);
    for (;;) {
      if (*p_ != '"') return FailChar(" looking for beginning of object key string");
      Member& m = members.emplace_back();
      if (!ReadString(m.first)) return false;
      SkipSpace();
      if (p_ == end_) return FailEnd();
      if (*p_ != ':') return FailChar(" after object key");
      ++p_;
      if (!ReadValue(m.second, depth)) return false;
      SkipSpace();
      if (p_ == end_) return FailEnd();
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        if (p_ == end_) return FailEnd();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return FailChar(" after object key:value pair");
    }
    if (!(keepTopRepeats && depth == 1)) CollapseRepeatedNames(members);
    return true;
  }

  bool ReadArray(Value& out, int depth) {
    if (depth > kMaxDepth) return FailAt("json: nesting deeper than 1000");
    ++p_;
    ValueAccess::type(out) = Type::kArray;
    std::vector<Value>& items = ValueAccess::items(out);
    SkipSpace();
    if (p_ == end_) return FailEnd();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    items.reserve(4);
    for (;;) {
      if (!ReadValue(items.emplace_back(), depth)) return false;
      SkipSpace();
      if (p_ == end_) return FailEnd();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return FailChar(" after array element");
    }
  }

  bool ReadLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return FailEnd();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        return FailChar(word[0] == 't'   ? " in literal true"
                        : word[0] == 'f' ? " in literal false"
                                         : " in literal null");
      }
    }
    return true;
  }

  bool ReadNumber(Value& out) {
    const unsigned char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return FailEnd();
    }
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    } else {
      return FailChar(" in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return FailEnd();
      if (!IsDigit(*p_)) return FailChar(" after decimal point in numeric literal");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return FailEnd();
      if (!IsDigit(*p_)) return FailChar(" in exponent of numeric literal");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    ValueAccess::type(out) = Type::kNumber;
    ValueAccess::text(out).assign(reinterpret_cast<const char*>(start),
                                  static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Reads the four hex digits of a \u escape at p (just after "\u").
  bool ReadHex4(std::uint32_t* value) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return FailEnd();
      const int h = HexValue(*p_);
      if (h < 0) return FailChar(" in \\u hexadecimal character escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    *value = v;
    return true;
  }

  // The value of a well-formed "\uXXXX" at p, or -1; p does not move.
  long PeekEscapedUnit() const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    long v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  bool ReadEscape(std::string& s) {
    ++p_;  // the backslash
    if (p_ == end_) return FailEnd();
    char c;
    switch (*p_) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        ++p_;
        std::uint32_t unit = 0;
        if (!ReadHex4(&unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one makes a character;
          // anything else is replaced, and a following escape is read on its own.
          const long next = unit <= 0xDBFF ? PeekEscapedUnit() : -1;
          if (next >= 0xDC00 && next <= 0xDFFF) {
            p_ += 6;
            AppendUtf8(s, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(next) - 0xDC00));
          } else {
            s += kReplacement;
          }
        } else {
          AppendUtf8(s, unit);
        }
        return true;
      }
      default:
        return FailChar(" in string escape code");
    }
    s += c;
    ++p_;
    return true;
  }

  bool ReadString(std::string& s) {
    ++p_;  // the opening quote
    const unsigned char* run = p_;
    auto flush = [&] { s.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run)); };
    for (;;) {
      if (end_ - p_ >= 8) {
        const std::uint64_t stops = StringStopBytes(Load8(p_));
        if (stops == 0) {
          p_ += 8;
          continue;
        }
        p_ += FirstFlagged(stops);
      } else {
        while (p_ != end_ && !kStringStop[*p_]) ++p_;
        if (p_ == end_) return FailEnd();
      }
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c == '\\') {
        flush();
        if (!ReadEscape(s)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return FailChar(" in string literal");
      const std::size_t n = Utf8SequenceLength(p_, end_);
      if (n != 0) {
        p_ += n;
        continue;
      }
      flush();
      s += kReplacement;
      ++p_;
      run = p_;
    }
  }

  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  const bool keepTopRepeats;
  std::string error_;
};

Result<Value> ReadWhole(std::string_view text, bool keep_top_repeats) {
  Reader r(text, keep_top_repeats);
  Value v;
  if (!r.ReadValue(v, 0)) return Fail(r.TakeError());
  r.SkipSpace();
  if (!r.AtEnd()) {
    r.FailChar(" after top-level value");
    return Fail(r.TakeError());
  }
  return v;
}

Result<Value> ReadFirst(std::string_view text, bool keep_top_repeats, std::size_t* consumed) {
  Reader r(text, keep_top_repeats);
  Value v;
  if (!r.ReadValue(v, 0)) return Fail(r.TakeError());
  if (consumed != nullptr) *consumed = r.Offset();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writer

// What each byte needs inside a quoted string: 0 itself, 1 a two-character escape,
// 2 a \u00xx escape, 3 a look at the UTF-8 sequence it starts.
using EscapeTable = std::array<std::uint8_t, 256>;

constexpr EscapeTable MakeEscapeTable(bool html) {
  EscapeTable t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  t['"'] = t['\\'] = t['\b'] = t['\f'] = t['\n'] = t['\r'] = t['\t'] = 1;
  if (html) t['<'] = t['>'] = t['&'] = 2;
  return t;
}
constexpr EscapeTable kEscapePlain = MakeEscapeTable(false);
constexpr EscapeTable kEscapeHtml = MakeEscapeTable(true);

// The output text, written through a raw pointer: std::string's own appends cost a call and a
// capacity check per character.
class Output {
 public:
  explicit Output(std::string&& start) : buf_(std::move(start)), len_(buf_.size()) {}

  // Room for at least n more bytes at the returned position; `CommitTo` keeps what was used.
  char* Room(std::size_t n) {
    if (buf_.size() - len_ < n) [[unlikely]] Grow(n);
    return buf_.data() + len_;
  }
  void CommitTo(const char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }

  void Put(char c) {
    *Room(1) = c;
    ++len_;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void PutSpaces(std::size_t n) {
    std::memset(Room(n), ' ', n);
    len_ += n;
  }

  std::string Take() && {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  [[gnu::noinline]] void Grow(std::size_t n) {
    buf_.resize(std::max({buf_.size() * 2, len_ + n, std::size_t{256}}));
  }

  std::string buf_;
  std::size_t len_;
};

// Bytes of w that need more than copying inside a string literal being written.
template <bool kHtml>
std::uint64_t EscapeBytes(std::uint64_t w) {
  std::uint64_t special = ControlOrHighBytes(w) | BytesEqual(w, '"') | BytesEqual(w, '\\');
  if constexpr (kHtml) special |= BytesEqual(w, '<') | BytesEqual(w, '>') | BytesEqual(w, '&');
  return special;
}

template <bool kHtml>
void QuoteInto(Output& out, std::string_view str) {
  static constexpr char kHex[] = "0123456789abcdef";
  const EscapeTable& table = kHtml ? kEscapeHtml : kEscapePlain;
  const auto* p = reinterpret_cast<const unsigned char*>(str.data());
  const auto* const end = p + str.size();
  out.Put('"');
  while (p != end) {
    // Each step below writes at most 8 bytes while d <= limit. A chunk bounds the room taken
    // for a long string, since escaping can grow a text six-fold.
    const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(end - p) * 6, 4096) + 8;
    char* d = out.Room(room);
    char* const limit = d + room - 8;
    for (;;) {
      if (d > limit) break;
      if (end - p >= 8) {
        // Copy all 8 (the room allows it) but keep only the plain ones before the first special.
        const std::uint64_t special = EscapeBytes<kHtml>(Load8(p));
        std::memcpy(d, p, 8);
        if (special == 0) {
          d += 8;
          p += 8;
          continue;
        }
        const std::size_t plain = FirstFlagged(special);
        d += plain;
        p += plain;
        if (d > limit) break;
      } else {
        while (p != end && d <= limit && table[*p] == 0) *d++ = static_cast<char>(*p++);
        if (p == end || d > limit) break;
      }
      const unsigned char c = *p;
      switch (table[c]) {
        case 1: {
          char e = 't';
          switch (c) {
            case '"': e = '"'; break;
            case '\\': e = '\\'; break;
            case '\b': e = 'b'; break;
            case '\f': e = 'f'; break;
            case '\n': e = 'n'; break;
            case '\r': e = 'r'; break;
          }
          d[0] = '\\';
          d[1] = e;
          d += 2;
          ++p;
          break;
        }
        case 2:
          std::memcpy(d, "\\u00", 4);
          d[4] = kHex[c >> 4];
          d[5] = kHex[c & 15];
          d += 6;
          ++p;
          break;
        default: {
          const std::size_t n = Utf8SequenceLength(p, end);
          if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            std::memcpy(d, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            d += 6;
            p += 3;
          } else if (n != 0) {
            std::memcpy(d, p, n);
            d += n;
            p += n;
          } else {
            std::memcpy(d, kReplacement, 3);
            d += 3;
            ++p;
          }
        }
      }
    }
    out.CommitTo(d);
  }
  out.Put('"');
}

void QuoteInto(Output& out, std::string_view str, bool html) {
  if (html) {
    QuoteInto<true>(out, str);
  } else {
    QuoteInto<false>(out, str);
  }
}

// Byte order of names, as unsigned bytes, a prefix first. Names mostly differ in their first
// byte, which is settled here without a call.
bool NameLess(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

class Writer {
 public:
  Writer(Output& out, const WriteOptions& options)
      : out_(out),
        sort_(options.sortMembers),
        indent_(options.indent > 0 ? options.indent : 0),
        html_(options.escapeHtml) {}

  void WriteValue(const Value& v, int level) {
    switch (v.type()) {
      case Type::kNull:
        out_.Put("null");
        return;
      case Type::kBool:
        out_.Put(v.asBool() ? std::string_view("true") : std::string_view("false"));
        return;
      case Type::kNumber:
        // The reader only makes valid literals; a hand-made bad one must not break the output.
        if (IsNumberLiteral(v.text())) {
          out_.Put(v.text());
        } else {
          out_.Put('0');
        }
        return;
      case Type::kString:
        QuoteInto(out_, v.text(), html_);
        return;
      case Type::kArray:
        WriteArray(v.items(), level);
        return;
      case Type::kObject:
        WriteObject(v.members(), level);
        return;
    }
  }

 private:
  void NewLine(int level) {
    out_.Put('\n');
    out_.PutSpaces(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent_));
  }

  void WriteArray(const std::vector<Value>& items, int level) {
    if (items.empty()) {
      out_.Put("[]");
      return;
    }
    out_.Put('[');
    bool first = true;
    for (const Value& item : items) {
      if (!first) out_.Put(',');
      first = false;
      if (indent_ != 0) NewLine(level + 1);
      WriteValue(item, level + 1);
    }
    if (indent_ != 0) NewLine(level);
    out_.Put(']');
  }

  void WriteMember(const Member& m, bool first, int level) {
    if (!first) out_.Put(',');
    if (indent_ != 0) NewLine(level + 1);
    QuoteInto(out_, m.first, html_);
    out_.Put(indent_ != 0 ? std::string_view(": ") : std::string_view(":"));
    WriteValue(m.second, level + 1);
  }

  void WriteObject(const std::vector<Member>& members, int level) {
    if (members.empty()) {
      out_.Put("{}");
      return;
    }
    out_.Put('{');
    if (!sort_) {
      for (std::size_t i = 0; i < members.size(); ++i) WriteMember(members[i], i == 0, level);
    } else {
      // One scratch stack serves every depth: an object sorts its own slice at the top and
      // gives it back when done. Indices, not iterators, since nested objects grow the stack.
      const std::size_t base = order_.size();
      for (const Member& m : members) order_.push_back(&m);
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
                [](const Member* a, const Member* b) { return NameLess(a->first, b->first); });
      for (std::size_t i = 0; i < members.size(); ++i) WriteMember(*order_[base + i], i == 0, level);
      order_.resize(base);
    }
    if (indent_ != 0) NewLine(level);
    out_.Put('}');
  }

  Output& out_;
  const bool sort_;
  const int indent_;
  const bool html_;
  std::vector<const Member*> order_;
};

// ---------------------------------------------------------------------------------------------
// Records

char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// True when the member name `name` equals the field name `field` under the record folding:
// ASCII letters without case, and the two non-ASCII letters whose simple case folding is an
// ASCII letter. U+0130 and U+0131 are not among them (the dotted capital I folds only in full or
// Turkic folding, the dotless i not at all), so a name spelt with them is another name.
bool FoldEquals(std::string_view name, std::string_view field) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < name.size()) {
    if (j == field.size()) return false;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (UpperASCII(static_cast<char>(c)) != UpperASCII(field[j])) return false;
      ++i;
      ++j;
      continue;
    }
    char folded = 0;
    std::size_t len = 0;
    const std::string_view rest = name.substr(i);
    if (rest.starts_with("\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      folded = 'S', len = 2;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      folded = 'K', len = 3;
    }
    if (folded != 0) {
      if (UpperASCII(field[j]) != folded) return false;
      i += len;
      ++j;
      continue;
    }
    // Any other non-ASCII byte must match as it stands.
    if (name[i] != field[j]) return false;
    ++i;
    ++j;
  }
  return j == field.size();
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

// Only a whole literal of digits counts: from_chars stops at a fraction or an exponent.
bool ParseInt64(std::string_view literal, std::int64_t* out) {
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return false;
  *out = v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Integer(std::int64_t n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  CollapseRepeatedNames(v.members_);
  return v;
}

const Value* Value::find(std::string_view name) const {
  if (type_ != Type::kObject) return nullptr;
  for (const Member& m : members_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

std::string Value::getString(std::string_view name) const {
  const Value* v = find(name);
  if (v == nullptr || v->type_ != Type::kString) return {};
  return v->text_;
}

Value& Value::set(std::string name, Value v) {
  if (type_ != Type::kObject) *this = Object();
  for (Member& m : members_) {
    if (m.first == name) {
      m.second = std::move(v);
      return *this;
    }
  }
  members_.emplace_back(std::move(name), std::move(v));
  return *this;
}

Value& Value::push(Value v) {
  if (type_ != Type::kArray) *this = Array();
  items_.push_back(std::move(v));
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

Result<Value> Parse(std::string_view text) { return ReadWhole(text, false); }

Result<Value> ParseFirst(std::string_view text, std::size_t* consumed) {
  return ReadFirst(text, false, consumed);
}

std::string Write(const Value& v, const WriteOptions& options) {
  Output out{std::string()};
  Writer(out, options).WriteValue(v, 0);
  return std::move(out).Take();
}

void AppendQuoted(std::string& out, std::string_view s, bool escapeHtml) {
  Output o(std::move(out));
  QuoteInto(o, s, escapeHtml);
  out = std::move(o).Take();
}

// ---------------------------------------------------------------------------------------------
// Records

Result<void> DecodeRecord(const Value& v, std::initializer_list<Field> fields) {
  if (v.isNull()) return {};
  if (!v.isObject()) {
    return Fail(std::string("json: cannot decode ") + TypeName(v.type()) + " into a record");
  }
  // First find every member's field and check its type, so that a failure writes nothing.
  struct Step {
    const Field* field;
    const Value* value;
  };
  std::vector<Step> steps;
  steps.reserve(v.members().size());
  for (const Member& m : v.members()) {
    const Field* target = nullptr;
    for (const Field& f : fields) {
      if (f.name == m.first) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const Field& f : fields) {
        if (FoldEquals(m.first, f.name)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    if (m.second.isNull() && !std::holds_alternative<std::optional<Value>*>(target->target)) continue;
    const Value& value = m.second;
    const char* wanted = nullptr;
    if (std::holds_alternative<std::string*>(target->target)) {
      if (!value.isString()) wanted = "string";
    } else if (std::holds_alternative<bool*>(target->target)) {
      if (!value.isBool()) wanted = "bool";
    } else if (std::holds_alternative<std::int64_t*>(target->target)) {
      std::int64_t unused;
      if (!value.isNumber() || !ParseInt64(value.text(), &unused)) wanted = "int64";
    }
    if (wanted != nullptr) {
      return Fail(std::string("json: cannot decode ") + TypeName(value.type()) + " into field \"" + std::string(target->name) +
                  "\" of type " + wanted);
    }
    steps.push_back({target, &value});
  }
  for (const Step& s : steps) {
    std::visit(
        [&](auto* out) {
          using T = std::remove_pointer_t<decltype(out)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *out = s.value->text();
          } else if constexpr (std::is_same_v<T, bool>) {
            *out = s.value->asBool();
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            ParseInt64(s.value->text(), out);
          } else {
            *out = *s.value;
          }
        },
        s.field->target);
  }
  return {};
}

Result<void> DecodeRecord(std::string_view text, bool firstOnly,
                          std::initializer_list<Field> fields) {
  Result<Value> v = firstOnly ? ReadFirst(text, true, nullptr) : ReadWhole(text, true);
  if (!v) return Fail(v.error());
  return DecodeRecord(*v, fields);
}

}  // namespace corvane::json
