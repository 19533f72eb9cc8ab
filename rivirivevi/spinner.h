// The spinner of a waiting display.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/io.h"
#include "platform/os/task.h"

namespace rivirivevi {

// Clears the cursor's line: what the spinner and the display write before a new line.
inline constexpr std::string_view kClearLine = "\x1b[2K\r";

// A Braille frame every 80 ms on the cursor's line.
class spinner {
 public:
  spinner(base::Writer& out, bool color, std::string label);
  ~spinner();
  // Raises stop and waits until the task has drawn its last frame.
  void stop();

 private:
  void run();
  void draw(size_t frame);

  base::Writer& out_;
  bool color_;
  std::string label_;
  os::StopSignal stop_;
  os::Task task_;
};
std::unique_ptr<spinner> newSpinner(base::Writer& out, bool color, std::string label);

}  // namespace rivirivevi
