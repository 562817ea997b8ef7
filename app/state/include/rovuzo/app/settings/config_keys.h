// The keys of config.ini, one table per record: each row names a section, a key
// and the member it holds, with the codec that writes the member's value as text
// and reads it back. The loader and the writer both walk the same rows, so a key
// cannot be read without being written, nor written without being read.
#pragma once

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/engine/sip_account.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// One key being read: its text, the rest of the file for rules that depend on
// other keys, and the lines to log about what the reading changed or refused.
struct ConfigKeyReader {
	const INIFile &file;
	std::string section;
	std::string_view key;
	std::string_view alias;
	std::vector<std::string> &notes;

	// The key's text; the alias's when the key is missing.
	std::optional<std::string> text() const;
	void note(std::string line) const { notes.push_back(std::move(line)); }
};

// One key being written; put() writes the key and its alias.
struct ConfigKeyWriter {
	INIFile &file;
	std::string section;
	std::string_view key;
	std::string_view alias;

	void put(std::string_view text) const;
};

// How a value of type T is kept under a key. `read` changes the value only where
// the key's rules say so: a missing key or a text that is no value of the key
// leaves it as it was, unless the codec says what those give.
template <typename T>
struct ConfigCodec {
	std::function<void(const ConfigKeyReader &, T &)> read;
	std::function<void(const ConfigKeyWriter &, const T &)> write;
};

// One row: a key of a section and the member of Record it holds. For a line's
// keys the section is the prefix that the line's id completes ("account.").
template <typename Record>
struct ConfigKey {
	std::string_view section;
	std::string_view key;
	// An older name of the key: read when the key is missing, written with the same text.
	std::string_view alias;
	std::function<void(const ConfigKeyReader &, Record &)> read;
	std::function<void(const ConfigKeyWriter &, const Record &)> write;
};

// The member reached from a record through a chain of member pointers.
template <auto First, auto... Rest>
struct ConfigMember {
	template <typename R>
	static auto &of(R &record)
	{
		return ((record.*First).*....*Rest);
	}
};

template <typename Record, typename Member, typename T>
ConfigKey<Record> configKey(
	std::string_view section, std::string_view key, Member, ConfigCodec<T> codec, std::string_view alias = {})
{
	return {section, key, alias,
		[read = codec.read](const ConfigKeyReader &r, Record &rec) { read(r, Member::of(rec)); },
		[write = codec.write](const ConfigKeyWriter &w, const Record &rec) { write(w, Member::of(rec)); }};
}

// Reads every row into `record`; each section is the row's followed by
// `sectionSuffix`. Returns the log lines the codecs noted, in row order.
template <typename Record>
std::vector<std::string> readConfigKeys(const INIFile &file, const std::vector<ConfigKey<Record>> &rows, Record &record,
	std::string_view sectionSuffix = {})
{
	std::vector<std::string> notes;
	for (const auto &row : rows)
		row.read({file, std::string(row.section) + std::string(sectionSuffix), row.key, row.alias, notes},
			record);
	return notes;
}

template <typename Record>
void writeConfigKeys(INIFile &file, const std::vector<ConfigKey<Record>> &rows, const Record &record,
	std::string_view sectionSuffix = {})
{
	for (const auto &row : rows)
		row.write({file, std::string(row.section) + std::string(sectionSuffix), row.key, row.alias}, record);
}

// The application settings outside the line sections.
const std::vector<ConfigKey<AppSettings>> &appSettingsConfigKeys();

// The keys of a line's section "account.<id>". The password is not among them:
// it lives in the keyring and is only ever read from the file, to move it there.
const std::vector<ConfigKey<SipAccount>> &lineConfigKeys();

// The text of [remote] hook_switch_bindings when not one binding of it can be
// read (an empty array reads fine); none otherwise.
std::optional<std::string> unreadableHookSwitchBindingsText(const INIFile &file);

// The longest name, address or user name a line takes, read or typed.
inline constexpr std::size_t maxLineTextCharacters = 256;
// Whether UTF-8 text has at most maxLineTextCharacters characters.
bool withinLineTextLimit(std::string_view text);

// True when [meta] lacks `key` or holds a version below `current`.
bool metaVersionBelow(const INIFile &file, std::string_view key, std::int64_t current);

// With no RTP port the range is 0; otherwise at most what fits below 65536.
void normaliseRtpPortRange(SipStackSettings &sip);

} // namespace rovuzo
