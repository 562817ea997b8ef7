// The contacts window over a real contacts store (temporary contacts.json and
// a vCard folder the test writes), a faked application state and a recording
// desktop.
#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <rovuzo/ui/contacts/contacts_window.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/shell/windows.h>

#include "ui_support.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace rovuzo::ui {
namespace {

namespace fs = std::filesystem;
using namespace rovuzo::testing_support;
using test::saveGrab;

class RecordingContactsDesktop final : public ContactsDesktop {
public:
	UnsavedEditsAnswer askUnsavedEdits(QWidget *, const QString &name) override
	{
		asked.push_back("unsaved " + name.toStdString());
		return unsavedAnswer;
	}
	bool confirmRemove(QWidget *, const QString &name) override
	{
		asked.push_back("remove " + name.toStdString());
		return removeAnswer;
	}
	void openFolder(const QString &path) override { opened.push_back(path.toStdString()); }

	std::vector<std::string> asked, opened;
	UnsavedEditsAnswer unsavedAnswer = UnsavedEditsAnswer::cancel;
	bool removeAnswer = false;
};

// An address book whose status the test sets (the tests run as root, who can
// read any folder, so "denied" cannot come from the file system).
class DeniedBook final : public AddressBook {
public:
	explicit DeniedBook(fs::path where) : where_(std::move(where)) {}
	int authorizationStatus() const override { return AddressBook::denied; }
	void requestAccess(AccessCompletion completion) override { completion(false, std::nullopt); }
	void observeChanges(std::function<void()>) override {}
	FetchResult fetchAll() const override { return std::string("denied"); }
	fs::path location() const override { return where_; }

private:
	fs::path where_;
};

void writeFile(const fs::path &p, const std::string &text)
{
	std::ofstream(p, std::ios::binary) << text;
}

class ContactsWindowTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		private_files::registerPrivateRoot(dir_.path());
		h.start("[accounts]\norder=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n"
			"[contacts]\ninternal_presence_enabled=1\n");
	}
	~ContactsWindowTest() override { window_.reset(); }

	fs::path cards() const { return dir_.path() / "contacts"; }
	fs::path contactsJson() const { return dir_.path() / "Rovuzo" / "contacts.json"; }

	void makeStore(std::shared_ptr<AddressBook> book, std::function<fs::path()> url = {})
	{
		if (!url)
			url = [p = contactsJson()] { return p; };
		store_ = ContactsStore::create({.main = h.main,
			.addressBook = std::move(book),
			.contactsURL = std::move(url),
			.log = [this](std::string_view line) { log_.emplace_back(line); },
			.clock = h.clock,
			.rebuildQueue = rebuild_});
	}
	void openWindow()
	{
		window_ = std::make_unique<ContactsWindow>(
			ContactsWindow::Services{.store = store_, .app = h.state, .desktop = desktop_});
		window_->resize(980, 640);
		window_->show();
		settle();
	}
	// Runs the debounced fetch and its result.
	void settle()
	{
		h.main->advance(ContactsStore::rebuildDelay);
		rebuild_->advance(std::chrono::nanoseconds(0));
		while (rebuild_->drain() + h.main->drain() > 0) {
		}
		QCoreApplication::processEvents();
	}
	template <typename T>
	T *find(const char *name) const
	{
		return window_->findChild<T *>(QString::fromUtf8(name));
	}
	std::vector<std::string> listTexts() const
	{
		std::vector<std::string> out;
		auto *model = find<QListView>("contactsList")->model();
		for (int i = 0; i < model->rowCount(); ++i) {
			const QModelIndex index = model->index(i, 0);
			const QVariant id = index.data(ContactListModel::IdRole);
			out.push_back(id.isValid() ? "row " + id.toString().toStdString()
						   : index.data().toString().toStdString());
		}
		return out;
	}
	// The list's row of a contact.
	QModelIndex rowOf(const char *id) const
	{
		auto *list = find<QListView>("contactsList");
		const auto *model = static_cast<const ContactListModel *>(list->model());
		return model->index(model->rowOf(id));
	}

	TempDir dir_;
	StateHarness h;
	std::shared_ptr<ManualSerialQueue> rebuild_ =
		std::make_shared<ManualSerialQueue>(std::string(ContactsStore::rebuildQueueName), *h.clock);
	std::shared_ptr<RecordingContactsDesktop> desktop_ = std::make_shared<RecordingContactsDesktop>();
	std::shared_ptr<ContactsStore> store_;
	std::vector<std::string> log_;
	// Gives an opened window its close keys; goes after the window.
	std::optional<WindowRegistry> windows_;
	std::unique_ptr<ContactsWindow> window_;
};

