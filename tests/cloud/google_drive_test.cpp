/*
 * Runs the Google Drive backend, its factory and the MD5 helper over real HTTP against servers
 * inside the test process. In most cases a FakeDrive is set up, backend_for points a backend at
 * it, and the test then compares both sides: the returned value or error text, and the files and
 * requests the fake recorded. Faults have to be set in the fake before the call that should meet
 * them. The token cases at the end use TokenEndpoint instead, a bare server whose handler decides
 * the answer.
 */
#include "cloud/google_drive.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "cloud/cloud.h"
#include "fakes/fake_drive.h"
#include "fakes/temp_dir.h"

namespace mossgrove {
namespace {

using testing::FakeDrive;
using testing::FakeDriveFaults;
using testing::TempDir;
using testing::md5_hex;
using testing::write_file;

constexpr std::uint64_t MiB = 1024 * 1024;

// Builds through the factory, as the application would, and hands ownership to the caller.
// Requests go to the fake's own endpoints, so the fake has to stay alive as long as the backend is
// used.
std::unique_ptr<CloudBackend> backend_for(const FakeDrive& drive, HttpTimeouts timeouts = {}) {
  CloudCredentials creds{drive.client_id, drive.client_secret};
  auto b = create_cloud_backend(CloudProvider::GoogleDrive, creds, drive.endpoints(), timeouts);
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

// Gives repeatable bytes in a cycle of 23 letters: with seed 'a', index 0 is 'a', index 1 is 'h'
// and index 4 is 'f' (28 % 23 = 5). One MiB further on the sum grows by 7 * 1048576 + 256, which
// is 22 modulo 23, so two neighbouring chunks that swap places differ in every byte. Seeds 'a' and
// 'b' also differ in every byte.
std::string pattern_bytes(std::uint64_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
  return s;
}

// Copies the matching requests in the order the fake lists them, so tests can use an index or
// back() to pick one.
std::vector<testing::RecordedRequest> of_method(const FakeDrive& drive, const std::string& method) {
  std::vector<testing::RecordedRequest> out;
  for (auto& r : drive.requests()) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

TEST(CloudBackendFactory, RefusesProvidersWithoutImplementation) {
  struct Case {
    CloudProvider provider;
    const char* text;
  } cases[] = {
      {CloudProvider::OneDrive, "OneDrive is not yet implemented. This feature is coming soon."},
      {CloudProvider::Dropbox, "Dropbox is not yet implemented. This feature is coming soon."},
  };
  for (const auto& c : cases) {
    auto b = create_cloud_backend(c.provider, CloudCredentials{});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), c.text);
  }
  EXPECT_EQ(fmt::format("{}", CloudProvider::GoogleDrive), "GoogleDrive");
}

// An unset value takes the built-in default, separately for each field. An empty string counts as
// configured and is kept, as the last row shows.
TEST(CloudBackendFactory, ConfiguredClientValuesFallBackOneByOne) {
  struct Case {
    CloudCredentials creds;
    std::string id;
    std::string secret;
  } cases[] = {
      {{std::nullopt, std::nullopt}, default_google_client_id(), default_google_client_secret()},
      {{"mine", std::nullopt}, "mine", default_google_client_secret()},
      {{std::nullopt, "s3"}, default_google_client_id(), "s3"},
      {{"", ""}, "", ""},
  };
  for (const auto& c : cases) {
    auto b = create_cloud_backend(CloudProvider::GoogleDrive, c.creds);
    ASSERT_TRUE(b.has_value());
    auto* drive = dynamic_cast<GoogleDriveBackend*>(b->get());
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->client_id(), c.id);
    EXPECT_EQ(drive->client_secret(), c.secret);
  }
}

TEST(CloudEndpoints, EnvironmentOverridesTheBuiltInAddressesOnlyInTestBuilds) {
  auto built_in = cloud_endpoints();
  EXPECT_EQ(built_in.auth_url, MOSSGROVE_OAUTH_AUTH_URL);
  // The environment belongs to the whole process, so the variables are removed again right after
  // the three look-ups, before later tests can see them.
  setenv("MOSSGROVE_DRIVE_UPLOAD_URL", "http://127.0.0.1:1", 1);
  setenv("MOSSGROVE_OAUTH_TOKEN_URL", "http://127.0.0.1:2/token", 1);
  // The argument forces overrides on or off, and the call without one follows the build, which the
  // conditional check at the end confirms. The API address has no variable set here and therefore
  // keeps its built-in value even with overrides on.
  auto overridden = cloud_endpoints(true);
  auto shipped = cloud_endpoints(false);
  auto this_build = cloud_endpoints();
  unsetenv("MOSSGROVE_DRIVE_UPLOAD_URL");
  unsetenv("MOSSGROVE_OAUTH_TOKEN_URL");
  EXPECT_EQ(overridden.drive_upload_url, "http://127.0.0.1:1");
  EXPECT_EQ(overridden.token_url, "http://127.0.0.1:2/token");
  EXPECT_EQ(overridden.drive_api_url, built_in.drive_api_url);
  EXPECT_EQ(shipped.drive_upload_url, MOSSGROVE_DRIVE_UPLOAD_URL);
  EXPECT_EQ(shipped.token_url, MOSSGROVE_OAUTH_TOKEN_URL);
#if MOSSGROVE_TEST_HOOKS
  EXPECT_EQ(this_build.token_url, overridden.token_url);
#else
  EXPECT_EQ(this_build.token_url, shipped.token_url);
#endif
}

TEST(GoogleDriveToken, RefreshSendsTheClientAndGivesTheAccessToken) {
  FakeDrive drive;
  auto b = backend_for(drive);
  auto token = b->refresh_access_token(drive.refresh_token);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, drive.access_token);
  auto posts = of_method(drive, "POST");
  ASSERT_EQ(posts.size(), 1u);
  // Compared as one string, so the order of the form fields counts as well. The client identifies
  // itself in this form, which is why the request carries no authorization header.
  EXPECT_EQ(posts[0].body, "client_id=test-client&client_secret=test-secret&refresh_token=refresh-token-1"
                           "&grant_type=refresh_token");
  EXPECT_FALSE(posts[0].header("authorization").has_value());
}

