/*
 * Tests the time limit around secret stores, first with a scripted store in the same process and
 * then with the real libsecret store talking to a D-Bus service that stays silent. The scripted
 * store can block its caller on demand and counts calls, which shows whether a request got through
 * or was refused beforehand. The D-Bus test needs a private session bus and is skipped unless the
 * environment announces one.
 */
#include <rovuzo/platform/bounded_secret_store.h>
#include <rovuzo/platform/libsecret_store.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace rovuzo::platform {
namespace {

using namespace std::chrono_literals;

// A store that answers from fixed values, or holds every call until let go.
class ScriptedStore final : public SecretStore {
public:
	// Plain members without a lock, so a test sets them between calls, when the worker is not
	// reading them.
	SecretLookup answer;
	SecretStoreStatus status = SecretStoreStatus::success();
	// Atomic because a test reads it while the worker thread may still be inside a call.
	std::atomic<int> calls{0};

	void hold()
	{
		std::lock_guard lock(mutex_);
		held_ = true;
	}
	void letGo()
	{
		std::lock_guard lock(mutex_);
		held_ = false;
		wake_.notify_all();
	}

	SecretLookup lookup(const std::string &, const std::string &) override
	{
		wait();
		return answer;
	}
	SecretStoreStatus store(
		const std::string &, const std::string &, const std::string &, const std::string &) override
	{
		wait();
		return status;
	}
	SecretStoreStatus remove(const std::string &, const std::string &) override
	{
		wait();
		return status;
	}

private:
	void wait()
	{
		// Counted before blocking, so a call that hangs is already included.
		++calls;
		std::unique_lock lock(mutex_);
		wake_.wait(lock, [&] { return !held_; });
	}
	std::mutex mutex_;
	std::condition_variable wake_;
	bool held_ = false;
};

TEST(BoundedSecretStore, PassesAnswersThrough)
{
	auto inner = std::make_shared<ScriptedStore>();
	BoundedSecretStore store(inner, 5s);
	inner->answer.secret = "pw";
	EXPECT_EQ(store.lookup("svc", "a").secret, "pw");
	inner->answer = {std::nullopt, "the item is locked"};
	SecretLookup failed = store.lookup("svc", "a");
	EXPECT_FALSE(failed.secret);
	EXPECT_EQ(failed.error, "the item is locked");
	inner->status = SecretStoreStatus::failure("the default collection is locked");
	EXPECT_EQ(store.store("svc", "a", "label", "pw").error, "the default collection is locked");
	inner->status = SecretStoreStatus::success();
	EXPECT_TRUE(store.remove("svc", "a").ok);
	// Two lookups, one store and one remove.
	EXPECT_EQ(inner->calls, 4);
	// Refusals are answers: the store stays usable.
	EXPECT_FALSE(store.unavailable());
}

TEST(BoundedSecretStore, AKeyringThatDoesNotAnswerFailsOnceThenAtOnce)
{
	auto inner = std::make_shared<ScriptedStore>();
	inner->hold();
	{
		// The one-hour retry time keeps the store unavailable for the rest of the test, so no
		// later call is let through by chance.
		BoundedSecretStore store(inner, 200ms, 1h);
		SecretLookup first = store.lookup("svc", "a");
		EXPECT_FALSE(first.secret);
		EXPECT_EQ(first.error, "the keyring did not answer within 200 ms");
		EXPECT_TRUE(store.unavailable());
		// Later calls do not queue behind the hung one.
		SecretStoreStatus stored = store.store("svc", "a", "label", "pw");
		EXPECT_FALSE(stored.ok);
		// The refused call carries the time-out text as well, though it did not wait.
		EXPECT_EQ(stored.error, "the keyring did not answer within 200 ms");
		EXPECT_FALSE(store.remove("svc", "a").ok);
		EXPECT_FALSE(store.lookup("svc", "a").error.empty());
		EXPECT_EQ(inner->calls, 1);
		// The store goes while its call still hangs.
	}
	// Frees the detached worker thread, which still holds its own references to the scripted store
	// and the queue.
	inner->letGo();
}

TEST(BoundedSecretStore, TriesAgainAfterTheRetryTimeAndRecovers)
{
	auto inner = std::make_shared<ScriptedStore>();
	inner->hold();
	// A retry time of 0 ms means the deadline has passed by the next call, so the second store()
	// is queued rather than refused.
	BoundedSecretStore store(inner, 200ms, 0ms);
	EXPECT_FALSE(store.store("svc", "a", "label", "pw").ok);
	inner->letGo();
	// The hung call ends; the next call reaches the keyring again and its
	// answer counts.
	EXPECT_TRUE(store.store("svc", "a", "label", "pw").ok);
	EXPECT_FALSE(store.unavailable());
	// The timed-out call counts as well: one that hung and one that was answered.
	EXPECT_EQ(inner->calls, 2);
}

// A Secret Service that takes every call and never answers, on the session
// bus the test runs on (a private one without any other keyring).
class SilentSecretService {
public:
	SilentSecretService()
	{
		context_ = g_main_context_new();
		thread_ = std::thread([this] {
			// Makes context_ the default of this thread before anything is registered, so that
			// incoming method calls are dispatched by the loop below.
			g_main_context_push_thread_default(context_);
			GError *error = nullptr;
			GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
			if (bus) {
				static const char xml[] =
					"<node><interface name='org.freedesktop.Secret.Service'>"
					"<method name='OpenSession'><arg type='s' direction='in'/>"
					"<arg type='v' direction='in'/><arg type='v' direction='out'/>"
					"<arg type='o' direction='out'/></method>"
					"<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
					"<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
					"</interface></node>";
				GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(xml, nullptr);
				// The handler owns the invocation it is given. Keeping it without a reply leaves
				// the client waiting.
				static const GDBusInterfaceVTable vtable = {
					[](GDBusConnection *, const gchar *, const gchar *, const gchar *,
						const gchar *, GVariant *, GDBusMethodInvocation *invocation,
						gpointer self) {
						// Kept, never answered.
						static_cast<SilentSecretService *>(self)->held_.push_back(invocation);
					},
					nullptr, nullptr, {}};
				// The object is registered before the name is requested, so a client that sees the
				// name also finds the object.
				registration_ = g_dbus_connection_register_object(bus, "/org/freedesktop/secrets",
					info->interfaces[0], &vtable, this, nullptr, nullptr);
				g_dbus_node_info_unref(info);
				GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
					"/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
					g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
					G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
				if (reply) {
					guint32 code = 0;
					g_variant_get(reply, "(u)", &code);
					// Any other code, or no reply at all, leaves owned_ false, and the test stops
					// at its first assertion.
					owned_ = code == 1;
					g_variant_unref(reply);
				}
				bus_ = bus;
			} else {
				g_error_free(error);
			}
			{
				// Reached with or without a bus, so the constructor cannot wait forever on a
				// failed connection. The mutex also makes owned_, written before, visible to the
				// constructor's thread.
				std::lock_guard lock(mutex_);
				ready_ = true;
			}
			ready_cv_.notify_all();
			while (!stop_)
				g_main_context_iteration(context_, TRUE);
			// Released on the thread that filled the list, after its loop has ended, so held_
			// needs no lock.
			for (auto *invocation : held_)
				g_object_unref(invocation);
			if (bus_) {
				g_dbus_connection_unregister_object(bus_, registration_);
				g_object_unref(bus_);
			}
			g_main_context_pop_thread_default(context_);
		});
		std::unique_lock lock(mutex_);
		ready_cv_.wait(lock, [&] { return ready_; });
	}
	~SilentSecretService()
	{
		// The flag is set before the wake-up: the loop blocks inside an iteration and would
		// otherwise wake, see stop_ still false and block again.
		stop_ = true;
		g_main_context_wakeup(context_);
		// The thread uses context_ up to its last statement, so it must be joined before the
		// context is released.
		thread_.join();
		g_main_context_unref(context_);
	}
	bool owned() const { return owned_; }

private:
	GMainContext *context_ = nullptr;
	GDBusConnection *bus_ = nullptr;
	guint registration_ = 0;
	std::vector<GDBusMethodInvocation *> held_;
	std::atomic<bool> stop_{false};
	bool owned_ = false;
	std::mutex mutex_;
	std::condition_variable ready_cv_;
	bool ready_ = false;
	std::thread thread_;
};

// Run by its own ctest entry on a private session bus (run_with_bare_bus.sh).
TEST(SecretServiceSilent, KeyringCallsGiveUpAfterTheTimeOut)
{
	if (const char *reason = std::getenv("ROVUZO_SECRET_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!std::getenv("ROVUZO_SECRET_TEST_BARE_BUS"))
		GTEST_SKIP() << "runs elsewhere: needs a private session bus: run through "
				"platform/secret/tests/run_with_bare_bus.sh";
	SilentSecretService service;
	ASSERT_TRUE(service.owned()) << "could not own org.freedesktop.secrets on the private bus";
	BoundedSecretStore store(std::make_shared<LibsecretSecretStore>(), 500ms, 1h);
	// The deleter does nothing because the store lives on the stack. Declared after it, passwords
	// is destroyed first and leaves no dangling pointer behind.
	KeychainLinePasswordStore passwords(std::shared_ptr<SecretStore>(&store, [](SecretStore *) {}));
	// Opening the session is the first request the service swallows, so the 500 ms run out there,
	// before any item is written.
	EXPECT_FALSE(passwords.setPassword("pw", "office"));
	EXPECT_EQ(passwords.lastError(), "the keyring did not answer within 500 ms");
	// Falls within the hour after the time-out, so it is refused without waiting another 500 ms.
	EXPECT_FALSE(passwords.password("office"));
	EXPECT_TRUE(store.unavailable());
}

} // namespace
} // namespace rovuzo::platform
