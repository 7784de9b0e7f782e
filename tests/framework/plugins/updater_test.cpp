// Self-update against the HTTPS test server on 127.0.0.1, with a test CA
// and key pairs made by Debian's minisign when the test runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "framework/plugins/updater.hpp"
#include "platform/crypto.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/support.hpp"
#include "platform/whole_file.hpp"
#include "support/stale_temporary.hpp"

namespace quorlane::framework::plugins {
namespace {

namespace fs = std::filesystem;
using platform::read_whole_file;
using platform::write_file_atomically;
using platform::testing::run_tool;

std::string base64(std::string_view bytes) { return platform::base64_encode(bytes); }

// Turns an error result into an exception that carries its text, so a failed tool run stops the
// setup at once instead of leaving later steps without their files.
std::string must(std::expected<std::string, std::string> result) {
  if (!result) throw std::runtime_error(result.error());
  return *result;
}

// Everything the tests share, made once: CA, server, two key pairs, files.
class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once before the first test, and its order matters: the folders and certificates must
  // exist before the server starts, and origin_ is only known once it has. That is why the
  // manifests, which contain origin_ in their URLs, are written later by serve_manifest.
  static void SetUpTestSuite() {
    dir_ = new platform::testing::TempDir();
    const fs::path d = dir_->path();
    fs::create_directories(d / "www");
    fs::create_directories(d / "reports");
    platform::testing::make_loopback_certificates(d);
    const std::string p = d.string();
    // By default updater() trusts "good"; "other" exists to produce a signature from a valid but
    // wrong key. -W makes a secret key without a password, so signing never stops to ask for one.
    for (const char* name : {"good", "other"}) {
      must(run_tool({"minisign", "-G", "-W", "-p", p + "/" + name + ".pub", "-s", p + "/" + name + ".key"}));
    }

    // The new program, signed in both forms, a tampered copy, and one
    // signed with the other key.
    write(d / "www" / "quorlane-2.0.8", new_program());
    sign("good", d / "www" / "quorlane-2.0.8", d / "prehashed.minisig", false);
    sign("good", d / "www" / "quorlane-2.0.8", d / "legacy.minisig", true);
    sign("other", d / "www" / "quorlane-2.0.8", d / "other.minisig", false);
    std::string tampered = new_program();
    // Flips one bit in the middle and keeps the length, so a size check could not tell this copy
    // from the signed file; only the signature can.
    tampered[tampered.size() / 2] ^= 0x01;
    write(d / "www" / "tampered", tampered);

    auto started = platform::testing::start_https_test_server(d / "www", d / "reports", d, 240);
    if (!started) throw std::runtime_error(started.error());
    server_ = new platform::testing::Daemon(std::move(started->daemon));
    origin_ = started->origin;
  }
  static void TearDownTestSuite() {
    // The server goes first, because it serves from the directory that the next line deletes.
    delete server_;
    delete dir_;
  }

  static void write(const fs::path& path, std::string_view text) {
    if (!write_file_atomically(path, text)) throw std::runtime_error("cannot write " + path.string());
  }
  // Has to return the same bytes on every call: the tests compare the installed file and the
  // progress totals with a fresh copy. The loop stops at the first line that reaches 700 * 1024 =
  // 716800 bytes, which is large enough for the test to expect the download in more than one
  // piece.
  static std::string new_program() {
    // The literal is split because E is a hex digit: written together, the escape would read as
    // \x7fE instead of the byte 0x7f followed by "ELF".
    std::string bytes =
        "\x7f"
        "ELF the new program\n";
    for (int i = 0; bytes.size() < 700 * 1024; ++i) bytes += fmt::format("line {}\n", i);
    return bytes;
  }
  // Writes the signature to its own path outside www, so the server never offers it as a file; it
  // reaches the updater only inside a manifest. The text after -t becomes the trusted comment,
  // which the forged-comment case later edits.
  static void sign(const std::string& key, const fs::path& file, const fs::path& signature, bool legacy) {
    std::vector<std::string> argv = {"minisign", "-S",
                                     "-s",       (dir_->path() / (key + ".key")).string(),
                                     "-m",       file.string(),
                                     "-x",       signature.string(),
                                     "-t",       "quorlane 2.0.8 for linux-x86_64"};
    // Position 2 is just after "-S". The flag selects minisign's older form, which signs the file
    // itself rather than its hash.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    must(run_tool(argv));
  }
  // Takes the stem of a .minisig file made in the suite setup and encodes the whole file, comments
  // included, because a manifest carries it as one JSON string.
  static std::string signature(const std::string& name) {
    return base64(*read_whole_file(dir_->path() / (name + ".minisig"), UINT64_MAX));
  }

