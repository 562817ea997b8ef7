/*
 * Wraps the JSON library so that malformed text and values of the wrong shape surface as
 * `JsonDecodeError`. The `fail` functions build on one another and end in a single throw, and they
 * share one short description of the offending value.
 */
#include <rovuzo/core/support/json.h>

namespace rovuzo::json {

namespace {

std::string describe(const Json &v)
{
	if (v.is_null())
		return "null";
	if (v.is_boolean())
		return "a boolean";
	if (v.is_string())
		return "a string";
	if (v.is_array())
		return "an array";
	if (v.is_object())
		return "an object";
	std::string text = v.dump();
	// Numbers end up here and are quoted as written by the library, cut to 40 bytes to keep the
	// message short.
	if (text.size() > 40)
		text.resize(40);
	return text;
}

} // namespace

namespace detail {

void fail(std::string_view key, std::string_view problem)
{
	std::string msg = "\"";
	msg += key;
	msg += "\": ";
	msg += problem;
	throw JsonDecodeError(msg);
}

void failType(std::string_view key, const Json &value, std::string_view expected)
{
	std::string problem = "expected ";
	problem += expected;
	problem += ", found ";
	problem += describe(value);
	fail(key, problem);
}

void failRange(std::string_view key, const Json &value, bool isSigned, int bits)
{
	fail(key, describe(value) + " is out of range (" + (isSigned ? "signed" : "unsigned") + ", " +
			  std::to_string(bits) + " bits)");
}

} // namespace detail

const Json *find(const Json &object, std::string_view key)
{
	if (!object.is_object()) {
		std::string msg = "expected an object holding \"";
		msg += key;
		msg += "\", found ";
		msg += describe(object);
		throw JsonDecodeError(msg);
	}
	auto it = object.find(key);
	// Null means the key is absent; a key holding JSON null gives a pointer to that null value.
	// The pointer refers into `object`, so it must not outlive it.
	return it == object.end() ? nullptr : &*it;
}

Json parse(std::string_view text)
{
	try {
		return Json::parse(text.begin(), text.end());
	} catch (const Json::parse_error &e) {
		throw JsonDecodeError(std::string("malformed JSON: ") + e.what());
	}
}

std::string dump(const Json &value)
{
	// An indent of -1 puts everything on one line. Invalid UTF-8 in a string is written as U+FFFD,
	// where the library's default handler would throw.
	return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpPretty(const Json &value)
{
	return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace rovuzo::json
