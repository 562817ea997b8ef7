/*
 * Drives a password store, and the keeper layered on it, against an in-memory secret backend, so
 * that a test can inspect the raw items and count the backend calls. Values go down through keep()
 * or load(), and failures switched on in the backend come back up as message text. The keeper
 * remembers what it last read or wrote for a line, and the call counters tell such a cache hit
 * from a real access. Steps within a test depend on their order, because cache, counters and
 * failure flags carry over from one to the next.
 */
#include <rovuzo/core/config/line_password_store.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// In-memory secret storage that records calls and can be told to fail.
class MemorySecretStore final : public SecretStore {
public:
	struct Item {
		std::string label, secret;
	};
	// Keyed by service and account together, so a second store() for the same pair overwrites the
	// item instead of adding one.
	std::map<std::pair<std::string, std::string>, Item> items;
	// Each flag fails one kind of call until the test clears it; the other kinds keep working.
	bool failLookup = false, failStore = false, failRemove = false;
	// Counted before the failure flag is tested, so refused calls are included: one refused store
	// plus one retry gives stores == 2.
	int stores = 0, removes = 0, lookups = 0;

	SecretLookup lookup(const std::string &service, const std::string &account) override
	{
		++lookups;
		if (failLookup)
			return {std::nullopt, "collection is locked"};
		auto it = items.find({service, account});
		// A missing item carries no error text, unlike the locked collection above; the keeper
		// must be able to tell the two apart.
		if (it == items.end())
			return {};
		return {it->second.secret, {}};
	}
	SecretStoreStatus store(const std::string &service, const std::string &account, const std::string &label,
		const std::string &secret) override
	{
		++stores;
		// Returns before the map is touched, so a refused store leaves the earlier secret in
		// place.
		if (failStore)
			return SecretStoreStatus::failure("no secret service");
		items[{service, account}] = {label, secret};
		return SecretStoreStatus::success();
	}
	SecretStoreStatus remove(const std::string &service, const std::string &account) override
	{
		++removes;
		if (failRemove)
			return SecretStoreStatus::failure("item is read-only");
		// Erasing an absent key is no error, so removing the same item twice succeeds both times.
		items.erase({service, account});
		return SecretStoreStatus::success();
	}

	// Reads the map directly instead of calling lookup(), so a check neither raises the lookup
	// count nor trips failLookup.
	std::optional<std::string> secretOf(const std::string &line) const
	{
		auto it = items.find({"org.rovuzo.Rovuzo.line", line});
		return it == items.end() ? std::nullopt : std::optional(it->second.secret);
	}
};

// The members build on each other in declaration order: backend, then store, then keeper.
// Reordering them would hand an unset pointer to the next one.
struct PasswordFixture : ::testing::Test {
	std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
	std::shared_ptr<KeychainLinePasswordStore> store = std::make_shared<KeychainLinePasswordStore>(secrets);
	LinePasswordKeeper keeper{store};
};

TEST_F(PasswordFixture, StoreWritesItemsWithServiceAccountAndLabel)
{
	EXPECT_TRUE(store->setPassword("pässword", "line-1"));
	ASSERT_EQ(secrets->items.size(), 1u);
	const auto &[key, item] = *secrets->items.begin();
	EXPECT_EQ(key.first, "org.rovuzo.Rovuzo.line");
	EXPECT_EQ(key.second, "line-1");
	EXPECT_EQ(item.label, "Rovuzo line");
	// The expected bytes are spelled out because "ä" must arrive as the UTF-8 pair c3 a4.
	EXPECT_EQ(item.secret, "p\xc3\xa4ssword");
	EXPECT_EQ(store->password("line-1"), "pässword");
	EXPECT_EQ(store->password("line-2"), std::nullopt);

	EXPECT_TRUE(store->setPassword("second", "line-1"));
	EXPECT_EQ(secrets->items.size(), 1u);
	EXPECT_TRUE(store->removePassword("line-1"));
	EXPECT_TRUE(secrets->items.empty());
	EXPECT_TRUE(store->removePassword("line-1")); // nothing left to delete
}