  // A manifest served under `name`, offering `version` with that file and signature.
  static std::string serve_manifest(const std::string& name, const std::string& version,
                                    const std::string& file, const std::string& signature_b64,
                                    const std::string& target = "linux-x86_64") {
    // Doubled braces are fmt's escape for a single one. The arguments go in without JSON escaping,
    // so they must not hold quotes or backslashes. The Windows entry has an empty signature, yet
    // the check succeeds on Linux, so entries for other platforms must not make a manifest fail.
    write(
        dir_->path() / "www" / name,
        fmt::format(
            R"({{"version":"{}","notes":"Faster scans","pub_date":"2025-05-01T10:00:00Z","platforms":{{"{}":)"
            R"({{"url":"{}/{}","signature":"{}"}},"windows-x86_64":{{"url":"https://x/y","signature":""}}}}}})",
            version, target, origin_, file, signature_b64));
    return origin_ + "/" + name;
  }

  // Every test shares dir_, so the file name includes the test's name to keep one test's install
  // from changing another's program. The old text is what tests look for when nothing may be
  // replaced.
  void SetUp() override {
    program_ = dir_->path() /
               fmt::format("installed-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    write(program_, "the old program");
  }

  // The key argument is the one the program trusts, not the one that signed the update; the
  // wrong-key cases depend on that difference. The helper throws on failure because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  Updater updater(const std::string& endpoint, const std::string& key = "good") {
    UpdaterSettings settings;
    settings.endpoints = {endpoint};
    settings.pubkey = base64(*read_whole_file(dir_->path() / (key + ".pub"), UINT64_MAX));
    settings.current_version = "2.0.7";
    settings.program = program_;
    auto made = Updater::make(std::move(settings), http_);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  // Raw pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, so the server and
  // keys last for the whole suite while each test gets a new fixture object.
  static platform::testing::TempDir* dir_;
  static platform::testing::Daemon* server_;
  static std::string origin_;
  // Trusts the CA made for this run. gtest builds each fixture object after SetUpTestSuite, so
  // dir_ is already set when this initializer reads it.
  platform::linux_backend::CurlHttpClient http_{{"quorlane-companion/2.0.7", dir_->path() / "ca.crt"}};
  fs::path program_;
};

platform::testing::TempDir* UpdaterTest::dir_ = nullptr;
platform::testing::Daemon* UpdaterTest::server_ = nullptr;
std::string UpdaterTest::origin_;

// Follows the full path of check, describe, download and install, once for each signature form.
TEST_F(UpdaterTest, ANewerSignedUpdateIsFoundDownloadedWithProgressAndInstalled) {
  for (const char* form : {"prehashed", "legacy"}) {
    // The first pass leaves the new program installed, so the second needs the old one back for
    // its check that a download replaces nothing.
    write(program_, "the old program");
    auto u = updater(serve_manifest(std::string(form) + ".json", "2.0.8", "quorlane-2.0.8", signature(form)));
    auto found = u.check(std::nullopt);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value()) << form;
    // Three layers come off here: the expected, the optional inside it, and the handle to the
    // update.
    FoundUpdate& update = ***found;
    // The 7 is an arbitrary id that must come back as rid. The current version comes from the
    // settings, the other fields from the manifest.
    const wire::Json described = update.describe(7);
    EXPECT_EQ(described["rid"], 7);
    EXPECT_EQ(described["currentVersion"], "2.0.7");
    EXPECT_EQ(described["version"], "2.0.8");
    EXPECT_EQ(described["date"], "2025-05-01T10:00:00Z");
    EXPECT_EQ(described["body"], "Faster scans");
    EXPECT_EQ(described["rawJson"]["platforms"]["linux-x86_64"]["url"], origin_ + "/quorlane-2.0.8");

    std::optional<std::uint64_t> length;
    std::uint64_t sum = 0;
    int steps = 0;
    bool finished = false;
    // The three callbacks receive the total length, the size of each piece and the end of the
    // download. The piece sizes must add up to the whole file, so they are increments and not
    // running totals.
    DownloadProgress progress{[&](auto l) { length = l; }, [&](std::uint64_t n) { sum += n, ++steps; },
                              [&] { finished = true; }};
    ASSERT_TRUE(u.download(update, progress));
    EXPECT_EQ(length, new_program().size());
    EXPECT_EQ(sum, new_program().size());
    EXPECT_GE(steps, 2);
    EXPECT_TRUE(finished);
    EXPECT_EQ(*read_whole_file(program_, UINT64_MAX), "the old program") << "a download replaces nothing";

    auto installed = u.install(update);
    ASSERT_TRUE(installed) << form << ": " << installed.error();
    EXPECT_EQ(*read_whole_file(program_, UINT64_MAX), new_program());
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u) << "the new program can run";
    // Installing uses up the downloaded bytes, so a second install without a new download has to
    // fail.
    EXPECT_EQ(u.install(update).error(), "install: the update has not been downloaded");
  }
}

