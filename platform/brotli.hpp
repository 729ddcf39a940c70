// Brotli (RFC 7932) decoding of whole in-memory streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvi::brotli {

// Decodes one complete stream. A corrupt or truncated stream, or trailing bytes after it, gives nothing.
std::optional<std::string> decode(std::string_view compressed);

}  // namespace norvi::brotli