TEST_F(PasswordFixture, StoreReadsBadDataAndFailuresAsNoPassword)
{
	// Each entry breaks another UTF-8 rule: 80 has no lead byte, c3 lacks its second byte, c0 af
	// spells "/" in two bytes instead of 2f, ed a0 80 would be U+D800, and f4 90 80 80 would be
	// U+110000, one past the limit.
	const std::pair<const char *, std::string> invalid[] = {
		{"lone continuation byte", "\x80"},
		{"truncated sequence", "ab\xc3"},
		{"overlong slash", "\xc0\xaf"},
		{"surrogate", "\xed\xa0\x80"},
		{"above U+10FFFF", "\xf4\x90\x80\x80"},
	};
	for (const auto &[name, bytes] : invalid) {
		SCOPED_TRACE(name);
		secrets->items[{"org.rovuzo.Rovuzo.line", "l"}] = {"Rovuzo line", bytes};
		EXPECT_EQ(store->password("l"), std::nullopt);
		// A temporary keeper starts without any cached line, so nothing from an earlier round can
		// answer for "l".
		EXPECT_EQ(LinePasswordKeeper(store).load("l", std::nullopt), "");
	}
	// A valid four-byte sequence, U+1F4DE, must pass, so the check does not simply reject
	// non-ASCII bytes.
	secrets->items[{"org.rovuzo.Rovuzo.line", "l"}] = {"Rovuzo line", "\xf0\x9f\x93\x9e ok"};
	EXPECT_EQ(store->password("l"), "\xf0\x9f\x93\x9e ok");

	// The item is still valid here, so the missing password comes from the failed lookup alone.
	secrets->failLookup = true;
	EXPECT_EQ(store->password("l"), std::nullopt);
	EXPECT_EQ(store->lastError(), "collection is locked");
	secrets->failStore = true;
	EXPECT_FALSE(store->setPassword("x", "l"));
	EXPECT_EQ(store->lastError(), "no secret service");
	secrets->failRemove = true;
	EXPECT_FALSE(store->removePassword("l"));
	EXPECT_EQ(store->lastError(), "item is read-only");
}

TEST_F(PasswordFixture, LoadWithoutConfigPasswordReadsAndCaches)
{
	EXPECT_EQ(keeper.load("a", std::nullopt), "");
	// An empty config password counts as none: this line is looked up just like the one before,
	// which makes two lookups.
	EXPECT_EQ(keeper.load("b", ""), "");
	EXPECT_EQ(secrets->lookups, 2);
	EXPECT_TRUE(keeper.keep("", "a")); // cached empty: the store is not called
	EXPECT_EQ(secrets->removes, 0);

	secrets->items[{"org.rovuzo.Rovuzo.line", "c"}] = {"Rovuzo line", "stored"};
	EXPECT_EQ(keeper.load("c", std::nullopt), "stored");
	// The text equals what load() just read, so keep() succeeds without a write.
	EXPECT_TRUE(keeper.keep("stored", "c"));
	EXPECT_EQ(secrets->stores, 0);
}

// A stored password that cannot be read loads as none, and the keeper says
// why for that line only, until the line is read again or gets a password.
TEST_F(PasswordFixture, LoadRemembersWhyALinesPasswordCouldNotBeRead)
{
	// Leaves an old message in the store's lastError(), which must not show up later as the read
	// error of "ok" or "none".
	secrets->failStore = true;
	EXPECT_FALSE(store->setPassword("x", "z")); // an earlier failure of another kind
	secrets->failStore = false;
	secrets->items[{"org.rovuzo.Rovuzo.line", "ok"}] = {"Rovuzo line", "stored"};
	EXPECT_EQ(keeper.load("ok", std::nullopt), "stored");
	EXPECT_EQ(keeper.load("none", std::nullopt), "");
	EXPECT_EQ(keeper.readError("ok"), std::nullopt);
	EXPECT_EQ(keeper.readError("none"), std::nullopt) << "no item is not a failure";

	secrets->failLookup = true;
	EXPECT_EQ(keeper.load("a", std::nullopt), "");
	EXPECT_EQ(keeper.load("b", std::nullopt), "");
	EXPECT_EQ(keeper.readError("a"), std::optional<std::string>("collection is locked"));
	EXPECT_EQ(keeper.readError("ok"), std::nullopt);

	// The lookup itself works for this item; the error comes from the layer above, which rejects
	// the byte.
	secrets->items[{"org.rovuzo.Rovuzo.line", "bad"}] = {"Rovuzo line", "\x80"};
	secrets->failLookup = false;
	EXPECT_EQ(keeper.load("bad", std::nullopt), "");
	EXPECT_EQ(keeper.readError("bad"), std::optional<std::string>("stored password is not valid UTF-8"));

	// This time the lookup succeeds and finds no item, which replaces the error recorded for "a".
	EXPECT_EQ(keeper.load("a", std::nullopt), "");
	EXPECT_EQ(keeper.readError("a"), std::nullopt) << "read again: nothing there";
	EXPECT_TRUE(keeper.keep("typed", "b"));
	EXPECT_EQ(keeper.readError("b"), std::nullopt) << "kept a password";
}

