// The real program's calls with linphone through Kamailio end up in its call
// journal: a journal store over the program's file lists them with their
// direction, line, duration and end reason, and the call linphone gave up
// on counts as an unseen missed call until the journal window shows it.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "engine_harness.h"
#include "journal/journal_window_support.h"
#include "linphone_peer.h"
#include "program_home.h"
#include "sip_proxy_peer.h"
#include "ui_support.h"

#include <rovuzo/app/journal/call_journal_store.h>
#include <rovuzo/app/journal/journal_window_rules.h>
#include <rovuzo/ui/journal/journal_window.h>
#include <rovuzo/ui/shell/qt_main_queue.h>

#include <QListView>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace rovuzo::ui {
namespace {

using engine_test::free_udp_port;
using engine_test::TempDir;
using engine_test::wait_until;
using test::occurrences;

TEST(ProgramJournal, AnAnsweredAndAMissedCallWithLinphoneAreJournalled)
{
	if (!e2e::SipProxy::installed() || !linphone::installed())
		GTEST_SKIP() << "peer missing: kamailio or linphonec";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port());
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	linphone::Peer peer(0, 0);
	ASSERT_TRUE(peer.started()) << "linphonec did not start: " << peer.error();
	ASSERT_TRUE(e2e::registerLinphone(peer, registrar.domain())) << registrar.log();

	// Incoming calls ring until they are answered or given up; no STUN.
	const std::string domain = registrar.domain();
	ProgramHome home(domain, "", "[calls]\nincoming_policy=manual\n");
	REQUIRE_PROGRAM_PULSE(home);
	QProcess program;
	home.start(program, {QStringLiteral("--call"), QString::fromStdString("sip:linphone@" + domain)});
	ASSERT_TRUE(program.waitForStarted(5000));
	struct Stop {
		QProcess &p;
		~Stop()
		{
			if (p.state() != QProcess::NotRunning) {
				p.kill();
				p.waitForFinished(5000);
			}
		}
	} stop{program};
	const auto logHas = [&](const std::string &what, std::size_t times = 1) {
		return occurrences(home.log(), what) >= times;
	};

	// The program's call: linphone answers by itself and hangs up 2 s later.
	ASSERT_TRUE(wait_until([&] { return logHas(" state confirmed "); }, 45000)) << home.log() << registrar.log();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	std::string said;
	EXPECT_EQ(peer.generic("terminate", &said), 0) << said;
	ASSERT_TRUE(wait_until([&] { return logHas(" state disconnected "); }, 20000)) << home.log();

	// Linphone's call rings at the program and is given up.
	EXPECT_EQ(peer.generic("call sip:alice@" + domain, &said), 0) << said;
	ASSERT_TRUE(wait_until([&] { return logHas("Incoming call popup shown call="); }, 20000))
		<< home.log() << registrar.log();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	// linphone's "terminate" takes its current call, which can still be the
	// first one while a late retransmission of its 200 is around: ask again.
	bool givenUp = false;
	for (int attempt = 0; attempt < 3 && !givenUp; ++attempt) {
		EXPECT_EQ(peer.generic("terminate", &said), 0) << said;
		givenUp = wait_until([&] { return logHas(" state disconnected ", 2); }, 7000);
	}
	ASSERT_TRUE(givenUp) << home.log();

	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	ASSERT_TRUE(program.waitForFinished(15000)) << home.log();
	EXPECT_EQ(program.exitCode(), 0);

	// A journal store over the file the program wrote.
	const std::filesystem::path file = home.path() + "/data/Rovuzo/call_journal.jsonl";
	test::JournalOfFile journal(file);
	auto &store = journal.store;
	ASSERT_TRUE(test::spinUntil([&] { return store->calls().size() >= 2; })) << store->calls().size();
	ASSERT_EQ(store->calls().size(), 2u);

	namespace jw = journal_window;
	const CallJournalCall missed = store->calls()[0];
	const CallJournalCall placed = store->calls()[1];
	// The call records (not the audio-quality ones), for failure messages.
	std::string records;
	for (const auto &call : store->calls())
		for (const auto &e : call.events)
			if (e.kind() != CallJournalEventKind::audioQuality)
				records += call_journal::encodeLine(e);
	EXPECT_EQ(placed.direction, "outgoing") << records;
	EXPECT_EQ(placed.accountId, "a");
	EXPECT_NE(placed.remoteURI.find("sip:linphone@"), std::string::npos) << placed.remoteURI;
	ASSERT_TRUE(placed.connectedAt && placed.endedAt) << records;
	EXPECT_GE(jw::connectedSeconds(placed), 2);
	EXPECT_LE(jw::connectedSeconds(placed), 15);
	EXPECT_FALSE(placed.isMissed());
	// The engine's words for the far end's BYE.
	EXPECT_EQ(placed.endReason, "Connection reset by peer [54]");

	EXPECT_EQ(missed.direction, "incoming") << records;
	EXPECT_EQ(missed.accountId, "a");
	EXPECT_NE(missed.remoteURI.find("linphone@"), std::string::npos) << missed.remoteURI;
	EXPECT_FALSE(missed.connectedAt);
	EXPECT_TRUE(missed.endedAt);
	EXPECT_TRUE(missed.endReason && !missed.endReason->empty()) << records;
	EXPECT_TRUE(missed.isMissed()) << records;
	EXPECT_EQ(store->unseenMissedCount.get(), 1);

	// The journal window lists both, newest first; showing the missed call
	// marks it seen.
	JournalWindow window(journal.windowServices());
	window.resize(980, 720);
	window.show();
	auto *list = window.list();
	ASSERT_TRUE(test::spinUntil([&] { return list->model()->rowCount() == 2; }));
	test::saveGrab(window, QStringLiteral("journal-window-linphone-calls"));
	EXPECT_EQ(list->model()->index(0, 0).data(JournalCallModel::CallIdRole).toString().toStdString(), missed.id);
	EXPECT_EQ(store->unseenMissedCount.get(), 1) << "opening the window marks nothing";
	list->setCurrentIndex(list->model()->index(1, 0));
	EXPECT_EQ(store->unseenMissedCount.get(), 1);
	list->setCurrentIndex(list->model()->index(0, 0));
	EXPECT_TRUE(test::spinUntil([&] { return store->unseenMissedCount.get() == 0; }));
}

} // namespace
} // namespace rovuzo::ui

#endif
