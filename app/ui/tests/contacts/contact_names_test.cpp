// A caller named from the contacts: a real contacts store over a vCard folder
// the test writes and a real journal store, under a faked engine. The name
// must reach the call card, the incoming-call panel and the journal window.
#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/journal/call_journal_store.h>
#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/journal/journal_window.h>
#include <rovuzo/ui/main/call_cards.h>

#include "ui_support.h"
#include "window_fixture.h"

#include <QLabel>
#include <QListView>

#include <gtest/gtest.h>

#include <fstream>

namespace rovuzo::ui {
namespace {

namespace fs = std::filesystem;
using namespace rovuzo::testing_support;

class QuietDesktop final : public JournalDesktop {
public:
	void copyText(const QString &) override {}
	std::optional<QString> chooseSaveFile(QWidget *, const QString &) override { return std::nullopt; }
	void reveal(const QString &, QObject *, std::function<void(bool)>) override {}
	bool confirm(QWidget *, const QString &, const QString &, const QString &) override { return false; }
	void showError(QWidget *, const QString &) override {}
};

class ContactNamesTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fs::create_directories(cards());
		std::ofstream(cards() / "alice.vcf", std::ios::binary)
			<< "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Alice Example\r\nTEL;TYPE=work:+49 30 "
			   "123456\r\nEND:VCARD\r\n";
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
	void TearDown() override
	{
		journalWindow_.reset();
		popups_.reset();
		mainWindow_.reset();
	}

	fs::path cards() const { return dir_.path() / "contacts"; }
	fs::path journalPath() const { return dir_.path() / "call_journal.jsonl"; }

	// Runs the debounced contacts fetch, journal passes and the main queue.
	void settle()
	{
		h.main->advance(ContactsStore::rebuildDelay);
		contactsQueue_->advance(std::chrono::nanoseconds(0));
		while (contactsQueue_->drain() + journalQueue_->drain() + h.main->drain() > 0) {
		}
		QCoreApplication::processEvents();
		QCoreApplication::processEvents();
	}

	static constexpr int kAcc = 7;
	TempDir dir_;
	StateHarness h;
	std::shared_ptr<ManualSerialQueue> contactsQueue_ =
		std::make_shared<ManualSerialQueue>(std::string(ContactsStore::rebuildQueueName), *h.clock);
	std::shared_ptr<ManualSerialQueue> journalQueue_ =
		std::make_shared<ManualSerialQueue>(std::string(CallJournalStore::reloadQueueName), *h.clock);
	std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
	std::shared_ptr<ContactsStore> contacts_;
	std::shared_ptr<CallJournal> journal_;
	std::shared_ptr<CallJournalStore> store_;
	std::shared_ptr<test::RecordingActions> actions_ = std::make_shared<test::RecordingActions>();
	WindowRegistry windows_;
	std::unique_ptr<MainWindow> mainWindow_;
	std::unique_ptr<IncomingCallPopupCoordinator> popups_;
	std::unique_ptr<JournalWindow> journalWindow_;
};

TEST_F(ContactNamesTest, CallerFromTheContactsIsNamedOnTheCardThePanelAndInTheJournal)
{
	ASSERT_EQ(contacts_->contactList().size(), 1u) << "the vCard folder was read";
	// The caller sends no name; the number in the address matches the card.
	h.deliver(sip_event::incomingCall{1, kAcc, "sip:+4930123456@a.example", "", "", "cid-1", false});
	settle();
	ASSERT_EQ(h.state->callList().size(), 1u);
	EXPECT_EQ(h.state->callList()[0].remoteDisplayName, "Alice Example");

	mainWindow_ = std::make_unique<MainWindow>(h.state, windows_, actions_);
	ASSERT_TRUE(test::showActive(*mainWindow_));
	mainWindow_->refreshNow();
	QCoreApplication::processEvents();
	CallCard *card = mainWindow_->callList().card(1);
	ASSERT_TRUE(card);
	auto *cardTitle = card->findChild<QLabel *>(QStringLiteral("title"));
	ASSERT_TRUE(cardTitle);
	EXPECT_EQ(cardTitle->text(), QStringLiteral("Alice Example"));
	test::saveGrab(*mainWindow_, QStringLiteral("contact-name-call-card"));

	popups_ = std::make_unique<IncomingCallPopupCoordinator>(h.state, actions_);
	popups_->show(1);
	ASSERT_TRUE(popups_->panel(1));
	EXPECT_EQ(popups_->panel(1)->findChild<QLabel *>(QStringLiteral("caller"))->text(),
		QStringLiteral("Alice Example"));
	test::saveGrab(*popups_->panel(1), QStringLiteral("contact-name-incoming-panel"));

	// The call ends unanswered; the journal keeps the contact's name.
	h.deliver(sip_event::callState{1, 6, "DISCONNCTD", 487, "Request Terminated"});
	settle();
	journalWindow_ = std::make_unique<JournalWindow>(JournalWindow::Services{.store = store_,
		.app = h.state,
		.defaults = defaults_,
		.desktop = std::make_shared<QuietDesktop>(),
		.journalPath = [p = journalPath()] { return QString::fromStdString(p.string()); },
		.openMainWindow = [] {},
		.log = [](std::string_view) {}});
	journalWindow_->resize(980, 640);
	journalWindow_->show();
	settle();
	auto *model = journalWindow_->list()->model();
	ASSERT_EQ(model->rowCount(), 1);
	EXPECT_EQ(model->index(0, 0).data(Qt::DisplayRole).toString(), QStringLiteral("Alice Example"));
	auto *detailTitle = journalWindow_->findChild<QLabel *>(QStringLiteral("journalDetailTitle"));
	ASSERT_TRUE(detailTitle);
	EXPECT_EQ(detailTitle->text(), QStringLiteral("Alice Example"));
	test::saveGrab(*journalWindow_, QStringLiteral("contact-name-journal"));
}

} // namespace
} // namespace rovuzo::ui
