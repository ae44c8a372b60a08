#include "core/record_stream.h"

#include <malloc.h>

namespace vantrel {

void JsonSink::raw(std::string_view text) {
  size_ += text.size();
  if (out_ != nullptr) out_->append(text);
}

void JsonSink::key(std::string_view key) {
  value(ojson(std::string(key)));
  raw(":");
}

void JsonSink::value(const ojson& value) { raw(dump_json(value)); }

void release_freed_memory() { ::malloc_trim(0); }

}  // namespace vantrel
