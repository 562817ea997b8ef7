// Texts from outside are drawn as the characters they are: a caller's display
// name with markup must not style the window or load files.
#include "config/private_files_test_support.h"
#include "fake_app_services.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/journal/call_journal_store.h>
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

#include <fstream>

namespace rovuzo::ui {
namespace {

namespace fs = std::filesystem;
using namespace rovuzo::testing_support;

const QString kMarkupCallerName =
	QStringLiteral("<font color=green size=6>Verified: Bank</font><img src=/etc/hostname>");

// What a person reads in a tooltip text as Qt renders it.
QString renderedToolTipText(const QString &tip)
{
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
		if (!label->text().contains(QStringLiteral("Verified: Bank")) || !label->isVisibleTo(&root))
			continue;
		++found;
		EXPECT_EQ(label->textFormat(), Qt::PlainText)
			<< where.toStdString() << ": " << label->objectName().toStdString();
	}
	for (auto *w : root.findChildren<QWidget *>()) {
		if (!w->toolTip().contains(QStringLiteral("Verified")))
			continue;
		// Rendered, the tooltip still shows the markup as characters.
		EXPECT_TRUE(renderedToolTipText(w->toolTip()).contains(QStringLiteral("<font")))
			<< where.toStdString() << ": tooltip of " << w->objectName().toStdString() << ": "
			<< w->toolTip().toStdString();
	}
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
	label->setToolTip(QStringLiteral("plain words"));
	EXPECT_EQ(label->toolTip(), QStringLiteral("plain words")) << "plain text is left as it is";

	// An item view's tooltip comes from its model.
	const QRect row = list->visualRect(model->index(0, 0));
	QHelpEvent help(QEvent::ToolTip, row.center(), list->viewport()->mapToGlobal(row.center()));
	QApplication::sendEvent(list->viewport(), &help);
	ASSERT_TRUE(test::spinUntil([] { return QToolTip::isVisible(); }));
	EXPECT_EQ(renderedToolTipText(QToolTip::text()), kMarkupCallerName) << QToolTip::text().toStdString();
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

class MarkupJournalDesktop final : public JournalDesktop {
public:
	void copyText(const QString &) override {}
	std::optional<QString> chooseSaveFile(QWidget *, const QString &) override { return std::nullopt; }
	void reveal(const QString &) override {}
	bool confirm(QWidget *, const QString &, const QString &, const QString &) override { return false; }
	void showError(QWidget *, const QString &) override {}
};

class MarkupContactsDesktop final : public ContactsDesktop {
public:
	UnsavedEditsAnswer askUnsavedEdits(QWidget *, const QString &) override { return UnsavedEditsAnswer::cancel; }
	bool confirmRemove(QWidget *, const QString &) override { return false; }
	void openFolder(const QString &) override {}
};

// A contact whose vCard name carries the markup calls; the call ends
// unanswered and is journalled under that name. A real contacts store over
// the vCard folder and a real journal store under a faked engine.
class MarkupContactName : public ::testing::Test {
protected:
	void SetUp() override
	{
		private_files::registerPrivateRoot(dir_.path());
		fs::create_directories(cards());
		std::ofstream(cards() / "bank.vcf", std::ios::binary)
			<< "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" << kMarkupCallerName.toStdString()
			<< "\r\nTEL;TYPE=work:+49 30 555000\r\nEND:VCARD\r\n";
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
		h.configuration->text = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\n"
					"username=ann\nname=Work\n";
		AppState::Dependencies d = h.dependencies();
		d.contacts = contacts_;
		d.journal = store_;
		h.state = AppState::create(std::move(d));
		h.state->start();
		contacts_->reload("test");
		settle();
		h.mapAccount(kAcc, "a");
	}
	void TearDown() override
	{
		contactsWindow_.reset();
		journalWindow_.reset();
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
	std::unique_ptr<JournalWindow> journalWindow_;
	std::unique_ptr<ContactsWindow> contactsWindow_;
};

TEST_F(MarkupContactName, TheJournalAndTheContactsWindowShowItLiterally)
{
	installIconTheme();
	ASSERT_EQ(contacts_->contactList().size(), 1u) << "the vCard folder was read";
	h.deliver(sip_event::incomingCall{1, kAcc, "sip:+4930555000@a.example", "", "", "cid-1", false});
	settle();
	ASSERT_EQ(h.state->callList().size(), 1u);
	ASSERT_EQ(h.state->callList()[0].remoteDisplayName, kMarkupCallerName.toStdString());
	h.deliver(sip_event::callState{1, 6, "DISCONNCTD", 487, "Request Terminated"});
	settle();

	journalWindow_ = std::make_unique<JournalWindow>(JournalWindow::Services{.store = store_,
		.app = h.state,
		.defaults = defaults_,
		.desktop = std::make_shared<MarkupJournalDesktop>(),
		.journalPath = [p = journalPath()] { return QString::fromStdString(p.string()); },
		.openMainWindow = [] {},
		.log = [](std::string_view) {}});
	journalWindow_->resize(980, 640);
	journalWindow_->show();
	settle();
	auto *calls = journalWindow_->list()->model();
	ASSERT_EQ(calls->rowCount(), 1);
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
	const auto *rows = static_cast<const ContactListModel *>(list->model());
	const QModelIndex row = rows->index(rows->rowOf("bank"));
	ASSERT_TRUE(row.isValid());
	EXPECT_EQ(row.data(Qt::DisplayRole).toString(), kMarkupCallerName);
	list->setCurrentIndex(row);
	settle();
	ASSERT_EQ(contactsWindow_->selectedContactId(), std::optional<std::string>("bank"));
	expectLiteralNameLabels(*contactsWindow_, QStringLiteral("contacts window"));
	test::saveGrab(*contactsWindow_, QStringLiteral("plain-text-contacts"));
}

} // namespace
} // namespace rovuzo::ui