// In every case the check and the download succeed and only install refuses, so the signature is
// judged at that last step, before the program file is touched.
TEST_F(UpdaterTest, NothingIsInstalledThatTheProgramsKeyDidNotSign) {
  struct Case {
    std::string name;
    std::string file;
    std::string signature;
    std::string key;
    std::string error;
  };
  const std::string good = *read_whole_file(dir_->path() / "prehashed.minisig", UINT64_MAX);
  std::string forged_comment = good;
  // Both texts are 14 characters long, so only the trusted comment changes. The signature over the
  // file still matches, which leaves the signature over the comment to expose the edit.
  forged_comment.replace(forged_comment.find("quorlane 2.0.8"), 14, "quorlane 9.9.9");
  // The keys are new on each run, so the ids in the expected messages have to be read from the
  // public key files.
  const std::string other_id = [] {
    // minisign names the key id at the end of the comment line.
    const std::string pub = *read_whole_file(dir_->path() / "other.pub", UINT64_MAX);
    const std::string comment = pub.substr(0, pub.find('\n'));
    return comment.substr(comment.rfind(' ') + 1);
  }();
  const std::string good_id = [] {
    // minisign names the key id at the end of the comment line.
    const std::string pub = *read_whole_file(dir_->path() / "good.pub", UINT64_MAX);
    const std::string comment = pub.substr(0, pub.find('\n'));
    return comment.substr(comment.rfind(' ') + 1);
  }();
  // Each case gives the manifest name, the served file, the base64 signature, the key the program
  // trusts and the exact error. For example, "not base64!" has 11 characters, and 11 leaves a
  // remainder of 3 when divided by 4, so decoding fails before any signature is parsed.
  for (const Case& c : {
           Case{"tampered", "tampered", signature("prehashed"), "good",
                "install: signature: it does not match the file"},
           Case{"legacy-tampered", "tampered", signature("legacy"), "good",
                "install: signature: it does not match the file"},
           Case{"wrong-key", "quorlane-2.0.8", signature("other"), "good",
                fmt::format("install: signature: made with the key {}, not with the program's key {}",
                            other_id, good_id)},
           Case{"program-key-other", "quorlane-2.0.8", signature("prehashed"), "other",
                fmt::format("install: signature: made with the key {}, not with the program's key {}",
                            good_id, other_id)},
           Case{"forged-comment", "quorlane-2.0.8", base64(forged_comment), "good",
                "install: signature: the trusted comment does not match its signature"},
           Case{"garbage", "quorlane-2.0.8", "not base64!", "good",
                "install: the signature: base64 text of a length that is no multiple of 4"},
           Case{"no-signature", "quorlane-2.0.8", "", "good",
                "install: signature: not the four lines of a signature file (comment, signature, trusted "
                "comment, "
                "global signature)"},
       }) {
    auto u = updater(serve_manifest(c.name + ".json", "2.0.8", c.file, c.signature), c.key);
    auto found = u.check(std::nullopt);
    ASSERT_TRUE(found && found->has_value()) << c.name;
    // No callbacks are passed, so a download has to work without anyone watching its progress.
    ASSERT_TRUE(u.download(***found, {})) << c.name;
    const auto installed = u.install(***found);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_EQ(*read_whole_file(program_, UINT64_MAX), "the old program") << c.name;
  }
}

