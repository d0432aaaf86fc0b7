// The device key in a real Secret Service: a gnome-keyring-daemon on a private bus, started by
// tests/desktop/keyring/with-test-keyring. The program refuses to run anywhere else, so a developer's own
// keyring is never read or written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include <libsecret/secret.h>

#include "desktop/remote/credentials.hpp"

// POSIX requires the program to declare environ itself; the no-bus test copies the whole
// environment from it.
extern char** environ;

namespace qf {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The helpers below find entries only through this schema name and these two string attributes.
// With SECRET_SCHEMA_NONE, libsecret also matches the schema name, so entries stored under another
// schema stay invisible here. The trailing nullptrs fill libsecret's reserved fields.
const SecretSchema SCHEMA = {
    "org.quillfern.RemoteDeviceKey",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// An unset variable comes back as "", so checks such as env(...) == "1" are simply false.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// atoi gives 0 for an unset or non-numeric value, which restart_daemon's ASSERT_GT then rejects.
int daemon_pid() { return std::atoi(env("QF_TEST_KEYRING_DAEMON_PID").c_str()); }

// Every entry the program would see, oldest first is not promised.
int count_entries() {
    GError* error = nullptr;
    GHashTable* attrs = secret_attributes_build(&SCHEMA, "service", "Quillfern", "username", "remote-device-key", nullptr);
    // SECRET_SEARCH_ALL returns every matching item rather than the first. Without
    // SECRET_SEARCH_UNLOCK, items in a locked collection are still listed, so the locked test can
    // count 1.
    GList* items = secret_service_search_sync(nullptr, &SCHEMA, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

std::string stored_text() {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(&SCHEMA, nullptr, &error, "service", "Quillfern", "username",
                                              "remote-device-key", nullptr);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    std::string out = text ? text : "<none>";
    secret_password_free(text);
    return out;
}

void store_text(const std::string& text, const char* label = "test entry") {
    GError* error = nullptr;
    // secret_password_store_sync replaces an item with the same attributes, so this helper leaves
    // exactly one entry. A failed ASSERT here ends only this helper, not the calling test.
    ASSERT_TRUE(secret_password_store_sync(&SCHEMA, SECRET_COLLECTION_DEFAULT, label, text.c_str(), nullptr, &error,
                                           "service", "Quillfern", "username", "remote-device-key", nullptr))
        << (error ? error->message : "");
}

void clear_entries() {
    GError* error = nullptr;
    // Each call removes the matching items and returns TRUE. The loop ends once nothing is left,
    // or on an error, which the next line reports.
    while (secret_password_clear_sync(&SCHEMA, nullptr, &error, "service", "Quillfern", "username",
                                      "remote-device-key", nullptr)) {
    }
    ASSERT_EQ(error, nullptr) << error->message;
}

// Stops the test daemon and starts another one on the same bus, with the login keyring unlocked
// by its password or left as it is.
void restart_daemon(bool unlock, bool forget_keyrings = false) {
    const int pid = daemon_pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    // Waits up to 600 × 50 ms = 30 s; kill with signal 0 succeeds only while the process still
    // exists.
    for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(::kill(pid, 0), 0) << "the keyring daemon did not stop";
    // Removing the keyrings folder leaves the next daemon with no login keyring at all.
    if (forget_keyrings) std::filesystem::remove_all(std::filesystem::path(env("XDG_DATA_HOME")) / "keyrings");
    const std::string command = env("QF_TEST_KEYRING_TOOL") + " --start-daemon" + (unlock ? "" : " --no-unlock");
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    // The tool is expected to print the new daemon's pid on its first line; 64 bytes is ample for
    // that.
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    // pclose returning 0 means the tool exited with status 0.
    ASSERT_EQ(::pclose(out), 0);
    ASSERT_TRUE(read);
    ::setenv("QF_TEST_KEYRING_DAEMON_PID", std::to_string(std::atoi(line)).c_str(), 1);
}

void lock_login_keyring() {
    GError* error = nullptr;
    // No session is opened, since Lock carries no secret.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GVariant* reply = g_dbus_proxy_call_sync(
        proxy, "Lock", g_variant_new_parsed("([objectpath '/org/freedesktop/secrets/collection/login'],)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // The service is released before the ASSERT, because a failed ASSERT returns at once and would
    // leak it.
    g_object_unref(service);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
    // The locked state reaches libsecret's cached objects by signal; start from a fresh connection.
    secret_service_disconnect();
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        // In the child started by the no-bus test there is no daemon to clear, so the fixture's
        // tests skip.
        if (env("QF_TEST_NO_BUS") == "1") GTEST_SKIP();
        // Every test starts with no entry, so the first load_device_key has to create one.
        clear_entries();
    }
    SecretServiceStore store;
};

TEST_F(Keyring, MissingEntryIsCreatedOnceAndReloaded) {
    auto first = load_device_key(store);
    ASSERT_TRUE(first.ok()) << first.error();
    // A created key is stored as 64 lowercase hex characters, and they equal the seed's hex.
    EXPECT_THAT(stored_text(), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(stored_text(), remote::key_hex(first->seed()));
    auto second = load_device_key(store);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->public_key(), first->public_key());
    // The second load read the entry rather than adding another.
    EXPECT_EQ(count_entries(), 1);
}

TEST_F(Keyring, StoredTextsAreReadOrRefusedAndLeftAlone) {
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string stored;
        std::string error;  // empty: loads
    } cases[] = {
        {" \n" + upper + "\t ", ""},
        {hex.substr(0, 62), "bad key length"},
        {hex.substr(0, 63), "bad key"},
        {hex.substr(0, 63) + "g", "bad key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        clear_entries();
        store_text(c.stored);
        auto key = load_device_key(store);
        if (c.error.empty()) {
            ASSERT_TRUE(key.ok()) << key.error();
            EXPECT_EQ(remote::key_hex(key->seed()), hex);
        } else {
            ASSERT_FALSE(key.ok());
            EXPECT_EQ(key.error(), c.error);
        }
        // The stored text stays as written, whether it loaded or was refused: the loader never
        // rewrites it.
        EXPECT_EQ(stored_text(), c.stored);
        EXPECT_EQ(count_entries(), 1);
    }
}

// Adds an entry beside any that exist (the password helpers above replace instead).
void add_entry(const std::string& text, const char* label) {
    GError* error = nullptr;
    // An open session is needed here, because creating an item sends its secret over that session.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    ASSERT_NE(collection, nullptr);
    GHashTable* attrs = secret_attributes_build(&SCHEMA, "service", "Quillfern", "username", "remote-device-key", nullptr);
    SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
    // SECRET_ITEM_CREATE_NONE, without the replace flag, lets a second item with the same
    // attributes sit beside the first.
    SecretItem* item = secret_item_create_sync(collection, &SCHEMA, attrs, label, value, SECRET_ITEM_CREATE_NONE,
                                               nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(collection);
    ASSERT_NE(item, nullptr) << error->message;
    g_object_unref(item);
}

TEST_F(Keyring, SeveralEntriesUseTheOldest) {
    const std::string older = "1111111111111111111111111111111111111111111111111111111111111111";
    const std::string newer = "2222222222222222222222222222222222222222222222222222222222222222";
    add_entry(older, "older");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // creation times count seconds
    add_entry(newer, "newer");
    ASSERT_EQ(count_entries(), 2);
    auto key = load_device_key(store);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(remote::key_hex(key->seed()), older);
    // Both entries remain: picking the oldest deletes neither.
    EXPECT_EQ(count_entries(), 2);
}

TEST_F(Keyring, LockedIsNotMissingAndSurvivesARestart) {
    auto made = load_device_key(store);
    ASSERT_TRUE(made.ok()) << made.error();
    const std::string text = stored_text();
    lock_login_keyring();

    auto locked = load_device_key(store);
    ASSERT_FALSE(locked.ok());
    // A locked keyring gives this exact error. It is not treated as missing, so no second entry is
    // created.
    EXPECT_EQ(locked.error(), "keychain: the keyring is locked");
    EXPECT_EQ(count_entries(), 1);

    // A new daemon: libsecret's cached service is stale, the store reconnects once by itself.
    restart_daemon(true);
    auto again = load_device_key(store);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->public_key(), made->public_key());
    EXPECT_EQ(stored_text(), text);
    EXPECT_EQ(count_entries(), 1);
}

TEST_F(Keyring, NoLoginKeyringUsesNoKey) {
    // No login keyring, and no unlock.
    restart_daemon(false, true);
    auto key = load_device_key(store);
    ASSERT_FALSE(key.ok());
    EXPECT_THAT(key.error(), StartsWith("keychain: "));
    // A later restart that does unlock lets a load succeed again, so the store is still usable
    // after the failure.
    restart_daemon(true, true);
    auto fresh = load_device_key(store);
    EXPECT_TRUE(fresh.ok()) << fresh.error();
}

// Runs this program again with only the no-bus case and a bus address that leads nowhere.
TEST(KeyringNoBus, StoreErrorsAreKeychainFailures) {
    // Only the child spawned below sets this variable.
    if (env("QF_TEST_NO_BUS") == "1") {
        SecretServiceStore store;
        auto key = load_device_key(store);
        ASSERT_FALSE(key.ok());
        EXPECT_THAT(key.error(), StartsWith("keychain: "));
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Nothing listens on this socket path, and main accepts exactly this address when
    // QF_TEST_NO_BUS is set.
    const std::string nowhere = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + env("QF_TEST_KEYRING_HOME") + "/no-bus";
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        // The real bus address is dropped, so the child sees only the dead one.
        if (std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
        envs.emplace_back(*e);
    }
    envs.push_back(nowhere);
    envs.push_back("QF_TEST_NO_BUS=1");
    std::vector<char*> envp;
    // The char pointers stay valid, because envs is not changed after this point.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The child runs only this test, taking the branch above.
    std::string filter = "--gtest_filter=KeyringNoBus.*";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child exits with 0 only when its no-bus check passed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qf

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    const char* test_home = std::getenv("QF_TEST_KEYRING_HOME");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* test_bus = std::getenv("QF_TEST_KEYRING_BUS");
    const bool no_bus = std::getenv("QF_TEST_NO_BUS") != nullptr;
    // HOME must be the test home, and the bus must be either the test daemon's bus or, in the
    // no-bus child, the dead socket built above. For example, with a test home of /t, that is
    // unix:path=/t/no-bus.
    const bool inside = home && test_home && std::string(home) == test_home && bus &&
                        ((test_bus && std::string(bus) == test_bus) ||
                         (no_bus && std::string(bus) == "unix:path=" + std::string(test_home) + "/no-bus"));
    if (!inside) {
        std::fprintf(stderr, "keyring_tests: run me through tests/desktop/keyring/with-test-keyring, never on a real keyring\n");
        // Exit code 2 keeps a refusal apart from gtest's 1 for failed tests.
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
