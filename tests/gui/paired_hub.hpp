// This computer's device record paired with a fake hub, for the window tests that talk to one: the device is
// registered with the hub and the record names the hub's address, identity and credential.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/app_host.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"

namespace gui_harness {

// Writes the record under the application's data root (HOME must already be the test's home). It stops at the
// first thing that fails, so call it under ASSERT_NO_FATAL_FAILURE.
inline void pair_with(fake_tarve::FakeTarve& hub) {
  auto root = norvi::default_data_root("org.velko.norvi.lite");
  ASSERT_TRUE(root.ok());
  auto desktop = tarve_client::Desktop::open(*root);
  ASSERT_TRUE(desktop.ok()) << desktop.status().text();
  const std::string device_id = desktop->store().device_id;
  const std::string pk = desktop->public_key_b64();
  hub.register_device(device_id, pk);
  tarve_client::Store& record = desktop->store_mut();
  record.tarve_url = hub.url();
  record.tarve_id = hub.tarve_id();
  record.tarve_pubkey_b64 = hub.pubkey_b64();
  record.credential = hub.credential_for(device_id, pk);
  ASSERT_TRUE(desktop->save().ok());
}

}  // namespace gui_harness
