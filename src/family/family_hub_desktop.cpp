// The family command's hub calls on the locked hub client: the mail orbit, one unit of mail work, and the guarded
// unit that re-runs the command's source check before it starts, after the orbit, after the hello and just before
// the request is sent.
#include "desktop/tarve-client/src/desktop.hpp"
#include "family/family_command.hpp"

namespace velko_norvi {

namespace {

class DesktopFamilyHub final : public FamilyHub {
 public:
  explicit DesktopFamilyHub(tarve_client::Desktop& desktop) : desktop_(desktop) {}
  norvi::Result<Json> mail_orbit() override { return desktop_.mail_orbit(); }
  norvi::Result<Json> mail_work(const Json& request) override { return desktop_.mail_work(request); }
  norvi::Result<Json> mail_work_guarded(const Json& request, const Authority& authority) override {
    return desktop_.mail_work_guarded(request, authority);
  }

 private:
  tarve_client::Desktop& desktop_;
};

}  // namespace

FamilyHubFor desktop_family_hub() {
  return [](tarve_client::Desktop& desktop) -> std::unique_ptr<FamilyHub> {
    return std::make_unique<DesktopFamilyHub>(desktop);
  };
}

}  // namespace velko_norvi