TEST(GoogleDriveToken, FailuresGiveTheirTextsWithoutTheToken) {
  FakeDrive drive;
  auto b = backend_for(drive);
  // The server's answer is quoted in the error, so the text is also searched for the token that
  // was sent.
  auto refused = b->refresh_access_token("wrong-token");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            R"(Token refresh failed (400 Bad Request): {"error":"invalid_grant","error_description":"Bad Request"})");
  EXPECT_EQ(refused.error().find("wrong-token"), std::string::npos);

  // 599 has no standard reason phrase, so the message has to fall back to a placeholder.
  drive.set_faults(FakeDriveFaults{.token_status = 599});
  auto odd = b->refresh_access_token(drive.refresh_token);
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error().starts_with("Token refresh failed (599 <unknown status code>): ")) << odd.error();

  // A configured empty client identifier goes out as it is and is refused.
  auto empty = create_cloud_backend(CloudProvider::GoogleDrive, CloudCredentials{"", ""}, drive.endpoints(), {});
  // Clears the 599 fault; otherwise the fake would give that answer without judging the empty
  // client values.
  drive.set_faults({});
  auto r = (*empty)->refresh_access_token(drive.refresh_token);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Token refresh failed (400 Bad Request)"));
  EXPECT_EQ(of_method(drive, "POST").back().body,
            "client_id=&client_secret=&refresh_token=refresh-token-1&grant_type=refresh_token");
}

