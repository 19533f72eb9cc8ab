// The threads of this process by name, as the system shows them (the first 15 bytes).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace testthreads {

// How many threads of this process carry name; all of them when name is empty.
inline int Count(const std::string& name = "") {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    std::getline(comm, got);
    if (name.empty() || got == name.substr(0, 15)) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace testthreads
