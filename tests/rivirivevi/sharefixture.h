// A shared folder for file-server tests, made fresh in a temporary folder: names that
// need encoding, a dotfile, sizes at the unit boundaries, index pages, and symbolic links
// that stay inside or lead out to a secret next to the share. Removed with the object.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testshare {

// Builds a real directory tree on disk: the constructor lays the share and a folder outside it
// side by side under one temporary base. The private helpers throw when a folder, file or link
// can't be made, so a finished object has them all.
inline constexpr const char* kSecret = "TOP SECRET outside the share";
// Modification time of every regular file: Tue, 14 Nov 2023 22:13:20 GMT.
inline constexpr time_t kModTime = 1700000000;

// The step 7 shares no factor with 26, so the text runs a, h, o, v, c and repeats only after 26
// bytes; a range read at a wrong offset shows up unless it is off by a multiple of 26.
inline std::string dataPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class shareFixture {
 public:
  shareFixture() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/velmor-share-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    base_ = tmpl;
    root_ = base_ + "/share";
    outside_ = base_ + "/outside";
    dir(outside_);
    file(outside_ + "/secret.txt", kSecret);

    dir(root_);
    dir(root_ + "/A");
    file(root_ + "/A/inner.txt", "inner");
    // Resolved from A, the two steps up pass the share and reach its sibling.
    link("../../outside", root_ + "/A/up");
    dir(root_ + "/b");
    file(root_ + "/B.txt", "B");
    file(root_ + "/c.txt", "c content");
    file(root_ + "/with space #1.txt", "spaced");
    file(root_ + "/a:b.txt", "colon");
    file(root_ + "/na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.txt", "unicode");
    file(root_ + "/.hidden", "dot");
    file(root_ + "/<x>&'q'.txt", "markup in a name");
    dir(root_ + "/sized");
    file(root_ + "/sized/zero.bin", "");
    file(root_ + "/sized/k1023.bin", std::string(1023, 'x'));
    file(root_ + "/sized/k1024.bin", std::string(1024, 'x'));
    file(root_ + "/sized/k1536.bin", std::string(1536, 'x'));
    dir(root_ + "/site");
    file(root_ + "/site/index.html", "<h1>site</h1>");
    dir(root_ + "/idxdir");
    // A folder bearing the index page's name, so the name alone doesn't prove a page.
    dir(root_ + "/idxdir/index.html");
    file(root_ + "/idxdir/other.txt", "other");
    file(root_ + "/data.bin", dataPattern(2000));
    file(root_ + "/page", "<!DOCTYPE html><title>sniffed</title>");
    // The explicit length keeps the leading NUL from ending the string: 4 bytes, a space and 6
    // letters make 11.
    file(root_ + "/blob", std::string("\x00\x01\x02\x03 binary", 11));
    link("c.txt", root_ + "/inside-link");
    link("A", root_ + "/dir-link");
    link("../outside/secret.txt", root_ + "/escape-link");
    link(outside_ + "/secret.txt", root_ + "/abs-link");
    // Starts with a name inside the share, yet ends outside it.
    link("A/../../outside", root_ + "/sneaky-link");
  }
  ~shareFixture() {
    // rm removes the links themselves, not their targets.
    std::string cmd = "rm -rf '" + base_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // A copy's destructor would delete the tree under the other object.
  shareFixture(const shareFixture&) = delete;
  shareFixture& operator=(const shareFixture&) = delete;

  const std::string& root() const { return root_; }
  const std::string& outside() const { return outside_; }

 private:
  static void dir(const std::string& p) {
    if (::mkdir(p.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + p);
  }
  static void file(const std::string& p, const std::string& content) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("create " + p);
    if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::runtime_error("write " + p);
    // Set after the write, which would itself move the time.
    struct timespec times[2] = {{kModTime, 0}, {kModTime, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
  static void link(const std::string& target, const std::string& at) {
    if (::symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink " + at);
  }

  std::string base_, root_, outside_;
};

}  // namespace testshare
