// The application identifiers of the product's two channels, fixed once. They are directory names (each
// channel's data root under the data home) and binding values; nothing else spells them.
#pragma once

namespace velko_norvi::channel_ids {

inline constexpr const char* kLiteAppId = "org.velko.norvi.lite";
inline constexpr const char* kFreeAppId = "org.velko.norvi.free";

}  // namespace velko_norvi::channel_ids
