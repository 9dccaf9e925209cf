// The sealer against a real Secret Service: a private D-Bus session bus and gnome-keyring-daemon,
// both started here with their own home, data and runtime folders, and ended at the end.
#include "platform/user/host_secrets_linux.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "platform/process.hpp"
#include "platform/user/bus_test_support.hpp"
#include "testing/background_program.hpp"
#include "testing/support.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using orv::testing::BackgroundProgram;

constexpr const char* keyring_password = "test keyring password";

// Every test shares one private bus and one keyring daemon, started once for the suite and held in
// the static members below; a null root_ means the tools were missing.
class SecretServiceSeal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // When either program is missing, root_ stays null and SetUp skips every test instead of
        // failing it.
        if (!orv::testing::program_on_path("dbus-daemon") || !orv::testing::program_on_path("gnome-keyring-daemon"))
            return;
        root_ = new orv::testing::TempDir();
        const fs::path run = *root_ / "run";
        // Every per-user folder points into the temporary root, so the keyring's files land there
        // and the plaintext search can scan them; the runtime folder is owner-only, as
        // XDG_RUNTIME_DIR is expected to be.
        for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directory(*root_ / sub);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HOME", (*root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (*root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*root_ / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (*root_ / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");

        orv::testing::write_file(*root_ / "bus.conf", orv::testing::private_bus_config(run / "bus", "session"));
        // --nofork keeps the daemon in the foreground as the tracked process, and
        // --print-address=1 writes its address to standard output, read back as the first line.
        auto bus = BackgroundProgram::start(
            {"dbus-daemon", "--config-file=" + (*root_ / "bus.conf").string(), "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus.has_value());
        bus_ = bus->release();
        const auto address = bus_->first_line();
        ASSERT_TRUE(address.has_value());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

        // --unlock makes the login keyring with this password when there is none, then keeps it open.
        auto keyring = BackgroundProgram::start(
            {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyring_password);
        ASSERT_TRUE(keyring.has_value());
        keyring_ = keyring->release();
        // The daemon claims its name in the background; this polls for up to 20 s (1000 tries, 20
        // ms apart).
        ASSERT_TRUE(wait_for_name(*address, "org.freedesktop.secrets"));
    }

    static void TearDownTestSuite() {
        // The keyring goes before the bus it talks on, and the folders both use go last; deleting
        // null pointers after a skipped setup does nothing.
        delete keyring_;
        delete bus_;
        delete root_;
        keyring_ = nullptr;
        bus_ = nullptr;
        root_ = nullptr;
    }

    void SetUp() override {
        if (root_ == nullptr) GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are not installed";
        // An ASSERT failing inside SetUpTestSuite only returns from it, leaving root_ set but
        // keyring_ null; each test then fails here rather than skipping.
        ASSERT_NE(keyring_, nullptr);
    }

    // Locks the default collection, as the desktop does when the screen locks.
    static bool lock_default_collection() {
        TestConnection connection = connect_test_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
        if (!connection) return false;
        // The default alias names the collection that create_key stores the key in.
        GVariant* alias = g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (alias == nullptr) return false;
        const gchar* path = nullptr;
        // "&o" borrows the path from alias, so alias is released only after the Lock call that
        // uses it.
        g_variant_get(alias, "(&o)", &path);
        const gchar* paths[] = {path, nullptr};
        GVariant* locked = g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "Lock", g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        g_variant_unref(alias);
        if (locked == nullptr) return false;
        g_variant_unref(locked);
        return true;
    }

    // EXPECT rather than ASSERT, since a static helper cannot stop the test; a failed seal records
    // the failure and yields an empty box.
    static std::string seal_ok(std::string_view secret) {
        auto box = secret_service_seal(secret, "Orvane Wallet biometric");
        EXPECT_TRUE(box.has_value());
        return box.value_or("");
    }

    static inline orv::testing::TempDir* root_ = nullptr;
    static inline BackgroundProgram* bus_ = nullptr;
    static inline BackgroundProgram* keyring_ = nullptr;
};

std::string decode(const std::string& box) {
    std::string bytes(box.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), box.data(), box.size(),
                          nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    bytes.resize(size);
    return bytes;
}

std::string encode(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

TEST_F(SecretServiceSeal, RoundTripsEverySecretByteForByte) {
    std::string every_byte;
    // 4096 bytes cycle through all 256 byte values 16 times.
    for (int i = 0; i < 4096; ++i) every_byte.push_back(static_cast<char>(i % 256));
    const std::string cases[] = {
        "correct horse battery staple",
        "p\xC3\xA4sswort \xE2\x80\x93 \xE5\xAF\x86\xE7\xA0\x81 \xF0\x9F\x94\x91",
        "",
        every_byte,
    };
    for (const std::string& secret : cases) {
        SCOPED_TRACE(secret.size());
        const std::string box = seal_ok(secret);
        // Non-empty before unsealing, so a passing check shows the old content was replaced rather
        // than appended to.
        std::string opened = "left over from before";
        ASSERT_TRUE(secret_service_unseal(box, opened));
        EXPECT_EQ(opened, secret);
    }
}

TEST_F(SecretServiceSeal, BoxIsOneLineOfStandardBase64AroundTheCiphertext) {
    const std::string secret = "orvane-plaintext-that-must-never-be-written-7c1e";
    const std::string box = seal_ok(secret);
    EXPECT_TRUE(std::regex_match(box, std::regex("[A-Za-z0-9+/]+={0,2}")));
    EXPECT_EQ(box.size() % 4, 0u);
    const std::string blob = decode(box);
    // For this 48-character secret: 1 version byte, 24 nonce, 48 ciphertext, 16 tag, 89 bytes,
    // which encode to 120 characters.
    ASSERT_EQ(blob.size(), 1 + 24 + secret.size() + 16);
    EXPECT_EQ(blob[0], '\x01');
    EXPECT_EQ(box.find(secret), std::string::npos);
    EXPECT_EQ(blob.find(secret), std::string::npos);
    // Each seal draws its own nonce.
    EXPECT_NE(seal_ok(secret), box);
}

TEST_F(SecretServiceSeal, NoFileUnderTheSessionFoldersHoldsThePlaintext) {
    const std::string secret = "orvane-plaintext-in-no-file-at-all-93d4";
    const std::string box = seal_ok(secret);
    // The box is stored in a file the way a caller would keep it, so the scan below covers it too.
    orv::testing::write_file(*root_ / "home" / "biometric.json", "{\"box\":\"" + box + "\"}");
    std::string opened;
    ASSERT_TRUE(secret_service_unseal(box, opened));

    int keyring_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_->path())) {
        if (!entry.is_regular_file()) continue;
        // Counting files in a folder named keyrings shows the keyring's storage lies under the
        // scanned root.
        if (entry.path().parent_path().filename() == "keyrings") ++keyring_files;
        EXPECT_EQ(orv::testing::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
    }
    // The key lives in the keyring's own files, which were searched too.
    EXPECT_GE(keyring_files, 1);
}

TEST_F(SecretServiceSeal, AnyChangeToTheBoxFailsAndLeavesTheSecretAlone) {
    const std::string blob = decode(seal_ok("a secret to tamper with"));
    ASSERT_FALSE(blob.empty());
    struct Case {
        const char* name;
        std::string blob;
    };
    // XOR with 0x01 changes one bit at the given offset: 0 is the version, 1 starts the nonce, 25
    // (1 + 24) starts the ciphertext, and the last byte is in the tag.
    auto flipped = [&](std::size_t at) {
        std::string b = blob;
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    const Case cases[] = {
        {"version", flipped(0)},
        {"nonce", flipped(1)},
        {"ciphertext", flipped(25)},
        {"tag", flipped(blob.size() - 1)},
        {"cut short", blob.substr(0, blob.size() - 1)},
        {"one byte more", blob + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string secret = "untouched";
        // Each case either fails the version check or the authentication of the ciphertext, tag
        // and version byte.
        EXPECT_FALSE(secret_service_unseal(encode(c.blob), secret));
        EXPECT_EQ(secret, "untouched");
    }
}

TEST_F(SecretServiceSeal, GarbageBoxesDoNotUnseal) {
    // "x" makes a 42-byte blob, a multiple of 3, so no padding; "xy" makes 43, which needs
    // padding.
    const std::string box = seal_ok("x");  // 42 bytes: a box with no padding
    const std::string padded = seal_ok("xy");  // 43 bytes: one "="
    ASSERT_EQ(padded.back(), '=');
    // Empty, "=", "AAAA" (3 bytes) and 40 bytes of 0x01 are all below the 41-byte minimum; stray
    // whitespace fails because decoding must reach the end of the text; a dropped "=" fails strict
    // padding; version 2 fails the version byte check.
    const std::string cases[] = {
        "",
        "=",
        "not base64 at all",
        "AAAA",
        box + "\n",
        " " + box,
        box.substr(0, 20) + "\n" + box.substr(20),
        padded.substr(0, padded.size() - 1),
        encode(std::string(40, '\x01')),
        encode("\x02" + decode(box).substr(1)),
    };
    for (const std::string& garbage : cases) {
        SCOPED_TRACE(garbage);
        std::string secret;
        EXPECT_FALSE(secret_service_unseal(garbage, secret));
        EXPECT_EQ(secret, "");
    }
}

TEST_F(SecretServiceSeal, BoxOfAKeyRemovedFromTheKeyringNoLongerUnseals) {
    const std::string old_box = seal_ok("sealed under the first key");
    // This removes every item carrying the sealing attribute, so find_keys then returns an empty
    // list and the unseal has no key to try; an unseal never makes a key.
    const auto cleared = run_process({"secret-tool", "clear", seal_key_attribute, seal_key_purpose});
    ASSERT_TRUE(cleared.has_value());
    ASSERT_EQ(cleared->exit_code, 0) << cleared->err;

    std::string secret;
    EXPECT_FALSE(secret_service_unseal(old_box, secret));
    // The next seal makes a new key; the old box stays dead.
    const std::string new_box = seal_ok("sealed under the second key");
    ASSERT_TRUE(secret_service_unseal(new_box, secret));
    EXPECT_EQ(secret, "sealed under the second key");
    EXPECT_FALSE(secret_service_unseal(old_box, secret));
}

// Last: nothing unlocks the collection again without a password prompt.
TEST_F(SecretServiceSeal, LockedKeyringNeitherSealsNorUnseals) {
    const std::string box = seal_ok("sealed while unlocked");
    ASSERT_TRUE(lock_default_collection());
    std::string secret;
    // find_keys gives none while an item stays locked, so unsealing fails, and sealing_key then
    // returns none instead of making a second key beside the locked one.
    EXPECT_FALSE(secret_service_unseal(box, secret));
    EXPECT_FALSE(secret_service_seal("sealed while locked", "Orvane Wallet biometric").has_value());
}

}  // namespace
}  // namespace orv::platform