TEST_F(ContactsWindowTest, ListsInternalContactsFirstMergedWithTheVCardFolder)
{
	fs::create_directories(cards());
	writeFile(cards() / "ann.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Card\r\nORG:Acme\r\nTEL:+1 555 0100\r\n"
				       "END:VCARD\r\n");
	writeFile(cards() / "bob.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:bob-uid\r\nFN:Bob Card\r\n"
				       "IMPP:sip:bob@b.example\r\nEND:VCARD\r\n");
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(),
		R"({"version":1,"contacts":[)"
		R"({"id":"i2","source":"internal","displayName":"zoe","phoneNumbers":["200"],"sipURIs":[]},)"
		R"({"id":"i1","source":"internal","displayName":"Al","phoneNumbers":[],"sipURIs":["sip:al@pbx"],)"
		R"("presence":{"enabled":true,"target":"sip:al@pbx","eventPackage":"presence","expiresSeconds":600}}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();

	EXPECT_EQ(listTexts(),
		(std::vector<std::string>{"Internal", "row i1", "row i2", "vCard Contacts", "row ann", "row bob-uid"}));
	// Assistive technology reads each row's name and source.
	QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(find<QListView>("contactsList"));
	ASSERT_NE(a11y, nullptr);
	EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("Contacts"));
	std::vector<std::string> spoken;
	for (int i = 0; i < a11y->childCount(); ++i)
		spoken.push_back(a11y->child(i)->text(QAccessible::Name).toStdString());
	EXPECT_EQ(spoken, (std::vector<std::string>{"Internal", "Al", "zoe", "vCard Contacts",
				  "Ann Card, vCard contact", "Bob Card, vCard contact"}));
	// The first contact of the store's order is selected and loaded.
	EXPECT_EQ(window_->selectedContactId(), "i2");
	ASSERT_TRUE(window_->draft());
	EXPECT_FALSE(find<QPushButton>("contactSave")->isEnabled());
	// A caller whose number is a card's is named after it.
	EXPECT_EQ(store_->resolve("sip:15550100@pbx", std::nullopt)->displayName, "Ann Card");

	find<QLineEdit>("contactsSearch")->setText(QStringLiteral("CARD"));
	EXPECT_EQ(listTexts(), (std::vector<std::string>{"vCard Contacts", "row ann", "row bob-uid"}));
	EXPECT_EQ(window_->selectedContactId(), "i2"); // the search never changes the selection
	find<QLineEdit>("contactsSearch")->clear();

	// A vCard contact is read-only; an internal one with presence shows its chip.
	window_->select("ann");
	EXPECT_NE(find<QWidget>("contactReadOnly"), nullptr);
	EXPECT_EQ(find<QWidget>("contactEditor"), nullptr);
	EXPECT_FALSE(find<QPushButton>("contactsRemove")->isEnabled());
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-card")));
	window_->select("i1");
	store_->updatePresence("i1", ContactPresenceState::busy, "notify");
	QCoreApplication::processEvents();
	ASSERT_NE(find<StatusChip>("contactPresenceChip"), nullptr);
	EXPECT_EQ(find<StatusChip>("contactPresenceChip")->look().text, "Busy");
	EXPECT_EQ(find<QLabel>("contactPresenceCurrent")->text(), QStringLiteral("Current: Busy"));
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-list")));
}

// A large address book: the list draws its rows instead of making widgets
// for them (a widget per row made opening the window with 3000 cards take
// seconds, and each search keystroke as long), and every keystroke filters.
TEST_F(ContactsWindowTest, ALargeListDrawsItsRowsWithoutAWidgetEach)
{
	constexpr int cardCount = 400;
	fs::create_directories(cards());
	std::string text;
	for (int i = 0; i < cardCount; ++i)
		text += "BEGIN:VCARD\nUID:p" + std::to_string(i) + "\nFN:Person " + std::to_string(i) +
			"\nTEL:" + std::to_string(1000 + i) + "\nEND:VCARD\n";
	writeFile(cards() / "all.vcf", text);
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	auto *list = find<QListView>("contactsList");
	ASSERT_EQ(listTexts().size(), std::size_t(cardCount) + 1); // the section header and the rows
	EXPECT_TRUE(list->viewport()->findChildren<QWidget *>().isEmpty());

	auto *search = find<QLineEdit>("contactsSearch");
	search->setFocus();
	QTest::keyClicks(search, "person 12");
	QCoreApplication::processEvents();
	EXPECT_EQ(listTexts(),
		(std::vector<std::string>{"vCard Contacts", "row p12", "row p120", "row p121", "row p122", "row p123",
			"row p124", "row p125", "row p126", "row p127", "row p128", "row p129"}));
	EXPECT_TRUE(list->viewport()->findChildren<QWidget *>().isEmpty());
	EXPECT_EQ(window_->selectedContactId(), "p0"); // the search never changes the selection
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-search")));
}

