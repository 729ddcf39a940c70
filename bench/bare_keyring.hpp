// The keyring benchmarks' bare side: a plain libsecret schema of their own (service and account strings), so
// the bare calls never touch an item the application's store made.
#pragma once

#include <libsecret/secret.h>

namespace bench {

inline const SecretSchema* bare_schema() {
  static const SecretSchema schema = {"norvi.bench.bare",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

}  // namespace bench
