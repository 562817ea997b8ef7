// The application state over a real contacts store (a vCard folder the test
// writes) and a real journal store, under a faked engine, with one line
// mapped to the engine's account kAcc.
#pragma once

#include "config/private_files_test_support.h"
#include "fake_app_services.h"
#include "journal/journal_window_support.h"

#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/journal/call_journal_store.h>
#include <rovuzo/ui/journal/journal_window.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace rovuzo::ui::test {

// Builds a contacts store, a call journal with its store and an application state for each test,
// once the derived fixture has written its cards. The stores post to the harness's main queue,
// while contact rebuilds and journal reloads each have a manual queue, so a test decides when that
// work runs by calling settle(). SetUp() and openJournalWindow() settle by themselves; after any
// later change the test has to.
class ContactsAndJournal : public ::testing::Test {
protected:
	// Writes one vCard file under cards() before the stores start.
	virtual void writeCards() = 0;

	void SetUp() override
	{
		// The folder has to exist first: std::ofstream creates no directories, and writeCard()
		// would fail without a sign.
		std::filesystem::create_directories(cards());
		writeCards();
		contacts_ = ContactsStore::create({.main = h.main,
			.addressBook = std::make_shared<VCardFolderAddressBook>(cards()),
			.contactsURL = [p = dir_.path() / "Rovuzo" / "contacts.json"] { return p; },
			.log = [](std::string_view) {},
			.clock = h.clock,
			.rebuildQueue = contactsQueue_});
		journal_ = std::make_shared<CallJournal>([p = journalPath()] { return p; }, [](std::string_view) {});
		store_ = CallJournalStore::create({.main = h.main,
			.journal = journal_,
			.journalURL = [p = journalPath()] { return p; },
			.defaults = defaults_,
			.reloadQueue = journalQueue_});

		h.configuration->text = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n"
					"name=Work\n";
		AppState::Dependencies d = h.dependencies();
		d.contacts = contacts_;
		d.journal = store_;
		h.state = AppState::create(std::move(d));
		h.state->start();
		contacts_->reload("test");
		settle();
		h.mapAccount(kAcc, "a");
		h.state->microphoneAccessState.set(MicrophoneAccessState::authorized);
	}

	// Destroys the window while a derived fixture's members still exist; left to the member's own
	// destruction, it would outlive them.
	void TearDown() override { journalWindow_.reset(); }

	// Opens the journal window over the journal store.
	JournalWindow &openJournalWindow()
	{
		// On a second call the new window is built before the assignment destroys the old one, and
		// references returned earlier then dangle.
		journalWindow_ = std::make_unique<JournalWindow>(JournalWindow::Services{.store = store_,
			.app = h.state,
			.defaults = defaults_,
			.desktop = std::make_shared<QuietJournalDesktop>(),
			.journalPath = [p = journalPath()] { return QString::fromStdString(p.string()); },
			.openMainWindow = [] {},
			.log = [](std::string_view) {}});
		journalWindow_->resize(980, 640);
		journalWindow_->show();
		settle();
		return *journalWindow_;
	}

	std::filesystem::path cards() const { return dir_.path() / "contacts"; }
	std::filesystem::path journalPath() const { return dir_.path() / "call_journal.jsonl"; }
	void writeCard(const std::string &file, const std::string &text) const
	{
		// The temporary stream closes at the end of the statement, so the card is complete on disk
		// when this returns.
		std::ofstream(cards() / file, std::ios::binary) << text;
	}

	// Runs the debounced contacts fetch, journal passes and the main queue.
	void settle()
	{
		h.main->advance(ContactsStore::rebuildDelay);
		contactsQueue_->advance(std::chrono::nanoseconds(0));
		// A job on one queue may post to another, so this repeats until a pass runs nothing. The
		// sum drains all three queues in each pass, where || would stop at the first busy one.
		while (contactsQueue_->drain() + journalQueue_->drain() + h.main->drain() > 0) {
		}
		QCoreApplication::processEvents();
		QCoreApplication::processEvents();
	}

	static constexpr int kAcc = 7;
	// Order matters here: dir_ is destroyed last, after the stores that use its paths, and h
	// precedes the queues, whose initialisers dereference h.clock.
	testing_support::TempDir dir_;
	testing_support::StateHarness h;
	std::shared_ptr<ManualSerialQueue> contactsQueue_ =
		std::make_shared<ManualSerialQueue>(std::string(ContactsStore::rebuildQueueName), *h.clock);
	std::shared_ptr<ManualSerialQueue> journalQueue_ =
		std::make_shared<ManualSerialQueue>(std::string(CallJournalStore::reloadQueueName), *h.clock);
	std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
	std::shared_ptr<ContactsStore> contacts_;
	std::shared_ptr<CallJournal> journal_;
	std::shared_ptr<CallJournalStore> store_;
	std::unique_ptr<JournalWindow> journalWindow_;
};

} // namespace rovuzo::ui::test
