/*
 * Checks how the saved sign-in is written, read back and ranked against other key sources, using
 * real files in a throwaway home folder. The fixture points HOME there and fixes the time zone and
 * the umask, so that timestamps and permission bits can be compared exactly. Save tests inspect
 * the bytes, the modes and the temporary name beside the file; load tests write texts by hand and
 * check the value or the error. The last test needs no files and sends times through the encoder
 * and decoder.
 */
#include "rivirivevi/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/testenv.h"

namespace rivirivevi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that can't be opened gives an empty string, so a comparison fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Creates or truncates the file and closes it before returning. An existing file keeps its mode,
// which is why tests set permissions in a separate step.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

mode_t modeOf(const fs::path& p) {
  // lstat reports on a link itself instead of its target. The mask drops the file type bits, so a
  // regular file's 0100600 compares as 0600.
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    env.set("HOME", home.string());
    env.unset("VELMOR_API_KEY");
    // In this notation the sign is reversed: -05:30 lies east of UTC. A time of 14:07:09 UTC is
    // therefore written as 19:37:09+05:30, which also exercises an offset with minutes.
    env.set("TZ", "XYZ-05:30");
    // With this mask a plain create would give 0644 for files and 0755 for folders, so the 0600
    // and 0700 expected below can't come about by default.
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    fs::remove_all(home);
  }
  fs::path dir() const { return home / ".velmor"; }
  fs::path file() const { return dir() / "config.json"; }

  fs::path home;
  scopedEnv env;
  mode_t oldMask = 0;
};

// The instant is in UTC. Its 120 ms must come out as .12, without the trailing zero.
const os::WallTime kSaved = sys_days(year{2024} / 3 / 5) + 14h + 7min + 9s + 120ms;

TEST_F(ConfigTest, SaveWritesAPrivateFileInAPrivateFolder) {
  auto [path, err] = saveVelmorAuthConfig({"vk_123<&>", "https://app.velmor.dev", kSaved});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(path, file().string());
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"api_key\": \"vk_123\\u003c\\u0026\\u003e\",\n"
            "  \"portal_url\": \"https://app.velmor.dev\",\n"
            "  \"created_at\": \"2024-03-05T19:37:09.12+05:30\"\n"
            "}");

  auto [cfg, lerr] = loadVelmorAuthConfig();
  ASSERT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(cfg.APIKey, "vk_123<&>");
  EXPECT_EQ(cfg.PortalURL, "https://app.velmor.dev");
  EXPECT_EQ(cfg.CreatedAt, kSaved);
}

TEST_F(ConfigTest, SaveNeverFollowsOrReusesWhatStandsAtTheTemporaryName) {
  fs::create_directories(dir());
  const fs::path tmp = file().string() + ".tmp";

  // A planted link: its target must stay untouched.
  const fs::path victim = home / "victim";
  spit(victim, "keep me");
  // A known mode on the target lets the test notice a chmod made through the link, not only a
  // write.
  fs::permissions(victim, fs::perms(0644));
  fs::create_symlink(victim, tmp);
  ASSERT_FALSE(saveVelmorAuthConfig({"k1", "", kSaved}).err);
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(modeOf(victim), 0644u);
  // Had the save renamed the planted link into place, config.json would now be a link to the
  // victim.
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(modeOf(file()), 0600u);

  // A stale, readable temporary file and an old world-readable configuration file.
  spit(tmp, "stale");
  // Set explicitly, since the umask would have reduced it to 0644. Neither this mode nor the old
  // file's may survive in the saved file.
  fs::permissions(tmp, fs::perms(0666));
  fs::permissions(file(), fs::perms(0644));
  ASSERT_FALSE(saveVelmorAuthConfig({"k2", "", kSaved}).err);
  EXPECT_EQ(modeOf(file()), 0600u);
  // symlink_status looks at the name itself; following it would report a dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_EQ(loadVelmorAuthConfig().value.APIKey, "k2");
}

