/*
 * Runs the libsecret store, and the line password classes built on it, against a real Secret
 * Service. Results are checked twice over where it matters: through the code under test and
 * through rawItems(), which asks the service directly. Environment variables choose which tests
 * run, since they need a private keyring, one that may be locked, or a bus that cannot be reached.
 * Tests remove most of what they store, and each uses its own line names so that leftovers do not
 * collide.
 */
#include <rovuzo/platform/libsecret_store.h>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

namespace rovuzo::platform {
namespace {

// A reason given by the environment wins over the built-in one. Null means the tests may run.
const char *skipReason()
{
	if (const char *reason = std::getenv("ROVUZO_SECRET_TEST_SKIP"))
		return reason;
	if (!std::getenv("ROVUZO_SECRET_TEST_KEYRING"))
		return "needs a private keyring: run through platform/secret/tests/run_with_keyring.sh";
	return nullptr;
}

// Items as the Secret Service itself lists them, read without our code.
struct RawItem {
	std::string label, service, account, secret;
};

std::vector<RawItem> rawItems(const std::string &account)
{
	// Created without free functions, so the table borrows its key and value. Both outlive it, as
	// it is released right after the search.
	GHashTable *query = g_hash_table_new(g_str_hash, g_str_equal);
	g_hash_table_insert(query, const_cast<char *>("account"), const_cast<char *>(account.c_str()));
	GError *error = nullptr;
	// Without a schema the search goes by the account alone and returns items of other services
	// too. Unlike the store's own lookup, it also asks for locked items to be unlocked.
	GList *found = secret_service_search_sync(nullptr, nullptr, query,
		static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK),
		nullptr, &error);
	g_hash_table_unref(query);
	EXPECT_EQ(error, nullptr) << (error ? error->message : "");
	if (error)
		g_error_free(error);
	std::vector<RawItem> items;
	for (GList *node = found; node; node = node->next) {
		auto *item = static_cast<SecretItem *>(node->data);
		RawItem raw;
		gchar *label = secret_item_get_label(item);
		raw.label = label ? label : "";
		g_free(label);
		GHashTable *attributes = secret_item_get_attributes(item);
		// The strings belong to the table and are copied into raw before it is released.
		if (auto *s = static_cast<const char *>(g_hash_table_lookup(attributes, "service")))
			raw.service = s;
		if (auto *a = static_cast<const char *>(g_hash_table_lookup(attributes, "account")))
			raw.account = a;
		g_hash_table_unref(attributes);
		// An item whose secret was not loaded stays in the result with an empty secret, so it
		// still counts in size checks.
		if (SecretValue *value = secret_item_get_secret(item)) {
			gsize length = 0;
			const gchar *bytes = secret_value_get(value, &length);
			raw.secret.assign(bytes, length);
			secret_value_unref(value);
		}
		items.push_back(raw);
	}
	g_list_free_full(found, g_object_unref);
	return items;
}

class SecretServiceStore : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A skip in SetUp() keeps the test body from running, so the tests need no check of their
		// own.
		if (const char *reason = skipReason())
			GTEST_SKIP() << reason;
	}

	// Declared before store, whose initializer uses it. Tests use it directly to reach other
	// services and raw bytes.
	std::shared_ptr<LibsecretSecretStore> secrets = std::make_shared<LibsecretSecretStore>();
	std::shared_ptr<KeychainLinePasswordStore> store = std::make_shared<KeychainLinePasswordStore>(secrets);
};