TEST_F(ContactsWindowTest, EditorSavesAndContactsSurviveARestart)
{
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	EXPECT_NE(find<QWidget>("contactsEmptyView"), nullptr);
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-empty")));

	find<QPushButton>("contactsAdd")->click();
	QCoreApplication::processEvents();
	ASSERT_TRUE(window_->draft());
	const std::string id = *window_->selectedContactId();
	auto *name = find<QLineEdit>("contactName");
	name->setFocus();
	QTest::keyClicks(name, "Pat");
	// Return in a field edits only: no call is placed.
	QTest::keyClick(name, Qt::Key_Return);
	QTest::keyClick(find<QLineEdit>("contactsSearch"), Qt::Key_Return);
	EXPECT_EQ(h.state->lastDialedTarget, std::nullopt);
	EXPECT_TRUE(find<QPushButton>("contactSave")->isEnabled());
	find<QPlainTextEdit>("contactPhones")->setPlainText(QStringLiteral("  100 \n\n 200 "));
	find<QCheckBox>("contactPresence")->setChecked(true);
	QCoreApplication::processEvents();
	auto *target = find<QLineEdit>("contactPresenceTarget");
	ASSERT_TRUE(target->isEnabled());
	QTest::keyClicks(target, " sip:pat@pbx ");
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-editor")));
	find<QPushButton>("contactSave")->click();
	QCoreApplication::processEvents();
	EXPECT_FALSE(window_->hasUnsavedChanges());
	EXPECT_FALSE(find<QPushButton>("contactSave")->isEnabled());
	EXPECT_EQ(find<QPlainTextEdit>("contactPhones")->toPlainText(), QStringLiteral("100\n200"));

	// A new store over the same file (a restart) has the contact as saved.
	auto again = ContactsStore::create({.main = h.main,
		.addressBook = std::make_shared<VCardFolderAddressBook>(cards()),
		.contactsURL = [p = contactsJson()] { return p; },
		.log = [](std::string_view) {},
		.clock = h.clock,
		.rebuildQueue = rebuild_});
	again->reload("test");
	ASSERT_EQ(again->internalContacts().size(), 1u);
	const ContactRecord &saved = again->internalContacts().front();
	EXPECT_EQ(saved.id, id);
	EXPECT_EQ(saved.displayName, "New contactPat");
	EXPECT_EQ(saved.phoneNumbers, (std::vector<std::string>{"100", "200"}));
	ASSERT_TRUE(saved.presence);
	EXPECT_EQ(saved.presence->target, "sip:pat@pbx");
	EXPECT_EQ(saved.presence->expiresSeconds, 600);

	// Return in the list calls the selected contact.
	find<QListView>("contactsList")->setFocus();
	QTest::keyClick(find<QListView>("contactsList"), Qt::Key_Return);
	EXPECT_EQ(h.state->lastDialedTarget, "100");
}

