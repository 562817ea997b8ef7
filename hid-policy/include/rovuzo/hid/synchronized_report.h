// Headsets that expose one button on several HID interfaces send the same
// report on each of them within milliseconds. A cohort is accepted once every
// expected interface has sent the identical report within the window; the group
// is then held back for a cooldown. The frame reducer in front of it passes on
// only repeated reports and treats a changed report as a state change.
#pragma once

#include <rovuzo/core/support/json.h>
#include <rovuzo/hid/report_bytes.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace rovuzo {

using InterfaceIDSet = std::set<std::uint64_t>;

// One report of one HID endpoint, as the inventory knows it.
struct SynchronizedReportEndpoint {
	std::int64_t vendorID = 0;
	std::int64_t productID = 0;
	std::int64_t locationID = 0;
	std::int64_t reportID = 0;
	std::string profileID; // the summary of the hook-switch binding served

	auto operator<=>(const SynchronizedReportEndpoint &) const = default;
};

// What one cohort belongs to; a new call-context generation starts new groups.
struct SynchronizedReportGroup {
	std::int64_t vendorID = 0;
	std::int64_t productID = 0;
	std::optional<std::int64_t> locationID;
	std::int64_t reportID = 0;
	std::uint64_t callGeneration = 0;

	auto operator<=>(const SynchronizedReportGroup &) const = default;
};

struct SynchronizedReportSample {
	SynchronizedReportGroup group;
	std::uint64_t interfaceID = 0;
	InterfaceIDSet expectedInterfaceIDs;
	ReportBytes payload;
	double observedAt = 0; // seconds

	bool operator==(const SynchronizedReportSample &) const = default;
};

class SynchronizedReportInterfaceInventory {
public:
	void registerInterface(std::uint64_t interfaceID, const SynchronizedReportEndpoint &endpoint);
	// Removes the interface everywhere; endpoints left without interfaces are dropped.
	void unregisterInterface(std::uint64_t interfaceID);
	// Empty for an endpoint never registered.
	InterfaceIDSet interfaceIDs(const SynchronizedReportEndpoint &endpoint) const;
	void removeAll();

	const std::map<SynchronizedReportEndpoint, InterfaceIDSet> &interfaceIDsByEndpoint() const
	{
		return interfaceIDsByEndpoint_;
	}

private:
	std::map<SynchronizedReportEndpoint, InterfaceIDSet> interfaceIDsByEndpoint_;
};

enum class SynchronizedReportIgnoreReason { insufficientInterfaces, unexpectedInterface, outOfOrder, cooldown };
inline constexpr EnumCase<SynchronizedReportIgnoreReason> kSynchronizedReportIgnoreReasonCases[] = {
	{SynchronizedReportIgnoreReason::insufficientInterfaces, "insufficientInterfaces"},
	{SynchronizedReportIgnoreReason::unexpectedInterface, "unexpectedInterface"},
	{SynchronizedReportIgnoreReason::outOfOrder, "outOfOrder"},
	{SynchronizedReportIgnoreReason::cooldown, "cooldown"}};
inline constexpr EnumTable<SynchronizedReportIgnoreReason> kSynchronizedReportIgnoreReasons{
	kSynchronizedReportIgnoreReasonCases};
inline std::string_view rawValue(SynchronizedReportIgnoreReason v)
{
	return kSynchronizedReportIgnoreReasons.raw(v);
}
inline std::optional<SynchronizedReportIgnoreReason> synchronizedReportIgnoreReasonFromRaw(std::string_view raw)
{
	return kSynchronizedReportIgnoreReasons.fromRaw(raw);
}

class SynchronizedReportCohortResult {
public:
	struct Pending {
		std::int64_t observedCount;
		std::int64_t expectedCount;
		bool operator==(const Pending &) const = default;
	};
	struct Accepted {
		std::int64_t interfaceCount;
		double spread; // seconds between the cohort's first and last report
		bool operator==(const Accepted &) const = default;
	};
	struct Ignored {
		SynchronizedReportIgnoreReason reason;
		bool operator==(const Ignored &) const = default;
	};

