#include "src/main.hpp"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "app/generated_context.hpp"
#include "app/mail_window_epoch.hpp"
#include "app/tarve_state.hpp"
#include "family/family_command.hpp"
#include "gmail/gmail_setup.hpp"
#include "hub/approval_commands.hpp"
#include "hub/hub_commands.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "mail/mail_commands.hpp"
#include "mail/transmit/native_drafts.hpp"
#include "mail/sending/outgoing_dispatch.hpp"
#include "mail/recovered/recovered_mail_ui.hpp"
#include "mail/transmit/transmit.hpp"
#include "migration/startup_migration.hpp"
#include "modules/module_commands.hpp"
#include "modules/module_host.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/private_files.hpp"
#include "platform/runtime.hpp"
#include "platform/thread.hpp"
#include "platform/told_words.hpp"
#include "routing/routing_api.hpp"
#include "setup/core_setup.hpp"
#include "setup/local_profile.hpp"
#include "setup/onboarding.hpp"
#include "twin_local/twin_local.hpp"
#include "workspace/commits.hpp"
#include "workspace/office_requests.hpp"
#include "workspace/records_archive.hpp"

namespace velko_norvi {
namespace {

constexpr double kFallbackWidth = 1280, kFallbackHeight = 820;
constexpr double kMargin = 64;
constexpr double kMaxInnerWidth = 1280, kMaxInnerHeight = 820;
constexpr double kMaxMinWidth = 960, kMaxMinHeight = 640;
constexpr double kSmallest = 1;

}  // namespace

std::optional<Size> monitor_logical_size(const norvi::MonitorInfo& m) {
  if (!std::isfinite(m.scale_factor) || !(m.scale_factor > 0)) return std::nullopt;
  return Size{m.physical_width / m.scale_factor, m.physical_height / m.scale_factor};
}

MainWindowFit fit_main_window(const std::optional<norvi::MonitorInfo>& monitor) {
  Size s{kFallbackWidth, kFallbackHeight};
  if (monitor) {
    if (auto logical = monitor_logical_size(*monitor)) s = *logical;
  }
  if (!std::isfinite(s.width) || !(s.width > 0) || !std::isfinite(s.height) || !(s.height > 0)) {
    s = Size{kFallbackWidth, kFallbackHeight};
  }
  const double aw = std::max(s.width - kMargin, kSmallest);
  const double ah = std::max(s.height - kMargin, kSmallest);
  return MainWindowFit{{std::min(aw, kMaxInnerWidth), std::min(ah, kMaxInnerHeight)},
                       {std::min(aw, kMaxMinWidth), std::min(ah, kMaxMinHeight)}};
}

std::string channel_init_script(const std::string& channel_word) {
  return "Object.defineProperty(window,'__norviNativeChannel',{value:'" + channel_word +
         "',writable:false,configurable:false});";
}

norvi::Status open_main_window(norvi::AppHost& app, const std::string& data_root) {
  const auto& windows = app.context().windows;
  if (windows.empty()) return norvi::Status::Error("WINDOW", "the application context has no window entry");
  norvi::WindowBuild build;
  build.config = windows.front();
  build.init_script = channel_init_script("lite");
  build.data_directory = data_root;
  auto monitor = app.primary_monitor();
  const MainWindowFit fit = fit_main_window(monitor.ok() ? *monitor : std::nullopt);
  build.inner_width = fit.inner.width;
  build.inner_height = fit.inner.height;
  build.min_width = fit.minimum.width;
  build.min_height = fit.minimum.height;
  return app.build_window(build);
}

void on_window_event(norvi::AppHost& app, const std::string& label, norvi::WindowEvent event) {
  if (label != "main" || event != norvi::WindowEvent::Destroyed) return;
  if (auto epoch = app.states().state<MailWindowEpoch>(); epoch.ok()) {
    (*epoch)->value.fetch_add(1, std::memory_order_seq_cst);
  }
  if (auto transmit_state = app.states().state<TransmitState>(); transmit_state.ok()) {
    auto guard = (*transmit_state)->lock();
    if (!guard.poisoned()) transmit::reset_session(*guard);
  }
}

norvi::Status setup(norvi::AppHost& app) {
  // What start-up tells in words of its own (a told command's sentence, kept for the page's note of the move) is
  // said in the desktop's language, which the page starts in too where the owner chose none in it.
  norvi::text::set_told_language(norvi::text::desktop_language());
  // Numbered below: the steps of the start-up sequence.
  // 1. The data root; without one the program cannot run at all.
  auto data_root = app.data_root();
  if (!data_root.ok()) {
    // This stop bypasses the setup error; it is told like every other, its step named for whoever helps.
    const norvi::Status& failed = data_root.status();
    stop_start(norvi::Status::Error(failed.code(), "data dir: " + failed.message()));
  }

  // 2-8. Channel layout, hub client and its verified device id, RecoveredMailLocal, the resource directory and
  //      the channel migration run to its end.
  auto ground = migrate_at_startup(*data_root, app.states(), [&app] { return app.resource_dir(); });
  if (!ground.ok()) return ground.status();
  auto& layout = ground->layout;
  auto& desktop = ground->desktop;
  const std::optional<std::string>& verified_device_id = ground->verified_device_id;
  const std::string& resources = ground->resources;
  // 9.   velko_norvi::CoreSetup on data root + "core".
  app.states().manage(std::make_shared<CoreSetup>(CoreSetup{*data_root + "/core"}));
  // 10.  RecordsArchive: the reader script among the resources and the records store folder.
  app.states().manage(std::make_shared<RecordsArchive>(records_archive::make_archive(resources, layout.records_root)));
  //      The office integration: this system's root and its default applications (a test host may have
  //      registered its own before setup runs).
  app.states().manage(std::make_shared<office_macos::Office>(office_macos::system_office_environment()));
  // 11.  velko_norvi::Modules: the module host on the catalogue "modules" among the resources and the registry
  //      state folder "brackenfold"; a failure to open stays in the state for the commands to answer.
  //      A module host registered ahead of start-up (a test harness's) is kept and no second one opens.
  if (!app.states().has<Modules>()) {
    auto modules_resources = app.resource_dir();
    if (!modules_resources.ok()) return modules_resources.status();
    app.states().manage(
        std::make_shared<Modules>(Modules::open(*modules_resources + "/modules", *data_root + "/brackenfold")));
  }
  // 12.  Shared hub authority pin, when the device record names a paired hub.
  {
    const tarve_client::Store& record = desktop.store();
    if (record.tarve_url && record.tarve_id && record.tarve_pubkey_b64) {
      norvi::Status pinned = twin_local::pin_shared_authority(layout.shared_dir, *record.tarve_url, *record.tarve_id,
                                                              twin_local::sha256_hex(*record.tarve_pubkey_b64));
      if (!pinned.ok()) return pinned;
    }
  }
  // 13.  RoutingLocal: the routing stores in the route-receipts folder for the hub client's owner binding.
  app.states().manage(std::make_shared<routing_api::RoutingShared>(routing::load_stores(
      layout.route_receipts_dir,
      routing::owner_binding_digest(desktop.store().device_id, desktop.store().tarve_id))));
  // 14.  FamilyCommandState (family ledger), then velko_norvi::MailWindowEpoch.
  app.states().manage(std::make_shared<FamilyCommandState>());
  app.states().manage(std::make_shared<MailWindowEpoch>());
  // 15.  GmailSetup: custody of the folder "gmail", the carried client registration provisioned into it, and the
  //      shared Gmail state with the outgoing owner key of the verified device (the folder's failure text instead).
  //      A harness may have registered the setup's options ahead of start-up (its Google peer, shorter waits).
  {
    auto gmail_options = app.states().state<gmail_oauth::GmailSetupOptions>();
    app.states().manage(std::make_shared<gmail_oauth::GmailSetupSlot>(gmail_oauth::start_gmail_setup(
        *data_root, resources + "/gmail/google-desktop-client.json", verified_device_id, stderr,
        gmail_options.ok() ? **gmail_options : gmail_oauth::GmailSetupOptions{})));
  }
  // 16.  The Transmit state (registered in step 20): the draft store folder "transmit-native-drafts" of the Gmail
  //      setup folder, bound to the outgoing owner key (empty without a verified device).
  auto transmit_state = std::make_shared<TransmitState>(transmit::new_transmit_state(
      *data_root + "/" + gmail_oauth::kSetupFolderName + "/" + gmail_oauth::kNativeDraftsFolder,
      gmail_oauth::native_owner_key(verified_device_id).value_or(std::string())));
  // 17.  velko_norvi::Tarve: the hub client moves behind its mutex.
  auto tarve = std::make_shared<Tarve>(std::move(desktop));
  app.states().manage(tarve);
  // 18.  The hub transport's configuration folder ("lite"); a refusal stops start-up.
  auto transport_folder = mac_tarve_transport::config_path("lite");
  if (!transport_folder.ok()) return transport_folder.status();
  auto transport = std::make_shared<MacTarveTransport>(*transport_folder);
  // 19.  The transport watcher (a thread only when a configuration exists or cannot be read safely; one that
  //      cannot start stops start-up), then MacTarveTransport and MacTarveWatcher.
  auto core = app.states().state<CoreSetup>();
  if (!core.ok()) return core.status();
  auto watcher = mac_tarve_transport::start_watcher(transport, tarve, **core);
  if (!watcher.ok()) return watcher.status();
  app.states().manage(transport);
  app.states().manage(*watcher);
  // 20.  TransmitState.
  app.states().manage(transmit_state);
  // 21.  velko_norvi::TwinLocal.
  app.states().manage(std::make_shared<TwinLocal>(TwinLocal{layout}));
  // 22.  The main window.
  if (norvi::Status s = open_main_window(app, *data_root); !s.ok()) return s;
  return norvi::Status::Ok();
}

CommandLayer& commands() {
  static CommandLayer* layer = [] {
    auto* l = new CommandLayer();
    register_core_setup_commands(*l);
    register_module_commands(*l);
    register_hub_commands(*l);
    register_approval_commands(*l);
    register_onboarding_commands(*l);
    register_local_profile_commands(*l);
    routing_api::register_routing_commands(*l, routing_api::tarve_hub_locker());
    commits::register_commit_commands(*l);
    register_office_commands(*l);
    records_archive::register_records_archive_commands(*l);
    register_mail_commands(*l, gmail_delivery::outgoing_road());
    register_family_command(*l, desktop_family_hub());
    return l;
  }();
  return *layer;
}

}  // namespace velko_norvi