// While the user types in the editor, a presence state arriving, a card added
// to the folder or a setting the pane does not show leave the editor alone:
// the same field keeps the focus, the text and the scroll position (they
// used to build the pane again, so the keys typed next went nowhere); the
// presence chip and the "Current:" line follow the state in place. Switching
// presence off still builds the editor again, keeping the edits.
TEST_F(ContactsWindowTest, TypingInTheEditorSurvivesChangesElsewhere)
{
	fs::create_directories(cards());
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(),
		R"({"version":1,"contacts":[)"
		R"({"id":"i1","source":"internal","displayName":"Al","phoneNumbers":[],"sipURIs":["sip:al@pbx"],)"
		R"("presence":{"enabled":true,"target":"al","eventPackage":"presence","expiresSeconds":600}}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	ASSERT_TRUE(test::showActive(*window_));
	window_->resize(980, 640);
	QCoreApplication::processEvents();
	ASSERT_EQ(window_->selectedContactId(), "i1");
	QPointer<QLineEdit> org = find<QLineEdit>("contactOrganization");
	ASSERT_NE(org, nullptr);
	org->setFocus();
	ASSERT_TRUE(test::spinUntil([&] { return org->hasFocus(); }));
	QTest::keyClicks(org, "Ac");
	auto *scroll = find<QScrollArea>("contactsDetail")->verticalScrollBar();
	ASSERT_GT(scroll->maximum(), 0);
	scroll->setValue(scroll->maximum() / 2);
	const int scrolled = scroll->value();

	int card = 0;
	const struct Change {
		const char *name;
		std::function<void()> act;
		const char *chip; // the chip's text after the change
	} changes[] = {
		{"a presence state", [&] { store_->updatePresence("i1", ContactPresenceState::busy, "notify"); },
			"Busy"},
		{"a card added to the folder",
			[&] {
				const std::string n = std::to_string(++card);
				writeFile(cards() / ("c" + n + ".vcf"),
					"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Card " + n + "\r\nTEL:100\r\nEND:VCARD\r\n");
				store_->reload("test");
				settle();
			},
			"Busy"},
		{"another presence state",
			[&] { store_->updatePresence("i1", ContactPresenceState::available, "notify"); }, "Available"},
		{"a setting the pane does not show",
			[&] { h.state->updateSettings([](AppSettings &s) { s.soundsEnabled = !s.soundsEnabled; }); },
			"Available"},
	};
	std::string typed = "Ac";
	for (const auto &change : changes) {
		SCOPED_TRACE(change.name);
		change.act();
		QCoreApplication::processEvents();
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		ASSERT_TRUE(org) << "the editor was built again";
		EXPECT_EQ(find<QLineEdit>("contactOrganization"), org.data());
		EXPECT_TRUE(org->hasFocus());
		EXPECT_EQ(scroll->value(), scrolled);
		QTest::keyClicks(org, "x");
		typed += "x";
		EXPECT_EQ(org->text().toStdString(), typed);
		ASSERT_NE(find<StatusChip>("contactPresenceChip"), nullptr);
		EXPECT_EQ(find<StatusChip>("contactPresenceChip")->look().text, change.chip);
		EXPECT_EQ(find<QLabel>("contactPresenceCurrent")->text().toStdString(),
			std::string("Current: ") + change.chip);
	}
	EXPECT_EQ(listTexts(), (std::vector<std::string>{"Internal", "row i1", "vCard Contacts", "row c1"}));

	// The states cleared: the chip reads "Unknown" and the "Current:" line goes.
	store_->clearPresenceStates("test");
	QCoreApplication::processEvents();
	EXPECT_EQ(find<StatusChip>("contactPresenceChip")->look().text, "Unknown");
	EXPECT_FALSE(find<QLabel>("contactPresenceCurrent")->isVisible());
	EXPECT_TRUE(org && org->hasFocus());

	// Presence off changes what the editor offers: built again, edits kept.
	h.state->setInternalContactsPresenceEnabled(false, "test");
	QCoreApplication::processEvents();
	EXPECT_EQ(find<StatusChip>("contactPresenceChip"), nullptr);
	EXPECT_FALSE(find<QCheckBox>("contactPresence")->isEnabled());
	EXPECT_EQ(find<QLineEdit>("contactOrganization")->text().toStdString(), typed);
	EXPECT_TRUE(window_->hasUnsavedChanges());
	EXPECT_TRUE(find<QPushButton>("contactSave")->isEnabled());
}

TEST_F(ContactsWindowTest, UnsavedEditsAskAndRemovingConfirms)
{
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(),
		R"({"version":1,"contacts":[)"
		R"({"id":"a","source":"internal","displayName":"Ann","phoneNumbers":[],"sipURIs":[]},)"
		R"({"id":"b","source":"internal","displayName":"Bob","phoneNumbers":[],"sipURIs":[]}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	ASSERT_EQ(window_->selectedContactId(), "a");
	QTest::keyClicks(find<QLineEdit>("contactName"), "x");

	const struct {
		UnsavedEditsAnswer answer;
		std::optional<std::string> selectedAfter;
		std::string storedName;
	} cases[] = {
		{UnsavedEditsAnswer::cancel, "a", "Ann"},
		{UnsavedEditsAnswer::save, "b", "Annx"},
	};
	for (const auto &c : cases) {
		desktop_->unsavedAnswer = c.answer;
		desktop_->asked.clear();
		window_->select("b");
		EXPECT_EQ(desktop_->asked, std::vector<std::string>{"unsaved Annx"});
		EXPECT_EQ(window_->selectedContactId(), c.selectedAfter);
		EXPECT_EQ(store_->internalContacts().front().displayName, c.storedName);
	}
	// Discard drops the edits.
	QTest::keyClicks(find<QLineEdit>("contactName"), "y");
	desktop_->unsavedAnswer = UnsavedEditsAnswer::discard;
	window_->select("a");
	EXPECT_EQ(window_->selectedContactId(), "a");
	EXPECT_EQ(store_->internalContacts()[1].displayName, "Bob");

	// Removing asks; saying no keeps the contact.
	desktop_->asked.clear();
	find<QPushButton>("contactsRemove")->click();
	EXPECT_EQ(desktop_->asked, std::vector<std::string>{"remove Annx"});
	EXPECT_EQ(store_->internalContacts().size(), 2u);
	desktop_->removeAnswer = true;
	find<QPushButton>("contactsRemove")->click();
	ASSERT_EQ(store_->internalContacts().size(), 1u);
	EXPECT_EQ(window_->selectedContactId(), "b");
}

