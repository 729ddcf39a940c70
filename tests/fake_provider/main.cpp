// The fake weather provider as a program: prints "PORT DROP_PORT" on its first line, then takes commands, one a
// line, on standard input, answering each with one line:
//   mode NAME | temperature CELSIUS | slow MS   -> "ok"
//   queries                                     -> a JSON array of the forecast queries so far
// It ends when standard input closes.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fake_provider/fake_provider.hpp"

int main() {
  fake_provider::FakeProvider provider;
  if (!provider.start()) {
    std::cerr << "fake provider: cannot listen\n";
    return 1;
  }
  std::cout << provider.port() << " " << provider.drop_port() << std::endl;
  std::string command;
  while (std::cin >> command) {
    if (command == "mode") {
      std::string mode;
      std::cin >> mode;
      provider.set_mode(mode);
      std::cout << "ok" << std::endl;
    } else if (command == "temperature") {
      double t = 0;
      std::cin >> t;
      provider.set_temperature(t);
      std::cout << "ok" << std::endl;
    } else if (command == "slow") {
      int ms = 0;
      std::cin >> ms;
      provider.set_slow_ms(ms);
      std::cout << "ok" << std::endl;
    } else if (command == "queries") {
      std::cout << nlohmann::json(provider.queries()).dump() << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  provider.stop();
  return 0;
}
