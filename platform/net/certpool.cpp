// Pools of trusted roots, and the system's roots.
#include "platform/net/x509.h"

#include "platform/net/ossl.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/base/format.h"
#include "platform/encoding/pem.h"
#include "platform/encoding/text.h"
#include "platform/os/env.h"
#include "platform/os/file.h"

namespace net {

// Collects trusted certificates in a pool and can fill one from the host's bundle files and
// directories. Certificates enter through Add, which keeps one copy of each; AppendPEM feeds it
// from PEM text, and AppendDirectory feeds AppendPEM file by file. System runs that path when
// either environment setting differs from the last call, keeps the pool and its error in statics
// behind a mutex, and hands each caller a copy.
CertPool::CertPool() = default;
CertPool::~CertPool() = default;
CertPool::CertPool(const CertPool&) = default;

// Equality is by DER bytes, found by a linear scan; an invalid certificate is dropped silently.
void CertPool::Add(const X509Cert& c) {
  if (!c.Valid()) return;
  for (const auto& have : certs_)
    if (have.DER() == c.DER()) return;
  certs_.push_back(c);
}

int CertPool::AppendPEM(std::string_view pem) {
  int found = 0;
  size_t pos = 0;
  while (auto block = encoding::DecodePEM(pem, pos)) {
    if (block->type != "CERTIFICATE") continue;
    auto c = X509Cert::ParseDER(block->bytes);
    if (c.err || !c.value.Valid()) continue;
    // Counted even when Add already holds it, so the result is the number of blocks parsed, not
    // how much the pool grew.
    Add(c.value);
    found++;
  }
  return found;
}

namespace {

// Reads the files of dir, leaving out links to other files of the same directory (the
// hash names that point at the real files).
void AppendDirectory(CertPool& pool, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes the pool's order repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink writes no terminator, so one byte is held back for it.
      ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
      if (len > 0) {
        target[len] = 0;
        std::string t = target;
        // A link 1a2b.0 to root.pem has no slash in its target, and root.pem is listed in its own
        // right. A target with a slash is read through the link.
        if (t.find('/') == std::string::npos) continue;
      }
    }
    // stat follows the link that lstat described, so dangling links and links to directories drop
    // out here.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto data = os::ReadFile(path); !data.err) pool.AppendPEM(data.value);
  }
}

}  // namespace

Result<std::shared_ptr<CertPool>> CertPool::System() {
  static std::mutex mu;
  static std::string cachedKey;
  static std::shared_ptr<const CertPool> cached;
  static Error cachedErr;

  const std::string envFile = os::Getenv("SSL_CERT_FILE"), envDir = os::Getenv("SSL_CERT_DIR");
  const std::string key = envFile + '\n' + envDir;
  std::lock_guard<std::mutex> lock(mu);
  if (!cached || cachedKey != key) {
    auto pool = std::make_shared<CertPool>();
    std::vector<std::string> files, dirs;
    if (!envFile.empty()) {
      files = {envFile};
    } else {
      files = {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
               "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};
    }
    if (!envDir.empty()) dirs = encoding::SplitNonEmpty(envDir, ':');
    else dirs = {X509_get_default_cert_dir(), "/etc/ssl/certs"};
    // The first bundle that holds certificates serves; the directories add to it.
    for (const auto& f : files) {
      if (auto data = os::ReadFile(f); !data.err && pool->AppendPEM(data.value) > 0) break;
    }
    std::vector<std::string> seenDirs;
    for (const auto& d : dirs) {
      char real[PATH_MAX];
      std::string canon = realpath(d.c_str(), real) ? real : d;
      if (std::find(seenDirs.begin(), seenDirs.end(), canon) != seenDirs.end()) continue;
      seenDirs.push_back(canon);
      AppendDirectory(*pool, d);
    }
    cachedErr = pool->Empty() ? Errorf("x509: no system root certificates in %s or %s", encoding::Join(files, ", "),
                                       encoding::Join(dirs, ", "))
                              : Error();
    // An empty pool is kept too: its error comes back without another search until either variable
    // changes.
    cached = pool;
    cachedKey = key;
  }
  return {std::make_shared<CertPool>(*cached), cachedErr};
}

}  // namespace net
