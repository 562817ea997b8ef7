// Texts from outside are drawn as the characters they are: a caller's display
// name with markup must not style the window or load files.
#include "contacts/contacts_journal_fixture.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/contacts/contacts_window.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/journal/journal_window.h>
#include <rovuzo/ui/main/call_cards.h>

#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QStandardItemModel>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using namespace rovuzo::testing_support;

// Puts one caller name full of HTML tags through plain labels, item views, the incoming call
// popup, the call card, the journal and the contacts window, and checks that the tags stay
// readable. Model data is compared with the name directly, while finished widget trees go to
// expectLiteralNameLabels, which uses renderedToolTipText for tooltips. The popup and the card
// read the same ringing call. The last test carries the name from a vCard through an incoming call
// into the journal, so its steps depend on their order.
const QString kMarkupCallerName =
	QStringLiteral("<font color=green size=6>Verified: Bank</font><img src=/etc/hostname>");

// What a person reads in a tooltip text as Qt renders it.
QString renderedToolTipText(const QString &tip)
{
	// Text that Qt would not take for rich text is shown as it stands. Otherwise the document
	// resolves it: an escaped "&lt;font" comes back as "<font", while a raw font tag is consumed
	// as formatting and leaves only "Verified: Bank".
	if (!Qt::mightBeRichText(tip))
		return tip;
	QTextDocument doc;
	doc.setHtml(tip);
	return doc.toPlainText();
}

// Every label under `root` that holds the name shows it as plain text.
void expectLiteralNameLabels(QWidget &root, const QString &where)
{
	int found = 0;
	for (auto *label : root.findChildren<QLabel *>()) {
		// A line cut to its room keeps the whole text as its accessible name.
		const bool holds = label->text().contains(QStringLiteral("Verified: Bank")) ||
				   label->accessibleName().contains(QStringLiteral("Verified: Bank"));
		// isVisibleTo asks whether the label would show once root does, so labels hidden inside
		// root are skipped without root having to be on screen.
		if (!holds || !label->isVisibleTo(&root))
			continue;
		++found;
		// QLabel's default, AutoText, would guess from the content and render this name as markup,
		// so only an explicit PlainText passes.
		EXPECT_EQ(label->textFormat(), Qt::PlainText)
			<< where.toStdString() << ": " << label->objectName().toStdString();
	}
	// Unlike the labels, tooltips are checked on hidden widgets too, and they do not add to the
	// count.
	for (auto *w : root.findChildren<QWidget *>()) {
		if (!w->toolTip().contains(QStringLiteral("Verified")))
			continue;
		// Rendered, the tooltip still shows the markup as characters.
		EXPECT_TRUE(renderedToolTipText(w->toolTip()).contains(QStringLiteral("<font")))
			<< where.toStdString() << ": tooltip of " << w->objectName().toStdString() << ": "
			<< w->toolTip().toStdString();
	}
	// Without this, a window that shows the name nowhere would pass with nothing examined.
	EXPECT_GT(found, 0) << where.toStdString() << ": the name is shown";
}

TEST(PlainText, LabelsAndToolTipsShowMarkupLiterally)
{
	QWidget window;
	auto *col = new QVBoxLayout(&window);
	auto *label = new QLabel(kMarkupCallerName);
	label->setToolTip(kMarkupCallerName);
	col->addWidget(label);
	auto *list = new QListView;
	// setModel does not take ownership, so the list is made the model's parent and both go
	// together.
	auto *model = new QStandardItemModel(list);
	auto *item = new QStandardItem(kMarkupCallerName);
	item->setToolTip(kMarkupCallerName);
	model->appendRow(item);
	list->setModel(model);
	col->addWidget(list);
	window.resize(420, 240);
	ASSERT_TRUE(test::showActive(window));

	EXPECT_EQ(label->textFormat(), Qt::PlainText);
	EXPECT_EQ(renderedToolTipText(label->toolTip()), kMarkupCallerName) << label->toolTip().toStdString();
	// A tip without markup must come back unchanged, which rules out rewriting every tooltip.
	label->setToolTip(QStringLiteral("plain words"));
	EXPECT_EQ(label->toolTip(), QStringLiteral("plain words")) << "plain text is left as it is";

	// An item view's tooltip comes from its model.
	const QRect row = list->visualRect(model->index(0, 0));
	// visualRect answers in viewport coordinates, so the event goes to the viewport and carries
	// the matching global position.
	QHelpEvent help(QEvent::ToolTip, row.center(), list->viewport()->mapToGlobal(row.center()));
	QApplication::sendEvent(list->viewport(), &help);
	ASSERT_TRUE(test::spinUntil([] { return QToolTip::isVisible(); }));
	EXPECT_EQ(renderedToolTipText(QToolTip::text()), kMarkupCallerName) << QToolTip::text().toStdString();
	// The tooltip is shared by the whole application; hiding it keeps it out of what follows.
	QToolTip::hideText();
	test::saveGrab(window, QStringLiteral("plain-text-label"));
}

