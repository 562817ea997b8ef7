// A caller named from the contacts: a real contacts store over a vCard folder
// the test writes and a real journal store, under a faked engine. The name
// must reach the call card, the incoming-call panel and the journal window.
#include "contacts/contacts_journal_fixture.h"

#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/journal/journal_window.h>
#include <rovuzo/ui/main/call_cards.h>

#include "ui_support.h"
#include "window_fixture.h"

#include <QLabel>
#include <QListView>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using namespace rovuzo::testing_support;

class ContactNamesTest : public test::ContactsAndJournal {
protected:
	void writeCards() override
	{
		writeCard("alice.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Alice Example\r\nTEL;TYPE=work:+49 30 "
				       "123456\r\nEND:VCARD\r\n");
	}
	void TearDown() override
	{
		ContactsAndJournal::TearDown();
		popups_.reset();
		mainWindow_.reset();
	}

	std::shared_ptr<test::RecordingActions> actions_ = std::make_shared<test::RecordingActions>();
	WindowRegistry windows_;
	std::unique_ptr<MainWindow> mainWindow_;
	std::unique_ptr<IncomingCallPopupCoordinator> popups_;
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
	openJournalWindow();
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
