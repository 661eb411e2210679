/*
 * Exercises the updater from its parts up to the whole: ordering version numbers, reading a
 * manifest, verifying minisign signatures, downloading over HTTPS, and swapping the program file
 * on disk. The pure functions are driven by tables of inputs, while the fixture tests run against
 * a local UpdateServer that also makes the signatures. Against that server the order is publish(),
 * then check(), then download(), because the offer returned by check() carries the address and
 * signature that download() uses. Failures come back as values with a message, and the tests
 * compare that text, so rewording an error in the updater means changing it here too.
 */
#include "update/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/unprivileged.h"
#include "fakes/update_server.h"

namespace mossgrove {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::UpdateServer;
using testing::write_file;

// A text that does not parse marks the test as failed but still yields a default SemVer, so the
// caller's remaining comparisons run and report as well.
SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

// Only neighbours are compared, in both directions, so the position in the list is the
// expectation. Numeric pre-release parts compare as numbers (beta.2 is below beta.11) and rank
// below words (alpha.1 is below alpha.beta); a release ranks above all its own pre-releases
// (1.0.0-rc.1 is below 1.0.0).
TEST(SemVer, OrdersReleasesAndPreReleases) {
  // Each is lower than the next.
  const char* ascending[] = {"0.9.9",         "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",         "1.0.1",        "1.0.10",        "1.9.0",
                             "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(compare_semver(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_semver(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
  }
  // Build metadata after the plus sign takes no part in precedence, so the two compare as equal
  // although their texts differ.
  EXPECT_EQ(compare_semver(v("1.0.1+build.1"), v("1.0.1+build.2")), std::strong_ordering::equal);
}

TEST(SemVer, RefusesWhatIsNoSemanticVersion) {
  // Among these are leading zeros in a core number and in a numeric pre-release part, empty
  // identifiers, and a trailing space. The last one has twenty nines, more than an unsigned 64-bit
  // integer can hold, so it must be refused rather than wrap round.
  for (const char* text : {"", "1.0", "1.0.0.0", "v1.0.1", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+",
                           "1.0.0 ", "1.x.0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
}

TEST(UpdateManifest, OffersOnlyANewerVersionWithThisPlatform) {
  const SemVer current = v("1.0.1");
  const std::string platform = "linux-x86_64";
  // The extra keys replace whole top-level values: an empty "platforms" object wipes out the
  // default entry, and a null "notes" stays in the text as a null.
  const auto manifest = [](const char* version, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m = {{"version", version},
                        {"pub_date", "2026-01-02T03:04:05Z"},
                        {"platforms", {{"linux-x86_64", {{"url", "https://example.org/p"}, {"signature", "s"}}}}}};
    m.update(extra);
    return m.dump();
  };
  struct Case {
    std::string text;
    std::optional<std::string> offered;  // version offered; none: no update
  };
  // The running version is 1.0.1. Its own pre-release 1.0.1-rc.2 ranks below it and gives no
  // offer, while 1.0.2-rc.1 ranks above it and is offered, so pre-releases are not filtered out.
  const Case cases[] = {
      {manifest("1.0.1"), std::nullopt},
      {manifest("1.0.0"), std::nullopt},
      {manifest("1.0.1-rc.2"), std::nullopt},
      {manifest("1.0.2-rc.1"), "1.0.2-rc.1"},
      {manifest("1.0.2", {{"notes", "Faster"}}), "1.0.2"},
      {manifest("1.0.2", {{"notes", nullptr}}), "1.0.2"},
      // An older release need not list this platform.
      {manifest("1.0.0", {{"platforms", nlohmann::json::object()}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto offer = read_update_manifest(c.text, current, platform);
    // Two layers are checked: the outer result says whether the manifest could be read, the inner
    // optional whether it holds an update. Having nothing newer is a success with an empty
    // optional, not an error.
    ASSERT_TRUE(offer) << c.text << ": " << offer.error();
    ASSERT_EQ(offer->has_value(), c.offered.has_value()) << c.text;
    if (c.offered) {
      EXPECT_EQ((*offer)->version, *c.offered);
      EXPECT_EQ((*offer)->url, "https://example.org/p");
    }
  }
  auto with_notes = read_update_manifest(manifest("1.0.2", {{"notes", "Faster"}}), current, platform);
  EXPECT_EQ((*with_notes)->notes, "Faster");
}

TEST(UpdateManifest, RefusesBrokenManifestsWithAClearText) {
  const SemVer current = v("1.0.1");
  const nlohmann::json good = {{"version", "1.0.2"},
                               {"platforms", {{"linux-x86_64", {{"url", "https://example.org/p"}, {"signature", "s"}}}}}};
  // Unlike update(), merge_patch() works recursively and deletes a key whose patch value is null.
  // So a null "version" tests a missing version, and a null "signature" removes just that field
  // and leaves the "url" beside it.
  const auto edited = [&](const nlohmann::json& patch) {
    nlohmann::json m = good;
    m.merge_patch(patch);
    return m.dump();
  };
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Each entry spoils one thing in a manifest that would otherwise be offered, so the message can
  // be traced to that one change. The entry with two platforms removes linux-x86_64 and adds
  // another, which shows that a package for a different platform does not count.
  const Case cases[] = {
      {"{\"version\": ", "not valid JSON"},
      {"[]", "not a JSON object"},
      {edited({{"version", nullptr}}), "no \"version\""},
      {edited({{"version", "1.2"}}), "\"1.2\" is not a semantic version"},
      {edited({{"notes", 5}}), "\"notes\" is not a text"},
      {edited({{"pub_date", "yesterday"}}), "not an RFC 3339 time"},
      {edited({{"platforms", nullptr}}), "no \"platforms\""},
      {edited({{"platforms", {{"linux-x86_64", nullptr}, {"windows-x86_64", {{"url", "https://e/p"}}}}}}),
       "offers version 1.0.2 but no package for linux-x86_64"},
      {edited({{"platforms", {{"linux-x86_64", {{"signature", nullptr}}}}}}), "needs a \"url\" and a \"signature\""},
      {edited({{"platforms", {{"linux-x86_64", {{"url", "http://example.org/p"}}}}}}),
       "must be an https address: http://example.org/p"},
  };
  for (const auto& c : cases) {
    auto offer = read_update_manifest(c.text, current, "linux-x86_64");
    ASSERT_FALSE(offer) << c.text;
    EXPECT_NE(offer.error().find(c.error_part), std::string::npos) << c.text << " gave: " << offer.error();
  }
}

// Signatures made by the minisign command, checked against its public key.
class Minisign : public ::testing::Test {
 protected:
  UpdateServer server;  // for its keys only
  TempDir dir;
  MinisignPublicKey key() { return parse_minisign_public_key(server.public_key()).value(); }
};

// Each alteration leaves the rest intact, so the exact message shows which check refused it: the
// signature over the data, the one over the trusted comment, or the key id.
TEST_F(Minisign, VerifiesBothSignatureFormsAndRefusesEveryAlteration) {
  const std::string data = "the new program\n";
  write_file(dir / "package", data);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = server.sign(dir / "package", legacy);
    EXPECT_TRUE(verify_minisign(key(), data, sig));

    auto tampered = verify_minisign(key(), data + "x", sig);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "The update signature does not match the downloaded package");

    std::string edited = sig;
    // The leading newline keeps the search from matching inside the "untrusted comment: " line.
    // The searched text is 18 characters long, so the insertion lands on the first character of
    // the comment itself, and the signature over the data stays valid.
    const auto at = edited.find("\ntrusted comment: ") + 18;
    edited.insert(at, "x");
    auto comment = verify_minisign(key(), data, edited);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error(), "The trusted comment of the update signature has been altered");
  }

  const auto other = server.make_key("other");
  auto other_key = parse_minisign_public_key(UpdateServer::public_key_of(other));
  ASSERT_TRUE(other_key) << other_key.error();
  // The signature is valid for this data but made by the second key, so the refusal has to come
  // from comparing key ids, and the message names both.
  auto wrong = verify_minisign(key(), data, server.sign(dir / "package", false, other));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The update is signed with key " + minisign_key_id_text(other_key->key_id) +
                               ", not with the update key " + minisign_key_id_text(key().key_id));
}

TEST_F(Minisign, PublicKeyMustBeTheBase64OfAKeyFile) {
  const std::string good = server.public_key();
  ASSERT_EQ(good.size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(good));
  const std::string not_base64 = std::string(151, 'A') + "!";
  // A key file whose key line names another algorithm.
  std::string file = *decode_base64(good);
  const auto line = file.find('\n') + 1;
  // The 56 base64 characters of the key line decode to 42 bytes: two for the algorithm, eight for
  // the key id and 32 for the key. Changing the second byte alters only the algorithm, and the
  // file is then encoded again so that both base64 layers remain valid.
  std::string raw = *decode_base64(std::string_view(file).substr(line, 56));
  raw[1] = 'X';
  const std::string other_algorithm = testing::base64_encode(file.substr(0, line) + testing::base64_encode(raw) + "\n");
  // The first two are one character too short and one too long. The next two have the right length
  // of 152 but are not valid base64, and the last decodes properly and fails only on its
  // algorithm.
  for (const std::string& bad : {good.substr(1), good + "A", not_base64, std::string(152, '='), other_algorithm}) {
    auto parsed = parse_minisign_public_key(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().starts_with("The update public key is not valid: ")) << parsed.error();
  }
}

class UpdaterAgainstServer : public ::testing::Test {
 protected:
  UpdateServer server;
  TempDir dir;

  Updater updater() {
    auto u = Updater::create(configured_update_settings());
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  // One call of the progress callback: the bytes in that piece, and the full size if the server
  // announced one.
  struct Chunk {
    std::size_t length;
    std::optional<std::uint64_t> total;
  };
};

TEST_F(UpdaterAgainstServer, ChecksTheManifestOverHttps) {
  // With nothing published yet, the check succeeds with no offer; value() would throw if it had
  // returned an error.
  EXPECT_EQ(updater().check().value(), std::nullopt);

  server.publish({.version = "1.0.2"});
  auto offer = updater().check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.0.2");
  EXPECT_EQ((*offer)->notes, std::nullopt);
}

TEST_F(UpdaterAgainstServer, RefusesAnUntrustedCertificateAndPlainHttp) {
  auto settings = configured_update_settings();
  // Without this CA file the test server's certificate cannot be verified, so the manifest request
  // fails before any manifest is read.
  settings.ca_file.reset();
  auto check = Updater::create(settings)->check();
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().starts_with("Could not fetch the update manifest: ")) << check.error();

  // Fresh settings bring the CA file back, leaving the address as the only difference. It is
  // refused in create(), before any request is made.
  settings = configured_update_settings();
  settings.endpoint = "http://127.0.0.1:1/manifest.json";
  auto created = Updater::create(settings);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "The update address must be an https address: http://127.0.0.1:1/manifest.json");
}

TEST_F(UpdaterAgainstServer, DownloadReportsEveryChunkWithOrWithoutALength) {
  // Large enough to arrive in several pieces.
  std::string package = "#!/bin/sh\n";
  package.append(300 * 1024, '#');
  write_file(dir / "package", package);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    server.publish({.version = "1.0.2", .package = dir / "package", .chunked = chunked});
    auto u = updater();
    auto offer = u.check().value().value();
    std::vector<Chunk> chunks;
    auto got = u.download(offer, [&](std::size_t n, std::optional<std::uint64_t> total) {
      chunks.push_back({n, total});
    });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, package);
    // At least two pieces prove that progress is reported during the transfer, not once at the
    // end. The package is 307210 bytes: a ten-byte first line plus 300 * 1024.
    ASSERT_GE(chunks.size(), 2u);
    std::size_t sum = 0;
    for (const auto& c : chunks) {
      EXPECT_GT(c.length, 0u);
      sum += c.length;
      if (chunked) {
        // A chunked response announces no length, so the total must be absent rather than zero or
        // a running sum.
        EXPECT_EQ(c.total, std::nullopt);
      } else {
        EXPECT_EQ(c.total, package.size());
      }
    }
    EXPECT_EQ(sum, package.size());
  }
}

