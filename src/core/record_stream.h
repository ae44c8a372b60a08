// Record lists as compact JSON text, one record at a time. The text is
// byte for byte what dumping one tree of the whole list would give, but only
// one record's tree exists at any moment, and the text is sized exactly
// before it is written: a buffer of thousands of records costs its text
// once, not a tree of all of them plus the text and its regrowth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/strict_json.h"

namespace vantrel {

// Where the text goes: a string, or nowhere while its length is counted.
class JsonSink {
 public:
  explicit JsonSink(std::string* out) : out_(out) {}

  void raw(std::string_view text);
  // `"key":` as the compact writer spells it.
  void key(std::string_view key);
  // The compact text of one value.
  void value(const ojson& value);

  // Bytes taken so far.
  size_t size() const { return size_; }

 private:
  std::string* out_;
  size_t size_ = 0;
};

// The text `write(sink)` makes: written once to count its bytes, then once
// into a string of exactly that size.
template <class Write>
std::string json_text(Write&& write) {
  JsonSink counter(nullptr);
  write(counter);
  std::string out;
  out.reserve(counter.size());
  JsonSink sink(&out);
  write(sink);
  return out;
}

// The array of to_json(records[i]) for i in [from, to) (to clipped to the size).
template <class List, class ToJson>
void write_json_array(JsonSink& sink, const List& records, size_t from, size_t to, ToJson&& to_json) {
  sink.raw("[");
  for (size_t i = from; i < to && i < records.size(); ++i) {
    if (i != from) sink.raw(",");
    sink.value(to_json(records[i]));
  }
  sink.raw("]");
}

template <class List, class ToJson>
void write_json_array(JsonSink& sink, const List& records, ToJson&& to_json) {
  write_json_array(sink, records, 0, records.size(), to_json);
}

// Gives memory freed by a large text or tree back to the system: the
// allocator keeps it otherwise, and a buffer at its cap would hold a peak's
// worth of pages for the rest of the run.
void release_freed_memory();

}  // namespace vantrel