	static SynchronizedReportCohortResult pending(std::int64_t observed, std::int64_t expected)
	{
		return SynchronizedReportCohortResult(Pending{observed, expected});
	}
	static SynchronizedReportCohortResult accepted(std::int64_t count, double spread)
	{
		return SynchronizedReportCohortResult(Accepted{count, spread});
	}
	static SynchronizedReportCohortResult ignored(SynchronizedReportIgnoreReason reason)
	{
		return SynchronizedReportCohortResult(Ignored{reason});
	}

	const Pending *asPending() const { return std::get_if<Pending>(&value_); }
	const Accepted *asAccepted() const { return std::get_if<Accepted>(&value_); }
	const Ignored *asIgnored() const { return std::get_if<Ignored>(&value_); }
	// "pending(2/3)", "accepted(3, spread=0.04)", "ignored(cooldown)"
	std::string describe() const;

	bool operator==(const SynchronizedReportCohortResult &) const = default;

private:
	using Value = std::variant<Pending, Accepted, Ignored>;
	explicit SynchronizedReportCohortResult(Value value) : value_(value) {}
	Value value_;
};

// A repeated report's cohort result, or a state change.
class SynchronizedReportFrameResult {
public:
	static SynchronizedReportFrameResult cohort(SynchronizedReportCohortResult result)
	{
		return SynchronizedReportFrameResult(result);
	}
	static SynchronizedReportFrameResult stateOnly() { return SynchronizedReportFrameResult(std::nullopt); }

	bool isStateOnly() const { return !cohort_.has_value(); }
	const std::optional<SynchronizedReportCohortResult> &cohortResult() const { return cohort_; }
	std::string describe() const;

	bool operator==(const SynchronizedReportFrameResult &) const = default;

private:
	explicit SynchronizedReportFrameResult(std::optional<SynchronizedReportCohortResult> cohort)
	    : cohort_(std::move(cohort))
	{
	}
	std::optional<SynchronizedReportCohortResult> cohort_;
};

class SynchronizedReportCohortReducer {
public:
	struct CandidateKey {
		SynchronizedReportGroup group;
		ReportBytes payload;
		auto operator<=>(const CandidateKey &) const = default;
	};
	struct Candidate {
		InterfaceIDSet expectedInterfaceIDs;
		InterfaceIDSet observedInterfaceIDs;
		double firstObservedAt = 0;
		double lastObservedAt = 0;
		bool operator==(const Candidate &) const = default;
	};

	SynchronizedReportCohortReducer(double window, double cooldown, std::int64_t minimumInterfaceCount)
	    : window_(window), cooldown_(cooldown), minimumInterfaceCount_(minimumInterfaceCount)
	{
	}

	SynchronizedReportCohortResult ingest(const SynchronizedReportSample &sample);
	void reset();
	// Drops the group's partial cohorts; its last accepted time stays.
	void discardCandidates(const SynchronizedReportGroup &group);

	double window() const { return window_; }
	double cooldown() const { return cooldown_; }
	std::int64_t minimumInterfaceCount() const { return minimumInterfaceCount_; }
	const std::map<CandidateKey, Candidate> &candidates() const { return candidates_; }
	const std::map<SynchronizedReportGroup, double> &lastAcceptedAtByGroup() const
	{
		return lastAcceptedAtByGroup_;
	}

private:
	double window_;
	double cooldown_;
	std::int64_t minimumInterfaceCount_;
	std::map<CandidateKey, Candidate> candidates_;
	std::map<SynchronizedReportGroup, double> lastAcceptedAtByGroup_;
};

class SynchronizedReportFrameReducer {
public:
	SynchronizedReportFrameReducer(double window, double cooldown, std::int64_t minimumInterfaceCount)
	    : cohorts_(window, cooldown, minimumInterfaceCount)
	{
	}

	// previousPayload: the last report seen on the same interface and report id.
	SynchronizedReportFrameResult ingest(
		const std::optional<ReportBytes> &previousPayload, const SynchronizedReportSample &sample);
	void reset() { cohorts_.reset(); }

	const SynchronizedReportCohortReducer &cohorts() const { return cohorts_; }

private:
	SynchronizedReportCohortReducer cohorts_;
};

} // namespace rovuzo
