/*
 * Keeps secrets in the desktop's Secret Service through libsecret, which is opened at run time.
 * Each operation starts with connect(), which loads the function table and opens a session; the
 * code after it, deleters included, reaches the library through lib() and relies on that success.
 * Locked items and collections are reported as errors rather than unlocked. GLib objects are held
 * in unique_ptr types, so early returns release them.
 */
#include <rovuzo/platform/libsecret_store.h>

#include <libsecret/secret.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace rovuzo::platform {
namespace {

// libsecret and the GIO stack under it are loaded on the first keyring call,
// not with the program.
struct Libsecret {
	// The types come from the libsecret header, so a pointer cannot drift from the declared
	// signature, and naming a function inside decltype does not make the program link against it.
	decltype(&::secret_service_get_sync) service_get_sync = nullptr;
	decltype(&::secret_service_search_sync) service_search_sync = nullptr;
	decltype(&::secret_service_store_sync) service_store_sync = nullptr;
	decltype(&::secret_service_clear_sync) service_clear_sync = nullptr;
	decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
	decltype(&::secret_collection_get_locked) collection_get_locked = nullptr;
	decltype(&::secret_item_get_secret) item_get_secret = nullptr;
	decltype(&::secret_item_get_locked) item_get_locked = nullptr;
	decltype(&::secret_value_new) value_new = nullptr;
	decltype(&::secret_value_get) value_get = nullptr;
	decltype(&::secret_value_unref) value_unref = nullptr;
	decltype(&::secret_attributes_build) attributes_build = nullptr;
	decltype(&::g_object_unref) object_unref = nullptr;
};

// F is deduced from the table's field, which gives the cast its target type. A missing symbol
// leaves fn null and returns false, which ends the && chain in libsecret().
template <typename F>
bool bind(void *handle, const char *name, F &fn)
{
	fn = reinterpret_cast<F>(dlsym(handle, name));
	return fn != nullptr;
}

// The library's functions, loaded once; null with the reason in `error` when
// the library or one of its functions is missing. It stays loaded until exit.
const Libsecret *libsecret(std::string &error)
{
	static std::once_flag once;
	static Libsecret lib;
	static bool loaded = false;
	static std::string failure;
	// Runs once per process, so a failure is final: later calls report the same stored reason
	// without trying to load again.
	std::call_once(once, [] {
		// RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later keyring
		// call.
		void *h = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
		if (!h) {
			// dlerror() may return null, and a std::string must not be built from that.
			const char *why = dlerror();
			failure = std::string("cannot load libsecret-1.so.0: ") + (why ? why : "unknown");
			return;
		}
		Libsecret l;
		// The table is filled in a local copy and published when complete. g_object_unref is not
		// libsecret's own; dlsym finds it because a search through a handle also covers the
		// libraries it depends on.
		const bool all = bind(h, "secret_service_get_sync", l.service_get_sync) &&
				 bind(h, "secret_service_search_sync", l.service_search_sync) &&
				 bind(h, "secret_service_store_sync", l.service_store_sync) &&
				 bind(h, "secret_service_clear_sync", l.service_clear_sync) &&
				 bind(h, "secret_collection_for_alias_sync", l.collection_for_alias_sync) &&
				 bind(h, "secret_collection_get_locked", l.collection_get_locked) &&
				 bind(h, "secret_item_get_secret", l.item_get_secret) &&
				 bind(h, "secret_item_get_locked", l.item_get_locked) &&
				 bind(h, "secret_value_new", l.value_new) && bind(h, "secret_value_get", l.value_get) &&
				 bind(h, "secret_value_unref", l.value_unref) &&
				 bind(h, "secret_attributes_build", l.attributes_build) &&
				 bind(h, "g_object_unref", l.object_unref);
		if (!all) {
			failure = "libsecret-1.so.0 lacks a function this program uses";
			dlclose(h);
			return;
		}
		lib = l;
		loaded = true;
	});
	if (!loaded) {
		error = "Secret Service unavailable: " + failure;
		return nullptr;
	}
	return &lib;
}

// Only reached once libsecret() has succeeded.
const Libsecret &lib()
{
	std::string unused;
	return *libsecret(unused);
}

// The schema's name and the two attributes identify an item. Changing any of them would leave
// already stored items out of reach of lookup() and remove(). The null name ends the attribute
// list.
const SecretSchema *schema()
{
	static const SecretSchema s = {
		"org.rovuzo.Rovuzo.Secret",
		SECRET_SCHEMA_NONE,
		{
			{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
			{"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
			{nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
		},
		0,
		nullptr,
		nullptr,
		nullptr,
		nullptr,
		nullptr,
		nullptr,
		nullptr,
	};
	return &s;
}

struct GObjectUnref {
	void operator()(gpointer p) const { lib().object_unref(p); }
};
struct HashTableUnref {
	void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
	void operator()(SecretValue *v) const { lib().value_unref(v); }
};
// Frees the list nodes and drops the reference held on each item.
struct ItemListFree {
	void operator()(GList *l) const { g_list_free_full(l, lib().object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Collects a GError set through an out parameter.
class ErrorSlot {
public:
	// GLib expects the pointer to be null on entry, so a slot serves one call; store() has two for
	// that reason.
	GError **out() { return &raw_; }
	~ErrorSlot()
	{
		if (raw_)
			g_error_free(raw_);
	}
	explicit operator bool() const { return raw_ != nullptr; }
	// Without an error set, the text is the context alone, with no trailing colon.
	std::string message(std::string_view context) const
	{
		std::string text(context);
		if (raw_) {
			text += ": ";
			text += raw_->message;
		}
		return text;
	}

private:
	GError *raw_ = nullptr;
};

ServicePtr connect(std::string &error)
{
	// Must come first: lib() dereferences the table pointer, which is null when loading failed.
	if (!libsecret(error))
		return nullptr;
	ErrorSlot e;
	// The session is opened here so that a service that cannot provide one fails now, before a
	// search or store. No cancellable is passed, so nothing in this class can cut the wait short.
	ServicePtr service(lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, e.out()));
	if (!service)
		error = e.message("Secret Service unavailable");
	return service;
}

AttributesPtr attributes(const std::string &service, const std::string &account)
{
	return AttributesPtr(
		lib().attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

} // namespace

// Three outcomes: a secret, an error, or neither when no item matches. With a locked item followed
// by a readable one, the readable secret is returned and no error is set.
SecretLookup LibsecretSecretStore::lookup(const std::string &service, const std::string &account)
{
	SecretLookup result;
	ServicePtr svc = connect(result.error);
	if (!svc)
		return result;
	// Locked items are not unlocked (that would prompt); their secrets stay unloaded.
	ErrorSlot e;
	ItemListPtr items(lib().service_search_sync(svc.get(), schema(), attributes(service, account).get(),
		static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, e.out()));
	// The error decides, not the list: an empty GList is a null pointer, so null items alone just
	// means no match.
	if (e) {
		result.error = e.message("Secret Service search failed");
		return result;
	}
	bool sawLocked = false;
	for (GList *node = items.get(); node; node = node->next) {
		auto *item = static_cast<SecretItem *>(node->data);
		ValuePtr value(lib().item_get_secret(item));
		// No loaded secret: remember whether a lock was the cause and go on, since a later match
		// may be readable.
		if (!value) {
			sawLocked = sawLocked || lib().item_get_locked(item);
			continue;
		}
		gsize length = 0;
		const gchar *bytes = lib().value_get(value.get(), &length);
		// The length is passed because a secret may hold zero bytes, at which a plain C string
		// would end.
		result.secret = std::string(bytes, length);
		return result;
	}
	if (sawLocked)
		result.error = "the item is locked";
	return result;
}

SecretStoreStatus LibsecretSecretStore::store(
	const std::string &service, const std::string &account, const std::string &label, const std::string &secret)
{
	std::string error;
	ServicePtr svc = connect(error);
	if (!svc)
		return SecretStoreStatus::failure(error);

	// Refuse instead of prompting when the default collection is missing or locked.
	ErrorSlot ce;
	CollectionPtr collection(lib().collection_for_alias_sync(
		svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, ce.out()));
	// Null without an error means that no collection carries the default alias, which gets its own
	// message.
	if (!collection)
		return SecretStoreStatus::failure(ce ? ce.message("default collection unavailable")
						     : std::string("there is no default collection"));
	if (lib().collection_get_locked(collection.get()))
		return SecretStoreStatus::failure("the default collection is locked");

	ValuePtr value(lib().value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
	ErrorSlot e;
	gboolean ok = lib().service_store_sync(svc.get(), schema(), attributes(service, account).get(),
		SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, e.out());
	if (!ok)
		return SecretStoreStatus::failure(e.message("could not store the secret"));
	return SecretStoreStatus::success();
}

SecretStoreStatus LibsecretSecretStore::remove(const std::string &service, const std::string &account)
{
	std::string error;
	ServicePtr svc = connect(error);
	if (!svc)
		return SecretStoreStatus::failure(error);
	ErrorSlot e;
	// FALSE without an error means there was nothing to delete.
	lib().service_clear_sync(svc.get(), schema(), attributes(service, account).get(), nullptr, e.out());
	if (e)
		return SecretStoreStatus::failure(e.message("could not delete the secret"));
	return SecretStoreStatus::success();
}

} // namespace rovuzo::platform
