// The arguments of one page command: a JSON object whose members are looked
// up by their camelCase keys. Every read names the command and the key in
// its error, which is the whole rejection the page receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/strict_json.h"

namespace vantrel {

class CommandArgs {
 public:
  // `payload` is the call's argument text; anything but a JSON object fails
  // every read (commands without arguments never read).
  CommandArgs(std::string command, std::string_view payload);

  const std::string& command() const { return command_; }

  // Required: present with the right JSON type.
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Present, of any JSON type (null included).
  Result<ojson> value(std::string_view key) const;

  // Optional: absent and null both give none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<uint32_t>> optional_u32(std::string_view key) const;
  Result<std::optional<int64_t>> optional_i64(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;

 private:
  // The member under `key`, nullptr when absent; an error when the payload
  // is no object or holds the key twice.
  Result<const ojson*> find(std::string_view key) const;
  tl::unexpected<std::string> error(std::string_view key, const std::string& reason) const;
  template <class T, class Convert>
  Result<T> required(std::string_view key, Convert&& convert) const;
  template <class T, class Convert>
  Result<std::optional<T>> optional(std::string_view key, Convert&& convert) const;

  std::string command_;
  Result<ojson> payload_;
};

}  // namespace vantrel
