/*
 * Converts presence settings and contact records to JSON and back, and hashes them field by field.
 * Enum names come from shared tables, so plain text and JSON use the same spelling in both
 * directions. A record embeds the JSON of its presence settings, and its hash includes theirs. The
 * keys written by a toJson() have to match those read by its fromJson().
 */
#include "rovuzo/core/journal/contact_presence.h"

namespace rovuzo {

namespace {

// Order-sensitive combination of field hashes.
class Hasher {
public:
	template <typename T>
	void add(const T &value)
	{
		mix(std::hash<T>{}(value));
	}

	// A flag goes in before the value, so an empty optional and one that holds a value feed
	// different sequences.
	template <typename T>
	void add(const std::optional<T> &value)
	{
		mix(value ? 1 : 0);
		if (value)
			add(*value);
	}

	void add(const std::vector<std::string> &list)
	{
		// The length separates neighbouring lists: {"a"}, {"b"} and {"a", "b"}, {} would otherwise
		// feed the same values.
		mix(list.size());
		for (const auto &s : list)
			add(s);
	}

	std::size_t result() const { return h_; }

private:
	// The shifted running hash makes the result depend on order, and the added constant makes even
	// a zero hash change an initial state of zero.
	void mix(std::size_t v) { h_ ^= v + 0x9E3779B97F4A7C15ull + (h_ << 6) + (h_ >> 2); }

	std::size_t h_ = 0;
};

} // namespace

std::string_view rawValue(ContactPresenceState state)
{
	return kContactPresenceStates.raw(state);
}

std::optional<ContactPresenceState> contactPresenceStateFromRaw(std::string_view raw)
{
	return kContactPresenceStates.fromRaw(raw);
}

// The code is a position in the state table, so reordering the table changes what each code means.
// Negative codes and codes past the end give `unknown`.
ContactPresenceState contactPresenceStateFromEngineCode(int code)
{
	const auto cases = kContactPresenceStates.entries();
	if (code < 0 || static_cast<std::size_t>(code) >= cases.size())
		return ContactPresenceState::unknown;
	return cases[static_cast<std::size_t>(code)].value;
}

Json toJson(ContactPresenceState state)
{
	// The view is copied into a string, so the JSON value owns its text.
	return std::string(rawValue(state));
}

ContactPresenceState contactPresenceStateFromJson(const Json &j)
{
	return json::enumValue(j, "presence state", kContactPresenceStates);
}

std::string_view rawValue(ContactSourceKind source)
{
	return kContactSourceKinds.raw(source);
}

std::optional<ContactSourceKind> contactSourceKindFromRaw(std::string_view raw)
{
	return kContactSourceKinds.fromRaw(raw);
}

Json toJson(ContactSourceKind source)
{
	return std::string(rawValue(source));
}

ContactSourceKind contactSourceKindFromJson(const Json &j)
{
	return json::enumValue(j, "source", kContactSourceKinds);
}

std::string_view rawValue(ContactPresenceConfig::EventPackage package)
{
	return kContactEventPackages.raw(package);
}

std::optional<ContactPresenceConfig::EventPackage> contactEventPackageFromRaw(std::string_view raw)
{
	return kContactEventPackages.fromRaw(raw);
}

Json toJson(ContactPresenceConfig::EventPackage package)
{
	return std::string(rawValue(package));
}

ContactPresenceConfig::EventPackage contactEventPackageFromJson(const Json &j)
{
	return json::enumValue(j, "eventPackage", kContactEventPackages);
}

Json ContactPresenceConfig::toJson() const
{
	Json j = Json::object();
	j["enabled"] = enabled;
	j["target"] = target;
	json::putOptional(j, "accountId", accountId);
	json::putEnum(j, "eventPackage", eventPackage, kContactEventPackages);
	j["expiresSeconds"] = expiresSeconds;
	return j;
}

ContactPresenceConfig ContactPresenceConfig::fromJson(const Json &j)
{
	ContactPresenceConfig c;
	c.enabled = json::require<bool>(j, "enabled");
	c.target = json::require<std::string>(j, "target");
	c.accountId = json::optional<std::string>(j, "accountId");
	c.eventPackage = json::requireEnum(j, "eventPackage", kContactEventPackages);
	c.expiresSeconds = json::require<std::int64_t>(j, "expiresSeconds");
	return c;
}

Json ContactRecord::toJson() const
{
	Json j = Json::object();
	j["id"] = id;
	json::putEnum(j, "source", source, kContactSourceKinds);
	j["displayName"] = displayName;
	json::putOptional(j, "organization", organization);
	j["phoneNumbers"] = phoneNumbers;
	j["sipURIs"] = sipURIs;
	// The key is left out when there are no presence settings; fromJson() reads a missing key as
	// none.
	if (presence)
		j["presence"] = presence->toJson();
	return j;
}

ContactRecord ContactRecord::fromJson(const Json &j)
{
	const auto text = [](const Json &v, std::string_view context) { return json::value<std::string>(v, context); };
	ContactRecord r;
	r.id = json::require<std::string>(j, "id");
	r.source = json::requireEnum(j, "source", kContactSourceKinds);
	r.displayName = json::require<std::string>(j, "displayName");
	r.organization = json::optional<std::string>(j, "organization");
	r.phoneNumbers = json::requireArray(j, "phoneNumbers", text);
	r.sipURIs = json::requireArray(j, "sipURIs", text);
	// A null value counts as absent, just like a missing key.
	if (const Json *p = json::find(j, "presence"); p && !p->is_null()) {
		// Checked here so that the error names "presence" itself and not a field inside it.
		if (!p->is_object())
			json::detail::failType("presence", *p, "an object");
		r.presence = ContactPresenceConfig::fromJson(*p);
	}
	return r;
}

// The order of the fields is part of the hash. Being noexcept, it ends the program if a field's
// hash throws.
std::size_t hashValue(const ContactPresenceConfig &config) noexcept
{
	Hasher h;
	h.add(config.enabled);
	h.add(config.target);
	h.add(config.accountId);
	h.add(config.eventPackage);
	h.add(config.expiresSeconds);
	return h.result();
}

// Numbers and URIs are hashed in list order, so the same entries in another order generally hash
// differently. A field may be added here only if equality compares it too, or equal records could
// get different hashes.
std::size_t hashValue(const ContactRecord &record) noexcept
{
	Hasher h;
	h.add(record.id);
	h.add(record.source);
	h.add(record.displayName);
	h.add(record.organization);
	h.add(record.phoneNumbers);
	h.add(record.sipURIs);
	// Goes through the optional overload, which needs a std::hash for ContactPresenceConfig.
	h.add(record.presence);
	return h.result();
}

} // namespace rovuzo