TEST_F(SecretServiceStore, StoresReplacesInPlaceAndDeletes)
{
	EXPECT_EQ(store->password("line-a"), std::nullopt);
	ASSERT_TRUE(store->setPassword("first", "line-a")) << store->lastError();
	EXPECT_EQ(store->password("line-a"), "first");

	auto items = rawItems("line-a");
	ASSERT_EQ(items.size(), 1u);
	// Written out literally, because these strings are what stored items carry: a change to them
	// in the program should fail here.
	EXPECT_EQ(items[0].label, "Rovuzo line");
	EXPECT_EQ(items[0].service, "org.rovuzo.Rovuzo.line");
	EXPECT_EQ(items[0].secret, "first");

	// Holds a two-byte and a four-byte UTF-8 sequence, so a change of encoding on the way in or
	// out would show.
	ASSERT_TRUE(store->setPassword("sec\xc3\xb6nd \xf0\x9f\x94\x91", "line-a"));
	items = rawItems("line-a");
	ASSERT_EQ(items.size(), 1u); // updated, not duplicated
	EXPECT_EQ(items[0].secret, "sec\xc3\xb6nd \xf0\x9f\x94\x91");
	EXPECT_EQ(store->password("line-a"), "sec\xc3\xb6nd \xf0\x9f\x94\x91");

	EXPECT_TRUE(store->removePassword("line-a"));
	EXPECT_EQ(store->password("line-a"), std::nullopt);
	EXPECT_TRUE(rawItems("line-a").empty());
	EXPECT_TRUE(store->removePassword("line-a")); // nothing to delete is fine
}

TEST_F(SecretServiceStore, ItemsAreKeyedByServiceAndLine)
{
	ASSERT_TRUE(store->setPassword("pa", "line-b"));
	ASSERT_TRUE(store->setPassword("pc", "line-c"));
	// The same account under another service, to prove that the account alone does not identify an
	// item.
	ASSERT_TRUE(secrets->store("org.example.other", "line-b", "Other", "other").ok);

	EXPECT_EQ(store->password("line-b"), "pa");
	EXPECT_EQ(store->password("line-c"), "pc");
	// A prefix of existing names must not match.
	EXPECT_EQ(store->password("line-"), std::nullopt);
	// Two, because rawItems() searches by account and sees both services.
	EXPECT_EQ(rawItems("line-b").size(), 2u);

	EXPECT_TRUE(store->removePassword("line-b"));
	EXPECT_EQ(secrets->lookup("org.example.other", "line-b").secret, "other");
	EXPECT_EQ(store->password("line-c"), "pc");
	EXPECT_TRUE(secrets->remove("org.example.other", "line-b").ok);
	EXPECT_TRUE(store->removePassword("line-c"));
}

TEST_F(SecretServiceStore, NonUtf8ItemReadsAsNoPassword)
{
	// The explicit length is needed: built from the literal alone, the string would end at the
	// zero byte and hold two bytes instead of four.
	const std::string bytes("\xff\xfe\0x", 4);
	ASSERT_TRUE(secrets->store(std::string(KeychainLinePasswordStore::service), "line-d", "Rovuzo line", bytes).ok);
	// The lower layer returns all four bytes unchanged; turning them down as a password is left to
	// the layer above.
	EXPECT_EQ(secrets->lookup(std::string(KeychainLinePasswordStore::service), "line-d").secret, bytes);
	EXPECT_EQ(store->password("line-d"), std::nullopt);
	LinePasswordKeeper keeper(store);
	EXPECT_EQ(keeper.load("line-d", std::nullopt), "");
	EXPECT_TRUE(store->removePassword("line-d"));
}

TEST_F(SecretServiceStore, KeeperMovesConfigPasswordsAndForgets)
{
	LinePasswordKeeper keeper(store);
	// A password from the configuration is returned and also written to the keyring, as the next
	// check shows.
	EXPECT_EQ(keeper.load("line-e", "from-config"), "from-config");
	EXPECT_EQ(store->password("line-e"), "from-config");
	EXPECT_EQ(keeper.load("line-f", std::nullopt), "");
	EXPECT_TRUE(keeper.keep("typed", "line-f"));

	// A second keeper on the same store stands for a later start of the program: what it knows
	// must come from the keyring.
	LinePasswordKeeper nextRun(store);
	EXPECT_EQ(nextRun.load("line-e", std::nullopt), "from-config");
	// An empty configured password does not hide the stored one.
	EXPECT_EQ(nextRun.load("line-f", ""), "typed");
	// The argument names the line to keep, not the one to drop: line-e, which is left out, is gone
	// afterwards.
	EXPECT_TRUE(nextRun.forget({"line-f"}).empty());
	EXPECT_EQ(store->password("line-e"), std::nullopt);
	// Keeping an empty password deletes the item instead of storing an empty one.
	EXPECT_TRUE(nextRun.keep("", "line-f"));
	EXPECT_TRUE(rawItems("line-f").empty());
}

