/*
 * Serves one folder over HTTP on a loopback port. ServeHTTP makes the request path absolute and
 * hands its cleaned form to serve, which opens it under root_ and then redirects, sends the file,
 * sends the folder's index.html or builds a listing. Two forms of the path travel together: the
 * cleaned one finds the file, while the one in the request still shows whether a trailing slash
 * was asked for. Errors in opening or examining the requested path end in fileError.
 */
#include "rivirivevi/fileserver.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <algorithm>

#include "platform/base/format.h"
#include "platform/http/servecontent.h"
#include "platform/http/url.h"
#include "platform/net/tcp.h"
#include "platform/os/file.h"
#include "platform/os/task.h"
#include "rivirivevi/templates.h"
#include "rivirivevi/diag.h"

namespace rivirivevi {

namespace {

// Lets ServeContent read an open file by offset. It borrows the file through a reference, so the
// RootFile has to outlive it.
class fileContent : public http::ContentSource {
 public:
  explicit fileContent(const os::RootFile& f) : f_(f) {}
  base::IOResult ReadAt(base::Bytes p, int64_t off) override { return f_.ReadAt(p, off); }

 private:
  const os::RootFile& f_;
};

// The last element of a URL path, trailing slashes ignored.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // With trailing slashes gone, "/a/b/" gives "b". A lone "/" passes the size check above
  // untouched and gives an empty name here.
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void serveFile(http::ResponseWriter& w, http::Request& r, const std::string& name, const os::RootFile& f,
               const os::FileInfo& fi) {
  fileContent content(f);
  http::ServeContent(w, r, name, fi.modTime, fi.size, content);
}

// Searches err for a SyscallError; 0 means none was found, which fileError answers with a 500.
int errnoOf(const base::Error& err) {
  const auto* s = base::As<base::SyscallError>(err);
  return s ? s->code() : 0;
}

}  // namespace

std::string humanSize(int64_t n) {
  constexpr int64_t unit = 1024;
  if (n < unit) return std::to_string(n) + " B";
  int64_t div = unit;
  int exp = 0;
  // Integer division picks the unit, the floating division below gives the decimal. For 1536, q
  // starts at 1, the loop is skipped and the result is "1.5 KiB"; for 1048576, q starts at 1024
  // and one pass leaves div 1048576 and exp 1, so "1.0 MiB". The largest int64_t stops at exp 5,
  // the last letter of the table.
  for (int64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
  return buf;
}

std::string entryHref(std::string_view name) {
  std::string href = http::EscapePath(name);
  // A colon left by EscapePath matters only ahead of the first slash: "a:b" becomes "./a:b", while
  // "dir/a:b" stays as it is.
  size_t colon = href.find(':'), slash = href.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) href = "./" + href;
  return href;
}

std::string cleanURLPath(std::string_view p) {
  // Used as a stack of views into p: a name is pushed, ".." pops one and does nothing on an empty
  // stack, so the result can't climb above "/". "/a/./b//../c/" pushes a and b, pops b, pushes c
  // and comes out as "/a/c".
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string_view part = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string listingTime(os::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the local tm rather than static storage, so listings built at the same time don't
  // overwrite each other's result.
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

void fileError(http::ResponseWriter& w, http::Request&, const base::Error& err) {
  // Tested ahead of the errno, so an escape gets its 403 whatever system error it may also carry.
  if (base::Is(err, os::ErrEscapesRoot())) {
    http::PlainError(w, "403 Forbidden", 403);
    return;
  }
  switch (errnoOf(err)) {
    case ENOENT:
    // ENOTDIR arises when a path runs through a plain file, as in "/a.txt/b"; to the visitor that
    // is simply not found.
    case ENOTDIR:
      http::PlainError(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      http::PlainError(w, "403 Forbidden", 403);
      return;
    default:
      http::PlainError(w, "500 Internal Server Error", 500);
  }
}

void localRedirect(http::ResponseWriter& w, http::Request& r, std::string target) {
  if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
  w.Headers().Set("Location", target);
  w.WriteHeader(301);
}

void brandedFileServer::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The leading slash makes the path non-empty, which serve relies on when it calls url.back().
  // Cleaning yields a separate string, because serve still needs the trailing slash that cleaning
  // drops.
  if (r.url.path.empty() || r.url.path.front() != '/') r.url.path = "/" + r.url.path;
  serve(w, r, cleanURLPath(r.url.path));
}

void brandedFileServer::serve(http::ResponseWriter& w, http::Request& r, const std::string& name) {
  auto [f, openErr] = root_.Open(name);
  if (openErr) {
    fileError(w, r, openErr);
    return;
  }
  auto [fi, statErr] = f->Stat();
  if (statErr) {
    fileError(w, r, statErr);
    return;
  }

  // Canonical forms, judged on the path as requested. The element is encoded like a
  // listing link, so names with "?", "#", "\" or ":" still redirect to themselves.
  const std::string& url = r.url.path;
  if (fi.isDir && url.back() != '/') {
    // Relative to the request's parent: "/a/docs" with target "docs/" leads to "/a/docs/". Without
    // the final slash, the relative links of the listing would resolve against "/a/" instead.
    localRedirect(w, r, entryHref(baseName(url)) + "/");
    return;
  }
  if (!fi.isDir && url.size() > 1 && url.back() == '/') {
    // Here the browser resolves against "/a/x.txt/", so one step up is needed: "../x.txt" leads to
    // "/a/x.txt".
    localRedirect(w, r, "../" + http::EscapePath(baseName(url)));
    return;
  }

  if (fi.isDir) {
    // The root is special-cased so that the path becomes "/index.html" and not "//index.html".
    std::string index = (name == "/" ? "" : name) + "/index.html";
    auto [idx, idxErr] = root_.Open(index);
    // An index that is missing, can't be opened or is itself a folder produces no error page; the
    // request falls through to the listing.
    if (!idxErr) {
      auto [ifi, ifiErr] = idx->Stat();
      if (!ifiErr && !ifi.isDir) {
        serveFile(w, r, index, *idx, ifi);
        return;
      }
    }
    serveDirListing(w, r, *f, name);
    return;
  }
  serveFile(w, r, name, *f, fi);
}

void brandedFileServer::serveDirListing(http::ResponseWriter& w, http::Request& r, const os::RootFile& dir,
                                        const std::string& name) {
  // The folder is read in full before the status goes out, so a failure here can still be answered
  // with a 500.
  auto [entries, err] = dir.ReadDir();
  if (err) {
    http::PlainError(w, "500 Internal Server Error", 500);
    return;
  }
  std::sort(entries.begin(), entries.end(), [](const os::FileInfo& a, const os::FileInfo& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.name < b.name;  // byte order: upper case before lower case
  });

  dirListData data;
  data.Path = name;
  data.ShowParent = name != "/";
  for (const os::FileInfo& e : entries) {
    dirEntry d;
    // The slash also ends up in the link, which then points straight at the folder's canonical
    // form and saves the 301 from serve.
    d.Name = e.name + (e.isDir ? "/" : "");
    d.Href = entryHref(d.Name);
    d.IsDir = e.isDir;
    d.Size = e.isDir ? "\xe2\x80\x94" : humanSize(e.size);
    d.Mod = listingTime(e.modTime);
    data.Entries.push_back(std::move(d));
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.WriteString(renderDirPage(data));
}

base::Result<startedFileServer> startFileServer(const std::string& path) {
  // Port 0 leaves the choice to the system. The number is read back from the bound listener, so it
  // is known before the server is created.
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (ln.err) return base::Errorf("files: listen: %w", ln.err);
  std::shared_ptr<net::Listener> listener = std::move(ln.value);

  startedFileServer out;
  out.port = listener->Port();
  out.server = std::make_shared<http::BackgroundServer>(
      "file-server", std::make_unique<http::Server>(std::make_shared<brandedFileServer>(path)), listener,
      [](const base::Error& err) { diag("file server error: %v", err); });
  diag("serving files from %s on 127.0.0.1:%d", path, out.port);
  return out;
}

}  // namespace rivirivevi
