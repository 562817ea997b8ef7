// JSON values and checked readers for records.
//
// Objects keep their keys sorted (nlohmann's default std::map object type).
// The readers below check types and integer ranges and throw JsonDecodeError
// naming the offending key; nlohmann itself would silently truncate.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace rovuzo {

using Json = nlohmann::json;

struct JsonDecodeError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// One case of an enumeration with a text raw value.
template <typename E>
struct EnumCase {
	E value;
	std::string_view raw;
};

// The raw texts of an enumeration, built over a static array of its cases:
//
//   inline constexpr EnumCase<Mode> kModeCases[] = {{Mode::off, "off"}, {Mode::on, "on"}};
//   inline constexpr EnumTable<Mode> kModes{kModeCases};
//
// Decoding is exact and case-sensitive.
template <typename E>
class EnumTable {
public:
	template <std::size_t N>
	constexpr EnumTable(const EnumCase<E> (&cases)[N]) : cases_(cases, N)
	{
	}
	// The table only refers to its cases, so they must outlive it.
	template <std::size_t N>
	EnumTable(const EnumCase<E> (&&cases)[N]) = delete;
	constexpr explicit EnumTable(std::span<const EnumCase<E>> cases) : cases_(cases) {}

	// The raw text of a case; a value missing from the table is a programming error.
	constexpr std::string_view raw(E value) const
	{
		for (const auto &c : cases_)
			if (c.value == value)
				return c.raw;
		throw std::logic_error("enumeration value missing from its table");
	}

	constexpr std::optional<E> fromRaw(std::string_view raw) const
	{
		for (const auto &c : cases_)
			if (c.raw == raw)
				return c.value;
		return std::nullopt;
	}

	constexpr E fromRawOr(std::string_view raw, E fallback) const { return fromRaw(raw).value_or(fallback); }

	// Every case, in table order.
	std::vector<E> cases() const
	{
		std::vector<E> out;
		out.reserve(cases_.size());
		for (const auto &c : cases_)
			out.push_back(c.value);
		return out;
	}

	constexpr std::span<const EnumCase<E>> entries() const { return cases_; }

private:
	std::span<const EnumCase<E>> cases_;
};

namespace json {

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

namespace detail {

[[noreturn]] void fail(std::string_view key, std::string_view problem);
[[noreturn]] void failType(std::string_view key, const Json &value, std::string_view expected);
[[noreturn]] void failRange(std::string_view key, const Json &value, bool isSigned, int bits);

template <Integer T>
T toInteger(const Json &v, std::string_view key)
{
	constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
	if (v.is_number_unsigned()) {
		auto u = v.get<std::uint64_t>();
		if (std::in_range<T>(u))
			return static_cast<T>(u);
		failRange(key, v, std::is_signed_v<T>, bits);
	}
	if (v.is_number_integer()) {
		auto i = v.get<std::int64_t>();
		if (std::in_range<T>(i))
			return static_cast<T>(i);
		failRange(key, v, std::is_signed_v<T>, bits);
	}
	if (v.is_number_float()) {
		// A whole number written with a fraction or exponent (1.0, 1e3) is accepted;
		// anything with a fractional part is not.
		double d = v.get<double>();
		if (!std::isfinite(d) || d != std::trunc(d))
			failType(key, v, "an integer");
		const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
		const double lower = std::is_signed_v<T> ? -upper : 0.0;
		if (d >= lower && d < upper)
			return static_cast<T>(d);
		failRange(key, v, std::is_signed_v<T>, bits);
	}
	failType(key, v, "an integer");
}

} // namespace detail

// Reads a value that is not under a key of its own (an array element, a whole
// document); `context` names it in errors. T is an integer type, bool, double,
// std::string or Json. Null is a type error.
template <typename T>
T value(const Json &v, std::string_view context)
{
	if constexpr (Integer<T>) {
		return detail::toInteger<T>(v, context);
	} else if constexpr (std::same_as<T, bool>) {
		if (!v.is_boolean())
			detail::failType(context, v, "a boolean");
		return v.get<bool>();
	} else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
		if (!v.is_number())
			detail::failType(context, v, "a number");
		return static_cast<T>(v.get<double>());
	} else if constexpr (std::same_as<T, std::string>) {
		if (!v.is_string())
			detail::failType(context, v, "a string");
		return v.get<std::string>();
	} else if constexpr (std::same_as<T, Json>) {
		if (v.is_null())
			detail::failType(context, v, "a value");
		return v;
	} else {
		static_assert(!sizeof(T), "unsupported JSON value type");
	}
}