TEST_F(UpdaterAgainstServer, DownloadFailsOnAnErrorStatusOrABadSignature) {
  server.publish({.version = "1.0.2"});
  auto u = updater();
  auto offer = u.check().value().value();

  auto missing = offer;
  missing.url = server.url("no-such-package");
  std::size_t chunks = 0;
  auto not_found = u.download(missing, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; });
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "`Download request failed with status: 404 Not Found`");
  // The body of an error response must not be counted as progress.
  EXPECT_EQ(chunks, 0u);

  // A signature of other bytes by the right key.
  write_file(dir / "other", "something else");
  auto forged = offer;
  forged.signature = server.sign(dir / "other");
  // An empty callback is allowed. The package address is still the good one, so the download
  // completes and only the signature check can refuse it.
  auto refused = u.download(forged, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The update signature does not match the downloaded package");
}

TEST(SignedReleaseVersion, IsTheSecondWordOfATrustedCommentNamingTheProgram) {
  // Words are separated by any run of spaces or tabs, and whatever follows the second word is
  // ignored.
  const std::pair<const char*, const char*> good[] = {
      {"mossgrove 1.0.2", "1.0.2"},
      {"mossgrove  2.0.0-rc.1 built 2026-12-16", "2.0.0-rc.1"},
      {"mossgrove\t1.0.2", "1.0.2"},
  };
  for (const auto& [comment, version] : good) EXPECT_EQ(signed_release_version(comment).value_or("?"), version) << comment;
  // minisign's own default comment, another program's, no version, a version
  // that is none.
  for (const char* comment : {"timestamp:1765900000\tfile:mossgrove-1.0.2\thashed", "other 1.0.2", "mossgrove",
                              "mossgrove v1.0.2", "MossGrove 1.0.2", ""}) {
    auto refused = signed_release_version(comment);
    ASSERT_FALSE(refused) << comment;
    EXPECT_EQ(refused.error(),
              "The update signature does not name the release's version: its trusted comment must read "
              "\"mossgrove <version>\"");
  }
}