TEST(GoogleDriveToken, AnswerWithoutAccessTokenOrServerIsAnError) {
  FakeDrive drive;
  // With this fault the request succeeds at the HTTP level, but the body has no token in it.
  drive.set_faults(FakeDriveFaults{.token_status = 200});
  auto r = backend_for(drive)->refresh_access_token(drive.refresh_token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to parse token response: missing field `access_token`");

  CloudEndpoints dead = drive.endpoints();
  // Nothing is expected to listen on port 1, so the connection itself fails. The two prefixes tell
  // the cases apart: "Failed to refresh token" when no usable answer arrived, "Token refresh
  // failed" when the server answered with an error status.
  dead.token_url = "http://127.0.0.1:1/token";
  GoogleDriveBackend nobody(drive.client_id, drive.client_secret, dead, {});
  auto d = nobody.refresh_access_token("secret-refresh");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().starts_with("Failed to refresh token: ")) << d.error();
  EXPECT_EQ(d.error().find("secret-refresh"), std::string::npos);
}

// A server that accepts connections and never answers: the stall limit must
// end the request instead of leaving the run waiting for ever.
TEST(GoogleDriveToken, SilentServerEndsWithAnErrorInsteadOfHanging) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port; getsockname reads it back below.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // There is no accept call. The kernel completes connections from the listen queue by itself, so
  // the client connects and sends, and then waits for an answer that does not come.
  ASSERT_EQ(::listen(sock, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Short limits keep the test to a few seconds.
  GoogleDriveBackend b("id", "secret", CloudEndpoints{url, url + "/token", url, url},
                       HttpTimeouts{std::chrono::seconds(2), std::chrono::seconds(1)});
  auto r = b.refresh_access_token("rt");
  ::close(sock);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to refresh token: ")) << r.error();
}

TEST(GoogleDriveFolder, FindsOrCreatesOneTopLevelFolder) {
  FakeDrive drive;
  auto b = backend_for(drive);
  // Slashes around the name are dropped, so this and the plain name below must lead to the same
  // folder.
  auto first = b->ensure_folder(drive.access_token, "/MossGrove/");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto again = b->ensure_folder(drive.access_token, "MossGrove");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  auto folders = drive.files();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].name, "MossGrove");

  // A quote reaches the query escaped, the creation body unchanged; a slash
  // inside stays part of the one folder's name.
  for (std::string name : {"Q'1 reports", "Backups/Photos", "back\\slash"}) {
    auto id = b->ensure_folder(drive.access_token, name);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*b->ensure_folder(drive.access_token, name), *id);
  }
  // MossGrove plus the three names of the loop. The second ensure_folder call for each name adds
  // nothing.
  EXPECT_EQ(drive.files().size(), 4u);
  EXPECT_EQ(drive.files()[1].name, "Q'1 reports");
}

TEST(GoogleDriveFolder, UsesTheFirstListedFolderOfThatName) {
  FakeDrive drive;
  auto first = drive.add_folder("Shared");
  drive.add_folder("Shared");
  auto b = backend_for(drive);
  EXPECT_EQ(*b->ensure_folder(drive.access_token, "Shared"), first);
}

TEST(GoogleDriveFolder, FailuresCreateNothingAndGiveTheirTexts) {
  FakeDrive drive;
  auto b = backend_for(drive);
  // The refused search has to end the call. Treating it as "not found" would go on to create a
  // folder, and repeated runs could pile up duplicates.
  auto expired = b->ensure_folder("expired-token", "MossGrove");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().starts_with("Failed to parse search response: ")) << expired.error();
  EXPECT_EQ(expired.error().find("expired-token"), std::string::npos);
  EXPECT_TRUE(drive.files().empty());

  // Here the search works and finds nothing, so the error comes from the creation step.
  drive.set_faults(FakeDriveFaults{.refuse_folder_create = true});
  auto refused = b->ensure_folder(drive.access_token, "MossGrove");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to parse create response: missing field `id`");
}

