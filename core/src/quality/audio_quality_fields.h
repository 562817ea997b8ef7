// Field-by-field JSON coding shared by the audio-quality records.
//
// A record lists its fields once, as (key, member) pairs handed to a visitor;
// writing and reading then follow the member's type: a plain value is always
// written and required, an optional one is written when present and read as
// absent when missing or null.
#pragma once

#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/json.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace rovuzo::audio_fields {

template <typename T>
concept Record = requires(const T &t, const Json &j)
{
	{
		t.toJson()
		} -> std::same_as<Json>;
	{
		T::fromJson(j)
		} -> std::same_as<T>;
};

// The raw-text tables of the enumerations that records carry.
inline const EnumTable<AudioBackend> &tableOf(AudioBackend)
{
	return kAudioBackends;
}
inline const EnumTable<AudioRouteLifecycle> &tableOf(AudioRouteLifecycle)
{
	return kAudioRouteLifecycles;
}
inline const EnumTable<AudioRouteFailure> &tableOf(AudioRouteFailure)
{
	return kAudioRouteFailures;
}

template <typename T>
concept TabledEnum = std::is_enum_v<T> && requires(T e)
{
	tableOf(e);
};

template <typename T>
concept Scalar = json::Integer<T> || std::same_as<T, bool>;

// Writing.
template <Scalar T>
void put(Json &j, std::string_view key, const T &v)
{
	j[std::string(key)] = v;
}

template <TabledEnum T>
void put(Json &j, std::string_view key, const T &v)
{
	json::putEnum(j, key, v, tableOf(v));
}

template <Record T>
void put(Json &j, std::string_view key, const T &v)
{
	j[std::string(key)] = v.toJson();
}

template <typename T>
void put(Json &j, std::string_view key, const std::optional<T> &v)
{
	if (v)
		put(j, key, *v);
}

// Reading a present, non-null value.
template <typename T>
T readAs(const Json &v, std::string_view key)
{
	if constexpr (Scalar<T>)
		return json::value<T>(v, key);
	else if constexpr (TabledEnum<T>)
		return json::enumValue(v, key, tableOf(T{}));
	else if constexpr (Record<T>)
		return T::fromJson(v);
	else
		static_assert(!sizeof(T), "unsupported field type");
}

template <typename T>
void get(const Json &j, std::string_view key, T &out)
{
	const Json *v = json::find(j, key);
	if (!v)
		json::detail::fail(key, "missing");
	if (v->is_null())
		json::detail::fail(key, "null");
	out = readAs<T>(*v, key);
}

template <typename T>
void get(const Json &j, std::string_view key, std::optional<T> &out)
{
	const Json *v = json::find(j, key);
	if (!v || v->is_null())
		out.reset();
	else
		out = readAs<T>(*v, key);
}

// Whole records from their field lists: `fields(record, visitor)` calls
// visitor(key, member) for every field in declaration order.
template <typename R, typename Fields>
Json encode(const R &r, Fields &&fields)
{
	Json j = Json::object();
	fields(r, [&j](std::string_view key, const auto &member) { put(j, key, member); });
	return j;
}

template <typename R, typename Fields>
R decode(const Json &j, Fields &&fields)
{
	if (!j.is_object())
		json::detail::failType("record", j, "an object");
	R r{};
	fields(r, [&j](std::string_view key, auto &member) { get(j, key, member); });
	return r;
}

} // namespace rovuzo::audio_fields
