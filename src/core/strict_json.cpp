#include "core/strict_json.h"

#include <limits>

namespace vantrel {
namespace {

// Builds an ordered_json from SAX events, keeping repeated keys as separate
// members of the object's member list.
class KeepAllBuilder {
 public:
  using number_integer_t = ojson::number_integer_t;
  using number_unsigned_t = ojson::number_unsigned_t;
  using number_float_t = ojson::number_float_t;
  using string_t = ojson::string_t;
  using binary_t = ojson::binary_t;

  KeepAllBuilder(ojson& root, const ListElementSink* take) : root_(root), take_(take) {}

  bool null() { return put(ojson(nullptr)); }
  bool boolean(bool v) { return put(ojson(v)); }
  bool number_integer(number_integer_t v) { return put(ojson(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(ojson(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(ojson(v)); }
  bool string(string_t& v) { return put(ojson(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (too_deep()) return false;
    ojson* slot = place(ojson::object());
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    hand_over_element();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    if (take_ != nullptr && stack_.size() == 1) {
      const ojson& root = *stack_[0];
      list_ = root.is_object() ? RootList{pending_key_, std::nullopt} : RootList{"", root.size()};
    }
    ojson* slot = place(ojson::array());
    stack_.push_back(slot);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    hand_over_element();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    error_position_ = position;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool too_deep() {
    if (stack_.size() < kMaxJsonNesting) return false;
    error_ = "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels";
    return true;
  }
  bool put(ojson&& v) {
    place(std::move(v));
    return true;
  }
  // Inside an array that is a direct member of the root, with a sink.
  bool in_root_list() const { return take_ != nullptr && stack_.size() == 2 && stack_[1]->is_array(); }

  void hand_over_element() {
    if (!in_root_list() || element_.is_null()) return;
    (*take_)(list_, std::move(element_));
    element_ = ojson();
  }

  ojson* place(ojson&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (in_root_list()) {
      if (v.is_structured()) {
        element_ = std::move(v);
        return &element_;
      }
      (*take_)(list_, std::move(v));
      return nullptr;
    }
    ojson* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<ojson::array_t&>().push_back(std::move(v));
      return &top->get_ref<ojson::array_t&>().back();
    }
    auto& members = top->get_ref<ojson::object_t&>();
    members.std::vector<std::pair<const std::string, ojson>>::emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }

  ojson& root_;
  const ListElementSink* take_;
  RootList list_;
  ojson element_;  // the root list's element being built
  std::vector<ojson*> stack_;
  std::string pending_key_;
  std::string error_;
  std::size_t error_position_ = 0;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

Status check_json_surroundings(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("syntax error: byte-order mark before the value");
  // Inside a value a NUL byte is an error anyway (strings can't hold one raw).
  if (text.find('\0') != std::string_view::npos) return fail("syntax error: NUL byte in the text");
  return {};
}

Result<ojson> parse_json_strict(std::string_view text) { return parse_json_strict(text, nullptr); }

Result<ojson> parse_json_strict(std::string_view text, const ListElementSink& take) {
  if (Status fit = check_json_surroundings(text); !fit) return fail(fit.error());
  ojson root;
  KeepAllBuilder builder(root, take ? &take : nullptr);
  bool ok = false;
  try {
    ok = ojson::sax_parse(text.begin(), text.end(), &builder, ojson::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

std::string dump_json(const ojson& value, int indent) {
  return value.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_type_phrase(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case ojson::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case ojson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case ojson::value_t::number_float: return "floating point `" + v.dump() + "`";
    case ojson::value_t::string: return "string " + quoted(v.get<std::string>());
    case ojson::value_t::array: return "sequence";
    case ojson::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
tl::unexpected<std::string> invalid_type(const ojson& v, const char* expected) {
  return fail("invalid type: " + json_type_phrase(v) + ", expected " + expected);
}
tl::unexpected<std::string> invalid_value(const ojson& v, const char* expected) {
  return fail("invalid value: " + json_type_phrase(v) + ", expected " + expected);
}
}  // namespace

Result<std::string> json_as_string(const ojson& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> json_as_bool(const ojson& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<int64_t> json_as_i64(const ojson& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(v, "i64");
    return static_cast<int64_t>(u);
  }
  return invalid_type(v, "i64");
}

Result<uint64_t> json_as_u64(const ojson& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0) return invalid_value(v, "u64");
    return static_cast<uint64_t>(i);
  }
  return invalid_type(v, "u64");
}

Result<int32_t> json_as_i32(const ojson& v) {
  if (!v.is_number_integer()) return invalid_type(v, "i32");
  if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                             : (v.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
                                v.get<int64_t>() > std::numeric_limits<int32_t>::max()))
    return invalid_value(v, "i32");
  return static_cast<int32_t>(v.get<int64_t>());
}

Result<uint32_t> json_as_u32(const ojson& v) {
  if (!v.is_number_integer()) return invalid_type(v, "u32");
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return invalid_value(v, "u32");
  if (v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return invalid_value(v, "u32");
  return static_cast<uint32_t>(v.get<uint64_t>());
}

Result<double> json_as_f64(const ojson& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

Result<FieldReader> FieldReader::open(const ojson& value, std::initializer_list<std::string_view> fields,
                                      std::string_view expecting, bool allow_array) {
  FieldReader r;
  r.names_.assign(fields.begin(), fields.end());
  r.values_.assign(r.names_.size(), nullptr);
  if (value.is_object()) {
    for (const auto& member : value.get_ref<const ojson::object_t&>()) {
      const size_t i = r.index_of(member.first);
      if (i == r.names_.size()) continue;
      if (r.values_[i] != nullptr) return fail("duplicate field `" + member.first + "`");
      r.values_[i] = &member.second;
    }
    return r;
  }
  if (value.is_array() && allow_array) {
    const auto& items = value.get_ref<const ojson::array_t&>();
    if (items.size() > r.names_.size())
      return fail("invalid length " + std::to_string(items.size()) + ", expected " + std::string(expecting) +
                  " with " + std::to_string(r.names_.size()) + " elements");
    for (size_t i = 0; i < items.size(); ++i) r.values_[i] = &items[i];
    r.from_array_ = true;
    return r;
  }
  return fail("invalid type: " + json_type_phrase(value) + ", expected " + std::string(expecting));
}

Result<FieldReader> FieldReader::open_record(const ojson& value, std::initializer_list<std::string_view> fields,
                                             std::string_view name) {
  const std::string whole = "struct " + std::string(name);
  if (!value.is_array()) return open(value, fields, whole);
  const std::string expecting = whole + " with " + std::to_string(fields.size()) + " elements";
  if (value.size() < fields.size())
    return fail("invalid length " + std::to_string(value.size()) + ", expected " + expecting);
  return open(value, fields, expecting);
}

size_t FieldReader::index_of(std::string_view field) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == field) return i;
  return names_.size();
}

const ojson* FieldReader::get(std::string_view field) const {
  const size_t i = index_of(field);
  return i == names_.size() ? nullptr : values_[i];
}

namespace {
template <class T, class F>
Result<T> required(const FieldReader& r, std::string_view field, F&& convert) {
  const ojson* v = r.get(field);
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  return convert(*v);
}
template <class T, class F>
Result<std::optional<T>> optional_field(const FieldReader& r, std::string_view field, bool null_is_absent,
                                        F&& convert) {
  const ojson* v = r.get(field);
  if (v == nullptr || (null_is_absent && v->is_null())) return std::optional<T>{};
  auto got = convert(*v);
  if (!got) return fail(got.error());
  return std::optional<T>(std::move(*got));
}
}  // namespace

Result<std::string> FieldReader::string(std::string_view f) const { return required<std::string>(*this, f, json_as_string); }
Result<bool> FieldReader::boolean(std::string_view f) const { return required<bool>(*this, f, json_as_bool); }
Result<int64_t> FieldReader::i64(std::string_view f) const { return required<int64_t>(*this, f, json_as_i64); }
Result<uint64_t> FieldReader::u64(std::string_view f) const { return required<uint64_t>(*this, f, json_as_u64); }
Result<double> FieldReader::f64(std::string_view f) const { return required<double>(*this, f, json_as_f64); }

Result<std::optional<std::string>> FieldReader::opt_string(std::string_view f, bool n) const {
  return optional_field<std::string>(*this, f, n, json_as_string);
}
Result<std::optional<bool>> FieldReader::opt_boolean(std::string_view f, bool n) const {
  return optional_field<bool>(*this, f, n, json_as_bool);
}
Result<std::optional<int64_t>> FieldReader::opt_i64(std::string_view f, bool n) const {
  return optional_field<int64_t>(*this, f, n, json_as_i64);
}
Result<std::optional<uint64_t>> FieldReader::opt_u64(std::string_view f, bool n) const {
  return optional_field<uint64_t>(*this, f, n, json_as_u64);
}
Result<std::optional<double>> FieldReader::opt_f64(std::string_view f, bool n) const {
  return optional_field<double>(*this, f, n, json_as_f64);
}

}  // namespace vantrel