// The result has two layers: the outer one fails when the look-up itself fails, while the inner
// optional is empty when there is no such file or the file has no checksum.
TEST(GoogleDriveChecksum, LooksUpTheFirstFileOfThatNameInTheFolder) {
  FakeDrive drive;
  auto folder = drive.add_folder("MossGrove");
  auto other = drive.add_folder("Other");
  drive.add_file(folder, "docs/a.txt", "first");
  drive.add_file(folder, "docs/a.txt", "second");
  drive.add_file(folder, "native", "", /*has_md5=*/false);
  drive.add_file(folder, "native", "x");
  drive.add_file(other, "b.txt", "elsewhere");
  auto b = backend_for(drive);

  struct Case {
    std::string name;
    std::optional<std::string> md5;
  } cases[] = {
      {"docs/a.txt", md5_hex("first")},
      {"native", std::nullopt},  // the first has none, though the second has one
      {"b.txt", std::nullopt},   // in another folder
      {"a.txt", std::nullopt},   // only the whole relative path names the file
      {"it's", std::nullopt},
  };
  for (const auto& c : cases) {
    auto md5 = b->get_remote_md5(drive.access_token, folder, c.name);
    ASSERT_TRUE(md5.has_value()) << c.name << ": " << md5.error();
    EXPECT_EQ(*md5, c.md5) << c.name;
  }
  auto refused = b->get_remote_md5("bad", folder, "docs/a.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to parse response: ")) << refused.error();
}

// The switch to chunks comes at exactly 5 MiB: one byte less is still a single request, 5 MiB
// itself takes five chunks of 1 MiB, and 6 MiB + 100 takes seven, the last with 100 bytes.
TEST(GoogleDriveUpload, SmallFilesGoAsOneMultipartRequestLargeOnesInChunks) {
  TempDir dir;
  FakeDrive drive;
  auto folder = drive.add_folder("MossGrove");
  auto b = backend_for(drive);

  struct Case {
    std::uint64_t size;
    std::size_t chunks;  // 0: multipart
  } cases[] = {{0, 0}, {10, 0}, {5 * MiB - 1, 0}, {5 * MiB, 5}, {6 * MiB + 100, 7}};
  for (const auto& c : cases) {
    // Drops the requests of the previous size, so the counts below belong to this upload alone.
    drive.clear_requests();
    const std::string name = "sizes/file-" + std::to_string(c.size) + ".bin";
    const std::string bytes = pattern_bytes(c.size);
    write_file(dir / name, bytes);
    auto up = b->upload_file(drive.access_token, folder, dir / name, name);
    ASSERT_TRUE(up.has_value()) << c.size << ": " << up.error();

    auto stored = drive.files_in(folder);
    auto it = std::find_if(stored.begin(), stored.end(), [&](auto& f) { return f.name == name; });
    ASSERT_NE(it, stored.end()) << c.size;
    EXPECT_EQ(it->content.size(), bytes.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(it->content == bytes) << c.size;

    auto puts = of_method(drive, "PUT");
    EXPECT_EQ(puts.size(), c.chunks) << c.size;
    for (std::size_t i = 0; i < puts.size(); ++i) {
      // Ranges are inclusive and the last one is cut to the file's end. For 6 MiB + 100 the
      // seventh chunk is "bytes 6291456-6291555/6291556".
      const std::uint64_t first = i * MiB;
      const std::uint64_t last = std::min<std::uint64_t>(first + MiB, c.size) - 1;
      EXPECT_EQ(puts[i].header("content-range"), "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                      "/" + std::to_string(c.size));
      // Chunks go to the session address without the bearer token.
      EXPECT_FALSE(puts[i].header("authorization").has_value());
    }
    if (c.chunks == 0) {
      auto posts = of_method(drive, "POST");
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].query.at("uploadType"), "multipart");
      EXPECT_TRUE(posts[0].header("content-type")->starts_with("multipart/form-data; boundary="));
    }
  }
}

