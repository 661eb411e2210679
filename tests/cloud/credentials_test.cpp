#include "cloud/credentials.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>

#include "support/uuid.h"

namespace mossgrove {
namespace {

// A store that counts its calls and can refuse to open, for the paths that
// must not touch the store at all.
class CountingStore : public SecretStore {
 public:
  int opens = 0;
  bool refuse = false;
  Result<std::unique_ptr<SecretEntry>> open(const std::string&, const std::string&) override {
    ++opens;
    if (refuse) return fail("The name org.freedesktop.secrets was not provided by any .service files");
    return fail("unexpected open");
  }
};

TEST(RefreshTokenValues, PlainValuesNeverTouchTheStore) {
  CountingStore store;
  struct Case {
    std::string value;
  } cases[] = {{""}, {"plain-token"}, {"Keyring:cloud_x"}, {"keyring"}};
  for (const auto& c : cases) {
    auto r = resolve_refresh_token(store, c.value);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.value);
    delete_refresh_token(store, c.value);
  }
  EXPECT_EQ(migrate_refresh_token(store, "id", ""), "");
  EXPECT_EQ(migrate_refresh_token(store, "id", "keyring:cloud_id"), "keyring:cloud_id");
  EXPECT_EQ(store.opens, 0);

  // A plain token the store refuses stays as it is, to be moved next time.
  store.refuse = true;
  EXPECT_EQ(migrate_refresh_token(store, "id", "plain-token"), "plain-token");
  EXPECT_EQ(store.opens, 1);

  // A token with a NUL byte is refused before the store is reached, so it is
  // never kept cut short; migration leaves it as it is.
  const std::string with_nul("1//abc\0def", 10);
  auto refused = store_refresh_token(store, "id", with_nul);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kTokenWithNulText);
  EXPECT_EQ(migrate_refresh_token(store, "id", with_nul), with_nul);
  EXPECT_EQ(store.opens, 1);
}

// The rest runs against the session's real Secret Service (the test runner
// starts an unlocked keyring on a private bus).
TEST(RefreshTokenStore, StoresResolvesAndDeletesInTheSecretService) {
  const std::string id = new_uuid_v4();
  auto marker = store_refresh_token(id, "1//refresh-token-value");
  ASSERT_TRUE(marker.has_value()) << marker.error();
  EXPECT_EQ(*marker, "keyring:cloud_" + id);

  auto resolved = resolve_refresh_token(*marker);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, "1//refresh-token-value");

  // A second store for the same destination replaces the secret.
  ASSERT_TRUE(store_refresh_token(id, "second").has_value());
  EXPECT_EQ(*resolve_refresh_token(*marker), "second");

  delete_refresh_token(*marker);
  auto gone = resolve_refresh_token(*marker);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().starts_with("Failed to retrieve token from keyring: ")) << gone.error();
  EXPECT_EQ(gone.error().find("second"), std::string::npos);
  delete_refresh_token(*marker);  // a missing entry is no error
}

TEST(RefreshTokenStore, MigrationMovesAPlainTokenIntoTheStore) {
  const std::string id = new_uuid_v4();
  const std::string kept = migrate_refresh_token(id, "old-plain-token");
  EXPECT_EQ(kept, "keyring:cloud_" + id);
  EXPECT_EQ(*resolve_refresh_token(kept), "old-plain-token");
  EXPECT_EQ(migrate_refresh_token(id, kept), kept);
  delete_refresh_token(kept);
}

// The cases without a Secret Service run in a fresh process of this test
// binary whose session bus address leads nowhere (a forked child would
// inherit this process's open connection). The child prints its result on a
// line of its own.
constexpr const char* kChildCase = "MOSSGROVE_TEST_NO_KEYRING_CASE";
constexpr const char* kSecret = "tok-SECRET-42";
// The store's time-out in the children of the cases with no Secret Service.
constexpr long kLongTimeoutMs = 60000;

struct ChildResult {
  std::string text;
  // How long the child's call took, as it measured it; -1 when it printed none.
  long elapsed_ms = -1;
};

