// The family command's hub calls on the locked hub client.
#include "family_command.hpp"
#include "tarve_client.hpp"

namespace velko_norvi {

namespace {

// Until the hub client speaks the mail side, every mail call is answered as if the hub were away.
class DesktopFamilyHub final : public FamilyHub {
 public:
  norvi::Result<Json> mail_orbit() override { return unavailable(); }
  norvi::Result<Json> mail_work(const Json&) override { return unavailable(); }
  norvi::Result<Json> mail_work_guarded(const Json&, const Authority&) override { return unavailable(); }

 private:
  static norvi::Status unavailable() { return tarve_client::TarveError::offline("mail calls unavailable").status(); }
};

}  // namespace

FamilyHubFor desktop_family_hub() {
  return [](tarve_client::Desktop&) -> std::unique_ptr<FamilyHub> { return std::make_unique<DesktopFamilyHub>(); };
}

}  // namespace velko_norvi
