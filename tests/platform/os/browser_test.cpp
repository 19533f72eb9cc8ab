// Handing the sign-in address to the system's opener.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os/browser.h"
#include "tests/support/testenv.h"
#include "tests/support/portalproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a temporary folder of its own for the fake opener and its FIFO, removed again in
// TearDown.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testsupport::MakeTempDir("velmor-browser"); }
  void TearDown() override { fs::remove_all(dir); }

  // An opener in folder that writes its argument count and arguments to a FIFO.
  std::string fakeOpener(const std::string& folder) {
    fs::create_directories(folder);
    std::string fifo = dir + "/args.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    std::string path = folder + "/" + std::string(os::BrowserOpener());
    // The shell's printf repeats its format for each argument, so a call with one address writes
    // the count and then the address, as in "1|address|".
    std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << fifo << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return fifo;
  }
  // What the opener wrote, once it is done; empty when it never ran.
  static std::string readAll(int fd, std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The short poll lets the loop look at the deadline again. Before the opener has written, a
      // read may return 0 because no writer is there yet; so 0 ends the loop just when something
      // has already arrived.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else if (n == 0 && !got.empty()) break;
    }
    return got;
  }
  std::string dir;
  scopedEnv env;
};

TEST_F(BrowserTest, StartsTheOpenerWithTheAddressAsItsOnlyArgument) {
  std::string fifo = fakeOpener(dir + "/bin");
  // The relative entry and the empty one, which means the current folder, come before the fake
  // opener and must not stop the search.
  env.set("PATH", "relative/bin::" + dir + "/bin:/usr/bin:/bin");
  // The reader has to be open before the opener starts, or the script would block on opening the
  // FIFO. Without O_NONBLOCK this open would itself wait for a writer.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The spaces, semicolon and $(id) would be split or run by a shell; they have to arrive
  // unchanged in one argument.
  const std::string url = "https://portal.example/oauth/authorize?a=1&b=two words;$(id)";
  ASSERT_FALSE(os::OpenBrowser(url));
  EXPECT_EQ(readAll(fd, 20s), "1|" + url + "|");
  ::close(fd);
}

TEST_F(BrowserTest, RefusesWhatIsNoWebAddressAndReportsAMissingOpener) {
  std::string fifo = fakeOpener(dir + "/bin");
  // A working opener is in place, so the refusals below come from the address and not from a
  // failed search.
  env.set("PATH", dir + "/bin");
  for (std::string bad : {"--help", "file:///etc/passwd", "-a Calculator", ""})
    EXPECT_TRUE(os::OpenBrowser(bad)) << bad;
  env.set("PATH", dir + "/empty");
  base::Error e = os::OpenBrowser("https://portal.example");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find(std::string(os::BrowserOpener()) + " not found"), std::string::npos) << e.Message();
}

TEST_F(BrowserTest, LookPathSkipsRelativeFoldersAndNonExecutables) {
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/b");
  std::ofstream(dir + "/a/tool") << "not executable";
  std::ofstream(dir + "/b/tool") << "#!/bin/sh\n";
  fs::permissions(dir + "/b/tool", fs::perms::owner_all);
  // The search passes the relative entry and the file without execute permission. The trailing
  // slash on the last entry must not be doubled in the result.
  env.set("PATH", ".:" + dir + "/a:" + dir + "/b/");
  EXPECT_EQ(os::LookPath("tool"), dir + "/b/tool");
  EXPECT_EQ(os::LookPath("missing"), "");
  EXPECT_EQ(os::LookPath("b/tool"), "");
}

}  // namespace