// The member under `key`, or nullptr when `object` lacks it. Throws when
// `object` is not a JSON object.
const Json *find(const Json &object, std::string_view key);

// A required member: missing, null or of the wrong type/range throws.
template <typename T>
T require(const Json &object, std::string_view key)
{
	const Json *v = find(object, key);
	if (!v)
		detail::fail(key, "missing");
	return value<T>(*v, key);
}

// An optional member: missing or null gives nullopt; present with the wrong
// type/range throws.
template <typename T>
std::optional<T> optional(const Json &object, std::string_view key)
{
	const Json *v = find(object, key);
	if (!v || v->is_null())
		return std::nullopt;
	return value<T>(*v, key);
}

// A required array member whose elements are each read with `read(element, context)`.
template <typename F>
auto requireArray(const Json &object, std::string_view key, F &&read)
	-> std::vector<std::invoke_result_t<F, const Json &, std::string_view>>
{
	const Json *v = find(object, key);
	if (!v)
		detail::fail(key, "missing");
	if (!v->is_array())
		detail::failType(key, *v, "an array");
	std::vector<std::invoke_result_t<F, const Json &, std::string_view>> out;
	out.reserve(v->size());
	std::string context;
	for (std::size_t i = 0; i < v->size(); ++i) {
		context.assign(key);
		context += '[';
		context += std::to_string(i);
		context += ']';
		out.push_back(read((*v)[i], std::string_view(context)));
	}
	return out;
}

// Writes `key` only when `v` holds a value.
template <typename T>
void putOptional(Json &object, std::string_view key, const std::optional<T> &v)
{
	if (v)
		object[std::string(key)] = *v;
}

// Enumerations with text values.
template <typename E>
E enumValue(const Json &v, std::string_view context, const EnumTable<E> &table)
{
	if (!v.is_string())
		detail::failType(context, v, "a string");
	const auto &s = v.get_ref<const std::string &>();
	if (auto e = table.fromRaw(s))
		return *e;
	detail::fail(context, "unknown value \"" + s + "\"");
}

template <typename E>
E requireEnum(const Json &object, std::string_view key, const EnumTable<E> &table)
{
	const Json *v = find(object, key);
	if (!v)
		detail::fail(key, "missing");
	return enumValue(*v, key, table);
}

template <typename E>
std::optional<E> optionalEnum(const Json &object, std::string_view key, const EnumTable<E> &table)
{
	const Json *v = find(object, key);
	if (!v || v->is_null())
		return std::nullopt;
	return enumValue(*v, key, table);
}

// Lenient form: an unknown text reads as `fallback` (a non-string still throws).
template <typename E>
E requireEnumOr(const Json &object, std::string_view key, const EnumTable<E> &table, E fallback)
{
	const Json *v = find(object, key);
	if (!v)
		detail::fail(key, "missing");
	if (!v->is_string())
		detail::failType(key, *v, "a string");
	return table.fromRawOr(v->get_ref<const std::string &>(), fallback);
}

template <typename E>
std::optional<E> optionalEnumOr(const Json &object, std::string_view key, const EnumTable<E> &table, E fallback)
{
	const Json *v = find(object, key);
	if (!v || v->is_null())
		return std::nullopt;
	if (!v->is_string())
		detail::failType(key, *v, "a string");
	return table.fromRawOr(v->get_ref<const std::string &>(), fallback);
}

template <typename E>
void putEnum(Json &object, std::string_view key, E value, const EnumTable<E> &table)
{
	object[std::string(key)] = std::string(table.raw(value));
}

template <typename E>
void putOptionalEnum(Json &object, std::string_view key, const std::optional<E> &value, const EnumTable<E> &table)
{
	if (value)
		putEnum(object, key, *value, table);
}

// Parses a document; syntax errors throw JsonDecodeError.
Json parse(std::string_view text);

// Compact and indented (two spaces) text. Invalid UTF-8 in strings is written
// as U+FFFD instead of failing.
std::string dump(const Json &value);
std::string dumpPretty(const Json &value);

} // namespace json
} // namespace rovuzo
