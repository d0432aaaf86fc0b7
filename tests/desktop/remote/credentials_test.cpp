/*
 * Tests load_device_key against an in-memory credential store. The first load creates and stores a
 * 64-hex-digit secret, and later loads return the same key. A failing create, a locked store or a
 * failing find each give a "keychain: " error and leave what is stored as it was. It also checks
 * that SecretText takes over a long string's buffer, both when a string is moved in and when one
 * SecretText is moved to another, and zeroes the inline storage a short string leaves behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop/remote/credentials.hpp"

namespace qf {
namespace {

using ::testing::MatchesRegex;

TEST(DeviceKeyStore, AbsentEntryGetsANewStoredKeyThatLaterLoadsReturn) {
    MemoryCredentialStore store;
    auto first = load_device_key(store);
    ASSERT_TRUE(first.ok()) << first.error();
    // A successful first load must already have written the secret, and the regex pins it to
    // exactly 64 lowercase hex digits.
    ASSERT_TRUE(store.secret.has_value());
    EXPECT_THAT(*store.secret, MatchesRegex("[0-9a-f]{64}"));
    // The second load finds the stored entry, so creates stays at 1 and both loads give the same
    // public key.
    auto second = load_device_key(store);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->public_key(), first->public_key());
    EXPECT_EQ(store.creates, 1);
}

TEST(DeviceKeyStore, FailuresUseNoKeyAndNeverOverwrite) {
    {
        MemoryCredentialStore store;
        // This makes the store's create fail, and the loader reports the text with "keychain: " in
        // front.
        store.create_error = "the collection is read-only";
        auto key = load_device_key(store);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error(), "keychain: the collection is read-only");
        // A failed create leaves the entry absent, so the next load starts from nothing again.
        EXPECT_FALSE(store.secret.has_value());
        // The next attempt tries again with a fresh seed and keeps it once stored.
        store.create_error.reset();
        auto again = load_device_key(store);
        ASSERT_TRUE(again.ok());
        // There are two creates, the failed one and this one, and the stored text is the hex of
        // the returned key's seed.
        EXPECT_EQ(store.creates, 2);
        EXPECT_EQ(*store.secret, remote::key_hex(again->seed()));
    }
    {
        MemoryCredentialStore store;
        // With a secret already stored and the store locked, the load must fail with the lock
        // error rather than create a replacement, and the old secret must stay unchanged.
        store.secret = std::string(64, 'a');
        store.locked = true;
        auto key = load_device_key(store);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error(), "keychain: the keyring is locked");
        EXPECT_EQ(store.creates, 0);
        EXPECT_EQ(*store.secret, std::string(64, 'a'));
    }
    {
        MemoryCredentialStore store;
        // A failing lookup is reported, and no create follows it.
        store.find_error = "no bus";
        auto key = load_device_key(store);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error(), "keychain: no bus");
        EXPECT_EQ(store.creates, 0);
    }
}

// A secret text is never copied on its way in or between owners, and what it leaves behind in
// a short string's own storage is zeroed.
TEST(SecretTextType, TakesBuffersOverAndWipesWhatItLeaves) {
    // At 64 characters the text is too long for the small-string buffer, so it lives on the heap
    // and its address can be followed through the moves.
    std::string hex(64, 'a');
    const char* const buffer = hex.data();
    SecretText text(std::move(hex));
    EXPECT_EQ(text.view().data(), buffer);
    SecretText moved(std::move(text));
    EXPECT_EQ(moved.view().data(), buffer);
    EXPECT_EQ(moved.view(), std::string(64, 'a'));
    // The moved-from owner is left empty.
    EXPECT_TRUE(text.view().empty());

    std::string short_text = "0123456789";  // held inside the string object itself
    // A short string's capacity is the size of its inline buffer, so room covers every byte that
    // could still hold text after the move.
    const std::size_t room = short_text.capacity();
    SecretText small(std::move(short_text));
    EXPECT_EQ(small.view(), "0123456789");
    // The whole inline buffer of the moved-from string must be zero, not just the ten bytes that
    // held text.
    EXPECT_EQ(std::string_view(short_text.data(), room), std::string(room, '\0'));
    SecretText taken;
    // Move assignment must wipe the source's inline storage the same way the move constructor
    // does.
    taken = std::move(small);
    EXPECT_EQ(taken.view(), "0123456789");
    EXPECT_EQ(std::string_view(small.view().data(), room), std::string(room, '\0'));
}

}  // namespace
}  // namespace qf
