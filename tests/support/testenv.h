// Environment variables and the time zone set for one test and restored afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

class scopedEnv {
 public:
  ~scopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    ::tzset();
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    ::tzset();
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the value from before the first change counts: if A was 1, set to 2 and then 3, the
    // destructor must bring back 1, not 2.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // An empty optional marks a variable that did not exist, so it is removed again rather than
    // left empty.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};