TEST(PlainText, ACallersMarkupNameInThePopupAndTheCard)
{
	installIconTheme();
	auto main = std::make_shared<QtMainQueue>();
	auto app = test::makeAppState(main);
	test::configureLineInUse(*app);
	auto actions = std::make_shared<test::RecordingActions>();
	app->setCalls({ActiveCall(1, std::nullopt, CallDirection::incoming, "sip:bank@pbx.example.org",
		kMarkupCallerName.toStdString(), std::nullopt, CallState::ringing, true, false, false, std::nullopt,
		false)});

	IncomingCallPopupCoordinator popups(app, actions);
	popups.show(1);
	// Stops the test before the panel pointer is used if no popup came up.
	ASSERT_EQ(popups.panelCount(), 1u);
	IncomingCallPanel *panel = popups.panel(1);
	ASSERT_TRUE(test::spinUntil([&] { return panel->isVisible(); }));
	expectLiteralNameLabels(*panel, QStringLiteral("incoming popup"));
	test::saveGrab(*panel, QStringLiteral("plain-text-incoming-popup"));

	WindowRegistry windows;
	MainWindow window(app, windows, actions);
	ASSERT_TRUE(test::showActive(window));
	window.refreshNow();
	QApplication::processEvents();
	CallCard *card = window.callList().card(1);
	ASSERT_NE(card, nullptr);
	expectLiteralNameLabels(*card, QStringLiteral("call card"));
	test::saveGrab(window, QStringLiteral("plain-text-call-card"));
}

// Answers every question at once without a dialog, so the test cannot block on one; the answers
// discard no edits and remove no contact.
class MarkupContactsDesktop final : public ContactsDesktop {
public:
	UnsavedEditsAnswer askUnsavedEdits(QWidget *, const QString &) override { return UnsavedEditsAnswer::cancel; }
	bool confirmRemove(QWidget *, const QString &) override { return false; }
	void openFolder(const QString &) override {}
};

// A contact whose vCard name carries the markup calls; the call ends
// unanswered and is journalled under that name.
class MarkupContactName : public test::ContactsAndJournal {
protected:
	void writeCards() override
	{
		private_files::registerPrivateRoot(dir_.path());
		// The file's stem, "bank", is the contact id looked up later. The name has no comma,
		// semicolon or backslash, so it needs no vCard escaping.
		writeCard("bank.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + kMarkupCallerName.toStdString() +
					      "\r\nTEL;TYPE=work:+49 30 555000\r\nEND:VCARD\r\n");
	}
	void TearDown() override
	{
		// The window was given the contact store and the app state, so it goes before the base
		// fixture winds down.
		contactsWindow_.reset();
		ContactsAndJournal::TearDown();
	}

	std::unique_ptr<ContactsWindow> contactsWindow_;
};

TEST_F(MarkupContactName, TheJournalAndTheContactsWindowShowItLiterally)
{
	installIconTheme();
	ASSERT_EQ(contacts_->contactList().size(), 1u) << "the vCard folder was read";
	// The event carries no markup, so the name checked below has to come from the contact. The
	// card's "+49 30 555000" must match the address's "+4930555000" despite the spaces.
	h.deliver(sip_event::incomingCall{1, kAcc, "sip:+4930555000@a.example", "", "", "cid-1", false});
	settle();
	ASSERT_EQ(h.state->callList().size(), 1u);
	ASSERT_EQ(h.state->callList()[0].remoteDisplayName, kMarkupCallerName.toStdString());
	// Same call id, with no confirmed state in between: the call ends unanswered and leaves the
	// single journal row expected below.
	h.deliver(sip_event::callState{1, 6, "DISCONNCTD", 487, "Request Terminated"});
	settle();

	openJournalWindow();
	auto *calls = journalWindow_->list()->model();
	ASSERT_EQ(calls->rowCount(), 1);
	// Row text is model data, which the label check does not see, so it is compared here.
	EXPECT_EQ(calls->index(0, 0).data(Qt::DisplayRole).toString(), kMarkupCallerName);
	journalWindow_->list()->setCurrentIndex(calls->index(0, 0));
	settle();
	expectLiteralNameLabels(*journalWindow_, QStringLiteral("journal window"));
	test::saveGrab(*journalWindow_, QStringLiteral("plain-text-journal"));

	contactsWindow_ = std::make_unique<ContactsWindow>(ContactsWindow::Services{
		.store = contacts_, .app = h.state, .desktop = std::make_shared<MarkupContactsDesktop>()});
	contactsWindow_->resize(980, 640);
	contactsWindow_->show();
	settle();
	auto *list = contactsWindow_->findChild<QListView *>(QStringLiteral("contactsList"));
	ASSERT_TRUE(list);
	// The cast is unchecked: it relies on the view using ContactListModel directly, and a proxy
	// model in between would break it.
	const auto *rows = static_cast<const ContactListModel *>(list->model());
	// Finding the row by id keeps the test independent of the list's order; an unknown id is
	// caught by the isValid check.
	const QModelIndex row = rows->index(rows->rowOf("bank"));
	ASSERT_TRUE(row.isValid());
	EXPECT_EQ(row.data(Qt::DisplayRole).toString(), kMarkupCallerName);
	list->setCurrentIndex(row);
	settle();
	// Confirms that the selection reached the window before its labels are examined.
	ASSERT_EQ(contactsWindow_->selectedContactId(), std::optional<std::string>("bank"));
	expectLiteralNameLabels(*contactsWindow_, QStringLiteral("contacts window"));
	test::saveGrab(*contactsWindow_, QStringLiteral("plain-text-contacts"));
}

} // namespace
} // namespace rovuzo::ui
