// The Secret Service store. Searches without unlocking (a locked item is still listed, without its
// secret), creates the item in the default collection without prompting, and after the daemon was
// restarted drops libsecret's cached connection and tries once more.
#include <string>

#include <libsecret/secret.h>

#include "desktop/remote/credentials.hpp"

namespace qf {

namespace {

const SecretSchema* key_schema() {
    // Items are matched by two string attributes, service and username. The nullptr entry ends the
    // attribute list, and the trailing zeros fill libsecret's reserved fields.
    static const SecretSchema schema = {
        "org.quillfern.RemoteDeviceKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Owns the GError that libsecret calls fill in and frees it when the scope ends, so every return
// path below releases it.
struct GErrorBox {
    GError* error = nullptr;
    ~GErrorBox() { g_clear_error(&error); }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
    // The cached service still points at a daemon that has gone away.
    bool stale_service() const {
        // Recognises a vanished daemon either by its D-Bus error code or by the text that a failed
        // D-Bus activation carries.
        return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         text().find("was not provided by any .service files") != std::string::npos);
    }
};

GHashTable* key_attributes() {
    // Each call builds a new table, and every caller unrefs it after use.
    return secret_attributes_build(key_schema(), "service", KEY_SERVICE, "username", KEY_USER, nullptr);
}

Result<FoundEntry> find_once(bool& stale) {
    GErrorBox err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
    if (!service) {
        stale = err.stale_service();
        return fail(err.text());
    }
    GHashTable* attributes = key_attributes();
    GList* items = secret_service_search_sync(
        service, key_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err.error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (err.error) {
        stale = err.stale_service();
        // The list is freed on the error path as well.
        g_list_free_full(items, g_object_unref);
        return fail(err.text());
    }
    FoundEntry found;
    // With no match, the default FoundEntry is returned.
    if (!items) return found;
    // Several entries: the oldest is the one the phones know.
    auto* oldest = static_cast<SecretItem*>(items->data);
    for (GList* l = items->next; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        // Strict less-than keeps the earlier-listed item when two have the same creation time.
        if (secret_item_get_created(item) < secret_item_get_created(oldest)) oldest = item;
    }
    if (secret_item_get_locked(oldest)) {
        found.state = EntryState::locked;
    } else if (SecretValue* value = secret_item_get_secret(oldest)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        found.state = EntryState::present;
        found.secret = SecretText(std::string_view(bytes, length));
        secret_value_unref(value);
    } else {
        // Listed but its secret was not handed over: treat it as locked, never as missing.
        found.state = EntryState::locked;
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

Result<void> create_once(std::string_view text, bool& stale) {
    GErrorBox err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
    if (!service) {
        stale = err.stale_service();
        return fail(err.text());
    }
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error);
    g_object_unref(service);
    // The alias lookup can return null without setting an error when there is no default
    // collection, so that case gets its own message.
    if (!collection) {
        stale = err.stale_service();
        return fail(err.error ? err.text() : "there is no default keyring");
    }
    // A locked collection is refused outright and is not unlocked through a prompt.
    if (secret_collection_get_locked(collection)) {
        g_object_unref(collection);
        return fail("the keyring is locked");
    }
    GHashTable* attributes = key_attributes();
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(collection, key_schema(), attributes, "Quillfern remote device key",
                                               value, SECRET_ITEM_CREATE_NONE, nullptr, &err.error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    if (!item) {
        stale = err.stale_service();
        return fail(err.text());
    }
    g_object_unref(item);
    return {};
}

template <class F>
auto with_retry(F attempt) {
    bool stale = false;
    auto result = attempt(stale);
    if (!result && stale) {
        // Only a stale-service failure is retried, and only once. Dropping the cached connection
        // makes the second attempt's secret_service_get_sync connect anew. Example: after the
        // daemon restarts, the first get fails with SERVICE_UNKNOWN, the connection is dropped,
        // and the retry reaches the new daemon.
        secret_service_disconnect();
        stale = false;
        result = attempt(stale);
    }
    return result;
}

}  // namespace

Result<FoundEntry> SecretServiceStore::find() {
    // The same search runs in both attempts.
    return with_retry([](bool& stale) { return find_once(stale); });
}

Result<void> SecretServiceStore::create(std::string_view secret) {
    // The view is captured and used only within this synchronous call.
    return with_retry([secret](bool& stale) { return create_once(secret, stale); });
}

}  // namespace qf