// Leaves the collection locked, so it runs in a keyring of its own
// (ctest platform_secret_tests_locked).
TEST_F(SecretServiceStore, LockedCollectionRefusesWithoutPrompting)
{
	if (!std::getenv("ROVUZO_SECRET_TEST_LOCKING"))
		GTEST_SKIP() << "runs elsewhere: locks the keyring: runs only as ctest platform_secret_tests_locked";
	// Stored while still unlocked, so the later lookup meets an item that exists but cannot be
	// read.
	ASSERT_TRUE(store->setPassword("before-lock", "line-g"));

	GError *error = nullptr;
	SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
	ASSERT_NE(service, nullptr) << (error ? error->message : "");
	SecretCollection *collection = secret_collection_for_alias_sync(
		service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
	ASSERT_NE(collection, nullptr) << (error ? error->message : "");
	GList *objects = g_list_append(nullptr, collection);
	// The call returns how many objects were locked, so the bool is true when the one collection
	// was. The list holds no reference of its own, hence the separate unref at the end.
	const bool locked = secret_service_lock_sync(nullptr, objects, nullptr, nullptr, &error);
	g_list_free(objects);
	ASSERT_TRUE(locked) << (error ? error->message : "");
	ASSERT_TRUE(secret_collection_get_locked(collection));

	EXPECT_EQ(store->password("line-g"), std::nullopt);
	EXPECT_FALSE(store->setPassword("while-locked", "line-g"));
	EXPECT_NE(store->lastError().find("locked"), std::string::npos) << store->lastError();

	LinePasswordKeeper keeper(store);
	EXPECT_FALSE(keeper.keep("while-locked", "line-g"));
	EXPECT_TRUE(keeper.isUnsaved("line-g"));
	ASSERT_TRUE(keeper.lastFailure());
	// The failure text may be shown or logged, so it must not contain the password.
	EXPECT_EQ(keeper.lastFailure()->find("while-locked"), std::string::npos);

	g_object_unref(collection);
	g_object_unref(service);
}

// Run with DBUS_SESSION_BUS_ADDRESS pointing nowhere (a ctest entry of its own).
TEST(SecretServiceUnreachable, EveryOperationFailsCleanly)
{
	if (!std::getenv("ROVUZO_SECRET_TEST_UNREACHABLE"))
		GTEST_SKIP() << "runs elsewhere: only with an unreachable session bus (ctest "
				"platform_secret_tests_unreachable)";
	auto secrets = std::make_shared<LibsecretSecretStore>();
	auto store = std::make_shared<KeychainLinePasswordStore>(secrets);

	// Separates a failure from a missing item: both lack a secret, but a missing item leaves the
	// error empty.
	SecretLookup found = secrets->lookup("org.rovuzo.Rovuzo.line", "x");
	EXPECT_FALSE(found.secret);
	EXPECT_FALSE(found.error.empty());
	EXPECT_EQ(store->password("x"), std::nullopt);
	EXPECT_FALSE(store->setPassword("secret-pw", "x"));
	EXPECT_FALSE(store->lastError().empty());
	EXPECT_EQ(store->lastError().find("secret-pw"), std::string::npos);
	// Deleting something absent succeeds on a working keyring, so false here comes from the
	// connection.
	EXPECT_FALSE(store->removePassword("x"));

	LinePasswordKeeper keeper(store);
	// The configured password stays usable although it could not be moved, and the line is marked
	// unsaved.
	EXPECT_EQ(keeper.load("x", "from-config"), "from-config");
	EXPECT_TRUE(keeper.isUnsaved("x"));
	// Cleared: the keyring never took it, so the failed deletion loses nothing.
	EXPECT_TRUE(keeper.keep("", "x"));
	EXPECT_FALSE(keeper.isUnsaved("x"));
}

} // namespace
} // namespace rovuzo::platform
