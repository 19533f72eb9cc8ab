/*
 * Redraws one line from a task of its own until the stop signal is raised. stop, which the
 * destructor also calls, joins that task, so nothing is drawn to the writer after it returns.
 */
#include "rivirivevi/spinner.h"

#include <chrono>
#include <iterator>
#include <string_view>

namespace rivirivevi {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
}  // namespace

spinner::spinner(base::Writer& out, bool color, std::string label)
    : out_(out), color_(color), label_(std::move(label)) {
  // Started in the body, when the fields that run reads are already constructed.
  task_ = os::Spawn("spinner", [this] { run(); }, {64 * 1024});
}

spinner::~spinner() { stop(); }

void spinner::stop() {
  stop_.Stop();
  task_.Join();
}

void spinner::run() {
  size_t frame = 0;
  draw(frame);
  // Both the frame delay and the stop check; after frame 9 the index wraps to 0.
  while (!stop_.WaitFor(80ms)) {
    frame = (frame + 1) % std::size(kFrames);
    draw(frame);
  }
}

void spinner::draw(size_t frame) {
  std::string text = "  ";
  text += kFrames[frame];
  text += ' ';
  text += label_;
  if (color_) text = "\x1b[90m" + text + "\x1b[0m";
  base::WriteString(out_, std::string(kClearLine) + text);
}

std::unique_ptr<spinner> newSpinner(base::Writer& out, bool color, std::string label) {
  return std::make_unique<spinner>(out, color, std::move(label));
}

}  // namespace rivirivevi
