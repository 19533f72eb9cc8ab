// The two HTML pages built into the program: "dir" (the file server's folder listing) and
// "pw" (the password gate's page). Every value is HTML-escaped; a value that fills a link
// goes through linkAttr.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rivirivevi {

// One row of the listing.
struct dirEntry {
  std::string Name;  // a folder's name ends in "/"
  std::string Href;  // Name as a relative link
  bool IsDir = false;
  std::string Size;  // "—" for a folder
  std::string Mod;   // local time, "2006-01-02 15:04"
};

struct dirListData {
  std::string Path;  // the cleaned request path of the folder
  bool ShowParent = false;
  std::vector<dirEntry> Entries;
};

// The listing page of a folder.
std::string renderDirPage(const dirListData& data);
// The password page: the form posts to action and carries next; errorText, when not
// empty, is shown above it.
std::string renderPasswordPage(std::string_view action, std::string_view next, std::string_view errorText);

// A link's address as the text of a quoted href or action attribute: HTML-escaped, or
// "#ZgotmplZ" when it names a scheme other than http, https or mailto, so data can never
// turn a link into script.
std::string linkAttr(std::string_view url);

}  // namespace rivirivevi