// Closing the window (its keys or the title bar) and a mode chosen in
// Settings ask about unsaved edits as switching contacts does.
TEST_F(ContactsWindowTest, ClosingOrAModeChangeElsewhereAsksAboutUnsavedEdits)
{
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(),
		R"({"version":1,"contacts":[)"
		R"({"id":"a","source":"internal","displayName":"Ann","phoneNumbers":[],"sipURIs":[]}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	windows_.emplace();
	windows_->setFactory("contacts", [this] { return window_.get(); });
	ASSERT_EQ(windows_->open("contacts"), window_.get());
	auto *name = find<QLineEdit>("contactName");
	ASSERT_NE(name, nullptr);

	const auto key = [this](QKeyCombination k) {
		return [this, k] {
			QApplication::setActiveWindow(window_.get());
			ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
			QTest::keyClick(window_.get(), k.key(), k.keyboardModifiers());
			QCoreApplication::processEvents();
		};
	};
	const struct {
		const char *way;
		std::function<void()> close;
	} ways[] = {
		{"Escape", key(QKeyCombination(Qt::Key_Escape))},
		{"Ctrl+W", key(QKeyCombination(Qt::ControlModifier, Qt::Key_W))},
		{"close", [this] { window_->close(); }},
	};
	std::string stored = "Ann";
	for (const auto &w : ways) {
		for (const auto answer :
			{UnsavedEditsAnswer::cancel, UnsavedEditsAnswer::discard, UnsavedEditsAnswer::save}) {
			const std::string what = std::string(w.way) + " answer " + std::to_string(int(answer));
			windows_->open("contacts");
			name = find<QLineEdit>("contactName");
			ASSERT_NE(name, nullptr) << what;
			const std::string typed = name->text().toStdString() + "x";
			QTest::keyClicks(name, "x");
			ASSERT_TRUE(window_->hasUnsavedChanges()) << what;
			desktop_->unsavedAnswer = answer;
			desktop_->asked.clear();
			w.close();
			EXPECT_EQ(desktop_->asked, std::vector<std::string>{"unsaved " + typed}) << what;
			if (answer == UnsavedEditsAnswer::save)
				stored = typed;
			EXPECT_EQ(store_->internalContacts().front().displayName, stored) << what;
			if (answer == UnsavedEditsAnswer::cancel) {
				EXPECT_TRUE(window_->isVisible()) << what;
				EXPECT_TRUE(window_->hasUnsavedChanges()) << what;
				EXPECT_EQ(find<QLineEdit>("contactName")->text().toStdString(), typed) << what;
				if (std::string(w.way) == "Escape") {
					EXPECT_TRUE(
						saveGrab(*window_, QStringLiteral("contacts-window-close-cancelled")));
				}
				// Back to the stored text for the next answer.
				desktop_->unsavedAnswer = UnsavedEditsAnswer::discard;
				w.close();
			}
			EXPECT_FALSE(window_->isVisible()) << what;
			EXPECT_FALSE(window_->hasUnsavedChanges()) << what;
			windows_->open("contacts");
			EXPECT_EQ(find<QLineEdit>("contactName")->text().toStdString(), stored)
				<< what << ": reopened, the editor shows the contact as stored";
		}
	}

	// The mode set in Settings: Cancel sets it back and keeps the edits.
	windows_->open("contacts");
	QTest::keyClicks(find<QLineEdit>("contactName"), "z");
	desktop_->asked.clear();
	desktop_->unsavedAnswer = UnsavedEditsAnswer::cancel;
	h.state->setContactsMode(ContactsMode::macOS, "settings");
	EXPECT_TRUE(test::spinUntil([&] { return !desktop_->asked.empty(); }));
	QCoreApplication::processEvents();
	EXPECT_EQ(desktop_->asked, std::vector<std::string>{"unsaved " + stored + "z"});
	EXPECT_EQ(h.state->settings.get().contactsMode, ContactsMode::all);
	EXPECT_EQ(window_->selectedContactId(), "a");
	EXPECT_TRUE(window_->hasUnsavedChanges());
	// Save keeps the edits and the new mode.
	desktop_->asked.clear();
	desktop_->unsavedAnswer = UnsavedEditsAnswer::save;
	h.state->setContactsMode(ContactsMode::macOS, "settings");
	EXPECT_TRUE(test::spinUntil([&] { return !desktop_->asked.empty(); }));
	QCoreApplication::processEvents();
	EXPECT_EQ(h.state->settings.get().contactsMode, ContactsMode::macOS);
	EXPECT_EQ(store_->internalContacts().front().displayName, stored + "z");
	EXPECT_FALSE(window_->hasUnsavedChanges());
}