TEST(GoogleDriveUpload, SameNameInDifferentFoldersStaysApartAndChangesUpdateInPlace) {
  TempDir dir;
  FakeDrive drive;
  auto folder = drive.add_folder("MossGrove");
  auto b = backend_for(drive);
  // Both versions have the same size, so only their content tells them apart. At 5 MiB + 3 they
  // take the chunked path, while the small files cover the multipart one.
  const std::string big_v1 = pattern_bytes(5 * MiB + 3, 'a');
  const std::string big_v2 = pattern_bytes(5 * MiB + 3, 'b');
  write_file(dir / "a/x.txt", "from a");
  write_file(dir / "b/x.txt", "from b");
  write_file(dir / "big.bin", big_v1);
  for (std::string name : {"a/x.txt", "b/x.txt", "big.bin"}) {
    ASSERT_TRUE(b->upload_file(drive.access_token, folder, dir / name, name).has_value()) << name;
  }
  EXPECT_EQ(*b->get_remote_md5(drive.access_token, folder, "a/x.txt"), md5_hex("from a"));
  EXPECT_EQ(*b->get_remote_md5(drive.access_token, folder, "b/x.txt"), md5_hex("from b"));
  auto before = drive.files_in(folder);
  ASSERT_EQ(before.size(), 3u);

  write_file(dir / "a/x.txt", "changed a");
  write_file(dir / "big.bin", big_v2);
  ASSERT_TRUE(b->upload_file(drive.access_token, folder, dir / "a/x.txt", "a/x.txt").has_value());
  auto big = b->upload_file(drive.access_token, folder, dir / "big.bin", "big.bin");
  ASSERT_TRUE(big.has_value()) << big.error();

  auto after = drive.files_in(folder);
  ASSERT_EQ(after.size(), 3u);
  // The same ids at the same positions show that the changed files were updated, neither deleted
  // and created anew nor added beside the old ones.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
  EXPECT_EQ(after[0].content, "changed a");
  EXPECT_EQ(after[1].content, "from b");
  EXPECT_TRUE(after[2].content == big_v2);
}

// What the backup run does per file: skip by checksum, upload otherwise. A
// second pass over unchanged files sends nothing; a changed file replaces its
// remote copy.
TEST(GoogleDriveUpload, SecondPassUploadsNothingAndAChangedFileIsUpdated) {
  TempDir dir;
  FakeDrive drive;
  auto b = backend_for(drive);
  const std::vector<std::string> names = {"top.txt", "sub/deep/n.txt", "sub/top.txt", "big.bin"};
  for (auto& n : names) write_file(dir / n, n == "big.bin" ? pattern_bytes(5 * MiB + 1) : "content of " + n);

  // A file is skipped only if the look-up worked, the remote copy has a checksum, the local file
  // could be hashed and both values match. If one of these is missing the file is uploaded, so a
  // failed check costs a transfer but does not lose a backup.
  auto pass = [&] {
    auto token = b->refresh_access_token(drive.refresh_token);
    auto folder = b->ensure_folder(*token, "/MossGrove");
    int uploaded = 0;
    for (auto& n : names) {
      auto remote = b->get_remote_md5(*token, *folder, n);
      auto local = compute_file_md5(dir / n);
      if (remote && *remote && local && **remote == *local) continue;
      EXPECT_TRUE(b->upload_file(*token, *folder, dir / n, n).has_value()) << n;
      ++uploaded;
    }
    return uploaded;
  };
  EXPECT_EQ(pass(), 4);
  EXPECT_EQ(pass(), 0);
  write_file(dir / "sub/top.txt", "new content");
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(drive.files().size(), 5u);  // the folder and four files
}

TEST(GoogleDriveUpload, ResumableAnswersWithoutRangeHeaderStillComplete) {
  TempDir dir;
  FakeDrive drive;
  // The intermediate answers then do not say how many bytes have arrived, and the backend still
  // has to send the remaining chunks. At 5 MiB + 17 the last one holds 17 bytes.
  drive.set_faults(FakeDriveFaults{.omit_range_header = true});
  auto folder = drive.add_folder("F");
  auto b = backend_for(drive);
  const std::string bytes = pattern_bytes(5 * MiB + 17);
  write_file(dir / "f.bin", bytes);
  auto up = b->upload_file(drive.access_token, folder, dir / "f.bin", "f.bin");
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_TRUE(drive.files_in(folder).at(0).content == bytes);
}