// The manifest's version is not signed: a package validly signed for an older
// release, offered under a newer number, is refused after the download.
TEST_F(UpdaterAgainstServer, APackageSignedForAnotherVersionIsRefused) {
  // The signed version must equal the offered one; being newer than the running program is not
  // enough. 9.9.8 is refused although it is above 1.0.2, which other tests here see offered as an
  // update.
  for (const char* signed_version : {"0.9.0", "1.0.1", "9.9.8"}) {
    server.publish({.version = "9.9.9", .signed_version = signed_version});
    auto u = updater();
    auto offer = u.check().value().value();
    EXPECT_EQ(offer.version, "9.9.9");
    auto refused = u.download(offer, {});
    ASSERT_FALSE(refused) << signed_version;
    EXPECT_EQ(refused.error(), std::string("The update package is signed as version ") + signed_version +
                                   ", not as the offered version 9.9.9");
  }
  // The counterpart: the same offer without a differing signed version downloads, so the refusals
  // above came from the mismatch alone.
  server.publish({.version = "9.9.9"});
  auto u = updater();
  EXPECT_TRUE(u.download(u.check().value().value(), {}));
}

// A server that sends two bytes at a time would hold the download for hours.
TEST_F(UpdaterAgainstServer, ATricklingDownloadEndsWithAClearError) {
  write_file(dir / "package", "#!/bin/sh\n" + std::string(64 * 1024, '#'));
  server.publish({.version = "1.0.2", .package = dir / "package", .served = "trickle"});
  struct Case {
    std::chrono::milliseconds deadline, window;
    std::uint64_t min_bytes;
    std::string error;
  } cases[] = {
      {std::chrono::hours(1), std::chrono::seconds(2), 1024,
       "Could not download the update: less than 1024 bytes arrived in 2 seconds"},
      {std::chrono::seconds(3), std::chrono::seconds(60), 1,
       "Could not download the update: it did not finish within 3 seconds"},
  };
  for (const auto& c : cases) {
    auto settings = configured_update_settings();
    settings.download_deadline = c.deadline;
    settings.stall_window = c.window;
    settings.stall_min_bytes = c.min_bytes;
    auto u = Updater::create(settings).value();
    std::size_t received = 0;
    auto got = u.download(u.check().value().value(), [&](std::size_t n, auto) { received += n; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Some bytes did arrive, so a limit cut off a running transfer; it was not a connection that
    // never started.
    EXPECT_GT(received, 0u);
  }
}

TEST(InstallProgram, ReplacesTheFileKeepingItsModeAndLeavesNothingElse) {
  TempDir dir;
  const auto program = dir / "mossgrove";
  write_file(program, "old program");
  // An unusual mode, so that a replacement created with default permissions would be noticed.
  ASSERT_EQ(chmod(program.c_str(), 0750), 0);
  ASSERT_TRUE(install_program(program, "new program"));
  EXPECT_EQ(read_file(program), "new program");
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Listing the directory would reveal a temporary file left behind by the replacement.
  EXPECT_EQ(names, std::vector<std::string>{"mossgrove"});
}

TEST(InstallProgram, AProgramTheUserCannotReplaceIsAnErrorAndStaysWhole) {
  TempDir dir;
  const auto program = dir / "bin/mossgrove";
  write_file(program, "old program");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // Owned by root, as under /usr/bin: an ordinary user may run it but not replace it.
  auto result = testing::run_unprivileged([&] { return install_program(program, "new program"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot replace " + program.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(program), "old program");
  // The failed attempt must not leave a partly written file beside the program either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "bin"), {}), 1);

  // This call runs with the test's own rights, not through run_unprivileged, and expects the
  // message about emptiness. An empty package must never overwrite the program.
  auto empty = install_program(program, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "The update package is empty");
  EXPECT_EQ(read_file(program), "old program");
}

}  // namespace
}  // namespace mossgrove