// A contacts.json that does not load is named once, with where it is kept,
// as plain text; closing the window dismisses it.
TEST_F(ContactsWindowTest, AContactsFileThatDoesNotLoadIsShownOnceWithWhereItIsKept)
{
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(), R"({"contacts":[{"id":"<b>a</b>"}],"version":1})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	store_->bootstrap("test");
	openWindow();
	auto *problem = find<QLabel>("contactsFileProblem");
	ASSERT_NE(problem, nullptr);
	EXPECT_TRUE(problem->isVisible());
	EXPECT_EQ(problem->textFormat(), Qt::PlainText);
	const std::string text = problem->text().toStdString();
	EXPECT_NE(text.find("could not be read from " + contactsJson().string()), std::string::npos) << text;
	EXPECT_NE(text.find("it is moved to " + contactsJson().string() + ".corrupt-"), std::string::npos) << text;
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-file-problem")));

	window_->close();
	window_->show();
	settle();
	EXPECT_FALSE(problem->isVisible()) << "shown once";
	EXPECT_TRUE(fs::exists(contactsJson())) << "the file stays until a change is saved";
}

// The expiry field takes any whole number and the save limits it; its arrows
// step by 60 within 60 to 3600, from the typed value brought into range.
TEST_F(ContactsWindowTest, ExpiryFieldTakesAnyNumberAndItsStepperStaysInRange)
{
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(),
		R"({"version":1,"contacts":[)"
		R"({"id":"i1","source":"internal","displayName":"Al","phoneNumbers":[],"sipURIs":[],)"
		R"("presence":{"enabled":true,"target":"al","eventPackage":"presence","expiresSeconds":600}}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	ASSERT_EQ(window_->selectedContactId(), "i1");
	auto *expires = find<QSpinBox>("contactPresenceExpires");
	ASSERT_NE(expires, nullptr);
	ASSERT_TRUE(expires->isEnabled());
	EXPECT_EQ(expires->value(), 600);

	const struct {
		const char *typed; // empty: keep the value
		Qt::Key key;       // then this key, or none
		int shown;
		std::int64_t saved;
	} cases[] = {
		{"90000", Qt::Key_unknown, 90000, 3600},
		{"90000", Qt::Key_Down, 3540, 3540},
		{"10", Qt::Key_Up, 120, 120},
		{"10", Qt::Key_Down, 10, 60},
		{"-30", Qt::Key_unknown, -30, 60},
		{"3600", Qt::Key_Up, 3600, 3600},
		{"600", Qt::Key_PageUp, 1200, 1200},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("typed ") + c.typed + ", key " + std::to_string(int(c.key)));
		expires = find<QSpinBox>("contactPresenceExpires");
		ASSERT_NE(expires, nullptr);
		expires->setFocus();
		expires->selectAll();
		QTest::keyClicks(expires, c.typed);
		if (c.key != Qt::Key_unknown)
			QTest::keyClick(expires, c.key);
		EXPECT_EQ(expires->value(), c.shown);
		ASSERT_TRUE(window_->draft());
		EXPECT_EQ(window_->draft()->presenceExpiresSeconds, c.shown);
		find<QPushButton>("contactSave")->click();
		QCoreApplication::processEvents();
		ASSERT_EQ(store_->internalContacts().size(), 1u);
		ASSERT_TRUE(store_->internalContacts().front().presence);
		EXPECT_EQ(store_->internalContacts().front().presence->expiresSeconds, c.saved);
	}
	expires = find<QSpinBox>("contactPresenceExpires");
	find<QScrollArea>("contactsDetail")->ensureWidgetVisible(expires);
	QCoreApplication::processEvents();
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-editor-expiry")));
}