TEST(GoogleDriveUpload, FailuresGiveTheirTexts) {
  TempDir dir;
  write_file(dir / "small.txt", "small");
  write_file(dir / "big.bin", pattern_bytes(5 * MiB));
  struct Case {
    const char* label;
    FakeDriveFaults faults;
    std::string file;
    std::string expected_prefix;
    // True asks for the exact error text; otherwise only its start is compared, as the rest quotes
    // a server answer or the details of a bad address.
    bool whole = false;
  } cases[] = {
      {"chunk", {.fail_chunk = 2}, "big.bin", "Chunk upload failed (400): bad chunk", true},
      {"multipart", {.multipart_status = 403}, "small.txt", "Upload failed (403 Forbidden): {"},
      {"no location", {.session_without_location = true}, "big.bin", "No session URI in resumable upload response",
       true},
      {"plain http elsewhere", {.session_location = "http://198.51.100.7/upload?id=1"}, "big.bin",
       "Invalid session URI: "},
      {"not a URL", {.session_location = "::::"}, "big.bin", "Invalid session URI: "},
      {"missing file", {}, "absent.txt", "Failed to read metadata: No such file or directory (os error 2)", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake, so files, faults and recorded requests do not carry over.
    FakeDrive drive;
    auto folder = drive.add_folder("F");
    drive.set_faults(c.faults);
    auto b = backend_for(drive);
    auto up = b->upload_file(drive.access_token, folder, dir / c.file, c.file);
    ASSERT_FALSE(up.has_value()) << c.label;
    if (c.whole) {
      EXPECT_EQ(up.error(), c.expected_prefix) << c.label;
    } else {
      EXPECT_TRUE(up.error().starts_with(c.expected_prefix)) << c.label << ": " << up.error();
    }
    EXPECT_EQ(up.error().find(drive.access_token), std::string::npos) << c.label;
    // A failed upload must leave no file behind, not even after the first chunk was accepted.
    EXPECT_TRUE(drive.files_in(folder).empty()) << c.label;
    // In these two cases the session address is absent or refused, so no file content may have
    // been sent.
    if (std::string(c.label) == "plain http elsewhere" || std::string(c.label) == "no location") {
      EXPECT_TRUE(of_method(drive, "PUT").empty()) << c.label;
    }
  }

  FakeDrive drive;
  auto b = backend_for(drive);
  // The look-up fails too; the upload is tried anyway and tells its own fault.
  auto refused = b->upload_file("bad-token", drive.add_folder("F"), dir / "small.txt", "small.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Upload failed (401 Unauthorized): ")) << refused.error();
}

