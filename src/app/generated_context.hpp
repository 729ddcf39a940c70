// The application context, generated at build time from app-config.json, the page permissions and the
// front-end files.
#pragma once

#include "platform/context.hpp"

namespace velko_norvi {
norvi::ApplicationContext generate_context();
const norvi::EmbeddedAssets& embedded_front_end();
}  // namespace velko_norvi