TEST_F(ContactsWindowTest, FailedSaveKeepsSaveEnabledAndShowsTheError)
{
	// contacts.json under a path whose parent is a file: no write can succeed.
	fs::create_directories(dir_.path() / "Rovuzo");
	writeFile(dir_.path() / "Rovuzo" / "blocker", "x");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()),
		[p = dir_.path() / "Rovuzo" / "blocker" / "contacts.json"] { return p; });
	openWindow();
	find<QPushButton>("contactsAdd")->click();
	QCoreApplication::processEvents();
	QTest::keyClicks(find<QLineEdit>("contactName"), "Q");
	find<QPushButton>("contactSave")->click();
	QCoreApplication::processEvents();
	EXPECT_TRUE(window_->hasUnsavedChanges());
	ASSERT_NE(find<QLabel>("contactSaveError"), nullptr);
	EXPECT_TRUE(find<QLabel>("contactSaveError")->text().startsWith(QStringLiteral("Could not save contacts: ")));
	EXPECT_TRUE(find<QPushButton>("contactSave")->isEnabled());
}

TEST_F(ContactsWindowTest, AccessStatesOfferTheNextStep)
{
	// Missing folder: "Request Contacts Access..." creates it, private.
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	h.state->setContactsMode(ContactsMode::macOS, "test");
	openWindow();
	ASSERT_NE(find<QWidget>("contactsAccessView"), nullptr);
	auto *request = find<QPushButton>("contactsEmpty_1");
	ASSERT_NE(request, nullptr);
	EXPECT_EQ(request->text(), QStringLiteral("Request Contacts Access..."));
	request->click();
	settle();
	struct stat st {};
	ASSERT_EQ(::stat(cards().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	EXPECT_EQ(store_->macOSAccessState.get(), MacOSContactsAccessState::authorized);
	window_.reset();

	// Denied: the folder is opened in the file manager.
	makeStore(std::make_shared<DeniedBook>(cards()));
	openWindow();
	ASSERT_NE(find<QWidget>("contactsAccessView"), nullptr);
	EXPECT_EQ(find<QPushButton>("contactsEmpty_1"), nullptr); // no request once denied
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-denied")));
	find<QPushButton>("contactsEmpty_2")->click();
	EXPECT_EQ(desktop_->opened, std::vector<std::string>{cards().string()});
}

// Long names, organisations and addresses wrap or elide inside the window at
// its smallest size: the panes never scroll sideways, and the Call and Save
// buttons and each row's badge stay in view.
TEST_F(ContactsWindowTest, LongTextsStayInsideTheWindow)
{
	std::string words, org;
	for (int i = 0; i < 12; ++i) {
		words += "Maximilian-Alexander ";
		org += "Organisation ";
	}
	words += "End";
	const std::string uri = "sip:" + std::string(150, 'u') + "@example.org";
	fs::create_directories(cards());
	writeFile(cards() / "card.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:card\r\nFN:" + words + "\r\nORG:" + org +
						"\r\nTEL:" + std::string(120, '5') + "\r\nURL:" + uri +
						"\r\nEND:VCARD\r\n");
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(), R"({"version":1,"contacts":[)"
				  R"({"id":"words","source":"internal","displayName":")" +
					  words + R"(","organization":")" + org +
					  R"(","phoneNumbers":["100"],"sipURIs":[]},)"
					  R"({"id":"uri","source":"internal","displayName":")" +
					  std::string(90, 'X') + R"(","phoneNumbers":[],"sipURIs":[")" + uri +
					  R"("]}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	window_->resize(900, 560);
	QCoreApplication::processEvents();

	auto *list = find<QListView>("contactsList");
	auto *detail = find<QScrollArea>("contactsDetail");
	const auto *model = static_cast<const ContactListModel *>(list->model());
	// Whether `w` lies across the visible width of `area`'s viewport.
	const auto inViewWidth = [](QWidget *w, QWidget *viewport) {
		const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
		return r.left() >= 0 && r.right() < viewport->width();
	};
	for (const char *id : {"words", "uri", "card"}) {
		SCOPED_TRACE(id);
		window_->select(id);
		QCoreApplication::processEvents();
		EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
		EXPECT_FALSE(detail->horizontalScrollBar()->isVisible());
		auto *call = find<QPushButton>("contactCall");
		ASSERT_NE(call, nullptr);
		EXPECT_TRUE(inViewWidth(call, detail->viewport()));
		if (auto *save = find<QPushButton>("contactSave")) {
			EXPECT_TRUE(inViewWidth(save, detail->viewport()));
		}
		// Each row's badge and texts are drawn inside the list's width.
		for (int i = 0; i < model->rowCount(); ++i) {
			const ContactListEntry *e = model->entry(i);
			if (e->kind != ContactListEntry::Kind::contact)
				continue;
			const auto parts = contactRowParts(list->visualRect(model->index(i)), e->row, list);
			for (const QRect &r : {parts.avatar, parts.name, parts.badge, parts.detail})
				if (r.isValid()) {
					EXPECT_GE(r.left(), 0) << e->row.id;
					EXPECT_LT(r.right(), list->viewport()->width()) << e->row.id;
				}
			EXPECT_EQ(parts.badge.isValid(), e->row.chip || e->row.badgeText) << e->row.id;
			EXPECT_GT(parts.name.width(), 0) << e->row.id;
		}
		// Wrapped texts get the lines they need: none is squeezed into one.
		for (auto *l : detail->widget()->findChildren<QLabel *>()) {
			if (l->isVisible() && l->wordWrap()) {
				EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
			}
		}
		if (std::string(id) == "words") {
			EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-long-texts")));
		}
	}
	// The full text stays readable where it is cut: the header wraps, the
	// row's tooltip holds it.
	window_->select("words");
	QCoreApplication::processEvents();
	const auto headings = headingOutline(window_.get());
	EXPECT_NE(
		std::find_if(headings.begin(), headings.end(), [&](const HeadingEntry &e) { return e.title == words; }),
		headings.end());
	EXPECT_EQ(rowOf("words").data(Qt::ToolTipRole).toString(), qstr(words) + QLatin1Char('\n') + qstr(org));
	EXPECT_EQ(rowOf("uri").data(Qt::ToolTipRole).toString(), qstr(std::string(90, 'X') + "\n" + uri));
}

