// The application with a context builder that faults: how the start ends when the generated context cannot be
// built (the program itself has no way to ask for this).
#include <stdexcept>

#include "src/run.hpp"

int main() {
  velko_norvi::RunOptions options;
  options.build_context = []() -> norvi::ApplicationContext { throw std::logic_error("context fault requested"); };
  return velko_norvi::run(options);
}