TEST_F(PasswordFixture, LoadMovesConfigPasswordIntoTheStore)
{
	secrets->items[{"org.rovuzo.Rovuzo.line", "a"}] = {"Rovuzo line", "old"};
	EXPECT_EQ(keeper.load("a", "from-config"), "from-config");
	// The config password wins without a look at the store, and the older item is simply
	// overwritten.
	EXPECT_EQ(secrets->lookups, 0);
	EXPECT_EQ(secrets->secretOf("a"), "from-config");
	EXPECT_EQ(secrets->items.size(), 1u);
	// load() has already written this text, so the count stays at 1.
	EXPECT_TRUE(keeper.keep("from-config", "a"));
	EXPECT_EQ(secrets->stores, 1);
	EXPECT_FALSE(keeper.isUnsaved("a"));
}

TEST_F(PasswordFixture, RefusedPasswordStaysInMemoryAndIsReported)
{
	secrets->failStore = true;
	EXPECT_EQ(keeper.load("a", "from-config"), "from-config");
	EXPECT_TRUE(keeper.isUnsaved("a"));
	// Guards the dereference on the next line; without a recorded failure the test has to stop
	// here.
	ASSERT_TRUE(keeper.lastFailure());
	EXPECT_EQ(*keeper.lastFailure(), "Could not store the password of line \"a\": no secret service");
	EXPECT_EQ(keeper.lastFailure()->find("from-config"), std::string::npos);

	// A later load in the same run (the file no longer holds it) still finds it.
	EXPECT_EQ(keeper.load("a", std::nullopt), "from-config");

	// Keeping the same password tries the store again.
	EXPECT_FALSE(keeper.keep("from-config", "a"));
	// One attempt came from the first load() and one from keep(). The load in between made none,
	// and an unsaved line is not skipped just because the text is unchanged.
	EXPECT_EQ(secrets->stores, 2);
	secrets->failStore = false;
	EXPECT_TRUE(keeper.keep("from-config", "a"));
	EXPECT_FALSE(keeper.isUnsaved("a"));
	EXPECT_EQ(secrets->secretOf("a"), "from-config");
}

// Two values per line are in play: what the store is known to hold ("one") and what this run uses
// ("two"). A refused write may change only the second; otherwise the last keep("one") would look
// like a new password and cause a third store call.
TEST_F(PasswordFixture, RefusedChangeKeepsTheCacheOfTheStore)
{
	EXPECT_TRUE(keeper.keep("one", "a"));
	secrets->failStore = true;
	EXPECT_FALSE(keeper.keep("two", "a"));
	EXPECT_EQ(secrets->secretOf("a"), "one");
	EXPECT_EQ(keeper.load("a", std::nullopt), "two"); // this run's password wins
	// Going back to the stored password needs no store call and clears the unsaved state.
	EXPECT_TRUE(keeper.keep("one", "a"));
	EXPECT_FALSE(keeper.isUnsaved("a"));
	EXPECT_EQ(secrets->stores, 2);
}