TEST_F(UpdaterTest, AVersionThatIsNotNewerIsNoUpdate) {
  // Each of these ranks at or below 2.0.7: a leading v is accepted and ignored, a pre-release such
  // as 2.0.7-beta.1 comes before its release, and build metadata after + does not count.
  for (const char* version : {"2.0.7", "2.0.6", "v2.0.7", "2.0.7-beta.1", "1.99.99", "2.0.7+build.9"}) {
    auto u = updater(serve_manifest("old.json", version, "quorlane-2.0.8", signature("prehashed")));
    auto found = u.check(std::nullopt);
    // Having no update is a success that holds an empty optional, so an error must be ruled out
    // before the optional is looked at.
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
  // 2.0.8-rc.1 is a pre-release but still above 2.0.7, and 10.0.0 shows that the parts are
  // compared as numbers, since as text "10" would sort before "2".
  for (const char* version : {"2.0.8-rc.1", "2.1.0", "10.0.0"}) {
    auto u = updater(serve_manifest("new.json", version, "quorlane-2.0.8", signature("prehashed")));
    auto found = u.check(std::nullopt);
    ASSERT_TRUE(found && found->has_value()) << version;
  }
}

TEST_F(UpdaterTest, ABrokenManifestOrTransportIsAnError) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  // The text breaks off after the colon, its 31st character, which is the column the expected
  // error names.
  write(dir_->path() / "www" / "broken.json", R"({"version":"2.0.8","platforms":)");
  write(dir_->path() / "www" / "bad-version.json", R"({"version":"two","platforms":{}})");
  // The manifest itself arrives over HTTPS, but a plain HTTP download URL inside it already fails
  // the check, before any download.
  write(dir_->path() / "www" / "plain-http.json",
        R"({"version":"2.0.8","platforms":{"linux-x86_64":{"url":"http://127.0.0.1/x","signature":"a"}}})");
  const std::string other_target = serve_manifest("other-target.json", "2.0.8", "quorlane-2.0.8",
                                                  signature("prehashed"), "darwin-aarch64");
  // The missing.json case requests a URL with a query, and the expected message leaves the query
  // out, so a token in an endpoint does not end up in error texts.
  for (const Case& c : {
           Case{origin_ + "/broken.json", "manifest: EOF while parsing a value at line 1 column 31"},
           Case{origin_ + "/bad-version.json", "manifest: `two` is not a semantic version"},
           Case{origin_ + "/plain-http.json", "manifest: the file of linux-x86_64 is not offered over https"},
           Case{other_target, "manifest: version 2.0.8 has no entry for linux-x86_64"},
           Case{origin_ + "/missing.json?token=secret",
                "manifest fetch: " + origin_ + "/missing.json: HTTP status 404"},
           Case{"http://127.0.0.1:1/manifest.json", ""},
       }) {
    auto found = updater(c.endpoint).check(std::nullopt);
    ASSERT_FALSE(found) << c.endpoint;
    // An empty expected error marks the refused connection, where the text after the prefix comes
    // from the transport; only the prefix with the URL is compared.
    if (!c.error.empty()) {
      EXPECT_EQ(found.error(), c.error);
    } else {
      EXPECT_TRUE(found.error().starts_with("manifest fetch: http://127.0.0.1:1/manifest.json: "))
          << found.error();
    }
  }

  // Without the test CA the server's certificate is not trusted.
  platform::linux_backend::CurlHttpClient system_store({"quorlane-companion/2.0.7", {}});
  // Built by hand because updater() uses http_, which trusts the test CA. The manifest and key are
  // valid, so the certificate is the only thing left to refuse.
  UpdaterSettings settings;
  settings.endpoints = {serve_manifest("trusted.json", "2.0.8", "quorlane-2.0.8", signature("prehashed"))};
  settings.pubkey = base64(*read_whole_file(dir_->path() / "good.pub", UINT64_MAX));
  settings.current_version = "2.0.7";
  settings.program = program_;
  auto strict = Updater::make(settings, system_store);
  ASSERT_TRUE(strict);
  const auto refused = strict->check(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

// Both mistakes are reported by make, before any request, so the endpoint need not exist.
TEST_F(UpdaterTest, TheBuiltInSettingsMustBeReadable) {
  UpdaterSettings settings;
  settings.endpoints = {origin_ + "/x"};
  settings.current_version = "2.0.7";
  settings.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(Updater::make(settings, http_).error(),
            "the updater's public key: not a comment line and a key line");
  // A valid key replaces the bad one so that the version, which lacks its third number, is the
  // only thing wrong.
  settings.pubkey = base64(*read_whole_file(dir_->path() / "good.pub", UINT64_MAX));
  settings.current_version = "2.0";
  EXPECT_EQ(Updater::make(settings, http_).error(), "the program's version: `2.0` is not a semantic version");
}

// An empty path and a relative one are both refused; a relative path would depend on the current
// directory.
TEST(UpdaterPieces, ReplacingTheProgramNeedsItsAbsolutePath) {
  EXPECT_EQ(replace_program("", "x").error(), "the program's own path `` is not known");
  EXPECT_EQ(replace_program("quorlane", "x").error(), "the program's own path `quorlane` is not known");
  // Ties the suite to x86_64 Linux: this string is the key looked up under "platforms", and
  // serve_manifest uses it as its default target.
  EXPECT_EQ(update_target(), "linux-x86_64");
}

// Needs no server or keys, so it uses its own directory instead of the fixture. The planted file
// stands for one left by an interrupted install, and the next replacement must remove it as well
// as write the program.
TEST(UpdaterPieces, ReplacingTheProgramClearsWhatAKilledInstallLeft) {
  platform::testing::TempDir dir;
  const auto program = dir.path() / "quorlane";
  const auto stale = quorlane::testing::plant_stale_temporary(program);
  ASSERT_TRUE(replace_program(program, "new program"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(read_whole_file(program, UINT64_MAX).value_or(""), "new program");
}

}  // namespace
}  // namespace quorlane::framework::plugins
