// One table per relay message: each member with its JSON key. The table gives
// the exact key set, the typed reading and the writing, so a key cannot be
// read and never written. Signing orders differ per message and stay with
// each message's signature input.
#pragma once

#include <rovuzo/common/relay_message.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace rovuzo::relay {

template <typename T, typename M>
struct Field {
	std::string_view key;
	M T::*member;
};

template <typename T, typename E>
struct EnumField {
	std::string_view key;
	E T::*member;
	const EnumTable<E> *table;
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member)
{
	return {key, member};
}

template <typename T, typename E>
constexpr EnumField<T, E> field(std::string_view key, E T::*member, const EnumTable<E> &table)
{
	return {key, member, &table};
}

template <typename... F>
constexpr std::array<std::string_view, sizeof...(F)> keysOf(const std::tuple<F...> &fields)
{
	return std::apply(
		[](const auto &...f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; }, fields);
}

namespace detail {

template <typename>
inline constexpr bool kUnsupported = false;

template <typename T, typename M>
void read(const Json &object, T &r, const Field<T, M> &f)
{
	M &out = r.*f.member;
	if constexpr (std::is_same_v<M, std::string>)
		out = readText(object, f.key);
	else if constexpr (std::is_same_v<M, RelayBytes>)
		out = readBytes(object, f.key);
	else if constexpr (std::is_same_v<M, std::vector<std::string>>)
		out = readTexts(object, f.key);
	else if constexpr (std::is_same_v<M, bool>)
		out = readBoolean(object, f.key);
	else if constexpr (std::is_same_v<M, std::int64_t>)
		out = readSigned(object, f.key);
	else if constexpr (std::is_same_v<M, std::uint64_t>)
		out = readUnsigned(object, f.key);
	else
		static_assert(kUnsupported<M>, "no reader for this member type");
}

template <typename T, typename E>
void read(const Json &object, T &r, const EnumField<T, E> &f)
{
	r.*f.member = readEnum(object, f.key, *f.table);
}

template <typename T, typename M>
void write(Json &out, const T &r, const Field<T, M> &f)
{
	const M &value = r.*f.member;
	if constexpr (std::is_same_v<M, RelayBytes>)
		putBytes(out, f.key, value);
	else
		out[std::string(f.key)] = value;
}

template <typename T, typename E>
void write(Json &out, const T &r, const EnumField<T, E> &f)
{
	json::putEnum(out, f.key, r.*f.member, *f.table);
}

} // namespace detail

// Typed reading of every member; throws as the readers do.
template <typename T, typename... F>
void readFields(const Json &object, T &r, const std::tuple<F...> &fields)
{
	std::apply([&](const auto &...f) { (detail::read(object, r, f), ...); }, fields);
}

template <typename T, typename... F>
Json writeFields(const T &r, const std::tuple<F...> &fields)
{
	Json out = Json::object();
	std::apply([&](const auto &...f) { (detail::write(out, r, f), ...); }, fields);
	return out;
}

} // namespace rovuzo::relay