TEST_F(PasswordFixture, KeepEmptyDeletesAndReportsFailedDeletion)
{
	EXPECT_TRUE(keeper.keep("pw", "a"));
	EXPECT_TRUE(keeper.keep("", "a"));
	EXPECT_EQ(secrets->secretOf("a"), std::nullopt);
	EXPECT_EQ(secrets->removes, 1);
	// The line is now known to have no password, so a second empty keep() makes no delete call.
	EXPECT_TRUE(keeper.keep("", "a"));
	EXPECT_EQ(secrets->removes, 1);

	// A line never loaded nor kept (the fresh line of a start whose file lost
	// its lines) leaves an item of the same id alone.
	secrets->items[{"org.rovuzo.Rovuzo.line", "never-loaded"}] = {"Rovuzo line", "real"};
	EXPECT_TRUE(keeper.keep("", "never-loaded"));
	EXPECT_EQ(secrets->removes, 1);
	EXPECT_EQ(secrets->secretOf("never-loaded"), "real");
	// An empty set spares no cached line, yet this item survives: the empty keep() above did not
	// make the keeper responsible for it.
	EXPECT_TRUE(keeper.forget({}).empty());
	EXPECT_EQ(secrets->secretOf("never-loaded"), "real");

	EXPECT_TRUE(keeper.keep("pw", "b"));
	secrets->failRemove = true;
	EXPECT_FALSE(keeper.keep("", "b"));
	EXPECT_EQ(*keeper.lastFailure(), "Could not delete the password of line \"b\": item is read-only");
	EXPECT_EQ(keeper.load("b", std::nullopt), ""); // cleared for this run
	secrets->failRemove = false;
	// After the failed deletion the keeper must still know that the store holds "pw"; otherwise
	// this call would count as already done and leave the secret behind.
	EXPECT_TRUE(keeper.keep("", "b")); // tried again
	EXPECT_EQ(secrets->secretOf("b"), std::nullopt);

	// A line with no password known to the store (never loaded, or loaded
	// without one) loses nothing when the deletion fails: not a refusal.
	keeper.load("c", std::nullopt);
	secrets->failRemove = true;
	// Held as a copy, so a failure recorded inside the loop would show up as a difference
	// afterwards.
	const auto before = keeper.lastFailure();
	for (const char *line : {"new", "c"}) {
		SCOPED_TRACE(line);
		EXPECT_TRUE(keeper.keep("", line));
		EXPECT_FALSE(keeper.isUnsaved(line));
	}
	EXPECT_EQ(keeper.lastFailure(), before);
}

TEST_F(PasswordFixture, ForgetRemovesOnlyCachedLinesOutsideTheSet)
{
	keeper.keep("1", "a");
	keeper.keep("2", "b");
	keeper.load("c", std::nullopt);
	secrets->items[{"org.rovuzo.Rovuzo.line", "stranger"}] = {"Rovuzo line", "x"};

	EXPECT_TRUE(keeper.forget({"a", "b", "c"}).empty());
	EXPECT_EQ(secrets->removes, 0);

	EXPECT_TRUE(keeper.forget({"b"}).empty());
	EXPECT_EQ(secrets->secretOf("a"), std::nullopt);
	EXPECT_EQ(secrets->secretOf("b"), "2");
	EXPECT_EQ(secrets->secretOf("stranger"), "x");
	// "c" was loaded without a password but is cached all the same, so its deletion is requested
	// too.
	EXPECT_EQ(secrets->removes, 2); // a and c

	// Forgotten lines are no longer cached: keeping "1" again writes it.
	EXPECT_TRUE(keeper.keep("1", "a"));
	EXPECT_EQ(secrets->stores, 3);

	secrets->failRemove = true;
	// The result names the lines whose deletion failed. These stay cached, which is what makes the
	// retry below possible.
	EXPECT_EQ(keeper.forget({}), (std::vector<std::string>{"a", "b"}));
	EXPECT_TRUE(keeper.lastFailure());
	secrets->failRemove = false;
	EXPECT_TRUE(keeper.forget({}).empty()); // still cached, so tried again
	EXPECT_EQ(secrets->secretOf("a"), std::nullopt);
	EXPECT_EQ(secrets->secretOf("b"), std::nullopt);
	EXPECT_EQ(secrets->secretOf("stranger"), "x");
}

TEST_F(PasswordFixture, ForgetDropsUnsavedPasswordsOfRemovedLines)
{
	secrets->failStore = true;
	EXPECT_FALSE(keeper.keep("pw", "a"));
	EXPECT_FALSE(keeper.keep("pw", "b"));
	keeper.forget({"b"});
	EXPECT_FALSE(keeper.isUnsaved("a"));
	EXPECT_TRUE(keeper.isUnsaved("b"));
	// The password lived only in memory, so once it is forgotten the load falls back to the store
	// and finds nothing.
	EXPECT_EQ(keeper.load("a", std::nullopt), "");
}

} // namespace
} // namespace rovuzo
