// Errors as values: every fallible operation returns Result<T> whose error is
// the system's own short text. Exceptions never cross a module boundary.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace vantrel {

template <class T>
using Result = tl::expected<T, std::string>;

using Status = tl::expected<void, std::string>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace vantrel

// Assigns the value of a Result expression to `target`, or returns its error
// from the enclosing function (whose return type is a Result).
#define VANTREL_TRY_ASSIGN(target, expr)              \
  do {                                                \
    auto vantrel_try_value_ = (expr);                 \
    if (!vantrel_try_value_)                          \
      return ::vantrel::fail(vantrel_try_value_.error()); \
    target = std::move(*vantrel_try_value_);          \
  } while (0)
