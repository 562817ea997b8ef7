// Contact index: building over an address book of 5000 contacts against plain
// hash-table inserts of the same raw texts, and resolving a call's contact
// (caller number, SIP user part, canonical URI) against a plain hash lookup of
// a ready key and against a linear scan that normalises every contact's texts.
// The build and the caller lookup are measured again over 20000 contacts.
#include <rovuzo/core/journal/contact_index.h>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

using namespace rovuzo;

namespace {

// Times building a contact index and resolving callers through it, beside a plain hash table and a
// linear scan. Books, callers and URIs all come from one numbering, 1000000 + i, so a caller's
// text can be derived without looking at the book. The books and indexes are function-local
// statics built on first use; main calls checkSame first, which compares the answers and also gets
// both indexes built before a resolve is timed.
constexpr int kContacts = 5000;
constexpr int kLargeBook = 20000;

std::vector<ContactRecord> makeContacts(int count = kContacts)
{
	std::vector<ContactRecord> out;
	out.reserve(count);
	for (int i = 0; i < count; ++i) {
		// Contact 42 gets 1000042, hence the numbers "+1 (555) 100-0042" and "030 1000042" and the
		// SIP user User1000042x. The number keeps seven digits for both book sizes, which the
		// split after three digits counts on.
		const std::string n = std::to_string(1000000 + i);
		out.push_back(ContactRecord{.id = "contact-" + std::to_string(i),
			.source = i % 2 ? ContactSourceKind::macOS : ContactSourceKind::internalContacts,
			.displayName = "Person " + n,
			.phoneNumbers = {"+1 (555) " + n.substr(0, 3) + "-" + n.substr(3), "030 " + n},
			.sipURIs = {"sip:User" + n + "x@pbx.example.com;transport=tls"}});
	}
	return out;
}

const std::vector<ContactRecord> &contacts()
{
	static const auto list = makeContacts();
	return list;
}

const ContactIndex &index()
{
	static const ContactIndex built(contacts());
	return built;
}

const std::vector<ContactRecord> &largeBook()
{
	static const auto list = makeContacts(kLargeBook);
	return list;
}

const ContactIndex &largeIndex()
{
	static const ContactIndex built(largeBook());
	return built;
}

// Callers spread over the book, the last one unknown.
std::vector<std::string> callerNumbers(int count = kContacts)
{
	std::vector<std::string> out;
	// The step of 97 takes contacts 0, 97, 194 and so on: 52 known callers out of 5000 and 207 out
	// of 20000. They lack the plus sign the book's numbers carry, so a match needs the key to be
	// tried with a plus as well.
	for (int i = 0; i < count; i += 97)
		out.push_back("1555" + std::to_string(1000000 + i));
	out.push_back("15559999999");
	return out;
}

std::vector<std::string> remoteURIs()
{
	std::vector<std::string> out;
	// These differ from the stored URIs in letter case, angle brackets and the absent transport
	// parameter, so a lookup of the raw text would find nothing.
	for (int i = 0; i < kContacts; i += 97)
		out.push_back("<sip:user" + std::to_string(1000000 + i) + "X@pbx.example.com>");
	return out;
}

void BM_Build(benchmark::State &state)
{
	const auto &list = contacts();
	for (auto _ : state) {
		// The index is destroyed at the end of each pass, inside the timed loop, so its release
		// counts as part of the build; the baseline's tables are timed the same way.
		ContactIndex built(list);
		benchmark::DoNotOptimize(built);
	}
	state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMicrosecond);

// Baseline: the same number of entries inserted as raw texts, no normalisation.
void BM_BaselineBuild(benchmark::State &state)
{
	const auto &list = contacts();
	for (auto _ : state) {
		std::unordered_map<std::string, ContactRecord> byId;
		std::unordered_map<std::string, std::string> keys;
		byId.reserve(list.size());
		for (const auto &r : list) {
			byId.insert_or_assign(r.id, r);
			for (const auto &n : r.phoneNumbers) {
				keys.try_emplace(n, r.id);
				// The added character makes a second distinct key per text, so each contact puts 2
				// x 2 + 1 x 2 = 6 entries in keys, 30000 for the 5000 contacts.
				keys.try_emplace(n + "+", r.id);
			}
			for (const auto &u : r.sipURIs) {
				keys.try_emplace(u, r.id);
				keys.try_emplace(u + "@", r.id);
			}
		}
		benchmark::DoNotOptimize(byId);
		benchmark::DoNotOptimize(keys);
	}
	state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_BaselineBuild)->Unit(benchmark::kMicrosecond);

void BM_ResolveCaller(benchmark::State &state)
{
	const auto callers = callerNumbers();
	std::size_t k = 0;
	for (auto _ : state) {
		auto found = index().resolve(std::nullopt, callers[k]);
		benchmark::DoNotOptimize(found);
		k = (k + 1) % callers.size();
	}
}
BENCHMARK(BM_ResolveCaller);

void BM_ResolveSipUser(benchmark::State &state)
{
	const auto uris = remoteURIs();
	std::size_t k = 0;
	for (auto _ : state) {
		auto found = index().resolve(uris[k], std::nullopt);
		benchmark::DoNotOptimize(found);
		k = (k + 1) % uris.size();
	}
}
BENCHMARK(BM_ResolveSipUser);

void BM_Build20000(benchmark::State &state)
{
	const auto &list = largeBook();
	for (auto _ : state) {
		ContactIndex built(list);
		benchmark::DoNotOptimize(built);
	}
	state.SetItemsProcessed(state.iterations() * kLargeBook);
}
BENCHMARK(BM_Build20000)->Unit(benchmark::kMillisecond);

void BM_ResolveCaller20000(benchmark::State &state)
{
	const auto callers = callerNumbers(kLargeBook);
	std::size_t k = 0;
	for (auto _ : state) {
		auto found = largeIndex().resolve(std::nullopt, callers[k]);
		benchmark::DoNotOptimize(found);
		k = (k + 1) % callers.size();
	}
}
BENCHMARK(BM_ResolveCaller20000);

// Floor: one lookup of a ready key in a plain table, and a copy of the record.
void plainLookup(benchmark::State &state, const std::vector<ContactRecord> &book, int count)
{
	std::unordered_map<std::string, ContactRecord> table;
	// Only the first number of each contact is entered, one row per contact. Its normalised form
	// has to be the plus sign and digits, as in +15551000042, to equal the keys prepared below.
	for (const auto &r : book)
		table.emplace(*ContactIndex::normalizePhoneKey(r.phoneNumbers.front()), r);
	std::vector<std::string> keys;
	for (const auto &c : callerNumbers(count))
		keys.push_back("+" + c);
	std::size_t k = 0;
	for (auto _ : state) {
		const auto it = table.find(keys[k]);
		std::optional<ContactRecord> found;
		if (it != table.end())
			found = it->second;
		benchmark::DoNotOptimize(found);
		k = (k + 1) % keys.size();
	}
}
void BM_PlainLookup(benchmark::State &state)
{
	plainLookup(state, contacts(), kContacts);
}
BENCHMARK(BM_PlainLookup);
void BM_PlainLookup20000(benchmark::State &state)
{
	plainLookup(state, largeBook(), kLargeBook);
}
BENCHMARK(BM_PlainLookup20000);

// Without an index: normalise and compare every contact's numbers per call.
void BM_LinearScanCaller(benchmark::State &state)
{
	const auto callers = callerNumbers();
	const auto &list = contacts();
	std::size_t k = 0;
	for (auto _ : state) {
		std::optional<ContactRecord> found;
		const auto key = ContactIndex::normalizePhoneKey(callers[k]);
		const std::string toggled = "+" + *key;
		for (const auto &r : list) {
			for (const auto &n : r.phoneNumbers) {
				const auto other = ContactIndex::normalizePhoneKey(n);
				if (other && (*other == *key || *other == toggled)) {
					found = r;
					break;
				}
			}
			// The inner break leaves only the loop over numbers; this one ends the scan. A known
			// caller thus stops at its contact, while the unknown one has all 10000 numbers
			// normalised.
			if (found)
				break;
		}
		benchmark::DoNotOptimize(found);
		k = (k + 1) % callers.size();
	}
}
BENCHMARK(BM_LinearScanCaller)->Unit(benchmark::kMicrosecond);

// The index and the scan must agree.
void checkSame()
{
	for (const auto &c : callerNumbers()) {
		const auto a = index().resolve(std::nullopt, c);
		const auto key = *ContactIndex::normalizePhoneKey(c);
		std::optional<std::string> b;
		for (const auto &r : contacts()) {
			const auto other = ContactIndex::normalizePhoneKey(r.phoneNumbers.front());
			if (other && (*other == key || *other == "+" + key)) {
				b = r.id;
				break;
			}
		}
		// Compares ids, or two empty values for the unknown caller, so a contact found by the
		// index but not by the scan, or the reverse, also counts as a disagreement.
		if ((a ? std::optional<std::string>(a->id) : std::nullopt) != b) {
			std::fprintf(stderr, "index and scan disagree for %s\n", c.c_str());
			std::abort();
		}
	}
	for (const auto &c : callerNumbers(kLargeBook)) {
		const bool known = c != "15559999999";
		// For the larger book only found or not found is checked; the ids are not compared.
		if (largeIndex().resolve(std::nullopt, c).has_value() != known) {
			std::fprintf(stderr, "20000 contacts: wrong answer for %s\n", c.c_str());
			std::abort();
		}
	}
	for (const auto &u : remoteURIs())
		if (!index().resolve(u, std::nullopt)) {
			std::fprintf(stderr, "no contact for %s\n", u.c_str());
			std::abort();
		}
}

} // namespace

int main(int argc, char **argv)
{
	checkSame();
	// The pair of 20000 against 5000 has four times the contacts, so a build that grows in step
	// with the book comes out near 4.
	return bench::runWithRatios(argc, argv,
		{
			{"build vs raw-text inserts, 5000 contacts", "BM_Build", "BM_BaselineBuild"},
			{"resolve by caller number vs plain lookup of a ready key", "BM_ResolveCaller",
				"BM_PlainLookup"},
			{"resolve by SIP user part vs plain lookup of a ready key", "BM_ResolveSipUser",
				"BM_PlainLookup"},
			{"resolve by caller number vs linear scan", "BM_ResolveCaller", "BM_LinearScanCaller"},
			{"build, 20000 contacts vs 5000", "BM_Build20000", "BM_Build"},
			{"resolve by caller number, 20000 contacts vs plain lookup of a ready key",
				"BM_ResolveCaller20000", "BM_PlainLookup20000"},
		});
}