TEST_F(ConfigTest, SaveKeepsAnExistingFolderAndReportsAFolderItCannotMake) {
  fs::create_directories(dir());
  // Differs from the 0700 a new folder gets, so tightening an existing folder would show.
  fs::permissions(dir(), fs::perms(0755));
  ASSERT_FALSE(saveVelmorAuthConfig({"k", "", kSaved}).err);
  EXPECT_EQ(modeOf(dir()), 0755u);

  fs::remove_all(dir());
  spit(dir(), "a file where the folder goes");
  auto [path, err] = saveVelmorAuthConfig({"k", "", kSaved});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "create " + dir().string() + ": mkdir " + dir().string() + ": not a directory");
}

TEST_F(ConfigTest, LoadReportsMissingAndMalformedFiles) {
  auto missing = loadVelmorAuthConfig();
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Message(), "open " + file().string() + ": no such file or directory");

  fs::create_directories(dir());
  // Unknown keys are ignored and null counts as not set, but a wrong type or an impossible date
  // such as 30 February rejects the whole file, even when api_key is good.
  struct tc {
    std::string text;
    bool ok;
    std::string key;
  } cases[] = {
      {R"({"api_key":"a","extra":{"x":1}})", true, "a"},
      {R"({"api_key":null,"created_at":null})", true, ""},
      {R"({"api_key":"a","created_at":"2024-03-05T14:07:09Z"})", true, "a"},
      {"null", true, ""},
      {R"({"api_key":5})", false, ""},
      {R"({"portal_url":true,"api_key":"a"})", false, ""},
      {R"({"api_key":"a","created_at":"yesterday"})", false, ""},
      {R"({"api_key":"a","created_at":"2024-02-30T00:00:00Z"})", false, ""},
      {R"(["api_key"])", false, ""},
      {R"({"api_key":"a")", false, ""},
  };
  for (const tc& c : cases) {
    spit(file(), c.text);
    auto [cfg, err] = loadVelmorAuthConfig();
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Message();
    if (c.ok) EXPECT_EQ(cfg.APIKey, c.key) << c.text;
    else EXPECT_THAT(err.Message(), ::testing::StartsWith("parse " + file().string() + ": ")) << c.text;
  }
}

TEST_F(ConfigTest, ResolveAPIKeyTakesTheFirstNonEmptySource) {
  fs::create_directories(dir());
  // An empty flag or variable counts as absent. A malformed or missing file yields an empty key,
  // not an error.
  struct tc {
    std::string flag, env;
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {"from-flag", "from-env", R"({"api_key":"from-file"})", "from-flag"},
      {"", "from-env", R"({"api_key":"from-file"})", "from-env"},
      {"", "", R"({"api_key":"from-file"})", "from-file"},
      {"", "", R"({"api_key":5})", ""},
      {"", "", "not json", ""},
      {"", "", std::nullopt, ""},
  };
  for (const tc& c : cases) {
    env.set("VELMOR_API_KEY", c.env);
    // The file of the row before is still there, so a row without one has to remove it.
    if (c.file) spit(file(), *c.file);
    else fs::remove(file());
    EXPECT_EQ(resolveAPIKey(c.flag), c.want) << c.flag << "/" << c.env << "/" << c.file.value_or("(none)");
  }
}

TEST(ConfigEncoding, CreatedAtKeepsUpToNineFractionDigits) {
  scopedEnv env;
  env.set("TZ", "UTC");
  const os::WallTime whole = sys_days(year{2024} / 1 / 2) + 3h;
  // Trailing zeros are dropped but leading ones stay: 5 ms is .005, and a whole second has no
  // fraction at all.
  struct tc {
    os::WallTime t;
    std::string want;
  } cases[] = {
      {whole, "2024-01-02T03:00:00Z"},
      {whole + 5ms, "2024-01-02T03:00:00.005Z"},
      {whole + 123456789ns, "2024-01-02T03:00:00.123456789Z"},
  };
  for (const tc& c : cases) {
    auto j = nlohmann::json::parse(encodeVelmorAuthConfig({"k", "p", c.t}));
    EXPECT_EQ(j["created_at"], c.want);
    EXPECT_EQ(decodeVelmorAuthConfig(encodeVelmorAuthConfig({"k", "p", c.t})).value.CreatedAt, c.t);
  }
}

}  // namespace
}  // namespace rivirivevi
