// The one strict reader for records read strictly: the text must be one JSON
// value (white space around it only), strings valid UTF-8, and a key that
// occurs twice in a record is an error ("duplicate field `{}`"). nlohmann
// would keep the last of two keys silently, so parsing keeps every member and
// `FieldReader` checks the record's own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantrel {

using ojson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused, so a reply of
// unclosed brackets can't cost memory without end.
inline constexpr size_t kMaxJsonNesting = 128;

// Whether only JSON white space can stand around the value of a text, for
// every reader of JSON values: nlohmann's parser would skip a leading
// byte-order mark and take a NUL byte for the end of the text, so a text
// with either is refused before the parser sees it.
Status check_json_surroundings(std::string_view text);

// Parses a whole text. Objects keep repeated keys as separate members.
Result<ojson> parse_json_strict(std::string_view text);

// Which list of the root an element came from: the member's key when the
// root is an object, the item's index when it is an array.
struct RootList {
  std::string key;
  std::optional<size_t> index;
};
using ListElementSink = std::function<void(const RootList& list, ojson&& element)>;

// The same for a document whose lists of records are too large for one tree:
// each element of an array that is a direct member of the root goes to `take`
// as soon as it is complete, in document order, and not into the tree (those
// arrays come back empty). Nothing is taken from a text that fails to parse
// as a whole, but elements before the failure have been seen.
Result<ojson> parse_json_strict(std::string_view text, const ListElementSink& take);

// Writes JSON that never throws: invalid UTF-8 (which should not reach a
// writer) is replaced.
std::string dump_json(const ojson& value, int indent = -1);
std::string dump_json(const nlohmann::json& value, int indent = -1);

// A short description of a value's type, as the error texts name it.
std::string json_type_phrase(const ojson& value);

// Reads the fields of one record given as an object or, where allowed, as an
// array of the field values in field order.
class FieldReader {
 public:
  // `fields` are the record's keys in field order; `expecting` names the
  // record in error texts ("struct Config"). Keys the record does not have
  // are skipped; a repeated known key is an error.
  static Result<FieldReader> open(const ojson& value, std::initializer_list<std::string_view> fields,
                                  std::string_view expecting, bool allow_array = true);
  // A record read as an object or as an array of all its field values:
  // `name` is its type name ("Segment"); a shorter array is an error
  // ("invalid length 3, expected struct Segment with 11 elements").
  static Result<FieldReader> open_record(const ojson& value, std::initializer_list<std::string_view> fields,
                                         std::string_view name);

  // The value of a field, or nullptr when absent.
  const ojson* get(std::string_view field) const;
  bool has(std::string_view field) const { return get(field) != nullptr; }
  // Whether the record came as an array.
  bool from_array() const { return from_array_; }

  Result<std::string> string(std::string_view field) const;
  Result<bool> boolean(std::string_view field) const;
  Result<int64_t> i64(std::string_view field) const;
  Result<uint64_t> u64(std::string_view field) const;
  Result<double> f64(std::string_view field) const;

  // Absent or (where `null_is_absent`) null gives nullopt.
  Result<std::optional<std::string>> opt_string(std::string_view field, bool null_is_absent = true) const;
  Result<std::optional<bool>> opt_boolean(std::string_view field, bool null_is_absent = true) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view field, bool null_is_absent = true) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view field, bool null_is_absent = true) const;
  Result<std::optional<double>> opt_f64(std::string_view field, bool null_is_absent = true) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const ojson*> values_;
  bool from_array_ = false;
  size_t index_of(std::string_view field) const;
};

// Typed reads of one value, with serde-like error texts.
Result<std::string> json_as_string(const ojson& v);
Result<bool> json_as_bool(const ojson& v);
Result<int64_t> json_as_i64(const ojson& v);
Result<uint64_t> json_as_u64(const ojson& v);
Result<int32_t> json_as_i32(const ojson& v);
Result<uint32_t> json_as_u32(const ojson& v);
Result<double> json_as_f64(const ojson& v);

}  // namespace vantrel