ChildResult child_case(const std::string& label, const std::string& bus = "unix:path=/nonexistent/mossgrove-test-bus") {
  const std::string command = "env -u DISPLAY DBUS_SESSION_BUS_ADDRESS='" + bus + "' " +
                              std::string(kChildCase) + "=" + label +
                              " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=NoSecretServiceChild.Run 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {"popen failed"};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  auto at = out.find("RESULT:");
  if (at == std::string::npos) return {"no result in: " + out};
  ChildResult result{out.substr(at + 7, out.find('\n', at) - at - 7)};
  if (auto e = out.find("ELAPSED_MS:"); e != std::string::npos) result.elapsed_ms = std::atol(out.c_str() + e + 11);
  return result;
}

std::string child_case_result(const std::string& label,
                              const std::string& bus = "unix:path=/nonexistent/mossgrove-test-bus") {
  return child_case(label, bus).text;
}

TEST(NoSecretServiceChild, Run) {
  const char* label = getenv(kChildCase);
  if (label == nullptr) GTEST_SKIP() << "runs only as the child of the test below";
  std::unique_ptr<SecretStore> store;
  if (std::string(label) == "silent") {
    // Own the Secret Service's name on this private bus and never answer.
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    g_dbus_connection_add_filter(
        conn,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
              g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
    store = make_system_secret_store(std::chrono::milliseconds(500));
  } else {
    // A long time-out, so a call that waited on it could not pass for one
    // that came back at once.
    store = make_system_secret_store(std::chrono::milliseconds(kLongTimeoutMs));
  }
  std::string out;
  const auto began = std::chrono::steady_clock::now();
  if (std::string(label) == "store" || std::string(label) == "silent") {
    auto r = store_refresh_token(*store, "abc", kSecret);
    out = r ? "stored" : r.error();
  } else if (std::string(label) == "resolve") {
    auto r = resolve_refresh_token(*store, "keyring:cloud_abc");
    out = r ? "resolved" : r.error();
  } else {
    out = migrate_refresh_token(*store, "abc", kSecret);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  printf("RESULT:%s\nELAPSED_MS:%lld\n", out.c_str(), static_cast<long long>(took.count()));
}

// A Secret Service that takes calls and never answers costs the caller its
// time-out, not D-Bus's 25 seconds per call or a hung run.
TEST(RefreshTokenStore, ASilentSecretServiceEndsInTheTimeOut) {
  FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  ASSERT_NE(p, nullptr);
  char address[512] = {0}, pid[64] = {0};
  ASSERT_NE(fgets(address, sizeof address, p), nullptr);
  ASSERT_NE(fgets(pid, sizeof pid, p), nullptr);
  pclose(p);
  std::string bus(address);
  bus.erase(bus.find_last_not_of("\n") + 1);
  const std::string out = child_case_result("silent", bus);
  kill(std::stoi(pid), SIGTERM);
  EXPECT_TRUE(out.starts_with("Keyring unavailable: the Secret Service did not answer within 500 ms") ||
              out.starts_with("Failed to store token in keyring: the Secret Service did not answer within 500 ms"))
      << out;
}

// With no Secret Service on the bus at all, each call ends as soon as the
// connection is refused: "at once" is before the store's time-out, which a
// call that waited for an answer would run into.
TEST(RefreshTokenStore, WithoutASecretServiceTheTextsComeBackAtOnce) {
  struct Case {
    const char* label;
    std::string prefix;
  } cases[] = {{"store", "Keyring unavailable: "}, {"resolve", "Keyring unavailable: "}, {"migrate", kSecret}};
  for (const auto& c : cases) {
    const ChildResult r = child_case(c.label);
    const std::string& out = r.text;
    EXPECT_TRUE(out.starts_with(c.prefix)) << c.label << ": " << out;
    if (std::string(c.label) != "migrate") {
      EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
      EXPECT_EQ(out.find("did not answer within"), std::string::npos) << out;
    }
    EXPECT_GE(r.elapsed_ms, 0) << c.label;
    EXPECT_LT(r.elapsed_ms, kLongTimeoutMs) << c.label;
  }
}

}  // namespace
}  // namespace mossgrove
