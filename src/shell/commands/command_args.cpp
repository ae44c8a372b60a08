#include "shell/commands/command_args.h"

namespace vantrel {
namespace {

Result<ojson> parse_payload(std::string_view payload) {
  Result<ojson> parsed = parse_json_strict(payload);
  if (!parsed || !parsed->is_object()) return fail("the arguments are not a JSON object");
  return parsed;
}

Result<ojson> any_value(const ojson& v) { return v; }

Result<std::vector<std::string>> texts(const ojson& v) {
  if (!v.is_array()) return fail("invalid type: " + json_type_phrase(v) + ", expected a sequence of strings");
  std::vector<std::string> out;
  for (const ojson& item : v) {
    auto text = json_as_string(item);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

CommandArgs::CommandArgs(std::string command, std::string_view payload)
    : command_(std::move(command)), payload_(parse_payload(payload)) {}

tl::unexpected<std::string> CommandArgs::error(std::string_view key, const std::string& reason) const {
  return fail("invalid argument `" + std::string(key) + "` of command `" + command_ + "`: " + reason);
}

Result<const ojson*> CommandArgs::find(std::string_view key) const {
  if (!payload_) return error(key, payload_.error());
  // The strict parse keeps a repeated key twice; the reader refuses it.
  auto fields = FieldReader::open(*payload_, {key}, "arguments", false);
  if (!fields) return error(key, fields.error());
  return fields->get(key);
}

template <class T, class Convert>
Result<T> CommandArgs::required(std::string_view key, Convert&& convert) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  if (*found == nullptr) return error(key, "missing");
  Result<T> got = convert(**found);
  if (!got) return error(key, got.error());
  return got;
}

template <class T, class Convert>
Result<std::optional<T>> CommandArgs::optional(std::string_view key, Convert&& convert) const {
  auto found = find(key);
  if (!found) return fail(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  Result<T> got = convert(**found);
  if (!got) return error(key, got.error());
  return std::optional<T>(std::move(*got));
}

Result<std::string> CommandArgs::text(std::string_view key) const { return required<std::string>(key, json_as_string); }
Result<bool> CommandArgs::boolean(std::string_view key) const { return required<bool>(key, json_as_bool); }
Result<ojson> CommandArgs::value(std::string_view key) const { return required<ojson>(key, any_value); }

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return optional<std::string>(key, json_as_string);
}
Result<std::optional<uint32_t>> CommandArgs::optional_u32(std::string_view key) const {
  return optional<uint32_t>(key, json_as_u32);
}
Result<std::optional<int64_t>> CommandArgs::optional_i64(std::string_view key) const {
  return optional<int64_t>(key, json_as_i64);
}
Result<std::optional<std::vector<std::string>>> CommandArgs::optional_texts(std::string_view key) const {
  return optional<std::vector<std::string>>(key, texts);
}

}  // namespace vantrel