TEST(ComputeFileMd5, HashesTheWholeFileOrNamesTheFailure) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "empty", "");
  // 24581 bytes: three blocks of 8 KiB and a rest of 5 bytes, which must be hashed too.
  const std::string big = pattern_bytes(3 * 8192 + 5);
  write_file(dir / "big", big);
  // The digests of "abc" and of empty input are well-known values, written out so that they do not
  // depend on md5_hex.
  EXPECT_EQ(*compute_file_md5(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*compute_file_md5(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*compute_file_md5(dir / "big"), md5_hex(big));
  auto missing = compute_file_md5(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to open file for MD5: No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and fails at the first read, hence the
  // different text.
  auto folder = compute_file_md5(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Failed to read file for MD5: Is a directory (os error 21)");
}

}  // namespace
}  // namespace mossgrove

namespace mossgrove {
namespace {

// A token endpoint on loopback that answers every request with `handler`.
class TokenEndpoint {
 public:
  // The port is bound before the thread starts, so port_ is already set when the constructor
  // returns and backend() needs no locking to read it.
  explicit TokenEndpoint(httplib::Server::Handler handler) {
    server_.Post("/token", std::move(handler));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The order matters: the thread runs the accept loop, so a join before stop() would not return,
  // and server_ must not be destroyed while the thread still uses it.
  ~TokenEndpoint() {
    server_.stop();
    thread_.join();
  }
  // Only the token address is filled in, so the backend is good for refreshes alone, and only
  // while this endpoint lives.
  GoogleDriveBackend backend(HttpTimeouts timeouts = {}) const {
    CloudEndpoints e{"", "http://127.0.0.1:" + std::to_string(port_) + "/token", "", ""};
    return GoogleDriveBackend("client", "client-secret", e, timeouts);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(GoogleDriveToken, AnswersAreReadWithoutQuotingSecretsOrGrowingWithoutBound) {
  const std::string secret = "ya29.SECRET-ACCESS-TOKEN";
  // A row with a token expects success; otherwise the error must start with the given text. The
  // rows show that unknown keys may repeat but access_token may not, that a long error body is cut
  // at kMaxQuotedBody, and that a 20 MiB answer is turned down for its size before its status is
  // reported.
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::optional<std::string> token;  // the refresh gives this
    std::string error;                 // else its error starts so
  } cases[] = {
      {"cut inside the token", 200, R"({"access_token":")" + secret, std::nullopt,
       "Failed to parse token response: malformed JSON"},
      {"control character in the token", 200, R"({"access_token":")" + secret + "\x01\"}", std::nullopt,
       "Failed to parse token response: malformed JSON"},
      {"unknown and repeated unused keys", 200, R"({"access_token":"tok","scope":"a","scope":"b","x":{"y":1,"y":2}})",
       "tok", ""},
      {"repeated access token", 200, R"({"access_token":"a","access_token":"b"})", std::nullopt,
       "Failed to parse token response: malformed JSON"},
      {"long error body", 500, std::string(100000, 'e'), std::nullopt,
       "Token refresh failed (500 Internal Server Error): " + std::string(kMaxQuotedBody, 'e') + "... (cut, 100000 bytes"},
      {"huge answer", 500, std::string(20 * 1024 * 1024, 'e'), std::nullopt,
       "Failed to refresh token: the answer is larger than"},
  };
  for (const auto& c : cases) {
    // The handler refers to c, which is fine because the endpoint is destroyed, and its thread
    // joined, at the end of each round.
    TokenEndpoint endpoint([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto r = endpoint.backend().refresh_access_token("refresh");
    if (c.token) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      EXPECT_EQ(*r, *c.token) << c.label;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.label << ": " << r.error().substr(0, 200);
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << c.label;
    // Leaves room for the quoted part plus the words around it, while an uncut body of 100000
    // bytes should not fit.
    EXPECT_LE(r.error().size(), 2 * kMaxQuotedBody) << c.label;
  }
}

TEST(GoogleDriveToken, TricklingServerMeetsTheOverallLimitAndACancelEndsARequestInFlight) {
  // Written by the test and read by the server thread, hence atomic. It is declared before the
  // endpoint so that it outlives that thread.
  std::atomic<bool> done{false};
  TokenEndpoint trickle([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      // Two bytes a second: never a stall, never an end.
      for (int i = 0; i < 600 && !done; ++i) {
        // The write fails once the client has gone, and returning false then ends the answer.
        if (!sink.write(" {", 2)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
      sink.done();
      return true;
    });
  });
  HttpTimeouts limits;
  // Data arrives every second, so a stall limit alone would not end this request; the overall
  // limit of 1.5 seconds has to.
  limits.token_total = std::chrono::milliseconds(1500);
  auto slow = trickle.backend(limits).refresh_access_token("refresh");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().starts_with("Failed to refresh token: ")) << slow.error();

  // The same server with no overall limit to speak of: only the cancel ends it.
  limits.token_total = std::chrono::hours(1);
  GoogleDriveBackend b = trickle.backend(limits);
  CancelHandle cancel;
  // The token is handed over before the request starts. The stop comes from another thread 300 ms
  // later, while the call below is waiting.
  b.set_cancel(cancel.get_token());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.request_stop();
  });
  auto cancelled = b.refresh_access_token("refresh");
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that was not joined ends the program.
  canceller.join();
  // Lets the server's loop stop at its next check, so the endpoint's destructor is not held up by
  // the remaining rounds.
  done = true;
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "Failed to refresh token: cancelled");
}

}  // namespace
}  // namespace mossgrove
