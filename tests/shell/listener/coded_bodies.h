// Request bodies in the content codings the listener undoes, made with the
// real compressors, and a few hand-made streams that are valid but costly or
// broken in one exact place.
#pragma once

#include <cstddef>
#include <string>

namespace vantrel::testing {

std::string gzip_body(const std::string& data);
std::string deflate_body(const std::string& data);  // a zlib stream, as "deflate" means
std::string brotli_body(const std::string& data);

// A zlib stream of `empty_blocks` empty stored blocks (5 bytes each) and then
// `data` in a last stored block: valid, and nearly all of it decodes to nothing.
std::string stored_deflate_body(const std::string& data, size_t empty_blocks);

// 14 bytes of brotli that ask for a 16 MiB window and a 16 MiB block.
std::string brotli_window_bomb();

// `data` cut into chunks of `piece` bytes, with the last chunk and the empty
// trailer section.
std::string chunked_body(const std::string& data, size_t piece);

}  // namespace vantrel::testing
