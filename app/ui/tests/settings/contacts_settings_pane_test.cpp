// The Contacts settings pane over a faked application state and a real
// contacts store whose address book the test scripts.
#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/settings/contacts_settings_pane.h>

#include "ui_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using namespace rovuzo::testing_support;

// Answers access questions from two plain fields and always has an empty list of entries, so the
// test decides the access state without a desktop address book.
class StatusBook final : public AddressBook {
public:
	int status = AddressBook::notDetermined;
	int afterRequest = AddressBook::denied;
	int authorizationStatus() const override { return status; }
	void requestAccess(AccessCompletion completion) override
	{
		// Set before the completion runs, so that a status read from inside it already gives the
		// new value. Both happen within the call, not later.
		status = afterRequest;
		completion(false, std::nullopt);
	}
	void observeChanges(std::function<void()>) override {}
	FetchResult fetchAll() const override { return std::vector<Entry>{}; }
	std::filesystem::path location() const override { return "/home/u/.local/share/contacts"; }
};

TEST(ContactsSettingsPane, ModePresenceAndAccessSteps)
{
	TempDir dir;
	private_files::registerPrivateRoot(dir.path());
	StateHarness h;
	h.start("[accounts]\norder=a\n[account.a]\ndomain=a.example\nusername=ann\n");
	auto book = std::make_shared<StatusBook>();
	auto store = ContactsStore::create({.main = h.main,
		.addressBook = book,
		.contactsURL = [p = dir.path() / "contacts.json"] { return p; },
		.log = [](std::string_view) {},
		.clock = h.clock});
	// Reads notDetermined from the book before the pane exists, which the chip later shows as "Not
	// requested".
	store->refreshMacOSAccessState();
	std::vector<std::string> opened;
	ContactsSettingsPane pane(
		h.state, {.store = store, .openFolder = [&](const QString &f) { opened.push_back(f.toStdString()); }});
	pane.resize(640, 520);
	pane.show();

	auto *mode = pane.findChild<QComboBox *>(QStringLiteral("contactsPaneMode"));
	mode->setCurrentIndex(1);
	// setCurrentIndex alone does not send activated, the signal of a user's choice.
	mode->activated(1);
	EXPECT_EQ(h.state->settings.get().contactsMode, ContactsMode::internalContacts);
	EXPECT_NE(h.configuration->text->find("mode=internal"), std::string::npos);

	auto *presence = pane.findChild<QCheckBox *>(QStringLiteral("contactsPanePresence"));
	EXPECT_FALSE(presence->isChecked());
	presence->click();
	EXPECT_TRUE(h.state->settings.get().internalContactsPresenceEnabled);
	EXPECT_TRUE(h.log->has("Internal contacts presence enabled (settings)"));

	// Finds the chip anew on each call, as the pane changes its widgets with the access state: the
	// request button is gone after the denial.
	const auto chip = [&] {
		return pane.findChild<StatusChip *>(QStringLiteral("contactsPaneAccessChip"))->look();
	};
	EXPECT_EQ(chip().text, "Not requested");
	EXPECT_TRUE(test::saveGrab(pane, QStringLiteral("contacts-pane")));
	pane.findChild<QPushButton *>(QStringLiteral("contactsPaneRequest"))->click();
	// The store was given this queue as its main one, so its posted work is run first and the Qt
	// events that may follow from it second.
	h.main->drain();
	QCoreApplication::processEvents();
	EXPECT_EQ(chip().text, "Denied");
	EXPECT_EQ(pane.findChild<QPushButton *>(QStringLiteral("contactsPaneRequest")), nullptr);
	pane.findChild<QPushButton *>(QStringLiteral("contactsPaneOpen"))->click();
	EXPECT_EQ(opened, std::vector<std::string>{"/home/u/.local/share/contacts"});
}

} // namespace
} // namespace rovuzo::ui
