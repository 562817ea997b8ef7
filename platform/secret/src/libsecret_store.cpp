#include <rovuzo/platform/libsecret_store.h>

#include <libsecret/secret.h>

#include <memory>

namespace rovuzo::platform {
namespace {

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
	void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
	void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
	void operator()(SecretValue *v) const { secret_value_unref(v); }
};
struct ItemListFree {
	void operator()(GList *l) const { g_list_free_full(l, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Collects a GError set through an out parameter.
class ErrorSlot {
public:
	GError **out() { return &raw_; }
	~ErrorSlot()
	{
		if (raw_)
			g_error_free(raw_);
	}
	explicit operator bool() const { return raw_ != nullptr; }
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
	ErrorSlot e;
	ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, e.out()));
	if (!service)
		error = e.message("Secret Service unavailable");
	return service;
}

AttributesPtr attributes(const std::string &service, const std::string &account)
{
	return AttributesPtr(
		secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

} // namespace

SecretLookup LibsecretSecretStore::lookup(const std::string &service, const std::string &account)
{
	SecretLookup result;
	ServicePtr svc = connect(result.error);
	if (!svc)
		return result;
	// Locked items are not unlocked (that would prompt); their secrets stay unloaded.
	ErrorSlot e;
	ItemListPtr items(secret_service_search_sync(svc.get(), schema(), attributes(service, account).get(),
		static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, e.out()));
	if (e) {
		result.error = e.message("Secret Service search failed");
		return result;
	}
	bool sawLocked = false;
	for (GList *node = items.get(); node; node = node->next) {
		auto *item = static_cast<SecretItem *>(node->data);
		ValuePtr value(secret_item_get_secret(item));
		if (!value) {
			sawLocked = sawLocked || secret_item_get_locked(item);
			continue;
		}
		gsize length = 0;
		const gchar *bytes = secret_value_get(value.get(), &length);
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
	CollectionPtr collection(secret_collection_for_alias_sync(
		svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, ce.out()));
	if (!collection)
		return SecretStoreStatus::failure(ce ? ce.message("default collection unavailable")
						     : std::string("there is no default collection"));
	if (secret_collection_get_locked(collection.get()))
		return SecretStoreStatus::failure("the default collection is locked");

	ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
	ErrorSlot e;
	gboolean ok = secret_service_store_sync(svc.get(), schema(), attributes(service, account).get(),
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
	secret_service_clear_sync(svc.get(), schema(), attributes(service, account).get(), nullptr, e.out());
	if (e)
		return SecretStoreStatus::failure(e.message("could not delete the secret"));
	return SecretStoreStatus::success();
}

} // namespace rovuzo::platform
