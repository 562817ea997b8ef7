/*
 * Covers the recognition of one event reported by several interfaces at nearly the same time. The
 * cohort reducer collects equal payloads of a group into candidates, accepts one once enough
 * interfaces have reported within the window, and then holds the group in a cooldown. The frame
 * reducer sits in front of it: an unchanged payload is passed on, while a first or changed one
 * discards the group's partial candidates. The inventory separately tracks which interfaces belong
 * to an endpoint.
 */
#include <rovuzo/hid/synchronized_report.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {

void PrintTo(const SynchronizedReportCohortResult &r, std::ostream *os)
{
	*os << r.describe();
}
void PrintTo(const SynchronizedReportFrameResult &r, std::ostream *os)
{
	*os << r.describe();
}

namespace {

using Result = SynchronizedReportCohortResult;
using Frame = SynchronizedReportFrameResult;
using Reason = SynchronizedReportIgnoreReason;

const InterfaceIDSet kTrio{1, 2, 3};
const ReportBytes kPress{0x01, 0x00, 0x06};
const ReportBytes kOther{0x01, 0x00, 0x02};

// Only the generation varies, so two groups with different generations are otherwise identical and
// any difference in outcome comes from it.
SynchronizedReportGroup group(std::uint64_t generation = 1)
{
	return {0x1395, 0x018E, 0x14100000, 1, generation};
}

struct CohortStep {
	std::uint64_t interfaceID;
	double at;
	Result expected;
	// This member and the two after it have defaults, so a row names them only when it departs
	// from the usual case. Rows are filled by position, so reordering members would change their
	// meaning.
	ReportBytes payload = kPress;
	InterfaceIDSet expectedSet = kTrio;
	std::uint64_t generation = 1;
};

struct CohortScenario {
	std::string name;
	double window;
	std::vector<CohortStep> steps;
};

TEST(SynchronizedReportCohortReducer, ReplaysReportSequences)
{
	// The window runs from a candidate's first report. With 0.1, a third report at 20.15 is too
	// late for a start at 20.0, so it begins a new candidate, which completes at 20.21. The
	// cooldown ends at exactly 0.25: after acceptance at 10.0625, a report at 10.25 is ignored and
	// one at 10.3125 is pending. Expected spreads are either exact binary fractions or the same
	// subtraction, because the results are compared without tolerance.
	const std::vector<CohortScenario> scenarios = {
		{"three interfaces form a cohort, then the group cools down", 0.1,
			{
				{1, 10.0, Result::pending(1, 3)},
				{2, 10.03125, Result::pending(2, 3)},
				{3, 10.0625, Result::accepted(3, 0.0625)},
				{1, 10.25, Result::ignored(Reason::cooldown)},
				{2, 10.3125, Result::pending(1, 3)},
			}},
		{"the cooldown holds back other payloads of the group but not a new generation", 0.1,
			{
				{1, 10.0, Result::pending(1, 3)},
				{2, 10.0, Result::pending(2, 3)},
				{3, 10.0, Result::accepted(3, 0.0)},
				{1, 10.125, Result::ignored(Reason::cooldown), kOther},
				{1, 10.125, Result::pending(1, 3), kPress, kTrio, 2},
			}},
		{"a late third report finds the candidate expired", 0.1,
			{
				{1, 20.0, Result::pending(1, 3)},
				{2, 20.05, Result::pending(2, 3)},
				{3, 20.15, Result::pending(1, 3)},
				{1, 20.2, Result::pending(2, 3)},
				{2, 20.21, Result::accepted(3, 20.21 - 20.15)},
			}},
		{"a candidate exactly one window old stays", 0.125,
			{
				{1, 30.0, Result::pending(1, 3)},
				{2, 30.0625, Result::pending(2, 3)},
				{3, 30.125, Result::accepted(3, 0.125)},
			}},
		{"a repeat from the same interface counts once", 0.1,
			{
				{1, 40.0, Result::pending(1, 3)},
				{1, 40.01, Result::pending(1, 3)},
				{2, 40.02, Result::pending(2, 3)},
			}},
		{"unexpected interface and too few expected interfaces", 0.1,
			{
				{4, 50.0, Result::ignored(Reason::unexpectedInterface)},
				{1, 50.0, Result::ignored(Reason::insufficientInterfaces), kPress, {1, 2}},
				{9, 50.0, Result::ignored(Reason::insufficientInterfaces), kPress, {1, 2}},
				{1, 50.0, Result::pending(1, 3)},
			}},
		{"a report stamped before its candidate began is out of order", 0.1,
			{
				{1, 60.0, Result::pending(1, 3)},
				{2, 59.99, Result::ignored(Reason::outOfOrder)},
				{2, 60.01, Result::pending(2, 3)},
			}},
		{"payloads form separate candidates", 0.1,
			{
				{1, 70.0, Result::pending(1, 3)},
				{2, 70.01, Result::pending(1, 3), kOther},
				{2, 70.02, Result::pending(2, 3)},
				{3, 70.03, Result::pending(2, 3), kOther},
			}},
		{"another expected set replaces the candidate", 0.1,
			{
				{1, 80.0, Result::pending(1, 3)},
				{2, 80.01, Result::pending(1, 3), kPress, {2, 3, 4}},
				{3, 80.02, Result::pending(2, 3), kPress, {2, 3, 4}},
				{4, 80.03, Result::accepted(3, 80.03 - 80.01), kPress, {2, 3, 4}},
			}},
		{"generations keep their own candidates", 0.1,
			{
				{1, 90.0, Result::pending(1, 3)},
				{2, 90.01, Result::pending(1, 3), kPress, kTrio, 2},
				{2, 90.02, Result::pending(2, 3)},
			}},
	};
	for (const auto &s : scenarios) {
		SCOPED_TRACE(s.name);
		// The arguments are the window, the cooldown of 0.25 s and the minimum of 3 interfaces. A
		// new reducer for each scenario keeps cooldowns and candidates from carrying over.
		SynchronizedReportCohortReducer reducer(s.window, 0.25, 3);
		for (std::size_t i = 0; i < s.steps.size(); ++i) {
			const auto &st = s.steps[i];
			// The scenario name alone would not tell which of its reports went wrong.
			SCOPED_TRACE("step " + std::to_string(i));
			EXPECT_EQ(reducer.ingest(
					  {group(st.generation), st.interfaceID, st.expectedSet, st.payload, st.at}),
				st.expected);
		}
	}
}

TEST(SynchronizedReportCohortReducer, AcceptanceClearsEveryCandidateOfTheGroupOnly)
{
	SynchronizedReportCohortReducer reducer(0.1, 0.25, 3);
	reducer.ingest({group(), 1, kTrio, kOther, 1.0});
	reducer.ingest({group(2), 1, kTrio, kPress, 1.0});
	reducer.ingest({group(), 1, kTrio, kPress, 1.0});
	reducer.ingest({group(), 2, kTrio, kPress, 1.01});
	// Two payloads in the first group and one in the second make three candidates. The report from
	// interface 2 joins an existing one.
	ASSERT_EQ(reducer.candidates().size(), 3u);
	EXPECT_EQ(reducer.ingest({group(), 3, kTrio, kPress, 1.02}), Result::accepted(3, 1.02 - 1.0));
	// Acceptance also removed the other payload's candidate of the same group, although it had a
	// single report. The other generation's candidate survives.
	ASSERT_EQ(reducer.candidates().size(), 1u);
	EXPECT_EQ(reducer.candidates().begin()->first.group, group(2));
	EXPECT_EQ(reducer.lastAcceptedAtByGroup().at(group()), 1.02);

	reducer.reset();
	EXPECT_TRUE(reducer.candidates().empty());
	EXPECT_TRUE(reducer.lastAcceptedAtByGroup().empty());
	// Only 0.03 s after the acceptance, inside the cooldown, so a pending result shows that the
	// reset cleared the cooldown as well.
	EXPECT_EQ(reducer.ingest({group(), 1, kTrio, kPress, 1.05}), Result::pending(1, 3));
}

struct FrameStep {
	// The payload this interface sent before, supplied by the caller. Empty stands for its first
	// frame.
	std::optional<ReportBytes> previous;
	ReportBytes payload;
	std::uint64_t interfaceID;
	double at;
	Frame expected;
};

TEST(SynchronizedReportFrameReducer, RepeatsFeedCohortsAndChangesDiscardThem)
{
	// Acceptance at 5.06 makes 5.1 fall into the cooldown, while 5.5 is 0.44 s later and starts a
	// candidate. The first frame of interface 1 at 5.51 discards that candidate, so the repeat at
	// 5.52 counts 1 of 3 and not 2.
	const std::vector<FrameStep> steps = {
		{std::nullopt, kPress, 1, 5.0, Frame::stateOnly()},
		{kPress, kPress, 1, 5.01, Frame::cohort(Result::pending(1, 3))},
		{kPress, kPress, 2, 5.02, Frame::cohort(Result::pending(2, 3))},
		// interface 3 changes state: the group's partial cohort is gone
		{kOther, kPress, 3, 5.03, Frame::stateOnly()},
		{kPress, kPress, 3, 5.04, Frame::cohort(Result::pending(1, 3))},
		{kPress, kPress, 1, 5.05, Frame::cohort(Result::pending(2, 3))},
		{kPress, kPress, 2, 5.06, Frame::cohort(Result::accepted(3, 5.06 - 5.04))},
		// a change keeps the last accepted time, so the cooldown still holds
		{kPress, kOther, 2, 5.07, Frame::stateOnly()},
		{kOther, kOther, 2, 5.1, Frame::cohort(Result::ignored(Reason::cooldown))},
		{kOther, kOther, 2, 5.5, Frame::cohort(Result::pending(1, 3))},
		{std::nullopt, kOther, 1, 5.51, Frame::stateOnly()},
		{kOther, kOther, 1, 5.52, Frame::cohort(Result::pending(1, 3))},
	};
	SynchronizedReportFrameReducer reducer(0.1, 0.25, 3);
	for (std::size_t i = 0; i < steps.size(); ++i) {
		const auto &st = steps[i];
		SCOPED_TRACE("step " + std::to_string(i));
		EXPECT_EQ(
			reducer.ingest(st.previous, {group(), st.interfaceID, kTrio, st.payload, st.at}), st.expected);
	}
	reducer.reset();
	EXPECT_TRUE(reducer.cohorts().candidates().empty());
	EXPECT_TRUE(reducer.cohorts().lastAcceptedAtByGroup().empty());
}

TEST(SynchronizedReportInterfaceInventory, TracksInterfacesPerEndpoint)
{
	const SynchronizedReportEndpoint hook{0x1395, 0x018E, 0x14100000, 1, "vid=5013 pid=398 page=0xFFFF"};
	// A copy that differs in the report id alone must count as a separate endpoint.
	auto otherReport = hook;
	otherReport.reportID = 2;

	SynchronizedReportInterfaceInventory inventory;
	EXPECT_TRUE(inventory.interfaceIDs(hook).empty());
	inventory.registerInterface(1, hook);
	inventory.registerInterface(2, hook);
	// Registering the same pair again changes nothing, whereas one interface may belong to several
	// endpoints.
	inventory.registerInterface(2, hook);
	inventory.registerInterface(2, otherReport);
	EXPECT_EQ(inventory.interfaceIDs(hook), (InterfaceIDSet{1, 2}));
	EXPECT_EQ(inventory.interfaceIDs(otherReport), (InterfaceIDSet{2}));

	// Removal takes the interface out of every endpoint it was registered for. An endpoint left
	// without interfaces loses its entry, so the map shrinks to one.
	inventory.unregisterInterface(2);
	EXPECT_EQ(inventory.interfaceIDs(hook), (InterfaceIDSet{1}));
	EXPECT_TRUE(inventory.interfaceIDs(otherReport).empty());
	EXPECT_EQ(inventory.interfaceIDsByEndpoint().size(), 1u);

	// Removing an interface that was not registered has no effect.
	inventory.unregisterInterface(7);
	EXPECT_EQ(inventory.interfaceIDsByEndpoint().size(), 1u);
	inventory.removeAll();
	EXPECT_TRUE(inventory.interfaceIDsByEndpoint().empty());
}

} // namespace
} // namespace rovuzo
