// The agent's JSON codec.
//
// Signed portal answers and role tokens are verified over a canonical byte form, so the codec
// keeps what a general-purpose library would lose: a number keeps its literal text (1.50, -0,
// 1e3 are written back exactly), object members can be written sorted by their UTF-8 bytes,
// and strings are read and written by one fixed table. Reading replaces each invalid UTF-8 byte
// and each lone escaped surrogate with U+FFFD; writing escapes U+2028 and U+2029 and, when asked,
// the HTML characters < > &.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace corvane::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

class Value;
using Member = std::pair<std::string, Value>;

namespace detail {
struct ValueAccess;  // the reader's way to fill a Value in place
}  // namespace detail

// A generic JSON value. Objects keep their members in document (or insertion) order, each name
// once: when a document repeats a name, the last value wins and keeps the first one's place.
class Value {
 public:
  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // `literal` must be a valid JSON number literal; it is kept and written unchanged. (`Write`
  // writes a literal that breaks this rule as 0, so that its output is always valid JSON.)
  static Value Number(std::string literal);
  // A number whose literal is `n` in decimal.
  static Value Integer(std::int64_t n);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  // Members keep their order; a repeated name keeps its first place and its last value.
  static Value Object(std::vector<Member> members = {});

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::kNull; }
  bool isBool() const { return type_ == Type::kBool; }
  bool isNumber() const { return type_ == Type::kNumber; }
  bool isString() const { return type_ == Type::kString; }
  bool isArray() const { return type_ == Type::kArray; }
  bool isObject() const { return type_ == Type::kObject; }

  bool asBool() const { return bool_; }
  // The string's text (kString) or the number's literal (kNumber); empty otherwise.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The member with exactly this name, or nullptr (also when this is not an object).
  const Value* find(std::string_view name) const;
  // The member's text when it is a JSON string, else the empty text.
  std::string getString(std::string_view name) const;

  // Sets a member, replacing one of the same name in place or appending it. Object only: a
  // value of another type first becomes an empty object. Returns *this, so calls can be chained.
  Value& set(std::string name, Value v);
  // Appends an element. Array only: a value of another type first becomes an empty array.
  // Returns *this.
  Value& push(Value v);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend struct detail::ValueAccess;

  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Reads exactly one JSON value (RFC 8259); only white space (space, tab, line feed, carriage
// return) may surround it. Numbers keep their literal text; strings have their escapes resolved,
// each invalid UTF-8 byte and each lone escaped surrogate replaced by U+FFFD; a raw control
// character inside a string is an error. Nesting deeper than 1000 arrays and objects fails.
// Errors read "json: ..." and name the byte offset of the fault, e.g.
// "json: invalid character 'x' looking for beginning of value at offset 7", or
// "json: unexpected end of input".
Result<Value> Parse(std::string_view text);

// Reads the first JSON value of `text` and leaves the rest unread, by the rules of `Parse`. On
// success `consumed` (when not null) is the number of bytes taken, leading white space and the
// value included. A value needs no separator after it: "123abc" reads 123 and consumes 3 bytes.
Result<Value> ParseFirst(std::string_view text, std::size_t* consumed = nullptr);

struct WriteOptions {
  bool sortMembers = false;  // object members in ascending order of their UTF-8 bytes
  bool escapeHtml = true;    // < > & written as \u003c \u003e \u0026
  int indent = 0;             // spaces per level; 0 is compact
};

// Writes `v` as JSON text, with no line feed at the end. Indented output puts each member and
// element on its own line, indent spaces deeper per level, writes a member as "name": value
// (one space after the colon) and keeps empty objects and arrays as {} and []. Strings are
// written by the table of `AppendQuoted`; numbers as their literal.
std::string Write(const Value& v, const WriteOptions& options = {});

// The canonical form of signed payloads: compact, members sorted by bytes, no HTML escaping.
inline std::string WriteCanonical(const Value& v) {
  return Write(v, WriteOptions{.sortMembers = true, .escapeHtml = false});
}

// Appends `s` to `out` as a JSON string, quotes included, by the codec's escape table:
// \" \\ \b \f \n \r \t, other characters below U+0020 as \u00xx (lower-case hex), U+2028 and
// U+2029 as \u2028 and \u2029, with `escapeHtml` < > & as \u003c \u003e \u0026; each byte that
// is not valid UTF-8 as U+FFFD; everything else (solidus, U+007F, non-ASCII) as itself.
void AppendQuoted(std::string& out, std::string_view s, bool escapeHtml);

// Record decoding. A record is a fixed set of fields, each bound to one member name (ASCII).
// Members are matched to fields by simple case folding: ASCII letters fold, U+017F (long s)
// matches s and U+212A (Kelvin sign) matches k; no other non-ASCII character matches an ASCII
// letter (so neither U+0130 nor U+0131 matches i). A member whose name equals a field's
// exactly goes to that field; otherwise it goes to the first field whose name it folds to.
// Members without a field are ignored; members are applied in document order, so when several
// reach one field the last wins; a member holding null leaves its field untouched, except an
// optional one.
// Types: std::string* takes strings, bool* true/false, std::int64_t* numbers whose literal is an
// integer in range (no fraction or exponent), Value* anything; std::optional<Value>* anything,
// null included, so that a member holding null can be told from an absent one.
// A member of the wrong JSON type fails the whole record ("json: cannot decode number into
// field \"auto_update\" of type bool"); then no field has been written, but the caller must
// ignore the record anyway. A top-level null decodes to nothing and succeeds; any other
// non-object fails. The targets must stay valid for the call; nothing is kept afterwards.
struct Field {
  std::string_view name;
  std::variant<std::string*, bool*, std::int64_t*, Value*, std::optional<Value>*> target;
};
Result<void> DecodeRecord(const Value& v, std::initializer_list<Field> fields);

// Reads one value from `text` (all of it as `Parse` does, or only the first value as
// `ParseFirst` does when `firstOnly`) and decodes it as a record. A name repeated in the
// text reaches its field once per occurrence, in document order.
Result<void> DecodeRecord(std::string_view text, bool firstOnly, std::initializer_list<Field> fields);

}  // namespace corvane::json