// The selected row keeps its avatar and badge readable: the selection is a
// light tint, not the accent that the avatar's initials and the "Internal"
// badge are drawn in.
TEST_F(ContactsWindowTest, TheSelectedRowKeepsItsAvatarVisible)
{
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(),
		R"({"version":1,"contacts":[)"
		R"({"id":"w","source":"internal","displayName":"W W","phoneNumbers":[],"sipURIs":[]}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	ASSERT_EQ(window_->selectedContactId(), "w");
	auto *list = find<QListView>("contactsList");
	const QModelIndex row = rowOf("w");
	ASSERT_TRUE(row.isValid());
	ASSERT_TRUE(list->selectionModel()->isSelected(row));
	const QRect r = list->visualRect(row);
	const QImage image = list->viewport()->grab(r).toImage();
	// The selection's own colour, where the row draws nothing (right of the
	// name, left of the badge), against the pixel of the avatar's initials
	// (the middle of the 26-pixel circle, clear of its source mark) that
	// stands out most from it.
	const QColor background = image.pixelColor(r.width() / 2, 2);
	const auto distance = [](QColor a, QColor b) {
		return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
	};
	const int top = (r.height() - 26) / 2;
	int most = 0;
	for (int y = top + 6; y < top + 20; ++y)
		for (int x = 6 + 5; x < 6 + 19; ++x)
			most = std::max(most, distance(image.pixelColor(x, y), background));
	EXPECT_GT(most, 120) << "the avatar's initials melt into the selection";
	EXPECT_TRUE(saveGrab(*window_, QStringLiteral("contacts-window-selected-row")));
}

// Every chip of the window draws its symbol: a symbol without an icon left
// an empty gap before the chip's text.
TEST_F(ContactsWindowTest, ChipSymbolsAllHaveIcons)
{
	installIconTheme(); // as the program does at start
	fs::create_directories(cards());
	writeFile(cards() / "ann.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann\r\nFN:Ann Card\r\nEND:VCARD\r\n");
	fs::create_directories(contactsJson().parent_path());
	writeFile(contactsJson(),
		R"({"version":1,"contacts":[)"
		R"({"id":"i","source":"internal","displayName":"In","phoneNumbers":[],"sipURIs":[]}]})");
	makeStore(std::make_shared<VCardFolderAddressBook>(cards()));
	openWindow();
	for (const char *id : {"i", "ann"}) {
		window_->select(id);
		QCoreApplication::processEvents();
		const auto chips = window_->findChildren<StatusChip *>();
		ASSERT_FALSE(chips.empty());
		for (auto *chip : chips)
			if (chip->look().symbol) {
				EXPECT_FALSE(symbolIcon(*chip->look().symbol).isNull()) << *chip->look().symbol;
			}
	}
	// And so does every chip the list draws.
	const auto *model = static_cast<const ContactListModel *>(find<QListView>("contactsList")->model());
	for (int i = 0; i < model->rowCount(); ++i)
		if (const auto &chip = model->entry(i)->row.chip; chip && chip->symbol) {
			EXPECT_FALSE(symbolIcon(*chip->symbol).isNull()) << *chip->symbol;
		}
}

} // namespace
} // namespace rovuzo::ui
