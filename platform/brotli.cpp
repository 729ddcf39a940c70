/*
 * Decompresses Brotli data with the library's streaming decoder, moving input and output through
 * two 4096-byte stack buffers. A string comes back only once the decoder reports success.
 */
#include "platform/brotli.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace norvi::brotli {

std::optional<std::string> decode(std::string_view compressed) {
  constexpr std::size_t kWork = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;

  std::string out;
  out.reserve(compressed.size());
  uint8_t inbuf[kWork];
  uint8_t outbuf[kWork];
  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = inbuf;
  for (;;) {
    // Refills only when the decoder has used up the buffer, because next_in and avail_in carry
    // unread input from one round to the next.
    if (avail_in == 0 && pos < compressed.size()) {
      avail_in = std::min(kWork, compressed.size() - pos);
      std::copy_n(compressed.data() + pos, avail_in, reinterpret_cast<char*>(inbuf));
      pos += avail_in;
      next_in = inbuf;
    }
    std::size_t avail_out = kWork;
    uint8_t* next_out = outbuf;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is collected before the result is examined, since the final successful call can also
    // produce bytes.
    out.append(reinterpret_cast<const char*>(outbuf), kWork - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes may sit unread in inbuf or not yet be copied from compressed, so both are
        // checked.
        if (avail_in != 0 || pos != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (pos >= compressed.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

}  // namespace norvi::brotli
